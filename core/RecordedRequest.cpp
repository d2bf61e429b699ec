#include "RecordedRequest.h"

#include <algorithm>
#include <string>

#include "Globals.h"
#include "MessageAuthenticator.h"
#include "RadiusPacket.h"
#include "RequestFields.h"
#include "RequestTrace.h"
#include "logstream.h"

namespace {

constexpr char HEX[] = "0123456789abcdef";

RWCString hexOf(const unsigned char* data, size_t length) {
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(HEX[data[i] >> 4]);
        out.push_back(HEX[data[i] & 0xF]);
    }
    return RWCString(out);
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The octets of hex text; false when it is not hex of whole octets.
bool octetsOf(const RWCString& hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(char(hi << 4 | lo));
    }
    return true;
}

}  // namespace

void requestDigest(const sockaddr_in& from, const char* p, uint32_t length,
                   unsigned char digest[16]) {
    std::string material;
    material.append(reinterpret_cast<const char*>(&from.sin_addr.s_addr), 4);
    material.append(reinterpret_cast<const char*>(&from.sin_port), 2);
    material.push_back(p[0]);
    if (uint8_t(p[0]) != RAD_ACCOUNTING_REQUEST) {
        // Code, Identifier, Length and Request Authenticator.
        material.append(p + 1, RAD_HEADER_LENGTH - 1);
    } else {
        // The attributes as sent, but for those a retry changes without being another
        // request: Acct-Delay-Time, the Message-Authenticator that signs the rest, and the
        // Proxy-State a proxy in between gives each request it relays.
        for (uint32_t at = RAD_HEADER_LENGTH; at + 2 <= length;) {
            const uint32_t size = uint8_t(p[at + 1]);
            if (size < 2 || at + size > length) {
                material.append(p + at, length - at);
                break;
            }
            const uint8_t type = uint8_t(p[at]);
            if (type != RAD_ACCT_DELAY_TIME && type != RAD_MESSAGE_AUTHENTICATOR &&
                type != RAD_PROXY_STATE)
                material.append(p + at, size);
            at += size;
        }
    }
    md5_calc(digest, reinterpret_cast<const unsigned char*>(material.data()), material.size());
}

RWCString requestKey(const sockaddr_in& from, const RadiusPacket& request) {
    unsigned char digest[16];
    requestDigest(from, request.getPayload(), request.getPacketLength(), digest);
    return hexOf(digest, sizeof digest);
}

std::unique_ptr<RadiusPacket> answerAgain(const char* octets, size_t length, char identifier,
                                          const char* authenticator, uint32_t nasVendorId) {
    if (length < RAD_HEADER_LENGTH || length > RAD_MAX_PACKET_LENGTH) return nullptr;
    auto* buffer = new char[RAD_MAX_PACKET_LENGTH]();
    std::copy(octets, octets + length, buffer);
    auto reply = std::make_unique<RadiusPacket>(buffer, RAD_MAX_PACKET_LENGTH, 1, 0);
    reply->setPacketLength(uint32_t(length));
    reply->setIdentifier(identifier);
    reply->setAuthenticator(authenticator);
    reply->unpackAttributes(*dictionary, serverLog(), nasVendorId);
    return reply;
}

RecordedCheck findRecorded(const RWCString& key, char identifier, const char* authenticator,
                           uint32_t nasVendorId, const sockaddr_in& from) {
    RecordedCheck out;
    RWCString answer;
    switch (rs.FindRecordedRequest(key, answer)) {
    case RadiusStorage::Recorded::Absent:
    case RadiusStorage::Recorded::NotKept: return out;
    case RadiusStorage::Recorded::Failed: out.outcome = RecordedCheck::Failed; return out;
    case RadiusStorage::Recorded::Found: break;
    }
    std::string octets;
    if (!octetsOf(answer, octets) || octets.size() < RAD_HEADER_LENGTH ||
        octets.size() > RAD_MAX_PACKET_LENGTH) {
        serverLog().level(400) << "Recorded answer of request " << key
                               << " cannot be read: the copy is not answered" << std::endl;
        out.outcome = RecordedCheck::Failed;
        return out;
    }
    out.reply = answerAgain(octets.data(), octets.size(), identifier, authenticator, nasVendorId);
    out.outcome = RecordedCheck::Copy;
    requesttrace::note("copy of a recorded request answered again");
    serverLog().level(200) << "Request from [" << dotted(from) << "]:" << ntohs(from.sin_port)
                           << " id " << unsigned(uint8_t(identifier))
                           << " is a copy of one recorded already: answered again, nothing "
                              "recorded"
                           << std::endl;
    return out;
}

RadiusStorage::Recorded RequestRecord::claim() {
    for (bool again = false;; again = true) {
        unit_.emplace();
        const RadiusStorage::Recorded outcome = rs.ClaimRequest(key_);
        if (outcome != RadiusStorage::Recorded::Found) return outcome;
        unit_.reset();  // rolled back
        // A key older than the window that is not pruned yet is no copy's.
        if (again || !rs.DropStaleRequest(key_)) return outcome;
    }
}

bool RequestRecord::keep(RadiusPacket& reply, uint32_t code) {
    const uint32_t given = reply.getCode();
    reply.setCode(code);
    reply.packAttributes();
    const RWCString answer =
        hexOf(reinterpret_cast<const unsigned char*>(reply.getPayload()), reply.getPacketLength());
    reply.setCode(given);
    return rs.KeepAnswer(key_, answer);
}

bool RequestRecord::commit() {
    if (!unit_) return false;
    const bool held = unit_->commit();
    unit_.reset();
    return held;
}
