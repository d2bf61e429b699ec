#include "Packet.h"

#include <cstring>

PacketBase::PacketBase(const char* p, uint32_t cap, int owns)
    : readCursor(const_cast<char*>(p)),
      writeCursor(const_cast<char*>(p)),
      capacity(cap),
      payload(const_cast<char*>(p)),
      ownsPayload(owns) {
    checkPayloadSpecification(p, cap, owns);
}

PacketBase::PacketBase(const PacketBase& other) { copyPacketBase(other); }

PacketBase& PacketBase::operator=(const PacketBase& other) {
    if (this != &other) copyPacketBase(other);
    return *this;
}

PacketBase::~PacketBase() { releasePayload(); }

void PacketBase::releasePayload() {
    if (ownsPayload && payload) delete[] payload;
    if (ownsPayload) {
        payload = nullptr;
        capacity = 0;
        readCursor = writeCursor = nullptr;
    }
}

void PacketBase::copyPacketBase(const PacketBase& other) {
    releasePayload();
    ownsPayload = other.ownsPayload;
    capacity = other.capacity;
    if (other.ownsPayload && other.payload) {
        payload = new char[capacity];
        std::memcpy(payload, other.payload, capacity);
        readCursor = payload + (other.readCursor - other.payload);
        writeCursor = payload + (other.writeCursor - other.payload);
    } else {
        payload = other.payload;
        readCursor = other.readCursor;
        writeCursor = other.writeCursor;
    }
}

void PacketBase::setPayload(const char* p, uint32_t cap, int owns) {
    if (p != payload) releasePayload();
    payload = const_cast<char*>(p);
    capacity = cap;
    ownsPayload = owns;
}

uint32_t PacketBase::roomAt(const char* p) const {
    if (!payload || p < payload || p > payload + capacity) return 0;
    return uint32_t(payload + capacity - p);
}

int PacketBase::checkForOverflow(const char* p, uint32_t n) const {
    if (!payload) return n == 0 && p == nullptr;
    if (p < payload || p > payload + capacity) return 0;
    return n <= roomAt(p) ? 1 : 0;
}

int PacketBase::checkPayloadSpecification(const char* p, uint32_t cap, int owns) {
    if (p) return cap > 0;
    return cap == 0 && owns;
}

int PacketBase::setReadOffset(uint32_t offset) {
    if (!payload || offset > capacity) return 0;
    readCursor = payload + offset;
    return 1;
}

int PacketBase::setWriteOffset(uint32_t offset) {
    if (!payload || offset > capacity) return 0;
    writeCursor = payload + offset;
    return 1;
}

// Big-endian store and load of the low size octets.
static void storeBE(char* at, uint32_t v, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) at[i] = char((v >> (8 * (size - 1 - i))) & 0xFF);
}

static uint32_t loadBE(const char* at, uint32_t size) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < size; ++i) v = (v << 8) | uint8_t(at[i]);
    return v;
}

static bool validSize(uint32_t size) { return size == 1 || size == 2 || size == 4; }

int PacketBase::pack(char c) { return pack(uint32_t(uint8_t(c)), 1u); }
int PacketBase::pack(uint16_t v) { return pack(uint32_t(v), 2u); }
int PacketBase::pack(uint32_t v) { return pack(v, 4u); }

int PacketBase::pack(uint32_t v, uint32_t size) {
    if (!validSize(size) || !payload || !checkForOverflow(writeCursor, size)) return 0;
    storeBE(writeCursor, v, size);
    writeCursor += size;
    return 1;
}

int PacketBase::pack(const char* s) {
    if (!s || !*s) return 1;
    return pack(s, uint32_t(std::strlen(s)));
}

int PacketBase::pack(const char* data, uint32_t len) {
    if (!data || len == 0) return 1;
    if (!payload || !checkForOverflow(writeCursor, len)) return 0;
    std::memmove(writeCursor, data, len);
    writeCursor += len;
    return 1;
}

int PacketBase::pack(uint32_t v, uint32_t offset, uint32_t size) {
    if (!validSize(size) || !payload || offset > capacity || size > capacity - offset) return 0;
    storeBE(payload + offset, v, size);
    return 1;
}

int PacketBase::packAt(const char* data, uint32_t offset, uint32_t len) {
    if (!data || len == 0) return 1;
    if (!payload || offset > capacity || len > capacity - offset) return 0;
    std::memmove(payload + offset, data, len);
    return 1;
}

int PacketBase::unpack(char* c) {
    uint32_t v = 0;
    if (!unpack(&v, 1u)) return 0;
    *c = char(v);
    return 1;
}

int PacketBase::unpack(uint16_t* v) {
    uint32_t w = 0;
    if (!unpack(&w, 2u)) return 0;
    *v = uint16_t(w);
    return 1;
}

int PacketBase::unpack(uint32_t* v) { return unpack(v, 4u); }

int PacketBase::unpack(uint32_t* v, uint32_t size) {
    if (!validSize(size) || !payload || !checkForOverflow(readCursor, size)) return 0;
    *v = loadBE(readCursor, size);
    readCursor += size;
    return 1;
}

int PacketBase::unpack(char** dst, uint32_t len) {
    if (len == 0) return 1;
    if (!dst || !*dst || !payload || !checkForOverflow(readCursor, len)) return 0;
    std::memcpy(*dst, readCursor, len);
    readCursor += len;
    return 1;
}

int PacketBase::unpack(uint32_t* v, uint32_t offset, uint32_t size) const {
    if (!validSize(size) || !payload || offset > capacity || size > capacity - offset) return 0;
    *v = loadBE(payload + offset, size);
    return 1;
}

int PacketBase::unpackAt(char* dst, uint32_t offset, uint32_t len) const {
    if (len == 0) return 1;
    if (!dst || !payload || offset > capacity || len > capacity - offset) return 0;
    std::memcpy(dst, payload + offset, len);
    return 1;
}

int Packet::packAttr(uint32_t type, const char* data, uint32_t len) {
    if (!data) return 0;
    const uint32_t header = getAttrHeaderSize();
    const uint32_t maxData = getMaxAttrLength() - header;
    if (len > maxData) len = maxData;
    if (len == 0) return 0;
    const uint32_t attrLen = len + getAttrTypeSize() + getAttrLengthSize();
    // Whole or not at all: check the room before the first octet is written.
    if (!payload || !checkForOverflow(writeCursor, attrLen)) return 0;
    if (!pack(type, getAttrTypeSize()) || !pack(attrLen, getAttrLengthSize()) || !pack(data, len))
        return 0;
    setPacketLength(getPacketLength() + attrLen);
    return 1;
}

int Packet::packAttr(uint32_t type, const char* s) {
    if (!s) return 0;
    return packAttr(type, s, uint32_t(std::strlen(s)));
}

int Packet::packAttr(uint32_t type, uint32_t v) {
    const uint32_t attrLen = getAttrTypeSize() + getAttrLengthSize() + 4;
    if (!payload || !checkForOverflow(writeCursor, attrLen)) return 0;
    if (!pack(type, getAttrTypeSize()) || !pack(attrLen, getAttrLengthSize()) || !pack(v)) return 0;
    setPacketLength(getPacketLength() + attrLen);
    return 1;
}

int Packet::unpackAttr(uint32_t* type, uint32_t* length, char** data, uint32_t* dataLen) {
    return unpackAttr(type, length, data, dataLen, nullptr);
}

int Packet::unpackAttr(uint32_t* type, uint32_t* length, char** data, uint32_t* dataLen,
                       const char* end) {
    if (!payload) return 0;
    const char* limit = attributeLimit(end);
    if (readCursor < payload || readCursor >= limit) return 0;

    const uint32_t header = getAttrHeaderSize();
    if (uint32_t(limit - readCursor) < header) return 0;
    char* start = readCursor;
    uint32_t t = 0, len = 0;
    if (!unpack(&t, getAttrTypeSize()) || !unpack(&len, getAttrLengthSize())) {
        readCursor = start;
        return 0;
    }
    if (len < header || len > uint32_t(limit - start)) {
        readCursor = start;
        return 0;
    }
    const uint32_t n = len - header;
    if (!unpack(data, n)) {
        readCursor = start;
        return 0;
    }
    *type = t;
    *length = len;
    *dataLen = n;
    return 1;
}
