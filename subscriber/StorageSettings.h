// The configuration keys the subscriber code reads, in one place. Values are read at the
// point of use, so a reloaded configuration takes effect on the next call.
#ifndef SUBSCRIBER_STORAGESETTINGS_H
#define SUBSCRIBER_STORAGESETTINGS_H

#include "RWCString.h"

class ApplicationResource;

namespace subscriber_keys {
inline constexpr const char* DATABASE = "database";              // "sqv", "BerkeleyDB", "oracle"
inline constexpr const char* USERS_DB_FILE = "users-db-file";
inline constexpr const char* DB_SERVICE = "db-service";          // ODBC data-source name
inline constexpr const char* DB_USERNAME = "db-username";
inline constexpr const char* DB_PASSWORD = "db-password";
inline constexpr const char* ENCRYPT = "encrypt";
inline constexpr const char* ALLOW_ISDN_DUAL_SESSION = "allow-ISDN-dual-session";
inline constexpr const char* DEFAULT_REALM = "default-realm";
inline constexpr const char* VAS_USERNAME_PREFIX = "vas-username-prefix";
}  // namespace subscriber_keys

// The text of a key; an absent key reads as the empty text.
RWCString settingText(const ApplicationResource& resources, const char* key);

// The subscribers are kept in the read-only users file rather than an SQL store.
bool usesUsersFile(const ApplicationResource& resources);

// The daemon's yes/no keys and the default each takes when it is unset or its value is no
// yes/no word.
struct YesNoKey {
    const char* key;
    bool fallback;   // the registered default, off for keys without one
};
inline constexpr YesNoKey yesNoKeys[] = {
    {"allocate-ip-addresses", false},
    {"log-proxy-accounting", true},
    {"trace-reply", false},
    {subscriber_keys::ENCRYPT, true},
    {subscriber_keys::ALLOW_ISDN_DUAL_SESSION, false},
    {"create-Active-Session-with-Access", false},
    {"log-all-packets", false},
    {"record-sessions", false},
    {"record-usage-to-db", false},
    {"enforce_concurrent_sessions_limit", false},
    {"ping_concurrent_users", false},
    {"log_concurrent_violations_only", false},
};

// A yes/no key: its value's meaning, or the key's own default when it is unset or its value is
// no yes/no word ("off", "enabled", a negative number), so a typo never switches a feature on.
bool settingOn(const ApplicationResource& resources, const char* key);

#endif
