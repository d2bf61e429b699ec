// Packets written by our encoder are read by pyrad, an independent RADIUS library, and
// packets pyrad writes are read by our decoder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "RadiusPacket.h"
#include "protocol_support.h"

namespace {

// pyrad's own dictionary format, for the attributes these tests use.
const char* kPyradDictionary =
    "ATTRIBUTE User-Name 1 string\n"
    "ATTRIBUTE User-Password 2 string\n"
    "ATTRIBUTE NAS-IP-Address 4 ipaddr\n"
    "ATTRIBUTE NAS-Port 5 integer\n"
    "ATTRIBUTE Service-Type 6 integer\n"
    "ATTRIBUTE Reply-Message 18 string\n"
    "ATTRIBUTE Class 25 octets\n"
    "ATTRIBUTE Vendor-Specific 26 octets\n"
    "ATTRIBUTE Session-Timeout 27 integer\n"
    "VENDOR Redback 2352\n"
    "VENDOR Zelmora 17402\n"
    "BEGIN-VENDOR Redback\n"
    "ATTRIBUTE Redback-PPPoE-HURL 27 string\n"
    "END-VENDOR Redback\n"
    "BEGIN-VENDOR Zelmora\n"
    "ATTRIBUTE KLT-Info 1 string\n"
    "ATTRIBUTE KLT-Speed 2 integer\n"
    "END-VENDOR Zelmora\n";

// Decodes the packet in argv[2] with pyrad and prints one "name=value" line per attribute
// value in wire order, the password unhidden.
const char* kDecodeScript = R"PY(
import sys
from pyrad.dictionary import Dictionary
from pyrad.packet import AuthPacket, Packet
d = Dictionary(sys.argv[1])
raw = open(sys.argv[2], 'rb').read()
secret = sys.argv[3].encode()
p = AuthPacket(packet=raw, secret=secret, dict=d) if raw[0] == 1 else Packet(packet=raw, secret=secret, dict=d)
print("code=%d id=%d" % (p.code, p.id))
for key in p.keys():
    name = key if isinstance(key, str) else d.attributes.get(key, key)
    for v in p[key]:
        if name == 'User-Password':
            v = p.PwDecrypt(v)
        if isinstance(v, bytes):
            v = v.decode('latin-1')
        print("%s=%s" % (name, v))
)PY";

// Writes an Access-Request with pyrad to argv[2].
const char* kEncodeScript = R"PY(
import sys, struct
from pyrad.dictionary import Dictionary
from pyrad.packet import AuthPacket
d = Dictionary(sys.argv[1])
p = AuthPacket(code=1, id=42, secret=b"xyzzy5461", dict=d)
p.authenticator = bytes(range(16))
p["User-Name"] = "nemo"
p["User-Password"] = p.PwCrypt("arctangent-is-longer-than-16")
p["NAS-IP-Address"] = "192.0.2.7"
p["NAS-Port"] = 4294967295
p["Redback-PPPoE-HURL"] = "http://portal/"
p["KLT-Speed"] = 9600
open(sys.argv[2], 'wb').write(p.RequestPacket())
)PY";

// Runs cmd through the shell and returns everything it wrote to stdout, or an empty string if
// popen fails. The callers append 2>&1, so Python errors are captured in the output too.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    // The raw pclose status is appended, so a failed script makes the output comparisons fail with
    // the status visible.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) out += "\n[exit status " + std::to_string(st) + "]";
    return out;
}

}  // namespace

// Builds an Access-Request with identifier 17 and a fixed authenticator, then lets pyrad decode it
// with the secret s3cret. Every value must come back in wire order.
TEST(Interop, PyradReadsOurPackets) {
    prot::ProjectDictionary d;
    ASSERT_EQ(d.loaded, 1);
    prot::TempDir dir;
    const std::string dictPath = dir.write("pyrad.dict", kPyradDictionary);
    const std::string script = dir.write("decode.py", kDecodeScript);

    RadiusPacket req(nullptr, 0, 1);
    req.setPacketHeader(RAD_AUTHENTICATION_REQUEST, 17,
                        prot::unhex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0").data());
    auto add = [&](ValuePair* vp) {
        req.attributes.insert(vp);
        return vp;
    };
    // The embedded quotes must survive unchanged, and the length 8 covers the whole string.
    add(ValuePair::makeVP(d.dict, RAD_USER_NAME, 0, 0, 1))->setValue("nemo \"x\"", 8);
    char hidden[128];
    // The 20-character password is hidden with the 6-byte secret, and n, the hidden length,
    // becomes the value length.
    int n = req.encryptPassword("s3cret", 6, hidden, 20, "a-password-of-twenty");
    add(ValuePair::makeVP(d.dict, RAD_PASSWORD, 0, 0, 1))->setValue(hidden, uint32_t(n));
    // 0xC0000207 has the octets C0 00 02 07, which is 192.0.2.7.
    add(ValuePair::makeVP(d.dict, RAD_NAS_IP_ADDRESS, 0, 0, 1))->setValue(0xC0000207u);
    // 4294967295 is the largest 32-bit unsigned value, so any sign handling would show up in
    // pyrad's output.
    add(ValuePair::makeVP(d.dict, RAD_NAS_PORT, 0, 0, 1))->setValue(4294967295u);
    // The URL is 322 characters long, and pyrad sees only its first 247: 255 octets less the
    // attribute header, the vendor id and the sub-attribute header (2 + 4 + 2).
    ValuePair* vsa = add(ValuePair::makeVP(d.dict, RAD_VENDOR_SPECIFIC, 0, 2352, 1));
    ValuePair* hurl =
        ValuePair::makeVP_VSA(d.dict, RAD_REDBACK_PPPOE_HURL, REDBACK_VENDOR_ID, 2352, 1);
    std::string url = "http://portal.example/" + std::string(300, 'p');
    hurl->setText(url.data(), uint32_t(url.size()));
    vsa->subAttributes.insert(hurl);
    // A second container carries two sub-attributes. The expected pyrad line for KLT-Info is
    // "gold", without the two trailing spaces given here.
    ValuePair* z = add(ValuePair::makeVP(d.dict, RAD_VENDOR_SPECIFIC, 0, 0, 1));
    ValuePair* info = ValuePair::makeVP_VSA(d.dict, RAD_KLT_INFO, ZELMORA_VENDOR_ID, 0, 1);
    info->setText("gold  ", 6);
    z->subAttributes.insert(info);
    ValuePair* speed = ValuePair::makeVP_VSA(d.dict, RAD_KLT_SPEED, ZELMORA_VENDOR_ID, 0, 1);
    speed->setValue(28800u);
    z->subAttributes.insert(speed);
    add(ValuePair::makeVP(d.dict, RAD_SESSION_TIMEOUT, 0, 0, 1))->setValue(3600u);
    // packAttributes returns 1 on success, after which getPayload and getPacketLength describe the
    // encoded packet.
    ASSERT_EQ(req.packAttributes(), 1);

    const std::string pkt =
        dir.write("req.bin", std::string(req.getPayload(), req.getPacketLength()));
    // pyrad unhides the password with the same secret, so the plain password must come back.
    std::string out =
        run("/usr/bin/python3 " + script + " " + dictPath + " " + pkt + " s3cret 2>&1");
    EXPECT_EQ(out,
              "code=1 id=17\n"
              "User-Name=nemo \"x\"\n"
              "User-Password=a-password-of-twenty\n"
              "NAS-IP-Address=192.0.2.7\n"
              "NAS-Port=4294967295\n"
              "Redback-PPPoE-HURL=" +
                  url.substr(0, 247) +
                  "\n"
                  "KLT-Info=gold\n"
                  "KLT-Speed=28800\n"
                  "Session-Timeout=3600\n");
}

// pyrad writes an Access-Request with identifier 42, the authenticator 0 to 15 and the secret
// xyzzy5461. Empty output means the script ran without error.
TEST(Interop, WeReadPyradPackets) {
    prot::ProjectDictionary d;
    prot::TempDir dir;
    const std::string dictPath = dir.write("pyrad.dict", kPyradDictionary);
    const std::string script = dir.write("encode.py", kEncodeScript);
    const std::string pkt = dir.path() + "/pyrad.bin";
    std::string out = run("/usr/bin/python3 " + script + " " + dictPath + " " + pkt + " 2>&1");
    ASSERT_EQ(out, "");
    std::string bytes = prot::readFile(pkt);
    prot::Datagram g(bytes);
    RadiusPacket p(g.mem.get(), g.size, 0, 0);
    std::ostringstream log;
    ASSERT_EQ(p.unpackAttributes(d.dict, log, 0), 1);
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(p.getIdentifier(), 42);
    const ValuePair* pw = p.attributes.findVP(RAD_PASSWORD, 0);
    ASSERT_NE(pw, nullptr);
    // The 28-character password is padded to a multiple of 16, so it is hidden as 32 octets.
    ASSERT_EQ(pw->strValue.size(), 32u);
    char plain[129];
    ASSERT_EQ(p.decryptPassword("xyzzy5461", 9, pw->strValue.data(), 32, plain), 1);
    EXPECT_STREQ(plain, "arctangent-is-longer-than-16");
    // The hidden value is replaced by a 6-octet string, so the printed line shows it masked with
    // that length.
    p.attributes.findVP(RAD_PASSWORD, 0)->strValue = "hidden";
    std::ostringstream os;
    os << p;
    EXPECT_EQ(
        os.str(),
        "Packet-Type=Access-Request(1) Packet-Length=" + std::to_string(bytes.size()) +
            " User-Name=\"nemo\" User-Password=********(6 octets) NAS-IP-Address=192.0.2.7"
            " NAS-Port=4294967295 Vendor-Specific(vendor-0)[ Redback-PPPoE-HURL=\"http://portal/\"]"
            " Vendor-Specific(vendor-0)[ KLT-Speed=9600]");
    // Re-encoded, the packet is the same octets.
    RadiusPacket again(nullptr, 0, 1);
    again.setPacketHeader(p.getCode(), p.getIdentifier(), p.getAuthenticator());
    again.attributes = p.attributes;
    again.attributes.findVP(RAD_PASSWORD, 0)->strValue = pw->strValue;
    // A second unpack of the same datagram gives a list whose password is still hidden. That list
    // replaces again's attributes before packing, so the result must equal the original octets.
    RadiusPacket orig(g.mem.get(), g.size, 0, 0);
    orig.unpackAttributes(d.dict, log, 0);
    ValuePairList fresh;
    fresh = orig.attributes;
    again.attributes.clearAndDestroy();
    again.attributes = fresh;
    again.packAttributes();
    // The octets are compared as hex, so a mismatch prints in readable form.
    EXPECT_EQ(prot::hex(std::string(again.getPayload(), again.getPacketLength())),
              prot::hex(bytes));
}
