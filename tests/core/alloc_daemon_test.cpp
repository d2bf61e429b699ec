// Dynamic addresses through the running daemon: radclient as the NAS, a fake allocation server
// on a real loopback TCP socket that records every request line and answers as the test says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AccessRequest.h"
#include "InetText.h"
#include "accounting_support.h"
#include "core_support.h"

using namespace coretest;

namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "xyzzy5461";

// The allocation server's side of the protocol: one request line per connection, then the
// answer of the moment, then close, or hold the connection open until the client gives up.
class FakeAllocServer {
public:
    struct Answer {
        std::string reply;
        bool hold = false;
    };

    FakeAllocServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "fake allocation server cannot listen";
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeAllocServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    FakeAllocServer(const FakeAllocServer&) = delete;
    FakeAllocServer& operator=(const FakeAllocServer&) = delete;

    int port() const { return port_; }
    void answer(Answer a) {
        std::lock_guard<std::mutex> g(mu_);
        answer_ = std::move(a);
    }
    // The request lines so far, after waiting (bounded) until at least n arrived.
    std::vector<std::string> lines(size_t n = 0) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> g(mu_);
                if (lines_.size() >= n) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }
    // Connections the client closed while the server held them.
    int clientClosed() const { return clientClosed_; }

private:
    static bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    void run() {
        while (!stop_) {
            if (!readable(fd_, 20)) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }
    void serve(int c) {
        std::string req;
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (req.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            if (!readable(c, 20)) continue;
            char buf[512];
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, size_t(n));
        }
        Answer a;
        {
            std::lock_guard<std::mutex> g(mu_);
            lines_.push_back(req);
            a = answer_;
        }
        if (!a.reply.empty()) ::send(c, a.reply.data(), a.reply.size(), MSG_NOSIGNAL);
        if (!a.hold) return;
        // Until the client closes; bounded well past the client's own deadline.
        const auto cap = std::chrono::steady_clock::now() + 200s;
        while (!stop_ && std::chrono::steady_clock::now() < cap) {
            if (!readable(c, 50)) continue;
            char b[64];
            if (::read(c, b, sizeof b) <= 0) {
                ++clientClosed_;
                return;
            }
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> clientClosed_{0};
    std::mutex mu_;
    Answer answer_;
    std::vector<std::string> lines_;
};

// A loopback port where nothing listens (bound, not listening, held for the test).
struct RefusingPort {
    int fd;
    int port = 0;
    RefusingPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(fd); }
};

// Subscribers of these tests in the shared SQLite store: ANN (user id 4242) in realm ALLOC
// (realm id 41), and the value-added-service order 4301 of user 4243.
void fillStore() {
    SharedStores::get().once("alloc", [] {
        radtest::OdbcSession s(SharedStores::get().sqlite().dsn());
        s.exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('41', 'ALLOC')");
        s.exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES ('4242', 'ANN', '41', ?, 0, 0, 'N')",
            {radtest::SqlParam::binary("pw-ann")});
        s.exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES ('4243', 'VAL', '41', ?, 0, 0, 'N')",
            {radtest::SqlParam::binary("pw-val")});
        s.exec(
            "INSERT INTO QXDEALS (DEAL_ID, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) VALUES ('D43', NULL, "
            "'N')");
        s.exec(
            "INSERT INTO CUST_ORDER (CUST_ORDER_ID, USER_ID, DEAL_ID, ORDER_STATE, AUTH_STATUS, "
            "HURL_RADIUS) VALUES ('4301', '4243', 'D43', 1, 'C', 'http://portal.example/4301')");
    });
}

// The daemon on the shared SQLite store, allocating from the given port. A second client,
// edge-9 at 203.0.113.9, is known by its NAS-Identifier.
void configure(Daemon& d, int allocPort, const char* kids) {
    fillStore();
    d.clients(std::string("127.0.0.1   localhost   0   loopback   ") + kSecret + "   Y   Y   0\n" +
              "203.0.113.9   edge-9   0   nas   other-secret   Y   Y   0\n");
    d.set("database", "sqv");
    d.set("db-service", SharedStores::get().sqlite().dsn());
    d.set("allocate-ip-addresses", "yes");
    d.set("ip-allocation-server", "127.0.0.1");
    d.set("ip-allocation-port", std::to_string(allocPort));
    d.set("kids", kids);
}

// radclient with a chosen wait for the answer (one try); its output.
std::string radclient(Daemon& d, const std::string& attributes, const char* kind,
                      int waitSeconds = 5) {
    writeFile(d.dir() + "/rc.in", attributes + "\n");
    const std::string out = d.dir() + "/rc.out";
    std::filesystem::remove(out);
    runCommand({"radclient", "-x", "-r", "1", "-t", std::to_string(waitSeconds), "-f",
                d.dir() + "/rc.in", "127.0.0.1:" + std::to_string(d.port()), kind, kSecret},
               out);
    return readFile(out);
}

bool accepted(const std::string& out) {
    return out.find("Received Access-Accept") != std::string::npos;
}
bool rejected(const std::string& out) {
    return out.find("Received Access-Reject") != std::string::npos;
}

const std::string kAnn = "User-Name = ann@alloc, User-Password = pw-ann";
const std::string kAllocateAnn =
    "ACTION ALLOCATE NAS 198.51.100.23 PORT 7 USERID 4242 REALM_NAME ALLOC REALM_ID 41\r\n";

}  // namespace

RAD_SUITE_LABELS(AllocationThroughDaemon, "daemon");

// Allocate on Access-Accept, release on Stop, release-all on Accounting-On and -Off, in
// demand-forked mode: every datagram is the first of its process, accounting ones included.
TEST(AllocationThroughDaemon, AllocateReleaseAndReleaseAll) {
    FakeAllocServer fake;
    fake.answer({"0 192.0.2.7\r\n"});
    Daemon d("alloc-life");
    configure(d, fake.port(), "0");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log") << d.serverLog();
    fake.clear();  // the readiness probe is an unknown user: nothing was asked

    std::string out = radclient(d,
                                kAnn +
                                    ", NAS-IP-Address = 198.51.100.23, NAS-Port = 7, "
                                    "Framed-IP-Address = 10.1.2.3",
                                "auth");
    ASSERT_TRUE(accepted(out)) << out << d.serverLog();
    EXPECT_NE(out.find("Framed-IP-Address = 192.0.2.7"), std::string::npos) << out;
    // The allocated address replaces the one the NAS proposed.
    EXPECT_EQ(out.find("10.1.2.3", out.find("Received")), std::string::npos) << out;
    EXPECT_EQ(fake.lines(1), std::vector<std::string>({kAllocateAnn}));

    // The octets on the wire, in order, and a reply signed with the secret.
    Datagram req;
    req.id = 77;
    req.attr(1, "ann@alloc").password("pw-ann", kSecret).attrIp(4, "198.51.100.23").attrInt(5, 7);
    const auto reply = exchange(d.port(), req.bytes(), 3000);
    ASSERT_TRUE(reply) << d.serverLog();
    EXPECT_EQ(uint8_t((*reply)[0]), 2);
    EXPECT_TRUE(replySigned(*reply, req.authenticator, kSecret));
    const auto attrs = replyAttributes(*reply);
    ASSERT_EQ(attrs.count(8), 1u);
    EXPECT_EQ(hex(attrs.find(8)->second), "c0000207");

    // The NAS known only by its identifier: the address of its clients entry.
    fake.clear();
    out = radclient(d, kAnn + ", NAS-Identifier = edge-9, NAS-Port = 4294967295", "auth");
    EXPECT_TRUE(accepted(out)) << out;
    EXPECT_EQ(fake.lines(1),
              std::vector<std::string>({"ACTION ALLOCATE NAS 203.0.113.9 PORT 4294967295 USERID "
                                        "4242 REALM_NAME ALLOC REALM_ID 41\r\n"}));

    fake.clear();
    out = radclient(
        d,
        "User-Name = ann@alloc, NAS-IP-Address = 198.51.100.23, NAS-Port = 7, "
        "Acct-Session-Id = \"A-1\", Framed-IP-Address = 192.0.2.7, Acct-Status-Type = Start",
        "acct");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    out = radclient(
        d,
        "User-Name = ann@alloc, NAS-IP-Address = 198.51.100.23, NAS-Port = 7, "
        "Acct-Session-Id = \"A-1\", Framed-IP-Address = 192.0.2.7, Acct-Status-Type = Stop",
        "acct");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    out = radclient(d, "NAS-IP-Address = 198.51.100.23, Acct-Status-Type = Accounting-On", "acct");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    out = radclient(d, "NAS-Identifier = edge-9, Acct-Status-Type = Accounting-Off", "acct");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    // A Start releases nothing; a Stop without NAS-Port cannot name the port.
    out =
        radclient(d,
                  "User-Name = ann@alloc, NAS-IP-Address = 198.51.100.23, Acct-Status-Type = Stop",
                  "acct");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;

    EXPECT_EQ(fake.lines(3), std::vector<std::string>({
                                 "ACTION RELEASE NAS 198.51.100.23 PORT 7 REALM_NAME ALLOC\r\n",
                                 "ACTION RELEASE NAS 198.51.100.23 REALM_NAME *\r\n",
                                 "ACTION RELEASE NAS 203.0.113.9 REALM_NAME *\r\n",
                             }))
        << d.serverLog();
}

// A value-added-service login is never given an address, and its Stop returns none.
TEST(AllocationThroughDaemon, ValueAddedServiceUserIsNotAllocated) {
    FakeAllocServer fake;
    fake.answer({"0 192.0.2.7\r\n"});
    Daemon d("alloc-vas");
    configure(d, fake.port(), "1");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log") << d.serverLog();
    fake.clear();

    std::string out =
        radclient(d,
                  "User-Name = _order4301, User-Password = pw-val, "
                  "NAS-IP-Address = 198.51.100.23, NAS-Port = 9, Framed-IP-Address = 10.1.2.3",
                  "auth");
    ASSERT_TRUE(accepted(out)) << out << d.serverLog();
    EXPECT_EQ(out.find("192.0.2.7"), std::string::npos) << out;
    // No allocated address: the NAS's own proposal is echoed.
    EXPECT_NE(out.find("Framed-IP-Address = 10.1.2.3", out.find("Received")), std::string::npos)
        << out;
    out = radclient(d,
                    "User-Name = _order4301, NAS-IP-Address = 198.51.100.23, NAS-Port = 9, "
                    "Acct-Status-Type = Stop",
                    "acct");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    // The Stop of an ordinary user right after shows the server was reachable all along.
    out = radclient(d,
                    "User-Name = ann@alloc, NAS-IP-Address = 198.51.100.23, NAS-Port = 9, "
                    "Acct-Status-Type = Stop",
                    "acct");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    EXPECT_EQ(fake.lines(1), std::vector<std::string>(
                                 {"ACTION RELEASE NAS 198.51.100.23 PORT 9 REALM_NAME ALLOC\r\n"}));
}

// Every answer but a valid "0 address" or a "1 ..." ends in the error path: the reply is
// logged and the subscriber rejected; "1 ..." accepts without an allocated address.
TEST(AllocationThroughDaemon, ServerAnswersAndTheirOutcome) {
    FakeAllocServer fake;
    Daemon d("alloc-answers");
    configure(d, fake.port(), "2");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log") << d.serverLog();

    // 150 octets that begin like a valid answer: cut to 101 they would pass as 192.0.2.7.
    const std::string longReply = "0 192.0.2.7" + std::string(137, ' ') + "\r\n";
    ASSERT_EQ(longReply.size(), 150u);
    struct Case {
        std::string reply;
        bool accept;
        std::string logged;  // the text after "Error received from IPAllocator ip: "
    } cases[] = {
        {"", false, ""},
        {"0", false, "0"},
        {"0 junk\r\n", false, "0 junk"},
        {"ERR\r\n", false, "ERR"},
        {"0 192.0.2.777\r\n", false, "0 192.0.2.777"},
        {"2 pool exhausted\r\n", false, "2 pool exhausted"},
        {longReply, false, "5 Error receiving request from server"},
        {"1 no address for this port\r\n", true, "1 no address for this port"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("reply \"" + c.reply.substr(0, 20) + "\"");
        fake.clear();
        fake.answer({c.reply});
        const std::string port = std::to_string(++n);
        const std::string out = radclient(d,
                                          kAnn + ", NAS-IP-Address = 198.51.100.23, NAS-Port = " +
                                              port + ", Framed-IP-Address = 10.1.2.3",
                                          "auth");
        EXPECT_EQ(fake.lines(1),
                  std::vector<std::string>({"ACTION ALLOCATE NAS 198.51.100.23 PORT " + port +
                                            " USERID 4242 REALM_NAME ALLOC REALM_ID 41\r\n"}));
        EXPECT_TRUE(c.accept ? accepted(out) : rejected(out)) << out;
        const size_t received = out.find("Received");
        EXPECT_EQ(out.find("192.0.2.7", received == std::string::npos ? 0 : received),
                  std::string::npos)
            << out;
        if (c.accept) {
            EXPECT_NE(out.find("Framed-IP-Address = 10.1.2.3", received), std::string::npos) << out;
        }
        const std::string line = "Error received from IPAllocator ip: " + c.logged + "\n";
        EXPECT_NE(d.serverLog().find(line), std::string::npos) << d.serverLog();
    }
    EXPECT_NE(d.catalogueLog().find("Error received from IPAllocator ip: "), std::string::npos);

    // Without NAS-Port, or without any NAS address, nothing is asked and the request rejected.
    fake.clear();
    fake.answer({"0 192.0.2.7\r\n"});
    std::string out = radclient(d, kAnn + ", NAS-IP-Address = 198.51.100.23", "auth");
    EXPECT_TRUE(rejected(out)) << out;
    out = radclient(d, kAnn + ", NAS-Port = 3", "auth");
    EXPECT_TRUE(rejected(out)) << out;
    out = radclient(d, kAnn + ", NAS-Identifier = nowhere, NAS-Port = 3", "auth");
    EXPECT_TRUE(rejected(out)) << out;
    EXPECT_TRUE(fake.lines().empty());
    const std::string log = d.serverLog();
    EXPECT_NE(log.find("No Nas Port Packet:"), std::string::npos) << log;
    EXPECT_NE(log.find("Neither NAS-ID nor NAS-IP-ADDRESS are found in packet Packet:"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Allocate IP   Client nowhere not found"), std::string::npos) << log;
}

// Nothing listens at the configured port: the connect fails at once and the request is
// rejected; releases fail silently and the NAS still gets its Accounting-Response.
TEST(AllocationThroughDaemon, NoListenerRejects) {
    RefusingPort nobody;
    ASSERT_GT(nobody.port, 0);
    Daemon d("alloc-nolistener");
    configure(d, nobody.port, "2");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log") << d.serverLog();
    std::string out = radclient(d, kAnn + ", NAS-IP-Address = 198.51.100.23, NAS-Port = 7", "auth");
    EXPECT_TRUE(rejected(out)) << out;
    EXPECT_NE(d.serverLog().find(
                  "Error received from IPAllocator ip: 3 Could not connect to server\n"),
              std::string::npos)
        << d.serverLog();
    out = radclient(d,
                    "User-Name = ann@alloc, NAS-IP-Address = 198.51.100.23, NAS-Port = 7, "
                    "Acct-Status-Type = Stop",
                    "acct");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
    out = radclient(d, "NAS-IP-Address = 198.51.100.23, Acct-Status-Type = Accounting-On", "acct");
    EXPECT_NE(out.find("Received Accounting-Response"), std::string::npos) << out;
}

// A server that accepts the connection and never answers costs one bounded wait, the client's
// deadline; then the request is rejected and the process serves on. The daemon's client waits
// 120 seconds; here the serving process's client is made with a short deadline and the
// requests take the dispatcher's path in this process.
TEST(AllocationInProcess, ServerThatNeverAnswersRejectsAfterTheDeadline) {
    EXPECT_EQ(IPAllocate::DefaultTimeoutMs, 120000);  // what the daemon's client waits
    accttest::Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    p.db().sql().exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('41', 'ALLOC')");
    p.db().sql().exec(
        "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
        "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES ('4242', 'ANN', '41', ?, 0, 0, 'N')",
        {radtest::SqlParam::binary("pw-ann")});
    p.set("allocate-ip-addresses", "yes");
    p.set("record-sessions", "no");
    FakeAllocServer fake;
    fake.answer({"", true});
    delete alloc;  // one an earlier case in this process may have left
    alloc = new IPAllocate("127.0.0.1", fake.port(), 300);

    // An Access-Request from the NAS, decoded as the dispatcher does; the reply's code and
    // Framed-IP-Address (0 and "" without a reply).
    auto access = [&](uint8_t id) {
        Datagram d;
        d.id = id;
        d.attr(RAD_USER_NAME, "ann@alloc").password("pw-ann", accttest::kSecret);
        d.attrIp(RAD_NAS_IP_ADDRESS, accttest::kNasIp).attrInt(RAD_NAS_PORT, 7);
        const std::string bytes = d.bytes();
        std::vector<char> buffer(bytes.begin(), bytes.end());
        auto request = std::make_unique<RadiusPacket>(buffer.data(), uint32_t(buffer.size()), 0, 0);
        request->unpackAttributes(*dictionary, std::cerr, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, accttest::kNasIp, &from.sin_addr);
        from.sin_port = htons(1645);
        const ClientEntry* client = clients->findByAddress(ntohl(from.sin_addr.s_addr));
        const std::unique_ptr<RadiusPacket> reply =
            processAccessRequest(accttest::Process::server(), request, -1, client, &from);
        std::pair<uint32_t, std::string> out{0, ""};
        if (reply) {
            out.first = reply->getCode();
            if (ValuePair* ip = reply->attributes.findVP(RAD_FRAMED_ADDRESS, 0))
                out.second = inet::ipv4ToText(ip->intValue);
        }
        return out;
    };

    EXPECT_EQ(access(1).first, uint32_t(RAD_AUTHENTICATION_REJECT)) << p.serverLog();
    EXPECT_EQ(fake.lines(1),
              std::vector<std::string>({"ACTION ALLOCATE NAS 192.0.2.7 PORT 7 USERID 4242 "
                                        "REALM_NAME ALLOC REALM_ID 41\r\n"}));
    EXPECT_NE(p.serverLog().find(
                  "Error received from IPAllocator ip: 5 Error receiving request from server\n"),
              std::string::npos)
        << p.serverLog();
    // The client closed its end when it gave up.
    for (int i = 0; i < 100 && fake.clientClosed() < 1; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fake.clientClosed(), 1);

    // The same process answers the next request normally.
    fake.clear();
    fake.answer({"0 192.0.2.7\r\n"});
    const auto next = access(2);
    EXPECT_EQ(next.first, uint32_t(RAD_AUTHENTICATION_ACCEPT)) << p.serverLog();
    EXPECT_EQ(next.second, "192.0.2.7");
}

// With the session row written at access time, the row holds the address the Accept grants,
// not the one the NAS proposed in its request.
TEST(AllocationThroughDaemon, SessionRowAtAccessHoldsTheAllocatedAddress) {
    FakeAllocServer fake;
    fake.answer({"0 192.0.2.7\r\n"});
    Daemon d("alloc-session");
    configure(d, fake.port(), "1");
    d.set("create-Active-Session-with-Access", "yes");
    d.set("record-sessions", "yes");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log") << d.serverLog();
    const std::string out =
        radclient(d,
                  kAnn +
                      ", NAS-IP-Address = 198.51.100.41, NAS-Port = 11, "
                      "Acct-Session-Id = \"S-41\", Framed-IP-Address = 10.1.2.3",
                  "auth");
    ASSERT_TRUE(accepted(out)) << out << d.serverLog();
    EXPECT_NE(out.find("Framed-IP-Address = 192.0.2.7"), std::string::npos) << out;
    radtest::OdbcSession s(SharedStores::get().sqlite().dsn());
    const auto rows = s.query(
        "SELECT USER_ID, NAS_PORT, SESSION_ID, USER_IP FROM ACTIVE_SESSION "
        "WHERE NAS_IP = '198.51.100.41'");
    EXPECT_EQ(rows, std::vector<radtest::SqlRow>({{"4242", "11", "S-41", "192.0.2.7"}}))
        << d.serverLog();
}
