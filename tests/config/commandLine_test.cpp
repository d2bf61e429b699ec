/*
 * Tests how configMgr's loadConfig reads the command line: long options with '=' or a separate
 * word, clustered short options and attached values, -S name:value settings, toggled switches,
 * operands and "--", and the error lines written to standard error. SetUp sets both master-file
 * variables to empty strings, so no master file is read. Each case gets a fresh manager from
 * newManager, whose config file lies in the test directory. run captures both output streams
 * around loadConfig and returns only standard error. Results are compared in printed form,
 * together with the quoted flag and the priority of the resource entry.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ConfigTestUtil.h"
#include "configMgr.h"

using cfgtest::Argv;
using cfgtest::str;
using cfgtest::TempDir;

namespace {

class CommandLineTest : public testing::Test {
protected:
    void SetUp() override {
        // Set but empty means no master file at all.
        setenv(MASTER_CONFIG_ENV_VARIABLE, "", 1);
        setenv(MASTER_DEFAULT_ENV_VARIABLE, "", 1);
        newManager();
    }
    // A manager with the test's keys and nothing loaded.
    void newManager() {
        mgr = std::make_unique<configMgr>("srv", "grp");
        // Arguments are name, short option (0 for none), whether it takes an argument, default
        // value, priority and doc string.
        mgr->addDefault("config-file", 'C', 1, lispObject(dir.file("srv.cf")), 6, "");
        mgr->addDefault("defaults-file", 0, 1, lispObject(""), 6, "");
        mgr->addDefault("log-file", 'o', 1, lispObject("default.log"), 6, "");
        mgr->addDefault("detach", 'b', 0, lispObject("TRUE"), 6, "");
        mgr->addDefault("kids", 'k', 1, lispObject("2"), 6, "");
        mgr->addDefault("port", 'p', 1, lispObject("1812"), 6, "");
    }
    void TearDown() override {
        unsetenv(MASTER_CONFIG_ENV_VARIABLE);
        unsetenv(MASTER_DEFAULT_ENV_VARIABLE);
    }
    // Runs loadConfig with the words; gives what went to standard error.
    std::string run(const std::vector<std::string>& words) {
        // "prog" becomes argv[0], the program name that prefixes every error line.
        Argv argv("prog", words);
        testing::internal::CaptureStderr();
        // Standard output is captured as well and thrown away, so anything loadConfig prints stays
        // out of the test log.
        testing::internal::CaptureStdout();
        mgr->loadConfig(argv.argc(), argv.argv());
        testing::internal::GetCapturedStdout();
        return testing::internal::GetCapturedStderr();
    }
    // A name with no value prints as "NIL".
    std::string value(const char* name) { return str(mgr->getResourceInt(name)); }
    int priority(const char* name) {
        const resourceListElement* e = mgr->getResourceEntry(name);
        // -1 stands for a name with no resource entry at all.
        return e ? static_cast<int>(e->priority) : -1;
    }

    TempDir dir;
    std::unique_ptr<configMgr> mgr;
};

// In this table, priority 0 means the command line set the value, and 7 means the entry is still
// at default priority. A toggled switch stays at 7; "--detach" twice toggles back to TRUE.
// "--log-file -d" takes "-d" as the value. In "-bk3", b toggles and k takes the rest of the word.
// -S without a colon, or an option with no value word left, is reported and leaves the default. An
// unknown letter in "-zk" is reported and the rest of the cluster still runs. After "--", nothing
// is applied.
TEST_F(CommandLineTest, OptionForms) {
    struct Case {
        std::vector<std::string> words;
        const char* key;
        const char* printed;
        int quoted;
        int priority;
        const char* errors;
    } cases[] = {
        {{"--log-file=x"}, "log-file", "x", 1, 0, ""},
        {{"--log-file", "x"}, "log-file", "x", 1, 0, ""},
        {{"-o", "x"}, "log-file", "x", 1, 0, ""},
        {{"-ox"}, "log-file", "x", 1, 0, ""},
        {{"--log-file", "-d"}, "log-file", "-d", 1, 0, ""},
        {{"--log-file=\"q\""}, "log-file", "\"q\"", 1, 0, ""},
        {{"--log-file=a\\tb"}, "log-file", "a\tb", 1, 0, ""},
        {{"--log-file=(a b)"}, "log-file", "( a b ) ", 0, 0, ""},
        {{"--log-file="}, "log-file", "", 1, 0, ""},
        {{"--detach"}, "detach", "FALSE", 0, 7, ""},
        {{"-b"}, "detach", "FALSE", 0, 7, ""},
        {{"-bb"}, "detach", "TRUE", 0, 7, ""},
        {{"--detach", "--detach"}, "detach", "TRUE", 0, 7, ""},
        {{"--detach=no"}, "detach", "no", 1, 0, ""},
        {{"-bk", "3"}, "kids", "3", 1, 0, ""},
        {{"-bk3"}, "detach", "FALSE", 0, 7, ""},
        {{"-bk3"}, "kids", "3", 1, 0, ""},
        {{"-kb"}, "kids", "b", 1, 0, ""},  // the rest of the word is the value
        {{"-Sport:1812"}, "port", "1812", 0, 0, ""},
        {{"-Sx:(a b)"}, "x", "( a b ) ", 0, 0, ""},
        {{"-Sx:\"q r\""}, "x", "q r", 1, 0, ""},
        {{"-Sx:"}, "x", "NIL", 0, 0, ""},
        {{"-Sa.b:c:d"}, "a.b", "c:d", 0, 0, ""},
        {{"-Sport"}, "port", "1812", 0, 7, "prog: missing argument for switch '-Sport'\n"},
        {{"-S"}, "port", "1812", 0, 7, "prog: missing argument for switch '-S'\n"},
        {{"--kids"}, "kids", "2", 0, 7, "prog: missing argument for switch '--kids'\n"},
        {{"-bk"}, "kids", "2", 0, 7, "prog: missing argument for switch '-k'\n"},
        {{"--nosuch=1"}, "kids", "2", 0, 7, "prog: Unknown switch 'nosuch=1'\n"},
        {{"--=x"}, "kids", "2", 0, 7, "prog: Unknown switch '=x'\n"},
        {{"-zk", "5"}, "kids", "5", 1, 0, "prog: unknown switch 'z'\n"},
        {{"--", "--kids=9", "-b"}, "kids", "2", 0, 7, ""},
        {{"-", "", "word"}, "kids", "2", 0, 7, ""},
    };
    // A fresh manager per case, because each load leaves its resources behind.
    for (const auto& c : cases) {
        newManager();
        std::string label;
        for (const auto& w : c.words) label += "[" + w + "]";
        EXPECT_EQ(run(c.words), c.errors) << label;
        const lispObject v = mgr->getResourceInt(c.key);
        EXPECT_EQ(str(v), c.printed) << label;
        EXPECT_EQ(v.getQuoted(), c.quoted) << label;
        EXPECT_EQ(priority(c.key), c.priority) << label;
    }
}

// Operands are the non-option words in order, including "-" and "". Words after "--" are neither
// operands nor options: "c" is not listed and "-o x" does not change log-file.
TEST_F(CommandLineTest, OperandsAndTheirIndex) {
    run({"a", "-b", "-", "", "--kids", "4", "b", "--", "c", "-o", "x"});
    const RWOrdered& ops = mgr->getOperands();
    ASSERT_EQ(ops.entries(), 4u);
    EXPECT_EQ(*static_cast<RWCollectableString*>(ops.at(0)), "a");
    EXPECT_EQ(*static_cast<RWCollectableString*>(ops.at(1)), "-");
    EXPECT_EQ(*static_cast<RWCollectableString*>(ops.at(2)), "");
    EXPECT_EQ(*static_cast<RWCollectableString*>(ops.at(3)), "b");
    EXPECT_EQ(mgr->getFirstOperandIndex(), 7);  // after "4", the value of --kids
    EXPECT_EQ(mgr->getProgramName(), "prog");
    EXPECT_EQ(value("log-file"), "default.log");

    // With no words at all, the program name becomes empty.
    mgr->readCommandLine(0, nullptr);  // nothing at all
    EXPECT_EQ(mgr->getProgramName(), "");
}

// The file gives log-file, detach and kids. -o and -S beat the file. --detach only toggles the
// default, and the file's "detach: yes" outranks it.
TEST_F(CommandLineTest, CommandLineBeatsFilesButToggleDoesNot) {
    dir.write("srv.cf", "log-file: file.log\ndetach: yes\nkids: 7\n");
    run({"-o", "cmd.log", "--detach", "-Skids:9"});
    EXPECT_EQ(value("log-file"), "cmd.log");
    EXPECT_EQ(value("detach"), "yes");  // a toggled switch keeps the priority of the default
    EXPECT_EQ(value("kids"), "9");
}

// Each case runs twice against different file contents. Toggles and -S settings act on the value
// current at that point in the words. "-Sdetach:no --detach" gives TRUE, while a toggle alone
// flips the default and loses to any file entry.
TEST_F(CommandLineTest, ReloadsGiveTheSameSwitchValuesEveryTime) {
    // Each load runs with the same words; the file holds its first text for the first load and
    // its second text for every later one.
    struct Case {
        std::vector<std::string> words;
        const char* first;
        const char* later;
        const char* firstValue;
        const char* laterValue;
    } cases[] = {
        {{"--detach"}, "detach: no\n", "", "no", "FALSE"},
        {{"-b"}, "detach: no\n", "", "no", "FALSE"},
        {{"-bb"}, "detach: no\n", "", "no", "TRUE"},
        {{"--detach"}, "", "", "FALSE", "FALSE"},
        {{"--detach"}, "", "detach: yes\n", "FALSE", "yes"},
        {{"-Sdetach:no", "--detach"}, "detach: no\n", "", "TRUE", "TRUE"},
        {{"--detach", "-Sdetach:maybe"}, "", "", "maybe", "maybe"},
        {{}, "detach: no\n", "", "no", "no"},  // a deleted entry keeps its value
    };
    for (const auto& c : cases) {
        newManager();
        std::string label;
        for (const auto& w : c.words) label += "[" + w + "]";
        dir.write("srv.cf", c.first);
        run(c.words);
        EXPECT_EQ(value("detach"), c.firstValue) << label;
        dir.write("srv.cf", c.later);
        // Three reloads with the same words check that the result does not drift, so a toggle is
        // never applied again to the previous load's toggled value.
        for (int reload = 1; reload <= 3; ++reload) {
            run(c.words);
            EXPECT_EQ(value("detach"), c.laterValue) << label << " reload " << reload;
        }
    }
}

TEST_F(CommandLineTest, ConfigFileFromTheCommandLine) {
    const std::string alt = dir.write("alt.cf", "port: 1645\n");
    // -C takes the next word as the config file, and that file is the one read for this load.
    run({"-C", alt});
    EXPECT_EQ(value("port"), "1645");
    run({"--config-file=" + dir.file("none.cf")});
    EXPECT_EQ(value("port"), "1645");  // reload: kept, nothing wrote it again
}

}  // namespace
