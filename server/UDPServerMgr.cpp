#include "UDPServerMgr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "FLog.h"
#include "InetText.h"
#include "MessageLogger.h"
#include "Report.h"
#include "ServerMessages.h"
#include "SignalWait.h"
#include "log_util.h"

void UDPPacket::Clear() {
    memset(data, 0, sizeof data);
    memset(&sender, 0, sizeof sender);
    length = 0;
}

UDPServerMgr::UDPServerMgr(const char* applicationName, const char* displayName, int port)
    : ServerMgrBase(applicationName, displayName), port_(port) {
    char text[16];
    (void)snprintf(text, sizeof text, "%d", port);  // any int fits
    resources_.addDefault("port", 'p', 1, text);
}

UDPServerMgr::~UDPServerMgr() {
    if (socket_ >= 0) close(socket_);
}

void UDPServerMgr::CloseListener() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
}

int UDPServerMgr::Run(UDPPacketHandler handler, UDPServerHook init, UDPServerHook fini) {
    handler_ = handler;
    init_ = init;
    fini_ = fini;
    return ServerMgrBase::Run();
}

int UDPServerMgr::InitializeConfiguration() {
    int r = ServerMgrBase::InitializeConfiguration();
    if (r == 0) port_ = resources_.getResource("port").asInt();
    return r;
}

int UDPServerMgr::BecomeADaemon() {
    int r = ServerMgrBase::BecomeADaemon();
    if (r != 0) return r;
    if (socket_ < 0) return Listen(true);
    // Bound before detaching; said by the daemon, as every line of a running server is.
    AnnounceBinding(BoundPort(), resources_.getResource("ip-address").asString().c_str());
    return 0;
}

int UDPServerMgr::BoundPort() const {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (socket_ < 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return port_;
    return ntohs(bound.sin_port);
}

std::vector<std::string> UDPServerMgr::FixedKeys() const {
    std::vector<std::string> keys = ServerMgrBase::FixedKeys();
    keys.insert(keys.end(), {"port", "ip-address"});
    return keys;
}

std::string UDPServerMgr::StillServing() {
    if (socket_ < 0) return ServerMgrBase::StillServing();
    // The socket is bound once, before the serving processes share it.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length);
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &bound.sin_addr, address, sizeof address);
    return std::string(ApplicationName()) + " keeps serving on " + address + ":" +
           std::to_string(ntohs(bound.sin_port));
}

int UDPServerMgr::Listen(bool announce) {
    const RWCString address = resources_.getResource("ip-address").asString();
    const int port = resources_.getResource("port").asInt();
    // Port 0 is one the system picks: said once it is known.
    if (announce && port != 0) AnnounceBinding(port, address.c_str());
    int s = BindSocket(port, address.c_str());
    if (s < 0) {
        log_.level(500) << "No socket on " << (address.empty() ? "INADDR_ANY" : address.c_str())
                        << ":" << port << "; nothing is served" << std::endl;
        return s;
    }
    socket_ = s;
    if (announce && port == 0) AnnounceBinding(BoundPort(), address.c_str());
    return 0;
}

int UDPServerMgr::PrepareToServe() {
    // Bound before detaching, so a port in use or an address not on this host is said to the
    // starter; the descriptor survives the fork.
    if (socket_ < 0) {
        if (int r = Listen(false)) return r;
    }
    if (int r = TrialServe("nothing is served", nullptr)) {
        CloseListener();
        return r;
    }
    return 0;
}

namespace {
// The trial's exit code when it started but logged warnings (codes of the init hook are small).
constexpr int TRIAL_WARNED = 250;
}  // namespace

int UDPServerMgr::TrialServe(const char* consequence, bool* warned) {
    if (!trialStart_ || !init_) return 0;
    flushAllStreams(&log_, ml_);
    const pid_t pid = fork();
    if (pid < 0) return 0;  // no trial: the serving processes report for themselves
    if (pid == 0) {
        CloseListener();
        inTrial_ = true;
        // Counts what it logs at 300 and above.
        std::ostringstream findings;
        auto* counter = new FLog(1, findings, 300, 600, 0);
        log_.manage(counter);
        int r = init_(*this);
        if (r == 0 && fini_) fini_(*this);
        flushAllStreams(&log_, ml_);
        if (r == 0 && !findings.str().empty()) r = TRIAL_WARNED;
        _exit(r & 0xff);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == TRIAL_WARNED) {
        if (warned) *warned = true;
        return 0;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    const std::string then = consequence ? std::string("; ") + consequence : "";
    if (WIFEXITED(status))
        log_.level(400) << "A serving process could not start (status " << code << ")" << then
                        << std::endl;
    else
        log_.level(400) << "A serving process was killed by signal " << WTERMSIG(status)
                        << " while starting" << then << std::endl;
    return code;
}

int UDPServerMgr::OSErr(const char* function) {
    int e = errno;
    if (e < 0) e = -e;
    if (e == 0) e = EIO;  // a failure is never reported as success
    const char* text = strerror(e);
    logReport({log_, ml_}, 500, msg::udpServer::CallFailed, "{}: {}", "{}/ {}", function, text);
    return -e;
}

// A burst from many NAS at once overflows the kernel's default receive buffer, so a larger one
// is asked for; the kernel caps it at net.core.rmem_max. Should that cap lie below the default,
// the request would shrink the buffer: a fresh socket with the default is used instead.
int UDPServerMgr::widenReceiveBuffer(int s) {
    int before = 0;
    socklen_t len = sizeof before;
    const bool known = getsockopt(s, SOL_SOCKET, SO_RCVBUF, &before, &len) == 0;
    const int wanted = RECEIVE_BUFFER;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) {
        const int e = errno;
        log_.level(300) << "setsockopt SO_RCVBUF " << wanted << ": " << strerror(e) << " (errno "
                        << e << "), the default receive buffer stays" << std::endl;
        return s;
    }
    int after = 0;
    len = sizeof after;
    if (known && getsockopt(s, SOL_SOCKET, SO_RCVBUF, &after, &len) == 0 && after < before) {
        int fresh = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fresh >= 0) {
            close(s);
            return fresh;
        }
    }
    return s;
}

// A serving process waits in a blocking recvfrom: the kernel then wakes one waiting process
// per datagram, where a poll wakes them all. A SIGTERM that comes after the process looked at
// its flag and before it entered the call does not end the call; the receive timeout does,
// and the wait looks at the flag again.
void UDPServerMgr::boundBlockingWait(int s) {
    timeval tv{0, suseconds_t{STOP_LOOK_MS} * 1000};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        const int e = errno;
        log_.level(300) << "setsockopt SO_RCVTIMEO: " << strerror(e)
                        << "; a stop may wait for the next datagram" << std::endl;
    }
}

void UDPServerMgr::AnnounceBinding(int port, const char* address) {
    const char* shown = address ? address : "";
    logReport({log_, ml_}, 250, msg::udpServer::Binding, "Binding to {}:{}", "{}/ {}", shown, port);
}

int UDPServerMgr::UDPListen(int port, const char* address) {
    AnnounceBinding(port, address);
    return BindSocket(port, address);
}

int UDPServerMgr::BindSocket(int port, const char* address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (port < 0 || port > 65535) {
        log_.level(500) << "bind: port " << port << " is out of range" << std::endl;
        errno = EINVAL;
        return OSErr("bind");
    }
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (!address || !*address || strcmp(address, "INADDR_ANY") == 0) {
        local.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        uint32_t hostOrder = 0;
        if (!inet::ipv4FromText(address, hostOrder)) {
            log_.level(500) << "bind: \"" << address << "\" is not an IPv4 address" << std::endl;
            errno = EINVAL;
            return OSErr("bind");
        }
        local.sin_addr.s_addr = htonl(hostOrder);
    }

    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return OSErr("socket");
    s = widenReceiveBuffer(s);
    boundBlockingWait(s);
    // No SO_REUSEADDR: a second server on the same port must fail, not share the traffic.
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int r = OSErr("bind");
        close(s);
        return r;
    }
    return s;
}

// The wait with a time limit (the supervisor's, in the demand-forked mode), with the signals
// unblocked only inside ppoll, so none is missed.
int UDPServerMgr::waitReadable(int timeoutSeconds, const timespec* deadline) {
    for (;;) {
        serversig::Blocker blocked;
        if (StopRequested()) return -EINTR;
        int ms = -1;
        if (timeoutSeconds > 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long left = (deadline->tv_sec - now.tv_sec) * 1000LL +
                             (deadline->tv_nsec - now.tv_nsec) / 1000000;
            if (left <= 0) return -ETIMEDOUT;
            ms = static_cast<int>(left);
        }
        unsigned long seen = serversig::SignalCount();
        pollfd p{socket_, POLLIN, 0};
        timespec ts{ms / 1000, (ms % 1000) * 1000000L};
        int n = ppoll(&p, 1, ms < 0 ? nullptr : &ts, blocked.old());
        if (n > 0) return 0;
        if (n == 0) return -ETIMEDOUT;
        if (errno != EINTR) return OSErr("select");
        // A child's end (SIGCHLD) is no reason to give up the wait; the server's signals are.
        if (serversig::SignalCount() != seen) return -EINTR;
    }
}

int UDPServerMgr::UDPReceive(UDPPacket& packet, int timeout) {
    if (socket_ < 0) {
        errno = EBADF;
        return OSErr("recv");
    }
    timespec deadline{};
    if (timeout > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout;
    }
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // Without a time limit the call blocks (bounded by the socket's receive timeout);
        // with one it only takes what is queued, and waitReadable keeps the limit.
        ssize_t n = recvfrom(socket_, packet.data, UDPPacket::MAX_DATAGRAM,
                             timeout > 0 ? MSG_DONTWAIT : 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
        if (n >= 0) {
            packet.length = static_cast<int>(n);
            packet.sender = from;
            return static_cast<int>(n);
        }
        if (errno == EINTR) return -EINTR;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return OSErr("recv");
        if (timeout <= 0) {
            // The receive timeout: a stop that came just before the call is seen here.
            if (StopRequested()) return -EINTR;
            if (idle_) idle_(*this);
            continue;
        }
        // Another child may take the datagram that woke this one; then wait again.
        int r = waitReadable(timeout, &deadline);
        if (r == -ETIMEDOUT) errno = ETIMEDOUT;
        if (r != 0) return r;
    }
}

int UDPServerMgr::receiveQueued(UDPPacket& packet) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(socket_, packet.data, UDPPacket::MAX_DATAGRAM, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n >= 0) {
        packet.length = static_cast<int>(n);
        packet.sender = from;
        return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -EAGAIN;
    if (errno == EINTR) return -EINTR;
    return OSErr("recv");
}

int UDPServerMgr::receiveNext(UDPPacket& packet) {
    // Held answers wait only while datagrams are queued: once none is, they are released.
    tookQueued_ = true;
    while (mayWait_ && mayWait_() && !exitRequested_) {
        const int r = receiveQueued(packet);
        if (r != -EAGAIN) return r;
        releaseHeld(socket_);
    }
    releaseHeld(socket_);
    tookQueued_ = false;
    // One found queued tells of load only with another behind it: the next request of a NAS
    // just answered is often taken here, before the process woken for it runs.
    const int r = receiveQueued(packet);
    if (r != -EAGAIN) {
        int next = 0;
        tookQueued_ = r >= 0 && ioctl(socket_, FIONREAD, &next) == 0 && next > 0;
        return r;
    }
    return UDPReceive(packet, 0);
}

int UDPServerMgr::StartServer() {
    if (init_) {
        if (int r = init_(*this)) return r;
    }
    int result = 0;
    if (runMode_ == RunPreForkedMode) {
        while (!exitRequested_) {
            ReopenLogsIfAsked();
            SetProcTitle("waiting for packet...");
            int r = receiveNext(packet_);
            if (r >= 0) {
                ReopenLogsIfAsked();  // asked while the datagram came
                ReportStatus(StatusPacketReceived, r);
                SetProcTitle("Processing packet ...");
                // The handler answers on the listening socket itself: it only sends on it, and
                // a duplicate per datagram cost two system calls.
                r = handler_ ? handler_(*this, packet_, socket_) : 0;
                ReportStatus(StatusPacketDone, r);
                if (r != 0) {
                    result = r;
                    break;
                }
            } else if (r != -EINTR) {
                result = r;
                break;
            }
        }
        NoteExitRequest();
    } else {
        // Demand-forked: the datagram the supervisor received; single: no socket, standard
        // output, which stays open.
        int d = socket_ >= 0 ? dup(socket_) : 1;
        if (d < 0) {
            result = OSErr("dup");
        } else {
            result = handler_ ? handler_(*this, packet_, d) : 0;
            releaseHeld(d);
            if (d != 1) close(d);
        }
    }
    // A stop sends what is held, once it is on the disk.
    if (socket_ >= 0) releaseHeld(socket_);
    SetProcTitle("exiting");
    int fini = fini_ ? fini_(*this) : 0;
    return result != 0 ? result : fini;
}

int UDPServerMgr::CheckAddress() {
    // A port the system picks: the address must be this host's; the port itself is most
    // often held by the daemon that runs while its next configuration is checked.
    const RWCString address = resources_.getResource("ip-address").asString();
    const int s = BindSocket(0, address.c_str());
    if (s < 0) {
        log_.level(500) << "No socket on " << (address.empty() ? "INADDR_ANY" : address.c_str())
                        << "; nothing would be served" << std::endl;
        return s;
    }
    close(s);
    return 0;
}

void UDPServerMgr::ReopenHook() {
    if (reopen_) reopen_(*this);
}

int UDPServerMgr::RunDemandForked() {
    for (;;) {
        nanny_.Reap(0);
        // Nothing is reloaded here; the logs are opened anew (each datagram's process opens
        // its own accounting log).
        if (!nanny_.IsChild() && nanny_.PendingSignal() == SIGHUP) {
            nanny_.TakePendingSignal();
            InitializeLogging();
            log_.level(250) << "SIGHUP: logs opened anew; kids: 0 reloads nothing until a restart."
                            << std::endl;
        }
        if (!nanny_.IsChild() && nanny_.PendingSignal() == SIGINT) {
            nanny_.TakePendingSignal();
            int r = nanny_.HandleSignal(SIGINT);
            CloseListener();
            return r;
        }
        if (exitRequested_) {
            NoteExitRequest();
            CloseListener();
            return 0;
        }
        int r = UDPReceive(packet_, 2);
        if (r >= 0) {
            int pid = nanny_.Fork();
            if (pid == 0) {
                int code = StartServer();
                flushAllStreams(&log_, ml_);
                _exit(code & 0xff);
            }
            if (pid < 0)
                log_.level(400) << "fork: " << strerror(-pid) << "; datagram dropped" << std::endl;
            continue;
        }
        if (r == -ETIMEDOUT) continue;
        log_.level(100) << "UDPReceive: " << strerror(-r) << std::endl;
    }
}
