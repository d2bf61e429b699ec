// Bounded octet buffers for type-length-value protocols. Every read and write is checked
// against the buffer's capacity; a refused access returns 0 and changes nothing. Integers are
// big-endian (network order) on the wire.
#ifndef PROTOCOL_PACKET_H
#define PROTOCOL_PACKET_H

#include <cstdint>

class PacketBase {
public:
    // Valid arguments are a non-null buffer with capacity above 0, or no buffer,
    // capacity 0 and owned (the concrete class allocates one). An owned buffer is released
    // with delete[].
    PacketBase(const char* payload, uint32_t capacity, int owns);
    PacketBase(const PacketBase& other);
    PacketBase& operator=(const PacketBase& other);
    virtual ~PacketBase();

    virtual uint32_t getMaxPayloadSize() const = 0;
    virtual void payloadHook() {}

    void setPayload(const char* payload, uint32_t capacity, int owns);
    int checkForOverflow(const char* p, uint32_t n) const;
    static int checkPayloadSpecification(const char* payload, uint32_t capacity, int owns);

    // Writes at the write cursor.
    int pack(char c);
    int pack(uint16_t v);
    int pack(uint32_t v);
    int pack(uint32_t v, uint32_t size);  // size 1, 2 or 4
    int pack(const char* s);              // NUL-terminated, without the NUL
    int pack(const char* data, uint32_t len);
    // Writes at a fixed offset; the cursors stay.
    int pack(uint32_t v, uint32_t offset, uint32_t size);
    int packAt(const char* data, uint32_t offset, uint32_t len);

    // Reads at the read cursor.
    int unpack(char* c);
    int unpack(uint16_t* v);
    int unpack(uint32_t* v);
    int unpack(uint32_t* v, uint32_t size);
    int unpack(char** dst, uint32_t len);  // into the caller's buffer at *dst
    // Reads at a fixed offset; the cursors stay.
    int unpack(uint32_t* v, uint32_t offset, uint32_t size) const;
    int unpackAt(char* dst, uint32_t offset, uint32_t len) const;

    char* getPayload() const { return payload; }
    uint32_t getCapacity() const { return capacity; }
    uint32_t getReadOffset() const { return uint32_t(readCursor - payload); }
    uint32_t getWriteOffset() const { return uint32_t(writeCursor - payload); }
    // Place a cursor at an offset; an offset beyond the buffer gives 0.
    int setReadOffset(uint32_t offset);
    int setWriteOffset(uint32_t offset);

protected:
    void copyPacketBase(const PacketBase& other);
    void releasePayload();
    // Room left between p and the end of the buffer (0 for a pointer outside it).
    uint32_t roomAt(const char* p) const;

    char* readCursor = nullptr;
    char* writeCursor = nullptr;
    uint32_t capacity = 0;
    char* payload = nullptr;
    int ownsPayload = 0;
};

// The attribute layer: one attribute (type, length, value) at the cursors, with the field
// sizes a concrete packet class answers.
class Packet : public PacketBase {
public:
    using PacketBase::PacketBase;

    virtual uint32_t getPacketLength() const = 0;
    virtual uint32_t getTrailerSize() const = 0;  // answered 0; nothing calls it
    virtual void setPacketLength(uint32_t n) = 0;
    virtual void setTrailerSize(uint32_t n) = 0;  // does nothing; nothing calls it
    virtual void allocateMaxPayload() = 0;
    virtual uint32_t getAttrTypeSize() const = 0;
    virtual uint32_t getAttrHeaderSize() const = 0;
    virtual uint32_t getAttrLengthSize() const = 0;
    virtual uint32_t getMaxAttrLength() const = 0;
    virtual uint32_t getCodeOffset() const = 0;
    virtual uint32_t getCodeSize() const = 0;
    virtual uint32_t getHeaderSize() const = 0;
    virtual uint32_t getLengthOffset() const = 0;
    virtual uint32_t getLengthSize() const = 0;

    // Writes one attribute whole or not at all; the data is cut to the largest value.
    int packAttr(uint32_t type, const char* data, uint32_t len);
    int packAttr(uint32_t type, const char* s);
    int packAttr(uint32_t type, uint32_t v);

    // Reads one attribute at the read cursor into the caller's buffer (room for the largest
    // value). The attribute must lie below the packet length and within the buffer; the
    // second form also bounds it by end (the end of a container).
    int unpackAttr(uint32_t* type, uint32_t* length, char** data, uint32_t* dataLen);
    int unpackAttr(uint32_t* type, uint32_t* length, char** data, uint32_t* dataLen,
                   const char* end);

protected:
    // Where the attribute area ends for a read: at the packet length (octets past it are
    // ignored), the buffer's end, and end when it is a container's end inside them.
    const char* attributeLimit(const char* end) const {
        uint32_t limitOff = getPacketLength();
        if (limitOff > capacity) limitOff = capacity;
        if (end && end >= payload && uint32_t(end - payload) < limitOff)
            limitOff = uint32_t(end - payload);
        return payload + limitOff;
    }
};

#endif
