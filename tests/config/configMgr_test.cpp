/*
 * Tests configMgr itself: the priority at which each source wins, how application name and group
 * qualify entries, defaults files that change defaults and their options, the master files named
 * by the environment, reloads, save and restore, guessing a value from text, toggling, the printed
 * dumps and the parser callback. SetUp points both master-file variables into the private
 * temporary directory, and newManager puts config-file and defaults-file there too, so the only
 * application and master files a load can find are the ones a test writes. load captures standard
 * error around loadConfig and returns it. A lower priority number wins: in the cases shown, 0 is
 * the command line and 7 a resource still holding its default.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "ConfigTestUtil.h"
#include "configMgr.h"
#include "configMgrParser.h"

using cfgtest::Argv;
using cfgtest::str;
using cfgtest::TempDir;

namespace {

class ConfigMgrTest : public testing::Test {
protected:
    void SetUp() override {
        setenv(MASTER_CONFIG_ENV_VARIABLE, dir.file("master.cf").c_str(), 1);
        setenv(MASTER_DEFAULT_ENV_VARIABLE, dir.file("master.defaults").c_str(), 1);
        newManager();
    }
    // A manager with the test's keys and nothing loaded.
    void newManager() {
        mgr = std::make_unique<configMgr>("srv", "grp");
        // Keep the application's own files inside the test directory.
        mgr->addDefault("config-file", 'C', 1, lispObject(dir.file("srv.cf")), 6, "");
        mgr->addDefault("defaults-file", 0, 1, lispObject(dir.file("srv.defaults")), 6, "");
        // The "port" default of "1" is the value of last resort in the priority cases.
        mgr->addDefault("port", 'p', 1, lispObject("1"), 6, "The port");
    }
    void TearDown() override {
        unsetenv(MASTER_CONFIG_ENV_VARIABLE);
        unsetenv(MASTER_DEFAULT_ENV_VARIABLE);
    }

    // Loads with the given words after the program name; gives what went to standard error.
    std::string load(std::initializer_list<std::string> words = {}) {
        Argv argv("prog", words);
        testing::internal::CaptureStderr();
        mgr->loadConfig(argv.argc(), argv.argv());
        return testing::internal::GetCapturedStderr();
    }
    std::string value(const char* name) { return str(mgr->getResourceInt(name)); }
    int priority(const char* name) {
        const resourceListElement* e = mgr->getResourceEntry(name);
        return e ? static_cast<int>(e->priority) : -1;
    }

    TempDir dir;
    std::unique_ptr<configMgr> mgr;
};

// The master file gives priority 6 unqualified, 5 group-qualified and 4 application-qualified. The
// config file gives 3, 2 and 1. The command line gives 0. At equal priority the later entry wins.
TEST_F(ConfigMgrTest, PriorityMatrix) {
    struct Case {
        const char* master;
        const char* config;
        std::initializer_list<std::string> args;
        const char* expected;
        int priority;
    } cases[] = {
        {"", "", {}, "1", 7},
        {"port: 6\n", "", {}, "6", 6},
        {"port: 6\ngrp.port: 5\n", "", {}, "5", 5},
        {"srv.port: 4\nport: 6\ngrp.port: 5\n", "", {}, "4", 4},
        {"srv.port: 4\n", "port: 3\n", {}, "3", 3},  // any config-file entry beats the master
        {"", "port: 3\ngrp.port: 2\n", {}, "2", 2},
        {"", "srv.port: 1\nport: 3\ngrp.port: 2\n", {}, "1", 1},
        {"", "port: 3\nport: 33\n", {}, "33", 3},            // equal priority: the later entry
        {"", "other.port: 9\nsrv.x.port: 8\n", {}, "1", 7},  // other qualifiers are dropped
        {"port: 6\n", "srv.port: 1\n", {"--port=0"}, "0", 0},
        {"", "srv.port: 1\n", {"-p", "00"}, "00", 0},
    };
    for (const auto& c : cases) {
        // A fresh manager per case, so resources from an earlier case cannot outrank this case's
        // files.
        newManager();
        dir.write("master.cf", c.master);
        dir.write("srv.cf", c.config);
        Argv argv("prog", c.args);
        mgr->loadConfig(argv.argc(), argv.argv());
        EXPECT_EQ(value("port"), c.expected) << c.master << " | " << c.config;
        EXPECT_EQ(priority("port"), c.priority) << c.master << " | " << c.config;
    }
    // The qualifier of a dotted name is the part before the first dot.
    dir.write("srv.cf", "srv.a.b: x\n.lead: y\n");
    // "srv.a.b" splits at its first dot, so the qualifier "srv" matches and the name stored is
    // "a.b". ".lead", with nothing before its dot, is stored under its whole name.
    load();
    EXPECT_EQ(value("a.b"), "x");
    EXPECT_EQ(value(".lead"), "y");
}

TEST_F(ConfigMgrTest, ApplicationNameAndGroupComeFromTheResources) {
    // The master file renames the application before the configuration file is read.
    dir.write("master.cf", "application-name: other\napplication-group: team\n");
    // With the name now "other" and the group "team", "other.port" and "team.colour" apply, while
    // "srv.port" and "grp.colour" no longer match.
    dir.write("srv.cf", "srv.port: 1\nother.port: 2\nteam.colour: blue\ngrp.colour: red\n");
    load();
    EXPECT_EQ(mgr->getApplicationName(), "other");
    EXPECT_EQ(mgr->getApplicationGroup(), "team");
    EXPECT_EQ(value("port"), "2");
    EXPECT_EQ(value("colour"), "blue");
}

// A plain line in a defaults file replaces a default's value. A list of attributes can also change
// its short option, argument flag and doc string. Attribute names are matched without regard to
// case ("boolean" works), and an unknown one is reported in upper case. A SHORTOPTION wider than
// one character is refused and the earlier 'l' stays.
TEST_F(ConfigMgrTest, DefaultsFilesChangeDefaultsAndTheirOptions) {
    mgr->addDefault("log-file", 'o', 1, lispObject("built.log"), 6, "doc");
    mgr->addDefault("detach", 'b', 0, lispObject("TRUE"), 6, "");
    dir.write("master.defaults",
              "port: 50\n"
              "grp.kids: 4\n"
              "log-file: master.log\n");
    dir.write("srv.defaults",
              "port: 99\n"
              "srv.kids: 8\n"
              "log-file: ((VALUE \"x.log\") (boolean false) (SHORTOPTION \"l\") "
              "(DOCSTRING \"The log\") (Colour red) (SHORTOPTION ll))\n"
              "detach: ((BOOLEAN yes) (VALUE FALSE) (SHORTOPTION b))\n");
    // "-l" works only because srv.defaults moved log-file's short option from 'o' to 'l' before
    // the command line was read.
    const std::string err = load({"-l", "cmd.log", "-b"});
    EXPECT_EQ(err,
              "Attribute COLOUR for resource log-file is not a valid attribute\n"
              "SHORTOPTION attribute for log-file Must have only be one character wide\n");
    EXPECT_EQ(value("port"), "99");
    // A value from a defaults file is still a default, so the resource stays at priority 7.
    EXPECT_EQ(priority("port"), 7);
    EXPECT_EQ(value("kids"), "8");
    const defaultListElement* log = mgr->getDefaultByName("log-file");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->shortOption, 'l');
    EXPECT_EQ(log->takesArgument, 1);
    EXPECT_EQ(log->docString, "The log");
    // The default entry itself now records priority 2, the level at which srv.defaults replaced
    // it.
    EXPECT_EQ(log->priority, 2u);
    EXPECT_EQ(str(log->value), "x.log");
    EXPECT_EQ(log->value.getQuoted(), 1);
    // Once 'l' has taken over, the old short option 'o' finds nothing.
    EXPECT_EQ(mgr->getDefaultByShortOpt('o'), nullptr);
    EXPECT_EQ(value("log-file"), "cmd.log");
    EXPECT_EQ(value("detach"), "TRUE");  // FALSE from the file, toggled on the command line
}

// A plain value line resets the other fields: no short option, takes an argument, empty doc
// string.
TEST_F(ConfigMgrTest, PlainValueInDefaultsFileResetsTheOption) {
    mgr->addDefault("log-file", 'o', 0, lispObject("a"), 6, "doc");
    dir.write("srv.defaults", "log-file: b\n");
    load();
    const defaultListElement* log = mgr->getDefaultByName("log-file");
    EXPECT_EQ(log->shortOption, 0);
    EXPECT_EQ(log->takesArgument, 1);
    EXPECT_EQ(log->docString, "");
    EXPECT_EQ(value("log-file"), "b");
}

TEST_F(ConfigMgrTest, MasterDefaultsFileCanMoveTheDefaultsFile) {
    const std::string other = dir.write("other.defaults", "port: 77\n");
    dir.write("srv.defaults", "port: 99\n");
    dir.write("master.defaults", "defaults-file: \"" + other + "\"\n");
    // The master defaults file names other.defaults, so that file is read instead of srv.defaults.
    load();
    EXPECT_EQ(value("port"), "77");
    // The command line cannot move it.
    dir.write("master.defaults", "");
    newManager();
    // Given on the command line, the other file is not read: srv.defaults' 99 wins.
    load({"--defaults-file=" + other});
    EXPECT_EQ(value("port"), "99");
}

TEST_F(ConfigMgrTest, EnvironmentNamesTheMasterFiles) {
    dir.write("master.cf", "port: 6\n");
    load();
    // The path taken from the environment is itself stored as a resource.
    EXPECT_EQ(value("master-config-file"), dir.file("master.cf"));
    EXPECT_EQ(value("port"), "6");

    setenv(MASTER_CONFIG_ENV_VARIABLE, "", 1);  // set but empty: no master file at all
    mgr = std::make_unique<configMgr>("srv", "grp");
    EXPECT_EQ(str(mgr->getDefaultByName("master-config-file")->value), "");

    // With both variables unset, the built-in paths are used. 'M' is the short option of the
    // master config file.
    unsetenv(MASTER_CONFIG_ENV_VARIABLE);
    unsetenv(MASTER_DEFAULT_ENV_VARIABLE);
    mgr = std::make_unique<configMgr>("srv", "grp");
    EXPECT_EQ(str(mgr->getDefaultByName("master-config-file")->value),
              "/usr/local/etc/ZAD_master.cf");
    EXPECT_EQ(str(mgr->getDefaultByName("master-defaults-file")->value),
              "/usr/local/etc/ZAD_master.defaults");
    EXPECT_EQ(mgr->getDefaultByName("master-config-file")->shortOption, 'M');
    // Without a master file, config-file and defaults-file are the bare application name plus a
    // suffix, with no directory.
    EXPECT_EQ(str(mgr->getDefaultByName("config-file")->value), "srv.cf");
    EXPECT_EQ(str(mgr->getDefaultByName("defaults-file")->value), "srv.defaults");
    EXPECT_EQ(mgr->getDefaultByName("application-group")->docString,
              "The configuration group of the application");
}

TEST_F(ConfigMgrTest, MasterConfigFileFromTheCommandLine) {
    const std::string alt = dir.write("alt.cf", "port: 44\n");
    // -M names the master config file; it is read in this same load and stored as the resource.
    load({"-M", alt});
    EXPECT_EQ(value("port"), "44");
    EXPECT_EQ(value("master-config-file"), alt);
}

TEST_F(ConfigMgrTest, ReloadKeepsDeletedEntriesAndTakesChanges) {
    dir.write("srv.cf", "port: 3\ncolour: red\n");
    // Operands are replaced on each load, not added: one after the first load, two after the
    // second.
    EXPECT_EQ(load({"op1"}), "");
    EXPECT_EQ(value("colour"), "red");
    EXPECT_EQ(mgr->getOperands().entries(), 1u);
    dir.write("srv.cf", "port: 4\n");
    load({"op2", "op3"});
    EXPECT_EQ(value("port"), "4");
    EXPECT_EQ(value("colour"), "red");  // deleted from the file: keeps its last value
    EXPECT_EQ(mgr->getOperands().entries(), 2u);
    // Every default has a resource, plus "colour", which came only from the first file.
    EXPECT_EQ(mgr->getResources().entries(), mgr->getDefaults().entries() + 1);
}

// The lookups go through an index of the resources: a reload, a refused reload's restore and
// a clear must each be seen by the next lookup.
TEST_F(ConfigMgrTest, LookupsFollowReloadRestoreAndClear) {
    // save takes a snapshot. restore brings its values and priorities back and drops entries added
    // since, such as "shape".
    dir.write("srv.cf", "port: 3\ncolour: red\n");
    load();
    const configMgr::Saved running = mgr->save();
    dir.write("srv.cf", "port: 4\nshape: round\n");
    load();
    EXPECT_EQ(value("port"), "4");
    EXPECT_EQ(value("shape"), "round");
    mgr->restore(running);
    EXPECT_EQ(value("port"), "3");
    EXPECT_EQ(value("colour"), "red");
    EXPECT_TRUE(mgr->getResourceInt("shape").isNull());  // only the reload had it
    EXPECT_EQ(priority("port"), PriorityConfigFile);
    mgr->setResourceInt("shape", lispObject("square"), PriorityCommandLine);
    EXPECT_EQ(value("shape"), "square");
    // After clearing, both the list and the lookup index are empty, so each name gives null and no
    // entry.
    mgr->clearResources();
    for (const char* name : {"port", "colour", "shape"}) {
        EXPECT_TRUE(mgr->getResourceInt(name).isNull()) << name;
        EXPECT_EQ(mgr->getResourceEntry(name), nullptr) << name;
    }
    // Setting after a clear is seen again by the next lookup.
    mgr->setResourceInt("port", lispObject("5"), PriorityConfigFile);
    EXPECT_EQ(value("port"), "5");
}

TEST_F(ConfigMgrTest, SyntaxErrorsNameTheFileAndTheRestIsRead) {
    const std::string path = dir.write("srv.cf", "port: 3\nbad!\ncolour: (red\n");
    EXPECT_EQ(load(), path + "(2):ERROR! expecting resource name - got `bad!'\n" + path +
                          "(4):ERROR! unexpected end of input\n");
    EXPECT_EQ(value("port"), "3");
}

TEST_F(ConfigMgrTest, CopiedDefaultsShareTheirValues) {
    lispObject list;
    lispObject q("a \"b\"\\");
    q.setQuoted();
    list.insert(q);
    mgr->addDefault("listy", 0, 1, list, 6, "");
    mgr->addDefault("quoted", 0, 1, q, 6, "");
    mgr->addDefault("empty", 0, 1, lispObject(), 6, "");
    load();
    // The resource holds the same node as the default's list.
    EXPECT_EQ(mgr->getResourceInt("listy").getNode(), list.getNode());
    EXPECT_EQ(mgr->getResourceInt("quoted").asString(), "a \"b\"\\");
    EXPECT_EQ(mgr->getResourceInt("quoted").getQuoted(), 1);
    EXPECT_TRUE(mgr->getResourceInt("empty").isNull());
    EXPECT_TRUE(mgr->getResourceInt("never-set").isNull());
    // Every unknown name gives the shared configMgr::nil object.
    EXPECT_EQ(mgr->getResourceInt("never-set").getNode(), configMgr::nil.getNode());
    // A reader that changes its copy leaves the stored value alone.
    lispObject copy = mgr->getResourceInt("listy");
    copy.insert(RWCString("more"));
    EXPECT_EQ(mgr->getResourceInt("listy").entries(), 1);
}

// addDefault replaces only at an equal or lower priority number. The 7 after the 6 is ignored,
// while the 3 replaces value, short option, argument flag and doc string together.
TEST_F(ConfigMgrTest, AddDefaultReplacesOnlyAtEqualOrStrongerPriority) {
    mgr->addDefault("k", 'a', 1, lispObject("six"), 6, "d6");
    mgr->addDefault("k", 'b', 0, lispObject("seven"), 7, "d7");
    EXPECT_EQ(str(mgr->getDefaultByName("k")->value), "six");
    mgr->addDefault("k", 'c', 0, lispObject("three"), 3, "d3");
    const defaultListElement* k = mgr->getDefaultByName("k");
    EXPECT_EQ(str(k->value), "three");
    EXPECT_EQ(k->shortOption, 'c');
    EXPECT_EQ(k->takesArgument, 0);
    EXPECT_EQ(k->docString, "d3");
    EXPECT_EQ(mgr->inDefaults("k"), 1);
    EXPECT_EQ(mgr->inDefaults("port"), 2);
    // inDefaults gives 0 for a name that matches no default exactly.
    EXPECT_EQ(mgr->inDefaults("PORT"), 0);  // names compare exactly
    mgr->addDefault("first", 'o', 1, lispObject("1"), 6, "");
    mgr->addDefault("second", 'o', 1, lispObject("2"), 6, "");
    // When two defaults share a short option, lookup by that letter finds the one registered
    // first.
    EXPECT_EQ(mgr->getDefaultByShortOpt('o')->name, "first");

    // setResourceInt keeps the same rule: 4 after 3 is ignored, and 3 again replaces "a" with "c".
    mgr->setResourceInt("r", lispObject("a"), 3);
    mgr->setResourceInt("r", lispObject("b"), 4);
    EXPECT_EQ(value("r"), "a");
    mgr->setResourceInt("r", lispObject("c"), 3);
    EXPECT_EQ(value("r"), "c");
    mgr->clearResources();
    EXPECT_TRUE(mgr->getResources().isEmpty());
}

// A parenthesised list becomes an unquoted list. Other text becomes a quoted atom, with escapes
// such as \t decoded. "a\"b" stops at the quote and keeps "a". The unclosed "(a" fails and leaves
// NIL.
TEST_F(ConfigMgrTest, GuessingAValueFromText) {
    struct Case {
        const char* text;
        const char* printed;
        int quoted;
        bool atom;
    } cases[] = {
        {"(a b)", "( a b ) ", 0, false}, {"\"x\"", "\"x\"", 1, true},  // keeps its quote characters
        {"\"", "\"\"", 1, true},  // a lone quote is not read past its end
        {"\"a b", "\"a \"", 1, true},    {"a\\tb", "a\tb", 1, true},  {"", "", 1, true},
        {"a\"b", "a", 1, true},          {"12:30", "12:30", 1, true}, {"(a", "NIL", 0, true},
    };
    for (const auto& c : cases) {
        // The failing "(a" writes a parse error; it is captured so it stays out of the test log.
        testing::internal::CaptureStderr();
        mgr->setResourceGuessInt("g", c.text, 0);
        testing::internal::GetCapturedStderr();
        const lispObject v = mgr->getResourceInt("g");
        EXPECT_EQ(str(v), c.printed) << c.text;
        EXPECT_EQ(v.getQuoted(), c.quoted) << c.text;
        EXPECT_EQ(v.isAtom(), c.atom) << c.text;
    }
}

// TRUE and yes toggle to FALSE, no and 0 to TRUE, unrecognised text to FALSE and null to TRUE. The
// priority stays 5 each time.
TEST_F(ConfigMgrTest, ToggleTable) {
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {{"TRUE", "FALSE"}, {"yes", "FALSE"},  {"no", "TRUE"},
                 {"0", "TRUE"},     {"junk", "FALSE"}, {nullptr, "TRUE"}};
    for (const auto& c : cases) {
        mgr->setResourceInt("t", c.before ? lispObject(c.before) : lispObject(), 5);
        mgr->toggleResource("t");
        EXPECT_EQ(value("t"), c.after);
        EXPECT_EQ(priority("t"), 5);
    }
    // Toggling a name with no entry does not create one.
    mgr->toggleResource("absent");
    EXPECT_EQ(mgr->getResourceEntry("absent"), nullptr);
}

// Only resources set so far are listed; m's defaults are not resources until a load. Shared-Secret
// and db-password are printed as eight asterisks. A name longer than the column pushes its value
// to the right. The dump leaves std::ios::left set on the stream.
TEST_F(ConfigMgrTest, DumpsHaveFixedColumnsAndMaskSecrets) {
    configMgr m("app", "group");
    m.addDefault("a-switch", 'x', 0, lispObject("TRUE"), 6, "");
    m.addDefault("db-password", 0, 1, lispObject("hunter2"), 6, "");
    m.addDefault("a-name-longer-than-thirty-characters", 0, 1, lispObject("v"), 6, "");
    lispObject list;
    list.insert(RWCString("a"));
    list.insert(RWCString("b"));
    m.addDefault("listy", 0, 1, list, 6, "");
    m.setResourceInt("Shared-Secret", lispObject("s3"), 0);
    m.setResourceInt("port", lispObject("1812"), 0);
    m.setResourceInt("nothing", lispObject(), 0);

    std::ostringstream res;
    m.dumpResources(res);
    EXPECT_EQ(res.str(),
              "Resource List\n"
              "Resource Name                  value\n"
              "------------------------------ -----\n"
              "Shared-Secret                  ********\n"
              "port                           1812\n"
              "nothing                        NIL\n");
    EXPECT_TRUE(res.flags() & std::ios::left);

    std::ostringstream defs;
    m.dumpDefaultsWithoutHeader(defs);
    const std::string d = defs.str();
    EXPECT_NE(d.find("config-file                     C   FALSE app.cf\n"), std::string::npos);
    EXPECT_NE(d.find("a-switch                        x   TRUE  TRUE\n"), std::string::npos);
    EXPECT_NE(d.find("db-password                         FALSE ********\n"), std::string::npos);
    EXPECT_NE(d.find("a-name-longer-than-thirty-characters      FALSE v\n"), std::string::npos);
    EXPECT_NE(d.find("listy                               FALSE ( a b ) \n"), std::string::npos);
    EXPECT_EQ(d.find("hunter2"), std::string::npos);

    std::ostringstream full;
    m.dumpDefaults(full);
    // The first 167 characters are the three header lines and the first default, application-name.
    EXPECT_EQ(full.str().substr(0, 167),
              "Defaults List\n"
              "Resource Name                 Short Bool  Value\n"
              "------------------------------  -   ----- ----------------\n"
              "application-name                    FALSE app\n");
}

TEST_F(ConfigMgrTest, ResourceCallbackStoresWholeNames) {
    // The three numbers are the priorities for unqualified, group-qualified and
    // application-qualified entries: "plain" gets 3, and "srv.y" read from a file gets 1.
    ConfigFileContext context{mgr.get(), 3, 2, 1};
    configMgrParser parser;
    // The callback stores names whole, so "srv.x" keeps its qualifier.
    parser.parseString("srv.x: 1\nplain: 2\n", "text", configMgrExtResourceCallback, &context);
    EXPECT_EQ(value("srv.x"), "1");
    EXPECT_EQ(priority("plain"), 3);

    // A missing file (or none named) is an empty one: nothing said, nothing changed.
    std::ostringstream before, after;
    mgr->dumpResources(before);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A missing file, or an empty path, prints nothing and changes no resource.
    mgr->readConfigFile(dir.file("missing.cf"), 3, 2, 1);
    mgr->readDefaultsFile(dir.file("missing.defaults"), 3, 2, 1);
    mgr->readConfigFile("", 3, 2, 1);
    mgr->readDefaultsFile("", 3, 2, 1);
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, "");
    EXPECT_EQ(printed, "");
    mgr->dumpResources(after);
    EXPECT_EQ(after.str(), before.str());

    // The same calls on a file that exists do read it.
    dir.write("present.cf", "srv.y: 5\n");
    // readConfigFile strips the matching "srv." qualifier, storing "y" at the application-level
    // priority 1.
    mgr->readConfigFile(dir.file("present.cf"), 3, 2, 1);
    EXPECT_EQ(value("y"), "5");
    EXPECT_EQ(priority("y"), 1);
}

}  // namespace

namespace {

// Each element class can be created by name through rwCreate and reports that same name. A copy of
// a defaultListElement shares its value node.
TEST(ConfigElements, RegisteredWithTheFactory) {
    for (const char* name :
         {"defaultListElement", "resourceListElement", "lispObject", "lispObjectShell"}) {
        RWCollectable* made = rwCreate(name);
        ASSERT_NE(made, nullptr) << name;
        EXPECT_STREQ(rwClassName(made->isA()), name);
        delete made;
    }
    defaultListElement d("n", 'x', 0, lispObject("v"), 3, "doc");
    std::unique_ptr<RWCollectable> copy(d.copy());
    auto* c = dynamic_cast<defaultListElement*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value.getNode(), d.value.getNode());  // the copy shares the value
    EXPECT_EQ(c->shortOption, 'x');
}

}  // namespace
