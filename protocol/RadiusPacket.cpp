/*
 * Implements the header accessors, buffer setup and printing of RadiusPacket. Header fields are
 * read straight from the payload octets (Code at 0, Identifier at 1, Length at 2 and 3,
 * Authenticator at 4 to 19) and written through the Packet base's pack helpers. packettypes,
 * declared in RadiusConstants.h, is defined here and used by operator<< to name codes.
 */
#include "RadiusPacket.h"

#include <ostream>

// Indexed by packet code, with no name for codes 0 and 6 to 10.
const char* const packettypes[RAD_PACKET_TYPE_COUNT] = {
    "Unknown-Type",
    "Access-Request",
    "Access-Accept",
    "Access-Reject",
    "Accounting-Request",
    "Accounting-Response",
    "Unknown-Type",
    "Unknown-Type",
    "Unknown-Type",
    "Unknown-Type",
    "Unknown-Type",
    "Access-Challenge",
    "Status-Server (experimental)",
    "Status-Client (experimental)",
};

// The last argument is ignored. With data, both cursors go to 20, or to length when fewer octets
// are held, so a 12-octet buffer puts both at 12.
RadiusPacket::RadiusPacket(const char* data, uint32_t length, int owns, int)
    : Packet(data, length, owns) {
    // Without data, allocateMaxPayload supplies the buffer and sets the cursors and Length itself.
    if (!data) {
        allocateMaxPayload();
        return;
    }
    const uint32_t at = length < RAD_HEADER_LENGTH ? length : RAD_HEADER_LENGTH;
    setReadOffset(at);
    setWriteOffset(at);
}

RadiusPacket::~RadiusPacket() {
    // The list owns its pairs and deletes them before the buffer is released.
    attributes.clearAndDestroy();
    releasePayload();
}

void RadiusPacket::allocateMaxPayload() {
    const uint32_t size = getMaxPayloadSize();
    // Value-initialised to zeros, so Code, Identifier and Authenticator read 0 until set. The last
    // argument 1 makes the packet own the buffer.
    char* buf = new char[size]();
    setPayload(buf, size, 1);
    setReadOffset(getHeaderSize());
    setWriteOffset(getHeaderSize());
    // Length starts at 20, a packet of header only, until packAttributes rewrites it.
    setPacketLength(getHeaderSize());
}

uint32_t RadiusPacket::getPacketLength() const {
    // The Length field, read on every attribute decoded: the octets themselves.
    if (!payload || capacity < 4) return 0;  // Code, Identifier and Length
    // Big-endian: the octets 0x01 0x2C give 300.
    return uint32_t(uint8_t(payload[2])) << 8 | uint8_t(payload[3]);
}

void RadiusPacket::setPacketLength(uint32_t n) { pack(n, getLengthOffset(), getLengthSize()); }

uint32_t RadiusPacket::getCode() const {
    // A missing or empty buffer gives 0, which operator<< prints as Unknown-Type.
    return payload && capacity >= 1 ? uint8_t(payload[0]) : 0;
}

void RadiusPacket::setCode(uint32_t code) { pack(code, getCodeOffset(), getCodeSize()); }

char RadiusPacket::getIdentifier() const {
    uint32_t v = 0;
    // Gives 0 when unpack fails, for example when no buffer is held.
    return unpack(&v, getIdentifierOffset(), getIdentifierSize()) ? char(v) : char(0);
}

void RadiusPacket::setIdentifier(char id) {
    // Cast through uint8_t so that a negative char packs as 128 to 255 instead of sign-extending
    // to a huge value.
    pack(uint32_t(uint8_t(id)), getIdentifierOffset(), getIdentifierSize());
}

char* RadiusPacket::getAuthenticator() const {
    // Null unless all 20 header octets are held. The pointer aliases the buffer, so writing
    // through it changes the packet.
    if (!payload || capacity < getAuthenticatorOffset() + getAuthenticatorSize()) return nullptr;
    return payload + getAuthenticatorOffset();
}

void RadiusPacket::setAuthenticator(const char* auth) {
    // A null auth leaves the field unchanged, and so does setPacketHeader.
    if (auth) packAt(auth, getAuthenticatorOffset(), getAuthenticatorSize());
}

void RadiusPacket::clearAuthenticator() {
    const char zeros[VECTOR_SIZE] = {};
    packAt(zeros, getAuthenticatorOffset(), getAuthenticatorSize());
}

void RadiusPacket::setPacketHeader(uint32_t code, char identifier, const char* authenticator) {
    setCode(code);
    setIdentifier(identifier);
    if (authenticator) setAuthenticator(authenticator);
}

int RadiusPacket::isReply() const {
    const uint32_t c = getCode();
    // Only Access-Accept, Access-Reject and Accounting-Response count; Access-Challenge (11) gives
    // 0.
    return c == RAD_AUTHENTICATION_ACCEPT || c == RAD_AUTHENTICATION_REJECT ||
                   c == RAD_ACCOUNTING_RESPONSE
               ? 1
               : 0;
}

int RadiusPacket::isValidDatagram() const {
    if (!payload || capacity < getHeaderSize()) return 0;
    const uint32_t len = getPacketLength();
    // A capacity of 100 with Length 120 gives 0, because the Length claims octets the buffer does
    // not hold.
    return len >= getHeaderSize() && len <= RAD_MAX_PACKET_LENGTH && len <= capacity ? 1 : 0;
}

std::ostream& operator<<(std::ostream& os, RadiusPacket& p) {
    const uint32_t code = p.getCode();
    os << "Packet-Type=";
    // Codes of 14 and above are printed by number without indexing the table.
    if (code < uint32_t(RAD_PACKET_TYPE_COUNT))
        os << packettypes[code] << "(" << code << ")";
    else
        os << "Unkown-Packet-Type(" << code << ")";
    os << " Packet-Length=" << p.getPacketLength();
    // All attributes follow on the same line, each preceded by a space.
    p.attributes.log(os, " ");
    return os;
}
