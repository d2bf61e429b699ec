#include "StorageSettings.h"

#include <strings.h>

#include "ApplicationResource.h"
#include "DaemonKeys.h"

RWCString settingText(const ApplicationResource& resources, const char* key) {
    lispObject value = resources.getResource(key);
    return RWCString(static_cast<const RWCString&>(value));
}

bool usesUsersFile(const ApplicationResource& resources) {
    return settingText(resources, subscriber_keys::DATABASE)
        .equals("BerkeleyDB", RWCString::ignoreCase);
}

namespace {
// The yes/no default of a key in the daemon's table; off for any other key.
bool fallbackOf(const char* key) {
    const DaemonKey* k = daemonKey(key);
    return k && k->kind == KeyKind::YesNo && k->fallback &&
           (strcasecmp(k->fallback, "yes") == 0 || strcasecmp(k->fallback, "true") == 0);
}
}  // namespace

bool settingOn(const ApplicationResource& resources, const char* key) {
    const lispObject value = resources.getResource(key);
    if (value.isNull() || value.asString().length() == 0) return fallbackOf(key);
    return value.asBool(fallbackOf(key));
}
