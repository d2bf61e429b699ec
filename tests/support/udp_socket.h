// A UDP socket bound on a loopback address, for tests that play a NAS or a remote server.
#ifndef TESTS_SUPPORT_UDP_SOCKET_H
#define TESTS_SUPPORT_UDP_SOCKET_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

inline sockaddr_in inetAddress(const std::string& addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    return sa;
}

// Bound to any free port of addr; port() is 0 when it could not be bound (the test has
// failed then). The descriptor is closed with the object, whatever happened.
class Udp {
public:
    explicit Udp(const std::string& addr) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = inetAddress(addr, 0);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ADD_FAILURE() << "cannot bind " << addr << ": " << std::strerror(errno);
            return;
        }
        socklen_t l = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
        port_ = ntohs(sa.sin_port);
    }
    ~Udp() {
        if (fd_ >= 0) close(fd_);
    }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    int fd() const { return fd_; }
    uint16_t port() const { return port_; }

    void send(const std::string& datagram, const sockaddr_in& to) const {
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }

    // The next datagram, waiting at most timeoutMs; its sender goes to sender when given.
    std::optional<std::string> receive(int timeoutMs = 5000, sockaddr_in* sender = nullptr) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        std::vector<char> buf(65536);
        sockaddr_in sa{};
        socklen_t l = sizeof sa;
        const ssize_t n =
            recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &l);
        if (n < 0) return std::nullopt;
        if (sender) *sender = sa;
        return std::string(buf.data(), size_t(n));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport

#endif
