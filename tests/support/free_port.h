// Ports for a test's servers.
#ifndef TESTS_SUPPORT_FREE_PORT_H
#define TESTS_SUPPORT_FREE_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace testsupport {

namespace detail {

// Whether a socket of the type can be bound to address:port (0: any port); the port bound.
inline int tryBind(int type, in_addr_t address, int port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    int bound = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        bound = ntohs(a.sin_port);
    close(fd);
    return bound;
}

// The lowest port the kernel hands out to sockets bound to port 0.
inline int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low ? low : 0;
}

}  // namespace detail

// A port of the socket type (SOCK_DGRAM, SOCK_STREAM) on address (host order) that was free a
// moment ago; -1 when none could be had. It is taken below the kernel's ephemeral range: a
// port from that range, once given back, may go to any client socket on the machine before
// the test's server binds it (and a busy machine has many), which fails the server's start.
inline int freePort(int type, in_addr_t address = INADDR_LOOPBACK) {
    const int high = detail::ephemeralLow() - 1;
    const int low = 10000;
    if (high - low >= 1000) {
        static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int port = low + static_cast<int>(pick() % static_cast<unsigned>(high - low + 1));
            if (detail::tryBind(type, address, port) == port) return port;
        }
    }
    return detail::tryBind(type, address, 0);
}

// A UDP port for a test's server.
inline int freeUdpPort(in_addr_t address = INADDR_LOOPBACK) {
    return freePort(SOCK_DGRAM, address);
}

}  // namespace testsupport

#endif
