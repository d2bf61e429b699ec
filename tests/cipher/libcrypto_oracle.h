// OpenSSL's libcrypto, loaded at run time, as an independent reference for DES and SHA-1.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <openssl/des.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstring>
#include <vector>

// Each member holds a libcrypto entry point looked up by name at run time, or stays null when the
// library or that symbol is missing; ok() is true only when all eight were found, and tests check
// it before calling any of them.
struct LibCrypto {
    decltype(&DES_set_key_unchecked) setKey = nullptr;
    decltype(&DES_ecb_encrypt) ecb = nullptr;
    decltype(&DES_ncbc_encrypt) cbc = nullptr;
    decltype(&DES_ecb3_encrypt) ecb3 = nullptr;
    decltype(&DES_ede3_cbc_encrypt) cbc3 = nullptr;
    decltype(&SHA1) sha1 = nullptr;
    decltype(&SHA1_Init) sha1Init = nullptr;
    decltype(&SHA1_Final) sha1Final = nullptr;

    bool ok() const {
        return setKey && ecb && cbc && ecb3 && cbc3 && sha1 && sha1Init && sha1Final;
    }

    static const LibCrypto& get() {
        // The lambda runs once, on the first get(), as a function-local static; a failed dlopen
        // returns the all-null instance, so ok() reports false instead of a crash. The handle is
        // never closed, so the pointers stay valid for the whole process.
        static const LibCrypto instance = [] {
            LibCrypto c;
            void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr) return c;
            c.setKey = reinterpret_cast<decltype(c.setKey)>(dlsym(lib, "DES_set_key_unchecked"));
            c.ecb = reinterpret_cast<decltype(c.ecb)>(dlsym(lib, "DES_ecb_encrypt"));
            c.cbc = reinterpret_cast<decltype(c.cbc)>(dlsym(lib, "DES_ncbc_encrypt"));
            c.ecb3 = reinterpret_cast<decltype(c.ecb3)>(dlsym(lib, "DES_ecb3_encrypt"));
            c.cbc3 = reinterpret_cast<decltype(c.cbc3)>(dlsym(lib, "DES_ede3_cbc_encrypt"));
            c.sha1 = reinterpret_cast<decltype(c.sha1)>(dlsym(lib, "SHA1"));
            c.sha1Init = reinterpret_cast<decltype(c.sha1Init)>(dlsym(lib, "SHA1_Init"));
            c.sha1Final = reinterpret_cast<decltype(c.sha1Final)>(dlsym(lib, "SHA1_Final"));
            return c;
        }();
        return instance;
    }

    // Triple DES (EDE) of whole blocks with 1, 2 or 3 keys; iv null for ECB. Single DES when
    // nkeys is 1.
    std::vector<unsigned char> des(const unsigned char* keys, int nkeys, bool decrypt,
                                   unsigned char* iv, const std::vector<unsigned char>& in) const {
        DES_key_schedule ks[3];
        for (int i = 0; i < 3; ++i) {
            DES_cblock k;
            // Schedule i takes key i % nkeys: with nkeys 2 the three schedules are K1, K2, K1, and
            // with nkeys 1 all three are K1.
            std::memcpy(k, keys + 8 * (i % nkeys), 8);
            // The unchecked setter does no parity or weak-key checking, so the test keys go in
            // exactly as given.
            setKey(&k, &ks[i]);
        }
        std::vector<unsigned char> out(in.size());
        const int enc = decrypt ? DES_DECRYPT : DES_ENCRYPT;
        // A non-null iv selects CBC; the library advances its own copy of the chain block.
        if (iv != nullptr) {
            DES_cblock chain;
            std::memcpy(chain, iv, 8);
            if (nkeys == 1)
                cbc(in.data(), out.data(), long(in.size()), &ks[0], &chain, enc);
            else
                cbc3(in.data(), out.data(), long(in.size()), &ks[0], &ks[1], &ks[2], &chain, enc);
            // Copying the chain back leaves iv holding the last ciphertext block, so a following
            // call continues the same CBC chain.
            std::memcpy(iv, chain, 8);
            return out;
        }
        // ECB runs block by block, 8 octets each; whole blocks are a precondition, so in.size() is
        // expected to be a multiple of 8.
        for (std::size_t off = 0; off < in.size(); off += 8) {
            const_DES_cblock* src =
                reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(in.data() + off));
            DES_cblock* dst = reinterpret_cast<DES_cblock*>(out.data() + off);
            if (nkeys == 1)
                ecb(src, dst, &ks[0], enc);
            else
                ecb3(src, dst, &ks[0], &ks[1], &ks[2], enc);
        }
        return out;
    }
};
