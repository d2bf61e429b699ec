#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "RadiusPacket.h"
#include "protocol_support.h"

TEST(Md5, Rfc1321Vectors) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& c : cases) {
        char out[16];
        md5_calc(out, c.in, std::strlen(c.in));
        EXPECT_EQ(prot::hex(out, 16), c.out) << c.in;
    }
}

namespace {

struct Req {
    RadiusPacket p{nullptr, 0, 1};
    Req() { p.setPacketHeader(1, 1, prot::unhex("0f403f9473978057bd83d5cb98f4227a").data()); }
};

}  // namespace

TEST(PasswordHiding, BlockSizesAndRoundTrip) {
    Req r;
    const char* secret = "xyzzy5461";
    char hidden[128], plain[129];
    // RFC 2865 section 7.1: "arctangent" hides to the example's value.
    EXPECT_EQ(r.p.encryptPassword(secret, 9, hidden, 10, "arctangent"), 16);
    EXPECT_EQ(prot::hex(hidden, 16), "0dbe708d93d413ce3196e43f782a0aee");

    std::string p16(16, 'p'), p17(17, 'q'), p128(128, 'r');
    EXPECT_EQ(r.p.encryptPassword(secret, 9, hidden, 16, p16.data()), 16);
    EXPECT_EQ(r.p.encryptPassword(secret, 9, hidden, 17, p17.data()), 32);
    std::memset(plain, 'X', sizeof plain);
    ASSERT_EQ(r.p.decryptPassword(secret, 9, hidden, 32, plain), 1);
    EXPECT_EQ(std::string(plain, 17), p17);
    EXPECT_EQ(std::string(plain + 17, 15), std::string(15, '\0'));  // the NUL padding
    EXPECT_EQ(plain[32], '\0');
    EXPECT_EQ(r.p.encryptPassword(secret, 9, hidden, 128, p128.data()), 128);
    ASSERT_EQ(r.p.decryptPassword(secret, 9, hidden, 128, plain), 1);
    EXPECT_EQ(std::string(plain, 128), p128);
    // Empty hides to one block of NULs.
    EXPECT_EQ(r.p.encryptPassword(secret, 9, hidden, 0, ""), 16);
    ASSERT_EQ(r.p.decryptPassword(secret, 9, hidden, 16, plain), 1);
    EXPECT_EQ(plain[0], '\0');
    // A wrong secret gives a wrong password, not a failure.
    r.p.encryptPassword(secret, 9, hidden, 10, "arctangent");
    ASSERT_EQ(r.p.decryptPassword("xyzzy5462", 9, hidden, 16, plain), 1);
    EXPECT_NE(std::string(plain, 10), "arctangent");
}

TEST(PasswordHiding, RefusesBadLengthsWithoutWriting) {
    Req r;
    char hidden[144] = {};
    char out[200];
    for (int len : {-1, 0, 1, 15, 20, 31, 129, 144}) {
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(r.p.decryptPassword("s", 1, hidden, len, out), 0) << len;
        EXPECT_EQ(out[0], 'X') << len;
    }
    std::string tooLong(129, 'a');
    EXPECT_EQ(r.p.encryptPassword("s", 1, out, 129, tooLong.data()), 0);
    EXPECT_EQ(r.p.encryptPassword("s", 1, out, -1, tooLong.data()), 0);
}

TEST(Authenticators, SignatureAndVectorDigests) {
    Req r;
    // Length 20: the 20 header octets followed by the secret.
    char sig[16], expect[16];
    r.p.calcSignatureDigest("key", 3, sig);
    std::string in = std::string(r.p.getPayload(), 20) + "key";
    md5_calc(expect, in.data(), in.size());
    EXPECT_EQ(prot::hex(sig, 16), prot::hex(expect, 16));

    char v1[16], v2[16], s2[16], n[16];
    r.p.calcVectorDigest("key", 3, v1);
    std::string vin = "key" + std::string(r.p.getAuthenticator(), 16);
    md5_calc(expect, vin.data(), vin.size());
    EXPECT_EQ(prot::hex(v1, 16), prot::hex(expect, 16));
    r.p.getAuthenticator()[5] ^= 1;
    r.p.calcVectorDigest("key", 3, v2);
    r.p.calcSignatureDigest("key", 3, s2);
    EXPECT_NE(prot::hex(v1, 16), prot::hex(v2, 16));
    EXPECT_NE(prot::hex(sig, 16), prot::hex(s2, 16));
    r.p.calcNextDigest("key", 3, v1, n);
    std::string nin = "key" + std::string(v1, 16);
    md5_calc(expect, nin.data(), nin.size());
    EXPECT_EQ(prot::hex(n, 16), prot::hex(expect, 16));
    // A secret holding a NUL counts every octet.
    char a[16], b[16];
    r.p.calcSignatureDigest("k\0x", 3, a);
    r.p.calcSignatureDigest("k\0y", 3, b);
    EXPECT_NE(prot::hex(a, 16), prot::hex(b, 16));
}

TEST(Authenticators, AccountingRequestCheck) {
    // Sign an Accounting-Request as a NAS does (RFC 2866), then check it as the server does.
    prot::ProjectDictionary d;
    RadiusPacket req(nullptr, 0, 1);
    req.setPacketHeader(RAD_ACCOUNTING_REQUEST, 9, nullptr);
    ValuePair* st = ValuePair::makeVP(d.dict, RAD_ACCT_STATUS_TYPE, 0, 0, 1);
    st->setValue(RAD_STATUS_START);
    req.attributes.insert(st);
    req.packAttributes();
    char sig[16];
    req.clearAuthenticator();
    req.calcSignatureDigest("s3cret", 6, sig);
    req.setAuthenticator(sig);

    std::string bytes(req.getPayload(), req.getPacketLength());
    RadiusPacket got(bytes.data(), uint32_t(bytes.size()), 0);
    char saved[16], check[16];
    std::memcpy(saved, got.getAuthenticator(), 16);
    got.clearAuthenticator();
    got.calcSignatureDigest("s3cret", 6, check);
    EXPECT_EQ(std::memcmp(saved, check, 16), 0);
    got.calcSignatureDigest("wrong", 5, check);
    EXPECT_NE(std::memcmp(saved, check, 16), 0);

    // The check the server makes leaves the packet as it came.
    std::string sent(req.getPayload(), req.getPacketLength());
    RadiusPacket as(sent.data(), uint32_t(sent.size()), 0);
    const std::string before = sent;
    EXPECT_TRUE(as.accountingAuthenticatorValid("s3cret", 6));
    EXPECT_EQ(sent, before);
    EXPECT_FALSE(as.accountingAuthenticatorValid("wrong", 5));
    EXPECT_FALSE(as.accountingAuthenticatorValid(nullptr, 0));
    sent[sent.size() - 1] ^= 1;  // the status value: signed no more
    EXPECT_FALSE(as.accountingAuthenticatorValid("s3cret", 6));
}
