#include "IPAllocate.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "InetText.h"

namespace {

// A blank or control octet would end a field or the line early at the server.
bool safeValue(std::string_view v) {
    for (unsigned char c : v)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// NAS-Port is an unsigned 32-bit value that reaches us through an int.
std::string portText(int nasPort) { return std::to_string(uint32_t(nasPort)); }

}  // namespace

IPAllocate::IPAllocate(const char* host, int port, int timeout)
    : timeoutMs(timeout > 0 ? timeout : DefaultTimeoutMs) {
    serverAddr.sin_family = AF_INET;
    if (port < 1 || port > 65535 || !host || !*host) return;
    serverAddr.sin_port = htons(uint16_t(port));

    uint32_t address = 0;
    if (!inet::ipv4FromText(host, address)) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return;
        for (addrinfo* a = found; a; a = a->ai_next) {
            if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
                address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
                break;
            }
        }
        freeaddrinfo(found);
    }
    // The wildcard would reach whatever listens on this host; broadcast reaches nothing.
    if (address == INADDR_ANY || address == INADDR_BROADCAST) return;
    serverAddr.sin_addr.s_addr = htonl(address);
    usable = true;
}

bool IPAllocate::allocateLine(std::string_view nasIp, int nasPort, std::string_view userId,
                              std::string_view realmName, std::string_view realmId,
                              std::string& line) {
    if (!safeValue(nasIp) || !safeValue(userId) || !safeValue(realmName) || !safeValue(realmId))
        return false;
    line = "ACTION ALLOCATE NAS ";
    line.append(nasIp).append(" PORT ").append(portText(nasPort));
    line.append(" USERID ").append(userId);
    line.append(" REALM_NAME ").append(realmName);
    line.append(" REALM_ID ").append(realmId).append("\r\n");
    return true;
}

bool IPAllocate::releaseLine(std::string_view nasIp, int nasPort, std::string_view realmName,
                             std::string& line) {
    if (!safeValue(nasIp) || !safeValue(realmName)) return false;
    line = "ACTION RELEASE NAS ";
    line.append(nasIp).append(" PORT ").append(portText(nasPort));
    line.append(" REALM_NAME ").append(realmName).append("\r\n");
    return true;
}

bool IPAllocate::releaseAllLine(std::string_view nasIp, std::string& line) {
    if (!safeValue(nasIp)) return false;
    line = "ACTION RELEASE NAS ";
    line.append(nasIp).append(" REALM_NAME *\r\n");
    return true;
}

bool IPAllocate::replyLine(const char* received, int n, bool closed, RWCString& text) {
    if (n < 0) return false;
    std::string_view got(received, size_t(n));
    const size_t lf = got.find('\n');
    if (lf != std::string_view::npos) {
        got = got.substr(0, lf);
        if (!got.empty() && got.back() == '\r') got.remove_suffix(1);
    } else if (!closed) {
        return false;  // buffer full and still no line end: longer than any valid reply
    }
    if (got.size() > size_t(ReplyMax)) return false;
    text.assign(got);
    return true;
}

IPAllocate::Reply IPAllocate::interpretReply(std::string_view reply) {
    Reply r;
    if (reply.empty() || reply[0] < '0' || reply[0] > '9') return r;
    if (reply.size() > 1 && reply[1] != ' ') return r;  // not a single-digit code
    const int code = reply[0] - '0';
    if (code == 1) {
        r.kind = Reply::NoAddress;
        return r;
    }
    if (code != 0) return r;
    std::string_view text = reply.size() > 2 ? reply.substr(2) : std::string_view();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    uint32_t address = 0;
    if (!inet::ipv4FromText(text, address)) return r;
    r.kind = Reply::Assigned;
    r.address = address;
    return r;
}

void IPAllocate::startRequest() {
    closeSocket();
    peerClosed = false;
    deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
}

void IPAllocate::closeSocket() {
    if (sockfd >= 0) {
        // Not retried on EINTR: Linux has released the descriptor either way.
        ::close(sockfd);
        sockfd = -1;
    }
}

int IPAllocate::waitFor(int fd, short events) {
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (ms > INT_MAX) ms = INT_MAX;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, int(ms));
        if (r > 0) return (p.revents & POLLNVAL) ? -1 : 1;
        if (r < 0 && errno != EINTR) return -1;
    }
}

int IPAllocate::cli_connect() {
    closeSocket();
    if (!usable) return -2;
    sockfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sockfd < 0) return -1;
    if (::connect(sockfd, reinterpret_cast<const sockaddr*>(&serverAddr), sizeof serverAddr) == 0)
        return 0;
    if (errno == EINPROGRESS || errno == EINTR) {
        if (waitFor(sockfd, POLLOUT) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return 0;
        }
    }
    closeSocket();
    return -2;
}

int IPAllocate::writen(int fd, const char* buffer, int length) {
    int done = 0;
    while (done < length) {
        const ssize_t n = ::send(fd, buffer + done, size_t(length - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (waitFor(fd, POLLOUT) != 1) return -1;
    }
    return length;
}

int IPAllocate::readn(int fd, char* buffer, int length) {
    int got = 0;
    peerClosed = false;
    while (got < length) {
        const ssize_t n = ::read(fd, buffer + got, size_t(length - got));
        if (n > 0) {
            const bool lineEnd = std::memchr(buffer + got, '\n', size_t(n)) != nullptr;
            got += int(n);
            if (lineEnd) break;
            continue;
        }
        if (n == 0) {
            peerClosed = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const int w = waitFor(fd, POLLIN);
        if (w == 0) return -3;
        if (w < 0) return -1;
    }
    return got;
}

int IPAllocate::api_send(const char* buffer, unsigned length) {
    if (sockfd < 0 || length > unsigned(INT_MAX)) return -1;
    return writen(sockfd, buffer, int(length)) == int(length) ? 0 : -1;
}

int IPAllocate::cli_receive(char* buffer, int size) {
    if (sockfd < 0 || !buffer || size < 1) return -1;
    const int n = readn(sockfd, buffer, size - 1);
    buffer[n > 0 ? n : 0] = '\0';
    return n;
}

RWCString IPAllocate::allocateIPAddress(RWCString& nasIp, int nasPort, RWCString& userId,
                                        RWCString& realmName, RWCString& realmId) {
    startRequest();
    std::string line;
    if (!allocateLine(nasIp, nasPort, userId, realmName, realmId, line)) return SendFailed;
    if (cli_connect() != 0) return ConnectFailed;
    if (api_send(line.data(), unsigned(line.size())) != 0) {
        closeSocket();
        return SendFailed;
    }
    // Room for the longest reply, its CR LF and a terminator.
    char buffer[ReplyMax + 3];
    const int n = cli_receive(buffer, int(sizeof buffer));
    closeSocket();
    RWCString text;
    if (n < 0 || !replyLine(buffer, n, peerClosed, text)) return ReceiveFailed;
    return text;
}

void IPAllocate::sendOnly(const std::string& line) {
    if (cli_connect() == 0) api_send(line.data(), unsigned(line.size()));
    closeSocket();
}

void IPAllocate::releaseAllocatedIP(RWCString& nasIp, int nasPort, RWCString& realmName) {
    startRequest();
    std::string line;
    if (releaseLine(nasIp, nasPort, realmName, line)) sendOnly(line);
}

void IPAllocate::releaseAllAllocatedIP(RWCString& nasIp) {
    startRequest();
    std::string line;
    if (releaseAllLine(nasIp, line)) sendOnly(line);
}
