// The allocation client against a fake allocation server on a real loopback TCP socket. The
// fake records every request line and answers each connection as its script says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IPAllocate.h"

namespace {

using namespace std::chrono_literals;

// Timeout in milliseconds given to each client; it bounds the connect and the wait for a reply, so
// the Hold and Trickle cases end quickly.
constexpr int ClientTimeoutMs = 400;

// How the fake answers one connection, after reading the request line.
struct Answer {
    // Close sends the reply and closes. Hold sends it and keeps the connection until the client
    // closes. Trickle does the same but sends another "1" after each 20 ms in which the client
    // sent nothing. Reset sends nothing and aborts the connection.
    enum After { Close, Hold, Trickle, Reset };
    std::string reply;
    After after = Close;
};

// Listens on an ephemeral port and serves connections one at a time on a background thread, so a
// second client waits until the first connection is over. The counters are atomics and the request
// list is guarded by mu_, because the test thread reads them while the server thread writes them.
class FakeAllocServer {
public:
    // Connection i is answered by script[i], the last entry for all later ones.
    explicit FakeAllocServer(std::vector<Answer> script, uint32_t bindAddr = INADDR_LOOPBACK)
        : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(bindAddr);
        // Port 0 asks the kernel for a free port; getsockname below reads back the one chosen, so
        // tests running in parallel do not collide.
        a.sin_port = 0;
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A bind or listen failure is recorded as a test failure, but the constructor carries on
        // and the clients then fail to connect.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            ADD_FAILURE() << "fake server cannot listen";
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, after fd_ and port_ are set, because run() uses fd_ at once.
        thread_ = std::thread([this] { run(); });
    }
    // Setting stop_ ends run() at its next 20 ms poll and ends a held connection at its next poll,
    // so the join does not wait out the 10 s hold cap.
    ~FakeAllocServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    int connections() const { return connections_; }
    // Waits (bounded) until n connections have been served completely.
    bool waitServed(int n) {
        // Polls every 10 ms for at most 500 rounds, about 5 s.
        for (int i = 0; i < 500 && served_ < n; ++i) std::this_thread::sleep_for(10ms);
        return served_ >= n;
    }

private:
    bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        // True only when data or a pending connection arrives within ms; errors and timeouts both
        // give false.
        return ::poll(&p, 1, ms) > 0;
    }
    void run() {
        while (!stop_) {
            if (!readable(fd_, 20)) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            // Picks the script entry for this connection. Every connection past the end of the
            // script gets the last entry. The count is read before it is raised, so the first
            // connection gets script[0].
            const Answer& a = script_[std::min<size_t>(connections_, script_.size() - 1)];
            ++connections_;
            serve(c, a);
            ::close(c);
            // served_ rises only after the socket is closed, so waitServed(n) means n connections
            // are completely over.
            ++served_;
        }
    }
    void serve(int c, const Answer& a) {
        // The request: everything up to the line end or the client's close, at most 2 s.
        std::string req;
        const auto until = std::chrono::steady_clock::now() + 2s;
        // Reads until a line end appears or 2 s pass, so a request without a line end is recorded
        // once the client closes or the time runs out.
        while (req.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            if (!readable(c, 20)) continue;
            char buf[512];
            const ssize_t n = ::read(c, buf, sizeof buf);
            // Zero means the client closed and a negative value an error; both end the request
            // with what was read so far.
            if (n <= 0) break;
            req.append(buf, size_t(n));
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            // Every connection records its request, even an empty or partial one, so the number of
            // lines equals the number of connections.
            lines_.push_back(req);
        }
        if (a.after == Answer::Reset) {
            // Lingering with a zero timeout makes the close in run() abort the connection with a
            // reset instead of an orderly end.
            linger l{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            return;
        }
        // MSG_NOSIGNAL stops a send to a client that has already gone from raising SIGPIPE in the
        // test process.
        if (!a.reply.empty()) ::send(c, a.reply.data(), a.reply.size(), MSG_NOSIGNAL);
        if (a.after == Answer::Close) return;
        // Keep the connection until the client gives up (bounded by 10 s or shutdown).
        const auto cap = std::chrono::steady_clock::now() + 10s;
        // Hold and Trickle keep the connection until the client closes it, shutdown is asked for,
        // or 10 s pass.
        while (!stop_ && std::chrono::steady_clock::now() < cap) {
            if (readable(c, a.after == Answer::Trickle ? 20 : 50)) {
                char b[64];
                // The client closing, or a read error, ends the connection.
                if (::read(c, b, sizeof b) <= 0) return;
            } else if (a.after == Answer::Trickle) {
                // Trickle sends a byte after each idle 20 ms, so data keeps arriving but no line
                // end ever does.
                if (::send(c, "1", 1, MSG_NOSIGNAL) <= 0) return;
            }
        }
    }

    std::vector<Answer> script_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> served_{0};
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// An allocation with fixed defaults; each test overrides only the argument it is about.
RWCString allocate(IPAllocate& client, RWCString nas = "192.0.2.1", int port = 7,
                   RWCString user = "42", RWCString realm = "WEST", RWCString realmId = "3") {
    return client.allocateIPAddress(nas, port, user, realm, realmId);
}

// Counts this process's open descriptors through /proc. The iterator's own descriptor is included
// in every count, so two counts compare fairly.
int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A loopback port that refuses connections: bound, never listening, held for the test.
struct RefusingPort {
    int fd;
    int port;
    // Binds an ephemeral loopback port but never listens, so a loopback connect to it is refused.
    // Holding the bound socket keeps the port from being taken by another socket during the test.
    RefusingPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(fd); }
};

}  // namespace

TEST(IPAllocateRequest, LinesReachTheServerExactly) {
    // The single script entry serves every connection, since the last entry repeats.
    FakeAllocServer server({{"0 192.0.2.9\r\n", Answer::Close}});
    IPAllocate client("127.0.0.1", server.port(), ClientTimeoutMs);

    EXPECT_EQ(allocate(client), "0 192.0.2.9");
    RWCString nas = "192.0.2.1", realm = "WEST";
    client.releaseAllocatedIP(nas, 7, realm);
    client.releaseAllAllocatedIP(nas);
    // NAS-Port is unsigned on the wire; a value past INT_MAX travels as its own number.
    RWCString user = "42", realmId = "3";
    // -1 as the port: the expected fourth line shows it sent as 4294967295, the same 32 bits read
    // as unsigned.
    client.allocateIPAddress(nas, -1, user, realm, realmId);
    // Four requests and four connections: the client opens one connection per request, release
    // calls included.
    ASSERT_TRUE(server.waitServed(4));

    const std::vector<std::string> expected = {
        "ACTION ALLOCATE NAS 192.0.2.1 PORT 7 USERID 42 REALM_NAME WEST REALM_ID 3\r\n",
        "ACTION RELEASE NAS 192.0.2.1 PORT 7 REALM_NAME WEST\r\n",
        "ACTION RELEASE NAS 192.0.2.1 REALM_NAME *\r\n",
        "ACTION ALLOCATE NAS 192.0.2.1 PORT 4294967295 USERID 42 REALM_NAME WEST REALM_ID 3\r\n",
    };
    EXPECT_EQ(server.lines(), expected);
}

TEST(IPAllocateRequest, HostNameIsResolved) {
    FakeAllocServer server({{"0 192.0.2.9", Answer::Close}});
    IPAllocate client("localhost", server.port(), ClientTimeoutMs);
    EXPECT_EQ(allocate(client), "0 192.0.2.9");
}

TEST(IPAllocateRequest, ValuesThatWouldBreakTheLineAreNeverSent) {
    FakeAllocServer server({{"0 192.0.2.9\r\n", Answer::Close}});
    IPAllocate client("127.0.0.1", server.port(), ClientTimeoutMs);
    // Blank, CR, LF, tab, NUL, DEL and a lone blank: each would change how the request line splits
    // or ends.
    const std::vector<std::string> bad = {"a b",  "a\r", "\nx", "a\tb", std::string("a\0b", 3),
                                          "\x7f", " "};
    for (const std::string& b : bad) {
        SCOPED_TRACE(testing::PrintToString(b));
        // Refused before any connection is made; SendFailed is the client's own result, not a
        // reply from the server.
        EXPECT_EQ(allocate(client, b), IPAllocate::SendFailed);
        EXPECT_EQ(allocate(client, "192.0.2.1", 7, b), IPAllocate::SendFailed);
        EXPECT_EQ(allocate(client, "192.0.2.1", 7, "42", b), IPAllocate::SendFailed);
        EXPECT_EQ(allocate(client, "192.0.2.1", 7, "42", "WEST", b), IPAllocate::SendFailed);
        RWCString v = b, ok = "WEST", nas = "192.0.2.1";
        client.releaseAllocatedIP(v, 7, ok);
        client.releaseAllocatedIP(nas, 7, v);
        client.releaseAllAllocatedIP(v);
    }
    // One valid request after all the refused ones: it is the only line the server saw.
    EXPECT_EQ(allocate(client), "0 192.0.2.9");
    ASSERT_TRUE(server.waitServed(1));
    // 7 bad values times 4 allocations and 3 releases make 49 refused calls; one connection in all
    // shows that none of them reached the server.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.lines().size(), 1u);
}

TEST(IPAllocateReply, ServerRepliesAndTheirMeaning) {
    // 2 + 99 = 101 octets, the longest reply accepted; the 102-octet case below is refused.
    const std::string longest = "1 " + std::string(99, 'x');  // exactly 101 octets
    struct Case {
        const char* name;
        Answer answer;
        std::string result;
        IPAllocate::Reply::Kind kind;
        uint32_t address;
    };
    const std::vector<Case> cases = {
        {"address then close",
         {"0 192.0.2.9", Answer::Close},
         "0 192.0.2.9",
         IPAllocate::Reply::Assigned,
         0xC0000209},
        {"line end, connection kept",
         {"0 192.0.2.9\r\n", Answer::Hold},
         "0 192.0.2.9",
         IPAllocate::Reply::Assigned,
         0xC0000209},
        {"trailing blanks",
         {"0 198.51.100.23   \r\n", Answer::Close},
         "0 198.51.100.23   ",
         IPAllocate::Reply::Assigned,
         0xC6336417},
        {"bytes after the line end",
         {"0 192.0.2.9\r\nmore", Answer::Hold},
         "0 192.0.2.9",
         IPAllocate::Reply::Assigned,
         0xC0000209},
        {"no address",
         {"1 pool exhausted\r\n", Answer::Close},
         "1 pool exhausted",
         IPAllocate::Reply::NoAddress,
         0},
        {"longest reply, close",
         {longest, Answer::Close},
         longest,
         IPAllocate::Reply::NoAddress,
         0},
        {"longest reply, line end",
         {longest + "\r\n", Answer::Hold},
         longest,
         IPAllocate::Reply::NoAddress,
         0},
        {"other code",
         {"2 unknown realm\r\n", Answer::Close},
         "2 unknown realm",
         IPAllocate::Reply::Refused,
         0},
        {"empty", {"", Answer::Close}, "", IPAllocate::Reply::Refused, 0},
        {"code 0 alone", {"0", Answer::Close}, "0", IPAllocate::Reply::Refused, 0},
        {"code 0 with junk",
         {"0 junk\r\n", Answer::Close},
         "0 junk",
         IPAllocate::Reply::Refused,
         0},
        {"no code", {"ERR\r\n", Answer::Close}, "ERR", IPAllocate::Reply::Refused, 0},
        {"two-digit code",
         {"01 192.0.2.9\r\n", Answer::Close},
         "01 192.0.2.9",
         IPAllocate::Reply::Refused,
         0},
        {"150 octets",
         {"0 192.0.2.9" + std::string(139, ' '), Answer::Close},
         IPAllocate::ReceiveFailed,
         IPAllocate::Reply::Refused,
         0},
        {"102 octets",
         {longest + "y", Answer::Close},
         IPAllocate::ReceiveFailed,
         IPAllocate::Reply::Refused,
         0},
        {"150 octets with line end",
         {"0 192.0.2.9" + std::string(139, ' ') + "\r\n", Answer::Hold},
         IPAllocate::ReceiveFailed,
         IPAllocate::Reply::Refused,
         0},
        {"silent server",
         {"", Answer::Hold},
         IPAllocate::ReceiveFailed,
         IPAllocate::Reply::Refused,
         0},
        {"half a line",
         {"0 192.0", Answer::Hold},
         IPAllocate::ReceiveFailed,
         IPAllocate::Reply::Refused,
         0},
        {"whole reply, no line end, no close",
         {"0 192.0.2.9", Answer::Hold},
         IPAllocate::ReceiveFailed,
         IPAllocate::Reply::Refused,
         0},
        {"endless trickle",
         {"0 1", Answer::Trickle},
         IPAllocate::ReceiveFailed,
         IPAllocate::Reply::Refused,
         0},
    };
    // A fresh server for each case, so each client meets exactly its scripted answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAllocServer server({c.answer});
        IPAllocate client("127.0.0.1", server.port(), ClientTimeoutMs);
        const RWCString result = allocate(client);
        EXPECT_EQ(result, c.result);
        // The client's own error results go through the same interpretation and must come out
        // Refused, never Assigned.
        const IPAllocate::Reply r = IPAllocate::interpretReply(result);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.address, c.address);
    }
}

TEST(IPAllocateReply, InterpretationTable) {
    struct Case {
        const char* reply;
        IPAllocate::Reply::Kind kind;
        uint32_t address;
    };
    // Assigned needs code 0, one blank and a dotted quad of decimal octets, followed only by white
    // space. Code 1 means NoAddress with or without text, but not when other characters follow it
    // directly. Any other code is Refused. 0x0A010203 is 10.1.2.3.
    const Case cases[] = {
        {"0 192.0.2.7", IPAllocate::Reply::Assigned, 0xC0000207},
        {"0 10.1.2.3 \t\r", IPAllocate::Reply::Assigned, 0x0A010203},
        {"1", IPAllocate::Reply::NoAddress, 0},
        {"1 anything at all", IPAllocate::Reply::NoAddress, 0},
        {"1x", IPAllocate::Reply::Refused, 0},
        {"3 Could not connect to server", IPAllocate::Reply::Refused, 0},
        {"4 Error sending request to server", IPAllocate::Reply::Refused, 0},
        {"5 Error receiving request from server", IPAllocate::Reply::Refused, 0},
        {"9 ", IPAllocate::Reply::Refused, 0},
        {"0 ", IPAllocate::Reply::Refused, 0},
        {"0  192.0.2.7", IPAllocate::Reply::Refused, 0},
        {"0 192.0.2", IPAllocate::Reply::Refused, 0},
        {"0 192.0.2.256", IPAllocate::Reply::Refused, 0},
        {"0 192.0.2.7 extra", IPAllocate::Reply::Refused, 0},
        {"0 0x7f.0.0.1", IPAllocate::Reply::Refused, 0},
        {"0192.0.2.7", IPAllocate::Reply::Refused, 0},
        {" 0 192.0.2.7", IPAllocate::Reply::Refused, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const IPAllocate::Reply r = IPAllocate::interpretReply(c.reply);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.address, c.address);
    }
    // An embedded NUL is not the end of the text.
    EXPECT_EQ(IPAllocate::interpretReply(std::string("0 192.0.2.7\0junk", 16)).kind,
              IPAllocate::Reply::Refused);
}

TEST(IPAllocateConnect, NoListenerIsAConnectFailure) {
    RefusingPort refusing;
    // The refused connect gives ConnectFailed; the release calls have no result and are only run
    // against the refused port.
    IPAllocate client("127.0.0.1", refusing.port, ClientTimeoutMs);
    EXPECT_EQ(allocate(client), IPAllocate::ConnectFailed);
    RWCString nas = "192.0.2.1", realm = "WEST";
    client.releaseAllocatedIP(nas, 7, realm);  // silent
    client.releaseAllAllocatedIP(nas);
}

TEST(IPAllocateConnect, UnusableServerAddressNeverConnects) {
    // Listening on the wildcard: a client that fell back to 0.0.0.0 would reach it.
    FakeAllocServer server({{"0 192.0.2.9\r\n", Answer::Close}}, INADDR_ANY);
    // An unresolvable name under the reserved .invalid domain, the wildcard and broadcast
    // addresses, an empty name, an incomplete dotted address and a null pointer must all fail
    // without connecting.
    const char* hosts[] = {
        "no-such-host.invalid", "0.0.0.0", "255.255.255.255", "", "192.0.2", nullptr};
    for (const char* h : hosts) {
        SCOPED_TRACE(h ? h : "(null)");
        IPAllocate client(h, server.port(), ClientTimeoutMs);
        EXPECT_EQ(allocate(client), IPAllocate::ConnectFailed);
        RWCString nas = "192.0.2.1", realm = "WEST";
        client.releaseAllocatedIP(nas, 7, realm);
        client.releaseAllAllocatedIP(nas);
    }
    // Port numbers outside 1 to 65535.
    for (int port : {0, -1, 65536}) {
        IPAllocate client("127.0.0.1", port, ClientTimeoutMs);
        EXPECT_EQ(allocate(client), IPAllocate::ConnectFailed) << port;
    }
    // The server was reachable all along.
    IPAllocate good("127.0.0.1", server.port(), ClientTimeoutMs);
    EXPECT_EQ(allocate(good), "0 192.0.2.9");
    // Only the good client ever connected.
    EXPECT_EQ(server.connections(), 1);
}

TEST(IPAllocateConnect, ConnectThatNeverCompletesEndsAtTheDeadline) {
    // A listener whose accept queue is full drops further SYNs, so a connect stays pending.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Backlog 0 and no accept: the filler connects below use up the queue.
    ASSERT_EQ(::listen(lfd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    bool pending = false;
    // Up to 8 non-blocking connects; the loop stops at the first one that is not writable within
    // 200 ms, that is, still pending.
    for (int i = 0; i < 8 && !pending; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(f);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{f, POLLOUT, 0};
        pending = ::poll(&p, 1, 200) == 0;
    }
    if (pending) {
        // A 300 ms timeout: the connect must give up with ConnectFailed instead of waiting on the
        // kernel.
        IPAllocate client("127.0.0.1", ntohs(a.sin_port), 300);
        EXPECT_EQ(allocate(client), IPAllocate::ConnectFailed);
    }
    for (int f : fillers) ::close(f);
    ::close(lfd);
    // Skipped only after the sockets are closed, because GTEST_SKIP returns from the test.
    if (!pending) GTEST_SKIP() << "this kernel completes connects to a full listener";
}

TEST(IPAllocateResources, FailedCallsLeaveNoDescriptorOpen) {
    // Counted before any server or client exists; every block below destroys its objects before
    // the final count.
    const int before = openDescriptors();
    {
        RefusingPort refusing;
        IPAllocate client("127.0.0.1", refusing.port, ClientTimeoutMs);
        // 1000 refused connects and 1000 refused releases: a descriptor left open by any of them
        // would show in the final count.
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(allocate(client), IPAllocate::ConnectFailed);
            RWCString nas = "192.0.2.1";
            client.releaseAllAllocatedIP(nas);
        }
    }
    {
        // Connected, then failed in every later step: bad reply, silence, reset.
        FakeAllocServer server({{"ERR", Answer::Close}});
        IPAllocate client("127.0.0.1", server.port(), ClientTimeoutMs);
        // The reply ERR comes back as received.
        for (int i = 0; i < 100; ++i) ASSERT_EQ(allocate(client), "ERR");
    }
    {
        FakeAllocServer server({{"", Answer::Hold}});
        IPAllocate client("127.0.0.1", server.port(),
                          250);  // room for the connect on a busy machine
        for (int i = 0; i < 10; ++i) ASSERT_EQ(allocate(client), IPAllocate::ReceiveFailed);
    }
    {
        // A peer that resets the connection: writes must not raise SIGPIPE.
        FakeAllocServer server({{"", Answer::Reset}});
        IPAllocate client("127.0.0.1", server.port(), ClientTimeoutMs);
        for (int i = 0; i < 50; ++i) {
            const RWCString r = allocate(client);
            // Depending on when the reset arrives, the write fails, the read fails, or the read
            // sees an empty reply at once.
            EXPECT_TRUE(r == IPAllocate::SendFailed || r == IPAllocate::ReceiveFailed || r == "")
                << r;
            EXPECT_NE(IPAllocate::interpretReply(r).kind, IPAllocate::Reply::Assigned);
            RWCString nas = "192.0.2.1", realm = "WEST";
            client.releaseAllocatedIP(nas, 7, realm);
        }
    }
    // The fake servers' sockets were closed by their destructors, so any difference would be
    // descriptors left open by the client.
    EXPECT_EQ(openDescriptors(), before);
}

TEST(IPAllocateReply, LineFraming) {
    RWCString text;
    // replyLine takes the received bytes, their count and whether the server has closed. It yields
    // the first line without its CR LF and ignores what follows.
    EXPECT_TRUE(IPAllocate::replyLine("0 192.0.2.9\r\nrest", 17, false, text));
    EXPECT_EQ(text, "0 192.0.2.9");
    EXPECT_TRUE(IPAllocate::replyLine("1 x\n", 4, false, text));
    EXPECT_EQ(text, "1 x");
    EXPECT_TRUE(IPAllocate::replyLine("", 0, true, text));
    EXPECT_EQ(text, "");
    // Neither a line end nor the server's close: the reply never ended.
    EXPECT_FALSE(IPAllocate::replyLine("0 192.0.2.9", 11, false, text));
    const std::string tooLong(102, 'x');
    // 102 octets are over the limit even when the server has closed after them; with CR LF added
    // they are still refused.
    EXPECT_FALSE(IPAllocate::replyLine(tooLong.data(), 102, true, text));
    EXPECT_FALSE(IPAllocate::replyLine((tooLong + "\r\n").data(), 104, true, text));
    // A negative byte count is refused.
    EXPECT_FALSE(IPAllocate::replyLine("x", -1, true, text));
}
