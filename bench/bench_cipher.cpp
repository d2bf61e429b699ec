// DES, triple DES and SHA-1 throughput of the cipher library beside OpenSSL's libcrypto
// (loaded at run time), so that the ratio is visible.
#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <openssl/des.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "ospa.h"

namespace {

struct Crypto {
    decltype(&DES_set_key_unchecked) setKey = nullptr;
    decltype(&DES_ecb_encrypt) ecb = nullptr;
    decltype(&DES_ncbc_encrypt) cbc = nullptr;
    decltype(&DES_ecb3_encrypt) ecb3 = nullptr;
    decltype(&SHA1) sha1 = nullptr;
    bool ok = false;

    Crypto() {
        void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return;
        setKey = reinterpret_cast<decltype(setKey)>(dlsym(lib, "DES_set_key_unchecked"));
        ecb = reinterpret_cast<decltype(ecb)>(dlsym(lib, "DES_ecb_encrypt"));
        cbc = reinterpret_cast<decltype(cbc)>(dlsym(lib, "DES_ncbc_encrypt"));
        ecb3 = reinterpret_cast<decltype(ecb3)>(dlsym(lib, "DES_ecb3_encrypt"));
        sha1 = reinterpret_cast<decltype(sha1)>(dlsym(lib, "SHA1"));
        ok = setKey && ecb && cbc && ecb3 && sha1;
    }
};

const Crypto& crypto() {
    static const Crypto c;
    return c;
}

const unsigned char kKeys[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01,
                                 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};

void OspaDesEcb(benchmark::State& state) {
    const unsigned keyLength = unsigned(state.range(0));
    const unsigned length = unsigned(state.range(1));
    void* key = nullptr;
    Ospa_desKey(&key, nullptr, 0, kKeys, keyLength);
    std::vector<unsigned char> buf(length, 0x5a);
    for (auto _ : state) {
        Ospa_des(key, 0, nullptr, buf.data(), buf.data(), length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
    Ospa_dispose(&key);
}

void OspaDesCbc(benchmark::State& state) {
    const unsigned length = unsigned(state.range(0));
    void* key = nullptr;
    Ospa_desKey(&key, nullptr, 0, kKeys, 8);
    std::vector<unsigned char> buf(length, 0x5a);
    unsigned char iv[8] = {};
    for (auto _ : state) {
        Ospa_des(key, 0, iv, buf.data(), buf.data(), length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
    Ospa_dispose(&key);
}

void LibcryptoDesEcb(benchmark::State& state) {
    const Crypto& c = crypto();
    if (!c.ok) {
        state.SkipWithError("libcrypto.so.3 not loadable");
        return;
    }
    const unsigned keyLength = unsigned(state.range(0));
    const unsigned length = unsigned(state.range(1));
    DES_key_schedule ks[3];
    for (int i = 0; i < 3; ++i) {
        DES_cblock k;
        std::memcpy(k, kKeys + 8 * (i % (keyLength / 8)), 8);
        c.setKey(&k, &ks[i]);
    }
    std::vector<unsigned char> buf(length, 0x5a);
    for (auto _ : state) {
        for (unsigned off = 0; off < length; off += 8) {
            auto* block = reinterpret_cast<DES_cblock*>(buf.data() + off);
            if (keyLength == 8)
                c.ecb(block, block, &ks[0], DES_ENCRYPT);
            else
                c.ecb3(block, block, &ks[0], &ks[1], &ks[2], DES_ENCRYPT);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}

void LibcryptoDesCbc(benchmark::State& state) {
    const Crypto& c = crypto();
    if (!c.ok) {
        state.SkipWithError("libcrypto.so.3 not loadable");
        return;
    }
    const unsigned length = unsigned(state.range(0));
    DES_key_schedule ks;
    DES_cblock k;
    std::memcpy(k, kKeys, 8);
    c.setKey(&k, &ks);
    std::vector<unsigned char> buf(length, 0x5a);
    DES_cblock iv = {};
    for (auto _ : state) {
        c.cbc(buf.data(), buf.data(), long(length), &ks, &iv, DES_ENCRYPT);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}

void OspaDesKeySetup(benchmark::State& state) {
    void* key = nullptr;
    for (auto _ : state) {
        Ospa_desKey(&key, nullptr, 0, kKeys, 8);
        benchmark::ClobberMemory();
    }
    Ospa_dispose(&key);
}

void OspaSha1(benchmark::State& state) {
    const unsigned length = unsigned(state.range(0));
    std::vector<unsigned char> buf(length, 0x61);
    unsigned char digest[20];
    for (auto _ : state) {
        Ospa_sha(nullptr, buf.data(), length, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}

void LibcryptoSha1(benchmark::State& state) {
    const Crypto& c = crypto();
    if (!c.ok) {
        state.SkipWithError("libcrypto.so.3 not loadable");
        return;
    }
    const unsigned length = unsigned(state.range(0));
    std::vector<unsigned char> buf(length, 0x61);
    unsigned char digest[20];
    for (auto _ : state) {
        c.sha1(buf.data(), length, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}

}  // namespace

BENCHMARK(OspaDesEcb)->Args({8, 8})->Args({8, 4096})->Args({24, 4096});
BENCHMARK(LibcryptoDesEcb)->Args({8, 8})->Args({8, 4096})->Args({24, 4096});
BENCHMARK(OspaDesCbc)->Arg(4096);
BENCHMARK(LibcryptoDesCbc)->Arg(4096);
BENCHMARK(OspaDesKeySetup);
BENCHMARK(OspaSha1)->Arg(64)->Arg(4096);
BENCHMARK(LibcryptoSha1)->Arg(64)->Arg(4096);
