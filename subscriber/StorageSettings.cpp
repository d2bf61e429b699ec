/*
 * Holds the table of configuration keys that the subscriber store reads, and reads settings
 * through ApplicationResource. settingText turns a key's value into text. usesUsersFile and
 * settingOn build on settingText and on the table. settingOn looks a key up in the table, so the
 * row's own fallback applies to it.
 */
#include "StorageSettings.h"

#include "ApplicationResource.h"

namespace {

constexpr const char STORE[] = "subscriber store";

// A row that leaves out kind, fallback and the other fields takes the defaults of ConfigKey's
// members.
constexpr ConfigKey rows[] = {
    {.name = subscriber_keys::ENCRYPT,
     .registered = "yes",
     .letter = 'x',
     .kind = KeyKind::YesNo,
     .fallback = "yes",
     .reader = STORE,
     .read = KeyRead::AtEachUse},
    {.name = subscriber_keys::ALLOW_ISDN_DUAL_SESSION,
     .registered = "no",
     .letter = 'x',
     .kind = KeyKind::YesNo,
     .fallback = "no",
     .reader = STORE,
     .read = KeyRead::AtEachUse},
    {.name = subscriber_keys::VAS_USERNAME_PREFIX,
     .registered = "_ORDER",
     .letter = 'v',
     .reader = STORE,
     .read = KeyRead::AtEachUse},

    {.name = subscriber_keys::DATABASE,
     .kind = KeyKind::Word,
     .fallback = "",
     .words = "|sqv|BerkeleyDB|oracle",
     .fatal = true,
     .reader = STORE,
     .read = KeyRead::AtEachUse},
    {.name = subscriber_keys::DB_SERVICE, .reader = STORE, .read = KeyRead::AtEachUse},
    {.name = subscriber_keys::DB_USERNAME, .reader = STORE, .read = KeyRead::AtEachUse},
    {.name = subscriber_keys::DB_PASSWORD, .reader = STORE, .read = KeyRead::AtEachUse},
    {.name = subscriber_keys::USERS_DB_FILE, .reader = STORE, .read = KeyRead::AtStart},
    {.name = subscriber_keys::DEFAULT_REALM, .reader = STORE, .read = KeyRead::AtEachUse},
};

}  // namespace

std::span<const ConfigKey> storeKeys() { return rows; }

RWCString settingText(const ApplicationResource& resources, const char* key) {
    lispObject value = resources.getResource(key);
    return RWCString(static_cast<const RWCString&>(value));
}

// The comparison ignores case, so "berkeleydb" also selects the users file. Any other value, empty
// included, does not.
bool usesUsersFile(const ApplicationResource& resources) {
    return settingText(resources, subscriber_keys::DATABASE)
        .equals("BerkeleyDB", RWCString::ignoreCase);
}

// A key that has no row is read as a plain yes/no key with every other member left at its default.
bool settingOn(const ApplicationResource& resources, const char* key) {
    if (const ConfigKey* row = findKey(storeKeys(), key)) return keyOn(resources, *row);
    return keyOn(resources, ConfigKey{.name = key, .kind = KeyKind::YesNo});
}
