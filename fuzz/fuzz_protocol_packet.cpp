// Datagram decoding: decode any octets, print the packet, encode the attributes again and
// decode that; the re-encoded packet must be valid and encode to the same octets again, and
// encoding into a small buffer never writes past it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "FileDictionary.h"
#include "RadiusPacket.h"
#include "fuzz_file.h"

namespace {

const char* kDictionary =
    "VENDOR 0 Standard\nVENDOR 2352 Redback\nVENDOR 17402 Zelmora\n"
    "ATTRIBUTE 0 User-Name 1 string P\nATTRIBUTE 0 User-Password 2 string P\n"
    "ATTRIBUTE 0 NAS-IP-Address 4 ipaddr P\nATTRIBUTE 0 NAS-Port 5 integer P\n"
    "ATTRIBUTE 0 Service-Type 6 enum P\nATTRIBUTE 0 Class 25 string P\n"
    "ATTRIBUTE 0 Vendor-Specific 26 string P\nATTRIBUTE 0 Event-Time 55 date P\n"
    "VALUE 0 Service-Type Login 1 P\nVALUE 0 Service-Type Framed 2 P\n"
    "ATTRIBUTE 2352 Redback-PPPoE-HURL 27 string S\n"
    "ATTRIBUTE 17402 KLT-Info 1 string S\nATTRIBUTE 17402 KLT-Speed 2 integer S\n"
    "ATTRIBUTE 17402 KLT-Level 3 enum S\nVALUE 17402 KLT-Level High 1 S\n";

std::ostringstream* serverLog;
Dictionary* dict;

std::string encode(const ValuePairList& attrs, const RadiusPacket& from) {
    RadiusPacket out(nullptr, 0, 1);
    out.setPacketHeader(from.getCode(), from.getIdentifier(), from.getAuthenticator());
    out.attributes = attrs;
    out.packAttributes(*serverLog);
    return std::string(out.getPayload(), out.getPacketLength());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string path = fuzzfile::create("dictionary");
    fuzzfile::write(path, kDictionary, strlen(kDictionary));
    serverLog = new std::ostringstream;
    auto* d = new FileDictionary(path, *serverLog);
    if (d->load() != 1) abort();
    unlink(path.c_str());
    dict = d;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    serverLog->str("");
    // An exact-size copy, so any read past the datagram is caught.
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    if (size) memcpy(buf.get(), data, size);
    RadiusPacket p(size ? buf.get() : nullptr, uint32_t(size), 0, 0);
    if (!size) return 0;
    if (!p.unpackAttributes(*dict, *serverLog, 9)) return 0;
    std::ostringstream printed;
    printed << p;

    const std::string first = encode(p.attributes, p);
    RadiusPacket again(first.data(), uint32_t(first.size()), 0, 0);
    if (!again.isValidDatagram()) abort();
    if (!again.unpackAttributes(*dict, *serverLog, 9)) abort();
    printed << again;
    if (encode(again.attributes, again) != first) abort();

    // Encoding into a small borrowed buffer (exact size) stays inside it, and Length counts
    // what was written; when everything fits, the octets are the same as before.
    const uint32_t cap = 20 + uint32_t(data[0]) % 64;
    std::unique_ptr<char[]> small(new char[cap]);
    memcpy(small.get(), first.data(), 20);
    RadiusPacket s(small.get(), cap, 0, 0);
    s.attributes = p.attributes;
    const int whole = s.packAttributes(*serverLog);
    if (s.getPacketLength() > cap || s.getWriteOffset() != s.getPacketLength()) abort();
    if (whole && std::string(small.get() + 20, s.getPacketLength() - 20) != first.substr(20))
        abort();
    if (first.size() > cap && whole) abort();
    RadiusPacket small2(small.get(), s.getPacketLength(), 0, 0);
    if (!small2.unpackAttributes(*dict, *serverLog, 9)) abort();

    // Password unhiding never reads or writes out of bounds.
    if (const ValuePair* pw = p.attributes.findVP(RAD_PASSWORD, 0)) {
        char out[AUTH_MAX_PASS_LEN + 1];
        p.decryptPassword("secret", 6, pw->strValue.data(), int(pw->strValue.size()), out);
    }
    char sig[16];
    p.calcSignatureDigest("secret", 6, sig);
    return 0;
}
