// Decode and encode of a typical 10-attribute Access-Request, in nanoseconds per packet.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "FileDictionary.h"
#include "MessageAuthenticator.h"
#include "RadiusPacket.h"

namespace {

const char* kDictionary =
    "VENDOR 0 Standard\n"
    "ATTRIBUTE 0 User-Name 1 string P\nATTRIBUTE 0 User-Password 2 string P\n"
    "ATTRIBUTE 0 NAS-IP-Address 4 ipaddr P\nATTRIBUTE 0 NAS-Port 5 integer P\n"
    "ATTRIBUTE 0 Service-Type 6 enum P\nATTRIBUTE 0 Framed-Protocol 7 enum P\n"
    "ATTRIBUTE 0 Called-Station-Id 30 string P\nATTRIBUTE 0 Calling-Station-Id 31 string P\n"
    "ATTRIBUTE 0 NAS-Identifier 32 string P\nATTRIBUTE 0 NAS-Port-Type 61 enum P\n"
    "VALUE 0 Service-Type Framed 2 P\nVALUE 0 Framed-Protocol PPP 1 P\n"
    "VALUE 0 NAS-Port-Type Virtual 5 P\n";

struct Setup {
    std::ostringstream log;
    std::unique_ptr<FileDictionary> dict;
    std::string request;
    Setup() {
        char path[] = "/tmp/bench-dictionary-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0 || write(fd, kDictionary, strlen(kDictionary)) < 0) abort();
        close(fd);
        dict = std::make_unique<FileDictionary>(path, log);
        if (dict->load() != 1) abort();
        unlink(path);
        RadiusPacket p(nullptr, 0, 1);
        fill(p);
        p.packAttributes();
        request.assign(p.getPayload(), p.getPacketLength());
    }
    void fill(RadiusPacket& p) {
        p.setPacketHeader(RAD_AUTHENTICATION_REQUEST, 1, "0123456789abcdef");
        auto add = [&](uint32_t code) {
            ValuePair* vp = ValuePair::makeVP(*dict, code, 0, 0, 1);
            p.attributes.insert(vp);
            return vp;
        };
        add(RAD_USER_NAME)->setValue("subscriber0042@example", 22);
        char hidden[16];
        p.encryptPassword("secret", 6, hidden, 8, "password");
        add(RAD_PASSWORD)->setValue(hidden, 16);
        add(RAD_NAS_IP_ADDRESS)->setValue(0xC0000207u);
        add(RAD_NAS_PORT)->setValue(1234u);
        add(RAD_USER_SERVICE_TYPE)->setValue(2u);
        add(RAD_FRAMED_PROTOCOL)->setValue(1u);
        add(RAD_CALLED_STATION_ID)->setValue("00-11-22-33-44-55", 17);
        add(RAD_CALLING_STATION_ID)->setValue("66-77-88-99-aa-bb", 17);
        add(RAD_NAS_ID)->setValue("nas-01.example", 14);
        add(RAD_NAS_PORT_TYPE)->setValue(5u);
        for (RWCollectable* c : p.attributes) static_cast<ValuePair*>(c)->lookup(*dict);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_DecodeAccessRequest(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        RadiusPacket p(s.request.data(), uint32_t(s.request.size()), 0, 0);
        p.unpackAttributes(*s.dict, s.log, 0);
        benchmark::DoNotOptimize(p.attributes.entries());
    }
}
BENCHMARK(BM_DecodeAccessRequest)->Unit(benchmark::kNanosecond);

void BM_EncodeAccessRequest(benchmark::State& state) {
    Setup& s = setup();
    RadiusPacket p(nullptr, 0, 1);
    s.fill(p);
    for (auto _ : state) {
        p.packAttributes();
        benchmark::DoNotOptimize(p.getPacketLength());
    }
}
BENCHMARK(BM_EncodeAccessRequest)->Unit(benchmark::kNanosecond);

// An Access-Accept of three attributes made ready to send: encoded and signed, with (1) or
// without (0) a Message-Authenticator first.
void BM_SignAccessAccept(benchmark::State& state) {
    Setup& s = setup();
    const bool withMessageAuthenticator = state.range(0) != 0;
    RadiusPacket p(nullptr, 0, 1);
    p.setPacketHeader(RAD_AUTHENTICATION_ACCEPT, 1, "0123456789abcdef");
    p.attributes.insert(ValuePair::makeVP(*s.dict, RAD_USER_SERVICE_TYPE, 2u, 0, 0, 1));
    p.attributes.insert(ValuePair::makeVP(*s.dict, RAD_FRAMED_PROTOCOL, 1u, 0, 0, 1));
    p.attributes.insert(ValuePair::makeVP(*s.dict, RAD_NAS_PORT, 1500u, 0, 0, 1));
    for (auto _ : state) {
        p.setAuthenticator("0123456789abcdef");
        if (withMessageAuthenticator) p.putMessageAuthenticatorFirst();
        p.packAttributes();
        if (withMessageAuthenticator) p.signMessageAuthenticator("secret", 6);
        char digest[16];
        p.calcSignatureDigest("secret", 6, digest);
        p.setAuthenticator(digest);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_SignAccessAccept)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// The check of a received Access-Request's Message-Authenticator (the 10-attribute request
// above with one added).
void BM_CheckRequestMessageAuthenticator(benchmark::State& state) {
    Setup& s = setup();
    RadiusPacket p(nullptr, 0, 1);
    s.fill(p);
    p.putMessageAuthenticatorFirst();
    p.packAttributes();
    p.signMessageAuthenticator("secret", 6);
    const std::string request(p.getPayload(), p.getPacketLength());
    for (auto _ : state) {
        const MessageAuthenticatorCheck c = checkMessageAuthenticator(request.data(),
                                                                      uint32_t(request.size()),
                                                                      nullptr, "secret", 6);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_CheckRequestMessageAuthenticator)->Unit(benchmark::kNanosecond);

}  // namespace
