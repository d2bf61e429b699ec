// Configuration input an operator (or an attacker with write access to one file) might hand
// the daemon: each case runs the real radiusd with -R in a scratch directory, and where the
// dump cannot show it, loads the same files through the readers in this process as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ApplicationResource.h"
#include "ConfigTestUtil.h"
#include "radiusd_run.h"

using cfgtest::Argv;
using cfgtest::TempDir;
using testsupport::runRadiusd;

namespace {

// The same files and words through the readers of this process.
lispObject readDirectly(const TempDir& dir, const std::vector<std::string>& words,
                        const char* key) {
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    setenv("ZAD_MASTER_CF", "/dev/null", 1);
    setenv("ZAD_MASTER_DEFAULTS", "/dev/null", 1);
    ApplicationResource res;
    res.setApplicationName("radiusd");
    res.addDefault("port", 'p', 1, "1812");
    Argv argv("radiusd", words);
    testing::internal::CaptureStderr();
    res.loadConfig(argv.argc(), argv.argv());
    testing::internal::GetCapturedStderr();
    unsetenv("ZAD_MASTER_CF");
    unsetenv("ZAD_MASTER_DEFAULTS");
    std::filesystem::current_path(before);
    return res.getResource(key);
}

// A line of the resource dump.
std::string dumpLine(const std::string& key, const std::string& value) {
    std::string line = key;
    line.resize(30, ' ');
    return "\n" + line + " " + value + "\n";
}

std::string nested(int depth, const std::string& inner) {
    return std::string(size_t(depth), '(') + inner + std::string(size_t(depth), ')');
}

RAD_SUITE_LABELS(HostileConfiguration, "daemon");

TEST(HostileConfiguration, EachInputIsRefusedOrReadWithoutHarm) {
    const std::string bigAtom(2u * 1024 * 1024, 'a');
    int fifoWriter = -1;
    struct Case {
        const char* what;
        // Writes the row's files; gives the words and the environment.
        std::function<void(const TempDir&, std::vector<std::string>&,
                           std::map<std::string, std::string>&)>
            setUp;
        int status;
        std::string errHas;         // "" means nothing at all on standard error
        bool dumped;                // the resource dump ran (the bad file was read as empty)
        std::string outHas;         // a line the dump must show
        std::string secret;         // never in either output, nor is hunter2
        const char* key = nullptr;  // read directly: its integer value
        int keyValue = 0;
        long maxRssKb = 0;  // a ceiling on the process's memory, when set
    } cases[] = {
        {"directory as the master configuration file",
         [](const TempDir& d, auto& words, auto& env) {
             words = {"-R"};
             env["ZAD_MASTER_CF"] = d.path();
         },
         1, "cannot read configuration file `@': Is a directory\n", true, "", ""},
        {"directory named by -C",
         [](const TempDir& d, auto& words, auto&) {
             words = {"-R", "-C", d.path()};
         },
         1, "cannot read configuration file `@': Is a directory\n", false, "", ""},
        {"directory as the master defaults file",
         [](const TempDir& d, auto& words, auto& env) {
             words = {"-R"};
             env["ZAD_MASTER_DEFAULTS"] = d.path();
         },
         1, "cannot read defaults file `@': Is a directory\n", true, "", ""},
        {"endless file named by -C",
         [](const TempDir&, auto& words, auto&) {
             words = {"-R", "--config-file=/dev/zero"};
         },
         1, "cannot read configuration file `/dev/zero': larger than 16 MiB\n", false, "", ""},
        {"FIFO named by -C, its writer holding it open",
         [&fifoWriter](const TempDir& d, auto& words, auto&) {
             const std::string p = d.file("pipe.cf");
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
             // A writer that never writes nor closes: a reader would wait for ever.
             fifoWriter = open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
             words = {"-R", "-C", p};
         },
         1, "cannot read configuration file `@/pipe.cf': not a regular file\n", false, "", ""},
        {"FIFO without a writer as the master configuration file",
         [](const TempDir& d, auto& words, auto& env) {
             const std::string p = d.file("pipe.cf");
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
             words = {"-R"};
             env["ZAD_MASTER_CF"] = p;
         },
         1, "cannot read configuration file `@/pipe.cf': not a regular file\n", true, "", ""},
        {"oversized file as the master configuration file",
         [](const TempDir& d, auto& words, auto& env) {
             const std::string p = d.write("big.cf", "port: 4242\ndb-password: hunter2\n");
             std::filesystem::resize_file(p, 16u * 1024 * 1024 + 1);  // sparse
             words = {"-R"};
             env["ZAD_MASTER_CF"] = p;
         },
         1, "cannot read configuration file `@/big.cf': larger than 16 MiB\n", true,
         dumpLine("port", "1812"), ""},
        {"named configuration file missing",
         [](const TempDir& d, auto& words, auto&) {
             words = {"-R", "-C", d.file("nope.cf")};
         },
         1, "cannot read configuration file `@/nope.cf': No such file or directory\n", false, "",
         ""},
        {"default files missing",
         [](const TempDir& d, auto& words, auto& env) {
             words = {"-R"};
             env["ZAD_MASTER_CF"] = d.file("nope.cf");
             env["ZAD_MASTER_DEFAULTS"] = d.file("nope.defaults");
         },
         1, "", true, dumpLine("port", "1812"), ""},
        {"huge atom deep in lists",
         [&bigAtom](const TempDir& d, auto& words, auto&) {
             d.write("deep.cf",
                     "db-password: hunter2\ndeep: " + nested(256, bigAtom) + "\nport: 4242\n");
             words = {"-R", "-C", "deep.cf"};
         },
         1, "deep.cf(2): configuration key deep is read by no part of radiusd and is ignored\n",
         true, dumpLine("port", "4242"), "", "port", 4242, 200 * 1024},
        {"NUL inside a number",
         [](const TempDir& d, auto& words, auto&) {
             static const char text[] =
                 "db-password: hunter2\nport: 18\0"
                 "12\nkids: 3\n";
             d.write("nul.cf", std::string(text, sizeof text - 1));
             words = {"-R", "-C", "nul.cf"};
         },
         1, "", true, dumpLine("kids", "3"), "", "port", -1},
        {"secret key without its colon",
         [](const TempDir& d, auto& words, auto&) {
             d.write("s.cf", "db-password hunter2\nport: 4242\n");
             words = {"-R", "-C", "s.cf"};
         },
         1, "s.cf(1):ERROR! expecting colon - got `********'\n", true, dumpLine("port", "4242"),
         "hunter2"},
        {"quoted secret after a stray word",
         [](const TempDir& d, auto& words, auto&) {
             d.write("s.cf", "oops\nshared-secret: \"two words\"\n");
             words = {"-R", "-C", "s.cf"};
         },
         1, "s.cf(2):ERROR! expecting resource name - got `********'\n", true, "", "two words"},
        {"secret on the command line as a switch",
         [](const TempDir&, auto& words, auto&) {
             words = {"-R", "--db-password=hunter2"};
         },
         1, "radiusd: Unknown switch 'db-password=********'\n", true, "", "hunter2"},
        {"secret on the command line without the -S colon",
         [](const TempDir&, auto& words, auto&) {
             words = {"-R", "-Sdb-password=hunter2"};
         },
         1, "radiusd: missing argument for switch '-Sdb-password=********'\n", true, "", "hunter2"},
        {"depth beyond the cap",
         [](const TempDir& d, auto& words, auto&) {
             d.write("deep.cf",
                     "db-password: hunter2\ndeep: " + nested(300, "a") + "\nport: 4242\n");
             words = {"-R", "-C", "deep.cf"};
         },
         1, "deep.cf(2):ERROR! lists nested too deeply\n", true, dumpLine("port", "4242"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> words;
        std::map<std::string, std::string> env;
        c.setUp(dir, words, env);
        testsupport::RadiusdRun o = runRadiusd(dir.path(), words, env);
        if (fifoWriter >= 0) close(std::exchange(fifoWriter, -1));
        // The check run also tries a serving process: the built-in raddb directory is not on
        // this machine, which it says whatever the input.
        for (const std::string line :
             {"radiusd: Failed to chdir to/qtr/radiusdb\n",
              "radiusd: A serving process could not start (status 1); nothing would be served\n"})
            if (const size_t at = o.err.find(line); at != std::string::npos)
                o.err.erase(at, line.size());
        EXPECT_EQ(o.status, c.status);
        std::string errHas = c.errHas;
        for (size_t at; (at = errHas.find('@')) != std::string::npos;)
            errHas.replace(at, 1, dir.path());
        if (errHas.empty()) {
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_NE(o.err.find(errHas), std::string::npos) << o.err;
        }
        EXPECT_EQ(o.out.find("Resource List") == 0, c.dumped) << o.out.substr(0, 200);
        if (!c.outHas.empty()) {
            EXPECT_NE(o.out.find(c.outHas), std::string::npos);
        }
        for (const std::string& secret : {c.secret, std::string("hunter2")}) {
            if (secret.empty()) continue;
            EXPECT_EQ(o.out.find(secret), std::string::npos);
            EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
        }
        if (c.maxRssKb) {
            EXPECT_LT(o.maxRssKb, c.maxRssKb);
        }
        if (c.key) {
            const std::vector<std::string> direct(words.begin() + 1, words.end());  // no -R
            EXPECT_EQ(readDirectly(dir, direct, c.key).asInt(), c.keyValue);
        }
    }
}

}  // namespace
