// Forwarding to a remote RADIUS server and relaying its answers, over real loopback sockets:
// the remote server is a socket on 127.0.0.2, the NAS one on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AccessRequest.h"
#include "ClientEntry.h"
#include "Clients.h"
#include "FLog.h"
#include "FileDictionary.h"
#include "Globals.h"
#include "Proxy.h"
#include "ProxyAnswerCheck.h"
#include "ProxyList.h"
#include "RadiusExit.h"
#include "RadiusPacket.h"
#include "RadiusStorage.h"
#include "ServerHooks.h"
#include "UDPServerMgr.h"
#include "hmac_oracle.h"
#include "logstream.h"
#include "udp_socket.h"

namespace {

using testsupport::inetAddress;
using testsupport::Udp;

const std::string kNasSecret = "nas-secret";
const std::string kRemoteSecret("re\0mote secret", 14);  // any octet may be in a secret

// ---- octets ---------------------------------------------------------------------------------

struct Attr {
    uint8_t type;
    std::string value;
};

std::string md5(const std::string& data) {
    char out[16];
    md5_calc(out, data.data(), data.size());
    return std::string(out, 16);
}

std::string attrsToWire(const std::vector<Attr>& attrs) {
    std::string out;
    for (const Attr& a : attrs) {
        out.push_back(char(a.type));
        out.push_back(char(a.value.size() + 2));
        out += a.value;
    }
    return out;
}

std::string datagram(uint8_t code, uint8_t id, const std::string& auth,
                     const std::vector<Attr>& attrs) {
    const std::string body = attrsToWire(attrs);
    const size_t len = 20 + body.size();
    std::string p;
    p.push_back(char(code));
    p.push_back(char(id));
    p.push_back(char(len >> 8));
    p.push_back(char(len & 0xff));
    return p + auth + body;
}

// The packet with auth in its authenticator field, signed with secret (RFC 2865 section 3).
std::string signature(std::string packet, const std::string& auth, const std::string& secret) {
    packet.replace(4, 16, auth);
    return md5(packet + secret);
}

std::string sign(std::string packet, const std::string& auth, const std::string& secret) {
    const std::string sig = signature(packet, auth, secret);
    packet.replace(4, 16, sig);
    return packet;
}

std::vector<Attr> wireAttrs(const std::string& p) {
    std::vector<Attr> out;
    size_t at = 20;
    const size_t len = size_t(uint8_t(p[2])) << 8 | uint8_t(p[3]);
    while (at + 2 <= len) {
        const size_t l = uint8_t(p[at + 1]);
        if (l < 2 || at + l > len) break;
        out.push_back({uint8_t(p[at]), p.substr(at + 2, l - 2)});
        at += l;
    }
    return out;
}

// RFC 2865 section 5.2, written out here so the server's own code is not its own judge.
std::string hidePassword(const std::string& plain, const std::string& secret,
                         const std::string& auth) {
    std::string padded = plain;
    padded.resize(plain.empty() ? 16 : (plain.size() + 15) / 16 * 16, '\0');
    std::string out, prev = auth;
    for (size_t i = 0; i < padded.size(); i += 16) {
        const std::string b = md5(secret + prev);
        std::string c(16, '\0');
        for (int k = 0; k < 16; ++k) c[k] = char(padded[i + k] ^ b[k]);
        out += c;
        prev = c;
    }
    return out;
}

std::string unhidePassword(const std::string& hidden, const std::string& secret,
                           const std::string& auth) {
    std::string out, prev = auth;
    for (size_t i = 0; i + 16 <= hidden.size(); i += 16) {
        const std::string b = md5(secret + prev);
        for (int k = 0; k < 16; ++k) out.push_back(char(hidden[i + k] ^ b[k]));
        prev = hidden.substr(i, 16);
    }
    return out;
}

std::string octets(std::initializer_list<int> v) {
    std::string s;
    for (int c : v) s.push_back(char(c));
    return s;
}

std::string authOf(uint8_t seed) {
    std::string a;
    for (int i = 0; i < 16; ++i) a.push_back(char(seed + i * 17));
    a[15] = ' ';  // a trailing blank must survive every copy
    return a;
}

std::string proxyStateOf(const std::string& addr, uint16_t port, const std::string& auth) {
    uint32_t a = 0;
    inet_pton(AF_INET, addr.c_str(), &a);
    a = ntohl(a);
    return octets({int(a >> 24) & 255, int(a >> 16) & 255, int(a >> 8) & 255, int(a) & 255,
                   port >> 8, port & 255}) +
           auth;
}

std::string vsa(uint32_t vendor, uint8_t type, const std::string& value) {
    return octets({int(vendor >> 24) & 255, int(vendor >> 16) & 255, int(vendor >> 8) & 255,
                   int(vendor) & 255, type, int(value.size() + 2)}) +
           value;
}

// ---- tables and logs --------------------------------------------------------------------------

struct TableClients : Clients {
    TableClients() : Clients(std::cerr) {}
    int load() override { return 1; }
};

struct TableProxyList : ProxyList {
    TableProxyList() : ProxyList(std::cerr) {}
    int load() override { return 1; }
};

// A log stream whose lines are kept for the test to read.
struct CapturedLog {
    CapturedLog() { stream.manage(new FLog(1, text, 0, 100000, 0)); }
    std::string str() {
        stream.flush();
        return text.str();
    }
    std::ostringstream text;
    logstream stream;
};

// Each test gives the process-wide acctlog a sink on its own acctText at set-up and takes it
// away at tear-down, while the text is still there.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        dict = std::make_unique<FileDictionary>(RAD_SOURCE_DIR "/raddb/dictionary", std::cerr);
        ASSERT_EQ(dict->load(), 1);
        savedDictionary = dictionary;
        savedClients = clients;
        savedProxyList = proxylist;
        savedErrlog = errlog;
        dictionary = dict.get();
        clients = &clientTable;
        proxylist = &proxyTable;
        errlog = &serverLogCapture.stream;
        // The accounting log of this test only: other tests of the process set up their own.
        acctlog.resetLogLists();
        acctlog.manage(new FLog(1, acctText, 0, 100000, 0));
        ar.getManager().setResourceGuessInt("log-proxy-accounting", "yes", 0);
        loadSettings();
    }
    void TearDown() override {
        acctlog.flush();
        acctlog.resetLogLists();
        dictionary = savedDictionary;
        clients = savedClients;
        proxylist = savedProxyList;
        errlog = savedErrlog;
    }

    // The NAS's request as the dispatcher has it: decoded over the received octets.
    std::unique_ptr<RadiusPacket> decoded(const std::string& wire) {
        held.push_back(wire);
        auto p =
            std::make_unique<RadiusPacket>(held.back().data(), uint32_t(held.back().size()), 0, 0);
        p->unpackAttributes(*dictionary, std::cerr, 0);
        return p;
    }

    // What the access and accounting paths hand to forwardProxyRequest.
    static std::unique_ptr<RadiusPacket> outFor(const RadiusPacket& request,
                                                const std::string& nasAuth) {
        auto out = std::make_unique<RadiusPacket>(nullptr, 0, 1, 0);
        out->setIdentifier(request.getIdentifier());
        out->setAuthenticator(nasAuth.data());
        return out;
    }

    ProxyListEntry remoteEntry(const Udp& remote, uint16_t acctPort) {
        ProxyListEntry e("FAR", "127.0.0.2", remote.port(), acctPort, "");
        e.sharedSecret = RWCString(kRemoteSecret.data(), kRemoteSecret.size());
        return e;
    }

    std::string acctLogText() {
        acctlog.flush();
        return acctText.str();
    }

    std::ostringstream acctText;
    UDPServerMgr server{"radiusd-proxy-test", "proxy test", 0};
    std::unique_ptr<FileDictionary> dict;
    std::vector<std::string> held;  // octets the decoded packets borrow
    TableClients clientTable;
    TableProxyList proxyTable;
    CapturedLog serverLogCapture;

    Dictionary* savedDictionary = nullptr;
    Clients* savedClients = nullptr;
    ProxyList* savedProxyList = nullptr;
    logstream* savedErrlog = nullptr;
};

// ---- forwarding -------------------------------------------------------------------------------

TEST_F(ProxyTest, ForwardedAccessRequestCarriesRehiddenPasswordAndOurProxyStateLast) {
    // Passwords of every block count edge: one block, exactly one, one more, the maximum.
    const std::vector<std::string> passwords = {"p", std::string(15, 'x'), std::string(16, 'y'),
                                                std::string("pass\0word 17 oct.", 17),
                                                std::string(128, 'z')};
    uint8_t id = 10;
    for (const std::string& password : passwords) {
        SCOPED_TRACE("password of " + std::to_string(password.size()) + " octets");
        Udp sender("127.0.0.1"), remote("127.0.0.2");
        const std::string nasAuth = authOf(id);
        const std::string hidden = hidePassword(password, kNasSecret, nasAuth);
        const std::string chap = octets({7}) + std::string(15, '\x5a') + " ";
        const std::vector<Attr> nasAttrs = {
            {1, "alice@far"},
            {33, "A-state "},
            {2, hidden},
            {3, chap},
            {24, octets({0, 1, 0x20, 0})},
            {33, std::string("B\0", 2)},
            {26, vsa(2352, 27, "http://portal/ ")},
            {25, "class "},
        };
        auto request = decoded(datagram(1, id, nasAuth, nasAttrs));
        ProxyListEntry entry = remoteEntry(remote, 1);
        sockaddr_in from = inetAddress("127.9.8.7", 0xABCD);

        forwardProxyRequest(server, request.get(), nullptr, &entry, &from,
                            outFor(*request, nasAuth), 0, sender.fd());
        // Without the NAS's client entry there is no secret to unhide with: nothing is sent.
        EXPECT_NE(serverLogCapture.str().find("not forwarded"), std::string::npos);

        ClientEntry nas("127.9.8.7", "", RWTime(), "nas", kNasSecret.c_str(), 'Y', 'Y', 0, RWTime(),
                        'L');
        from = inetAddress("127.9.8.7", 0xABCD);
        forwardProxyRequest(server, request.get(), &nas, &entry, &from, outFor(*request, nasAuth),
                            0, sender.fd());

        sockaddr_in seenFrom{};
        const auto got = remote.receive(5000, &seenFrom);
        ASSERT_TRUE(got);
        EXPECT_EQ(ntohs(seenFrom.sin_port), sender.port());
        EXPECT_EQ(uint8_t((*got)[0]), 1);
        EXPECT_EQ(uint8_t((*got)[1]), id);
        EXPECT_EQ(got->substr(4, 16), nasAuth) << "an Access-Request keeps the NAS's authenticator";
        EXPECT_EQ(size_t(uint8_t((*got)[2]) << 8 | uint8_t((*got)[3])), got->size());

        // A Message-Authenticator under the remote server's secret first, then the NAS's
        // attributes, then our Proxy-State.
        const std::vector<Attr> withSignature = wireAttrs(*got);
        ASSERT_EQ(withSignature.size(), nasAttrs.size() + 2);
        EXPECT_EQ(withSignature[0].type, 80);
        EXPECT_EQ(withSignature[0].value,
                  testsupport::messageAuthenticatorOf(*got, 22, nasAuth, kRemoteSecret));
        const std::vector<Attr> seen(withSignature.begin() + 1, withSignature.end());
        for (size_t i = 0; i < nasAttrs.size(); ++i) {
            EXPECT_EQ(seen[i].type, nasAttrs[i].type) << "attribute " << i;
            if (nasAttrs[i].type == 2) {
                ASSERT_EQ(seen[i].value.size(), hidden.size());
                std::string expected = password;
                expected.resize(hidden.size(), '\0');
                EXPECT_EQ(unhidePassword(seen[i].value, kRemoteSecret, nasAuth), expected);
            } else {
                EXPECT_EQ(seen[i].value, nasAttrs[i].value) << "attribute " << i;
            }
        }
        EXPECT_EQ(seen.back().type, 33);
        EXPECT_EQ(seen.back().value, proxyStateOf("127.9.8.7", 0xABCD, nasAuth));

        // The caller's address now names the remote server's authentication port.
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7F000002u);
        EXPECT_EQ(ntohs(from.sin_port), remote.port());
        ++id;
    }
    EXPECT_EQ(acctLogText(), "") << "access requests leave no accounting line";
}

TEST_F(ProxyTest, ForwardedAccountingRequestIsSignedForTheRemoteServerAndLogged) {
    for (const char* logSetting : {"yes", "no"}) {
        SCOPED_TRACE(std::string("log-proxy-accounting ") + logSetting);
        ar.getManager().setResourceGuessInt("log-proxy-accounting", logSetting, 0);
        loadSettings();
        acctText.str("");
        Udp sender("127.0.0.1"), remoteAuth("127.0.0.2"), remoteAcct("127.0.0.2");
        const std::vector<Attr> attrs = {{1, "bob@far"},
                                         {40, octets({0, 0, 0, 1})},
                                         {44, "sess-1"}};
        const std::string nasWire =
            sign(datagram(4, 99, std::string(16, '\0'), attrs), std::string(16, '\0'), kNasSecret);
        const std::string nasAuth = nasWire.substr(4, 16);
        auto request = decoded(nasWire);
        ProxyListEntry entry = remoteEntry(remoteAuth, remoteAcct.port());
        ClientEntry nas("127.0.0.1", "", RWTime(), "nas", kNasSecret.c_str(), 'Y', 'Y', 0, RWTime(),
                        'L');
        sockaddr_in from = inetAddress("127.0.0.1", 3799);

        forwardProxyRequest(server, request.get(), &nas, &entry, &from, outFor(*request, nasAuth),
                            1, sender.fd());

        const auto got = remoteAcct.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(ntohs(from.sin_port), remoteAcct.port());
        EXPECT_EQ(got->substr(4, 16), signature(*got, std::string(16, '\0'), kRemoteSecret))
            << "RFC 2866 authenticator under the remote server's secret";
        const std::vector<Attr> seen = wireAttrs(*got);
        ASSERT_EQ(seen.size(), attrs.size() + 1);
        EXPECT_EQ(seen.back().type, 33);
        EXPECT_EQ(seen.back().value, proxyStateOf("127.0.0.1", 3799, nasAuth))
            << "the Proxy-State keeps the authenticator the NAS sent";

        const std::string log = acctLogText();
        if (std::string(logSetting) == "yes") {
            EXPECT_NE(log.find("Proxied: Packet-Type="), std::string::npos) << log;
            EXPECT_NE(log.find("bob@far"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Proxied: "), std::string::npos) << log;
        }
    }
    ar.getManager().setResourceGuessInt("log-proxy-accounting", "yes", 0);
    loadSettings();
}

TEST_F(ProxyTest, RequestsThatCannotBeForwardedWholeAreNotSent) {
    Udp sender("127.0.0.1"), remote("127.0.0.2");
    ProxyListEntry entry = remoteEntry(remote, 1);
    ClientEntry nas("127.0.0.1", "", RWTime(), "nas", kNasSecret.c_str(), 'Y', 'Y', 0, RWTime(),
                    'L');
    const std::string nasAuth = authOf(1);

    // A User-Password of 20 octets is no hidden password.
    {
        auto request = decoded(datagram(1, 1, nasAuth, {{1, "a@far"}, {2, std::string(20, 'h')}}));
        sockaddr_in from = inetAddress("127.0.0.1", 1000);
        forwardProxyRequest(server, request.get(), &nas, &entry, &from, outFor(*request, nasAuth),
                            0, sender.fd());
    }
    // A request that fits in 4096 octets, but not with our Proxy-State added: sent without it,
    // its answer could not be relayed.
    {
        std::vector<Attr> attrs = {{1, "a@far"}};
        size_t size = 20 + 7;
        while (size + 255 <= 4090) {
            attrs.push_back({25, std::string(253, 'c')});
            size += 255;
        }
        attrs.push_back({25, std::string(4090 - size - 2, 'd')});
        const std::string wire = datagram(1, 2, nasAuth, attrs);
        ASSERT_EQ(wire.size(), 4090u);
        auto request = decoded(wire);
        sockaddr_in from = inetAddress("127.0.0.1", 1000);
        forwardProxyRequest(server, request.get(), &nas, &entry, &from, outFor(*request, nasAuth),
                            0, sender.fd());
    }
    // One whose send fails (no socket to send it on).
    {
        auto request = decoded(datagram(1, 4, nasAuth, {{1, "a@far"}}));
        sockaddr_in from = inetAddress("127.0.0.1", 1000);
        forwardProxyRequest(server, request.get(), &nas, &entry, &from, outFor(*request, nasAuth),
                            0, -1);
    }
    // Then one that is whole: it must be the first thing the remote server sees.
    {
        auto request = decoded(datagram(1, 3, nasAuth, {{1, "a@far"}}));
        sockaddr_in from = inetAddress("127.0.0.1", 1000);
        forwardProxyRequest(server, request.get(), &nas, &entry, &from, outFor(*request, nasAuth),
                            0, sender.fd());
    }
    const auto got = remote.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(uint8_t((*got)[1]), 3);
    const std::string log = serverLogCapture.str();
    EXPECT_NE(log.find("User-Password cannot be unhidden"), std::string::npos) << log;
    EXPECT_NE(log.find("exceed 4096 octets"), std::string::npos) << log;
    // The line names the remote server it was for, and why.
    const size_t sent =
        log.find("not forwarded to remote server: it could not be sent to 127.0.0.2 port ");
    ASSERT_NE(sent, std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(": ") + std::strerror(EBADF), sent),
              log.find('\n', sent) - std::strlen(std::strerror(EBADF)) - 2)
        << log;
    EXPECT_EQ(log.find(kNasSecret), std::string::npos) << "no secret in the log";
}

// ---- rebuilding the answer --------------------------------------------------------------------

TEST_F(ProxyTest, AnswerKeepsEarlierProxyStatesInOrderAndGivesUpTheLast) {
    const std::string auth = authOf(3);
    const std::string ours =
        proxyStateOf("127.1.2.3", 0x0714, std::string("\0\x01\x02 auth ends ", 15) + " ");
    const std::string a = "A-state ", b = std::string("B\0", 2);
    const std::string vendor = vsa(17402, 1, "info ");
    struct Case {
        const char* name;
        std::vector<Attr> attrs;
        std::vector<Attr> relayed;  // empty with ok false: no reply
        bool ok;
    } cases[] = {
        {"A, X, B: X then A, B consumed",
         {{33, a}, {18, "X"}, {33, ours}},
         {{18, "X"}, {33, a}},
         true},
        // A held Proxy-State goes out where the next one is met.
        {"A, B, X, ours",
         {{33, a}, {33, b}, {26, vendor}, {33, ours}},
         {{33, a}, {26, vendor}, {33, b}},
         true},
        {"X, A, B, ours",
         {{18, "X"}, {33, a}, {33, b}, {33, ours}},
         {{18, "X"}, {33, a}, {33, b}},
         true},
        {"binary values byte-exact",
         {{25, "class \0 "}, {24, octets({0x20, 0, 0x20})}, {33, ours}},
         {{25, "class \0 "}, {24, octets({0x20, 0, 0x20})}},
         true},
        {"no Proxy-State", {{18, "hello"}}, {}, false},
        {"last of 21 octets", {{33, ours}, {33, ours.substr(0, 21)}}, {}, false},
        {"last of 23 octets", {{33, ours + "!"}}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = decoded(datagram(2, 77, auth, c.attrs));
        ProxyStruct ps;
        std::unique_ptr<RadiusPacket> reply = handleProxyResponse(server, response.get(), &ps);
        if (!c.ok) {
            EXPECT_EQ(reply, nullptr);
            continue;
        }
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->getCode(), 2u);
        EXPECT_EQ(uint8_t(reply->getIdentifier()), 77);
        EXPECT_EQ(std::string(reply->getAuthenticator(), 16), auth);
        EXPECT_EQ(ntohl(ps.nasAddress), 0x7F010203u);
        EXPECT_EQ(ntohs(ps.nasPort), 0x0714);
        EXPECT_EQ(std::string(ps.authenticator, 16), ours.substr(6));
        ASSERT_EQ(reply->packAttributes(), 1);
        const std::string wire(reply->getPayload(), reply->getPacketLength());
        EXPECT_EQ(attrsToWire(wireAttrs(wire)), attrsToWire(c.relayed));
    }
    EXPECT_NE(serverLogCapture.str().find("Proxy-State of 21 octets"), std::string::npos);
}

TEST_F(ProxyTest, ResponseAuthenticatorIsCheckedUnderTheRemoteSecret) {
    const std::string requestAuth = authOf(40);
    const std::string good =
        sign(datagram(2, 5, std::string(16, '\0'), {{18, "ok"}, {33, "state"}}), requestAuth,
             kRemoteSecret);
    struct Case {
        const char* name;
        std::string wire;
        std::string auth;
        std::string secret;
        int verified;
    } cases[] = {
        {"signed as RFC 2865 says", good, requestAuth, kRemoteSecret, 1},
        {"another secret", good, requestAuth, kNasSecret, 0},
        {"secret cut at its NUL", good, requestAuth, "re", 0},
        {"another request authenticator", good, authOf(41), kRemoteSecret, 0},
        {"an attribute changed",
         [&] {
             std::string w = good;
             w[22] ^= 1;
             return w;
         }(),
         requestAuth, kRemoteSecret, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RadiusPacket p(c.wire.data(), uint32_t(c.wire.size()), 0, 0);
        EXPECT_EQ(verifyProxyResponse(&p, c.auth.data(), c.secret.data(), int(c.secret.size())),
                  c.verified);
    }
}

TEST_F(ProxyTest, EchoCopiesProxyStatesAndFramedAddressesInOrder) {
    auto request = decoded(datagram(1, 1, authOf(0),
                                    {{33, "one"},
                                     {8, octets({192, 0, 2, 7})},
                                     {1, "u"},
                                     {33, std::string("two\0 ", 5)},
                                     {8, octets({198, 51, 100, 9})}}));
    RadiusPacket reply(nullptr, 0, 1, 0);
    reply.setCode(2);
    reply.attributes.append(ValuePair::makeVP(*dictionary, 18, "first", 5, 0, 0, 1));
    echoProxyState(request.get(), &reply);
    echoIP(request.get(), &reply);
    ASSERT_EQ(reply.packAttributes(), 1);
    const std::string wire(reply.getPayload(), reply.getPacketLength());
    EXPECT_EQ(attrsToWire(wireAttrs(wire)), attrsToWire({{18, "first"},
                                                         {33, "one"},
                                                         {33, std::string("two\0 ", 5)},
                                                         {8, octets({192, 0, 2, 7})},
                                                         {8, octets({198, 51, 100, 9})}}));
}

// ---- the relay through the dispatcher ---------------------------------------------------------

class RelayTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        clientTable.entries.insert(new ClientEntry("127.0.0.1", "", RWTime(), "nas",
                                                   kNasSecret.c_str(), 'Y', 'Y', 0, RWTime(), 'L'));
        auto* e = new ProxyListEntry("FAR", "127.0.0.2", remoteAuth.port(), remoteAcct.port(), "");
        e->sharedSecret = RWCString(kRemoteSecret.data(), kRemoteSecret.size());
        proxyTable.entries.insert(e);
        // The exits look the subscriber up in the process-wide store: give it no store and a
        // log that outlives every test, whatever an earlier test left in it.
        static ApplicationResource* noStore = new ApplicationResource;
        static logstream* quiet = new logstream;
        ASSERT_EQ(rs.Initialize(*noStore, *quiet), 1);
        savedExit = rexit;
        exits = std::make_unique<RadiusExit>(&server, rs);
        rexit = exits.get();
    }
    void TearDown() override {
        rexit = savedExit;
        ProxyTest::TearDown();
    }

    // The user exit of a point: library and routine, or none when library is null.
    void exitAt(const std::string& point, const char* library, const char* function) {
        configMgr& config = server.Resources().getManager();
        config.setResourceGuessInt((point + "-exit-dll-name").c_str(), library ? library : "", 0);
        config.setResourceGuessInt((point + "-exit-function-name").c_str(),
                                   function ? function : "", 0);
    }

    // A NAS's request through the dispatcher, from the NAS socket.
    void request(const std::string& wire) {
        auto packet = std::make_unique<UDPPacket>();
        std::memcpy(packet->data, wire.data(), wire.size());
        packet->length = int(wire.size());
        packet->sender = inetAddress("127.0.0.1", nas.port());
        EXPECT_EQ(ServerRun(server, *packet, relaySocket.fd()), 0);
    }

    // A remote server's answer to the NAS's request (authenticator nasAuth), as received from
    // the remote server's port for its kind, through the dispatcher.
    void answer(const std::string& wire) {
        auto packet = std::make_unique<UDPPacket>();
        std::memcpy(packet->data, wire.data(), wire.size());
        packet->length = int(wire.size());
        packet->sender =
            inetAddress("127.0.0.2", wire[0] == 5 ? remoteAcct.port() : remoteAuth.port());
        EXPECT_EQ(ServerRun(server, *packet, relaySocket.fd()), 0);
    }

    // An answer counts only for a request forwarded to the server: the NAS's Access-Request
    // with this identifier goes out first (an Accounting-Response's request is the test's own).
    std::string remoteAnswer(uint8_t code, uint8_t id, const std::vector<Attr>& attrs,
                             const std::string& signedWith) {
        if (code != 5) {
            request(datagram(1, id, nasAuth, {{1, "eve@far"}}));
            EXPECT_TRUE(remoteAuth.receive()) << "the Access-Request was forwarded";
        }
        return sign(datagram(code, id, std::string(16, '\0'), attrs), nasAuth, signedWith);
    }

    Udp nas{"127.0.0.1"};
    Udp relaySocket{"127.0.0.1"};
    Udp remoteAuth{"127.0.0.2"};
    Udp remoteAcct{"127.0.0.2"};
    const std::string nasAuth = authOf(90);
    std::unique_ptr<RadiusExit> exits;
    RadiusExit* savedExit = nullptr;
};

TEST_F(RelayTest, VerifiedAnswersReachTheNasSignedForItWithoutOurProxyState) {
    const std::string ours = proxyStateOf("127.0.0.1", nas.port(), nasAuth);
    const std::string hurl = vsa(2352, 27, "http://portal.example/ ");
    for (uint8_t code : {2, 3, 11}) {
        SCOPED_TRACE("code " + std::to_string(code));
        const std::vector<Attr> attrs = {{33, "A-from-nas"}, {18, "hi "}, {26, hurl}, {33, ours}};
        answer(remoteAnswer(code, code + 20, attrs, kRemoteSecret));
        sockaddr_in from{};
        const auto got = nas.receive(5000, &from);
        ASSERT_TRUE(got);
        EXPECT_EQ(ntohs(from.sin_port), relaySocket.port());
        EXPECT_EQ(uint8_t((*got)[0]), code);
        EXPECT_EQ(uint8_t((*got)[1]), code + 20);
        EXPECT_EQ(got->substr(4, 16), signature(*got, nasAuth, kNasSecret))
            << "Response Authenticator over the NAS's request authenticator and secret";
        // Our Message-Authenticator for the NAS first; the NAS's own Proxy-State comes back
        // where ours stood.
        EXPECT_EQ(attrsToWire(wireAttrs(*got)),
                  attrsToWire(
                      {{80, testsupport::messageAuthenticatorOf(*got, 22, nasAuth, kNasSecret)},
                       {18, "hi "},
                       {26, hurl},
                       {33, "A-from-nas"}}));
    }
}

TEST_F(RelayTest, ForgedOrStatelessAnswersAreDropped) {
    const std::string ours = proxyStateOf("127.0.0.1", nas.port(), nasAuth);
    // Signed with another secret, over another authenticator, or altered after signing.
    answer(remoteAnswer(2, 1, {{18, "forged"}, {33, ours}}, "guessed"));
    answer(sign(datagram(2, 2, std::string(16, '\0'), {{18, "forged"}, {33, ours}}), authOf(1),
                kRemoteSecret));
    {
        std::string w = remoteAnswer(2, 3, {{18, "forged"}, {33, ours}}, kRemoteSecret);
        w[22] = 'F';
        answer(w);
    }
    // A Proxy-State that is not ours to read, or none.
    answer(remoteAnswer(2, 4, {{33, ours.substr(0, 21)}}, kRemoteSecret));
    answer(remoteAnswer(2, 5, {{18, "stateless"}}, kRemoteSecret));
    // An Accounting-Response to no request we forwarded, and one signed over the NAS's
    // authenticator instead of the one our forward carried.
    answer(sign(datagram(5, 6, std::string(16, '\0'), {{33, ours}}), authOf(2), kRemoteSecret));
    const std::vector<Attr> acct = {{1, "eve@far"}, {40, octets({0, 0, 0, 2})}};
    const std::string acctRequest =
        sign(datagram(4, 7, std::string(16, '\0'), acct), std::string(16, '\0'), kNasSecret);
    request(acctRequest);
    const auto forwarded = remoteAcct.receive();
    ASSERT_TRUE(forwarded);
    const std::string acctState = proxyStateOf("127.0.0.1", nas.port(), acctRequest.substr(4, 16));
    answer(sign(datagram(5, 7, std::string(16, '\0'), {{18, "wrong"}, {33, acctState}}),
                acctRequest.substr(4, 16), kRemoteSecret));
    // The same answer signed over our forward's authenticator is the one that gets through.
    answer(sign(datagram(5, 7, std::string(16, '\0'), {{18, "right"}, {33, acctState}}),
                forwarded->substr(4, 16), kRemoteSecret));
    const auto got = nas.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(uint8_t((*got)[1]), 7) << "only the verified Accounting-Response got through";
    EXPECT_EQ(uint8_t((*got)[0]), 5);
    EXPECT_EQ(got->substr(4, 16), signature(*got, acctRequest.substr(4, 16), kNasSecret));
    EXPECT_EQ(attrsToWire(wireAttrs(*got)), attrsToWire({{18, "right"}}));
    const std::string log = serverLogCapture.str();
    EXPECT_NE(log.find("bad authenticator"), std::string::npos) << log;
    EXPECT_NE(log.find("No proxy state attribute"), std::string::npos) << log;
}

// Message-Authenticators across the relay: the forward carries one made with the remote
// server's secret (an Accounting-Request's over a zero authenticator field, when the NAS sent
// one); the remote server's answer is taken only when its own is right, and the NAS gets ours.
TEST_F(RelayTest, MessageAuthenticatorsAreRemadeForEachHop) {
    using testsupport::messageAuthenticatorOf;
    const std::string zeros(16, '\0');
    const std::string ours = proxyStateOf("127.0.0.1", nas.port(), nasAuth);
    for (const bool forged : {false, true}) {
        SCOPED_TRACE(forged ? "remote answer's value forged" : "remote answer signed");
        const uint8_t id = forged ? 41 : 40;
        // The NAS signs its request; the forward is signed anew for the remote server.
        std::string nasRequest = datagram(1, id, nasAuth, {{80, zeros}, {1, "eve@far"}});
        nasRequest.replace(22, 16, messageAuthenticatorOf(nasRequest, 22, nasAuth, kNasSecret));
        request(nasRequest);
        const auto forwarded = remoteAuth.receive();
        ASSERT_TRUE(forwarded);
        ASSERT_EQ(wireAttrs(*forwarded).front().type, 80);
        EXPECT_EQ(forwarded->substr(22, 16),
                  messageAuthenticatorOf(*forwarded, 22, nasAuth, kRemoteSecret));

        // The remote server's answer: its Response Authenticator right in both cases.
        std::string answerWire = datagram(2, id, zeros, {{18, "ok"}, {80, zeros}, {33, ours}});
        answerWire.replace(26, 16, messageAuthenticatorOf(answerWire, 26, nasAuth, kRemoteSecret));
        if (forged) answerWire[30] ^= 1;
        answer(sign(answerWire, nasAuth, kRemoteSecret));
        const auto got = nas.receive(forged ? 0 : 5000);
        if (forged) {
            EXPECT_FALSE(got) << "an answer whose Message-Authenticator is wrong is not relayed";
            EXPECT_NE(serverLogCapture.str().find("bad authenticator from remote server"),
                      std::string::npos)
                << serverLogCapture.str();
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->substr(4, 16), signature(*got, nasAuth, kNasSecret));
        EXPECT_EQ(attrsToWire(wireAttrs(*got)),
                  attrsToWire(
                      {{80, messageAuthenticatorOf(*got, 22, nasAuth, kNasSecret)}, {18, "ok"}}));
    }

    // Accounting: signed by the NAS, so signed for the remote server, over a zero field, and
    // the Request Authenticator computed after it.
    std::string acct =
        datagram(4, 42, zeros, {{80, zeros}, {1, "eve@far"}, {40, octets({0, 0, 0, 1})}});
    acct.replace(22, 16, messageAuthenticatorOf(acct, 22, zeros, kNasSecret));
    request(sign(acct, zeros, kNasSecret));
    const auto forwarded = remoteAcct.receive();
    ASSERT_TRUE(forwarded);
    ASSERT_EQ(wireAttrs(*forwarded).front().type, 80);
    EXPECT_EQ(forwarded->substr(22, 16),
              messageAuthenticatorOf(*forwarded, 22, zeros, kRemoteSecret));
    EXPECT_EQ(forwarded->substr(4, 16), signature(*forwarded, zeros, kRemoteSecret));
    // Not signed by the NAS: forwarded without one.
    request(sign(datagram(4, 43, zeros, {{1, "eve@far"}, {40, octets({0, 0, 0, 1})}}), zeros,
                 kNasSecret));
    const auto plain = remoteAcct.receive();
    ASSERT_TRUE(plain);
    EXPECT_NE(wireAttrs(*plain).front().type, 80);
    for (const Attr& a : wireAttrs(*plain)) EXPECT_NE(a.type, 80);
}

TEST_F(RelayTest, AnswersFromUnknownServersOrForUnknownNasesAreDropped) {
    // For a NAS we never forwarded a request for (and that is not in the clients table).
    answer(
        remoteAnswer(2, 1, {{33, proxyStateOf("127.0.0.9", nas.port(), nasAuth)}}, kRemoteSecret));
    // From an address that is no remote server (the NAS itself).
    {
        auto packet = std::make_unique<UDPPacket>();
        const std::string w = remoteAnswer(2, 2,
                                           {{33, proxyStateOf("127.0.0.1", nas.port(), nasAuth)}},
                                           kRemoteSecret);
        std::memcpy(packet->data, w.data(), w.size());
        packet->length = int(w.size());
        packet->sender = inetAddress("127.0.0.1", 1812);
        ServerRun(server, *packet, relaySocket.fd());
    }
    answer(
        remoteAnswer(2, 3, {{33, proxyStateOf("127.0.0.1", nas.port(), nasAuth)}}, kRemoteSecret));
    const auto got = nas.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(uint8_t((*got)[1]), 3);
    // For a NAS that left the clients table after its request went out.
    const std::string late =
        remoteAnswer(2, 4, {{33, proxyStateOf("127.0.0.1", nas.port(), nasAuth)}}, kRemoteSecret);
    clientTable.entries.clearAndDestroy();
    answer(late);
    // The dispatcher ran here and has returned: a relay would be in the NAS's socket now.
    EXPECT_FALSE(nas.receive(0));
    const std::string log = serverLogCapture.str();
    EXPECT_NE(log.find("bad authenticator from remote server: 127.0.0.2 port " +
                       std::to_string(remoteAuth.port()) + " (code 2, id 1)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Unknown client for proxy response: 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("Response packet received from unknown RADIUS server: 127.0.0.1"),
              std::string::npos)
        << log;
}

}  // namespace

namespace {

TEST_F(RelayTest, ProxyPostAuthExitMayDropOrRewriteTheRelayedAnswer) {
    const std::string ours = proxyStateOf("127.0.0.1", nas.port(), nasAuth);
    // A failing exit: nothing is relayed.
    exitAt("proxy-post-auth", RAD_EXIT_LIB_EXIT_REJECT, "rejectExit");
    answer(remoteAnswer(2, 1, {{18, "dropped"}, {33, ours}}, kRemoteSecret));
    // An exit that rewrites the answer and says to send it as it stands: the rewrite reaches
    // the NAS under our identifier and authenticator, signed for it.
    exitAt("proxy-post-auth", RAD_EXIT_LIB_EXIT_STOP, "stopExit");
    answer(remoteAnswer(2, 2, {{18, "hello"}, {33, ours}}, kRemoteSecret));
    const auto got = nas.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(uint8_t((*got)[1]), 2);
    EXPECT_EQ(got->substr(4, 16), signature(*got, nasAuth, kNasSecret));
    // Its Message-Authenticator is made for the rewritten answer, after the exit.
    EXPECT_EQ(attrsToWire(wireAttrs(*got)),
              attrsToWire({{80, testsupport::messageAuthenticatorOf(*got, 22, nasAuth, kNasSecret)},
                           {18, "ZZZZZ"}}));
    exitAt("proxy-post-auth", nullptr, nullptr);
}

TEST_F(RelayTest, ProxyPreAuthAndProxyAcctExitsDecideBeforeForwarding) {
    const std::string auth = authOf(7);
    // A failing proxy-pre-auth exit: the NAS is answered with a reject, nothing is forwarded.
    exitAt("proxy-pre-auth", RAD_EXIT_LIB_EXIT_REJECT, "rejectExit");
    request(datagram(1, 31, auth, {{1, "eve@far"}, {2, hidePassword("pw", kNasSecret, auth)}}));
    const auto reject = nas.receive();
    ASSERT_TRUE(reject);
    EXPECT_EQ(uint8_t((*reject)[0]), 3);
    EXPECT_EQ(uint8_t((*reject)[1]), 31);
    EXPECT_EQ(reject->substr(4, 16), signature(*reject, auth, kNasSecret));
    exitAt("proxy-pre-auth", nullptr, nullptr);
    request(datagram(1, 32, auth, {{1, "eve@far"}, {2, hidePassword("pw", kNasSecret, auth)}}));
    const auto forwarded = remoteAuth.receive();
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(uint8_t((*forwarded)[1]), 32) << "the rejected request was not forwarded";

    // A failing proxy-acct exit: no answer, nothing forwarded.
    const std::vector<Attr> acct = {{1, "eve@far"}, {40, octets({0, 0, 0, 2})}};
    exitAt("proxy-acct", RAD_EXIT_LIB_EXIT_REJECT, "rejectExit");
    request(sign(datagram(4, 41, std::string(16, '\0'), acct), std::string(16, '\0'), kNasSecret));
    exitAt("proxy-acct", nullptr, nullptr);
    request(sign(datagram(4, 42, std::string(16, '\0'), acct), std::string(16, '\0'), kNasSecret));
    const auto acctForwarded = remoteAcct.receive();
    ASSERT_TRUE(acctForwarded);
    EXPECT_EQ(uint8_t((*acctForwarded)[1]), 42);
    EXPECT_EQ(acctForwarded->substr(4, 16),
              signature(*acctForwarded, std::string(16, '\0'), kRemoteSecret));
}

}  // namespace
