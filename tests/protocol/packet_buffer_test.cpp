#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RadiusPacket.h"
#include "protocol_support.h"

namespace {

// A plain buffer with the RADIUS layout, for the generic buffer operations.
struct Buf : RadiusPacket {
    explicit Buf(char* data, uint32_t n) : RadiusPacket(data, n, 0) {
        setWriteOffset(0);
        setReadOffset(0);
    }
};

}  // namespace

TEST(PacketBuffer, WritesAreBoundedAndBigEndian) {
    std::vector<char> mem(9, 'x');
    Buf b(mem.data(), uint32_t(mem.size()));
    EXPECT_EQ(b.pack(uint32_t(0x01020304)), 1);
    EXPECT_EQ(b.pack(uint16_t(0x0506)), 1);
    // 3 octets left: a 4-octet write is refused and writes nothing; a 2-octet one still fits.
    EXPECT_EQ(b.pack(uint32_t(0xAABBCCDD)), 0);
    EXPECT_EQ(b.getWriteOffset(), 6u);
    EXPECT_EQ(b.pack(uint32_t(0x0708), 2u), 1);
    EXPECT_EQ(b.pack(uint32_t(1), 3u), 0);  // no 3-octet integers
    EXPECT_EQ(b.pack('\x09'), 1);
    EXPECT_EQ(b.pack(uint32_t(1), 1u), 0);  // full
    EXPECT_EQ(b.pack(static_cast<const char*>(nullptr), 5u), 1);
    EXPECT_EQ(b.pack(""), 1);
    EXPECT_EQ(prot::hex(mem.data(), mem.size()), "010203040506070809");

    // Fixed offsets: the cursor stays, nothing past the end.
    EXPECT_EQ(b.pack(uint32_t(0xFFEE), 7u, 2u), 1);
    EXPECT_EQ(b.pack(uint32_t(0xFFEE), 8u, 2u), 0);
    EXPECT_EQ(b.pack(uint32_t(1), 0xFFFFFFFFu, 4u), 0);
    EXPECT_EQ(b.packAt("ab", 8, 2), 0);
    EXPECT_EQ(b.getWriteOffset(), 9u);
    EXPECT_EQ(prot::hex(mem.data(), mem.size()), "01020304050607ffee");
}

TEST(PacketBuffer, ReadsAreBoundedAndZeroExtended) {
    std::string bytes = prot::unhex("ff01 8002 01020304");
    Buf b(bytes.data(), uint32_t(bytes.size()));
    char c = 0;
    uint16_t s = 0;
    uint32_t l = 0;
    EXPECT_EQ(b.unpack(&c), 1);
    EXPECT_EQ(uint8_t(c), 0xFF);
    EXPECT_EQ(b.unpack(&l, 1u), 1);
    EXPECT_EQ(l, 1u);
    EXPECT_EQ(b.unpack(&s), 1);
    EXPECT_EQ(s, 0x8002);
    EXPECT_EQ(b.unpack(&l, 3u), 0);
    EXPECT_EQ(b.unpack(&l), 1);
    EXPECT_EQ(l, 0x01020304u);
    EXPECT_EQ(b.unpack(&l, 1u), 0);  // nothing left
    EXPECT_EQ(b.getReadOffset(), 8u);
    EXPECT_EQ(b.unpack(&l, 6u, 2u), 1);
    EXPECT_EQ(l, 0x0304u);
    EXPECT_EQ(b.unpack(&l, 7u, 2u), 0);
    char out[4];
    EXPECT_EQ(b.unpackAt(out, 5, 4), 0);
    EXPECT_EQ(b.unpackAt(out, 4, 4), 1);
    EXPECT_EQ(prot::hex(out, 4), "01020304");
}

TEST(PacketBuffer, PayloadSpecification) {
    char one = 0;
    EXPECT_EQ(PacketBase::checkPayloadSpecification(&one, 1, 0), 1);
    EXPECT_EQ(PacketBase::checkPayloadSpecification(&one, 0, 0), 0);
    EXPECT_EQ(PacketBase::checkPayloadSpecification(nullptr, 0, 1), 1);
    EXPECT_EQ(PacketBase::checkPayloadSpecification(nullptr, 0, 0), 0);
    EXPECT_EQ(PacketBase::checkPayloadSpecification(nullptr, 5, 1), 0);
}

TEST(PacketAttr, WholeOrNothingAndCutTo253) {
    RadiusPacket p(nullptr, 0, 1);
    std::string big(300, 'a');
    EXPECT_EQ(p.packAttr(1, big.data(), uint32_t(big.size())), 1);
    EXPECT_EQ(p.getPacketLength(), 20u + 255u);
    EXPECT_EQ(uint8_t(p.getPayload()[21]), 255);
    EXPECT_EQ(p.packAttr(1, big.data(), 0), 0);
    EXPECT_EQ(p.packAttr(1, static_cast<const char*>(nullptr), 3), 0);
    EXPECT_EQ(p.getPacketLength(), 275u);
    EXPECT_EQ(p.packAttr(5, uint32_t(0x01020304)), 1);
    EXPECT_EQ(p.getPacketLength(), 281u);
    EXPECT_EQ(prot::hex(p.getPayload() + 275, 6), "050601020304");

    // An attribute that does not fit leaves no partial header behind.
    std::vector<char> mem(24, 0);
    mem[3] = 20;
    RadiusPacket small(mem.data(), uint32_t(mem.size()), 0);
    EXPECT_EQ(small.packAttr(1, "abc", 3), 0);
    EXPECT_EQ(small.getWriteOffset(), 20u);
    EXPECT_EQ(mem[20], 0);
    EXPECT_EQ(small.packAttr(1, "ab", 2), 1);
    EXPECT_EQ(small.packAttr(5, uint32_t(1)), 0);
    EXPECT_EQ(small.getPacketLength(), 24u);
}

TEST(PacketAttr, UnpackRefusesBadLengthsAndStaysInPlace) {
    struct Case {
        const char* bytes;  // after the 20-octet header
        int ok;
    } cases[] = {
        {"0103616263", 1},  // good
        {"0100", 0},        // length 0
        {"0101", 0},        // length 1
        {"0106616263", 0},  // runs past the packet
        {"01", 0},          // header cut off
    };
    for (const Case& c : cases) {
        std::string attrs = prot::unhex(c.bytes);
        std::string d(20, '\0');
        d[1] = 1;
        d[3] = char(20 + attrs.size());
        d += attrs;
        RadiusPacket p(d.data(), uint32_t(d.size()), 0);
        char scratch[256];
        char* sp = scratch;
        uint32_t t = 0, len = 0, dl = 0;
        EXPECT_EQ(p.unpackAttr(&t, &len, &sp, &dl), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(dl, 1u);
            EXPECT_EQ(p.getReadOffset(), 23u);
        } else {
            EXPECT_EQ(p.getReadOffset(), 20u) << c.bytes;
        }
    }
}

TEST(PacketCopy, OwnedIsDeepBorrowedIsShared) {
    RadiusPacket owner(nullptr, 0, 1);
    owner.packAttr(1, "abc", 3);
    struct Copy : PacketBase {
        using PacketBase::PacketBase;
        Copy(const PacketBase& o) : PacketBase(o) {}
        uint32_t getMaxPayloadSize() const override { return 0; }
    };
    Copy deep(owner);
    EXPECT_NE(deep.getPayload(), owner.getPayload());
    EXPECT_EQ(deep.getWriteOffset(), owner.getWriteOffset());
    EXPECT_EQ(std::memcmp(deep.getPayload(), owner.getPayload(), 25), 0);
    owner.getPayload()[20] = 9;
    EXPECT_EQ(deep.getPayload()[20], 1);

    std::string d(20, '\0');
    RadiusPacket borrowed(d.data(), 20, 0);
    Copy shared(borrowed);
    EXPECT_EQ(shared.getPayload(), d.data());
    Copy assigned(nullptr, 0, 1);
    assigned = deep;
    EXPECT_NE(assigned.getPayload(), deep.getPayload());
    Copy& same = assigned;  // self-assignment, past the compiler's warning
    assigned = same;
    EXPECT_EQ(assigned.getCapacity(), 65535u);
}
