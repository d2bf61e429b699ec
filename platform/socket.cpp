/*
 * Socket wrappers over POSIX calls, where each nmSocket owns one descriptor, created
 * close-on-exec, and a lazily allocated copy of the address it last connected or bound to.
 * Construction applies buffer sizes and linger, and markConnected applies them again after a
 * connect. bind and listen set their state flags only on success. Time-outs use monotonic
 * deadlines that waitFor recomputes after each interruption, so EINTR never lengthens a wait.
 * Failures come back as -1, or null from accept, and a socket option that cannot be set is only
 * recorded in optionErrno.
 */
#include "socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

// Asking for AF_INET and SOCK_STREAM limits getaddrinfo to IPv4 and avoids one result per socket
// type; the first AF_INET entry wins. out must be non-null.
bool resolveIPv4(const char* host, in_addr* out) {
    if (!host) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = false;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            // memcpy copies the address out instead of casting ai_addr, with its size checked just
            // above.
            memcpy(&sin, ai->ai_addr, sizeof sin);
            *out = sin.sin_addr;
            ok = true;
            break;
        }
    }
    // The list is freed on every path after a successful lookup, including when no entry matched.
    freeaddrinfo(res);
    return ok;
}

namespace {

// The port (host order) of a named service for "tcp" or "udp"; -1 when unknown.
int servicePort(const char* service, const char* proto) {
    if (!service) return -1;
    servent se;
    servent* found = nullptr;
    char buf[1024];
    // The reentrant form writes the entry's strings into buf; a failed lookup or an unknown
    // service gives -1.
    if (getservbyname_r(service, proto, &se, buf, sizeof buf, &found) != 0 || !found) return -1;
    // s_port holds the port in network order, hence ntohs.
    return ntohs(static_cast<uint16_t>(found->s_port));
}

timespec monoNow() {
    timespec ts;
    // A monotonic clock keeps deadlines unaffected by changes to the wall-clock time.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

long long nsBetween(const timespec& a, const timespec& b) {
    // Gives b minus a in nanoseconds, negative when b is already past.
    return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

// Waits until fd reports one of events or the deadline passes; EINTR resumes the wait.
// Gives poll's count (0 when the time ran out) or -1.
int waitFor(int fd, short events, const timespec& deadline) {
    for (;;) {
        // The remaining time is recomputed on each pass, so a restart after EINTR waits only what
        // is left; a passed deadline polls once with zero time.
        long long left = nsBetween(monoNow(), deadline);
        if (left < 0) left = 0;
        timespec ts{static_cast<time_t>(left / 1000000000LL),
                    static_cast<long>(left % 1000000000LL)};
        pollfd p{fd, events, 0};
        int r = ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

timespec deadlineAfterUs(long long us) {
    timespec d = monoNow();
    // Example: tv_nsec 900000000 and us 2500000 give ns 1400000000, so tv_sec gains 2 + 1 = 3 and
    // tv_nsec becomes 400000000.
    long long ns = d.tv_nsec + (us % 1000000LL) * 1000LL;
    d.tv_sec += static_cast<time_t>(us / 1000000LL + ns / 1000000000LL);
    d.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return d;
}

}  // namespace

nmSocket::nmSocket(int domain_, int type_, int bufferSize_, int lingerFlag_)
    : domain(domain_), type(type_), bufferSize(bufferSize_), lingerFlag(lingerFlag_) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec; on failure descriptor
    // stays -1 and no options are applied.
    descriptor = ::socket(domain, type | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return;
    applyBufferSizes();
    applyLinger();
}

nmSocket::nmSocket(Adopt, int fd, int domain_, int type_, int bufferSize_, int lingerFlag_)
    : domain(domain_),
      type(type_),
      bufferSize(bufferSize_),
      descriptor(fd),
      lingerFlag(lingerFlag_) {
    applyBufferSizes();
    applyLinger();
    // An accepted descriptor is already connected, so the flag is set without a connect call.
    connected = 1;
}

nmSocket::nmSocket(const nmSocket& other)
    : domain(other.domain),
      type(other.type),
      bufferSize(other.bufferSize),
      blocking(other.blocking),
      lingerFlag(other.lingerFlag),
      bound(other.bound),
      listening(other.listening),
      connected(other.connected),
      optionErrno(other.optionErrno) {
    // F_DUPFD_CLOEXEC gives a second descriptor for the same socket, so each object's destructor
    // closes only its own; a failed duplicate leaves the copy with -1.
    descriptor = other.descriptor >= 0 ? fcntl(other.descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    // The address goes into a buffer of the copy's own, so each destructor deletes only its own
    // buffer.
    if (other.address && allocAddress()) memcpy(address, other.address, addressSize());
}

nmSocket::~nmSocket() {
    delete[] address;
    if (descriptor >= 0) ::close(descriptor);
}

unsigned nmSocket::addressSize() const {
    // Every domain other than AF_INET is sized as a local-domain address.
    return domain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_un);
}

bool nmSocket::allocAddress() {
    if (!address) {
        // nothrow new turns an allocation failure into a false return instead of an exception; the
        // buffer is zeroed once, and later calls reuse it.
        address = new (std::nothrow) unsigned char[addressSize()];
        if (!address) return false;
        memset(address, 0, addressSize());
    }
    return true;
}

void nmSocket::applyBufferSizes() {
    if (bufferSize <= 0 || descriptor < 0) return;
    int size = bufferSize;
    // The same size goes to both directions; a refused option is recorded by setOption and does
    // not stop the other.
    setOption(SO_SNDBUF, &size, sizeof size);
    setOption(SO_RCVBUF, &size, sizeof size);
}

void nmSocket::applyLinger() {
    if (lingerFlag != 0 || descriptor < 0) return;
    // Linger on with time 0 makes close discard unsent data and reset the connection instead of a
    // graceful shutdown.
    linger l{1, 0};
    setOption(SO_LINGER, &l, sizeof l);
}

bool nmSocket::setOption(int option, const void* value, unsigned length) {
    if (setsockopt(descriptor, SOL_SOCKET, option, value, length) == 0) return true;
    optionErrno = errno;
    return false;
}

void nmSocket::markConnected() {
    applyBufferSizes();
    applyLinger();
    connected = 1;
}

int nmSocket::connect(const char* host, int port, int timeoutMicroseconds) {
    // The address buffer is allocated before the arguments are checked, so it can exist even when
    // this returns -1.
    if (!allocAddress()) return -1;
    in_addr ip;
    if (domain != AF_INET || descriptor < 0 || port < 0 || port > 65535 || !resolveIPv4(host, &ip))
        return -1;
    // A negative time-out skips the switch and leaves blocking as it was; a failed switch is only
    // reported, and the connect then proceeds blocking.
    if (timeoutMicroseconds >= 0 && make_non_blocking() < 0) {
        printf("Setting socket to Non-blocking failed, errno: %d\n", errno);
        (void)fflush(stdout);  // a diagnostic only
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr = ip;
    // The target is stored in address before the attempt, so it stays there also when the connect
    // fails.
    memcpy(address, &sin, sizeof sin);

    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
        markConnected();
        return 0;
    }
    // EINPROGRESS leads to waiting only on a non-blocking socket; every other failure, and any
    // failure on a blocking socket, gives -1.
    if (errno != EINPROGRESS || blocking) return -1;

    int ready = waitFor(descriptor, POLLOUT, deadlineAfterUs(timeoutMicroseconds));
    // errno ETIMEDOUT is the only sign of the time-out here; connected stays 0.
    if (ready == 0) {
        errno = ETIMEDOUT;
        return 0;
    }
    if (ready < 0) return -1;
    // Writable also means a failed connect; only a clear pending error is a connection.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    markConnected();
    return 0;
}

int nmSocket::connect(const char* host, const char* service) {
    if (descriptor < 0 || !service || !allocAddress()) return -1;
    if (domain == AF_UNIX) {
        sockaddr_un sun{};
        // The length check leaves room for the terminating NUL in sun_path before strcpy.
        if (strlen(service) >= sizeof sun.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        sun.sun_family = AF_UNIX;
        strcpy(sun.sun_path, service);
        memcpy(address, &sun, sizeof sun);
        if (::connect(descriptor, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) return -1;
    } else if (domain == AF_INET) {
        in_addr ip;
        // The protocol name for the service lookup follows the socket type: "tcp" for stream,
        // "udp" for any other type.
        int port = servicePort(service, type == SOCK_STREAM ? "tcp" : "udp");
        if (port < 0 || !resolveIPv4(host, &ip)) return -1;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr = ip;
        memcpy(address, &sin, sizeof sin);
        if (::connect(descriptor, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return -1;
    } else {
        return -1;
    }
    markConnected();
    return 0;
}

int nmSocket::writen(const char* buf, int n) {
    if (n < 0 || (n > 0 && !buf)) {
        errno = EINVAL;
        return -1;
    }
    const char* p = buf;
    int left = n;
    // The stall limit restarts after every send that moves bytes, so only WRITEN_STALL_MS without
    // any progress ends the loop.
    timespec stallDeadline = deadlineAfterUs(WRITEN_STALL_MS * 1000LL);
    while (left > 0) {
        // errno is cleared so that a send returning 0 is reported with errno 0 rather than an
        // earlier value.
        errno = 0;
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        ssize_t r = ::send(descriptor, p, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (r > 0) {
            p += r;
            left -= static_cast<int>(r);
            stallDeadline = deadlineAfterUs(WRITEN_STALL_MS * 1000LL);
            continue;
        }
        int e = errno;
        if (r < 0 && e == EINTR) continue;
        bool full = e == EAGAIN || e == EWOULDBLOCK;
        // A full socket: wait until the peer takes something, within the stall limit.
        if (full && waitFor(descriptor, POLLOUT, stallDeadline) > 0) continue;
        // Reached on any other error, or on a full socket that took nothing before the deadline;
        // errno is restored after printf and the send's result is returned.
        if (r < 0) {
            printf("writen: received errno %d instead of EINTR\n", e);
        } else {
            printf("writen: received errno %d instead of EAGAIN\n", e);
        }
        (void)fflush(stdout);  // a diagnostic only
        errno = e;
        return static_cast<int>(r);
    }
    // n of 0 skips the loop and returns 0 without sending.
    return n;
}

int nmSocket::readn(char* buf, int n) {
    if (n < 0 || (n > 0 && !buf)) {
        errno = EINVAL;
        return -1;
    }
    int got = 0;
    while (got < n) {
        ssize_t r = ::read(descriptor, buf + got, static_cast<size_t>(n - got));
        if (r > 0) {
            got += static_cast<int>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return got;
}

int nmSocket::peek(char* buf, int n) {
    if (n < 0) {
        errno = EINVAL;
        return -1;
    }
    // MSG_PEEK leaves the bytes queued for the next read; the recv result, including 0 and -1, is
    // returned unchanged.
    return static_cast<int>(::recv(descriptor, buf, static_cast<size_t>(n), MSG_PEEK));
}

int nmSocket::make_non_blocking() {
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0) return flags;
    // O_NONBLOCK is added to the existing status flags; blocking is cleared only when that
    // succeeds.
    int r = fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    if (r == 0) blocking = 0;
    return r;
}

int nmSocket::make_blocking() {
    int off = 0;
    // FIONBIO with 0 clears non-blocking mode; blocking is set only when that succeeds.
    int r = ioctl(descriptor, FIONBIO, &off);
    if (r == 0) blocking = 1;
    return r;
}

int nmSocket::bind(const char* service) {
    if (!service || descriptor < 0) return -1;
    if (domain == AF_INET) {
        int port = servicePort(service, type == SOCK_STREAM ? "tcp" : "udp");
        // AF_INET delegates to bind(int) with the port looked up for the socket type.
        return port < 0 ? -1 : bind(port);
    }
    if (domain != AF_UNIX) return -1;
    sockaddr_un sun{};
    if (strlen(service) >= sizeof sun.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!allocAddress()) return -1;
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, service);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) return -1;
    // Unlike connect, the address is stored only after bind succeeds.
    memcpy(address, &sun, sizeof sun);
    bound = 1;
    return 0;
}

int nmSocket::bind(int port) {
    if (domain != AF_INET || descriptor < 0 || port < 0 || port > 65535 || !allocAddress())
        return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    // INADDR_ANY binds every local interface; port 0 lets the system pick a free port.
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return -1;
    memcpy(address, &sin, sizeof sin);
    bound = 1;
    return 0;
}

int nmSocket::listen(int backlog) {
    int r = ::listen(descriptor, backlog);
    // listening is set only on success, so a failed listen leaves is_listening() 0.
    if (r == 0) listening = 1;
    return r;
}

nmSocket* nmSocket::accept() {
    if (descriptor < 0) return nullptr;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd;
    do {
        // EINTR restarts the accept; accept4 sets close-on-exec on the new descriptor in the same
        // call.
        fd = ::accept4(descriptor, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    // The new socket takes the listener's domain but is always SOCK_STREAM with 16384-byte buffers
    // and linger flag 1, so it closes normally whatever the listener's settings.
    auto* s = new (std::nothrow) nmSocket(Adopt{}, fd, domain, SOCK_STREAM, 16384, 1);
    if (!s) {
        ::close(fd);
        return nullptr;
    }
    if (s->allocAddress()) {
        // The peer address is cut to the wrapper's address size, so a longer address cannot
        // overrun the buffer.
        unsigned n = len < s->addressSize() ? len : s->addressSize();
        memcpy(s->address, &peer, n);
    }
    return s;
}

int nmSocket::verifyConn() {
    if (!connected) return -1;
    pollfd p{descriptor, POLLIN, 0};
    // A zero time-out makes poll return at once: 0 means nothing pending and leaves the socket
    // marked connected, while any readiness, even unread data, clears the flag.
    int r = ::poll(&p, 1, 0);
    if (r > 0) connected = 0;
    return r;
}

ClientSocket::ClientSocket(const char* host, int port, int domain, int type, int bufferSize,
                           int lingerFlag, int timeoutMicroseconds)
    : nmSocket(domain, type, bufferSize, lingerFlag) {
    // The result is not checked here; the state flags show whether the connect worked.
    connect(host, port, timeoutMicroseconds);
}

ClientSocket::ClientSocket(const char* host, const char* service, int domain, int type,
                           int bufferSize, int lingerFlag)
    : nmSocket(domain, type, bufferSize, lingerFlag) {
    connect(host, service);
}

ServerSocket::ServerSocket(const char* service, int backlog, int domain, int type, int bufferSize,
                           int lingerFlag)
    : nmSocket(domain, type, bufferSize, lingerFlag) {
    // Listening after a failed bind would take a random port.
    if (bind(service) == 0) listen(backlog);
}

ServerSocket::ServerSocket(int port, int backlog, int domain, int type, int bufferSize,
                           int lingerFlag)
    : nmSocket(domain, type, bufferSize, lingerFlag) {
    // SO_REUSEADDR is set only for a created AF_INET stream socket, allowing a bind to a port
    // still held by closing connections.
    if (domain == AF_INET && type == SOCK_STREAM && handle() >= 0) {
        int on = 1;
        setOption(SO_REUSEADDR, &on, sizeof on);
    }
    // bind(int) fails for domains other than AF_INET, so such a server stays unbound and not
    // listening.
    if (bind(port) == 0) listen(backlog);
}
