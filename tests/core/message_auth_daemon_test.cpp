// Message-Authenticator through the running daemon: requests that carry one are checked
// (forged, cut, repeated ones dropped with a warning), a NAS marked in the clients file must
// send one, and every answer to an Access-Request carries one first; radclient and pyrad, which
// compute their own, are the independent ends.
#include <gtest/gtest.h>

#include "core_support.h"
#include "hmac_oracle.h"
#include "wait_for.h"

using namespace coretest;
using testsupport::messageAuthenticatorOf;
using testsupport::waitFor;

namespace {

const std::string kSecret = "xyzzy5461";
const std::string kStrictSecret = "strict-secret";

// An Access-Request of nemo from a NAS with secret, its Message-Authenticator (when given)
// placed after User-Name and signed, then optionally spoilt.
struct Request {
    Datagram d;
    size_t valueAt = 0;  // 0: none

    Request(uint8_t id, const std::string& password, const std::string& secret) {
        d.code = 1;
        d.id = id;
        d.authenticator = md5("request " + std::to_string(id));
        d.attr(1, "nemo");
        attrs(password, secret);
    }
    void attrs(const std::string& password, const std::string& secret) {
        d.password(password, secret).attrIp(4, "127.0.0.1").attrInt(5, 3);
    }
    // Puts a zero Message-Authenticator after User-Name (value length n).
    Request& withMessageAuthenticator(size_t n = 16) {
        const std::string rest = d.attrs.substr(6);
        d.attrs = d.attrs.substr(0, 6);
        valueAt = 20 + d.attrs.size() + 2;
        d.attr(80, std::string(n, '\0'));
        d.attrs += rest;
        return *this;
    }
    std::string signedWith(const std::string& secret) const {
        std::string b = d.bytes();
        if (valueAt)
            b.replace(valueAt, 16, messageAuthenticatorOf(b, valueAt, d.authenticator, secret));
        return b;
    }
};

// An Accounting-Request Start with a Message-Authenticator signed over a zero authenticator
// field, then its Request Authenticator (RFC 2866) over the signed packet.
std::string accountingRequest(uint8_t id, const std::string& secret, bool forge) {
    Datagram d;
    d.code = 4;
    d.id = id;
    d.authenticator = std::string(16, '\0');
    d.attr(80, std::string(16, '\0')).attr(1, "nemo").attrInt(40, 1).attr(44, "ma-session");
    d.attrIp(4, "127.0.0.1").attrInt(5, 3);
    std::string b = d.bytes();
    b.replace(22, 16, messageAuthenticatorOf(b, 22, std::string(16, '\0'), secret));
    if (forge) b[22] ^= 1;
    b.replace(4, 16, md5(b + secret));
    return b;
}

// The answer's Message-Authenticator is its first attribute and right for the request.
void expectSignedFirst(const std::string& reply, const std::string& requestAuth,
                       const std::string& secret) {
    ASSERT_GE(reply.size(), 38u);
    EXPECT_EQ(uint8_t(reply[20]), 80);
    EXPECT_EQ(uint8_t(reply[21]), 18);
    EXPECT_EQ(hex(reply.substr(22, 16)),
              hex(messageAuthenticatorOf(reply, 22, requestAuth, secret)));
    EXPECT_TRUE(replySigned(reply, requestAuth, secret));
}

RAD_SUITE_LABELS(MessageAuthDaemon, "daemon");

class MessageAuthDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        d.clients("127.0.0.1   localhost   0   loopback   " + kSecret +
                  "   Y   Y   0\n"
                  "127.0.0.3   strict-nas  0   strict     " +
                  kStrictSecret + "   Y   Y   0   require-message-authenticator\n");
        d.authattributes("2 0 6 P R 1\n");
        d.usersFile({{"NEMO@LOCAL", "arctangent 0 2 0"}});
        d.set("kids", "1");
        ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log");
    }
    // A request the daemon answers, sent after the one under test.
    std::string probe() {
        Request r(200 + probes_++ % 50, "arctangent", kSecret);
        return r.signedWith(kSecret);
    }
    Daemon d{"ma-daemon"};
    int probes_ = 0;
};

}  // namespace

TEST_F(MessageAuthDaemon, BadOnesAreDroppedWithAWarningGoodOnesAndNoneAnswered) {
    struct Case {
        const char* what;
        std::string datagram;
        const char* from;
        const char* dropReason;  // null: answered
    };
    auto spoil = [](Request r, const std::string& secret, size_t at) {
        std::string b = r.signedWith(secret);
        b[at] ^= 0x40;
        return b;
    };
    auto twice = [](Request r) {
        r.withMessageAuthenticator();
        r.d.attr(80, std::string(16, '\0'));
        return r.signedWith(kSecret);
    };
    // The last attribute is an 80 whose length octet does not fit what is left of the packet.
    auto damaged = [](uint8_t id, const std::string& secret, const std::string& tail) {
        Request r(id, "arctangent", secret);
        r.d.attrs += tail;
        return r.signedWith(secret);
    };
    const std::string lengthZero("\x50\x00", 2), lengthOne("\x50\x01", 2);
    const std::string cut = std::string("\x50\x12", 2) + "8 octets";
    const char* damage = "damaged Message-Authenticator (its length does not fit the packet)";
    const std::vector<Case> cases = {
        {"none", Request(1, "arctangent", kSecret).signedWith(kSecret), nullptr, nullptr},
        {"signed", Request(2, "arctangent", kSecret).withMessageAuthenticator().signedWith(kSecret),
         nullptr, nullptr},
        {"forged value",
         spoil(Request(3, "arctangent", kSecret).withMessageAuthenticator(), kSecret,
               20 + 6 + 2 + 5),
         nullptr, "wrong Message-Authenticator"},
        {"attribute changed after signing",
         spoil(Request(4, "arctangent", kSecret).withMessageAuthenticator(), kSecret, 22), nullptr,
         "wrong Message-Authenticator"},
        {"signed with another secret",
         Request(5, "arctangent", kSecret).withMessageAuthenticator().signedWith("guessed"),
         nullptr, "wrong Message-Authenticator"},
        {"cut to 15 octets",
         Request(6, "arctangent", kSecret).withMessageAuthenticator(15).signedWith(kSecret),
         nullptr, "Message-Authenticator not 16 octets long"},
        {"two of them", twice(Request(7, "arctangent", kSecret)), nullptr,
         "more than one Message-Authenticator"},
        {"strict NAS, none", Request(8, "arctangent", kStrictSecret).signedWith(kStrictSecret),
         "127.0.0.3", "no Message-Authenticator"},
        {"strict NAS, signed",
         Request(9, "arctangent", kStrictSecret)
             .withMessageAuthenticator()
             .signedWith(kStrictSecret),
         "127.0.0.3", nullptr},
        {"length octet 0", damaged(12, kSecret, lengthZero), nullptr, damage},
        {"length octet 1", damaged(13, kSecret, lengthOne), nullptr, damage},
        {"length 18, cut after 10 octets", damaged(14, kSecret, cut), nullptr, damage},
        {"strict NAS, length octet 0", damaged(15, kStrictSecret, lengthZero), "127.0.0.3", damage},
        {"strict NAS, length octet 1", damaged(16, kStrictSecret, lengthOne), "127.0.0.3", damage},
        {"strict NAS, length 18, cut after 10 octets", damaged(17, kStrictSecret, cut), "127.0.0.3",
         damage},
        {"accounting, signed", accountingRequest(10, kSecret, false), nullptr, nullptr},
        {"accounting, forged", accountingRequest(11, kSecret, true), nullptr,
         "wrong Message-Authenticator"},
    };
    // A sender's drop lines are at most one a second apart (anyone can send these): each
    // case comes a second after the last line it waited for.
    auto lastLine = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.dropReason) {
            EXPECT_TRUE(waitFor(
                [&] {
                    return std::chrono::steady_clock::now() - lastLine > std::chrono::seconds(1);
                },
                std::chrono::seconds(5)));
            EXPECT_EQ(unanswered(d.port(), c.datagram, probe(), c.from), 1);
            const std::string id = " id " + std::to_string(uint8_t(c.datagram[1])) + " dropped: ";
            std::string line;
            int count = 0;
            EXPECT_TRUE(waitFor(
                [&] {
                    count = 0;
                    for (const std::string& l : testsupport::lines(d.serverLog()))
                        if (l.find(id) != std::string::npos) {
                            line = l;
                            ++count;
                        }
                    return count > 0;
                },
                std::chrono::seconds(10)))
                << d.serverLog();
            lastLine = std::chrono::steady_clock::now();
            EXPECT_EQ(count, 1) << d.serverLog();
            EXPECT_NE(line.find(std::string(id) + c.dropReason), std::string::npos) << line;
            EXPECT_NE(line.find("[300] "), std::string::npos) << line;
            continue;
        }
        const auto reply = exchange(d.port(), c.datagram, 5000, c.from);
        ASSERT_TRUE(reply) << d.serverLog();
        const std::string requestAuth = c.datagram.substr(4, 16);
        if (c.datagram[0] == 4) {
            EXPECT_EQ(uint8_t((*reply)[0]), 5);
            EXPECT_EQ(replyAttributes(*reply).count(80), 0u) << "an Accounting-Response has none";
            continue;
        }
        EXPECT_EQ(uint8_t((*reply)[0]), 2);
        expectSignedFirst(*reply, requestAuth, c.from ? kStrictSecret : kSecret);
    }
    // The trace names the reason of a drop.
    EXPECT_NE(d.serverLog().find("(wrong Message-Authenticator"), std::string::npos)
        << d.serverLog();
    EXPECT_NE(d.serverLog().find("user \"nemo\": dropped (damaged Message-Authenticator"),
              std::string::npos)
        << d.serverLog();
}

TEST_F(MessageAuthDaemon, RejectsAndRetransmittedAnswersCarryTheSameSignature) {
    // A reject carries one too; a copy of the request gets the very same octets again.
    const std::string request =
        Request(30, "wrong", kSecret).withMessageAuthenticator().signedWith(kSecret);
    const auto first = exchange(d.port(), request);
    ASSERT_TRUE(first) << d.serverLog();
    EXPECT_EQ(uint8_t((*first)[0]), 3);
    expectSignedFirst(*first, request.substr(4, 16), kSecret);
    const auto again = exchange(d.port(), request);
    ASSERT_TRUE(again);
    EXPECT_EQ(hex(*again), hex(*first));
}

TEST_F(MessageAuthDaemon, RadclientSignsRequestsAndChecksOurAnswers) {
    // radclient computes the request's Message-Authenticator itself and refuses an answer
    // whose own is wrong; for accounting it signs over a zero authenticator field.
    const std::string accept =
        d.radclient("User-Name = nemo, User-Password = arctangent, Message-Authenticator = 0x00",
                    kSecret);
    EXPECT_NE(accept.find("Received Access-Accept"), std::string::npos) << accept;
    EXPECT_NE(accept.find("Message-Authenticator"), std::string::npos) << accept;
    const std::string reject =
        d.radclient("User-Name = nemo, User-Password = wrong, Message-Authenticator = 0x00",
                    kSecret);
    EXPECT_NE(reject.find("Received Access-Reject"), std::string::npos) << reject;
    const std::string acct = d.radclient(
        "User-Name = nemo, Acct-Status-Type = Start, Acct-Session-Id = rc-1, NAS-Port = 3, "
        "Message-Authenticator = 0x00",
        kSecret, "acct");
    EXPECT_NE(acct.find("Received Accounting-Response"), std::string::npos) << acct;
    EXPECT_EQ(d.serverLog().find("dropped: wrong Message-Authenticator"), std::string::npos)
        << d.serverLog();
}

TEST_F(MessageAuthDaemon, PyradRequestSignedWithPythonsHmac) {
    // pyrad builds the request; Python's own HMAC signs it and checks the answer.
    const char* script = R"PY(import sys, socket, hmac, hashlib
from pyrad.dictionary import Dictionary
from pyrad.packet import AuthPacket
d, port, secret = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
p = AuthPacket(code=1, id=77, secret=secret, dict=Dictionary(d))
p["User-Name"] = "nemo"
p["User-Password"] = p.PwCrypt("arctangent")
p["NAS-Port"] = 3
p["Message-Authenticator"] = bytes(16)
raw = bytearray(p.RequestPacket())
at = raw.index(bytes([80, 18]) + bytes(16), 20) + 2
raw[at:at + 16] = hmac.new(secret, bytes(raw), hashlib.md5).digest()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(bytes(raw), ("127.0.0.1", port))
reply = bytearray(s.recv(4096))
print("code=%d" % reply[0])
print("verified=%s" % p.VerifyReply(p.CreateReply(packet=bytes(reply)), bytes(reply)))
print("first=%d" % reply[20])
value = bytes(reply[22:38])
reply[22:38] = bytes(16)
reply[4:20] = raw[4:20]
print("ma=%s" % hmac.compare_digest(value, hmac.new(secret, bytes(reply), hashlib.md5).digest()))
)PY";
    writeFile(d.dir() + "/pyrad.dict", kPyradDictionary);
    writeFile(d.dir() + "/pyrad_ma.py", script);
    const std::string out = d.dir() + "/pyrad_ma.out";
    runCommand({"/usr/bin/python3", d.dir() + "/pyrad_ma.py", d.dir() + "/pyrad.dict",
                std::to_string(d.port()), kSecret},
               out);
    EXPECT_EQ(readFile(out), "code=2\nverified=True\nfirst=80\nma=True\n") << d.serverLog();
}

RAD_SUITE_LABELS(MessageAuthTrace, "daemon");

// With trace-reply the answer is logged as sent: its Message-Authenticator with the value on the
// wire, not the zeros it was packed with before it was signed.
TEST(MessageAuthTrace, TheLoggedAnswerShowsTheValueSent) {
    Daemon d{"ma-trace"};
    d.clients("127.0.0.1   localhost   0   loopback   " + kSecret + "   Y   Y   0\n");
    d.authattributes("2 0 6 P R 1\n");
    d.usersFile({{"NEMO@LOCAL", "arctangent 0 2 0"}});
    d.set("kids", "1");
    d.set("trace-reply", "yes");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log");
    for (const char* password : {"arctangent", "wrong"}) {
        SCOPED_TRACE(password);
        const uint8_t id = password[0] == 'a' ? 1 : 2;
        const auto reply =
            exchange(d.port(),
                     Request(id, password, kSecret).withMessageAuthenticator().signedWith(kSecret));
        ASSERT_TRUE(reply) << d.serverLog();
        ASSERT_EQ(uint8_t((*reply)[20]), 80);
        const std::string sent = reply->substr(22, 16);
        // The answer's line comes just before the request's trace line.
        const std::string traced = " id " + std::to_string(id) + " Access-Request(1) user \"nemo\"";
        std::string answerLine;
        ASSERT_TRUE(waitFor(
            [&] {
                std::string previous;
                for (const std::string& l : testsupport::lines(d.serverLog())) {
                    if (l.find(traced) != std::string::npos) {
                        answerLine = previous;
                        return true;
                    }
                    previous = l;
                }
                return false;
            },
            std::chrono::seconds(10)))
            << d.serverLog();
        ASSERT_NE(answerLine.find("Response packet: Packet-Type="), std::string::npos)
            << answerLine;
        // The logged value, its escapes (\xHH) undone.
        const std::string key = "Message-Authenticator=\"";
        const size_t at = answerLine.find(key);
        ASSERT_NE(at, std::string::npos) << answerLine;
        std::string logged;
        for (size_t i = at + key.size(); i < answerLine.size() && answerLine[i] != '"'; ++i) {
            if (answerLine[i] == '\\' && i + 3 < answerLine.size() && answerLine[i + 1] == 'x') {
                logged += char(std::stoi(answerLine.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                logged += answerLine[i];
            }
        }
        EXPECT_EQ(hex(logged), hex(sent)) << d.serverLog();
    }
}
