// Decoding and encoding of the attribute area of a RADIUS packet.
#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>

#include "MessageLogger.h"
#include "ProtocolMessages.h"
#include "RadiusPacket.h"
#include "Report.h"

namespace {

namespace m = msg::packet;

// A value of type 1 to 4 must be 4 octets; other types keep the octets as they are. Gives
// false for a size that does not match the type.
bool storeValue(ValuePair& vp, const char* data, uint32_t len) {
    if (vp.attrType != RAD_TYPE_STRING && vp.attrType != RAD_TYPE_UNKNOWN) {
        if (len != 4) return false;
        vp.setValue(uint32_t(uint8_t(data[0])) << 24 | uint32_t(uint8_t(data[1])) << 16 |
                    uint32_t(uint8_t(data[2])) << 8 | uint32_t(uint8_t(data[3])));
        return true;
    }
    vp.setValue(data, len);
    return true;
}

// Octets a string value puts on the wire: all of a binary value, text without its trailing
// blanks; at most maxData.
uint32_t stringLength(const ValuePair& vp, uint32_t maxData) {
    size_t n = vp.strValue.size();
    if (!vp.exactValue)
        while (n > 0 && vp.strValue[n - 1] == ' ') --n;
    return n > maxData ? maxData : uint32_t(n);
}

// Octets the pair occupies on the wire as one attribute (0 when it writes nothing).
uint32_t encodedSize(const ValuePair& vp, uint32_t maxData) {
    switch (vp.attrType) {
    case RAD_TYPE_STRING: {
        const uint32_t n = stringLength(vp, maxData);
        return n ? n + 2 : 0;
    }
    case RAD_TYPE_INTEGER:
    case RAD_TYPE_IPADDR:
    case RAD_TYPE_DATE:
    case RAD_TYPE_ENUM: return 6;
    default: return 0;
    }
}

void reportLeftOut(std::ostream* log, uint32_t code, uint32_t vendorId, uint32_t limit) {
    logReport(log, SameLevel, m::AttrLeftOut,
              "Attribute ({}) of vendor {} left out: the packet would exceed {} octets", "{}/{}",
              code, vendorId, limit);
}

}  // namespace

// One attribute at the read cursor into data (room for the largest value), as
// Packet::unpackAttr reads it, for this layout: within the packet length, the buffer and end
// (a container's end, or null). Nothing moves when it does not fit.
int RadiusPacket::readAttribute(uint32_t* type, uint32_t* dataLen, char* data, const char* end) {
    if (!payload) return 0;
    const char* limit = attributeLimit(end);
    if (readCursor < payload || readCursor >= limit || limit - readCursor < 2) return 0;
    const uint32_t len = uint8_t(readCursor[1]);
    if (len < 2 || len > uint32_t(limit - readCursor)) return 0;
    *type = uint8_t(readCursor[0]);
    *dataLen = len - 2;
    std::memcpy(data, readCursor + 2, len - 2);
    readCursor += len;
    return 1;
}

int RadiusPacket::unpackAttributes(Dictionary& dict, std::ostream& log, uint32_t nasVendorId) {
    if (!isValidDatagram()) {
        const uint32_t len = capacity >= getHeaderSize() ? getPacketLength() : 0;
        logReport(log, SameLevel, m::BadLength,
                  "Bad packet ... invalid length {} for a datagram of {} octets", "{}/{}", len,
                  capacity);
        return 0;
    }
    damaged_ = false;
    attributes.reserve(16);  // most requests hold fewer
    const char* end = payload + getPacketLength();
    setReadOffset(getHeaderSize());
    char scratch[MAX_ATTRIBUTE_SIZE];
    // The same words on the caller's log and the catalogue log.
    const auto discarded = [&log](const CatalogueMessage& what) {
        logReport(log, SameLevel, what, "{}", "", what.text);
    };

    while (readCursor < end) {
        uint32_t type = 0, dlen = 0;
        if (!readAttribute(&type, &dlen, scratch, nullptr)) {
            discarded(m::AttrsDiscarded);
            damaged_ = true;
            break;
        }
        std::unique_ptr<ValuePair> vp(ValuePair::makeVP(dict, type, 0, nasVendorId, 0));
        if (!vp->lookupAttr(dict, 'P')) {
            logReport(log, SameLevel, m::UnknownAttr, "Failed to find attribute ({}) in dictionary",
                      "{}", type);
            continue;
        }

        if (type == RAD_VENDOR_SPECIFIC) {
            char* containerEnd = readCursor;
            if (dlen < getVendorIdSize()) {
                discarded(m::VsaDiscarded);
                continue;
            }
            readCursor = containerEnd - dlen;
            uint32_t vendor = 0;
            unpack(&vendor, getVendorIdSize());
            while (readCursor < containerEnd) {
                uint32_t st = 0, sdl = 0;
                if (!readAttribute(&st, &sdl, scratch, containerEnd)) {
                    discarded(m::VsaDiscarded);
                    readCursor = containerEnd;
                    break;
                }
                std::unique_ptr<ValuePair> sub(ValuePair::makeVP(dict, st, vendor, nasVendorId, 0));
                if (!sub->lookupAttr(dict, 'S')) {
                    logReport(log, SameLevel, m::UnknownSubAttr,
                              "Failed to find VSP attribute ({}) in dictionary", "{}", st);
                    continue;
                }
                if (!storeValue(*sub, scratch, sdl)) {
                    logReport(log, SameLevel, m::SubAttrSize,
                              "VSP attribute ({}) size={} does not match its data type", "{}/{}",
                              st, sdl);
                    continue;
                }
                if (!sub->lookup(dict)) {
                    logReport(log, SameLevel, m::SubAttrValue, "VSP attribute ({}has invalid value",
                              "{}", st);
                    continue;
                }
                vp->subAttributes.insert(sub.release());
            }
            attributes.insert(vp.release());
            continue;
        }

        if (!storeValue(*vp, scratch, dlen)) {
            logReport(log, SameLevel, m::AttrSize,
                      "Attribute ({}) size={} does not match its data type", "{}/ {}", type, dlen);
            continue;
        }
        if (!vp->lookup(dict)) {
            logReport(log, SameLevel, m::AttrValue, "Attribute ({}has invalid value", "{}", type);
            continue;
        }
        attributes.insert(vp.release());
    }
    return 1;
}

int RadiusPacket::packAttributes() { return packAll(nullptr); }

int RadiusPacket::packAttributes(std::ostream& log) { return packAll(&log); }

int RadiusPacket::packAll(std::ostream* log) {
    // Nothing is written past the buffer, nor past 4096 octets, whichever ends first; Length
    // always counts exactly the octets written.
    const uint32_t header = getHeaderSize();
    if (capacity < header || !setWriteOffset(header)) return attributes.isEmpty() ? 1 : 0;
    setPacketLength(header);
    const uint32_t limit = capacity < RAD_MAX_PACKET_LENGTH ? capacity : RAD_MAX_PACKET_LENGTH;
    int whole = 1;
    const uint32_t vsaHeader = getAttrHeaderSize() + getVendorIdSize();
    const auto leftOut = [&](uint32_t code, uint32_t vendor) {
        reportLeftOut(log, code, vendor, limit);
        whole = 0;
    };

    for (RWCollectable* c : attributes) {
        auto* vp = static_cast<ValuePair*>(c);
        if (!vp->isContainer() || vp->subAttributes.isEmpty()) {
            const uint32_t size = encodedSize(*vp, getMaxAttrLength() - getAttrHeaderSize());
            if (size == 0) continue;
            if (getPacketLength() + size > limit)
                leftOut(vp->attrCode, vp->vendorId);
            else
                packAttribute(vp);
            continue;
        }

        // Sub-attributes go into containers of their own vendor id (the NAS vendor id when
        // they carry none); a container is closed when the vendor changes or the next
        // sub-attribute would not fit its length octet, and one is opened only for a
        // sub-attribute that is written, so no container is ever empty.
        char* open = nullptr;
        uint32_t openVendor = 0;
        auto closeContainer = [&] {
            if (open) *open = char(uint8_t(writeCursor - (open - 1)));
            open = nullptr;
        };
        for (RWCollectable* sc : vp->subAttributes) {
            auto* sub = static_cast<ValuePair*>(sc);
            const uint32_t size = encodedSize(*sub, RAD_MAX_VSA_DATA);
            if (size == 0) continue;
            const uint32_t vendor = sub->vendorId ? sub->vendorId : vp->nasVendorId;
            if (open && (vendor != openVendor ||
                         uint32_t(writeCursor - (open - 1)) + size > getMaxAttrLength()))
                closeContainer();
            const uint32_t need = size + (open ? 0 : vsaHeader);
            if (getPacketLength() + need > limit) {
                leftOut(sub->attrCode, vendor);
                continue;
            }
            // Length is the write offset, so the check above leaves room for the container
            // header and the value: neither write can fail.
            if (!open) {
                open = writeCursor + getAttrTypeSize();
                openVendor = vendor;
                pack(uint32_t(RAD_VENDOR_SPECIFIC), getAttrTypeSize());
                pack(uint32_t('0'), getAttrLengthSize());
                pack(vendor, getVendorIdSize());
                setPacketLength(getPacketLength() + vsaHeader);
            }
            packValue(sub, RAD_MAX_VSA_DATA);
        }
        closeContainer();
    }
    return whole;
}

int RadiusPacket::packAttribute(ValuePair* vp) {
    return packValue(vp, getMaxAttrLength() - getAttrHeaderSize());
}

int RadiusPacket::packValue(ValuePair* vp, uint32_t maxData) {
    if (!vp) return 0;
    // The octets Packet::packAttr writes, without its general checks: type, length, value,
    // whole or not at all.
    char number[4];
    const char* data = number;
    uint32_t n = 4;
    switch (vp->attrType) {
    case RAD_TYPE_STRING:
        n = stringLength(*vp, maxData < getMaxAttrLength() - 2 ? maxData : getMaxAttrLength() - 2);
        if (n == 0) return 0;
        data = vp->strValue.data();
        break;
    case RAD_TYPE_INTEGER:
    case RAD_TYPE_IPADDR:
    case RAD_TYPE_DATE:
    case RAD_TYPE_ENUM:
        for (int i = 0; i < 4; ++i) number[i] = char(vp->intValue >> (24 - 8 * i));
        break;
    default: return 0;
    }
    const uint32_t attrLen = n + 2;
    if (!payload || roomAt(writeCursor) < attrLen) return 0;
    writeCursor[0] = char(uint8_t(vp->attrCode));
    writeCursor[1] = char(attrLen);
    std::memmove(writeCursor + 2, data, n);
    writeCursor += attrLen;
    setPacketLength(getPacketLength() + attrLen);
    return 1;
}

std::optional<std::string_view> RadiusPacket::firstAttributeAsSent(uint32_t type) const {
    if (!payload || capacity < getHeaderSize()) return std::nullopt;
    const uint32_t end = std::min(getPacketLength(), capacity);
    for (uint32_t at = getHeaderSize(); at + 2 <= end;) {
        const uint32_t found = uint8_t(payload[at]), length = uint8_t(payload[at + 1]);
        if (length < 2 || at + length > end) break;
        if (found == type) return std::string_view(payload + at + 2, length - 2);
        at += length;
    }
    return std::nullopt;
}
