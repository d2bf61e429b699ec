#include "MessageAuthenticator.h"

#include <md5.h>

#include <cstring>
#include <string>
#include <vector>

#include "ConstantTime.h"
#include "RadiusPacket.h"

namespace {

constexpr size_t HEADER = 20;
constexpr size_t AUTH_OFFSET = 4;
constexpr size_t AUTH_SIZE = 16;
constexpr size_t BLOCK = 64;

// The MD5 states after a key's inner and outer padded blocks. They are kept for the last key
// used (a NAS's secret signs all its answers), which saves two of an HMAC's compressions.
struct PreparedKey {
    std::string key;
    bool ready = false;
    MD5_CTX inner{};
    MD5_CTX outer{};
};

const PreparedKey& prepared(const char* key, size_t keyLength) {
    thread_local PreparedKey p;
    if (p.ready && p.key.size() == keyLength &&
        (keyLength == 0 || !std::memcmp(p.key.data(), key, keyLength)))
        return p;
    unsigned char k[BLOCK] = {};
    if (keyLength > BLOCK) {
        MD5_CTX c;
        MD5Init(&c);
        MD5Update(&c, reinterpret_cast<const uint8_t*>(key), keyLength);
        MD5Final(k, &c);
    } else if (keyLength) {
        std::memcpy(k, key, keyLength);
    }
    unsigned char pad[BLOCK];
    for (size_t i = 0; i < BLOCK; ++i) pad[i] = uint8_t(k[i] ^ 0x36);
    MD5Init(&p.inner);
    MD5Update(&p.inner, pad, BLOCK);
    for (size_t i = 0; i < BLOCK; ++i) pad[i] = uint8_t(k[i] ^ 0x5c);
    MD5Init(&p.outer);
    MD5Update(&p.outer, pad, BLOCK);
    explicit_bzero(k, sizeof k);
    explicit_bzero(pad, sizeof pad);
    explicit_bzero(p.key.data(), p.key.size());
    p.key.assign(key ? key : "", keyLength);
    p.ready = true;
    return p;
}

// HMAC-MD5 fed in pieces: the inner hash is open until finish().
class Hmac {
public:
    Hmac(const char* key, size_t keyLength) {
        const PreparedKey& p = prepared(key, keyLength);
        inner_ = p.inner;
        outer_ = p.outer;
    }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    ~Hmac() {
        explicit_bzero(&inner_, sizeof inner_);
        explicit_bzero(&outer_, sizeof outer_);
    }

    void update(const char* data, size_t length) {
        if (length) MD5Update(&inner_, reinterpret_cast<const uint8_t*>(data), length);
    }
    void finish(char* out) {
        unsigned char digest[16];
        MD5Final(digest, &inner_);
        MD5Update(&outer_, digest, sizeof digest);
        MD5Final(reinterpret_cast<uint8_t*>(out), &outer_);
    }

private:
    MD5_CTX inner_{};
    MD5_CTX outer_{};
};

// Where the attributes of type 80 are: the value offset of the first, its value length, and
// how many there are; damaged: the walk broke at one (its length octet missing, below 2 or
// running past the packet).
struct Found {
    size_t valueAt = 0;
    size_t valueLength = 0;
    int count = 0;
    bool damaged = false;
};

Found findMessageAuthenticators(const char* packet, size_t length) {
    Found f;
    size_t at = HEADER;
    while (at < length) {
        const bool ours = uint8_t(packet[at]) == RAD_MESSAGE_AUTHENTICATOR;
        const size_t len = at + 2 <= length ? uint8_t(packet[at + 1]) : 0;
        if (len < 2 || at + len > length) {
            // A sender that cut or spoilt its signature has still sent one: it must not pass
            // for a packet without.
            if (ours && f.count++ == 0) f.damaged = true;
            break;
        }
        if (ours && f.count++ == 0) {
            f.valueAt = at + 2;
            f.valueLength = len - 2;
        }
        at += len;
    }
    return f;
}

// The HMAC of the packet with the value at valueAt (16 octets) taken as zeros.
void compute(char* out, const char* packet, size_t length, size_t valueAt,
             const char* authenticator, const char* secret, size_t secretLength) {
    static const char zeros[MESSAGE_AUTHENTICATOR_SIZE] = {};
    Hmac h(secret, secret ? secretLength : 0);
    h.update(packet, AUTH_OFFSET);
    h.update(authenticator ? authenticator : packet + AUTH_OFFSET, AUTH_SIZE);
    h.update(packet + HEADER, valueAt - HEADER);
    h.update(zeros, MESSAGE_AUTHENTICATOR_SIZE);
    const size_t after = valueAt + MESSAGE_AUTHENTICATOR_SIZE;
    h.update(packet + after, length - after);
    h.finish(out);
}

}  // namespace

void hmac_md5(char* out, const char* key, size_t keyLength, const char* data, size_t length) {
    Hmac h(key, key ? keyLength : 0);
    h.update(data, data ? length : 0);
    h.finish(out);
}

MessageAuthenticatorCheck checkMessageAuthenticator(const char* packet, uint32_t length,
                                                    const char* authenticator, const char* secret,
                                                    size_t secretLength) {
    if (!packet || length < HEADER) return MessageAuthenticatorCheck::Absent;
    const Found f = findMessageAuthenticators(packet, length);
    if (f.count == 0) return MessageAuthenticatorCheck::Absent;
    if (f.count > 1) return MessageAuthenticatorCheck::Repeated;
    if (f.damaged) return MessageAuthenticatorCheck::Damaged;
    if (f.valueLength != MESSAGE_AUTHENTICATOR_SIZE) return MessageAuthenticatorCheck::BadLength;
    char expected[MESSAGE_AUTHENTICATOR_SIZE];
    compute(expected, packet, length, f.valueAt, authenticator, secret, secretLength);
    return constantTimeEqual(expected, sizeof expected, packet + f.valueAt,
                             MESSAGE_AUTHENTICATOR_SIZE)
               ? MessageAuthenticatorCheck::Valid
               : MessageAuthenticatorCheck::Wrong;
}

bool signMessageAuthenticator(char* packet, uint32_t length, const char* authenticator,
                              const char* secret, size_t secretLength) {
    if (!packet || length < HEADER) return false;
    const Found f = findMessageAuthenticators(packet, length);
    if (f.count == 0 || f.damaged || f.valueLength != MESSAGE_AUTHENTICATOR_SIZE) return false;
    char value[MESSAGE_AUTHENTICATOR_SIZE];
    compute(value, packet, length, f.valueAt, authenticator, secret, secretLength);
    std::memcpy(packet + f.valueAt, value, sizeof value);
    return true;
}

const char* messageAuthenticatorProblem(MessageAuthenticatorCheck check) {
    switch (check) {
    case MessageAuthenticatorCheck::Absent: return "no Message-Authenticator";
    case MessageAuthenticatorCheck::Valid: return "Message-Authenticator valid";
    case MessageAuthenticatorCheck::Wrong: return "wrong Message-Authenticator";
    case MessageAuthenticatorCheck::BadLength: return "Message-Authenticator not 16 octets long";
    case MessageAuthenticatorCheck::Repeated: return "more than one Message-Authenticator";
    case MessageAuthenticatorCheck::Damaged:
        return "damaged Message-Authenticator (its length does not fit the packet)";
    }
    return "";
}

void RadiusPacket::dropMessageAuthenticators() {
    std::vector<RWCollectable*> doomed;
    for (RWCollectable* c : attributes) {
        const auto* vp = static_cast<const ValuePair*>(c);
        if (vp->attrCode == RAD_MESSAGE_AUTHENTICATOR && vp->vendorId == 0) doomed.push_back(c);
    }
    for (RWCollectable* c : doomed) {
        attributes.removeReference(c);
        delete c;
    }
}

void RadiusPacket::putMessageAuthenticatorFirst() {
    dropMessageAuthenticators();
    // Binary, whatever the dictionary says of attribute 80: its octets are the HMAC's.
    auto* vp = new ValuePair;
    vp->setAttrCode(RAD_MESSAGE_AUTHENTICATOR);
    vp->attrName = "Message-Authenticator";
    vp->attrType = RAD_TYPE_STRING;
    vp->typeName = "string";
    vp->attrLookupPending = 0;
    const char zeros[MESSAGE_AUTHENTICATOR_SIZE] = {};
    vp->setValue(zeros, MESSAGE_AUTHENTICATOR_SIZE);
    attributes.prepend(vp);
}

int RadiusPacket::signMessageAuthenticator(const char* secret, int secretLen,
                                           const char* authenticator) {
    uint32_t length = getPacketLength();
    if (length > capacity) length = capacity;
    if (!::signMessageAuthenticator(payload, length, authenticator, secret,
                                    secret && secretLen > 0 ? size_t(secretLen) : 0))
        return 0;
    // The attribute list is what the log shows of the packet: it holds the value sent, not the
    // zeros it was packed with.
    const Found f = findMessageAuthenticators(payload, length);
    for (RWCollectable* c : attributes) {
        auto* vp = static_cast<ValuePair*>(c);
        if (vp->attrCode != RAD_MESSAGE_AUTHENTICATOR || vp->vendorId != 0) continue;
        vp->setValue(payload + f.valueAt, MESSAGE_AUTHENTICATOR_SIZE);
        break;
    }
    return 1;
}
