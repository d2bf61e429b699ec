/*
 * Turns one table of ConfigKey entries into three things: registered defaults (registerKeys),
 * check rules (ruleOf) and process-wide variables (loadKeys). findKey looks an entry up by name.
 * keyOn reads a yes/no key and falls back on the entry's own fallback word when the value is
 * missing or empty.
 */
#include "ConfigKeys.h"

#include <string_view>

#include "ApplicationResource.h"
#include "configMgr.h"

void registerKeys(configMgr& manager, std::span<const ConfigKey> keys) {
    // Only entries with a registered value become defaults. A toggle registers takesArgument 0, so
    // it is a switch with no argument.
    for (const ConfigKey& k : keys)
        if (k.registered)
            manager.addDefault(k.name, k.letter, k.toggle ? 0 : 1, lispObject(k.registered),
                               PriorityBuiltInDefault, "");
}

namespace {
void takeFallback(KeyRule& r, const ConfigKey& k) {
    // With no fallback the rule keeps useDefault, so a rejected value is replaced by the
    // registered default.
    if (!k.fallback) return;
    r.useDefault = false;
    r.fallback = k.fallback;
}
}  // namespace

KeyRule ruleOf(const ConfigKey& k) {
    switch (k.kind) {
    case KeyKind::Number: {
        KeyRule r = numberKey(k.name, k.low, k.high, k.fatal);
        takeFallback(r, k);
        return r;
    }
    case KeyKind::YesNo: return yesNoKey(k.name, k.fallback);
    case KeyKind::Word: {
        std::vector<std::string> words;
        // Splits the list on '|'. The last piece is always added, so "a|b|" gives "a", "b" and "",
        // and the empty word is shown as "".
        std::string_view rest = k.words;
        for (size_t bar; (bar = rest.find('|')) != std::string_view::npos;
             rest.remove_prefix(bar + 1))
            words.emplace_back(rest.substr(0, bar));
        words.emplace_back(rest);
        KeyRule r = wordKey(k.name, words, k.fallback, k.note ? k.note : "");
        r.fatal = k.fatal;
        return r;
    }
    case KeyKind::Checked: {
        KeyRule r = textKey(k.name);
        r.takes = k.takes ? k.takes : "";
        // With no accepts function the rule takes any value.
        if (k.accepts) r.accepts = k.accepts;
        r.fatal = k.fatal;
        takeFallback(r, k);
        r.note = k.note ? k.note : "";
        return r;
    }
    case KeyKind::Text: break;
    }
    return textKey(k.name);
}

namespace {
bool fallbackOn(const ConfigKey& k) {
    // True only for a YesNo key whose fallback word reads as Yes.
    return k.kind == KeyKind::YesNo && k.fallback && yesNoWord(k.fallback) == YesNoWord::Yes;
}
}  // namespace

bool keyOn(const ApplicationResource& resources, const ConfigKey& key) {
    const lispObject value = resources.getResource(key.name);
    // A missing or empty value does not count as a word, so it gives the fallback.
    if (value.isNull() || value.asString().length() == 0) return fallbackOn(key);
    return value.asBool(fallbackOn(key));
}

void loadKeys(const ApplicationResource& resources, std::span<const ConfigKey> keys) {
    for (const ConfigKey& k : keys) {
        // Only OncePerProcess keys are copied. Each is written to the first non-null target,
        // checked in the order on, text, number.
        if (k.read != KeyRead::OncePerProcess) continue;
        if (k.on)
            *k.on = keyOn(resources, k);
        else if (k.text)
            *k.text = resources.getResource(k.name).asString();
        else if (k.number)
            *k.number = resources.getResource(k.name).asInt();
    }
}

const ConfigKey* findKey(std::span<const ConfigKey> keys, std::string_view name) {
    // Names are compared exactly, case included. The first match wins.
    for (const ConfigKey& k : keys)
        if (name == k.name) return &k;
    return nullptr;
}
