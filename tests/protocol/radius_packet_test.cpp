/*
 * Checks that RadiusPacket decodes raw datagrams into attribute lists and encodes attribute lists
 * back into wire octets, checked against a project dictionary. Each Fixture test gets a fresh
 * dictionary, catalogue capture and log stream. Input octets come either from hex text through
 * prot::unhex and a Datagram wrapper, or from header() followed by attribute octets. Results are
 * compared as hex, as printed text and as fragments in the log and the catalogue. Decoding tests
 * call unpackAttributes before reading attributes. Encoding tests set the header and attributes,
 * then call packAttributes or packAttribute before wire() reads the octets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "RadiusPacket.h"
#include "protocol_support.h"

namespace {

// RFC 2865 section 7.1.
const char* kRfcRequest =
    "01 00 00 38 0f 40 3f 94 73 97 80 57 bd 83 d5 cb 98 f4 22 7a"
    "01 06 6e 65 6d 6f 02 12 0d be 70 8d 93 d4 13 ce 31 96 e4 3f 78 2a 0a ee"
    "04 06 c0 a8 01 10 05 06 00 00 00 03";
const char* kRfcAccept =
    "02 00 00 26 86 fe 22 0e 76 24 ba 2a 10 05 f6 bf 9b 55 e0 b2"
    "06 06 00 00 00 01 0f 06 00 00 00 00 0e 06 c0 a8 01 03";

using prot::Datagram;

// Builds a 20-octet header with the given code, identifier 7, the given Length in network order
// and a zero-filled authenticator; for Length 300, octet 2 is 300 >> 8 = 1 and octet 3 is 300 &
// 0xFF = 44.
std::string header(uint32_t code, uint32_t length) {
    std::string h(20, '\0');
    h[0] = char(code);
    h[1] = 7;
    h[2] = char(length >> 8);
    h[3] = char(length & 0xFF);
    return h;
}

// A datagram of the given code holding the given attribute octets.
std::string datagram(const std::string& attrs, uint32_t code = 1) {
    // Length counts the header plus the attribute octets, so three attribute octets give Length
    // 23.
    return header(code, uint32_t(20 + attrs.size())) + attrs;
}

// Renders the packet through its stream operator, so tests compare the whole one-line summary at
// once.
std::string printed(RadiusPacket& p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

// Copies exactly Length octets from the payload, so octets in the buffer past Length never take
// part in a comparison.
std::string wire(RadiusPacket& p) { return std::string(p.getPayload(), p.getPacketLength()); }

// The catalogue capture grows over a whole test, so tests that run several cases must slice off
// what earlier cases added before checking it.
struct Fixture : ::testing::Test {
    prot::ProjectDictionary d;
    prot::CatalogueCapture cat;
    std::ostringstream log;
};

using Decode = Fixture;
using Encode = Fixture;

}  // namespace

// Decodes the example request, checks the header and each of its four attributes, then recovers
// the password with the shared secret, whose length 9 is passed separately.
TEST_F(Decode, RfcExampleAccessRequest) {
    ASSERT_EQ(d.loaded, 1);
    Datagram g(prot::unhex(kRfcRequest));
    RadiusPacket p(g.mem.get(), g.size, 0, 0);
    // A result of 1 with an empty log means every attribute was decoded and nothing was discarded.
    ASSERT_EQ(p.unpackAttributes(d.dict, log, 0), 1);
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(p.getCode(), RAD_AUTHENTICATION_REQUEST);
    EXPECT_EQ(p.getIdentifier(), 0);
    EXPECT_EQ(p.getPacketLength(), 56u);
    ASSERT_EQ(p.attributes.entries(), 4u);
    EXPECT_EQ(p.attributes.findVP(RAD_USER_NAME, 0)->strValue, "nemo");
    EXPECT_EQ(p.attributes.findVP(RAD_NAS_IP_ADDRESS, 0)->intValue, 0xC0A80110u);
    EXPECT_EQ(p.attributes.findVP(RAD_NAS_PORT, 0)->intValue, 3u);
    const ValuePair* pw = p.attributes.findVP(RAD_PASSWORD, 0);
    ASSERT_EQ(pw->strValue.size(), 16u);
    // The output is compared as a C string, so decryptPassword has to terminate what it writes.
    char plain[129];
    ASSERT_EQ(p.decryptPassword("xyzzy5461", 9, pw->strValue.data(), 16, plain), 1);
    EXPECT_STREQ(plain, "arctangent");
    // Printing masks the password and shows only its octet count.
    EXPECT_EQ(printed(p),
              "Packet-Type=Access-Request(1) Packet-Length=56 User-Name=\"nemo\" "
              "User-Password=********(16 octets) "
              "NAS-IP-Address=192.168.1.16 NAS-Port=3");
}

// Builds the reply by hand with the request's identifier and authenticator and three attributes.
// After packing, the computed signature replaces the authenticator, and the packet must then match
// the example octet for octet.
TEST_F(Encode, RfcExampleAccessAcceptByteForByte) {
    Datagram g(prot::unhex(kRfcRequest));
    RadiusPacket req(g.mem.get(), g.size, 0, 0);
    ASSERT_EQ(req.unpackAttributes(d.dict, log, 0), 1);

    RadiusPacket reply(nullptr, 0, 1, 0);
    reply.setCode(RAD_AUTHENTICATION_ACCEPT);
    reply.setIdentifier(req.getIdentifier());
    // The response digest covers the packet while it still holds the request's authenticator, so
    // this must be set before calcSignatureDigest.
    reply.setAuthenticator(req.getAuthenticator());
    ValuePair* st = ValuePair::makeVP(d.dict, RAD_USER_SERVICE_TYPE, 0, 0, 1);
    st->setValue(RAD_LOGIN_USER);
    reply.attributes.insert(st);
    ValuePair* ls = ValuePair::makeVP(d.dict, RAD_LOGIN_SERVICE, 0, 0, 1);
    ls->setValue(RAD_TELNET);
    reply.attributes.insert(ls);
    ValuePair* host = ValuePair::makeVP(d.dict, RAD_LOGIN_HOST, 0, 0, 1);
    host->setValue(0xC0A80103u);
    reply.attributes.insert(host);
    // Packing has to come before the digest, because Length and the attribute octets are part of
    // what is hashed.
    EXPECT_EQ(reply.packAttributes(log), 1);
    char sig[16];
    reply.calcSignatureDigest("xyzzy5461", 9, sig);
    reply.setAuthenticator(sig);
    EXPECT_EQ(prot::hex(wire(reply)), prot::hex(prot::unhex(kRfcAccept)));
    // The signature is also checked on its own, so a digest error can be told apart from an
    // attribute encoding error.
    EXPECT_EQ(prot::hex(sig, 16), "86fe220e7624ba2a1005f6bf9b55e0b2");
    EXPECT_EQ(reply.isReply(), 1);
    EXPECT_EQ(req.isReply(), 0);

    // And the accept decodes to what was put in.
    std::string bytes = wire(reply);
    // Length 38 is the 20-octet header plus three 6-octet attributes.
    RadiusPacket back(bytes.data(), uint32_t(bytes.size()), 0);
    ASSERT_EQ(back.unpackAttributes(d.dict, log, 0), 1);
    EXPECT_EQ(printed(back),
              "Packet-Type=Access-Accept(2) Packet-Length=38 Service-Type=Login "
              "Login-Service=Telnet Login-IP-Host=192.168.1.3");
}

// Each case feeds one datagram and checks the result and the number of attributes kept. It then
// looks for a text fragment in the log and in the catalogue lines added by that case alone. An
// empty expected text means nothing at all may be written there.
TEST_F(Decode, MalformedDatagrams) {
    const std::string hdr = header(1, 20);
    struct Case {
        const char* what;
        std::string bytes;
        int result;
        size_t attrs;         // attributes kept
        const char* logText;  // expected in the server log ("" for nothing)
        const char* catText;  // expected in what the case wrote to the catalogue ("" for nothing)
    } cases[] = {
        {"empty", "", 0, 0, "Bad packet", "Length/Received: 0/0"},
        {"19 octets", hdr.substr(0, 19), 0, 0, "Bad packet", "Length/Received: 0/19"},
        {"length 19", header(1, 19), 0, 0, "invalid length 19", "19/20"},
        {"length past datagram", header(1, 30), 0, 0, "invalid length 30 for a datagram of 20",
         "30/20"},
        {"length 4097", header(1, 4097) + std::string(4077, '\0'), 0, 0, "invalid length 4097",
         "4097/4097"},
        {"exactly 20", hdr, 1, 0, "", ""},
        {"octets past Length ignored", hdr + prot::unhex("0106616263"), 1, 0, "", ""},
        {"length octet 1", datagram(prot::unhex("0106 6e656d6f 0501")), 1, 1,
         "Bad packet ... some attributes are discarded\n",
         "Bad packet ... some attributes are discarded\n"},
        {"length octet 0", datagram(prot::unhex("0500")), 1, 0,
         "Bad packet ... some attributes are discarded",
         "Bad packet ... some attributes are discarded\n"},
        {"runs past Length", datagram(prot::unhex("0108 6e656d6f")), 1, 0,
         "Bad packet ... some attributes", "Bad packet ... some attributes are discarded\n"},
        {"runs one past Length", datagram(prot::unhex("0103 61 0107 6e656d6f")), 1, 1,
         "Bad packet ... some attributes", "Bad packet ... some attributes are discarded\n"},
        {"unknown attribute", datagram(prot::unhex("fa03 61 0103 61")), 1, 1,
         "Failed to find attribute (250) in dictionary\n",
         "Failed to find attribute in dictionary. Attribute: 250\n"},
        {"integer of 3 octets", datagram(prot::unhex("0505 000003 0103 61")), 1, 1,
         "Attribute (5) size=3 does not match its data type\n",
         "Attribute and size does not match its data type. Attribute/Size: 5/ 3\n"},
        // Longer than 4 octets is no integer either: not read as its first or last 4.
        {"integer of 6 octets", datagram(prot::unhex("0508 000000000003 0103 61")), 1, 1,
         "Attribute (5) size=6 does not match its data type\n",
         "Attribute and size does not match its data type. Attribute/Size: 5/ 6\n"},
        {"integer of 8 octets", datagram(prot::unhex("2e0a 0000000000000e10 0103 61")), 1, 1,
         "Attribute (46) size=8 does not match its data type\n",
         "Attribute and size does not match its data type. Attribute/Size: 46/ 8\n"},
        {"enum without value", datagram(prot::unhex("0606 00000063 0103 61")), 1, 1,
         "Attribute (6has invalid value\n", "Attribute has invalid value. Attribute: 6\n"},
        {"VSA shorter than Vendor-Id", datagram(prot::unhex("1a05 000009 0103 61")), 1, 1,
         "Bad packet ... some VS attributes are discarded\n",
         "Bad packet ... some VS attributes are discarded\n"},
        {"sub-attribute length 0",
         datagram(prot::unhex("1a0e 00000930 1b0461 62 1b00 0000 0103 61")), 1, 2,
         "Bad packet ... some VS attributes are discarded\n", "some VS attributes"},
        {"sub-attribute past container", datagram(prot::unhex("1a0b 00000930 1b08 616263 0103 61")),
         1, 2, "Bad packet ... some VS attributes are discarded\n",
         "Bad packet ... some VS attributes are discarded\n"},
        {"sub-attribute one past container",
         datagram(prot::unhex("1a0a 00000930 1b05 6162 0103 61")), 1, 2,
         "Bad packet ... some VS attributes are discarded\n",
         "Bad packet ... some VS attributes are discarded\n"},
        {"unknown sub-attribute", datagram(prot::unhex("1a09 00000930 1c0361")), 1, 1,
         "Failed to find VSP attribute (28) in dictionary\n",
         "Failed to find VSP attribute in dictionary. Attribute: 28\n"},
        {"sub-attribute of unknown vendor", datagram(prot::unhex("1a09 00000001 1b0361")), 1, 1,
         "Failed to find VSP attribute (27) in dictionary\n",
         "Failed to find VSP attribute in dictionary. Attribute: 27\n"},
        {"sub-attribute size", datagram(prot::unhex("1a0a 000043fa 02046162")), 1, 1,
         "VSP attribute (2) size=2 does not match its data type\n",
         "VSP attribute and size does not match its data type. Attribute/Size: 2/2\n"},
        {"sub-attribute of 6 octets", datagram(prot::unhex("1a0e 000043fa 0208 000000000001")), 1,
         1, "VSP attribute (2) size=6 does not match its data type\n",
         "VSP attribute and size does not match its data type. Attribute/Size: 2/6\n"},
    };
    // Decoding returns 1 in many cases that still discard attributes, so the kept count and the
    // texts are what tell those cases apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream l;
        const size_t catalogueBefore = cat.text().size();  // only this case's lines count
        Datagram g(c.bytes);
        // For the empty datagram p gets a null payload and is only printed; its decode is done
        // through the separate packet below.
        RadiusPacket p(g.size ? g.mem.get() : nullptr, g.size, 0, 0);
        if (!g.size) {
            // A zero-octet datagram is wrapped with an empty, borrowed one-octet buffer.
            RadiusPacket empty(g.mem.get(), 0, 0, 0);
            // Even with no octets to read, the decode must report failure.
            EXPECT_EQ(empty.unpackAttributes(d.dict, l, 0), 0);
        } else {
            // A result of 1 alone does not mean nothing was dropped; attrs and the log text show
            // what survived.
            EXPECT_EQ(p.unpackAttributes(d.dict, l, 0), c.result);
            EXPECT_EQ(p.attributes.entries(), c.attrs);
        }
        // logText is matched as a substring, so a case can give just the start of a longer
        // message.
        if (*c.logText)
            EXPECT_NE(l.str().find(c.logText), std::string::npos) << l.str();
        else
            EXPECT_EQ(l.str(), "");
        // Only the catalogue text added since catalogueBefore is checked, which keeps earlier
        // cases from satisfying or failing this one.
        const std::string catalogue = cat.text().substr(catalogueBefore);
        if (*c.catText)
            EXPECT_NE(catalogue.find(c.catText), std::string::npos) << catalogue;
        else
            EXPECT_EQ(catalogue, "");
        // Printing runs on every packet, including those with partly decoded or no attributes, and
        // must not fail.
        std::ostringstream sink;
        sink << p;  // printing whatever was decoded is safe
    }
}

// The first occurrence as sent, also of a value the decoder leaves out (Acct-Status-Type of 3
// octets); nothing at or after an attribute whose length does not fit.
TEST_F(Decode, FirstAttributeAsSent) {
    // Code 4 is passed to datagram(), so the header carries that code instead of the default 1.
    const std::string bytes =
        datagram(prot::unhex("0103 61 2805 000001 2806 00000002 0106 626f6272 2c09 6c6f7374"), 4);
    RadiusPacket p(bytes.data(), uint32_t(bytes.size()), 0);
    ASSERT_EQ(p.unpackAttributes(d.dict, log, 0), 1);
    ASSERT_NE(p.attributes.findVP(RAD_ACCT_STATUS_TYPE, 0), nullptr);
    // findVP gives the decoded value, which skips the malformed first occurrence.
    // firstAttributeAsSent below reads the raw octets instead.
    EXPECT_EQ(p.attributes.findVP(RAD_ACCT_STATUS_TYPE, 0)->intValue, 2u) << "decoded: the second";
    struct {
        uint32_t type;
        std::optional<std::string> value;
    } cases[] = {
        {RAD_ACCT_STATUS_TYPE, prot::unhex("000001")},
        {RAD_USER_NAME, std::string("a")},
        {RAD_ACCT_SESSION_ID, std::nullopt},  // its length runs past the packet
        {RAD_NAS_PORT, std::nullopt},
    };
    for (const auto& c : cases) {
        // The view points into the packet's octets and is copied into a string before comparison;
        // nullopt means the type was not found.
        const std::optional<std::string_view> got = p.firstAttributeAsSent(c.type);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.value) << c.type;
    }
}

// Decodes a container while 529 is passed as the NAS vendor. The container records 529, but its
// sub-attribute keeps the vendor from the container's own Vendor-Id field. The sub-attribute is
// reached only through subAttributes, not through a top-level findVP.
TEST_F(Decode, VendorSpecificKeepsItsVendorAndNasVendor) {
    std::string attrs = prot::unhex("1a12 00000930 1b0c 687474703a2f2f782f79 0103 61");
    Datagram g(datagram(attrs));
    RadiusPacket p(g.mem.get(), g.size, 0, 0);
    // The last argument is stored as nasVendorId on the decoded container.
    ASSERT_EQ(p.unpackAttributes(d.dict, log, 529), 1);
    EXPECT_EQ(log.str(), "");
    ValuePair* vsa = p.attributes.findVP(RAD_VENDOR_SPECIFIC, 0);
    ASSERT_NE(vsa, nullptr);
    EXPECT_EQ(vsa->nasVendorId, 529u);
    ASSERT_EQ(vsa->subAttributes.entries(), 1u);
    auto* sub = static_cast<ValuePair*>(vsa->subAttributes.first());
    EXPECT_EQ(sub->vendorId, REDBACK_VENDOR_ID);
    EXPECT_EQ(sub->strValue, "http://x/y");
    EXPECT_EQ(p.attributes.findVP(RAD_REDBACK_PPPOE_HURL, REDBACK_VENDOR_ID), nullptr);
    EXPECT_EQ(printed(p),
              "Packet-Type=Access-Request(1) Packet-Length=41 "
              "Vendor-Specific(vendor-529)[ Redback-PPPoE-HURL=\"http://x/y\"] User-Name=\"a\"");

    // Encoded again, the container carries the vendor it was decoded with, not the NAS's.
    RadiusPacket out(nullptr, 0, 1);
    // The header is set before the attribute list is copied from the decoded packet and packed
    // again.
    out.setPacketHeader(1, 7, nullptr);
    out.attributes = p.attributes;
    out.packAttributes();
    // Only the octets after the 20-octet header are compared, and they must equal the decoded
    // input exactly.
    EXPECT_EQ(prot::hex(wire(out).substr(20)), prot::hex(attrs));

    // An integer sub-attribute and an enumerated one resolve.
    std::string z = prot::unhex("1a0c 000043fa 0206 00000064");
    Datagram g2(datagram(z));
    RadiusPacket p2(g2.mem.get(), g2.size, 0, 0);
    // Passing 0 as the NAS vendor shows up as vendor-0 in the printed container.
    ASSERT_EQ(p2.unpackAttributes(d.dict, log, 0), 1);
    EXPECT_EQ(printed(p2),
              "Packet-Type=Access-Request(1) Packet-Length=32 "
              "Vendor-Specific(vendor-0)[ KLT-Speed=100]");
}

// Packs six attributes of different kinds to check per-type rules. Text is trimmed and binary is
// kept whole. Over-long values are cut to fit the one-octet length. Empty values and codes unknown
// to the dictionary are not written.
TEST_F(Encode, StringsAndTypes) {
    RadiusPacket p(nullptr, 0, 1);
    auto add = [&](uint32_t code) {
        ValuePair* vp = ValuePair::makeVP(d.dict, code, 0, 0, 1);
        p.attributes.insert(vp);
        return vp;
    };
    add(RAD_PORT_MESSAGE)->setText("abc   ", 6);  // text: trailing blanks dropped
    add(RAD_PORT_MESSAGE)->setText("    ", 4);    // only blanks: nothing
    add(RAD_STATE)->setValue("ab  ", 4);          // binary: kept whole
    std::string big(300, 'x');
    add(RAD_CLASS)->setValue(big.data(), 300);  // cut to 253
    add(250)->setValue("zz", 2);                // unknown: not written
    add(RAD_NAS_PORT)->setValue(0x01020304u);
    EXPECT_EQ(p.packAttributes(), 1);
    std::string w = wire(p);
    // 5 octets for the 3-octet text, 6 for the 4-octet binary, 255 for Class cut to 253 plus 2,
    // and 6 for the integer; the blank text and the unknown code add nothing.
    EXPECT_EQ(p.getPacketLength(), 20u + 5 + 6 + 255 + 6);
    EXPECT_EQ(prot::hex(w.substr(20, 11)), prot::hex(prot::unhex("1205616263 1806616220 20")));
    // After the header's 20 octets and the earlier 5 and 6, Class starts at offset 31, so its
    // length octet is at 32.
    EXPECT_EQ(uint8_t(w[32]), 255);
    // The integer attribute starts at 20 + 5 + 6 + 255 = 286.
    EXPECT_EQ(prot::hex(w.substr(286)), "050601020304");
    // Encoding twice gives the same packet.
    p.packAttributes();
    EXPECT_EQ(wire(p), w);
}

// Checks how Vendor-Specific containers are split and filled. Empty containers are skipped.
// Sub-attributes that do not fit go into a second container of the same vendor. A sub-attribute
// without a vendor is written under the NAS vendor.
TEST_F(Encode, VendorSpecificContainers) {
    RadiusPacket p(nullptr, 0, 1);
    p.setPacketHeader(2, 1, nullptr);
    // A container whose sub-attributes encode to nothing is not written.
    ValuePair* empty = ValuePair::makeVP(d.dict, RAD_VENDOR_SPECIFIC, 0, 2352, 1);
    ValuePair* blank =
        ValuePair::makeVP_VSA(d.dict, RAD_REDBACK_PPPOE_HURL, REDBACK_VENDOR_ID, 2352, 1);
    blank->setText("   ", 3);
    empty->subAttributes.insert(blank);
    p.attributes.insert(empty);
    // A long redirect text is cut to 247 octets, so the container's length is 255.
    ValuePair* vsa = ValuePair::makeVP(d.dict, RAD_VENDOR_SPECIFIC, 0, 2352, 1);
    ValuePair* hurl =
        ValuePair::makeVP_VSA(d.dict, RAD_REDBACK_PPPOE_HURL, REDBACK_VENDOR_ID, 2352, 1);
    std::string url(400, 'u');
    // 400 octets are set, but the container has to stay within 255: 255 - 2 (container header) - 4
    // (Vendor-Id) - 2 (sub-attribute header) = 247 value octets.
    hurl->setValue(url.data(), uint32_t(url.size()));
    vsa->subAttributes.insert(hurl);
    // Two more sub-attributes do not fit that container: a second one is opened.
    for (int i = 0; i < 2; ++i) {
        ValuePair* s =
            ValuePair::makeVP_VSA(d.dict, RAD_REDBACK_PPPOE_HURL, REDBACK_VENDOR_ID, 2352, 1);
        s->setValue("ab", 2);
        vsa->subAttributes.insert(s);
    }
    // A sub-attribute without a vendor id goes out under the NAS vendor id.
    ValuePair* speed = ValuePair::makeVP_VSA(d.dict, RAD_KLT_SPEED, ZELMORA_VENDOR_ID, 0, 1);
    speed->setValue(100u);
    speed->vendorId = 0;
    vsa->subAttributes.insert(speed);
    p.attributes.insert(vsa);
    // The blank-only container is gone, leaving a full first container and a 20-octet second one.
    EXPECT_EQ(p.packAttributes(), 1);
    std::string w = wire(p).substr(20);
    ASSERT_EQ(w.size(), 255u + 20);
    EXPECT_EQ(prot::hex(w.substr(0, 8)), "1aff000009301bf9");
    EXPECT_EQ(prot::hex(w.substr(255)),
              "1a14000009301b0461621b046162"
              "020600000064");

    // Decoding what was written gives back the sub-attributes (the last under vendor 2352,
    // where the dictionary has no number 2).
    std::string bytes = wire(p);
    RadiusPacket again(bytes.data(), uint32_t(bytes.size()), 0);
    // Decoding with NAS vendor 2352 looks up the vendor-less sub-attribute under that vendor,
    // which fails and is logged; the two containers come back as two top-level entries.
    ASSERT_EQ(again.unpackAttributes(d.dict, log, 2352), 1);
    ASSERT_EQ(again.attributes.entries(), 2u);
    EXPECT_NE(log.str().find("Failed to find VSP attribute (2) in dictionary"), std::string::npos);
    EXPECT_EQ(static_cast<ValuePair*>(
                  static_cast<ValuePair*>(again.attributes.first())->subAttributes.first())
                  ->strValue,
              url.substr(0, 247));
}

// Seventeen Class attributes of 253 value octets (255 on the wire) plus a NAS-Port exceed 4096
// octets. Packing keeps what fits in order, skips what does not and still tries later attributes.
// It returns 0 because something was left out.
TEST_F(Encode, NeverGrowsPast4096) {
    RadiusPacket p(nullptr, 0, 1);
    std::string v(253, 'c');
    for (int i = 0; i < 17; ++i) {
        ValuePair* vp = ValuePair::makeVP(d.dict, RAD_CLASS, 0, 0, 1);
        vp->setValue(v.data(), uint32_t(v.size()));
        p.attributes.insert(vp);
    }
    ValuePair* port = ValuePair::makeVP(d.dict, RAD_NAS_PORT, 0, 0, 1);
    port->setValue(1u);
    p.attributes.insert(port);
    EXPECT_EQ(p.packAttributes(log), 0);
    // 16 x 255 + 20 = 4100 would not fit: 15 Class attributes, then the small NAS-Port.
    EXPECT_EQ(p.getPacketLength(), 20u + 15 * 255 + 6);
    EXPECT_LE(p.getPacketLength(), 4096u);
    EXPECT_NE(log.str().find("Attribute (25) of vendor 0 left out"), std::string::npos);
    EXPECT_NE(cat.text().find("Attribute/Vendor: 25/0"), std::string::npos);
    std::string bytes = wire(p);
    RadiusPacket back(bytes.data(), uint32_t(bytes.size()), 0);
    ASSERT_EQ(back.unpackAttributes(d.dict, log, 0), 1);
    // The decoded packet holds 16 entries: the 15 Class attributes and the NAS-Port.
    EXPECT_EQ(back.attributes.entries(), 16u);
}

// Codes without a name print with one of two fallback labels: 0 and 7 get one, and 14 and 200 get
// the other.
TEST(RadiusPacketPrint, PacketTypeNames) {
    struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0, "Packet-Type=Unknown-Type(0) Packet-Length=20"},
        {4, "Packet-Type=Accounting-Request(4) Packet-Length=20"},
        {7, "Packet-Type=Unknown-Type(7) Packet-Length=20"},
        {12, "Packet-Type=Status-Server (experimental)(12) Packet-Length=20"},
        {13, "Packet-Type=Status-Client (experimental)(13) Packet-Length=20"},
        {14, "Packet-Type=Unkown-Packet-Type(14) Packet-Length=20"},
        {200, "Packet-Type=Unkown-Packet-Type(200) Packet-Length=20"},
    };
    for (auto& c : cases) {
        // A packet built with no buffer reports Length 20, the bare header.
        RadiusPacket p(nullptr, 0, 1);
        p.setCode(c.code);
        EXPECT_EQ(printed(p), c.text);
    }
}

TEST(RadiusPacketHeader, Accessors) {
    RadiusPacket p(nullptr, 0, 1);
    EXPECT_EQ(p.getPacketLength(), 20u);
    EXPECT_EQ(p.getHeaderSize(), 20u);
    EXPECT_EQ(p.getAuthenticatorOffset(), 4u);
    EXPECT_EQ(p.getLengthOffset(), 2u);
    std::string auth = prot::unhex("00112233445566778899aabbccddeeff");
    // The identifier is a single octet; 0xFE passed as char reads back as 0xFE once cast to
    // uint8_t.
    p.setPacketHeader(4, char(0xFE), auth.data());
    EXPECT_EQ(p.getCode(), 4u);
    EXPECT_EQ(uint8_t(p.getIdentifier()), 0xFE);
    EXPECT_EQ(prot::hex(p.getAuthenticator(), 16), prot::hex(auth));
    p.clearAuthenticator();
    EXPECT_EQ(prot::hex(p.getAuthenticator(), 16), std::string(32, '0'));
    // Three octets are too few for a header. The code is still read from octet 0, but Length reads
    // 0, there is no authenticator and the datagram is not valid.
    char small[3] = {5, 1, 0};
    RadiusPacket tiny(small, 3, 0);
    EXPECT_EQ(tiny.getCode(), 5u);
    EXPECT_EQ(tiny.getPacketLength(), 0u);
    EXPECT_EQ(tiny.getAuthenticator(), nullptr);
    EXPECT_EQ(tiny.isValidDatagram(), 0);
}

// Sub-attributes of two vendors in one container are written as one container per vendor, in
// insertion order, 9 octets each.
TEST_F(Encode, OneContainerPerVendor) {
    RadiusPacket p(nullptr, 0, 1);
    ValuePair* vsa = ValuePair::makeVP(d.dict, RAD_VENDOR_SPECIFIC, 0, 529, 1);
    ValuePair* hurl =
        ValuePair::makeVP_VSA(d.dict, RAD_REDBACK_PPPOE_HURL, REDBACK_VENDOR_ID, 529, 1);
    hurl->setValue("u", 1);
    ValuePair* info = ValuePair::makeVP_VSA(d.dict, RAD_KLT_INFO, ZELMORA_VENDOR_ID, 529, 1);
    info->setValue("i", 1);
    vsa->subAttributes.insert(hurl);
    vsa->subAttributes.insert(info);
    p.attributes.insert(vsa);
    EXPECT_EQ(p.packAttributes(), 1);
    EXPECT_EQ(prot::hex(wire(p).substr(20)),
              "1a09000009301b0375"
              "1a09000043fa010369");
}

// A borrowed buffer smaller than 4096 octets bounds the encoding: nothing is written past it,
// Length counts what was written, and the result tells when something was left out. The
// octets right after the buffer are watched for a stray write.
TEST_F(Encode, SmallBorrowedBufferBoundsTheEncoding) {
    struct Case {
        const char* name;
        // The octets the packet may use, header included; the vector behind it has 8 guard octets
        // beyond this.
        uint32_t capacity;
        bool vsa;  // one container with the sub-attributes "u" and "i" of one vendor
        int subs;  // sub-attributes in the container (the plain NAS-Port when 0)
        int result;
        const char* written;  // the attribute octets after the header
    } cases[] = {
        {"no room for a container", 20, true, 1, 0, ""},
        {"container one octet short", 28, true, 1, 0, ""},
        {"container fits exactly", 29, true, 1, 1, "1a09000009301b0375"},
        {"second sub-attribute short", 31, true, 2, 0, "1a09000009301b0375"},
        {"both sub-attributes", 32, true, 2, 1, "1a0c000009301b03751b0369"},
        {"plain attribute one short", 25, false, 0, 0, ""},
        {"plain attribute fits", 26, false, 0, 1, "050600000001"},
    };
    constexpr char kGuard = '\x5A';
    // A container that does not fully fit keeps the sub-attributes that did fit. At 31 octets only
    // the first 9-octet container form is written, while both sub-attributes need 20 + 12 = 32.
    for (const Case& c : cases) {
        // The whole vector starts as guard octets, and the header is copied over its first 20.
        std::vector<char> buf(c.capacity + 8, kGuard);
        const std::string h = header(2, 20);
        std::memcpy(buf.data(), h.data(), h.size());
        // The packet borrows buf with capacity as its size, so the encoder may use only that much
        // of it.
        RadiusPacket p(buf.data(), c.capacity, 0);
        if (c.vsa) {
            ValuePair* vsa = ValuePair::makeVP(d.dict, RAD_VENDOR_SPECIFIC, 0, 2352, 1);
            const char* values[] = {"u", "i"};
            for (int i = 0; i < c.subs; ++i) {
                ValuePair* s = ValuePair::makeVP_VSA(d.dict, RAD_REDBACK_PPPOE_HURL,
                                                     REDBACK_VENDOR_ID, 2352, 1);
                s->setValue(values[i], 1);
                vsa->subAttributes.insert(s);
            }
            p.attributes.insert(vsa);
        } else {
            ValuePair* port = ValuePair::makeVP(d.dict, RAD_NAS_PORT, 0, 0, 1);
            port->setValue(1u);
            p.attributes.insert(port);
        }
        // The log is cleared for each case, so the message check sees only this pack.
        log.str("");
        EXPECT_EQ(p.packAttributes(log), c.result) << c.name;
        const std::string written = prot::unhex(c.written);
        EXPECT_EQ(p.getPacketLength(), 20u + written.size()) << c.name;
        // The write cursor has to end exactly at Length, so nothing is left half-written beyond
        // it.
        EXPECT_EQ(p.getWriteOffset(), p.getPacketLength()) << c.name;
        EXPECT_EQ(prot::hex(std::string(buf.data() + 20, written.size())), c.written) << c.name;
        EXPECT_EQ(std::string(buf.data() + c.capacity, 8), std::string(8, kGuard))
            << c.name << ": written past the buffer";
        // A result of 0 has to be explained in the log, with the capacity given in the message.
        if (c.result == 0) {
            EXPECT_NE(log.str().find("left out: the packet would exceed " +
                                     std::to_string(c.capacity) + " octets"),
                      std::string::npos)
                << c.name << ": " << log.str();
        }
    }
}

// One attribute put at the write cursor is written whole or not at all, never past the buffer.
TEST_F(Encode, PackAttributeWholeOrNothing) {
    struct Case {
        const char* name;
        uint32_t capacity;
        bool integer;  // NAS-Port 1 (6 octets), else User-Name "abc" (5 octets)
        int result;
        const char* written;
    } cases[] = {
        {"integer one short", 25, true, 0, ""},
        {"integer fits", 26, true, 1, "050600000001"},
        {"string one short", 24, false, 0, ""},
        {"string fits", 25, false, 1, "0105616263"},
    };
    constexpr char kGuard = '\x5A';
    for (const Case& c : cases) {
        std::vector<char> buf(c.capacity + 8, kGuard);
        const std::string h = header(2, 20);
        std::memcpy(buf.data(), h.data(), h.size());
        RadiusPacket p(buf.data(), c.capacity, 0);
        // The pair is never put into the packet's list, so the test keeps it in a unique_ptr.
        std::unique_ptr<ValuePair> vp(
            ValuePair::makeVP(d.dict, c.integer ? RAD_NAS_PORT : RAD_USER_NAME, 0, 0, 1));
        if (c.integer)
            vp->setValue(1u);
        else
            vp->setValue("abc", 3);
        // The attribute is written at the write cursor, here right after the header. 26 = 20 + 6
        // fits the integer and 25 = 20 + 5 fits the string; one octet less writes nothing and
        // returns 0.
        EXPECT_EQ(p.packAttribute(vp.get()), c.result) << c.name;
        const std::string written = prot::unhex(c.written);
        EXPECT_EQ(p.getPacketLength(), 20u + written.size()) << c.name;
        EXPECT_EQ(p.getWriteOffset(), p.getPacketLength()) << c.name;
        EXPECT_EQ(prot::hex(std::string(buf.data() + 20, written.size())), c.written) << c.name;
        EXPECT_EQ(std::string(buf.data() + c.capacity, 8), std::string(8, kGuard))
            << c.name << ": written past the buffer";
    }
}
