#include "ConfigCheck.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "Ascii.h"
#include "configMgr.h"
#include "configMgrParser.h"

namespace {

std::string shown(const RWCString& name, const lispObject& value) {
    if (isSecretResourceName(name.c_str())) return "********";
    if (value.isNull()) return "";
    if (value.isAtom()) return value.asString().c_str();
    std::ostringstream s;
    s << value;
    return s.str();
}

bool wholeNumber(const std::string& text, long& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    while (first < last && (*first == ' ' || *first == '\t')) ++first;
    while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
    if (first == last) return false;
    auto [end, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && end == last;
}

// Case aside, and '-' and '_' alike: key names use both.
bool alike(char x, char y) {
    if (x == '_') x = '-';
    if (y == '_') y = '-';
    return ascii::toLower(x) == ascii::toLower(y);
}

size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            const bool same = alike(a[i - 1], b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

KeyRule numberKey(const std::string& key, long low, long high, bool fatal) {
    KeyRule r;
    r.key = key;
    r.takes = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    r.accepts = [low, high](const lispObject& v) {
        long n = 0;
        return v.isAtom() && wholeNumber(v.asString().c_str(), n) && n >= low && n <= high;
    };
    r.fatal = fatal;
    return r;
}

KeyRule yesNoKey(const std::string& key, const std::string& fallback) {
    KeyRule r;
    r.key = key;
    r.takes = "no yes/no word";
    // An empty value reads as 0 but says neither yes nor no.
    r.accepts = [](const lispObject& v) { return v.asString().length() > 0 && v.asInt() >= 0; };
    r.useDefault = false;
    r.fallback = fallback;
    return r;
}

KeyRule wordKey(const std::string& key, const std::vector<std::string>& words,
                const std::string& fallback, const std::string& note) {
    KeyRule r;
    r.key = key;
    r.takes = "one of";
    for (const std::string& w : words) r.takes += " " + (w.empty() ? std::string("\"\"") : w);
    r.accepts = [words](const lispObject& v) {
        const std::string text = v.asString().c_str();
        for (const std::string& w : words)
            if (ascii::equalsIgnoreCase(text, w)) return true;
        return false;
    };
    r.useDefault = false;
    r.fallback = fallback;
    r.note = note;
    return r;
}

KeyRule textKey(const std::string& key) {
    KeyRule r;
    r.key = key;
    return r;
}

std::string nearestKey(const std::string& name, const std::vector<std::string>& known) {
    std::string best;
    size_t bestDistance = 3;
    for (const std::string& k : known) {
        const size_t d = editDistance(name, k);
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    return best;
}

std::string rejection(const KeyRule& rule, const RWCString& name, const lispObject& value) {
    // An empty value ("-Skids:") is checked like any other.
    if (!rule.accepts || rule.accepts(value.isNull() ? lispObject(RWCString("")) : value))
        return "";
    // "which is no yes/no word" reads as the log has always said it.
    const bool negative = rule.takes.rfind("no ", 0) == 0;
    return "Configuration key " + rule.key + " has value \"" + shown(name, value) +
           "\", which is " + (negative ? rule.takes : "not " + rule.takes);
}

std::vector<KeyProblem> checkConfiguration(configMgr& manager, const std::vector<KeyRule>& rules,
                                           const std::string& program) {
    std::vector<KeyProblem> problems;
    for (const KeyRule& rule : rules) {
        resourceListElement* element = manager.getResourceEntry(rule.key.c_str());
        if (!element) continue;
        const std::string rejected = rejection(rule, element->name, element->value);
        if (rejected.empty()) continue;
        KeyProblem p;
        p.fatal = rule.fatal;
        // Where the value was written, as for a key nothing reads.
        const std::vector<configMgr::LayerValue> layers = manager.layerValues(rule.key);
        if (!layers.empty() && !layers.front().where.empty() &&
            layers.front().value == element->value)
            p.text = layers.front().where + ": ";
        p.text += rejected;
        if (rule.fatal) {
            p.text += "; " + program + " cannot serve with it";
        } else {
            // The value of the next layer down that the key can take (command line, the
            // configuration files, the defaults files), else the default. An earlier entry of
            // the same layer was replaced by the operator: not taken.
            lispObject used;
            bool layered = false;
            std::vector<unsigned> seen;  // the layers whose last entry was looked at
            for (const configMgr::LayerValue& layer : layers) {
                if (std::find(seen.begin(), seen.end(), layer.priority) != seen.end()) continue;
                seen.push_back(layer.priority);
                if (layer.builtIn || layer.priority == element->priority ||
                    !rejection(rule, element->name, layer.value).empty())
                    continue;
                used = layer.value;
                layered = true;
                break;
            }
            const defaultListElement* def = manager.getDefaultByName(rule.key.c_str());
            if (!layered)
                used = rule.useDefault && def ? def->value
                                              : lispObject(RWCString(rule.fallback.c_str()));
            const std::string usedText = used.asString().c_str();
            p.text += "; using " + (usedText.empty() ? std::string("\"\"") : usedText);
            // The note tells what the fallback means; a value taken from another layer is not it.
            if (!rule.note.empty() && !layered) p.text += " " + rule.note;
            element->value = used;
        }
        problems.push_back(std::move(p));
    }

    std::vector<std::string> known;
    for (RWCollectable* c : manager.getDefaults())
        known.push_back(static_cast<const defaultListElement*>(c)->name.c_str());
    for (const KeyRule& rule : rules) known.push_back(rule.key);
    for (RWCollectable* c : manager.getResources()) {
        const std::string name = static_cast<const resourceListElement*>(c)->name.c_str();
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        const ConfigOrigin* origin = manager.originOf(name);
        // Keys of other programs may stand in the master file that all of them read. One no
        // file or command line of this load names is kept from an earlier load: not written
        // now, so nothing to report.
        if (!origin || origin->shared) continue;
        KeyProblem p;
        if (origin && origin->line > 0)
            p.text = origin->file + "(" + std::to_string(origin->line) + "): ";
        else if (origin)
            p.text = origin->file + ": ";
        p.text +=
            "configuration key " + name + " is read by no part of " + program + " and is ignored";
        const std::string near = nearestKey(name, known);
        if (!near.empty()) p.text += " (did you mean " + near + "?)";
        problems.push_back(std::move(p));
    }
    return problems;
}
