#include "StorageSettings.h"

#include <cstring>

#include "ApplicationResource.h"

RWCString settingText(const ApplicationResource& resources, const char* key) {
    lispObject value = resources.getResource(key);
    return RWCString(static_cast<const RWCString&>(value));
}

bool usesUsersFile(const ApplicationResource& resources) {
    return settingText(resources, subscriber_keys::DATABASE).equals("BerkeleyDB", RWCString::ignoreCase);
}

namespace {
bool fallbackOf(const char* key) {
    for (const YesNoKey& k : yesNoKeys)
        if (std::strcmp(k.key, key) == 0) return k.fallback;
    return false;
}
}  // namespace

bool settingOn(const ApplicationResource& resources, const char* key) {
    const lispObject value = resources.getResource(key);
    if (value.isNull()) return fallbackOf(key);
    return value.asBool(fallbackOf(key));
}
