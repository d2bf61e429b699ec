// Reading the configuration keys of the subscriber code. Each key, its default and when it is
// read are in the daemon's table of keys (DaemonKeys.h).
#ifndef SUBSCRIBER_STORAGESETTINGS_H
#define SUBSCRIBER_STORAGESETTINGS_H

#include "RWCString.h"

class ApplicationResource;

namespace subscriber_keys {
inline constexpr const char* DATABASE = "database";  // "sqv", "BerkeleyDB", "oracle"
inline constexpr const char* USERS_DB_FILE = "users-db-file";
inline constexpr const char* DB_SERVICE = "db-service";  // ODBC data-source name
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

// A yes/no key: its value's meaning, or the key's own default when it is unset or its value is
// no yes/no word ("off", "enabled", a negative number), so a typo never switches a feature on.
bool settingOn(const ApplicationResource& resources, const char* key);

#endif
