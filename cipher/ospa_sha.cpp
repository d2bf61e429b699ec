// SHA-1 (FIPS 180-1) objects and one-shot hashing.
#include "ospa_internal.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

// Initial chaining words, copied at the start of every hash.
constexpr uint32_t kInit[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};

// Absorbs the tail (fewer than 64 octets) with the padding and writes the digest.
void finish(uint32_t h[5], const uint8_t* tail, std::size_t tailLength, uint64_t totalOctets,
            uint8_t digest[20]) {
    // Two blocks of room are reserved, since a tail of up to 63 octets plus the 0x80 marker and
    // the 8-octet length can overflow one block.
    uint8_t block[128] = {};
    // The guard means a null tail with zero length never reaches memcpy. The zero-initialised
    // array supplies the padding.
    if (tailLength > 0) std::memcpy(block, tail, tailLength);
    block[tailLength] = 0x80;
    // One block suffices when tail, marker and length fit in 64 octets. A 55-octet tail fits
    // exactly (55 + 1 + 8 = 64); a 56-octet tail needs two, with the length at octets 120..127.
    const std::size_t blocks = tailLength + 1 + 8 <= 64 ? 1 : 2;
    const uint64_t bits = totalOctets * 8;
    // Writes the bit count big-endian into the last eight octets of the final block.
    for (int i = 0; i < 8; ++i) block[blocks * 64 - 1 - i] = uint8_t(bits >> (8 * i));
    for (std::size_t b = 0; b < blocks; ++b) ospa::sha1Block(h, block + 64 * b);
    for (std::size_t i = 0; i < 5; ++i) ospa::storeBe(digest + 4 * i, h[i]);
    explicit_bzero(block, sizeof block);
}

}  // namespace

namespace ospa {

void sha1Block(uint32_t h[5], const uint8_t* p) {
    uint32_t w[80];
    // The schedule is 16 big-endian words from the block followed by 64 derived words.
    for (std::size_t t = 0; t < 16; ++t) w[t] = loadBe(p + 4 * t);
    for (int t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // Each step computes the new a from the old values before shifting the others down one place.
    // temp must therefore come first, since e is overwritten.
    auto step = [&](uint32_t f, uint32_t k, uint32_t wt) {
        uint32_t temp = std::rotl(a, 5) + f + e + k + wt;
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    };
    for (int t = 0; t < 20; ++t) step((b & c) | (~b & d), 0x5a827999u, w[t]);
    for (int t = 20; t < 40; ++t) step(b ^ c ^ d, 0x6ed9eba1u, w[t]);
    for (int t = 40; t < 60; ++t) step((b & c) | (b & d) | (c & d), 0x8f1bbcdcu, w[t]);
    for (int t = 60; t < 80; ++t) step(b ^ c ^ d, 0xca62c1d6u, w[t]);
    // The chaining words accumulate each block's result and carry state to the next block.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void sha1(const uint8_t* data, std::size_t length, uint8_t digest[20]) {
    uint32_t h[5];
    std::memcpy(h, kInit, sizeof h);
    // Whole 64-octet blocks are hashed first; the remainder, possibly empty, goes to finish. A
    // zero length still produces one padding block.
    std::size_t full = length - length % 64;
    for (std::size_t off = 0; off < full; off += 64) sha1Block(h, data + off);
    finish(h, data + full, length - full, length, digest);
}

}  // namespace ospa

extern "C" int Ospa_shaInit(void** shaHandle, void* context) {
    if (shaHandle == nullptr) return OSPA_ERR_ARGUMENT;
    void* payload = Ospa_new(shaHandle, context, Ospa_T_SHA, sizeof(ospa::Sha));
    if (payload == nullptr) return OSPA_ERR_MEMORY;
    auto* s = static_cast<ospa::Sha*>(payload);
    std::memcpy(s->h, kInit, sizeof s->h);
    s->count = 0;
    // Success returns the digest-size constant, not OSPA_OK. Ospa_new may reuse an unshared object
    // already in *shaHandle.
    return OSPA_SHA_DIGEST;
}

extern "C" int Ospa_sha(void* sha, const unsigned char* data, unsigned int length,
                        unsigned char* digest) {
    // A null sha selects one-shot hashing.
    if (sha != nullptr && !ospa::isA(sha, Ospa_T_SHA)) return OSPA_ERR_ARGUMENT;
    if (length > 0 && data == nullptr) return OSPA_ERR_ARGUMENT;
    if (sha == nullptr) {
        if (digest == nullptr) return OSPA_ERR_ARGUMENT;
        ospa::sha1(data, length, digest);
        return OSPA_SHA_DIGEST;
    }
    auto* s = static_cast<ospa::Sha*>(sha);
    // Without a digest only whole blocks can be absorbed. count keeps the running total for the
    // final length field.
    if (digest == nullptr) {
        if (length % 64 != 0) return OSPA_ERR_ARGUMENT;
        for (unsigned int off = 0; off < length; off += 64) ospa::sha1Block(s->h, data + off);
        s->count += length;
        return OSPA_SHA_BLOCK;
    }
    // Finishing leaves the object as it was, so the absorbed prefix can be finished again.
    uint32_t h[5];
    std::memcpy(h, s->h, sizeof h);
    unsigned int full = length - length % 64;
    for (unsigned int off = 0; off < full; off += 64) ospa::sha1Block(h, data + off);
    // The length field counts the octets absorbed earlier plus this call's.
    finish(h, data + full, length - full, s->count + length, digest);
    return OSPA_SHA_DIGEST;
}
