// Message-Authenticator: HMAC-MD5 against the RFC 2202 vectors, the check of received packets
// against OpenSSL's HMAC as the reference, and the signing of packets being built.
#include <gtest/gtest.h>

#include <string>

#include "MessageAuthenticator.h"
#include "RadiusPacket.h"
#include "hmac_oracle.h"
#include "protocol_support.h"

namespace {

using prot::hex;
using prot::unhex;
using testsupport::hmacMd5;
using testsupport::messageAuthenticatorOf;

std::string attr(uint8_t type, const std::string& value) {
    return std::string(1, char(type)) + char(value.size() + 2) + value;
}

// A packet of code with the authenticator and attributes, its Length set.
std::string packet(uint8_t code, const std::string& authenticator, const std::string& attrs) {
    std::string p(1, char(code));
    p += char(0x2a);
    const size_t length = 20 + attrs.size();
    p += char(length >> 8);
    p += char(length & 0xff);
    return p + authenticator + attrs;
}

MessageAuthenticatorCheck check(const std::string& p, const char* authenticator,
                                const std::string& secret) {
    return checkMessageAuthenticator(p.data(), uint32_t(p.size()), authenticator, secret.data(),
                                     secret.size());
}

}  // namespace

TEST(HmacMd5, Rfc2202Vectors) {
    struct Case {
        std::string key, data, digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        // A key longer than the 64-octet block is hashed first.
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const Case& c : cases) {
        char out[16];
        hmac_md5(out, c.key.data(), c.key.size(), c.data.data(), c.data.size());
        EXPECT_EQ(hex(out, 16), c.digest) << c.data;
        EXPECT_EQ(hex(hmacMd5(c.key, c.data)), c.digest) << "the reference itself";
    }
}

// The key's padded blocks are kept for the key used last: another key of the same length, an
// empty one, and the first one again each sign with their own.
TEST(HmacMd5, KeysInTurn) {
    const std::string data = "what do ya want for nothing?";
    for (const std::string& key :
         {std::string("Jefe"), std::string("Jeff"), std::string("Jefe"), std::string(),
          std::string(65, 'k'), std::string(65, 'l'), std::string("Jeff")}) {
        char out[16];
        hmac_md5(out, key.data(), key.size(), data.data(), data.size());
        EXPECT_EQ(hex(out, 16), hex(hmacMd5(key, data))) << key;
    }
}

// Received packets: what the check says of the right value and of each way it can be wrong.
TEST(MessageAuthenticator, ReceivedPacketsTable) {
    const std::string secret = "xyzzy5461";
    const std::string auth = unhex("0f403f9473978057bd83d5cb98f4227a");
    const std::string name = attr(1, "nemo");
    const std::string port = attr(5, std::string("\0\0\0\3", 4));
    // An Access-Request whose value at offset 20 + 6 + 2 is signed as RFC 3579 says.
    auto signedRequest = [&](const std::string& before, const std::string& after) {
        std::string p = packet(1, auth, before + attr(80, std::string(16, '\0')) + after);
        const size_t at = 20 + before.size() + 2;
        p.replace(at, 16, messageAuthenticatorOf(p, at, auth, secret));
        return p;
    };
    const std::string good = signedRequest(name, port);
    std::string forged = good;
    forged[20 + name.size() + 2] ^= 1;
    std::string otherAttr = good;
    otherAttr[22] ^= 0x20;  // "nemo" becomes "Nemo" after signing
    const std::string shortValue = packet(1, auth, name + attr(80, std::string(15, 'x')) + port);
    const std::string longValue = packet(1, auth, name + attr(80, std::string(17, 'x')) + port);
    const std::string twice = [&] {
        // Both copies carry the value right for a packet with one of them.
        std::string p = packet(1, auth, name + attr(80, std::string(16, '\0')) + port);
        const std::string v = messageAuthenticatorOf(p, 28, auth, secret);
        return packet(1, auth, name + attr(80, v) + port + attr(80, v));
    }();
    const std::string none = packet(1, auth, name + port);
    // An Accounting-Request signs over a zero authenticator field, then gets its own.
    const std::string acct = [&] {
        std::string p = packet(4, std::string(16, '\0'), attr(80, std::string(16, '\0')) + name);
        p.replace(22, 16, messageAuthenticatorOf(p, 22, std::string(16, '\0'), secret));
        p.replace(4, 16, unhex("00112233445566778899aabbccddeeff"));
        return p;
    }();
    const std::string zeros(16, '\0');

    struct Case {
        const char* what;
        const std::string& p;
        const char* authenticator;
        std::string secret;
        MessageAuthenticatorCheck expected;
    } cases[] = {
        {"signed", good, nullptr, secret, MessageAuthenticatorCheck::Valid},
        {"signed, checked with the field given", good, auth.data(), secret,
         MessageAuthenticatorCheck::Valid},
        {"other secret", good, nullptr, "xyzzy5462", MessageAuthenticatorCheck::Wrong},
        {"value forged", forged, nullptr, secret, MessageAuthenticatorCheck::Wrong},
        {"another attribute changed", otherAttr, nullptr, secret, MessageAuthenticatorCheck::Wrong},
        {"value of 15 octets", shortValue, nullptr, secret, MessageAuthenticatorCheck::BadLength},
        {"value of 17 octets", longValue, nullptr, secret, MessageAuthenticatorCheck::BadLength},
        {"two of them", twice, nullptr, secret, MessageAuthenticatorCheck::Repeated},
        {"none", none, nullptr, secret, MessageAuthenticatorCheck::Absent},
        {"accounting, zero field", acct, zeros.data(), secret, MessageAuthenticatorCheck::Valid},
        {"accounting, field as sent", acct, nullptr, secret, MessageAuthenticatorCheck::Wrong},
    };
    for (const Case& c : cases)
        EXPECT_EQ(int(check(c.p, c.authenticator, c.secret)), int(c.expected)) << c.what;

    // The walk stops at an attribute whose length octet does not fit the packet: when that one
    // is of type 80, the sender did send one and it is damaged, never absent.
    const std::string tail = name + port;
    const struct {
        const char* what;
        std::string p;
        MessageAuthenticatorCheck expected;
    } broken[] = {
        {"cut inside it", good.substr(0, 20 + name.size() + 10),
         MessageAuthenticatorCheck::Damaged},
        {"length octet 0", packet(1, auth, tail + std::string("\x50\x00", 2)),
         MessageAuthenticatorCheck::Damaged},
        {"length octet 1", packet(1, auth, tail + std::string("\x50\x01", 2)),
         MessageAuthenticatorCheck::Damaged},
        {"length 18, 8 octets left", packet(1, auth, tail + "\x50\x12" + std::string(8, 'x')),
         MessageAuthenticatorCheck::Damaged},
        {"type octet alone", packet(1, auth, tail + "\x50"), MessageAuthenticatorCheck::Damaged},
        {"a right one, then a damaged one", good + std::string("\x50\x00", 2),
         MessageAuthenticatorCheck::Repeated},
        {"another attribute cut", packet(1, auth, tail + "\x12\x12" + "abc"),
         MessageAuthenticatorCheck::Absent},
        {"another attribute, length 0", packet(1, auth, tail + std::string("\x12\x00", 2)),
         MessageAuthenticatorCheck::Absent},
    };
    for (const auto& c : broken)
        EXPECT_EQ(int(check(c.p, nullptr, secret)), int(c.expected)) << c.what;
    std::string cutCopy = broken[0].p;
    EXPECT_FALSE(signMessageAuthenticator(cutCopy.data(), uint32_t(cutCopy.size()), nullptr,
                                          secret.data(), secret.size()))
        << "nothing is written into a damaged one";
}

// A packet being built: the attribute goes first, whatever the list held, and its value is
// the reference HMAC over the encoded packet with the authenticator as it stands; the Response
// Authenticator computed after it covers it.
TEST(MessageAuthenticator, AnswerSignedFirstThenResponseAuthenticator) {
    prot::ProjectDictionary d;
    ASSERT_EQ(d.loaded, 1);
    const std::string secret = "s3cret";
    const std::string requestAuth = unhex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0");
    RadiusPacket reply(nullptr, 0, 1);
    reply.setPacketHeader(RAD_AUTHENTICATION_ACCEPT, 9, requestAuth.data());
    reply.attributes.insert(ValuePair::makeVP(d.dict, RAD_SESSION_TIMEOUT, 3600, 0, 0, 1));
    // One left over from elsewhere (a relayed answer, an exit) is taken out.
    ValuePair* stale = ValuePair::makeVP(d.dict, RAD_MESSAGE_AUTHENTICATOR, 0, 0, 1);
    ASSERT_EQ(stale->attrType, RAD_TYPE_STRING) << "the dictionary knows attribute 80";
    stale->setValue("0123456789abcdef", 16);
    reply.attributes.insert(stale);
    reply.putMessageAuthenticatorFirst();
    ASSERT_EQ(reply.packAttributes(), 1);
    ASSERT_EQ(reply.signMessageAuthenticator(secret.data(), int(secret.size())), 1);
    std::string wire(reply.getPayload(), reply.getPacketLength());
    ASSERT_EQ(wire.size(), 20u + 18 + 6);
    EXPECT_EQ(hex(wire.substr(20, 2)), "5012");
    EXPECT_EQ(hex(wire.substr(38)), hex(attr(27, std::string("\0\0\x0e\x10", 4))));
    EXPECT_EQ(hex(wire.substr(22, 16)), hex(messageAuthenticatorOf(wire, 22, requestAuth, secret)));

    char digest[16];
    reply.calcSignatureDigest(secret.data(), int(secret.size()), digest);
    reply.setAuthenticator(digest);
    wire.assign(reply.getPayload(), reply.getPacketLength());
    // What the NAS checks: the Response Authenticator, then the Message-Authenticator with the
    // request's authenticator in the field.
    EXPECT_EQ(int(checkMessageAuthenticator(wire.data(), uint32_t(wire.size()), requestAuth.data(),
                                            secret.data(), secret.size())),
              int(MessageAuthenticatorCheck::Valid));
    std::string signedOver = wire;
    signedOver.replace(4, 16, requestAuth);
    char expected[16];
    md5_calc(expected, (signedOver + secret).data(), signedOver.size() + secret.size());
    EXPECT_EQ(hex(wire.substr(4, 16)), hex(expected, 16));

    // Without one, signing does nothing and says so.
    reply.dropMessageAuthenticators();
    ASSERT_EQ(reply.packAttributes(), 1);
    EXPECT_EQ(reply.getPacketLength(), 26u);
    EXPECT_EQ(reply.signMessageAuthenticator(secret.data(), int(secret.size())), 0);
}
