// SHA-1 against the FIPS 180 examples and libcrypto.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "libcrypto_oracle.h"
#include "ospa.h"
#include "ospa_internal.h"
#include "test_util.h"

namespace {

// A null object means a one-shot hash: Ospa_sha hashes the text, writes the digest and returns 20.
std::string oneShot(const std::string& text) {
    unsigned char digest[20];
    EXPECT_EQ(Ospa_sha(nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       unsigned(text.size()), digest),
              20);
    return toHex(digest, 20);
}

TEST(Sha1, Fips180Examples) {
    EXPECT_EQ(oneShot("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(oneShot("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // Empty input still gets the padding block and yields the standard empty-message digest.
    EXPECT_EQ(oneShot(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, OneMillionAAbsorbedIn64OctetBlocks) {
    void* sha = nullptr;
    ASSERT_EQ(Ospa_shaInit(&sha, nullptr), 20);
    unsigned char block[64];
    std::memset(block, 'a', sizeof block);
    const unsigned int total = 1000000, full = total / 64;  // 15625 blocks, no tail
    // Absorbing, with a null digest, returns 64; 1000000 is exactly 15625 blocks of 64, so the
    // final call passes length 0 and only pads.
    for (unsigned int i = 0; i < full; ++i) ASSERT_EQ(Ospa_sha(sha, block, 64, nullptr), 64);
    unsigned char digest[20];
    ASSERT_EQ(Ospa_sha(sha, block, total - full * 64, digest), 20);
    EXPECT_EQ(toHex(digest, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    Ospa_dispose(&sha);
}

TEST(Sha1, MatchesLibcryptoOnRandomLengthsWholeAndSplit) {
    const LibCrypto& ssl = LibCrypto::get();
    ASSERT_TRUE(ssl.ok()) << "libcrypto.so.3 (package libssl3) could not be loaded";
    // The fixed seed makes the random data the same on every run.
    std::mt19937 rng(180);
    void* sha = nullptr;
    // Lengths 0 to 300 cross the places where padding changes: remainders from 56 upward need a
    // second padding block, and exact multiples of 64 leave no tail.
    for (unsigned int length = 0; length <= 300; ++length) {
        const Bytes data = randomBytes(rng, length);
        unsigned char expected[20], got[20];
        ssl.sha1(data.data(), data.size(), expected);
        ASSERT_EQ(Ospa_sha(nullptr, data.data(), length, got), 20);
        ASSERT_EQ(toHex(got, 20), toHex(expected, 20)) << "length " << length;

        // Absorb the whole blocks first, then finish with the rest.
        ASSERT_EQ(Ospa_shaInit(&sha, nullptr), 20);
        // Rounds down to whole blocks: length 130 absorbs 128 and finishes with 2; lengths below
        // 64 absorb 0, which still returns 64.
        const unsigned int absorbed = (length / 64) * 64;
        ASSERT_EQ(Ospa_sha(sha, data.data(), absorbed, nullptr), 64);
        ASSERT_EQ(Ospa_sha(sha, data.data() + absorbed, length - absorbed, got), 20);
        ASSERT_EQ(toHex(got, 20), toHex(expected, 20)) << "split, length " << length;
        // Finishing does not change the object: the same prefix finishes alike again.
        ASSERT_EQ(Ospa_sha(sha, data.data() + absorbed, length - absorbed, got), 20);
        ASSERT_EQ(toHex(got, 20), toHex(expected, 20));
    }
    Ospa_dispose(&sha);
}

TEST(Sha1, BitLengthBeyondFourGigabitsIsNotTruncated) {
    // A hash state that has absorbed 2^29 octets (2^32 bits) finishes with the 64-bit length
    // 0x0000000100000000; libcrypto's context is set to the same state.
    const LibCrypto& ssl = LibCrypto::get();
    ASSERT_TRUE(ssl.ok());
    SHA_CTX ctx;
    ssl.sha1Init(&ctx);
    // Nl and Nh are the low and high 32 bits of libcrypto's bit count, so Nh 1 and Nl 0 stand for
    // 2^32 bits.
    ctx.Nl = 0;
    ctx.Nh = 1;
    unsigned char expected[20];
    ssl.sha1Final(expected, &ctx);

    void* sha = nullptr;
    ASSERT_EQ(Ospa_shaInit(&sha, nullptr), 20);
    // count is in octets: 2^29 octets times 8 is 2^32 bits, which needs the high word of the
    // length to come out right.
    static_cast<ospa::Sha*>(sha)->count = std::uint64_t(1) << 29;
    unsigned char got[20];
    ASSERT_EQ(Ospa_sha(sha, nullptr, 0, got), 20);
    EXPECT_EQ(toHex(got, 20), toHex(expected, 20));
    Ospa_dispose(&sha);
}

TEST(Sha1, ArgumentsAndTypes) {
    void* sha = nullptr;
    ASSERT_EQ(Ospa_shaInit(&sha, nullptr), 20);
    const unsigned char data[128] = {};
    // Absorbing accepts only whole 64-octet blocks; 65 is refused with -4 and count stays 0, so
    // nothing was taken in.
    EXPECT_EQ(Ospa_sha(sha, data, 65, nullptr), -4);
    EXPECT_EQ(static_cast<ospa::Sha*>(sha)->count, 0u);
    EXPECT_EQ(Ospa_sha(nullptr, data, 64, nullptr), -4) << "a one-shot hash needs a digest";
    unsigned char digest[20];
    EXPECT_EQ(Ospa_sha(sha, nullptr, 64, digest), -4);

    void* notSha = nullptr;
    // Ospa_desKey puts a DES object in notSha; Ospa_sha refuses that type with -4.
    ASSERT_EQ(Ospa_desKey(&notSha, nullptr, 0, data, 8), 0);
    EXPECT_EQ(Ospa_sha(notSha, data, 3, digest), -4);
    EXPECT_EQ(Ospa_getSize(sha), 64);

    // Re-initialising resets the absorbed state in place.
    ASSERT_EQ(Ospa_sha(sha, data, 128, nullptr), 64);
    void* before = sha;
    // Re-initialising keeps the same handle and resets the state, so the next digest matches a
    // fresh hash of "abc".
    ASSERT_EQ(Ospa_shaInit(&sha, nullptr), 20);
    EXPECT_EQ(sha, before);
    ASSERT_EQ(Ospa_sha(sha, reinterpret_cast<const unsigned char*>("abc"), 3, digest), 20);
    EXPECT_EQ(toHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // A handle holding another object type becomes a SHA-1 object.
    ASSERT_EQ(Ospa_shaInit(&notSha, nullptr), 20);
    EXPECT_TRUE(ospa::isA(notSha, Ospa_T_SHA));
    Ospa_dispose(&notSha);
    Ospa_dispose(&sha);
}

}  // namespace
