// DES and triple DES (FIPS 46-3, EDE with two or three keys) in ECB and CBC mode.
//
// The round function works on halves rotated left by one bit, so that each 6-bit group of the
// expansion E is a contiguous field of either the half (groups 2, 4, 6, 8) or the half rotated
// right by four (groups 1, 3, 5, 7). Subkeys are stored in that same layout and each S-box is
// merged with P into a 64-entry table.
#include "ospa_internal.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

using std::uint32_t;
using std::uint8_t;

// 1-based indices into the 64 key bits, counted from the most significant bit of key[0];
// makeSubkeys subtracts one from each. No entry is a multiple of 8, so the lowest bit of each key
// octet is never read.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// 1-based indices into the 56 rotated C and D bits. Each consecutive run of six forms one S-box
// input group, group 1 first.
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Cumulative left rotation of C and D before round r (1..16).
constexpr uint8_t kShift[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// Output bit i, counted from the most significant end, takes input bit kP[i], which is 1-based
// from that same end. makeSp applies this when it builds the tables.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Each box holds four rows of 16 values, indexed as row * 16 + col with the row and column that
// makeSp derives.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Runs at compile time. With 16 entries per row, the OR of their bits reaches 0xffff only if each
// value 0..15 appears exactly once; a value of 16 to 31 sets a higher bit and fails the test.
constexpr bool sboxRowsArePermutations() {
    for (const auto& box : kS)
        for (int row = 0; row < 4; ++row) {
            unsigned seen = 0;
            for (int col = 0; col < 16; ++col) seen |= 1u << box[row * 16 + col];
            if (seen != 0xffffu) return false;
        }
    return true;
}
static_assert(sboxRowsArePermutations(), "an S-box row is mistyped");

// SP[j][v]: S-box j+1 applied to the 6-bit group v (in E order), placed, permuted by P and
// rotated left by one like the halves.
using SpTable = std::array<std::array<uint32_t, 64>, 8>;
constexpr SpTable makeSp() {
    SpTable sp{};
    for (int j = 0; j < 8; ++j)
        for (uint32_t v = 0; v < 64; ++v) {
            // The row comes from the outer two bits of the group and the column from the middle
            // four. For example, v = 33 (100001) gives row 3, col 0, and v = 30 (011110) gives row
            // 0, col 15.
            uint32_t row = ((v >> 4) & 2) | (v & 1);
            uint32_t col = (v >> 1) & 15;
            // The 4-bit output goes into nibble j counted from the top: S-box 1 lands in bits
            // 31..28 and S-box 8 in bits 3..0.
            uint32_t pre = uint32_t(kS[j][row * 16 + col]) << (28 - 4 * j);
            uint32_t out = 0;
            for (int i = 0; i < 32; ++i)
                if ((pre >> (32 - kP[i])) & 1) out |= 1u << (31 - i);
            // The entry is rotated to the halves' layout, so feistel's result XORs straight into a
            // rotated half.
            sp[j][v] = std::rotl(out, 1);
        }
    return sp;
}
constexpr SpTable kSp = makeSp();

// Exchanges the bits of a selected by mask << n with the bits of b selected by mask, leaving all
// other bits alone. Repeating the same call undoes it.
inline void swapMove(uint32_t& a, uint32_t& b, unsigned n, uint32_t mask) {
    uint32_t t = ((a >> n) ^ b) & mask;
    b ^= t;
    a ^= t << n;
}

// Initial permutation by five swap-moves; leaves both halves rotated left by one.
inline void initialPermutation(uint32_t& l, uint32_t& r) {
    // The order of these steps matters, because finalPermutation undoes them one by one in
    // reverse.
    swapMove(l, r, 4, 0x0f0f0f0fu);
    swapMove(l, r, 16, 0x0000ffffu);
    swapMove(r, l, 2, 0x33333333u);
    swapMove(r, l, 8, 0x00ff00ffu);
    r = std::rotl(r, 1);
    // Exchanges the bits selected by 0xaaaaaaaa between l and r. With the two rotations, this
    // completes the permutation in the rotated layout.
    uint32_t t = (l ^ r) & 0xaaaaaaaau;
    l ^= t;
    r ^= t;
    l = std::rotl(l, 1);
}

// Exact inverse of initialPermutation.
inline void finalPermutation(uint32_t& l, uint32_t& r) {
    // These are the steps of initialPermutation in reverse order. The rotations turn right instead
    // of left, and each bit exchange is its own inverse.
    l = std::rotr(l, 1);
    uint32_t t = (l ^ r) & 0xaaaaaaaau;
    l ^= t;
    r ^= t;
    r = std::rotr(r, 1);
    swapMove(r, l, 8, 0x00ff00ffu);
    swapMove(r, l, 2, 0x33333333u);
    swapMove(l, r, 16, 0x0000ffffu);
    swapMove(l, r, 4, 0x0f0f0f0fu);
}

inline uint32_t feistel(uint32_t r, const uint32_t* k) {
    // Rotating right by four brings groups 1, 3, 5 and 7 into the low six bits of each octet,
    // matching k[0]'s octets from the top. The & 63 drops the two bits that belong to neighbouring
    // groups.
    uint32_t w = std::rotr(r, 4) ^ k[0];
    uint32_t f = kSp[0][(w >> 24) & 63] ^ kSp[2][(w >> 16) & 63] ^ kSp[4][(w >> 8) & 63] ^
                 kSp[6][w & 63];
    // Groups 2, 4, 6 and 8 already sit in the unrotated half, in the same octets as k[1].
    w = r ^ k[1];
    f ^= kSp[1][(w >> 24) & 63] ^ kSp[3][(w >> 16) & 63] ^ kSp[5][(w >> 8) & 63] ^ kSp[7][w & 63];
    return f;
}

// Sixteen rounds with one key's subkeys, ending with the halves exchanged (the pre-output).
inline void sixteenRounds(uint32_t& l, uint32_t& r, const uint32_t* keys, bool decrypt) {
    // Each iteration does two rounds and alternates which half is updated, so no swap is needed
    // inside the loop.
    if (!decrypt) {
#pragma GCC unroll 8
        // Round r (0-based) uses the two words at keys + 2r. Since i steps by two, each iteration
        // covers rounds i and i + 1.
        for (std::ptrdiff_t i = 0; i < 16; i += 2) {
            l ^= feistel(r, keys + 2 * i);
            r ^= feistel(l, keys + 2 * i + 2);
        }
    } else {
#pragma GCC unroll 8
        // Decryption takes the subkeys backwards. i = 15, 13, ..., 1 covers rounds 15 and 14, then
        // 13 and 12, down to rounds 1 and 0.
        for (std::ptrdiff_t i = 15; i > 0; i -= 2) {
            l ^= feistel(r, keys + 2 * i);
            r ^= feistel(l, keys + 2 * i - 2);
        }
    }
    // This cancels the alternation of the last iteration, so the pair leaves as R16, L16. That
    // order is what the final permutation, or the next triple-DES pass, expects.
    uint32_t t = l;
    l = r;
    r = t;
}

// Fills 32 subkey words (16 rounds, two words each) from one 8-octet key.
void makeSubkeys(const unsigned char* key, uint32_t* out) {
    uint8_t bits[64];
    for (int i = 0; i < 64; ++i) bits[i] = (key[i / 8] >> (7 - i % 8)) & 1;
    uint8_t cd[56];
    for (int i = 0; i < 56; ++i) cd[i] = bits[kPC1[i] - 1];
    for (std::size_t round = 0; round < 16; ++round) {
        uint8_t shifted[56];
        for (int i = 0; i < 28; ++i) {
            // kShift is cumulative, so each round rotates the PC-1 result afresh rather than the
            // previous round's. C (0..27) and D (28..55) wrap separately; in round 0, shifted[27]
            // = cd[0].
            shifted[i] = cd[(i + kShift[round]) % 28];
            shifted[28 + i] = cd[28 + (i + kShift[round]) % 28];
        }
        uint32_t group[8] = {};
        // Packs six bits per group, most significant first, so each group ends below 64.
        for (int i = 0; i < 48; ++i) group[i / 6] = (group[i / 6] << 1) | shifted[kPC2[i] - 1];
        // Groups 1, 3, 5 and 7 go into the first word and groups 2, 4, 6 and 8 into the second,
        // one group per octet from the top, as feistel reads them.
        out[2 * round] = (group[0] << 24) | (group[2] << 16) | (group[4] << 8) | group[6];
        out[2 * round + 1] = (group[1] << 24) | (group[3] << 16) | (group[5] << 8) | group[7];
        explicit_bzero(shifted, sizeof shifted);
    }
    explicit_bzero(bits, sizeof bits);
    explicit_bzero(cd, sizeof cd);
}

}  // namespace

extern "C" int Ospa_desKey(void** keyHandle, void* context, int /*flags*/, const unsigned char* key,
                           unsigned int keyLength) {
    // keyLength must be 8, 16 or 24 octets. The flags argument is ignored.
    if (keyHandle == nullptr || key == nullptr || keyLength % 8 != 0) return OSPA_ERR_ARGUMENT;
    unsigned n = keyLength / 8;
    if (n < 1 || n > 3) return OSPA_ERR_ARGUMENT;
    // The size is (32n + 1) words, for example 260 octets for two keys. Ospa_new may reuse an
    // unshared object already in *keyHandle.
    void* payload = Ospa_new(keyHandle, context, Ospa_T_DES, ospa::desKeyWords(n) * 4);
    if (payload == nullptr) return OSPA_ERR_MEMORY;
    auto* words = static_cast<uint32_t*>(payload);
    words[0] = n;
    for (std::size_t i = 0; i < n; ++i) makeSubkeys(key + 8 * i, words + 1 + 32 * i);
    return OSPA_OK;
}

extern "C" int Ospa_des(void* keyObject, int decrypt, unsigned char* iv, const unsigned char* in,
                        unsigned char* out, unsigned int length) {
    // length must be a whole number of 8-octet blocks. Zero is accepted and processes nothing.
    if (!ospa::isA(keyObject, Ospa_T_DES) || length % 8 != 0) return OSPA_ERR_ARGUMENT;
    if (length > 0 && in == nullptr) return OSPA_ERR_ARGUMENT;
    const auto* words = static_cast<const uint32_t*>(keyObject);
    const uint32_t n = words[0];
    // Checks the stored count against the capacity, so that n keys' subkeys are never read past
    // the payload.
    if (n < 1 || n > 3 ||
        ospa::headerOf(keyObject)->capacity < std::size_t{ospa::desKeyWords(n)} * 4)
        return OSPA_ERR_ARGUMENT;
    const bool dec = decrypt != 0;
    // With two keys the third slot wraps to the first (2 % 2 = 0). With one key, all three slots
    // point to the same subkeys.
    const uint32_t* keys[3] = {words + 1, words + 1 + std::size_t{32} * (1 % n),
                               words + 1 + std::size_t{32} * (2 % n)};
    uint32_t cvl = 0, cvr = 0;
    // A null iv selects ECB. Otherwise CBC is used, with the chaining value loaded from iv.
    if (iv != nullptr) {
        cvl = ospa::loadBe(iv);
        cvr = ospa::loadBe(iv + 4);
    }
    for (unsigned int off = 0; off < length; off += 8) {
        // Read the whole input block first, so that out may equal in.
        const uint32_t inl = ospa::loadBe(in + off);
        const uint32_t inr = ospa::loadBe(in + off + 4);
        uint32_t l = inl, r = inr;
        if (iv != nullptr && !dec) {
            l ^= cvl;
            r ^= cvr;
        }
        initialPermutation(l, r);
        if (n == 1) {
            sixteenRounds(l, r, keys[0], dec);
        } else {
            // The passes run encrypt, decrypt, encrypt, with the modes inverted for decryption.
            // The final and initial permutations that would sit between passes cancel, so each
            // pre-output feeds the next pass directly. Keys go 0, 1, 2 for encryption and 2, 1, 0
            // for decryption; with n = 2 both orders are 0, 1, 0.
            for (unsigned pass = 0; pass < 3; ++pass) {
                unsigned k = dec ? (2 - pass) % n : pass % n;
                sixteenRounds(l, r, keys[k], pass == 1 ? !dec : dec);
            }
        }
        finalPermutation(l, r);
        if (iv != nullptr) {
            // CBC decryption XORs in the previous ciphertext after the cipher. It then keeps this
            // block's ciphertext from inl and inr, because out may already have overwritten in.
            if (dec) {
                l ^= cvl;
                r ^= cvr;
                cvl = inl;
                cvr = inr;
            } else {
                cvl = l;
                cvr = r;
            }
        }
        // With a null out, every block is still processed and iv is still updated.
        if (out != nullptr) {
            ospa::storeBe(out + off, l);
            ospa::storeBe(out + off + 4, r);
        }
    }
    // iv ends as the last ciphertext block, so a later call continues the same chain. A
    // zero-length call leaves iv untouched.
    if (iv != nullptr && length > 0) {
        ospa::storeBe(iv, cvl);
        ospa::storeBe(iv + 4, cvr);
    }
    // Success returns the block-size constant, not OSPA_OK.
    return OSPA_DES_BLOCK;
}
