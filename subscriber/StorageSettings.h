// Reading the configuration keys of the subscriber code; storeKeys() holds their rows.
#ifndef SUBSCRIBER_STORAGESETTINGS_H
#define SUBSCRIBER_STORAGESETTINGS_H

#include <span>

#include "ConfigKeys.h"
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

// The rows of the keys the subscriber store reads: the registered ones first, in the order
// --help lists them, then those it reads without registering them.
std::span<const ConfigKey> storeKeys();

// The text of a key; an absent key reads as the empty text.
RWCString settingText(const ApplicationResource& resources, const char* key);

// The subscribers are kept in the read-only users file rather than an SQL store.
bool usesUsersFile(const ApplicationResource& resources);

// A yes/no key of the store read as keyOn reads it (ConfigKeys.h), with its row's default; a
// key without a row here reads as no when it is unset or holds no yes/no word.
bool settingOn(const ApplicationResource& resources, const char* key);

#endif
