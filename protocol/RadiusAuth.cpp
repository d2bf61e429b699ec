// Authenticators and User-Password hiding with the shared secret (RFC 2865 sections 3 and
// 5.2, RFC 2866 section 3). MD5 comes from libmd.
#include <md5.h>

#include <cstring>

#include "ConstantTime.h"
#include "RadiusPacket.h"

// One-shot MD5 of a single buffer; out must have room for the 16-octet digest.
void md5_calc(unsigned char* out, const unsigned char* data, size_t length) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, length);
    MD5Final(out, &ctx);
}

void md5_calc(char* out, const char* data, size_t length) {
    md5_calc(reinterpret_cast<unsigned char*>(out), reinterpret_cast<const unsigned char*>(data),
             length);
}

// MD5 of a then b, the two inputs taken as one run of octets.
static void md5Pair(char* out, const char* a, size_t alen, const char* b, size_t blen) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    if (alen) MD5Update(&ctx, reinterpret_cast<const uint8_t*>(a), alen);
    if (blen) MD5Update(&ctx, reinterpret_cast<const uint8_t*>(b), blen);
    MD5Final(reinterpret_cast<uint8_t*>(out), &ctx);
}

// A null secret, or a length of 0 or less, counts as an empty secret, so none of it is hashed.
static size_t secretSize(const char* secret, int secretLen) {
    return secret && secretLen > 0 ? size_t(secretLen) : 0;
}

void RadiusPacket::calcSignatureDigest(const char* secret, int secretLen, char* out) const {
    // The packet as it stands, over its Length field; never past the octets held.
    uint32_t len = getPacketLength();
    if (len > capacity) len = capacity;
    // Hashes whatever the authenticator field holds at the time, so the caller sets that field
    // before calling.
    md5Pair(out, payload, payload ? len : 0, secret, secretSize(secret, secretLen));
}

bool RadiusPacket::accountingAuthenticatorValid(const char* secret, int secretLen) const {
    const char* field = getAuthenticator();
    if (!field) return false;
    uint32_t len = getPacketLength();
    if (len > capacity) len = capacity;
    // The hash covers the octets before the field, zeros in its place and the octets after it,
    // each cut at len, then the secret: with Length 20 and the field at offsets 4 to 20, that is 4
    // octets, 16 zeros and nothing more.
    const uint32_t at = getAuthenticatorOffset(), after = at + VECTOR_SIZE;
    static const uint8_t zeros[VECTOR_SIZE] = {};
    const auto* octets = reinterpret_cast<const uint8_t*>(payload);
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, octets, at < len ? at : len);
    if (len > at) MD5Update(&ctx, zeros, (len < after ? len : after) - at);
    if (len > after) MD5Update(&ctx, octets + after, len - after);
    const size_t secretLength = secretSize(secret, secretLen);
    if (secretLength) MD5Update(&ctx, reinterpret_cast<const uint8_t*>(secret), secretLength);
    char digest[VECTOR_SIZE];
    MD5Final(reinterpret_cast<uint8_t*>(digest), &ctx);
    return constantTimeEqual(digest, VECTOR_SIZE, field, VECTOR_SIZE);
}

void RadiusPacket::calcVectorDigest(const char* secret, int secretLen, char* out) const {
    // Zeroed first, so a packet too short for the field has zeros hashed in its place rather than
    // stale stack octets.
    char auth[VECTOR_SIZE] = {};
    unpackAt(auth, getAuthenticatorOffset(), getAuthenticatorSize());
    md5Pair(out, secret, secretSize(secret, secretLen), auth, VECTOR_SIZE);
}

void RadiusPacket::calcNextDigest(const char* secret, int secretLen, const char* previous,
                                  char* out) const {
    // Each later block's key is MD5 of the secret and the previous ciphertext block.
    md5Pair(out, secret, secretSize(secret, secretLen), previous, AUTH_PASS_LEN);
}

void RadiusPacket::xorPassword(const char* digest, const char* in, char* out) {
    for (uint32_t i = 0; i < AUTH_PASS_LEN; ++i) out[i] = char(in[i] ^ digest[i]);
}

int RadiusPacket::encryptPassword(const char* secret, int secretLen, char* out, int length,
                                  const char* plain) const {
    // Returns 0 for a negative or too long length, a null out, or a null plain with a non-zero
    // length; out must hold the returned number of octets.
    if (length < 0 || uint32_t(length) > AUTH_MAX_PASS_LEN || (length > 0 && !plain) || !out)
        return 0;
    // An empty password still hides one block of NULs.
    const int blocks = length == 0 ? 1 : (length + int(AUTH_PASS_LEN) - 1) / int(AUTH_PASS_LEN);
    // The zero-filled work pads the last block with NULs, and because plain is copied in first,
    // out may overlap plain.
    char work[AUTH_MAX_PASS_LEN] = {};
    if (length) std::memcpy(work, plain, size_t(length));
    char digest[VECTOR_SIZE];
    calcVectorDigest(secret, secretLen, digest);
    xorPassword(digest, work, out);
    for (size_t i = 1; i < size_t(blocks); ++i) {
        // Chains on the ciphertext just written to out: block i uses block i-1.
        calcNextDigest(secret, secretLen, out + (i - 1) * AUTH_PASS_LEN, digest);
        xorPassword(digest, work + i * AUTH_PASS_LEN, out + i * AUTH_PASS_LEN);
    }
    // Always whole blocks: with 16-octet blocks, a length of 17 gives 2 blocks and 32 octets.
    return blocks * int(AUTH_PASS_LEN);
}

int RadiusPacket::decryptPassword(const char* secret, int secretLen, const char* cipher, int length,
                                  char* out) const {
    // Takes only whole blocks, at least one and at most AUTH_MAX_PASS_LEN octets; anything else
    // returns 0 and leaves out untouched.
    if (length < int(AUTH_PASS_LEN) || length > int(AUTH_MAX_PASS_LEN) ||
        length % int(AUTH_PASS_LEN) != 0 || !cipher || !out)
        return 0;
    const int blocks = length / int(AUTH_PASS_LEN);
    char work[AUTH_MAX_PASS_LEN];
    // Chaining reads this copy, so out may be the same buffer as cipher.
    std::memcpy(work, cipher, size_t(length));
    char digest[VECTOR_SIZE];
    calcVectorDigest(secret, secretLen, digest);
    xorPassword(digest, work, out);
    for (size_t i = 1; i < size_t(blocks); ++i) {
        calcNextDigest(secret, secretLen, work + (i - 1) * AUTH_PASS_LEN, digest);
        xorPassword(digest, work + i * AUTH_PASS_LEN, out + i * AUTH_PASS_LEN);
    }
    // out needs length + 1 octets for this terminator; any NUL padding from encryption stays
    // before it.
    out[length] = '\0';
    return 1;
}
