// The configuration file through the running daemon: one named on the command line must be
// readable at start, and a reload that cannot read it keeps the daemon serving.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "core_support.h"

using namespace coretest;

namespace {

std::string acceptable(uint8_t id) {
    Datagram d;
    d.id = id;
    d.attr(1, "nemo").password("arctangent", "xyzzy5461").attrIp(4, "192.0.2.7").attrInt(5, 1);
    return d.bytes();
}

Daemon& usersFile(Daemon& d) {
    d.authattributes("2 0 6 P R 1\n");
    d.usersFile({{"NEMO@LOCAL", "arctangent 0 2 0"}});
    return d;
}

bool waitFor(const std::function<bool()>& ready, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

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
             std::filesystem::rename(cf, cf + ".saved");
             std::filesystem::create_directory(cf);
         },
         "cannot read configuration file `" + cf + "': Is a directory"},
        {"gone",
         [&] { std::filesystem::remove(cf); },
         "cannot read configuration file `" + cf + "': No such file or directory"},
    };
    uint8_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        kill(d.pid(), SIGHUP);
        ASSERT_TRUE(waitFor([&] { return d.serverLog().find(c.logged) != std::string::npos; }))
            << d.serverLog();
        // Still the same supervisor, and its children still answer on the same port.
        EXPECT_EQ(waitpid(d.pid(), nullptr, WNOHANG), 0);
        std::optional<std::string> reply;
        EXPECT_TRUE(waitFor([&] { return (reply = exchange(d.port(), acceptable(id++), 500)).has_value(); }))
            << d.serverLog();
        if (reply) EXPECT_EQ(uint8_t((*reply)[0]), 2) << d.serverLog();   // Access-Accept
        std::filesystem::remove_all(cf);
        if (std::filesystem::exists(cf + ".saved")) std::filesystem::rename(cf + ".saved", cf);
    }
}

TEST(DaemonConfigFile, NamedFileMustBeReadableAtStart) {
    Daemon d("core-cfg-start");
    const std::string missing = d.dir() + "/radiusd.cf.typo";
    const std::string out = d.dir() + "/start.out", err = d.dir() + "/start.err";
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string errHas;
    } cases[] = {
        {{"--config-file=" + missing}, 1,
         "cannot read configuration file `" + missing + "': No such file or directory\n"},
        {{"-C", d.dir()}, 1, "cannot read configuration file `" + d.dir() + "': Is a directory\n"},
        {{"-M", missing}, 1,
         "cannot read configuration file `" + missing + "': No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"radiusd"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("ZAD_MASTER_CF", "/dev/null", 1);
            setenv("ZAD_MASTER_DEFAULTS", "/dev/null", 1);
            if (chdir(d.dir().c_str()) != 0) _exit(126);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(radiusdPath().c_str(), argv.data());
            _exit(127);
        }
        // Refused before anything starts: no detached process is left behind to wait for.
        int status = 0;
        ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) << c.words[0];
        EXPECT_TRUE(WIFEXITED(status)) << c.words[0];
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.words[0];
        EXPECT_EQ(readFile(err), c.errHas) << c.words[0];
        EXPECT_EQ(readFile(out), "") << c.words[0];
    }
}

}  // namespace
