// The configuration of one application: registered defaults (each also a command-line option)
// and the effective resources, filled in layers. Every entry carries a priority; a lower
// number wins and between equal numbers the later writer wins.
//
//   resources: command line 0; configuration file 1/2/3 and master configuration file 4/5/6
//              (application-qualified/group-qualified/unqualified); copied defaults 7
//   defaults:  defaults file 0/1/2; master defaults file 3/4/5; built in by the program 6
#ifndef CONFIG_CONFIGMGR_H
#define CONFIG_CONFIGMGR_H

#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Collectable.h"
#include "Collections.h"
#include "RWCString.h"
#include "configMgrParser.h"
#include "lispObject.h"

enum ConfigPriority : unsigned {
    PriorityCommandLine = 0,
    PriorityConfigApplication = 1,
    PriorityConfigGroup = 2,
    PriorityConfigFile = 3,
    PriorityMasterConfigApplication = 4,
    PriorityMasterConfigGroup = 5,
    PriorityMasterConfigFile = 6,
    PriorityCopiedDefault = 7,
    PriorityDefaultsApplication = 0,
    PriorityDefaultsGroup = 1,
    PriorityDefaultsFile = 2,
    PriorityMasterDefaultsApplication = 3,
    PriorityMasterDefaultsGroup = 4,
    PriorityMasterDefaultsFile = 5,
    PriorityBuiltInDefault = 6,
};

#define DEFAULT_MASTER_DEFAULT_FILE "/usr/local/etc/ZAD_master.defaults"
#define MASTER_DEFAULT_ENV_VARIABLE "ZAD_MASTER_DEFAULTS"
#define DEFAULT_MASTER_CONFIG_FILE "/usr/local/etc/ZAD_master.cf"
#define MASTER_CONFIG_ENV_VARIABLE "ZAD_MASTER_CF"

class defaultListElement : public RWCollectable {
public:
    defaultListElement() = default;
    defaultListElement(const RWCString& n, char letter, char argument, const lispObject& v,
                       unsigned p, const RWCString& doc)
        : name(n),
          value(v),
          shortOption(letter),
          takesArgument(argument),
          priority(p),
          docString(doc) {}
    RWCollectable* newSpecies() const override { return new defaultListElement; }
    RWCollectable* copy() const override { return new defaultListElement(*this); }
    RWClassID isA() const override;

    RWCString name;
    lispObject value;
    char shortOption = 0;    // the option letter, 0 for none
    char takesArgument = 1;  // 0 for a switch
    unsigned priority = PriorityBuiltInDefault;
    RWCString docString;
};

class resourceListElement : public RWCollectable {
public:
    resourceListElement() = default;
    resourceListElement(const RWCString& n, const lispObject& v, unsigned p)
        : name(n), value(v), priority(p) {}
    RWCollectable* newSpecies() const override { return new resourceListElement; }
    RWCollectable* copy() const override { return new resourceListElement(*this); }
    RWClassID isA() const override;

    RWCString name;
    lispObject value;
    unsigned priority = PriorityCopiedDefault;
};

class configMgr;

// A configuration or defaults file that a load could not read (it then counts as empty).
struct ConfigLoadProblem {
    std::string kind;  // "configuration file" or "defaults file"
    std::string path;
    std::string reason;    // strerror text, or why the file was refused
    bool missing = false;  // the file does not exist
    bool namedOnCommandLine = false;
    std::string message() const;  // one line naming the file and the reason
};

// What the file callbacks are handed: the manager and the priorities of the file being read.
struct ConfigFileContext {
    configMgr* manager;
    int unqualified;
    int group;
    int application;
    const RWCString* path = nullptr;          // the file being read
    const configMgrParser* parser = nullptr;  // gives the line of each entry
};

// Where a resource was last set from a configuration file or by -S: file and line, or the
// command line (line 0).
struct ConfigOrigin {
    std::string file;
    int line = 0;
    bool shared = false;  // the master configuration file, which other programs read too
};

// Entry callbacks for the parser; userData is a ConfigFileContext*.
void configMgrExtCF(void* userData, const RWCString& name, lispObject& value);
void configMgrDefaultsExtCF(void* userData, const RWCString& name, lispObject& value);
void configMgrExtResourceCallback(void* userData, const RWCString& name, lispObject& value);

class configMgr {
public:
    static lispObject nil;  // what a missing resource reads as

    configMgr(RWCString applicationName, const char* applicationGroup);
    configMgr(const configMgr&) = delete;
    configMgr& operator=(const configMgr&) = delete;
    ~configMgr() = default;  // the collections destroy what they hold

    // Registering and setting. These throw the text "Memory Exhausted" when an element
    // cannot be allocated.
    void addDefault(const RWCString& name, char shortOption, char takesArgument,
                    const lispObject& value, unsigned priority, const RWCString& docString);
    void setDefaultListInt(const RWCString& name, const lispObject& value, unsigned priority);
    void setResourceInt(const RWCString& name, const lispObject& value, unsigned priority, int = 0);
    void setResourceGuessInt(const RWCString& name, const RWCString& text, unsigned priority,
                             int = 0);
    void setResourceParseInt(const RWCString& name, const RWCString& text, unsigned priority,
                             int = 0);
    void toggleResource(const RWCString& name);

    // Lookups: the first element of that exact name.
    lispObject getResourceInt(std::string_view name, int = 0) const;
    // The element itself, to be changed in place: counted as a change (see changes()).
    resourceListElement* getResourceEntry(std::string_view name) const;
    defaultListElement* getDefaultByName(RWCString name) const;
    defaultListElement* getDefaultByShortOpt(char letter) const;
    int inDefaults(const RWCString& name) const;  // 0 none, 1 a switch, 2 takes an argument

    // Loading: defaults into resources, defaults files, command line, configuration files.
    void loadConfig(int argc, char** argv);
    void readDefaultsFiles();
    void readConfigFiles();
    void readDefaultsFile(RWCString path, int unqualified, int group, int application);
    void readConfigFile(RWCString path, int unqualified, int group, int application);

    // The command line.
    void readCommandLine(int argc, char** argv);
    RWCString readLongOption(const RWCString& word);
    RWCString readShortOption(const RWCString& word);
    void readSetOption(const RWCString& text);

    // The files the last loadConfig could not read: every unreadable one, and a missing one
    // only when the command line named it. Each was also reported on standard error.
    const std::vector<ConfigLoadProblem>& getLoadProblems() const { return loadProblems; }
    // The syntax errors of the last loadConfig, each naming its file and line.
    const std::vector<std::string>& getSyntaxProblems() const { return syntaxProblems; }
    // A configuration file named on the command line could not be read.
    bool commandLineFileUnreadable() const;

    // What the last readCommandLine could not take (unknown switches, missing values), each
    // as it was written on standard error; and whether --help or -h was given.
    const std::vector<std::string>& getCommandLineErrors() const { return commandLineErrors; }
    bool helpRequested() const { return helpAsked; }
    // The options, generated from the registered defaults: letter, name, value kind and
    // default (secrets masked).
    void writeUsage(std::ostream& os) const;
    // Where an entry that names a resource came from (null: a default, or never set).
    const ConfigOrigin* originOf(const std::string& name) const;
    void noteOrigin(const RWCString& name, const std::string& file, int line, bool shared = false);

    // Dumps; the values of keys naming a password or a secret are masked.
    void dumpResources(std::ostream& os) const;
    void dumpResourcesWithoutHeader(std::ostream& os) const;
    void dumpDefaults(std::ostream& os) const;
    void dumpDefaultsWithoutHeader(std::ostream& os) const;

    void clearResources();
    // Counts every change of any manager's resources (and every manager made): a value read
    // once may be kept while the count stays the same.
    static unsigned long long changes() { return changeCount; }

    // Every value the last load gave a resource, the strongest first (the one in force
    // leads); builtIn marks the copy of a default the program registered.
    struct LayerValue {
        lispObject value;
        unsigned priority;
        bool builtIn;
        std::string where;  // "file(line)", "the command line", or "" (a default)
    };
    std::vector<LayerValue> layerValues(const std::string& name) const;

    // The resources as they stand, to be put back when a reload is refused.
    struct Saved {
        std::vector<resourceListElement> resources;
        std::vector<std::pair<std::string, ConfigOrigin>> origins;
        std::vector<ConfigLoadProblem> loadProblems;
        std::vector<std::string> syntaxProblems;
    };
    Saved save() const;
    void restore(const Saved& saved);

    const RWCString& getProgramName() const { return programName; }
    const RWCString& getApplicationName() const { return applicationName; }
    const RWCString& getApplicationGroup() const { return applicationGroup; }
    void setApplicationName(const RWCString& name) { applicationName = name; }
    void setApplicationGroup(const RWCString& group) { applicationGroup = group; }
    const RWOrdered& getOperands() const { return operands; }
    int getFirstOperandIndex() const { return firstOperandIndex; }
    const RWSlistCollectables& getDefaults() const { return defaults; }
    const RWSlistCollectables& getResources() const { return resources; }

private:
    void copyDefaultsToResources();
    enum class FileKind { Defaults, Configuration };
    void readFile(const RWCString& path, FileKind kind, bool namedOnCommandLine, int unqualified,
                  int group, int application);
    // A switch named on the command line: the first time in a reading it inverts the
    // default, so a reload with the same words gives the same value.
    void toggleSwitch(const RWCString& name);

    RWCString programName;
    RWSlistCollectables defaults;
    RWSlistCollectables resources;
    // The elements of resources by name: the serving processes read keys for every request.
    // Names are unique in resources; an element is added with its entry and both are emptied
    // together.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>{}(name);
        }
    };
    std::unordered_map<std::string, resourceListElement*, NameHash, std::equal_to<>> byName;
    static unsigned long long changeCount;
    resourceListElement* findResource(std::string_view name) const;
    void addResource(resourceListElement* element);
    void dropResources();
    RWOrdered operands;
    RWCString applicationName;
    RWCString applicationGroup;
    int firstOperandIndex = 0;
    std::vector<ConfigLoadProblem> loadProblems;
    std::vector<std::string> syntaxProblems;
    struct Written {
        std::string name;
        LayerValue layer;
        unsigned long order;
    };
    std::vector<Written> written;  // each value set during the last load, in order
    bool copyingBuiltIn = false;
    bool readingCommandLine = false;
    std::set<std::string> commandLineWritten;  // names set by the command line being read
    std::vector<std::string> commandLineErrors;
    bool helpAsked = false;
    std::vector<std::pair<std::string, ConfigOrigin>> origins;
    // Writes one command-line complaint on standard error and keeps it.
    void commandLineError(const std::string& text);
};

#endif
