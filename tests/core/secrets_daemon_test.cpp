// The running daemon deciding on secrets: every octet of a CHAP response, a PAP password and
// an Accounting-Request authenticator counts, and with log-all-packets the server log keeps no
// octet of a password or a CHAP exchange.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core_support.h"

using namespace coretest;

namespace {

const std::string kSecret = "xyzzy5461";
const std::string kPassword = "arctangent";

std::string flipped(std::string s, size_t at) {
    s[at] = char(s[at] ^ 0x01);
    return s;
}

std::string randomOctets(size_t n) {
    static std::mt19937 rng{std::random_device{}()};
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

// CHAP-Password for chapId over challenge, the response then changed by change.
std::string chapValue(uint8_t chapId, const std::string& password, const std::string& challenge) {
    const std::string id(1, char(chapId));
    return id + md5(id + password + challenge);
}

// An Accounting-Request signed with secret (RFC 2866), the authenticator then changed at
// octet flip when flip is below 16.
std::string accountingRequest(uint8_t id, const std::string& attrs, size_t flip = 16) {
    Datagram q;
    q.code = 4;
    q.id = id;
    q.authenticator = std::string(16, '\0');
    q.attrs = attrs;
    std::string wire = q.bytes();
    std::string auth = md5(wire + kSecret);
    if (flip < 16) auth = flipped(auth, flip);
    return wire.replace(4, 16, auth);
}

std::string attr(uint8_t type, const std::string& value) {
    return std::string(1, char(type)) + char(value.size() + 2) + value;
}
std::string attrInt(uint8_t type, uint32_t v) {
    return attr(type, std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)});
}

RAD_SUITE_LABELS(SecretsDaemon, "daemon");

class SecretsDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        d.authattributes("2 0 6 P R 1\n");
        d.usersFile({{"NEMO@LOCAL", kPassword + " 0 2 0"}});
    }
    Daemon d{"core-secrets"};
};

TEST_F(SecretsDaemon, EveryOctetOfAChapResponsePasswordOrAccountingAuthenticatorCounts) {
    ASSERT_TRUE(d.start()) << d.serverLog();
    enum Kind { Chap, ChapOwnChallenge, Pap, Acct };
    struct Case {
        const char* name;
        Kind kind;
        std::string secretValue;  // PAP: the password sent
        size_t flip;              // CHAP and accounting: the octet changed (16: none)
        int answer;               // code, or 0 for none
    };
    const Case cases[] = {
        {"CHAP over the authenticator", Chap, kPassword, 16, 2},
        {"CHAP, first octet of the response wrong", Chap, kPassword, 0, 3},
        {"CHAP, last octet of the response wrong", Chap, kPassword, 15, 3},
        {"CHAP with CHAP-Challenge", ChapOwnChallenge, kPassword, 16, 2},
        {"CHAP with CHAP-Challenge, last octet wrong", ChapOwnChallenge, kPassword, 15, 3},
        {"PAP", Pap, kPassword, 16, 2},
        {"PAP, last character wrong", Pap, "arctangenu", 16, 3},
        {"PAP, first character wrong", Pap, "brctangent", 16, 3},
        {"PAP, a prefix of the password", Pap, "arctangen", 16, 3},
        {"PAP, the password and more", Pap, "arctangent!", 16, 3},
        {"PAP, empty", Pap, "", 16, 3},
        {"accounting", Acct, "", 16, 5},
        {"accounting, first authenticator octet wrong", Acct, "", 0, 0},
        {"accounting, last authenticator octet wrong", Acct, "", 15, 0},
    };
    uint8_t id = 0;
    size_t refusedAccounting = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string wire;
        ++id;
        if (c.kind == Acct) {
            wire = accountingRequest(
                id, attr(1, "nemo") + attrInt(40, 1) + attr(44, "S-" + std::to_string(id)), c.flip);
            if (c.answer == 0) ++refusedAccounting;
        } else {
            Datagram q;
            q.id = id;
            q.authenticator = randomOctets(16);
            q.attr(1, "nemo");
            if (c.kind == Pap) {
                q.password(c.secretValue, kSecret);
            } else {
                const std::string challenge = c.kind == Chap ? q.authenticator : randomOctets(16);
                std::string chap = chapValue(7, c.secretValue, challenge);
                if (c.flip < 16) chap = flipped(chap, 1 + c.flip);
                q.attr(3, chap);
                if (c.kind == ChapOwnChallenge) q.attr(60, challenge);
            }
            wire = q.bytes();
        }
        const auto reply = exchange(d.port(), wire, c.answer ? 5000 : 1500);
        ASSERT_EQ(reply.has_value(), c.answer != 0) << d.serverLog();
        if (reply) {
            EXPECT_EQ(uint8_t((*reply)[0]), c.answer);
        }
    }
    EXPECT_EQ(countOf(d.serverLog(), "Accounting Packet with bad Authenticator from [127.0.0.1]"),
              refusedAccounting)
        << d.serverLog();
}

// Every form a value can take in a log line: the octets, hex in either case, \xHH escapes.
std::vector<std::string> printedForms(const std::string& octets) {
    std::string upper = hex(octets), escaped;
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    for (unsigned char c : octets) {
        char e[8];
        std::snprintf(e, sizeof e, "\\x%02X", c);
        escaped += e;
    }
    return {octets, hex(octets), upper, escaped};
}

// Some 4 octets of value in any of its printed forms, or nothing.
std::string leakOf(const std::string& log, const std::string& value) {
    for (size_t at = 0; at + 4 <= value.size(); ++at)
        for (const std::string& form : printedForms(value.substr(at, 4)))
            if (log.find(form) != std::string::npos) return form;
    return "";
}

TEST_F(SecretsDaemon, LogAllPacketsShowsNoPasswordOrChapOctets) {
    d.set("log-all-packets", "yes");
    ASSERT_TRUE(d.start()) << d.serverLog();

    std::vector<std::string> secrets = {kPassword};
    // PAP, one block and two.
    for (const std::string& password : {kPassword, kPassword + "-longer-than-16"}) {
        Datagram q;
        q.id = uint8_t(10 + password.size());
        q.authenticator = randomOctets(16);
        q.attr(1, "nemo").password(password, kSecret);
        const auto reply = exchange(d.port(), q.bytes(), 5000);
        ASSERT_TRUE(reply) << d.serverLog();
        secrets.push_back(replyAttributes(q.bytes()).find(2)->second);
        secrets.push_back(password);
    }
    // CHAP over the authenticator and over its own challenge.
    for (bool ownChallenge : {false, true}) {
        Datagram q;
        q.id = ownChallenge ? 41 : 40;
        q.authenticator = randomOctets(16);
        const std::string challenge = ownChallenge ? randomOctets(16) : q.authenticator;
        const std::string chap = chapValue(42, kPassword, challenge);
        q.attr(1, "nemo").attr(3, chap);
        if (ownChallenge) q.attr(60, challenge);
        const auto reply = exchange(d.port(), q.bytes(), 5000);
        ASSERT_TRUE(reply) << d.serverLog();
        EXPECT_EQ(uint8_t((*reply)[0]), 2);
        secrets.push_back(chap);
        if (ownChallenge) secrets.push_back(challenge);
    }
    const std::string radclientOut =
        d.radclient("User-Name = nemo\nUser-Password = \"" + kPassword + "\"", kSecret);
    EXPECT_NE(radclientOut.find("Received Access-Accept"), std::string::npos) << radclientOut;

    const std::string log = d.serverLog();
    // Name and length stay: the trace still shows what came in (the readiness probes of the
    // start are among the one-block passwords).
    EXPECT_GE(countOf(log, "User-Password=********(16 octets)"), 2u) << log;
    EXPECT_EQ(countOf(log, "User-Password=********(32 octets)"), 1u) << log;
    EXPECT_EQ(countOf(log, "CHAP-Password=********(17 octets)"), 2u) << log;
    EXPECT_EQ(countOf(log, "CHAP-Challenge=********(16 octets)"), 1u) << log;
    for (const std::string& value : secrets) EXPECT_EQ(leakOf(log, value), "") << hex(value);
    EXPECT_EQ(leakOf(d.catalogueLog(), kPassword), "");
}

TEST_F(SecretsDaemon, AnUnknownAcctStatusTypeIsNamedAsSuch) {
    ASSERT_TRUE(d.start()) << d.serverLog();
    struct Case {
        const char* name;
        std::string status;
        const char* logged;
    };
    const char* k99 = "Accounting-Request with unknown Acct-Status-Type 99 from [127.0.0.1]";
    const char* kNone = "Accounting-Request without Acct-Status-Type from [127.0.0.1]";
    const Case cases[] = {
        {"unknown value", attrInt(40, 99), k99},
        {"none", "", kNone},
        {"not 4 octets", attr(40, "\x01"), kNone},
        // The first occurrence is what counts: no Start behind an unknown value.
        {"unknown value, then Start", attrInt(40, 99) + attrInt(40, 1), k99},
        {"Start, then an unknown value", attrInt(40, 1) + attrInt(40, 99), nullptr},
        {"highest value, unsigned", attrInt(40, 0xFFFFFFFFU),
         "Accounting-Request with unknown Acct-Status-Type 4294967295 from [127.0.0.1]"},
    };
    uint8_t id = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply =
            exchange(d.port(), accountingRequest(++id, attr(1, "nemo") + c.status), 5000);
        ASSERT_TRUE(reply) << d.serverLog();
        EXPECT_EQ(uint8_t((*reply)[0]), 5);
    }
    const std::string log = d.serverLog();
    std::map<std::string, size_t> expected;
    for (const Case& c : cases)
        if (c.logged) ++expected[c.logged];
    for (const auto& [line, count] : expected)
        EXPECT_EQ(countOf(log, line), count) << line << "\n" << log;
    EXPECT_EQ(countOf(log, "with unknown Acct-Status-Type"), 3u) << "a Start first is a Start\n"
                                                                 << log;
}

}  // namespace
