/*
 * Keeps one application's registered defaults and effective resources in two lists, and fills
 * resources in layers where a lower priority number wins and, between equal numbers, the later
 * writer wins. loadConfig sets the order: it copies the defaults into resources, lets the defaults
 * files change the defaults, copies them again, then reads the command line and then the master
 * and own configuration files. The parser reaches the manager through callbacks that are handed a
 * ConfigFileContext, which turns qualified and unqualified entry names into priorities. Every
 * resource write is also logged in written, so layerValues can show all the layers of a key.
 * byName indexes the resources for fast lookup, and the shared static changeCount rises on each
 * change so readers can tell when values they cached are stale.
 */
#include "configMgr.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <new>
#include <sstream>

#include "configMgrParser.h"

namespace {

// Registers the class name once, on the first call, with a factory that makes an empty element;
// isA and the statics below share the same id.
RWClassID defaultElementId() {
    static const RWClassID id = rwRegisterClass("defaultListElement", []() -> RWCollectable* {
        return new defaultListElement;
    });
    return id;
}

RWClassID resourceElementId() {
    static const RWClassID id = rwRegisterClass("resourceListElement", []() -> RWCollectable* {
        return new resourceListElement;
    });
    return id;
}

// Calls both functions during static initialization, so the registrations do not wait for the
// first isA call.
[[maybe_unused]] const RWClassID registeredDefault = defaultElementId();
[[maybe_unused]] const RWClassID registeredResource = resourceElementId();

void writeValue(std::ostream& os, const RWCString& name, const lispObject& value) {
    // Secrets never reach a dump.
    if (isSecretResourceName(name))
        os << "********";
    else
        os << value;
}

// A variable that is set but empty gives an empty path, which readFile treats as no file at all.
RWCString envOr(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);  // set but empty still counts
    return value ? RWCString(value) : RWCString(fallback);
}

}  // namespace

RWClassID defaultListElement::isA() const { return defaultElementId(); }
RWClassID resourceListElement::isA() const { return resourceElementId(); }

lispObject configMgr::nil;

unsigned long long configMgr::changeCount = 0;

// Every application gets these six keys at the built-in priority, so any defaults file can replace
// them; the file names derive from the application name, e.g. mail gives mail.cf and
// mail.defaults.
configMgr::configMgr(RWCString appName, const char* appGroup)
    : applicationName(std::move(appName)), applicationGroup(appGroup) {
    ++changeCount;
    addDefault("application-name", 0, 1, lispObject(applicationName), PriorityBuiltInDefault,
               "The name of the application");
    addDefault("application-group", 0, 1, lispObject(applicationGroup), PriorityBuiltInDefault,
               "The configuration group of the application");
    addDefault("config-file", 'C', 1, lispObject(applicationName + ".cf"), PriorityBuiltInDefault,
               "The path to the configuration file");
    addDefault("defaults-file", 0, 1, lispObject(applicationName + ".defaults"),
               PriorityBuiltInDefault, "The path to the defaults file");
    addDefault("master-defaults-file", 0, 1,
               lispObject(envOr(MASTER_DEFAULT_ENV_VARIABLE, DEFAULT_MASTER_DEFAULT_FILE)),
               PriorityBuiltInDefault, "The path to the master defaults file");
    addDefault("master-config-file", 'M', 1,
               lispObject(envOr(MASTER_CONFIG_ENV_VARIABLE, DEFAULT_MASTER_CONFIG_FILE)),
               PriorityBuiltInDefault, "The path to the master configuration file");
}

// ---------------------------------------------------------------------------------------------
// Registering and setting

void configMgr::addDefault(const RWCString& name, char shortOption, char takesArgument,
                           const lispObject& value, unsigned priority, const RWCString& docString) {
    // An existing default is replaced whole, letter and doc included, when the new priority is
    // equal or stronger (a lower or equal number). E.g. built in at 6, then a defaults file at 2
    // replaces it, and a later built-in write at 6 is ignored.
    try {
        defaultListElement* element = getDefaultByName(name);
        if (!element) {
            defaults.insert(new defaultListElement(name, shortOption, takesArgument, value,
                                                   priority, docString));
            return;
        }
        if (element->priority < priority) return;
        element->name = name;
        element->value = value;
        element->shortOption = shortOption;
        element->takesArgument = takesArgument;
        element->priority = priority;
        element->docString = docString;
    } catch (const std::bad_alloc&) {
        // Allocation failure surfaces as a thrown const char*, not std::bad_alloc, so callers must
        // catch that type.
        throw "Memory Exhausted";
    }
}

// An atom becomes a value-taking default with no letter or doc; a list is read as attributes, each
// a name followed by its argument, with the names upper-cased before matching.
void configMgr::setDefaultListInt(const RWCString& name, const lispObject& value,
                                  unsigned priority) {
    if (value.isAtom()) {
        addDefault(name, 0, 1, value, priority, "");
        return;
    }
    // Whatever the list leaves out falls back to these (no letter, takes a value, no doc, empty
    // value), and addDefault then writes them over the registered fields.
    lispObject defaultValue;
    char letter = 0;
    char takesArgument = 1;
    RWCString doc;
    for (int i = 0; i < value.entries(); ++i) {
        const lispObject attribute = value[i];
        RWCString key = attribute[0].asString();
        key.toUpper();
        const lispObject argument = attribute[1];  // the attribute itself when it has no second
        if (key == "VALUE") {
            defaultValue = argument;
        } else if (key == "BOOLEAN") {
            // A true BOOLEAN makes the key a switch, which takes no value on the command line and
            // flips instead.
            takesArgument = argument.asBool(true) ? 0 : 1;
        } else if (key == "SHORTOPTION") {
            const RWCString letterText = argument.asString();
            // Anything but exactly one character leaves the letter at 0, so the key gets no short
            // option.
            if (letterText.size() == 1)
                letter = letterText[0];
            else
                std::cerr << "SHORTOPTION attribute for " << name
                          << " Must have only be one character wide" << std::endl;
        } else if (key == "DOCSTRING") {
            doc = argument.asString();
        } else {
            // Unknown attributes are reported and skipped; the rest of the entry still applies.
            std::cerr << "Attribute " << key << " for resource " << name
                      << " is not a valid attribute" << std::endl;
        }
    }
    addDefault(name, letter, takesArgument, defaultValue, priority, doc);
}

void configMgr::setResourceInt(const RWCString& name, const lispObject& value, unsigned priority,
                               int) {
    try {
        // Names set at command-line priority during a reading let a later switch of the same name
        // flip the current value instead of the default.
        if (readingCommandLine && priority == PriorityCommandLine) commandLineWritten.insert(name);
        const bool commandLine = readingCommandLine && priority == PriorityCommandLine;
        // Every write is logged, even one that loses to a stronger layer further down, so
        // layerValues can show the weaker values too; order is the record's position in the log.
        written.push_back(Written{name.c_str(),
                                  LayerValue{value, priority, copyingBuiltIn,
                                             commandLine ? "the command line" : ""},
                                  written.size()});
        resourceListElement* element = findResource(name);
        if (!element) {
            addResource(new resourceListElement(name, value, priority));
            return;
        }
        // Equal priority overwrites, so of two entries in one layer the later one wins.
        if (element->priority < priority) return;
        element->value = value;
        element->priority = priority;
        ++changeCount;
    } catch (const std::bad_alloc&) {
        throw "Memory Exhausted";
    }
}

// text must be in the parser's syntax; the parsed value then follows the normal priority rules.
void configMgr::setResourceParseInt(const RWCString& name, const RWCString& text, unsigned priority,
                                    int) {
    lispObject value;
    configMgrParser parser;
    parser.parseStringVal(text, name, value);
    setResourceInt(name, value, priority);
}

void configMgr::setResourceGuessInt(const RWCString& name, const RWCString& text, unsigned priority,
                                    int) {
    // A leading parenthesis is parsed as a list; anything else is wrapped in quotes so it parses
    // as a string, e.g. 25 is handed to the parser as "25".
    if (!text.empty() && text[0] == '(') {
        setResourceParseInt(name, text, priority);
    } else if (!text.empty() && text[0] == '"') {
        // A double-quoted word keeps its quote characters.
        const RWCString inner = text.size() >= 2 ? RWCString(text.substr(1, text.size() - 2))
                                                 : RWCString();
        // The outer quotes are replaced by escaped ones, so "ab" yields a parser string that still
        // holds the quotes around ab.
        setResourceParseInt(name, "\"\\\"" + inner + "\\\"\"", priority);
    } else {
        setResourceParseInt(name, "\"" + text + "\"", priority);
    }
}

void configMgr::toggleResource(const RWCString& name) {
    resourceListElement* element = findResource(name);
    if (!element) return;
    // Stores the string TRUE or FALSE, whatever kind of value was there before; the priority stays
    // as it was.
    element->value = element->value.asBool(true) ? "FALSE" : "TRUE";
    ++changeCount;
}

void configMgr::toggleSwitch(const RWCString& name) {
    resourceListElement* element = findResource(name);
    if (!element) return;
    // insert fails when this command line already set the name, by an earlier switch or by
    // --name=value.
    if (!commandLineWritten.insert(name).second) {
        toggleResource(name);  // named again on this command line: flip what it made
        return;
    }
    // A value left by an earlier load (a file entry since deleted, say) must not be what
    // flips: start from the default, in the copied-defaults layer the files can override.
    const defaultListElement* def = getDefaultByName(name);
    // Example with default FALSE: -v gives TRUE, -v -v gives FALSE, and a reload with -v gives
    // TRUE again instead of flipping the previous result.
    const lispObject base = def ? def->value : element->value;
    element->value = base.asBool(true) ? "FALSE" : "TRUE";
    // Priority 7 lets the configuration files, which are read after the command line, still set
    // the key.
    element->priority = PriorityCopiedDefault;
    ++changeCount;
}

void configMgr::clearResources() { dropResources(); }

// The name must not be in resources yet: the map keeps the first element of a name, while the list
// would hold both.
void configMgr::addResource(resourceListElement* element) {
    ++changeCount;
    resources.insert(element);
    byName.emplace(element->name, element);
}

void configMgr::dropResources() {
    ++changeCount;
    // The map is cleared first because clearAndDestroy deletes the elements it points to.
    byName.clear();
    resources.clearAndDestroy();
}

// Copies names, values and priorities out of the elements, so the snapshot survives a later
// dropResources; the write log and the command-line state are not kept.
configMgr::Saved configMgr::save() const {
    Saved saved;
    for (RWCollectable* c : resources) {
        const auto* e = static_cast<const resourceListElement*>(c);
        saved.resources.emplace_back(e->name, e->value, e->priority);
    }
    saved.origins = origins;
    saved.loadProblems = loadProblems;
    saved.syntaxProblems = syntaxProblems;
    return saved;
}

// Rebuilds fresh elements from the snapshot; adding them counts as changes, so cached readers read
// again.
void configMgr::restore(const Saved& saved) {
    dropResources();
    for (const resourceListElement& e : saved.resources)
        addResource(new resourceListElement(e.name, e.value, e.priority));
    origins = saved.origins;
    loadProblems = saved.loadProblems;
    syntaxProblems = saved.syntaxProblems;
}

// ---------------------------------------------------------------------------------------------
// Lookups

lispObject configMgr::getResourceInt(std::string_view name, int) const {
    const resourceListElement* element = findResource(name);
    // A miss returns a copy of the static nil.
    return element ? element->value : nil;
}

resourceListElement* configMgr::getResourceEntry(std::string_view name) const {
    // The count rises at the lookup, before the caller changes anything, so a reader that checks
    // changes() after this call already sees the new count.
    ++changeCount;  // the caller may change the value in place
    return findResource(name);
}

resourceListElement* configMgr::findResource(std::string_view name) const {
    // The transparent hash and equal_to<> look up the view without building a std::string.
    const auto found = byName.find(name);
    return found == byName.end() ? nullptr : found->second;
}

defaultListElement* configMgr::getDefaultByName(RWCString name) const {
    // A linear scan in list order; the first element with the name is returned.
    for (RWCollectable* c : defaults) {
        auto* element = static_cast<defaultListElement*>(c);
        if (element->name == name) return element;
    }
    return nullptr;
}

defaultListElement* configMgr::getDefaultByShortOpt(char letter) const {
    for (RWCollectable* c : defaults) {
        auto* element = static_cast<defaultListElement*>(c);
        // The first default with the letter wins, which is also the one writeUsage shows with it.
        if (element->shortOption == letter) return element;
    }
    return nullptr;
}

int configMgr::inDefaults(const RWCString& name) const {
    const defaultListElement* element = getDefaultByName(name);
    if (!element) return 0;
    // takesArgument 0 marks a switch.
    return element->takesArgument ? 2 : 1;
}

// ---------------------------------------------------------------------------------------------
// Loading

void configMgr::copyDefaultsToResources() {
    // The value is shared, not printed and read back, so quotes, escapes and lists survive.
    for (RWCollectable* c : defaults) {
        auto* element = static_cast<defaultListElement*>(c);
        // Marks the log records of defaults still at the built-in priority, i.e. ones no defaults
        // file replaced.
        copyingBuiltIn = element->priority == PriorityBuiltInDefault;
        setResourceInt(element->name, element->value, PriorityCopiedDefault);
    }
    copyingBuiltIn = false;
}

std::vector<configMgr::LayerValue> configMgr::layerValues(const std::string& name) const {
    std::vector<const Written*> found;
    for (const Written& w : written)
        if (w.name == name) found.push_back(&w);
    // A lower priority wins; between equal ones the later writer.
    std::stable_sort(found.begin(), found.end(), [](const Written* a, const Written* b) {
        if (a->layer.priority != b->layer.priority) return a->layer.priority < b->layer.priority;
        return a->order > b->order;
    });
    std::vector<LayerValue> values;
    for (const Written* w : found) values.push_back(w->layer);
    return values;
}

void configMgr::loadConfig(int argc, char** argv) {
    // The problem lists, the log and the origins describe only this load; the resources themselves
    // are not cleared here.
    loadProblems.clear();
    syntaxProblems.clear();
    written.clear();
    origins.clear();
    // The first copy lets readDefaultsFiles read application-name and application-group from
    // resources.
    copyDefaultsToResources();
    readDefaultsFiles();
    copyDefaultsToResources();  // defaults changed by the files replace the first copies
    // Operands are refilled by each reading of the command line.
    operands.clearAndDestroy();
    // The command line is read after the defaults files, so options cannot choose those, but
    // before the configuration files, so -C and -M do choose them.
    readCommandLine(argc, argv);
    readConfigFiles();
}

bool configMgr::commandLineFileUnreadable() const {
    for (const ConfigLoadProblem& p : loadProblems)
        if (p.namedOnCommandLine) return true;
    return false;
}

// Example: cannot read configuration file `mail.cf': followed by the reason.
std::string ConfigLoadProblem::message() const {
    return "cannot read " + kind + " `" + path + "': " + reason;
}

void configMgr::readDefaultsFiles() {
    // The paths come from the defaults themselves, and defaults-file is looked up after the master
    // file is read, so the master file can redirect it; the master is read at the weaker 5/4/3,
    // the own file at 2/1/0.
    const defaultListElement* master = getDefaultByName("master-defaults-file");
    if (master)
        readDefaultsFile(master->value.asString(), PriorityMasterDefaultsFile,
                         PriorityMasterDefaultsGroup, PriorityMasterDefaultsApplication);
    const defaultListElement* own = getDefaultByName("defaults-file");
    // Qualified entries of the next file are matched against these names, which are refreshed from
    // resources between the two files.
    applicationName = getResourceInt("application-name").asString();
    applicationGroup = getResourceInt("application-group").asString();
    if (own)
        readDefaultsFile(own->value.asString(), PriorityDefaultsFile, PriorityDefaultsGroup,
                         PriorityDefaultsApplication);
}

void configMgr::readConfigFiles() {
    // Only these two are reported when missing, and only when the command line named them.
    auto named = [this](const char* key) {
        const resourceListElement* e = findResource(key);
        return e && e->priority == PriorityCommandLine;
    };
    // The master file is read first at 6/5/4, and config-file is looked up only after it, so the
    // master file can name it unless the command line already did.
    readFile(getResourceInt("master-config-file").asString(), FileKind::Configuration,
             named("master-config-file"), PriorityMasterConfigFile, PriorityMasterConfigGroup,
             PriorityMasterConfigApplication);
    applicationName = getResourceInt("application-name").asString();
    applicationGroup = getResourceInt("application-group").asString();
    readFile(getResourceInt("config-file").asString(), FileKind::Configuration,
             named("config-file"), PriorityConfigFile, PriorityConfigGroup,
             PriorityConfigApplication);
}

void configMgr::readDefaultsFile(RWCString path, int unqualified, int group, int application) {
    readFile(path, FileKind::Defaults, false, unqualified, group, application);
}

void configMgr::readConfigFile(RWCString path, int unqualified, int group, int application) {
    readFile(path, FileKind::Configuration, false, unqualified, group, application);
}

void configMgr::readFile(const RWCString& path, FileKind kind, bool namedOnCommandLine,
                         int unqualified, int group, int application) {
    // No path means no file and no problem.
    if (path.empty()) return;
    const bool defaults = kind == FileKind::Defaults;
    std::string text, reason;
    const ConfigReadResult result = readConfigText(path, text, reason);
    if (result != ConfigReadResult::Read) {
        // A file that is not there is an empty one, unless the command line asked for it; any
        // other failure is reported and the file counts as empty.
        if (result == ConfigReadResult::Missing && !namedOnCommandLine) return;
        // A missing file's reason is the system's text for ENOENT.
        ConfigLoadProblem problem{defaults ? "defaults file" : "configuration file", path,
                                  result == ConfigReadResult::Missing ? std::strerror(ENOENT)
                                                                      : reason,
                                  result == ConfigReadResult::Missing, namedOnCommandLine};
        std::cerr << problem.message() + "\n" << std::flush;
        loadProblems.push_back(std::move(problem));
        return;
    }
    configMgrParser parser;
    // The context points at locals that live only while parseText runs.
    ConfigFileContext context{this, unqualified, group, application, &path, &parser};
    // Defaults-file entries feed setDefaultListInt; configuration-file entries feed
    // setResourceInt.
    parser.parseText(std::move(text), path, defaults ? configMgrDefaultsExtCF : configMgrExtCF,
                     &context);
    // Syntax reports accumulate over every file read in the load.
    syntaxProblems.insert(syntaxProblems.end(), parser.reports().begin(), parser.reports().end());
}

namespace {

// The priority an entry name gets in this file, and the name without its qualifier; false
// when the qualifier names another application or group.
bool resolveName(const ConfigFileContext& context, const RWCString& name, RWCString& key,
                 unsigned& priority) {
    // Example with application mail and group net, in the configuration file: mail.port gets 1,
    // net.port 2, port 3, and web.port is ignored. Only the first dot splits, and a leading dot
    // leaves the whole name unqualified.
    const size_t dot = name.find('.');
    if (dot == RWCString::npos || dot == 0) {
        key = name;
        priority = static_cast<unsigned>(context.unqualified);
        return true;
    }
    const RWCString qualifier = name.substr(0, dot);
    key = name.substr(dot + 1);
    // The application name is tried first, so it wins when the group has the same name.
    if (qualifier == context.manager->getApplicationName()) {
        priority = static_cast<unsigned>(context.application);
        return true;
    }
    if (qualifier == context.manager->getApplicationGroup()) {
        priority = static_cast<unsigned>(context.group);
        return true;
    }
    return false;
}

}  // namespace

void configMgrExtCF(void* userData, const RWCString& name, lispObject& value) {
    const auto& context = *static_cast<ConfigFileContext*>(userData);
    RWCString key;
    unsigned priority;
    // An entry for another application or group is skipped and leaves no record.
    if (!resolveName(context, name, key, priority)) return;
    context.manager->setResourceInt(key, value, priority);
    // shared is set only while the master configuration file is read, since only it has 6 as its
    // unqualified priority.
    if (context.path && context.parser)
        context.manager->noteOrigin(key, context.path->c_str(), context.parser->entryLine(),
                                    context.unqualified == PriorityMasterConfigFile);
}

void configMgrDefaultsExtCF(void* userData, const RWCString& name, lispObject& value) {
    const auto& context = *static_cast<ConfigFileContext*>(userData);
    RWCString key;
    unsigned priority;
    if (resolveName(context, name, key, priority))
        context.manager->setDefaultListInt(key, value, priority);
}

void configMgrExtResourceCallback(void* userData, const RWCString& name, lispObject& value) {
    const auto& context = *static_cast<ConfigFileContext*>(userData);
    // Uses the name as written, with no qualifier matching, at the file's unqualified priority.
    context.manager->setResourceInt(name, value, static_cast<unsigned>(context.unqualified));
}

// ---------------------------------------------------------------------------------------------
// The command line

void configMgr::commandLineError(const std::string& text) {
    std::cerr << text << std::endl;
    commandLineErrors.push_back(text);
}

void configMgr::readCommandLine(int argc, char** argv) {
    readingCommandLine = true;
    commandLineWritten.clear();
    commandLineErrors.clear();
    helpAsked = false;
    // Clears readingCommandLine however the function leaves, exception included, so later writes
    // are not taken for command-line ones.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{readingCommandLine};
    try {
        // programName prefixes every complaint.
        programName = argc > 0 && argv && argv[0] ? argv[0] : "";
        int lastOption = 0;
        // Stops at the first null argv entry as well as at argc.
        for (int i = 1; argv && i < argc && argv[i]; ++i) {
            const RWCString word = argv[i];
            // Words after -- are neither options nor operands here.
            if (word == "--") break;
            // Help, unless the program registered a key or letter of that name itself.
            if ((word == "--help" && !inDefaults("help")) ||
                (word == "-h" && !getDefaultByShortOpt('h'))) {
                helpAsked = true;
                lastOption = i;
                continue;
            }
            // A long option's value comes after = or in the next word; readLongOption returns the
            // name only when the next word is needed.
            if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
                const RWCString name = readLongOption(word);
                if (!name.empty()) {
                    if (i + 1 < argc && argv[i + 1]) {
                        ++i;
                        setResourceGuessInt(name, argv[i], PriorityCommandLine);
                    } else {
                        commandLineError(programName + ": missing argument for switch '--" +
                                         std::string(name) + "'");
                    }
                }
                // lastOption is the last word an option used, its value included.
                lastOption = i;
            } else if (word.size() > 1 && word[0] == '-') {
                const RWCString letterAndName = readShortOption(word);
                if (!letterAndName.empty()) {
                    if (i + 1 < argc && argv[i + 1]) {
                        ++i;
                        // letterAndName holds the letter first, for the error message, and then
                        // the key name.
                        setResourceGuessInt(letterAndName.substr(1), argv[i], PriorityCommandLine);
                    } else {
                        commandLineError(programName + ": missing argument for switch '-" +
                                         std::string(1, letterAndName[0]) + "'");
                    }
                }
                lastOption = i;
            } else {
                // A lone "-" or an empty word is an operand like any other.
                operands.insert(new RWCollectableString(word));
            }
        }
        // Example: prog -v in.txt -C x.cf gives firstOperandIndex 5 and operands holding in.txt;
        // an operand before the last option is in operands but lies before that index.
        firstOperandIndex = lastOption + 1;
    } catch (const std::bad_alloc&) {
        throw "Memory Exhausted";
    }
}

RWCString configMgr::readLongOption(const RWCString& word) {
    // Example: --port=25 sets port at once, --port returns port so the caller takes 25 from the
    // next word, and --verbose, a switch, flips; =value works on switches too.
    const RWCString s = word.substr(2);
    size_t eq = s.find('=');
    // A leading = stays part of the name, so --=x is reported as an unknown switch.
    if (eq == 0) eq = RWCString::npos;
    const RWCString key = eq == RWCString::npos ? s : RWCString(s.substr(0, eq));
    const int kind = inDefaults(key);
    if (kind == 0) {
        commandLineError(programName + ": Unknown switch '" + maskSecretAssignment(s) + "'");
        return "";
    }
    if (eq != RWCString::npos) {
        setResourceGuessInt(key, s.substr(eq + 1), PriorityCommandLine);
        return "";
    }
    if (kind == 2) return s;
    toggleSwitch(s);
    return "";
}

RWCString configMgr::readShortOption(const RWCString& word) {
    // -S is recognized only as the first letter; it hands over S and the rest of the word.
    if (word.size() > 1 && word[1] == 'S') {
        readSetOption(word.substr(1));
        return "";
    }
    // Letters may be clustered: -vq flips both switches. A letter that takes a value takes the
    // rest of the word (-Cmail.cf) or, at the word's end, the next word; an unknown letter is
    // reported and the scan goes on.
    for (size_t i = 1; i < word.size(); ++i) {
        const char c = word[i];
        const defaultListElement* element = getDefaultByShortOpt(c);
        if (!element || c == 0) {
            commandLineError(programName + ": unknown switch '" + std::string(1, c) + "'");
            continue;
        }
        if (element->takesArgument) {
            if (i + 1 < word.size()) {
                setResourceGuessInt(element->name, word.substr(i + 1), PriorityCommandLine);
                return "";
            }
            // The letter leads so the caller can name it if the next word is missing.
            return RWCString(1, c) + element->name;
        }
        toggleSwitch(element->name);
    }
    return "";
}

void configMgr::readSetOption(const RWCString& text) {
    const size_t colon = text.find(':');
    if (colon == RWCString::npos) {
        commandLineError(programName + ": missing argument for switch '-" +
                         maskSecretAssignment(text) + "'");
        return;
    }
    // Example: -Sport:25 arrives as Sport:25; the name is port and 25 is parsed as parser text,
    // not guessed. The key need not have a default.
    const RWCString name = text.substr(1, colon - 1);
    setResourceParseInt(name, text.substr(colon + 1), PriorityCommandLine);
    noteOrigin(name, "the command line", 0);
}

const ConfigOrigin* configMgr::originOf(const std::string& name) const {
    // Names are unique here because noteOrigin updates an existing entry in place.
    for (const auto& [n, origin] : origins)
        if (n == name) return &origin;
    return nullptr;
}

void configMgr::noteOrigin(const RWCString& name, const std::string& file, int line, bool shared) {
    // The value just written came from there.
    if (!written.empty() && written.back().name == name.c_str())
        written.back().layer.where = line > 0 ? file + "(" + std::to_string(line) + ")" : file;
    for (auto& [n, origin] : origins) {
        if (n != name.c_str()) continue;
        origin = ConfigOrigin{file, line, shared};  // the last entry read names it
        return;
    }
    origins.emplace_back(name.c_str(), ConfigOrigin{file, line, shared});
}

void configMgr::writeUsage(std::ostream& os) const {
    os << "Usage: " << (applicationName.empty() ? RWCString("program") : applicationName)
       << " [options]\n"
       << "Options (each sets the configuration key of its name; default in brackets):\n";
    for (RWCollectable* c : defaults) {
        const auto* element = static_cast<const defaultListElement*>(c);
        // Example: "  -C, --config-file=VALUE" is padded to 44 columns before the bracketed
        // default; a switch shows "switch, flips [FALSE]".
        std::string left = "  ";
        // A letter taken by an earlier key selects that one, not this.
        if (element->shortOption && getDefaultByShortOpt(element->shortOption) == element)
            left += std::string("-") + element->shortOption + ", ";
        else
            left += "    ";
        left += "--" + std::string(element->name.c_str());
        left += element->takesArgument ? "=VALUE" : "";
        // A column of 44 or more gets just one separating space.
        if (left.size() < 44)
            left.resize(44, ' ');
        else
            left += ' ';
        std::ostringstream value;
        // The default goes through writeValue so secret values are masked.
        writeValue(value, element->name, element->value);
        os << left << (element->takesArgument ? "[" : "switch, flips [") << value.str() << "]\n";
    }
    os << "  -Skey:value                               sets any key, also one without a default\n"
       << "  -h, --help                                prints this and exits with status 0\n"
       << "--dump-resources (-R) prints the values in force and says on standard error what a\n"
       << "start would find, exiting with status 1 when it finds anything, 0 when not.\n"
       << "--dump-defaults (-D) prints the defaults and exits with status 1. An unknown option\n"
       << "stops the start with status 2.\n";
}

// ---------------------------------------------------------------------------------------------
// Dumps

void configMgr::dumpResources(std::ostream& os) const {
    os << "Resource List" << '\n'
       << "Resource Name                  value" << '\n'
       << "------------------------------ -----" << '\n';
    dumpResourcesWithoutHeader(os);
}

void configMgr::dumpResourcesWithoutHeader(std::ostream& os) const {
    os << std::left;
    for (RWCollectable* c : resources) {
        const auto* element = static_cast<const resourceListElement*>(c);
        // setw pads but never cuts, so a name longer than 30 columns pushes its value right.
        os << std::setw(30) << element->name << " ";
        writeValue(os, element->name, element->value);
        os << '\n';
    }
}

void configMgr::dumpDefaults(std::ostream& os) const {
    os << "Defaults List" << '\n'
       << "Resource Name                 Short Bool  Value\n"
       << "------------------------------  -   ----- ----------------" << '\n';
    dumpDefaultsWithoutHeader(os);
}

void configMgr::dumpDefaultsWithoutHeader(std::ostream& os) const {
    os << std::left;
    for (RWCollectable* c : defaults) {
        const auto* element = static_cast<const defaultListElement*>(c);
        // The Bool column reads TRUE for a switch (takesArgument 0) and FALSE for a key that takes
        // a value; Short is blank when there is no letter.
        os << std::setw(30) << element->name << "  "
           << (element->shortOption ? element->shortOption : ' ')
           << (element->takesArgument ? "   FALSE " : "   TRUE  ");
        writeValue(os, element->name, element->value);
        os << '\n';
    }
}
