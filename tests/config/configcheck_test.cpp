// The start's checks of the configuration: values a key cannot take are replaced by what is used
// instead, so every reader sees it; keys nothing reads are named with their file and line.
#include <gtest/gtest.h>

#include <sstream>

#include "ConfigCheck.h"
#include "ConfigTestUtil.h"
#include "configMgr.h"

using namespace cfgtest;

namespace {

struct Loaded {
    TempDir dir;
    configMgr manager{"srv", ""};
    std::vector<KeyProblem> problems;

    Loaded(const std::string& cf, std::vector<std::string> words = {}) {
        manager.addDefault("kids", 'k', 1, lispObject("5"), PriorityBuiltInDefault, "");
        manager.addDefault("port", 'p', 1, lispObject("1812"), PriorityBuiltInDefault, "");
        manager.addDefault("record-sessions", 0, 1, lispObject("no"), PriorityBuiltInDefault, "");
        manager.addDefault("log-file", 'o', 1, lispObject("/dev/null"), PriorityBuiltInDefault, "");
        manager.addDefault("nls-log-file", 'o', 1, lispObject("/dev/null"), PriorityBuiltInDefault,
                           "");
        words.insert(words.begin(), {"-C", dir.write("srv.cf", cf), "--master-config-file="});
        Argv argv("srv", words);
        manager.loadConfig(argv.argc(), argv.argv());
        problems = checkConfiguration(manager,
                                      {numberKey("kids", 0, 64), numberKey("port", 0, 65535, true),
                                       yesNoKey("trace", "no"), textKey("database"),
                                       textKey("log_concurrent_violations_only")},
                                      "srv");
    }
    std::string value(const char* key) const {
        return manager.getResourceInt(key).asString().c_str();
    }
    std::string all() const {
        std::string out;
        for (const KeyProblem& p : problems) out += p.text + (p.fatal ? " [fatal]\n" : "\n");
        return out;
    }
};

}  // namespace

TEST(ConfigCheck, ValuesAreReplacedOrStopTheStartAndUnknownKeysAreNamed) {
    struct Case {
        const char* what;
        std::string cf;
        std::vector<std::string> words;
        std::string problems;  // every problem, in order
        const char* key;       // and the value it reads as afterwards
        const char* value;
    } cases[] = {
        {"a good value", "kids: 7\n", {}, "", "kids", "7"},
        {"a number out of range",
         "kids: 65\n",
         {},
         "@/srv.cf(1): Configuration key kids has value \"65\", which is not a whole number from 0 "
         "to 64; using "
         "5\n",
         "kids",
         "5"},
        {"blanks around a number", "kids: \" 9 \"\n", {}, "", "kids", " 9 "},
        {"junk after a number",
         "kids: 7x\n",
         {},
         "@/srv.cf(1): Configuration key kids has value \"7x\", which is not a whole number from "
         "0 to 64; using 5\n",
         "kids",
         "5"},
        {"a yes/no word without a default",
         "trace: maybe\n",
         {},
         "@/srv.cf(1): Configuration key trace has value \"maybe\", which is no yes/no word; using "
         "no\n",
         "trace",
         "no"},
        {"a fatal value stays",
         "port: 70000\n",
         {},
         "@/srv.cf(1): Configuration key port has value \"70000\", which is not a whole number "
         "from 0 to 65535; "
         "srv "
         "cannot serve with it [fatal]\n",
         "port",
         "70000"},
        {"the command line wins and is what is checked",
         "kids: abc\n",
         {"--kids=3"},
         "",
         "kids",
         "3"},
        {"a near miss on line 3",
         "kids: 2\n\nrecord-session: yes\n",
         {},
         "@/srv.cf(3): configuration key record-session is read by no part of srv and is ignored "
         "(did you mean record-sessions?)\n",
         "kids",
         "2"},
        {"three edits from a known key is no near miss",
         "record-sesxxxns: yes\n",
         {},
         "@/srv.cf(1): configuration key record-sesxxxns is read by no part of srv and is "
         "ignored\n",
         "kids",
         "5"},
        {"a key like none",
         "completely-else: 1\n",
         {},
         "@/srv.cf(1): configuration key completely-else is read by no part of srv and is "
         "ignored\n",
         "kids",
         "5"},
        {"a key set with -S",
         "",
         {"-SDATABASE:x"},
         "the command line: configuration key DATABASE is read by no part of srv and is ignored "
         "(did you mean database?)\n",
         "kids",
         "5"},
        {"an empty value is checked like any other",
         "",
         {"-Skids:"},
         "the command line: Configuration key kids has value \"\", which is not a whole number "
         "from 0 to 64; using "
         "5\n",
         "kids",
         "5"},
        {"an empty value a key can take", "", {"-Sdatabase:"}, "", "kids", "5"},
        {"an empty yes/no value is neither yes nor no",
         "",
         {"-Strace:"},
         "the command line: Configuration key trace has value \"\", which is no yes/no word; using "
         "no\n",
         "trace",
         "no"},
        {"dashes for underscores are a near miss",
         "log-concurrent-violations-only: yes\n",
         {},
         "@/srv.cf(1): configuration key log-concurrent-violations-only is read by no part of srv "
         "and is "
         "ignored (did you mean log_concurrent_violations_only?)\n",
         "kids",
         "5"},
        // A value that cannot be taken is skipped for the next layer's (command line, then the
        // files), and only where none has one for the default.
        {"a bad command-line value falls to the file's",
         "kids: 7\n",
         {"--kids=abc"},
         "the command line: Configuration key kids has value \"abc\", which is not a whole number "
         "from 0 to 64; "
         "using "
         "7\n",
         "kids",
         "7"},
        {"a bad qualified entry falls to the plain one",
         "srv.kids: 2OO\nkids: 6\n",
         {},
         "@/srv.cf(1): Configuration key kids has value \"2OO\", which is not a whole number from "
         "0 to 64; "
         "using "
         "6\n",
         "kids",
         "6"},
        {"bad on every layer: the default",
         "srv.kids: abc\nkids: 99\n",
         {"--kids=x"},
         "the command line: Configuration key kids has value \"x\", which is not a whole number "
         "from 0 to 64; using "
         "5\n",
         "kids",
         "5"},
        {"an earlier entry of the same file does not count",
         "kids: 2\nkids: abc\n",
         {"--kids=zz"},
         "the command line: Configuration key kids has value \"zz\", which is not a whole number "
         "from 0 to 64; using 5\n",
         "kids",
         "5"},
        {"an entry for another program is not this one's",
         "other.kids: abc\nsrv.kids: 4\n",
         {},
         "",
         "kids",
         "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l(c.cf, c.words);
        std::string want = c.problems;
        for (size_t at; (at = want.find('@')) != std::string::npos;)
            want.replace(at, 1, l.dir.path());
        EXPECT_EQ(l.all(), want);
        EXPECT_EQ(l.value(c.key), c.value);
    }
}

TEST(ConfigCheck, HelpListsEachOptionWithTheLetterThatSelectsIt) {
    Loaded l("");
    std::ostringstream out;
    l.manager.writeUsage(out);
    const std::string text = out.str();
    EXPECT_NE(text.find("\n  -k, --kids=VALUE"), std::string::npos) << text;
    EXPECT_NE(text.find("[5]\n"), std::string::npos) << text;
    // The letter o selects log-file, registered first; nls-log-file is only a long option.
    EXPECT_NE(text.find("\n  -o, --log-file=VALUE"), std::string::npos) << text;
    EXPECT_NE(text.find("\n      --nls-log-file=VALUE"), std::string::npos) << text;
    EXPECT_NE(text.find("exiting with status 1 when it finds anything, 0 when not"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("prints the defaults and exits with status 1"), std::string::npos) << text;
}

TEST(ConfigCheck, HelpAndCommandLineErrorsAreKeptForTheCaller) {
    struct Case {
        std::vector<std::string> words;
        bool help;
        std::vector<std::string> errors;
    } cases[] = {
        {{"--help"}, true, {}},
        {{"-h"}, true, {}},
        {{"--kids=2"}, false, {}},
        {{"--nosuch"}, false, {"srv: Unknown switch 'nosuch'"}},
        {{"-zk", "3"}, false, {"srv: unknown switch 'z'"}},
        {{"--kids"}, false, {"srv: missing argument for switch '--kids'"}},
        {{"-Sport"}, false, {"srv: missing argument for switch '-Sport'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        configMgr m("srv", "");
        m.addDefault("kids", 'k', 1, lispObject("5"), PriorityBuiltInDefault, "");
        Argv argv("srv", c.words);
        testing::internal::CaptureStderr();
        m.readCommandLine(argv.argc(), argv.argv());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.helpRequested(), c.help);
        EXPECT_EQ(m.getCommandLineErrors(), c.errors);
    }
}
