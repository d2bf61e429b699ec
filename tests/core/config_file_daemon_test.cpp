// The configuration file through the running daemon: one named on the command line must be
// readable at start, and a reload that cannot read it keeps the daemon serving.
#include <gtest/gtest.h>

#include <functional>

#include "core_support.h"
#include "wait_for.h"

using namespace coretest;
using namespace std::chrono_literals;
using testsupport::runRadiusd;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// Builds an Access-Request for user nemo, whose password matches the entry usersFile writes for
// NEMO@LOCAL, with NAS-IP-Address and NAS-Port set; the caller picks the id so each attempt
// differs.
std::string acceptable(uint8_t id) {
    Datagram d;
    d.id = id;
    d.attr(1, "nemo").password("arctangent", "xyzzy5461").attrIp(4, "192.0.2.7").attrInt(5, 1);
    return d.bytes();
}

// Returns the same daemon so setup can be chained.
Daemon& usersFile(Daemon& d) {
    d.authattributes("2 0 6 P R 1\n");
    d.usersFile({{"NEMO@LOCAL", "arctangent 0 2 0"}});
    return d;
}

RAD_SUITE_LABELS(DaemonConfigFile, "daemon");

TEST(DaemonConfigFile, UnreadableOnReloadIsLoggedAndServingGoesOn) {
    Daemon d("core-cfg-reload");
    usersFile(d);
    ASSERT_TRUE(d.start()) << d.serverLog();
    const std::string cf = d.dir() + "/radiusd.cf";

    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string logged;
    } cases[] = {
        {"a directory in its place",
         [&] {
             // The real file is moved aside rather than deleted so the end of the loop can put it
             // back for the next case.
             std::filesystem::rename(cf, cf + ".saved");
             std::filesystem::create_directory(cf);
         },
         "cannot read configuration file `" + cf + "': Is a directory"},
        {"gone", [&] { std::filesystem::remove(cf); },
         "cannot read configuration file `" + cf + "': No such file or directory"},
    };
    // Incremented on every attempt, retries inside waitFor included, so no two datagrams sent to
    // the daemon share an id.
    uint8_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        // SIGHUP makes the supervisor reread the configuration; the wait below looks for the read
        // error in its log.
        kill(d.pid(), SIGHUP);
        ASSERT_TRUE(waitFor([&] { return d.serverLog().find(c.logged) != std::string::npos; }, 10s))
            << d.serverLog();
        // Still the same supervisor, and its children still answer on the same port.
        EXPECT_EQ(waitpid(d.pid(), nullptr, WNOHANG), 0);
        // Captured by the polling lambda so the reply's code can be checked once waitFor returns.
        std::optional<std::string> reply;
        EXPECT_TRUE(
            waitFor([&] { return (reply = exchange(d.port(), acceptable(id++), 500)).has_value(); },
                    10s))
            << d.serverLog();
        if (reply) {
            EXPECT_EQ(uint8_t((*reply)[0]), 2) << d.serverLog();  // Access-Accept
        }
        // Clears whatever the case left at the path, then restores the saved file if there is one;
        // after the "gone" case nothing is restored.
        std::filesystem::remove_all(cf);
        if (std::filesystem::exists(cf + ".saved")) std::filesystem::rename(cf + ".saved", cf);
    }
}

TEST(DaemonConfigFile, NamedFileMustBeReadableAtStart) {
    TempDir dir;
    const std::string missing = dir.file("radiusd.cf.typo");
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string errHas;
    } cases[] = {
        {{"--config-file=" + missing},
         1,
         "cannot read configuration file `" + missing + "': No such file or directory\n"},
        {{"-C", dir.path()},
         1,
         "cannot read configuration file `" + dir.path() + "': Is a directory\n"},
        {{"-M", missing},
         1,
         "cannot read configuration file `" + missing + "': No such file or directory\n"},
    };
    // Every case expects exit status 1, exactly the one error line on stderr and nothing on
    // stdout.
    for (const auto& c : cases) {
        // Refused before anything starts: no detached process is left behind to wait for.
        const testsupport::RadiusdRun run = runRadiusd(dir.path(), c.words, {}, 10s);
        ASSERT_TRUE(run.ended) << c.words[0];
        EXPECT_EQ(run.status, c.status) << c.words[0];
        EXPECT_EQ(run.err, c.errHas) << c.words[0];
        EXPECT_EQ(run.out, "") << c.words[0];
    }
}

}  // namespace
