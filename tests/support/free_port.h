// Ports for a test's servers, chosen by the kernel.
#ifndef TESTS_SUPPORT_FREE_PORT_H
#define TESTS_SUPPORT_FREE_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// A port of the socket type (SOCK_DGRAM, SOCK_STREAM) on address (host order) that was free a
// moment ago; -1 when none could be had.
inline int freePort(int type, in_addr_t address = INADDR_LOOPBACK) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A UDP port for a test's server.
inline int freeUdpPort(in_addr_t address = INADDR_LOOPBACK) { return freePort(SOCK_DGRAM, address); }

}  // namespace testsupport

#endif
