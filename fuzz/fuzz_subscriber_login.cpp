// The login split on any User-Name value, default realm and order prefix.
#include <cstdint>
#include <string_view>

#include "RadiusUser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Layout: prefix length, realm length, then prefix, realm and the name.
    if (in.size() < 2) return 0;
    size_t prefixLen = std::min<size_t>(uint8_t(in[0]) % 16, in.size() - 2);
    size_t realmLen = std::min<size_t>(uint8_t(in[1]) % 32, in.size() - 2 - prefixLen);
    std::string_view prefix = in.substr(2, prefixLen);
    std::string_view realm = in.substr(2 + prefixLen, realmLen);
    std::string_view name = in.substr(2 + prefixLen + realmLen);
    SubscriberLogin l = splitLogin(name, realm, prefix);
    if (l.username.size() + l.realm.size() > name.size() + realm.size()) __builtin_trap();
    if (l.isVasUser && l.vasOrderId.size() + prefix.size() != l.username.size()) __builtin_trap();
    for (char c : l.username)
        if (c >= 'a' && c <= 'z') __builtin_trap();
    return 0;
}
