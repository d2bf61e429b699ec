// User exits in the running daemon: each test exit library at each exit point, as the NAS
// sees the answer on the wire, with a remote RADIUS server on 127.0.0.2 for the proxied
// points; and the serving process that is replaced after a routine was cut off.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>

#include "ServerHooks.h"
#include "core_support.h"
#include "exit_support.h"

using namespace coretest;

namespace {

const std::string kNasSecret = "xyzzy5461";
const std::string kRemoteSecret = "remote-s3cret";
const std::string kNasState = "nas-state";

// ---------------------------------------------------------------------------------------------
// The remote server: a forked copy of this process answering on two sockets of 127.0.0.2.
// Access-Request: Access-Accept with Reply-Message and Session-Timeout; Accounting-Request:
// Accounting-Response; both echo the Proxy-States in order and are signed with the remote
// secret. Each request is reported ("code=1 user=alice@far") before it is answered.

void appendAttr(std::string& out, uint8_t type, const std::string& value) {
    out += char(type);
    out += char(value.size() + 2);
    out += value;
}

std::string int32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

class RemoteServer {
public:
    explicit RemoteServer(const std::string& dir) : report_(dir + "/remote.report") {}
    ~RemoteServer() { stop(); }
    RemoteServer(const RemoteServer&) = delete;
    RemoteServer& operator=(const RemoteServer&) = delete;

    bool start() {
        int fds[2] = {-1, -1};
        int ports[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
            socklen_t len = sizeof a;
            if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                for (int fd : fds)
                    if (fd >= 0) close(fd);
                return false;
            }
            ports[i] = ntohs(a.sin_port);
        }
        authPort = ports[0];
        acctPort = ports[1];
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            serve(fds);
            _exit(0);
        }
        close(fds[0]);
        close(fds[1]);
        return pid_ > 0;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    bool saw(const std::string& user) const {
        return readFile(report_).find(" user=" + user + "\n") != std::string::npos;
    }
    std::string report() const { return readFile(report_); }

    int authPort = 0;
    int acctPort = 0;

private:
    void serve(const int* fds) const {
        const int report = open(report_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            if (poll(p, 2, 200) <= 0) continue;
            for (const pollfd& ready : p) {
                if (!(ready.revents & POLLIN)) continue;
                char buf[4096];
                sockaddr_in peer{};
                socklen_t plen = sizeof peer;
                const ssize_t n = recvfrom(ready.fd, buf, sizeof buf, 0,
                                           reinterpret_cast<sockaddr*>(&peer), &plen);
                if (n < 20) continue;
                const std::string raw(buf, size_t(n));
                answer(ready.fd, raw, peer, report);
            }
        }
    }

    static void answer(int fd, const std::string& raw, const sockaddr_in& peer, int report) {
        const uint8_t code = uint8_t(raw[0]);
        std::string user;
        std::vector<std::string> states;
        const size_t length = std::min(raw.size(), size_t(uint8_t(raw[2]) << 8 | uint8_t(raw[3])));
        for (size_t i = 20; i + 2 <= length;) {
            const size_t l = uint8_t(raw[i + 1]);
            if (l < 2 || i + l > length) break;
            if (raw[i] == 1) user = raw.substr(i + 2, l - 2);
            if (raw[i] == 33) states.push_back(raw.substr(i + 2, l - 2));
            i += l;
        }
        const std::string line = "code=" + std::to_string(code) + " user=" + user + "\n";
        if (write(report, line.data(), line.size()) < 0) return;

        std::string attrs;
        uint8_t replyCode = 0;
        if (code == 1) {
            replyCode = 2;
            appendAttr(attrs, 18, "welcome from remote");
            appendAttr(attrs, 27, int32(600));
        } else if (code == 4) {
            replyCode = 5;
        } else {
            return;
        }
        for (const std::string& s : states) appendAttr(attrs, 33, s);
        const size_t total = 20 + attrs.size();
        std::string reply;
        reply += char(replyCode);
        reply += raw[1];
        reply += char(total >> 8);
        reply += char(total);
        reply += raw.substr(4, 16) + attrs;
        reply.replace(4, 16, md5(reply + kRemoteSecret));
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
               sizeof peer);
    }

    std::string report_;
    pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The daemon's serving processes once there are `want` of them, none of them in `gone`
// (at most 15 seconds); empty when that never happened.
std::set<pid_t> awaitChildren(pid_t parent, size_t want, const std::set<pid_t>& gone = {}) {
    for (int i = 0; i < 300; ++i) {
        std::set<pid_t> now = childrenOf(parent);
        bool fresh = now.size() == want;
        for (pid_t p : gone) fresh = fresh && !now.count(p);
        if (fresh) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Requests as a NAS sends them, and their answers.

enum class Request { Local, LocalBadPassword, Far, AcctStart, AcctStop, FarAcct };

std::string requestName(Request r) {
    switch (r) {
    case Request::Local: return "Local";
    case Request::LocalBadPassword: return "LocalBadPassword";
    case Request::Far: return "Far";
    case Request::AcctStart: return "AcctStart";
    case Request::AcctStop: return "AcctStop";
    case Request::FarAcct: return "FarAcct";
    }
    return "?";
}

const char* userOf(Request r) {
    return r == Request::Far || r == Request::FarAcct ? "alice@far" : "nemo@local";
}

// The datagram, with the request's own Proxy-State last; authenticator filled in.
std::string datagramFor(Request r, uint8_t id) {
    Datagram d;
    d.id = id;
    if (r == Request::Local || r == Request::LocalBadPassword || r == Request::Far) {
        d.authenticator = md5("request " + std::to_string(id)).substr(0, 16);
        d.attr(1, userOf(r))
            .password(r == Request::LocalBadPassword ? "wrong" : "arctangent", kNasSecret)
            .attrInt(5, 7)
            .attr(33, kNasState);
        return d.bytes();
    }
    d.code = 4;
    d.authenticator = std::string(16, '\0');
    d.attr(1, userOf(r))
        .attrInt(40, r == Request::AcctStop ? 2 : 1)
        .attr(44, "S-" + std::to_string(id))
        .attrInt(5, 7)
        .attr(33, kNasState);
    std::string wire = d.bytes();
    wire.replace(4, 16, md5(wire + kNasSecret));
    return wire;
}

// A socket that sent datagram to the daemon.
int sendTo(int port, const std::string& datagram) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sendToDaemon(fd, port, datagram);
    return fd;
}

std::optional<std::string> awaitAnswer(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, size_t(n));
}

// Waits until text appears in the log (at most 15 seconds).
bool awaitLog(const Daemon& d, const std::string& text) {
    for (int i = 0; i < 300; ++i) {
        if (d.serverLog().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::vector<std::string> valuesOf(const std::multimap<int, std::string>& attrs, int type) {
    std::vector<std::string> out;
    auto [from, to] = attrs.equal_range(type);
    for (auto it = from; it != to; ++it) out.push_back(it->second);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The test libraries, and what each leaves on the server log when it cannot finish.

enum class Lib { Rewrite, Reject, Sleep, Crash, Overflow, Stop };

struct LibInfo {
    const char* name;
    const char* path;
    const char* function;
    const char* failureLine;  // on the server log when the routine failed
};

LibInfo info(Lib l) {
    switch (l) {
    case Lib::Rewrite: return {"Rewrite", RAD_EXIT_LIB_EXIT_REWRITE, "rewriteReply", nullptr};
    case Lib::Reject:
        return {"Reject", RAD_EXIT_LIB_EXIT_REJECT, "rejectExit",
                "Failure in RADIUS exit, error text: subscriber barred by exit"};
    case Lib::Sleep:
        return {"Sleep", RAD_EXIT_LIB_EXIT_SLEEP, "sleepExit",
                "RADIUS Exit routine failed to respond within 1 seconds."};
    case Lib::Crash:
        return {"Crash", RAD_EXIT_LIB_EXIT_CRASH, "crashExit",
                "A system error occurred while processing the RADIUS Exit routine"};
    case Lib::Overflow:
        return {"Overflow", RAD_EXIT_LIB_EXIT_RECURSE, "recurseExit",
                "A system error occurred while processing the RADIUS Exit routine"};
    case Lib::Stop: return {"Stop", RAD_EXIT_LIB_EXIT_STOP, "stopExit", nullptr};
    }
    return {};
}

bool cutOff(Lib l) { return l == Lib::Sleep || l == Lib::Crash || l == Lib::Overflow; }

const char* const kCutOffLine = "User exit was cut off: serving process ";

RAD_SUITE_LABELS(ExitDaemon, "daemon");

// The daemon with one exit configured, one serving process, the subscriber NEMO@LOCAL
// (Reply-Message and Session-Timeout from its attribute set) and the realm FAR served by the
// remote server.
class ExitDaemon {
public:
    ExitDaemon(const std::string& tag, const std::string& point, Lib lib)
        : d(tag), remote(d.dir()) {
        const LibInfo l = info(lib);
        d.set(point + "-exit-dll-name", l.path);
        d.set(point + "-exit-function-name", l.function);
        if (lib == Lib::Sleep) d.set(point + "-exit-timeout", "1");
        d.set("kids", "1");
        d.usersFile({{"NEMO@LOCAL", "arctangent 0 2 0"}});
        d.authattributes("2 0 27 P R 600\n2 0 18 P R welcome home\n");
        // The harness's readiness probe is an Access-Request of the default realm: where the
        // exit would see it, that realm is sent to the remote server instead.
        probeProxied = point == "pre-auth" || point == "auth";
        if (probeProxied) d.set("default-realm", "PROBE");
    }

    bool start() {
        if (!remote.start()) return false;
        const std::string to = "127.0.0.2   " + std::to_string(remote.authPort) + "   " +
                               std::to_string(remote.acctPort) + "   " + kRemoteSecret + "\n";
        d.proxylist("FAR   " + to + (probeProxied ? "PROBE   " + to : ""));
        return d.start();
    }

    Daemon d;
    RemoteServer remote;
    bool probeProxied = false;
};

// ---------------------------------------------------------------------------------------------
// The table: what the NAS gets for each library at each point.

constexpr int kAny = -1;  // not checked
const char* const kAnyText = nullptr;
const char* const kNone = "";  // the attribute is absent

struct Case {
    const char* point;
    Lib lib;
    Request request;
    int code;                  // 0: no answer
    const char* replyMessage;  // kAnyText, kNone or the text
    int sessionTimeout;        // kAny, 0 (absent) or the value
    bool forwarded;            // the remote server saw the request
    bool reached = true;       // the request passes the configured point
};

const std::string Z12(12, 'Z');
const std::string Z19(19, 'Z');

// Rewrite returns 0 after rewriting the reply (Session-Timeout 3600, Reply-Message in upper
// case, header scrambled); Reject returns -1; Sleep outlasts its 1-second timeout; Crash
// faults; Stop returns 2 after replacing the letters of Reply-Message and User-Name with Z.
const Case kCases[] = {
    // A local Access-Request before authentication: 0 goes on, so the password still counts;
    // the reply is undecided there, so 2 answers with an Access-Reject.
    {"pre-auth", Lib::Rewrite, Request::Local, 2, "welcome home", 600, false},
    {"pre-auth", Lib::Rewrite, Request::LocalBadPassword, 3, kNone, 0, false},
    {"pre-auth", Lib::Reject, Request::Local, 3, kNone, 0, false},
    {"pre-auth", Lib::Sleep, Request::Local, 3, kNone, 0, false},
    {"pre-auth", Lib::Crash, Request::Local, 3, kNone, 0, false},
    {"pre-auth", Lib::Stop, Request::Local, 3, kNone, 0, false},
    // After authorisation: 0 takes the rewritten reply and makes it an Access-Accept (for a
    // wrong password too: the exit decides); 2 sends the rewritten reply with its own code.
    {"auth", Lib::Rewrite, Request::Local, 2, "WELCOME HOME", 3600, false},
    {"auth", Lib::Rewrite, Request::LocalBadPassword, 2, kAnyText, kAny, false},
    {"auth", Lib::Reject, Request::Local, 3, kAnyText, kAny, false},
    {"auth", Lib::Sleep, Request::Local, 3, kAnyText, kAny, false},
    {"auth", Lib::Crash, Request::Local, 3, kAnyText, kAny, false},
    {"auth", Lib::Overflow, Request::Local, 3, kAnyText, kAny, false},
    {"auth", Lib::Stop, Request::Local, 2, Z12.c_str(), 600, false},
    {"auth", Lib::Stop, Request::LocalBadPassword, 3, kAnyText, kAny, false},
    // A realm of the proxy list, before forwarding.
    {"proxy-pre-auth", Lib::Rewrite, Request::Far, 2, "welcome from remote", 600, true},
    {"proxy-pre-auth", Lib::Reject, Request::Far, 3, kNone, 0, false},
    {"proxy-pre-auth", Lib::Sleep, Request::Far, 3, kNone, 0, false},
    {"proxy-pre-auth", Lib::Crash, Request::Far, 3, kNone, 0, false},
    {"proxy-pre-auth", Lib::Stop, Request::Far, 3, kNone, 0, false},
    // The remote server's answer before it is relayed: -1 drops it.
    {"proxy-post-auth", Lib::Rewrite, Request::Far, 2, "WELCOME FROM REMOTE", 3600, true},
    {"proxy-post-auth", Lib::Reject, Request::Far, 0, kNone, 0, true},
    {"proxy-post-auth", Lib::Sleep, Request::Far, 0, kNone, 0, true},
    {"proxy-post-auth", Lib::Crash, Request::Far, 0, kNone, 0, true},
    {"proxy-post-auth", Lib::Stop, Request::Far, 2, Z19.c_str(), 600, true},
    // Accounting of a local realm, before the log line.
    {"pre-acct", Lib::Rewrite, Request::AcctStart, 5, kNone, 0, false},
    {"pre-acct", Lib::Reject, Request::AcctStart, 0, kNone, 0, false},
    {"pre-acct", Lib::Sleep, Request::AcctStart, 0, kNone, 0, false},
    {"pre-acct", Lib::Crash, Request::AcctStart, 0, kNone, 0, false},
    {"pre-acct", Lib::Overflow, Request::AcctStart, 0, kNone, 0, false},
    {"pre-acct", Lib::Stop, Request::AcctStart, 5, kNone, 0, false},
    // Accounting of a realm of the proxy list: 2 answers here instead of forwarding.
    {"proxy-acct", Lib::Rewrite, Request::FarAcct, 5, kNone, 0, true},
    {"proxy-acct", Lib::Reject, Request::FarAcct, 0, kNone, 0, false},
    {"proxy-acct", Lib::Sleep, Request::FarAcct, 0, kNone, 0, false},
    {"proxy-acct", Lib::Crash, Request::FarAcct, 0, kNone, 0, false},
    {"proxy-acct", Lib::Stop, Request::FarAcct, 5, kNone, 0, false},
    // Start: -1 leaves the NAS unanswered.
    {"acct-start", Lib::Rewrite, Request::AcctStart, 5, kNone, 0, false},
    {"acct-start", Lib::Reject, Request::AcctStart, 0, kNone, 0, false},
    {"acct-start", Lib::Sleep, Request::AcctStart, 0, kNone, 0, false},
    {"acct-start", Lib::Crash, Request::AcctStart, 0, kNone, 0, false},
    {"acct-start", Lib::Stop, Request::AcctStart, 5, kNone, 0, false},
    // Stop: the usage is recorded, so the NAS is answered whatever the exit did.
    {"acct-stop", Lib::Rewrite, Request::AcctStop, 5, kNone, 0, false},
    {"acct-stop", Lib::Reject, Request::AcctStop, 5, kNone, 0, false},
    {"acct-stop", Lib::Sleep, Request::AcctStop, 5, kNone, 0, false},
    {"acct-stop", Lib::Crash, Request::AcctStop, 5, kNone, 0, false},
    {"acct-stop", Lib::Overflow, Request::AcctStop, 5, kNone, 0, false},
    {"acct-stop", Lib::Stop, Request::AcctStop, 5, kNone, 0, false},
    // An exit configured at one point leaves the others alone.
    {"acct-stop", Lib::Reject, Request::AcctStart, 5, kNone, 0, false, false},
    {"proxy-acct", Lib::Reject, Request::Local, 2, "welcome home", 600, false, false},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.point << " exit " << info(c.lib).name << ", request " << requestName(c.request)
        << ", answer code " << c.code;
}

std::string caseName(const ::testing::TestParamInfo<Case>& i) {
    std::string point = i.param.point;
    std::string name;
    bool upper = true;
    for (char c : point) {
        if (c == '-') {
            upper = true;
            continue;
        }
        name += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return name + "_" + info(i.param.lib).name + "_" + requestName(i.param.request);
}

RAD_SUITE_LABELS(ExitPointTable, "daemon");

class ExitPointTable : public ::testing::TestWithParam<Case> {};

TEST_P(ExitPointTable, AnswerOnTheWire) {
    const Case& c = GetParam();
    const LibInfo lib = info(c.lib);
    ExitDaemon x("exit-daemon", c.point, c.lib);
    ASSERT_TRUE(x.start()) << x.d.serverLog() << readFile(x.d.dir() + "/stdout.log");
    const std::set<pid_t> before = awaitChildren(x.d.pid(), 1);
    ASSERT_EQ(before.size(), 1u);

    const uint8_t id = 0xa7;
    const std::string request = datagramFor(c.request, id);
    const int fd = sendTo(x.d.port(), request);
    std::optional<std::string> reply;
    if (c.code != 0) {
        reply = awaitAnswer(fd, 15000);
    } else {
        // Unanswered: once the routine's failure is on the log, any answer would be on its way.
        EXPECT_TRUE(awaitLog(x.d, lib.failureLine)) << x.d.serverLog();
        reply = awaitAnswer(fd, 300);
    }
    close(fd);

    if (c.code == 0) {
        EXPECT_FALSE(reply) << "unexpected answer code " << (reply ? int(uint8_t((*reply)[0])) : 0);
    } else {
        ASSERT_TRUE(reply) << x.d.serverLog();
        ASSERT_GE(reply->size(), 20u);
        EXPECT_EQ(uint8_t((*reply)[0]), c.code) << x.d.serverLog();
        EXPECT_EQ(uint8_t((*reply)[1]), id);
        EXPECT_EQ(size_t(uint8_t((*reply)[2]) << 8 | uint8_t((*reply)[3])), reply->size());
        EXPECT_TRUE(replySigned(*reply, request.substr(4, 16), kNasSecret))
            << "the NAS cannot verify the answer";
        const auto attrs = replyAttributes(*reply);
        EXPECT_EQ(valuesOf(attrs, 33), std::vector<std::string>{kNasState}) << hex(*reply);
        if (c.replyMessage) {
            const std::vector<std::string> want = *c.replyMessage
                                                      ? std::vector<std::string>{c.replyMessage}
                                                      : std::vector<std::string>{};
            EXPECT_EQ(valuesOf(attrs, 18), want) << hex(*reply);
        }
        if (c.sessionTimeout != kAny) {
            const std::vector<std::string> want =
                c.sessionTimeout ? std::vector<std::string>{int32(uint32_t(c.sessionTimeout))}
                                 : std::vector<std::string>{};
            EXPECT_EQ(valuesOf(attrs, 27), want) << hex(*reply);
        }
    }
    if (lib.failureLine) {
        EXPECT_EQ(x.d.serverLog().find(lib.failureLine) != std::string::npos, c.reached)
            << x.d.serverLog();
    }
    if (c.lib == Lib::Crash || c.lib == Lib::Overflow) {
        EXPECT_EQ(x.d.catalogueLog().find(lib.failureLine) != std::string::npos, c.reached)
            << x.d.catalogueLog();
    }
    EXPECT_EQ(x.remote.saw(userOf(c.request)), c.forwarded) << x.remote.report();

    // A routine that was cut off costs its serving process; any other outcome does not.
    if (cutOff(c.lib)) {
        EXPECT_TRUE(awaitLog(x.d, kCutOffLine + std::to_string(*before.begin()) + " ends"))
            << x.d.serverLog();
        EXPECT_EQ(awaitChildren(x.d.pid(), 1, before).size(), 1u) << "no fresh serving process";
        // It ended by itself, not killed by the fault.
        EXPECT_EQ(x.d.serverLog().find("exited because of signal"), std::string::npos)
            << x.d.serverLog();
    } else {
        EXPECT_EQ(x.d.serverLog().find(kCutOffLine), std::string::npos) << x.d.serverLog();
        EXPECT_EQ(childrenOf(x.d.pid()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(ExitDaemon, ExitPointTable, ::testing::ValuesIn(kCases), caseName);

// ---------------------------------------------------------------------------------------------

// Two requests arrive while the routine of the first is still running: each is cut off after
// its timeout and answered with an Access-Reject by a serving process of its own.
TEST(ExitDaemon, TwoTimeoutsInARowEachCostOneServingProcess) {
    ExitDaemon x("exit-daemon-timeouts", "pre-auth", Lib::Sleep);
    ASSERT_TRUE(x.start()) << x.d.serverLog();
    const std::set<pid_t> first = awaitChildren(x.d.pid(), 1);
    ASSERT_EQ(first.size(), 1u);

    const std::string a = datagramFor(Request::Local, 1);
    const std::string b = datagramFor(Request::Local, 2);
    const int fa = sendTo(x.d.port(), a);
    const int fb = sendTo(x.d.port(), b);
    const auto ra = awaitAnswer(fa, 15000);
    const auto rb = awaitAnswer(fb, 15000);
    close(fa);
    close(fb);
    ASSERT_TRUE(ra) << x.d.serverLog();
    ASSERT_TRUE(rb) << x.d.serverLog();
    for (const auto& [reply, request] : {std::pair{*ra, a}, std::pair{*rb, b}}) {
        EXPECT_EQ(uint8_t(reply[0]), 3);
        EXPECT_EQ(reply[1], request[1]);
        EXPECT_TRUE(replySigned(reply, request.substr(4, 16), kNasSecret));
    }

    // Two different processes ended, and a third serves now.
    ASSERT_TRUE(awaitLog(x.d, kCutOffLine + std::to_string(*first.begin()) + " ends"));
    std::set<pid_t> ended;
    for (int i = 0; i < 300 && ended.size() < 2; ++i) {
        ended.clear();
        const std::string log = x.d.serverLog();
        for (size_t at = log.find(kCutOffLine); at != std::string::npos;
             at = log.find(kCutOffLine, at + 1))
            ended.insert(pid_t(std::atol(log.c_str() + at + std::strlen(kCutOffLine))));
        if (ended.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string log = x.d.serverLog();
    EXPECT_EQ(ended.size(), 2u) << log;
    EXPECT_EQ(countOf(log, "RADIUS Exit routine failed to respond within 1 seconds."), 2u) << log;
    EXPECT_EQ(awaitChildren(x.d.pid(), 1, ended).size(), 1u) << "no fresh serving process";
}

// A routine that faults costs its request an Access-Reject and its process; the next request
// is served normally by the process started in its place.
TEST(ExitDaemon, CrashThenANormalRequestServedByTheRespawnedProcess) {
    ExitDaemon x("exit-daemon-crash", "proxy-pre-auth", Lib::Crash);
    ASSERT_TRUE(x.start()) << x.d.serverLog();
    const std::set<pid_t> first = awaitChildren(x.d.pid(), 1);
    ASSERT_EQ(first.size(), 1u);

    const std::string crash = datagramFor(Request::Far, 11);
    const int fc = sendTo(x.d.port(), crash);
    const auto rc = awaitAnswer(fc, 15000);
    close(fc);
    ASSERT_TRUE(rc) << x.d.serverLog();
    EXPECT_EQ(uint8_t((*rc)[0]), 3);
    EXPECT_TRUE(replySigned(*rc, crash.substr(4, 16), kNasSecret));
    EXPECT_FALSE(x.remote.saw("alice@far"));

    const std::set<pid_t> second = awaitChildren(x.d.pid(), 1, first);
    ASSERT_EQ(second.size(), 1u) << x.d.serverLog();

    const std::string normal = datagramFor(Request::Local, 12);
    const int fn = sendTo(x.d.port(), normal);
    const auto rn = awaitAnswer(fn, 15000);
    close(fn);
    ASSERT_TRUE(rn) << x.d.serverLog();
    EXPECT_EQ(uint8_t((*rn)[0]), 2);
    EXPECT_EQ(uint8_t((*rn)[1]), 12);
    EXPECT_TRUE(replySigned(*rn, normal.substr(4, 16), kNasSecret));
    const auto attrs = replyAttributes(*rn);
    EXPECT_EQ(valuesOf(attrs, 18), std::vector<std::string>{"welcome home"});
    EXPECT_EQ(valuesOf(attrs, 33), std::vector<std::string>{kNasState});

    // The fresh process keeps serving: the crash ended only its own.
    EXPECT_EQ(childrenOf(x.d.pid()), second);
    const std::string log = x.d.serverLog();
    EXPECT_EQ(countOf(log, kCutOffLine), 1u) << log;
    EXPECT_NE(log.find(kCutOffLine + std::to_string(*first.begin()) + " ends"), std::string::npos)
        << log;
    // The process ended for its own reason, not for a signal nobody sent.
    EXPECT_EQ(log.find("Got SIGTERM"), std::string::npos) << log;
}

// The datagram hook itself, in whatever mode the process runs (here the foreground one):
// once a routine was cut off, the datagram that ran it is the process's last.
TEST(ExitDaemon, HookAsksTheServingLoopToEndOnlyAfterACutOff) {
    for (const bool crash : {false, true}) {
        exittest::ExitWorld w;
        logstream* savedLog = errlog;
        errlog = &w.server->LogStream();
        if (crash) {
            EXPECT_EQ(w.exit->callExitRoutine(exittest::crashLib, "crashExit", 5),
                      ExitOutcome::Failed);
        } else {
            EXPECT_EQ(w.exit->callExitRoutine(exittest::rejectLib, "rejectExit", 5),
                      ExitOutcome::Failed);
        }
        // A packet type nobody serves, from a known client: nothing is sent.
        UDPPacket packet;
        Datagram odd;
        odd.code = 40;
        const std::string bytes = odd.bytes();
        std::memcpy(packet.data, bytes.data(), bytes.size());
        packet.length = int(bytes.size());
        packet.sender.sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.7", &packet.sender.sin_addr);
        EXPECT_EQ(ServerRun(*w.server, packet, -1), 0);
        errlog = savedLog;

        EXPECT_EQ(w.server->ExitRequested(), crash ? 1 : 0);
        const std::string log = w.serverLog();
        EXPECT_NE(log.find("Unknown packet type code=40"), std::string::npos) << log;
        EXPECT_EQ(log.find(kCutOffLine + std::to_string(getpid()) + " ends") != std::string::npos,
                  crash)
            << log;
    }
}

// When the auth exit fails after an accept, the Access-Reject must not carry the accept's
// reply items (Session-Timeout here; an allocated Framed-IP-Address alike): RFC 2865 allows
// only Reply-Message and Proxy-State in an Access-Reject.
TEST(ExitDaemon, RejectAfterAFailedAuthExitCarriesNoAcceptItems) {
    ExitDaemon x("exit-daemon-reject-items", "auth", Lib::Reject);
    ASSERT_TRUE(x.start()) << x.d.serverLog();
    const std::string request = datagramFor(Request::Local, 21);
    const int fd = sendTo(x.d.port(), request);
    const auto reply = awaitAnswer(fd, 15000);
    close(fd);
    ASSERT_TRUE(reply) << x.d.serverLog();
    EXPECT_EQ(uint8_t((*reply)[0]), 3);
    const auto attrs = replyAttributes(*reply);
    EXPECT_TRUE(valuesOf(attrs, 27).empty()) << hex(*reply);
    EXPECT_EQ(valuesOf(attrs, 33), std::vector<std::string>{kNasState});
}

}  // namespace
