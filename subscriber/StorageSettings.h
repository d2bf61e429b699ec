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
// A yes/no key: off for absent, "no", "false", "nil", "0" and the like; any other value is on.
bool settingOn(const ApplicationResource& resources, const char* key);

#endif
