// One row per configuration key a program reads: how it is registered (its default and option
// letter, which --help lists), what its value may be, who reads it and when, and where a key
// read once per process lands. Each layer keeps the rows of the keys it reads beside its own
// code; the program registers and checks its keys from the rows (ConfigCheck.h).
//
//   inline const ConfigKey storeKeys[] = {
//       {.name = "encrypt", .registered = "yes", .kind = KeyKind::YesNo, .fallback = "yes",
//        .reader = "subscriber store", .read = KeyRead::AtEachUse},
//   };
//   registerKeys(manager, storeKeys);
#ifndef CONFIG_CONFIGKEYS_H
#define CONFIG_CONFIGKEYS_H

#include <span>

#include "ConfigCheck.h"
#include "RWCString.h"

class ApplicationResource;
class configMgr;

enum class KeyKind {
    Text,     // any value
    Number,   // a whole number from low to high
    YesNo,    // yes, no, true, false, on numbers; any other value reads as the fallback
    Word,     // one of words, case aside
    Checked,  // the row's own check (accepts, takes)
};

enum class KeyRead {
    AtStart,         // once, when the program starts (files, ports, the store's connection)
    OncePerProcess,  // into the row's field, when a serving process starts (loadKeys)
    AtEachUse,       // where it is needed, every time
};

struct ConfigKey {
    const char* name = "";
    // The default the row registers (nullptr: registered elsewhere or not at all; a yes/no key
    // then reads as fallback when unset).
    const char* registered = nullptr;
    char letter = 0;      // the short option of a registered key, 0 for none
    bool toggle = false;  // an option without a value that flips the key
    KeyKind kind = KeyKind::Text;
    const char* fallback = nullptr;  // used for a value the key cannot take (else the default)
    long low = 0, high = 0;          // Number: the range
    const char* words = nullptr;     // Word: the values it takes, separated by '|' ("" is one)
    bool (*accepts)(const lispObject&) = nullptr;  // Checked: whether it takes a value
    const char* takes = nullptr;                   // Checked: what it takes, for the report
    bool fatal = false;                            // a value it cannot take stops the start
    const char* note = nullptr;                    // said after the value used instead
    const char* reader = "";                       // who reads it
    KeyRead read = KeyRead::AtStart;
    // OncePerProcess: the variable the value is read into, of the key's kind.
    bool* on = nullptr;
    RWCString* text = nullptr;
    int* number = nullptr;
};

// Registers every row that names a default, in the rows' order.
void registerKeys(configMgr& manager, std::span<const ConfigKey> keys);

// The check of a row's values (see ConfigCheck.h).
KeyRule ruleOf(const ConfigKey& key);

// A yes/no key: its value's meaning, or the row's fallback when the key is unset or empty or
// its value is no yes/no word ("off", "enabled", a negative number), so a typo never switches
// a feature on.
bool keyOn(const ApplicationResource& resources, const ConfigKey& key);

// Reads each OncePerProcess row into its variable.
void loadKeys(const ApplicationResource& resources, std::span<const ConfigKey> keys);

// The row of name in keys, or null.
const ConfigKey* findKey(std::span<const ConfigKey> keys, std::string_view name);

#endif
