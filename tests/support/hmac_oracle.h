// HMAC-MD5 from OpenSSL's libcrypto, loaded at run time: a reference independent of the
// daemon's own, for Message-Authenticator checks in the tests.
#ifndef TESTS_SUPPORT_HMAC_ORACLE_H
#define TESTS_SUPPORT_HMAC_ORACLE_H

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace testsupport {

// HMAC-MD5 of data under key (16 octets); throws when libcrypto cannot be loaded.
inline std::string hmacMd5(const std::string& key, const std::string& data) {
    using EvpMd = const void* (*)();
    using Hmac = unsigned char* (*)(const void*, const void*, int, const unsigned char*, size_t,
                                    unsigned char*, unsigned int*);
    static void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error("libcrypto.so.3 not loaded");
    static const auto md5 = reinterpret_cast<EvpMd>(dlsym(lib, "EVP_md5"));
    static const auto hmac = reinterpret_cast<Hmac>(dlsym(lib, "HMAC"));
    if (!md5 || !hmac) throw std::runtime_error("libcrypto has no EVP_md5 or HMAC");
    unsigned char out[64];
    unsigned int length = 0;
    hmac(md5(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
}

// The Message-Authenticator a packet should carry at valueAt (16 octets): HMAC-MD5 under
// secret of the packet with the value zeroed and authenticator in its authenticator field.
inline std::string messageAuthenticatorOf(std::string packet, size_t valueAt,
                                          const std::string& authenticator,
                                          const std::string& secret) {
    packet.replace(valueAt, 16, std::string(16, '\0'));
    packet.replace(4, 16, authenticator);
    return hmacMd5(secret, packet);
}

}  // namespace testsupport

#endif
