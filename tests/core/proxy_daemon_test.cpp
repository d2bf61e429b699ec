// The running daemon as a proxy: a NAS (radclient, or hand-made datagrams) on 127.0.0.1, the
// daemon, and a remote RADIUS server scripted with pyrad on 127.0.0.2 that reports what it
// received and answers.
#include <gtest/gtest.h>

#include <map>

#include "core_support.h"
#include "hmac_oracle.h"
#include "udp_socket.h"
#include "wait_for.h"

using namespace coretest;
using testsupport::Udp;

namespace {

// The line of a dropped answer no forward was signed for, and of one signed right for a forward
// it does not fit.
const char* kDropLine = "Response packet with bad authenticator from remote server: ";
const char* kSignedDropLine = "Response packet from remote server: ";

// The daemon's dropped answers so far, of either kind.
size_t dropsIn(const std::string& log) {
    return countOf(log, kDropLine) + countOf(log, kSignedDropLine);
}

// The NAS hears nothing of a remote answer the daemon dropped: once the daemon has said so
// (its drops numbered before), nothing follows that line, so a short look at the NAS's socket
// tells, without waiting out a relay's timeout.
bool droppedNotRelayed(const Daemon& d, const Udp& nas, size_t before) {
    const bool logged = testsupport::waitFor([&] { return dropsIn(d.serverLog()) > before; },
                                             std::chrono::seconds(10));
    return logged && !nas.receive(100);
}

const std::string kNasSecret = "xyzzy5461";
const std::string kRemoteSecret = "remote-s3cret";
const std::string kNearSecret = "near-s3cret";
const std::string kHurl = "http://portal.example/ ";

// pyrad's dictionary for the remote server: User-Password is read raw, to unhide it by hand.
const char* kRemoteDictionary = R"(ATTRIBUTE	User-Name	1	string
ATTRIBUTE	User-Password	2	octets
ATTRIBUTE	NAS-IP-Address	4	ipaddr
ATTRIBUTE	NAS-Port	5	integer
ATTRIBUTE	Reply-Message	18	string
ATTRIBUTE	Class	25	octets
ATTRIBUTE	Vendor-Specific	26	octets
ATTRIBUTE	Proxy-State	33	octets
ATTRIBUTE	Acct-Status-Type	40	integer
ATTRIBUTE	Acct-Session-Id	44	string
ATTRIBUTE	Message-Authenticator	80	octets
VENDOR	Redback	2352
BEGIN-VENDOR	Redback
ATTRIBUTE	Redback-PPPoE-HURL	27	string
END-VENDOR	Redback
)";

// The remote server: argv dict ports-file report-file secret. Binds an authentication and an
// accounting socket on 127.0.0.2, writes their ports, then answers every request: an
// Access-Accept with a Reply-Message, a Redback Vendor-Specific, a binary Class and the
// request's Proxy-States in order (signed with a wrong secret for users named "forge..."), or
// an Accounting-Response with the Proxy-States. One report line per request says what it
// saw. Ends after 60 seconds at the latest.
const char* kRemoteScript = R"PY(import os, select, socket, sys, time
from pyrad.dictionary import Dictionary
from pyrad import packet
dpath, portsfile, reportfile, secret = sys.argv[1:5]
secret = secret.encode()
d = Dictionary(dpath)
socks = []
for _ in range(2):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.2", 0))
    socks.append(s)
with open(portsfile + ".tmp", "w") as f:
    f.write("%d %d\n" % (socks[0].getsockname()[1], socks[1].getsockname()[1]))
os.rename(portsfile + ".tmp", portsfile)
report = open(reportfile, "w", buffering=1)
deadline = time.time() + 60
while time.time() < deadline:
    ready, _, _ = select.select(socks, [], [], 0.5)
    for s in ready:
        raw, peer = s.recvfrom(4096)
        attrs, i = [], 20
        while i + 2 <= len(raw):
            t, l = raw[i], raw[i + 1]
            if l < 2:
                break
            attrs.append((t, raw[i + 2:i + l]))
            i += l
        states = [v for t, v in attrs if t == 33]
        last = attrs[-1] if attrs else (0, b"")
        info = {"port": "acct" if s is socks[1] else "auth", "code": raw[0], "id": raw[1],
                "last_type": last[0], "last_len": len(last[1]), "states": len(states),
                "first_state": states[0].hex() if states else "-"}
        if last[0] == 33 and len(last[1]) == 22:
            info["state_addr"] = socket.inet_ntoa(last[1][0:4])
            info["state_auth_is_request_auth"] = int(last[1][6:22] == raw[4:20])
        if raw[0] == packet.AccessRequest:
            req = packet.AuthPacket(packet=raw, secret=secret, dict=d)
            user = req["User-Name"][0]
            info["user"] = user
            hidden = [v for t, v in attrs if t == 2]
            if hidden:
                info["password_len"] = len(hidden[0])
                info["password"] = req.PwDecrypt(hidden[0]).replace(" ", "_")
            reply = req.CreateReply()
            reply.code = packet.AccessAccept
            reply["Reply-Message"] = "welcome from remote"
            reply["Redback-PPPoE-HURL"] = "http://portal.example/ "
            reply["Class"] = b"\x00cls \x20"
            for v in states:
                reply.AddAttribute("Proxy-State", v)
            if user.startswith("forge"):
                reply.secret = b"not-the-secret"
        elif raw[0] == packet.AccountingRequest:
            req = packet.AcctPacket(packet=raw, secret=secret, dict=d)
            info["user"] = req["User-Name"][0]
            info["acct_ok"] = int(req.VerifyAcctRequest())
            reply = req.CreateReply()
            for v in states:
                reply.AddAttribute("Proxy-State", v)
        else:
            reply = None
        # Reported before answering: the test may stop us as soon as the answer is relayed.
        report.write(" ".join("%s=%s" % kv for kv in info.items()) + "\n")
        if reply is not None:
            s.sendto(reply.ReplyPacket(), peer)
)PY";

class RemoteServer {
public:
    explicit RemoteServer(const std::string& dir) : dir_(dir) {}
    ~RemoteServer() { stop(); }
    RemoteServer(const RemoteServer&) = delete;
    RemoteServer& operator=(const RemoteServer&) = delete;

    bool start() {
        writeFile(dir_ + "/remote.dict", kRemoteDictionary);
        writeFile(dir_ + "/remote.py", kRemoteScript);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int out =
                open((dir_ + "/remote.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execl("/usr/bin/python3", "python3", (dir_ + "/remote.py").c_str(),
                  (dir_ + "/remote.dict").c_str(), (dir_ + "/remote.ports").c_str(),
                  (dir_ + "/remote.report").c_str(), kRemoteSecret.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            std::istringstream ports(readFile(dir_ + "/remote.ports"));
            if (ports >> authPort >> acctPort) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // The report line of the request whose user is `user`, as key -> value; empty when the
    // remote server saw none.
    std::map<std::string, std::string> seen(const std::string& user) const {
        std::istringstream lines(readFile(dir_ + "/remote.report"));
        std::string line;
        while (std::getline(lines, line)) {
            std::map<std::string, std::string> fields;
            std::istringstream words(line);
            std::string w;
            while (words >> w) {
                const size_t eq = w.find('=');
                if (eq != std::string::npos) fields[w.substr(0, eq)] = w.substr(eq + 1);
            }
            if (fields["user"] == user) return fields;
        }
        return {};
    }
    std::string output() const { return readFile(dir_ + "/remote.out"); }

    int authPort = 0;
    int acctPort = 0;

private:
    std::string dir_;
    pid_t pid_ = -1;
};

std::string vsa(uint32_t vendor, uint8_t type, const std::string& value) {
    std::string s = {char(vendor >> 24), char(vendor >> 16), char(vendor >> 8),
                     char(vendor),       char(type),         char(value.size() + 2)};
    return s + value;
}

std::vector<std::string> valuesOf(const std::multimap<int, std::string>& attrs, int type) {
    std::vector<std::string> out;
    auto [from, to] = attrs.equal_range(type);
    for (auto it = from; it != to; ++it) out.push_back(it->second);
    return out;
}

RAD_SUITE_LABELS(ProxyDaemon, "daemon");

class ProxyDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(remote.start()) << remote.output();
        d.authattributes("2 0 6 P R 1\n");
        d.usersFile({{"NEMO@LOCAL", "arctangent 0 2 0"}});
        d.proxylist("far   127.0.0.2   " + std::to_string(remote.authPort) + "   " +
                    std::to_string(remote.acctPort) + "   " + kRemoteSecret + "\n");
        ASSERT_TRUE(d.start()) << d.serverLog();
    }

    Daemon d{"proxy-daemon"};
    RemoteServer remote{d.dir()};
};

TEST_F(ProxyDaemon, RadclientGetsTheRemoteAcceptSignedForItWithItsOwnProxyState) {
    const std::string out = d.radclient(
        "User-Name = \"alice@far\"\nUser-Password = \"wonder pw\"\nProxy-State = "
        "0x6e61732d7374617465",
        kNasSecret);
    EXPECT_NE(out.find("Received Access-Accept"), std::string::npos) << out << d.serverLog();
    EXPECT_NE(out.find("welcome from remote"), std::string::npos) << out;
    EXPECT_NE(out.find("http://portal.example/"), std::string::npos) << out;
    EXPECT_NE(out.find("0x6e61732d7374617465"), std::string::npos) << out;
    remote.stop();
    auto seen = remote.seen("alice@far");
    ASSERT_FALSE(seen.empty()) << remote.output();
    EXPECT_EQ(seen["password"], "wonder_pw");
    EXPECT_EQ(seen["password_len"], "16");
    EXPECT_EQ(seen["last_type"], "33");
    EXPECT_EQ(seen["last_len"], "22");
    EXPECT_EQ(seen["states"], "2");
    EXPECT_EQ(seen["first_state"], "6e61732d7374617465");
    EXPECT_EQ(seen["state_addr"], "127.0.0.1");
    EXPECT_EQ(seen["state_auth_is_request_auth"], "1");
}

TEST_F(ProxyDaemon, BytesOnTheWireBothWays) {
    Datagram req;
    req.id = 77;
    req.authenticator = unhex("00112233445566778899aabbccddee20");
    const std::string password(20, 'p');  // two blocks
    req.attr(1, "carol@far")
        .password(password, kNasSecret)
        .attr(33, "A")
        .attr(33, std::string("B\0 ", 3));
    const auto reply = exchange(d.port(), req.bytes(), 5000);
    ASSERT_TRUE(reply) << d.serverLog();
    EXPECT_EQ(uint8_t((*reply)[0]), 2);
    EXPECT_EQ(uint8_t((*reply)[1]), 77);
    EXPECT_TRUE(replySigned(*reply, req.authenticator, kNasSecret));
    const auto attrs = replyAttributes(*reply);
    // The NAS's states come back in order; ours is gone.
    EXPECT_EQ(valuesOf(attrs, 33), (std::vector<std::string>{"A", std::string("B\0 ", 3)}));
    EXPECT_EQ(valuesOf(attrs, 26), std::vector<std::string>{vsa(2352, 27, kHurl)});
    EXPECT_EQ(valuesOf(attrs, 25), std::vector<std::string>{std::string("\0cls  ", 6)});
    EXPECT_EQ(valuesOf(attrs, 18), std::vector<std::string>{"welcome from remote"});

    remote.stop();
    auto seen = remote.seen("carol@far");
    ASSERT_FALSE(seen.empty()) << remote.output();
    EXPECT_EQ(seen["password"], password);
    EXPECT_EQ(seen["password_len"], "32");
    EXPECT_EQ(seen["states"], "3");
    EXPECT_EQ(seen["first_state"], "41");
    EXPECT_EQ(seen["last_len"], "22");
    EXPECT_EQ(seen["state_auth_is_request_auth"], "1");
}

TEST_F(ProxyDaemon, AccountingReachesTheRemoteAccountingPortSignedAndIsLogged) {
    Datagram req;
    req.code = 4;
    req.id = 5;
    req.authenticator = std::string(16, '\0');
    req.attr(1, "dave@far").attrInt(40, 1).attr(44, "sess-9").attr(33, "acct-state");
    std::string wire = req.bytes();
    const std::string nasAuth = md5(wire + kNasSecret);
    wire.replace(4, 16, nasAuth);
    const auto reply = exchange(d.port(), wire, 5000);
    ASSERT_TRUE(reply) << d.serverLog();
    EXPECT_EQ(uint8_t((*reply)[0]), 5);
    EXPECT_EQ(uint8_t((*reply)[1]), 5);
    EXPECT_TRUE(replySigned(*reply, nasAuth, kNasSecret))
        << "the NAS can verify the relayed answer";
    EXPECT_EQ(valuesOf(replyAttributes(*reply), 33), std::vector<std::string>{"acct-state"});

    remote.stop();
    auto seen = remote.seen("dave@far");
    ASSERT_FALSE(seen.empty()) << remote.output();
    EXPECT_EQ(seen["port"], "acct");
    EXPECT_EQ(seen["acct_ok"], "1");
    EXPECT_EQ(seen["last_len"], "22");
    EXPECT_EQ(seen["state_auth_is_request_auth"], "0") << "a fresh authenticator, the NAS's kept";

    const std::string log = readFile(d.dir() + "/accounting.log");
    EXPECT_NE(log.find("Proxied: Packet-Type=Accounting-Request(4)"), std::string::npos) << log;
    EXPECT_NE(log.find("dave@far"), std::string::npos) << log;
}

TEST_F(ProxyDaemon, ForgedAcceptFromTheRemoteAddressIsDropped) {
    Datagram forged;
    forged.id = 9;
    forged.attr(1, "forge@far").password("whatever", kNasSecret);
    const Udp nas("127.0.0.1");
    const size_t drops = dropsIn(d.serverLog());
    nas.send(forged.bytes(), daemonAddress(d.port()));
    EXPECT_TRUE(droppedNotRelayed(d, nas, drops)) << "the NAS gets nothing\n" << d.serverLog();
    // The same server answering properly still gets through.
    Datagram good;
    good.id = 10;
    good.attr(1, "erin@far").password("whatever", kNasSecret);
    const auto reply = exchange(d.port(), good.bytes(), 5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(uint8_t((*reply)[1]), 10);
    remote.stop();
    EXPECT_FALSE(remote.seen("forge@far").empty()) << "the request was forwarded";
    EXPECT_NE(d.serverLog().find("bad authenticator from remote server: 127.0.0.2"),
              std::string::npos)
        << d.serverLog();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The remote server played by the test itself on 127.0.0.2, so that each answer can be signed
// (or not) as a case needs. The proxy list names the same address three times: a decoy realm
// with other ports and another secret first, the realm FAR on our sockets, and another realm
// on other ports after it.

namespace {

const std::string kDecoySecret = "othersecret";
constexpr uint8_t kReplyMessage = 18;
constexpr uint8_t kProxyState = 33;

// An answer to a forwarded request: code, its identifier, the given attributes, signed over
// signedOver with secret (RFC 2865 section 3, RFC 2866 section 3).
std::string answerTo(uint8_t code, const std::string& forwarded, const std::string& attrs,
                     const std::string& signedOver, const std::string& secret) {
    Datagram a;
    a.code = code;
    a.id = uint8_t(forwarded[1]);
    a.authenticator = signedOver;
    a.attrs = attrs;
    std::string wire = a.bytes();
    wire.replace(4, 16, md5(wire + secret));
    return wire;
}

// Every Proxy-State of a packet, as attributes ready to append.
std::string proxyStatesOf(const std::string& packet) {
    std::string out;
    for (const auto& [type, value] : replyAttributes(packet))
        if (type == kProxyState)
            out += std::string(1, char(kProxyState)) + char(value.size() + 2) + value;
    return out;
}

enum class Sign { Right, WithDecoySecret, OverNasAuthenticator, Forged };
enum class From { ServerPort, OtherPort };

struct RelayCase {
    const char* name;
    bool accounting;
    Sign sign;
    From from;
    bool relayed;
};

const RelayCase kRelayCases[] = {
    {"accept signed by the server", false, Sign::Right, From::ServerPort, true},
    {"accept signed with the decoy's secret", false, Sign::WithDecoySecret, From::ServerPort,
     false},
    {"accept from another port", false, Sign::Right, From::OtherPort, false},
    {"accept from the decoy's port signed with its secret", false, Sign::WithDecoySecret,
     From::OtherPort, false},
    {"accept with a made-up authenticator", false, Sign::Forged, From::ServerPort, false},
    {"accounting response signed by the server", true, Sign::Right, From::ServerPort, true},
    {"accounting response signed with the decoy's secret", true, Sign::WithDecoySecret,
     From::ServerPort, false},
    {"accounting response signed over the NAS's authenticator", true, Sign::OverNasAuthenticator,
     From::ServerPort, false},
    {"accounting response with a made-up authenticator", true, Sign::Forged, From::ServerPort,
     false},
    {"accounting response from another port", true, Sign::Right, From::OtherPort, false},
    {"accounting response from the decoy's port signed with its secret", true,
     Sign::WithDecoySecret, From::OtherPort, false},
};

RAD_SUITE_LABELS(HandRemote, "daemon");

class HandRemote : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(auth.port() && acct.port() && stray.port()) << "cannot bind on 127.0.0.2";
        // The decoy realm's server is the stray socket: an answer from there, signed with the
        // decoy's secret, is still no answer to a request that went to "far".
        d.proxylist("first   127.0.0.2   " + std::to_string(stray.port()) + "   " +
                    std::to_string(stray.port()) + "   " + kDecoySecret + "\n" +
                    "far     127.0.0.2   " + std::to_string(auth.port()) + "   " +
                    std::to_string(acct.port()) + "   " + kRemoteSecret + "\n" +
                    "last    127.0.0.2   11   12   lastsecret\n");
        d.usersFile({{"NEMO@LOCAL", "arctangent 0 2 0"}});
        d.set("kids", "3");
    }
    // The NAS's request for user@far; the forwarded copy as the remote server got it, and
    // where it came from. False when nothing was forwarded.
    bool forward(bool accounting, uint8_t id, const std::string& user, const Udp& nas,
                 std::string& request, std::string& forwarded, sockaddr_in& daemon) {
        Datagram q;
        q.code = accounting ? 4 : 1;
        q.id = id;
        q.authenticator = accounting ? std::string(16, '\0') : md5(user + "nas-random");
        q.attr(1, user);
        if (accounting)
            q.attrInt(40, 1).attr(44, "S-" + user);
        else
            q.password("whatever", kNasSecret);
        q.attr(kProxyState, "nas-own-state");
        request = q.bytes();
        if (accounting) request.replace(4, 16, md5(request + kNasSecret));
        nas.send(request, daemonAddress(d.port()));
        const auto got = (accounting ? acct : auth).receive(5000, &daemon);
        if (!got) return false;
        forwarded = *got;
        return true;
    }

    Daemon d{"proxy-hand-remote"};
    Udp auth{"127.0.0.2"}, acct{"127.0.0.2"}, stray{"127.0.0.2"};
};

TEST_F(HandRemote, OnlyAnswersSignedByTheServerARequestWentToAreRelayed) {
    ASSERT_TRUE(d.start()) << d.serverLog();
    const Udp nas("127.0.0.1");
    ASSERT_NE(nas.port(), 0);
    uint8_t id = 100;
    for (const RelayCase& c : kRelayCases) {
        SCOPED_TRACE(c.name);
        std::string request, forwarded;
        sockaddr_in daemon{};
        ++id;
        ASSERT_TRUE(forward(c.accounting, id, "user" + std::to_string(id) + "@far", nas, request,
                            forwarded, daemon))
            << d.serverLog();
        const std::string attrs =
            std::string(1, char(kReplyMessage)) + char(2 + 6) + "hello!" + proxyStatesOf(forwarded);
        std::string answer;
        const uint8_t code = c.accounting ? 5 : 2;
        switch (c.sign) {
        case Sign::Right:
            answer = answerTo(code, forwarded, attrs, forwarded.substr(4, 16), kRemoteSecret);
            break;
        case Sign::WithDecoySecret:
            answer = answerTo(code, forwarded, attrs, forwarded.substr(4, 16), kDecoySecret);
            break;
        case Sign::OverNasAuthenticator:
            answer = answerTo(code, forwarded, attrs, request.substr(4, 16), kRemoteSecret);
            break;
        case Sign::Forged:
            answer = answerTo(code, forwarded, attrs, std::string(16, '\0'), kRemoteSecret);
            answer.replace(4, 16, std::string(16, '\x11'));
            break;
        }
        const size_t drops = dropsIn(d.serverLog());
        (c.from == From::ServerPort ? (c.accounting ? acct : auth) : stray).send(answer, daemon);
        if (!c.relayed) {
            EXPECT_TRUE(droppedNotRelayed(d, nas, drops)) << d.serverLog();
            continue;
        }
        const auto relayed = nas.receive(5000);
        ASSERT_TRUE(relayed.has_value()) << d.serverLog();
        EXPECT_EQ(uint8_t((*relayed)[0]), code);
        EXPECT_EQ(uint8_t((*relayed)[1]), id);
        EXPECT_TRUE(replySigned(*relayed, request.substr(4, 16), kNasSecret))
            << "the NAS can verify it";
        const auto back = replyAttributes(*relayed);
        EXPECT_EQ(valuesOf(back, kProxyState), std::vector<std::string>{"nas-own-state"});
        EXPECT_EQ(valuesOf(back, kReplyMessage), std::vector<std::string>{"hello!"});
    }
    size_t refused = 0;
    for (const RelayCase& c : kRelayCases) refused += c.relayed ? 0 : 1;
    const std::string log = d.serverLog();
    EXPECT_EQ(countOf(log,
                      "Response packet with bad authenticator from remote server: 127.0.0.2 port "),
              refused)
        << log;
}

// The datagram of a forged Accounting-Response (no request was forwarded for it) from the
// server's address: its Proxy-State names a port of the NAS, which must hear nothing.
TEST_F(HandRemote, UnsolicitedAccountingResponseReachesNoClient) {
    ASSERT_TRUE(d.start()) << d.serverLog();
    const Udp nas("127.0.0.1");
    ASSERT_NE(nas.port(), 0);
    const int port = nas.port();
    std::string wire = unhex(
        "0542003311111111111111111111111111111111120768656c6c6f21187f0000016cf7aaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaa");
    // Reply-Message "hello" (7 octets), then the Proxy-State: address at 29, port at 33.
    wire[33] = char(port >> 8);
    wire[34] = char(port);
    ASSERT_EQ(wire.size(), 0x33u);
    const size_t drops = dropsIn(d.serverLog());
    for (const Udp* from : {&acct, &stray}) from->send(wire, daemonAddress(d.port()));
    EXPECT_TRUE(droppedNotRelayed(d, nas, drops + 1)) << d.serverLog();
    EXPECT_NE(d.serverLog().find(
                  "Response packet with bad authenticator from remote server: 127.0.0.2"),
              std::string::npos)
        << d.serverLog();
}

// Any serving process may get the answer to another's forward.
TEST_F(HandRemote, AccountingAnswersAreCheckedByWhicheverProcessGetsThem) {
    ASSERT_TRUE(d.start()) << d.serverLog();
    const Udp nas("127.0.0.1");
    ASSERT_NE(nas.port(), 0);
    int relayed = 0;
    constexpr int kTries = 12;
    for (int i = 0; i < kTries; ++i) {
        std::string request, forwarded;
        sockaddr_in daemon{};
        ASSERT_TRUE(forward(true, uint8_t(i), "acct" + std::to_string(i) + "@far", nas, request,
                            forwarded, daemon));
        acct.send(answerTo(5, forwarded, proxyStatesOf(forwarded), forwarded.substr(4, 16),
                           kRemoteSecret),
                  daemon);
        if (nas.receive(5000)) ++relayed;
    }
    EXPECT_EQ(relayed, kTries) << d.serverLog();
}

// An answer with the right Response Authenticator but a Message-Authenticator that is wrong,
// cut or doubled is dropped, and the log line and the trace say what was wrong with it.
TEST_F(HandRemote, AMessageAuthenticatorThatIsNotRightIsTheReasonOfTheDrop) {
    ASSERT_TRUE(d.start()) << d.serverLog();
    const Udp nas("127.0.0.1");
    ASSERT_NE(nas.port(), 0);
    const std::string zeros(16, '\0');
    auto ma = [](const std::string& value) {
        return std::string("\x50", 1) + char(value.size() + 2) + value;
    };
    const struct {
        const char* what;
        std::string attrs;  // before the Proxy-States; the first 80 is signed with secret
        std::string secret;
        std::string tail;  // after the Proxy-States
        bool spoil;
        const char* reason;
    } cases[] = {
        {"value forged", ma(zeros), kRemoteSecret, "", true, "wrong Message-Authenticator"},
        {"signed with another secret", ma(zeros), kDecoySecret, "", false,
         "wrong Message-Authenticator"},
        {"two of them", ma(zeros) + ma(zeros), kRemoteSecret, "", false,
         "more than one Message-Authenticator"},
        {"15 octets", ma(std::string(15, 'x')), "", "", false,
         "Message-Authenticator not 16 octets long"},
        {"empty", ma(""), "", "", false, "Message-Authenticator not 16 octets long"},
        {"cut at the end", "", "", std::string("\x50\x12", 2) + "8 octets", false,
         "damaged Message-Authenticator (its length does not fit the packet)"},
    };
    uint8_t id = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string request, forwarded;
        sockaddr_in daemon{};
        ++id;
        ASSERT_TRUE(
            forward(false, id, "ma" + std::to_string(id) + "@far", nas, request, forwarded, daemon))
            << d.serverLog();
        const std::string attrs = c.attrs + proxyStatesOf(forwarded);
        // Signed as it goes out, its Response Authenticator right.
        std::string answer =
            answerTo(2, forwarded, attrs + c.tail, forwarded.substr(4, 16), kRemoteSecret);
        if (!c.secret.empty()) {
            answer.replace(22, 16,
                           testsupport::messageAuthenticatorOf(answer, 22, forwarded.substr(4, 16),
                                                               c.secret));
            if (c.spoil) answer[30] ^= 1;
            // The Response Authenticator over the answer as it goes out.
            answer.replace(4, 16, forwarded.substr(4, 16));
            answer.replace(4, 16, md5(answer + kRemoteSecret));
        }
        const size_t drops = dropsIn(d.serverLog());
        auth.send(answer, daemon);
        EXPECT_TRUE(droppedNotRelayed(d, nas, drops)) << d.serverLog();
        const std::string line = std::string(kDropLine) + "127.0.0.2 port " +
                                 std::to_string(auth.port()) + " (code 2, id " +
                                 std::to_string(id) + ") dropped: " + c.reason;
        EXPECT_NE(d.serverLog().find(line), std::string::npos) << line << "\n" << d.serverLog();
        const std::string trace = " id " + std::to_string(id) + " Access-Accept(2) user \"\": " +
                                  "dropped (answer from remote server dropped: " + c.reason + ")";
        EXPECT_TRUE(
            testsupport::waitFor([&] { return d.serverLog().find(trace) != std::string::npos; },
                                 std::chrono::seconds(10)))
            << trace << "\n"
            << d.serverLog();
    }
}

// ---------------------------------------------------------------------------------------------
// Which of the remote server's answers the NAS gets. The realm's server takes both kinds of
// request on one port, as this daemon does itself, so nothing but the relay's record of the
// forward ties an answer's code to its request.

constexpr uint8_t kAccessRequest = 1, kAccessAccept = 2, kAccessReject = 3, kAccountingRequest = 4,
                  kAccountingResponse = 5, kAccessChallenge = 11;

enum class Story {
    Answered,       // the server answers the forward once
    Stale,          // the NAS sent a new request with the same Identifier; then the old answer
    Duplicate,      // the server answers the same forward twice
    Retransmitted,  // the NAS sent the same request again; each forward is answered
    Late,           // answered after the record of the forward ended
    TakenLocally,  // the NAS sent a request of a local realm with the same Identifier; then the old
                   // answer
    OtherRealm,    // signed with the secret of another realm served at the same address and ports
};

struct HomeAnswer {
    const char* name;
    uint8_t request;
    uint8_t answer;
    Story story;
    // What the NAS gets, in order: true for an answer relayed, false for one dropped.
    std::vector<bool> relayed;
    const char* logged;  // the reason on the server log for the drops, if any
};

const HomeAnswer kHomeAnswers[] = {
    {"Access-Accept to an Access-Request",
     kAccessRequest,
     kAccessAccept,
     Story::Answered,
     {true},
     nullptr},
    {"Access-Reject to an Access-Request",
     kAccessRequest,
     kAccessReject,
     Story::Answered,
     {true},
     nullptr},
    {"Access-Challenge to an Access-Request",
     kAccessRequest,
     kAccessChallenge,
     Story::Answered,
     {true},
     nullptr},
    {"Accounting-Response to an Accounting-Request",
     kAccountingRequest,
     kAccountingResponse,
     Story::Answered,
     {true},
     nullptr},
    {"Accounting-Response to an Access-Request",
     kAccessRequest,
     kAccountingResponse,
     Story::Answered,
     {false},
     "dropped: no answer to an Access-Request"},
    {"Access-Accept to an Accounting-Request",
     kAccountingRequest,
     kAccessAccept,
     Story::Answered,
     {false},
     "dropped: no answer to an Accounting-Request"},
    {"Access-Challenge to an Accounting-Request",
     kAccountingRequest,
     kAccessChallenge,
     Story::Answered,
     {false},
     "dropped: no answer to an Accounting-Request"},
    {"Access-Accept to an abandoned request whose Identifier was reused",
     kAccessRequest,
     kAccessAccept,
     Story::Stale,
     {false, true},
     "dropped: a newer request from the NAS has taken the Identifier"},
    {"Accounting-Response to an abandoned request whose Identifier was reused",
     kAccountingRequest,
     kAccountingResponse,
     Story::Stale,
     {false, true},
     "dropped: a newer request from the NAS has taken the Identifier"},
    {"Access-Accept sent twice",
     kAccessRequest,
     kAccessAccept,
     Story::Duplicate,
     {true, false},
     "dropped: its request was answered already"},
    {"Accounting-Response sent twice",
     kAccountingRequest,
     kAccountingResponse,
     Story::Duplicate,
     {true, false},
     "dropped: its request was answered already"},
    {"Access-Accept to each forward of a retransmitted request",
     kAccessRequest,
     kAccessAccept,
     Story::Retransmitted,
     {true, true},
     nullptr},
    {"Accounting-Response to each forward of a retransmitted request",
     kAccountingRequest,
     kAccountingResponse,
     Story::Retransmitted,
     {true, true},
     nullptr},
    {"Access-Accept to a forward whose Identifier a local Access-Request took",
     kAccessRequest,
     kAccessAccept,
     Story::TakenLocally,
     {false},
     "dropped: a newer request from the NAS has taken the Identifier"},
    {"Accounting-Response to a forward whose Identifier a local Accounting-Request took",
     kAccountingRequest,
     kAccountingResponse,
     Story::TakenLocally,
     {false},
     "dropped: a newer request from the NAS has taken the Identifier"},
    {"Access-Accept signed with another realm's secret",
     kAccessRequest,
     kAccessAccept,
     Story::OtherRealm,
     {false},
     nullptr},
    {"Accounting-Response signed with another realm's secret",
     kAccountingRequest,
     kAccountingResponse,
     Story::OtherRealm,
     {false},
     nullptr},
    {"Access-Accept after the record ended",
     kAccessRequest,
     kAccessAccept,
     Story::Late,
     {false},
     "dropped: its request was forwarded more than 30 seconds ago"},
};

// How long a forward is waited for, and a margin.
constexpr auto kForwardLifetime = std::chrono::seconds(30);

RAD_SUITE_LABELS(HomeOnOnePort, "daemon");

class HomeOnOnePort : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.port() && nas.port()) << "cannot bind on loopback";
        // Two realms served by one server on the same ports, each with its own secret.
        const std::string port = std::to_string(home.port());
        d.proxylist("near    127.0.0.2   " + port + "   " + port + "   " + kNearSecret + "\n" +
                    "far     127.0.0.2   " + port + "   " + port + "   " + kRemoteSecret + "\n");
        d.usersFile({{"NEMO@LOCAL", "arctangent 0 2 0"}});
        d.set("kids", kids());
        ASSERT_TRUE(d.start()) << d.serverLog();
    }

    // The NAS's request (Identifier id, for user@far); false when the server got no forward.
    struct Exchange {
        std::string request;    // as the NAS sent it
        std::string forwarded;  // as the server got it
        sockaddr_in daemon{};   // where the forward came from
    };
    bool send(uint8_t code, uint8_t id, const std::string& user, Exchange& x,
              const std::string* again = nullptr) {
        if (again) {
            x.request = *again;
        } else {
            Datagram q;
            q.code = code;
            q.id = id;
            q.authenticator = code == kAccountingRequest ? std::string(16, '\0')
                                                         : md5(user + "nas-random");
            q.attr(1, user);
            if (code == kAccountingRequest)
                q.attrInt(40, 1).attr(44, "S-" + user);
            else
                q.password("whatever", kNasSecret);
            q.attr(kProxyState, "nas-own-state");
            x.request = q.bytes();
            if (code == kAccountingRequest) x.request.replace(4, 16, md5(x.request + kNasSecret));
        }
        nas.send(x.request, daemonAddress(d.port()));
        const auto got = home.receive(5000, &x.daemon);
        if (!got) return false;
        x.forwarded = *got;
        return true;
    }

    // A request of the local realm with Identifier id; the NAS gets the daemon's own answer.
    void sendLocal(uint8_t code, uint8_t id) {
        Datagram q;
        q.code = code;
        q.id = id;
        q.authenticator = code == kAccountingRequest ? std::string(16, '\0')
                                                     : md5("local-nas-random");
        q.attr(1, "nemo@local");
        if (code == kAccountingRequest)
            q.attrInt(40, 1).attr(44, "S-local");
        else
            q.password("arctangent", kNasSecret);
        std::string request = q.bytes();
        if (code == kAccountingRequest) request.replace(4, 16, md5(request + kNasSecret));
        nas.send(request, daemonAddress(d.port()));
        const auto got = nas.receive(5000);
        ASSERT_TRUE(got) << d.serverLog();
        EXPECT_EQ((*got)[1], char(id));
        EXPECT_TRUE(replySigned(*got, request.substr(4, 16), kNasSecret));
    }

    // Gives the daemon's dropped answers so far, counted before this one goes.
    size_t answer(uint8_t code, const Exchange& x,
                  const std::string& secret = kRemoteSecret) const {
        const size_t drops = dropsIn(d.serverLog());
        const std::string attrs = std::string(1, char(kReplyMessage)) + char(2 + 6) + "hello!" +
                                  proxyStatesOf(x.forwarded);
        home.send(answerTo(code, x.forwarded, attrs, x.forwarded.substr(4, 16), secret), x.daemon);
        return drops;
    }

    // One row of the table but the late case, with Identifier id for user.
    void play(const HomeAnswer& c, uint8_t id, const std::string& user) {
        Exchange first, second;
        switch (c.story) {
        case Story::Late: return;
        case Story::Answered:
            ASSERT_TRUE(send(c.request, id, user, first)) << d.serverLog();
            expectAtNas(c.relayed[0], c.answer, first, answer(c.answer, first));
            if (c.relayed[0]) expectRelayTraced(c.answer, id);
            break;
        case Story::Stale:
            ASSERT_TRUE(send(c.request, id, user, first)) << d.serverLog();
            ASSERT_TRUE(send(c.request, id, "again-" + user, second)) << d.serverLog();
            ASSERT_NE(first.request.substr(4, 16), second.request.substr(4, 16));
            expectAtNas(c.relayed[0], c.answer, first, answer(c.answer, first));
            expectAtNas(c.relayed[1], c.answer, second, answer(c.answer, second));
            break;
        case Story::Duplicate:
            ASSERT_TRUE(send(c.request, id, user, first)) << d.serverLog();
            expectAtNas(c.relayed[0], c.answer, first, answer(c.answer, first));
            expectAtNas(c.relayed[1], c.answer, first, answer(c.answer, first));
            break;
        case Story::Retransmitted:
            ASSERT_TRUE(send(c.request, id, user, first)) << d.serverLog();
            // A copy that comes while the original is still being served is dropped: the
            // NAS's retry comes after the original's trace line.
            ASSERT_TRUE(testsupport::waitFor(
                [&] {
                    return d.serverLog().find("\"" + user + "\": proxied to") != std::string::npos;
                },
                std::chrono::seconds(10)))
                << d.serverLog();
            ASSERT_TRUE(send(c.request, id, user, second, &first.request)) << d.serverLog();
            expectAtNas(c.relayed[0], c.answer, first, answer(c.answer, first));
            expectAtNas(c.relayed[1], c.answer, second, answer(c.answer, second));
            break;
        case Story::TakenLocally:
            ASSERT_TRUE(send(c.request, id, user, first)) << d.serverLog();
            sendLocal(c.request, id);
            expectAtNas(c.relayed[0], c.answer, first, answer(c.answer, first));
            break;
        case Story::OtherRealm:
            ASSERT_TRUE(send(c.request, id, user, first)) << d.serverLog();
            expectAtNas(c.relayed[0], c.answer, first, answer(c.answer, first, kNearSecret));
            break;
        }
        if (c.logged) {
            // Signed right: the line says what it failed, not that its authenticator was bad.
            const std::string line = std::string(kSignedDropLine) + "127.0.0.2 port " +
                                     std::to_string(home.port()) + " (code " +
                                     std::to_string(c.answer) + ", id " + std::to_string(id) +
                                     ") " + c.logged;
            EXPECT_NE(d.serverLog().find(line), std::string::npos) << line << "\n" << d.serverLog();
        }
    }

    virtual std::string kids() const { return "3"; }

    // The trace names a relayed answer as the response it is, from the remote server.
    void expectRelayTraced(uint8_t code, uint8_t id) const {
        const char* name = code == kAccessAccept         ? "Access-Accept"
                           : code == kAccessReject       ? "Access-Reject"
                           : code == kAccessChallenge    ? "Access-Challenge"
                           : code == kAccountingResponse ? "Accounting-Response"
                                                         : "?";
        const std::string line =
            "Response from 127.0.0.2:" + std::to_string(home.port()) + " id " + std::to_string(id) +
            " " + name + "(" + std::to_string(code) +
            ") user \"\": relayed to NAS 127.0.0.1:" + std::to_string(nas.port()) + "\n";
        EXPECT_TRUE(
            testsupport::waitFor([&] { return d.serverLog().find(line) != std::string::npos; },
                                 std::chrono::seconds(10)))
            << line << d.serverLog();
    }

    // The NAS gets the answer to x, or (expected false) nothing.
    // (drops: the daemon's dropped answers before this one was sent.)
    void expectAtNas(bool expected, uint8_t code, const Exchange& x, size_t drops) const {
        if (!expected) {
            EXPECT_TRUE(droppedNotRelayed(d, nas, drops)) << d.serverLog();
            return;
        }
        const auto got = nas.receive(5000);
        ASSERT_TRUE(got.has_value()) << d.serverLog();
        EXPECT_EQ(uint8_t((*got)[0]), code);
        EXPECT_EQ((*got)[1], x.request[1]);
        EXPECT_TRUE(replySigned(*got, x.request.substr(4, 16), kNasSecret))
            << "the NAS can verify it";
        EXPECT_EQ(valuesOf(replyAttributes(*got), kProxyState),
                  std::vector<std::string>{"nas-own-state"});
    }

    Daemon d{"proxy-home-answers"};
    Udp home{"127.0.0.2"}, nas{"127.0.0.1"};
};

TEST_F(HomeOnOnePort, TheNasGetsOnlyAnswersThatFitARequestItStillWaitsFor) {
    uint8_t id = 0;
    std::string user = "user0@far";
    auto next = [&] {
        ++id;
        user = "user" + std::to_string(id) + "@far";
    };

    // The late case is forwarded first, and answered once the others are done and its record
    // has ended.
    const HomeAnswer* late = nullptr;
    Exchange lateExchange;
    std::chrono::steady_clock::time_point lateForwarded;
    for (const HomeAnswer& c : kHomeAnswers) {
        if (c.story != Story::Late) continue;
        late = &c;
        next();
        ASSERT_TRUE(send(c.request, id, user, lateExchange)) << d.serverLog();
        lateForwarded = std::chrono::steady_clock::now();
    }

    std::vector<std::string> answeredUsers;
    for (const HomeAnswer& c : kHomeAnswers) {
        if (c.story == Story::Late) continue;
        SCOPED_TRACE(c.name);
        next();
        play(c, id, user);
        if (c.story == Story::Answered) answeredUsers.push_back(user);
    }

    ASSERT_NE(late, nullptr);
    SCOPED_TRACE(late->name);
    // A forward never answered is logged once when its wait ends: who, which NAS, which server.
    const std::string lateUser = "\"user1@far\" from [127.0.0.1:";
    const std::string noAnswer = "No answer from remote server 127.0.0.2 port " +
                                 std::to_string(home.port()) + " within 30 seconds to the ";
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return d.serverLog().find(noAnswer + "Access-Request of " + lateUser) !=
                   std::string::npos;
        },
        kForwardLifetime + std::chrono::seconds(15)))
        << d.serverLog();
    EXPECT_EQ(countOf(d.serverLog(), lateUser), 1U) << d.serverLog();
    for (const std::string& u : answeredUsers)
        EXPECT_EQ(d.serverLog().find("to the Access-Request of \"" + u + "\""), std::string::npos)
            << d.serverLog();
    std::this_thread::sleep_until(lateForwarded + kForwardLifetime + std::chrono::seconds(1));
    expectAtNas(false, late->answer, lateExchange, answer(late->answer, lateExchange));
    const std::string lateLine = std::string(kSignedDropLine) + "127.0.0.2 port " +
                                 std::to_string(home.port()) + " (code " +
                                 std::to_string(late->answer) + ", id 1) " + late->logged;
    EXPECT_NE(d.serverLog().find(lateLine), std::string::npos) << lateLine << "\n" << d.serverLog();

    size_t badlySigned = 0, signedRight = 0;
    for (const HomeAnswer& c : kHomeAnswers)
        for (bool r : c.relayed) (c.logged ? signedRight : badlySigned) += r ? 0 : 1;
    EXPECT_EQ(countOf(d.serverLog(),
                      "Response packet with bad authenticator from remote server: 127.0.0.2 port "),
              badlySigned)
        << d.serverLog();
    EXPECT_EQ(countOf(d.serverLog(), "Response packet from remote server: 127.0.0.2 port "),
              signedRight)
        << d.serverLog();
}

RAD_SUITE_LABELS(HomeOnOnePortOneProcess, "daemon");

// A single serving process keeps its records the same way.
class HomeOnOnePortOneProcess : public HomeOnOnePort {
protected:
    std::string kids() const override { return "0"; }
};

TEST_F(HomeOnOnePortOneProcess, AnAnswerToARequestTheNasMovedOnFromIsDropped) {
    uint8_t id = 200;
    size_t badlySigned = 0, signedRight = 0;
    for (const HomeAnswer& c : kHomeAnswers) {
        if (c.story != Story::TakenLocally && c.story != Story::Stale &&
            c.story != Story::OtherRealm)
            continue;
        SCOPED_TRACE(c.name);
        ++id;
        play(c, id, "user" + std::to_string(id) + "@far");
        for (bool r : c.relayed) (c.logged ? signedRight : badlySigned) += r ? 0 : 1;
    }
    EXPECT_EQ(countOf(d.serverLog(),
                      "Response packet with bad authenticator from remote server: 127.0.0.2 port "),
              badlySigned)
        << d.serverLog();
    EXPECT_EQ(countOf(d.serverLog(), "Response packet from remote server: 127.0.0.2 port "),
              signedRight)
        << d.serverLog();
}

}  // namespace
