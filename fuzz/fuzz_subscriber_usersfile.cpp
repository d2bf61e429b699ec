// Users-file record values as a users file may hold them: any bytes, any length.
#include <cstdint>
#include <string_view>

#include "RadiusStorage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    UsersFileRecord r = parseUsersFileValue(value);
    // Nothing past the first 1023 bytes is ever used.
    if (r.password && r.password->size() > 1023) __builtin_trap();
    if (r.authAttrId && r.authAttrId->size() > 1023) __builtin_trap();
    return 0;
}
