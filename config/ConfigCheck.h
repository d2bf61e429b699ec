// Checks the values in force against what the program's keys can take, and finds entries for
// keys that nothing reads. The program gives one table of rules, one per key it reads; a key
// with a registered default and no rule is known and takes any value.
//
//   std::vector<KeyRule> rules = {numberKey("kids", 0, 4096), portKey("port", true)};
//   for (const KeyProblem& p : checkConfiguration(manager, rules, "radiusd"))
//       std::cerr << "radiusd: " << p.text << '\n';
#ifndef CONFIG_CONFIGCHECK_H
#define CONFIG_CONFIGCHECK_H

#include <functional>
#include <string>
#include <vector>

#include "RWCString.h"
#include "lispObject.h"

class configMgr;

struct KeyRule {
    std::string key;
    std::string takes;                               // "a whole number from 0 to 65535"
    std::function<bool(const lispObject&)> accepts;  // null: any value
    bool fatal = false;                              // a value it cannot take stops the start
    bool useDefault = true;  // a value it cannot take is replaced by the registered default
    std::string fallback;    // ... or by this, when useDefault is false
    std::string note;        // said after the value used: "(no syslog sink)"
};

struct KeyProblem {
    std::string text;  // one line naming the key, the value and what is used instead
    bool fatal = false;
};

// A whole number from low to high, blanks around it allowed.
KeyRule numberKey(const std::string& key, long low, long high, bool fatal = false);
// A yes/no key as the request paths read it (yes, no, true, false, on numbers); fallback is
// the word used for any other value.
KeyRule yesNoKey(const std::string& key, const std::string& fallback);
// One of words, compared without regard to case.
KeyRule wordKey(const std::string& key, const std::vector<std::string>& words,
                const std::string& fallback, const std::string& note);
// Any value: a key that is read, with nothing to check.
KeyRule textKey(const std::string& key);

// "Configuration key kids has value "abc", which is not a whole number from 0 to 4096" when
// rule does not accept value (an empty one included), else "".
std::string rejection(const KeyRule& rule, const RWCString& name, const lispObject& value);

// Every value in force that its rule does not accept gives one problem; a non-fatal one is
// replaced in the resources by what is used instead, so every reader sees the same value.
// Then every resource that is neither a registered default nor in rules gives one problem
// with the file and line that set it, naming a key it resembles when there is one (an entry
// of the master configuration file, which other programs share, is not reported). program
// names the program in the texts.
std::vector<KeyProblem> checkConfiguration(configMgr& manager, const std::vector<KeyRule>& rules,
                                           const std::string& program);

// The known key nearest to name (case aside, or at most two letters off), or "".
std::string nearestKey(const std::string& name, const std::vector<std::string>& known);

#endif
