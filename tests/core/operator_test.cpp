// What an operator sees: each command line or configuration through the real binary with its
// exit status, whether anything started (pid file, port) and what standard error says; and,
// at the installed log level, one line per request and the faults that cost a request.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_support.h"
#include "hmac_oracle.h"
#include "temp_dir.h"
#include "wait_for.h"

using namespace coretest;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// True when something holds the UDP port on 127.0.0.1 (the daemon binds without sharing).
bool portTaken(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = daemonAddress(port);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                       errno == EADDRINUSE;
    close(fd);
    return taken;
}

// Ended: no such process, or one nobody has reaped yet (a detached daemon is not ours to reap).
bool processGone(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The processes of this user whose command line names dir (a daemon left behind).
std::vector<pid_t> processesNaming(const std::string& dir) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid() || processGone(pid)) continue;
        std::string cmd = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(dir) != std::string::npos && cmd.find("radiusd") != std::string::npos)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// A raddb directory and a base configuration that serves on a free loopback port.
struct StartDir {
    TempDir dir;
    int port = freeUdpPort();
    StartDir() {
        const std::string raddb = dir.file("raddb");
        std::filesystem::create_directories(raddb);
        std::filesystem::copy_file(std::string(RAD_SOURCE_DIR) + "/raddb/dictionary",
                                   raddb + "/dictionary");
        writeFile(raddb + "/clients",
                  "127.0.0.1   localhost   0   loopback   xyzzy5461   Y   Y   0\n");
        writeFile(raddb + "/authattributes", "");
        writeFile(raddb + "/proxylist", "");
        writeFile(raddb + "/badproxy", "far.net\n");
    }
    std::string pidFile() const { return dir.file("radiusd.pid"); }
    // The base entries first, the row's after them (a later entry of the same key wins).
    void config(const std::string& extra) const {
        writeFile(dir.file("radiusd.cf"),
                  "port: " + std::to_string(port) +
                      "\nip-address: 127.0.0.1\nkids: 2\n"
                      "spawn-delay: 0\nerror-delay: 0\npid-path: " +
                      dir.path() + "\nlog-file: " + dir.file("server.log") + "\nnls-log-file: " +
                      dir.file("catalogue.log") + "\nraddb-directory: " + dir.file("raddb") +
                      "\naccounting-log-file: " + dir.file("accounting.log") + "\n" + extra);
    }
};

struct Row {
    const char* what;
    std::vector<std::string> words;  // after -C radiusd.cf
    std::string config;              // entries after the base ones
    int status;
    bool started;                     // pid file written and port bound
    std::vector<std::string> errHas;  // on standard error, in this order
    const char* outHas = "";          // on standard output
    std::string master = "";          // a master configuration file (-M), when not empty
};

}  // namespace

RAD_SUITE_LABELS(OperatorStart, "daemon");

TEST(OperatorStart, EachCommandLineAndConfigurationSaysWhatItDid) {
    const std::vector<Row> rows = {
        {"--help", {"--help"}, "", 0, false, {}, "--dump-resources (-R)"},
        {"-h", {"-h"}, "", 0, false, {}, "  -k, --kids=VALUE"},
        {"a mistyped check command",
         {"--dump-resource"},
         "",
         2,
         false,
         {"Unknown switch 'dump-resource'", "radiusd: nothing started"}},
        {"an unknown letter", {"-z"}, "", 2, false, {"unknown switch 'z'", "nothing started"}},
        {"an option without its value",
         {"--kids"},
         "",
         2,
         false,
         {"missing argument for switch '--kids'", "nothing started"}},
        {"--dump-resources of a clean configuration exits 0",
         {"--dump-resources"},
         "",
         0,
         false,
         {},
         "Resource List"},
        // The check applies every check of a start, and says the findings on standard error.
        {"--dump-resources with a value a key cannot take",
         {"--dump-resources"},
         "kids: abc\n",
         1,
         false,
         {"radiusd.cf(11): Configuration key kids has value \"abc\", which is not a whole number "
          "from 0 "
          "to 4096; using 5\n"},
         "kids                           5\n"},
        {"--dump-resources with a yes/no typo",
         {"--dump-resources"},
         "trace-reply: maybe\n",
         1,
         false,
         {"key trace-reply has value \"maybe\", which is no yes/no word; using no"}},
        {"--dump-resources with a misspelt key",
         {"--dump-resources"},
         "record-session: yes\n",
         1,
         false,
         {"radiusd.cf(11): configuration key record-session is read by no part of radiusd"}},
        {"--dump-resources with a syntax error",
         {"--dump-resources"},
         "oops\ntrace-reply: no\n",
         1,
         false,
         {"radiusd.cf(12):ERROR! expecting colon"}},
        {"--dump-resources with a data file missing",
         {"--dump-resources"},
         "clients-file: noclients\n",
         1,
         false,
         {"radiusd: Failed to load clients [noclients]\n"}},
        {"--dump-resources with a bad line in a data file",
         {"--dump-resources"},
         "proxy-list-file: badproxy\n",
         1,
         false,
         {"radiusd: FileProxyList::load Bad Proxy List entry missing remote server IP address "
          "[FAR.NET] (badproxy line 1)\n"}},
        {"--dump-resources with the server log's directory missing",
         {"--dump-resources"},
         "log-file: nodir/server.log\n",
         1,
         false,
         {"radiusd: log-file nodir/server.log cannot be written: No such file or directory"}},
        // What would make every request of a kind fail stops the start.
        {"the server log's directory missing",
         {},
         "log-file: nodir/server.log\n",
         1,
         false,
         {"radiusd: log-file nodir/server.log cannot be written: No such file or directory; the "
          "server log would be lost; nothing started\n"}},
        {"the accounting log's directory missing",
         {},
         "accounting-log-file: /nonexistent/accounting.log\n",
         6,
         false,
         {"radiusd: Unable to open accounting log [/nonexistent/accounting.log]: No such file",
          "A serving process could not start (status 6); nothing is served"}},
        {"a user exit routine misspelt",
         {},
         "auth-exit-dll-name: libm.so.6\nauth-exit-function-name: no_such_routine\n",
         7,
         false,
         {"radiusd: Unable to load function: no_such_routine (auth-exit-function-name) in "
          "libm.so.6\n",
          "(status 7)"}},
        {"a user exit library not there",
         {},
         "acct-stop-exit-dll-name: /nonexistent/libexit.so\nacct-stop-exit-function-name: f\n",
         7,
         false,
         {"radiusd: Unable to load DLL: /nonexistent/libexit.so (acct-stop-exit-dll-name)"}},
        {"a single run checks the accounting log too",
         {"-Sdaemon:no", "-Saccounting-log-file:/nonexistent/accounting.log"},
         "",
         6,
         false,
         {"radiusd: Unable to open accounting log [/nonexistent/accounting.log]"}},
        {"kids: abc",
         {},
         "kids: abc\n",
         0,
         true,
         {"radiusd.cf(11): Configuration key kids has value \"abc\", which is not a whole number "
          "from 0 "
          "to "
          "4096; using 5\n"}},
        {"kids: -3", {}, "kids: -3\n", 0, true, {"key kids has value \"-3\""}},
        {"daemon: yess",
         {},
         "daemon: yess\n",
         0,
         false,
         {"Configuration key daemon has value \"yess\", which is not one of y t yes true n f no "
          "false; using no (one check run in this process; nothing is served)"}},
        {"syslog: local9",
         {},
         "syslog: local9\n",
         0,
         true,
         {"Configuration key syslog has value \"local9\", which is not a syslog facility"
          " (daemon, local0 ... local7); using \"\" (no syslog sink)"}},
        // A typo never logs more than the installed level.
        {"debug-level: 2OO",
         {},
         "debug-level: 2OO\n",
         0,
         true,
         {"key debug-level has value \"2OO\", which is not a whole number from 0 to 1000; using "
          "200\n"}},
        {"a bad value on the command line falls to the file's",
         {"--kids=abc"},
         "kids: 3\n",
         0,
         true,
         {"key kids has value \"abc\", which is not a whole number from 0 to 4096; using 3\n"}},
        // The fallback's note names what "no" does; a value taken from the file is not it.
        {"a bad daemon value on the command line falls to the file's yes",
         {"-Sdaemon:nil"},
         "daemon: yes\n",
         0,
         true,
         {"key daemon has value \"nil\", which is not one of y t yes true n f no false; using "
          "yes\n"}},
        {"error-delay: abc",
         {},
         "error-delay: abc\n",
         0,
         true,
         {"key error-delay has value \"abc\", which is not a whole number from 0 to 86400; using "
          "30"}},
        {"a yes/no key",
         {},
         "trace-reply: yess\n",
         0,
         true,
         {"key trace-reply has value \"yess\", which is no yes/no word; using no"}},
        {"a misspelt key",
         {},
         "record-session: yes\n",
         0,
         true,
         {"radiusd.cf(11): configuration key record-session is read by no part of radiusd and is "
          "ignored (did you mean record-sessions?)"}},
        {"a key set with -S that nothing reads",
         {"-Sfoo-bar:1"},
         "",
         0,
         true,
         {"the command line: configuration key foo-bar is read by no part of radiusd"}},
        {"port: 99999",
         {},
         "port: 99999\n",
         1,
         false,
         {"key port has value \"99999\", which is not a whole number from 0 to 65535; radiusd "
          "cannot serve with it"}},
        {"an address that is no address",
         {},
         "ip-address: somewhere\n",
         1,
         false,
         {"key ip-address has value \"somewhere\", which is not INADDR_ANY or an IPv4 address"}},
        {"an address not on this host",
         {},
         "ip-address: 192.0.2.55\n",
         1,
         false,
         {"radiusd: bind: Cannot assign requested address", "No socket on 192.0.2.55:"}},
        {"a missing dictionary",
         {},
         "dictionary-file: nodict\n",
         3,
         false,
         {"radiusd: Failed to load dictionary [nodict]",
          "A serving process could not start (status 3)"}},
        {"a missing clients file",
         {},
         "clients-file: noclients\n",
         4,
         false,
         {"Failed to load clients [noclients]"}},
        {"a missing attribute-set file",
         {},
         "authattr-file: noattr\n",
         5,
         false,
         {"Failed to load authattr [noattr]"}},
        {"a raddb directory that is not there",
         {},
         "raddb-directory: /nonexistent/raddb\n",
         1,
         false,
         {"Failed to chdir to/nonexistent/raddb"}},
        {"a single run with a missing dictionary says so",
         {"-Sdaemon:no", "--dictionary-file=/nonexistent/dict"},
         "",
         3,
         false,
         {"radiusd: Failed to load dictionary [/nonexistent/dict]\n"}},
        {"a single run with a raddb directory not there says so",
         {"-Sdaemon:no", "-Sraddb-directory:/nonexistent/raddb"},
         "",
         1,
         false,
         {"radiusd: Failed to chdir to/nonexistent/raddb\n"}},
        {"a clean single run says nothing", {"-Sdaemon:no"}, "", 0, false, {}},
        {"an empty value falls to the file's",
         {"-Skids:"},
         "",
         0,
         true,
         {"radiusd: the command line: Configuration key kids has value \"\", which is not a whole "
          "number from 0 to "
          "4096; using 2\n"}},
        {"an empty port",
         {"-Sport:"},
         "",
         1,
         false,
         {"Configuration key port has value \"\", which is not a whole number from 0 to 65535; "
          "radiusd "
          "cannot serve with it"}},
        {"a near miss with dashes for underscores",
         {"-Senforce-concurrent-sessions-limit:yes"},
         "",
         0,
         true,
         {"configuration key enforce-concurrent-sessions-limit is read by no part of radiusd and "
          "is "
          "ignored (did you mean enforce_concurrent_sessions_limit?)"}},
        {"a clean start says nothing", {}, "", 0, true, {}},
        // No store would answer a login: not a start, and the check says so too.
        {"a misspelt database",
         {},
         "database: sqlv\n",
         1,
         false,
         {"radiusd.cf(11): Configuration key database has value \"sqlv\", which is not one of "
          "\"\" sqv BerkeleyDB oracle; radiusd cannot serve with it"}},
        // What the start warns of or fails on, the check run says too.
        {"a catalogue log that cannot be opened, in the check run",
         {"--dump-resources"},
         "nls-log-file: gone/catalogue.log\n",
         1,
         false,
         {"radiusd: nls-log-file gone/catalogue.log cannot be written: No such file or "
          "directory; the catalogue log would be lost\n"},
         "Resource List"},
        {"a pid-path that is not there, in the check run",
         {"--dump-resources"},
         "pid-path: gone\n",
         1,
         false,
         {"radiusd: warning: pid-path gone: No such file or directory; no pid file is written\n"},
         "Resource List"},
        {"an address not on this host, in the check run",
         {"--dump-resources"},
         "ip-address: 192.0.2.55\n",
         1,
         false,
         {"radiusd: bind: Cannot assign requested address\n",
          "radiusd: No socket on 192.0.2.55; nothing would be served\n"},
         "Resource List"},
        {"a misspelt database in the check run",
         {"--dump-resources"},
         "database: sqlv\n",
         1,
         false,
         {"radiusd.cf(11): Configuration key database has value \"sqlv\""},
         "Resource List"},
        {"the shared master file may hold other programs' keys",
         {},
         "",
         0,
         true,
         {},
         "",
         "other-program-key: 1\nkids: abc\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StartDir s;
        s.config(row.config);
        std::vector<std::string> words = {"-C", s.dir.file("radiusd.cf")};
        if (!row.master.empty()) {
            words.push_back("-M");
            words.push_back(s.dir.write("master.cf", row.master));
        }
        words.insert(words.end(), row.words.begin(), row.words.end());
        const testsupport::RadiusdRun run = testsupport::runRadiusd(s.dir.path(), words, {}, 30s);
        ASSERT_TRUE(run.ended) << run.err;
        EXPECT_EQ(run.status, row.status) << run.err;
        size_t at = 0;
        for (const std::string& text : row.errHas) {
            const size_t found = run.err.find(text, at);
            EXPECT_NE(found, std::string::npos) << "wanted: " << text << "\nstderr:\n" << run.err;
            if (found != std::string::npos) at = found + text.size();
        }
        if (row.errHas.empty()) {
            EXPECT_EQ(run.err, "");
        }
        if (*row.outHas) {
            EXPECT_NE(run.out.find(row.outHas), std::string::npos) << run.out.substr(0, 2000);
        }
        // The launcher ends once the daemon has written its pid file and bound the port.
        const bool pidFile = std::filesystem::exists(s.pidFile());
        EXPECT_EQ(pidFile, row.started);
        EXPECT_EQ(portTaken(s.port), row.started);
        if (pidFile) {
            const pid_t pid = atoi(readFile(s.pidFile()).c_str());
            ASSERT_GT(pid, 1);
            kill(pid, SIGTERM);
            EXPECT_TRUE(waitFor([&] { return processGone(pid); }, 20s));
        }
        for (pid_t stray : processesNaming(s.dir.path())) {
            ADD_FAILURE() << "a process was left running: " << stray;
            kill(stray, SIGKILL);
        }
    }
}

TEST(OperatorStart, PortInUseIsSaidBeforeDetaching) {
    StartDir s;
    s.config("");
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = daemonAddress(s.port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto run =
        testsupport::runRadiusd(s.dir.path(), {"-C", s.dir.file("radiusd.cf")}, {}, 30s);
    close(holder);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("radiusd: bind: Address already in use\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("No socket on 127.0.0.1:" + std::to_string(s.port) +
                           "; nothing is served"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(s.pidFile()));
    EXPECT_TRUE(processesNaming(s.dir.path()).empty());
    // Said once, before detaching: the start stops there, and no detached daemon tries the
    // port again.
    const std::string inUse = "bind: Address already in use";
    const std::string log = readFile(s.dir.file("server.log"));
    EXPECT_EQ(countOf(run.err, inUse), 1u) << run.err;
    EXPECT_EQ(countOf(log, inUse), 1u) << log;
    EXPECT_EQ(log.find("Starting"), std::string::npos) << log;
}

TEST(OperatorStart, PidFileThatCannotBeWrittenIsOneWarningAndTheDaemonServes) {
    struct Case {
        const char* what;
        std::string pidPath;  // under the daemon's directory
        std::string instance;
        std::string warning;  // @ for the daemon's directory
    } cases[] = {
        {"a pid-path that is not there", "/missing", "",
         "pid-path @/missing: No such file or directory; no pid file is written"},
        {"a directory in the pid file's place", "", "",
         "pid file @/radiusd.pid: Is a directory; no pid file is written"},
        {"an instance naming a subdirectory", "", "a/b",
         "pid file @/radiusd.a/b.pid: No such file or directory; no pid file is written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Daemon d("operator-pidpath");
        d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
        d.set("pid-path", d.dir() + c.pidPath);
        if (!c.instance.empty()) d.set("instance", c.instance);
        std::filesystem::create_directory(d.dir() + "/radiusd.pid");
        d.set("debug-level", "200");
        ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log");
        std::string warning = c.warning;
        warning.replace(warning.find('@'), 1, d.dir());
        const std::string err = readFile(d.dir() + "/stdout.log");
        EXPECT_EQ(countOf(err, "radiusd: warning: " + warning + "\n"), 1u) << err;
        EXPECT_EQ(countOf(err, "radiusd: "), 1u) << err;
        EXPECT_EQ(countOf(d.serverLog(), warning), 1u) << d.serverLog();
        EXPECT_NE(d.serverLog().find("[300] " + warning), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_empty(d.dir() + "/radiusd.pid"));
    }
}

// One pid file, one daemon: a second start with the same instance says who holds it, and a
// stop removes only the pid file it wrote.
TEST(OperatorStart, PidFileIsLockedWhileItsDaemonRuns) {
    StartDir s;
    s.config("");
    // Whatever fails, no daemon of this test stays.
    struct Sweep {
        const StartDir& s;
        ~Sweep() {
            for (pid_t stray : processesNaming(s.dir.path())) {
                ADD_FAILURE() << "a process was left running: " << stray;
                kill(stray, SIGKILL);
            }
        }
    } sweep{s};
    const std::string cf = s.dir.file("radiusd.cf");
    auto pidIn = [&] { return atoi(readFile(s.pidFile()).c_str()); };
    auto stopAndWait = [&](pid_t pid) {
        kill(pid, SIGTERM);
        return waitFor([&] { return processGone(pid); }, 20s);
    };
    const auto first = testsupport::runRadiusd(s.dir.path(), {"-C", cf}, {}, 30s);
    ASSERT_TRUE(first.ended);
    ASSERT_EQ(first.status, 0) << first.err;
    const pid_t a = pidIn();
    ASSERT_GT(a, 1);

    const int otherPort = freeUdpPort();
    const auto second = testsupport::runRadiusd(s.dir.path(),
                                                {"-C", cf, "-Sport:" + std::to_string(otherPort)},
                                                {}, 30s);
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "radiusd: pid file " + s.pidFile() + " is locked by pid " +
                              std::to_string(a) +
                              ", a daemon with this instance that is running; nothing started\n");
    EXPECT_FALSE(portTaken(otherPort));
    EXPECT_EQ(pidIn(), a);

    // Its pid file gone (removed by hand), the first daemon does not take the next one's.
    std::filesystem::remove(s.pidFile());
    const auto third = testsupport::runRadiusd(s.dir.path(),
                                               {"-C", cf, "-Sport:" + std::to_string(otherPort)},
                                               {}, 30s);
    ASSERT_TRUE(third.ended);
    ASSERT_EQ(third.status, 0) << third.err;
    const pid_t b = pidIn();
    ASSERT_GT(b, 1);
    ASSERT_NE(b, a);
    EXPECT_TRUE(stopAndWait(a));
    ASSERT_TRUE(std::filesystem::exists(s.pidFile()));
    EXPECT_EQ(pidIn(), b);
    EXPECT_TRUE(stopAndWait(b));
    EXPECT_FALSE(std::filesystem::exists(s.pidFile()));
}

// Port 0 is one the system picks: the log names the port really bound, and it serves there.
TEST(OperatorStart, PortZeroLogsThePortBound) {
    StartDir s;
    s.config("port: 0\n");
    const auto run =
        testsupport::runRadiusd(s.dir.path(), {"-C", s.dir.file("radiusd.cf")}, {}, 30s);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(std::filesystem::exists(s.pidFile()));
    const pid_t pid = atoi(readFile(s.pidFile()).c_str());
    const std::string log = readFile(s.dir.file("server.log"));
    EXPECT_EQ(log.find("Binding to 127.0.0.1:0\n"), std::string::npos) << log;
    const size_t at = log.find("Binding to 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << log;
    const int bound = atoi(log.c_str() + at + strlen("Binding to 127.0.0.1:"));
    EXPECT_GT(bound, 0);
    EXPECT_TRUE(portTaken(bound)) << "nothing bound on the port the log names";
    kill(pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }, 20s));
}

RAD_SUITE_LABELS(OperatorReload, "daemon");

// The socket is bound once: a reload that changes where it listens, or gives a key of the
// start a value it cannot take, says the daemon keeps serving where it is.
TEST(OperatorReload, KeysOfTheStartAreKeptAndTheLogSaysWhere) {
    Daemon d("operator-reload");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "300");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log");
    const std::string port = std::to_string(d.port());
    const std::string other = std::to_string(freeUdpPort());
    const std::string serving =
        "; radiusd keeps serving on 127.0.0.1:" + port + " until a restart\n";
    const std::string started = readFile(d.dir() + "/radiusd.cf");
    // Each finding names the file and line of the entry after the started ones.
    const std::string at = "[300] " + d.dir() + "/radiusd.cf(" +
                           std::to_string(std::count(started.begin(), started.end(), '\n') + 1) +
                           "): ";
    struct Case {
        std::string entry;
        std::string line;
    } cases[] = {
        {"port: " + other, at + "Configuration key port changed from \"" + port + "\" to \"" +
                               other + "\" by the reload, which cannot apply it"},
        {"ip-address: 127.0.0.5", at + "Configuration key ip-address changed from \"127.0.0.1\" to "
                                       "\"127.0.0.5\" by the reload, which cannot apply it"},
        {"port: 99999",
         at + "Configuration key port has value \"99999\", which is not a whole number "
              "from 0 to 65535"},
        {"daemon: yess",
         at + "Configuration key daemon has value \"yess\", which is not one of y t yes "
              "true n f no false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        writeFile(d.dir() + "/radiusd.cf", started + c.entry + "\n");
        kill(d.pid(), SIGHUP);
        EXPECT_TRUE(
            waitFor([&] { return d.serverLog().find(c.line + serving) != std::string::npos; }, 15s))
            << c.line + serving << d.serverLog();
        EXPECT_EQ(countOf(d.serverLog(), c.line), 1u);
        Datagram dg;
        dg.id = 4;
        dg.attr(1, "someone").password("pw", "xyzzy5461");
        const auto reply = exchange(d.port(), dg.bytes(), 5000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(uint8_t((*reply)[0]), 2);
    }
    EXPECT_EQ(d.serverLog().find("cannot serve with it"), std::string::npos);
    EXPECT_EQ(d.serverLog().find("nothing is served"), std::string::npos);
}

namespace {

// A known user's Access-Request is accepted.
bool accepts(const Daemon& d, uint8_t id) {
    Datagram dg;
    dg.id = id;
    dg.attr(1, "someone").password("pw", "xyzzy5461");
    const auto reply = exchange(d.port(), dg.bytes(), 5000);
    return reply && uint8_t((*reply)[0]) == 2;
}

}  // namespace

// A reload that cannot start a serving process, or whose configuration cannot be read as
// written, is refused: the running processes stay on what they run with, and the log says why.
TEST(OperatorReload, ABrokenReloadKeepsTheRunningProcessesAndTheMendedOneIsTaken) {
    Daemon d("operator-refused");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "200");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log");
    const std::string cf = d.dir() + "/radiusd.cf";
    const std::string started = readFile(cf);
    const std::string clients = d.raddb() + "/clients";
    struct Case {
        const char* what;
        std::string entries;  // after the started configuration
        bool removeClients;   // the clients file moved away
        std::string finding;  // in the log before the refusal
        std::string why;      // after "Reload refused: "
    } cases[] = {
        {"the clients file missing", "", true, "[400] Failed to load clients [clients]\n",
         "a serving process could not start (status 4)"},
        {"a stray word before a key", "oops\ntrace-reply: no\n", false,
         "):ERROR! expecting colon - got `trace-reply:'\n",
         "1 syntax error(s) in the configuration"},
        {"the accounting log's directory missing",
         "accounting-log-file: \"" + d.dir() + "/gone/accounting.log\"\n", false,
         "[400] Unable to open accounting log [" + d.dir() + "/gone/accounting.log]",
         "a serving process could not start (status 6)"},
        {"a user exit routine misspelt",
         "auth-exit-dll-name: libm.so.6\nauth-exit-function-name: no_such_routine\n", false,
         "[400] Unable to load function: no_such_routine",
         "a serving process could not start (status 7)"},
        {"a misspelt database", "database: sqlv\n", false,
         "): Configuration key database has value \"sqlv\", which is not one of \"\" sqv "
         "BerkeleyDB oracle; radiusd cannot serve with it\n",
         "a value the daemon cannot serve with"},
        {"the server log's directory missing", "log-file: \"" + d.dir() + "/gone/server.log\"\n",
         false, "[400] log-file " + d.dir() + "/gone/server.log cannot be written",
         "log-file " + d.dir() +
             "/gone/server.log cannot be written: No such file or directory; the server log "
             "would be lost"},
    };
    size_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(waitFor([&] { return childrenWaiting(d.pid(), 2); }, 20s));
        const std::set<pid_t> before = childrenOf(d.pid());
        writeFile(cf, started + c.entries);
        if (c.removeClients) std::filesystem::rename(clients, clients + ".away");
        kill(d.pid(), SIGHUP);
        ++refused;
        ASSERT_TRUE(
            waitFor([&] { return countOf(d.serverLog(), "Reload refused: ") == refused; }, 20s))
            << d.serverLog();
        const std::string log = d.serverLog();
        const size_t finding = log.rfind(c.finding);
        const size_t refusal = log.rfind("[400] Reload refused: " + c.why +
                                         ". The serving processes keep the configuration they "
                                         "run with; mend the files and send SIGHUP again.\n");
        EXPECT_NE(finding, std::string::npos) << c.finding << "\n" << log;
        EXPECT_NE(refusal, std::string::npos) << c.why << "\n" << log;
        EXPECT_LT(finding, refusal);
        // Nothing was replaced, and what runs still serves as before.
        EXPECT_EQ(childrenOf(d.pid()), before);
        EXPECT_TRUE(accepts(d, uint8_t(30 + refused)));
        if (c.removeClients) std::filesystem::rename(clients + ".away", clients);
    }
    EXPECT_EQ(countOf(d.serverLog(), "Nanny got SIGHUP"), 0u);
    // The trace is still on: the stray word did not turn it off.
    EXPECT_NE(d.serverLog().find("id 32 Access-Request(1) user \"someone\": answered"),
              std::string::npos);

    // Mended, with one bad line in the clients file: that line is a warning, the reload taken.
    ASSERT_TRUE(waitFor([&] { return childrenWaiting(d.pid(), 2); }, 20s));
    const std::set<pid_t> before = childrenOf(d.pid());
    writeFile(cf, started);
    writeFile(clients,
              "127.0.0.1   localhost   0   loopback   xyzzy5461   Y   Y   0\n10.0.0.9 nas-9 0 "
              "name-9\n");
    kill(d.pid(), SIGHUP);
    ASSERT_TRUE(waitFor([&] { return countOf(d.serverLog(), "Nanny got SIGHUP") == 1; }, 20s))
        << d.serverLog();
    EXPECT_EQ(countOf(d.serverLog(), "Reload refused: "), refused);
    EXPECT_NE(d.serverLog().find("[300] FileClients::load Bad NAS entry missing secret "
                                 "[10.0.0.9] (clients line 2)\n"),
              std::string::npos)
        << d.serverLog();
    EXPECT_TRUE(waitFor([&] { return childrenReplaced(d.pid(), before, 2); }, 20s));
    EXPECT_TRUE(accepts(d, 50));
}

// The automatic refresh starts each serving process anew: not when one could not start.
TEST(OperatorReload, RefreshThatCannotStartAProcessKeepsTheRunningOne) {
    Daemon d("operator-refresh");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "200");
    d.set("kids", "1");
    d.set("refresh-interval", "3s");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log");
    // After a whole refresh the next one is at least 3 seconds away.
    ASSERT_TRUE(waitFor(
        [&] {
            return d.serverLog().find("Finished automatic server refresh.") != std::string::npos;
        },
        30s))
        << d.serverLog();
    ASSERT_TRUE(waitFor([&] { return childrenWaiting(d.pid(), 1); }, 10s));
    ASSERT_TRUE(accepts(d, 1));
    const std::set<pid_t> before = childrenOf(d.pid());
    const std::string clients = d.raddb() + "/clients";
    std::filesystem::rename(clients, clients + ".away");
    const std::string notDone =
        "[400] Automatic server refresh not done: a serving process could not start (status 4); "
        "the serving processes keep running as they are.";
    ASSERT_TRUE(waitFor([&] { return d.serverLog().find(notDone) != std::string::npos; }, 30s))
        << d.serverLog();
    EXPECT_EQ(childrenOf(d.pid()), before);
    std::filesystem::rename(clients + ".away", clients);
    EXPECT_TRUE(accepts(d, 2));
}

// ---------------------------------------------------------------------------------------------
// One line per request, and the faults that cost one, at the installed level.

namespace {

// An Accounting-Request signed as RFC 2866 says.
std::string accountingRequest(uint8_t id, const std::string& user, const std::string& secret) {
    Datagram dg;
    dg.code = 4;
    dg.id = id;
    dg.authenticator = std::string(16, '\0');
    dg.attr(1, user).attrInt(40, 1).attr(44, "s-" + std::to_string(id));
    std::string bytes = dg.bytes();
    bytes.replace(4, 16, md5(bytes + secret));
    return bytes;
}

// The subscribers of these tests in the shared SQLite store: one active, one inactive.
void operatorSubscribers(Daemon& d) {
    SharedStores& shared = SharedStores::get();
    shared.once("operator-sqlite", [&] {
        radtest::OdbcSession s(shared.sqlite().dsn());
        s.exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('71', 'OPSNET')");
        for (const auto& [id, name, status] :
             {std::tuple{"7181", "OPS-ACTIVE", 0}, std::tuple{"7182", "OPS-GONE", 3}}) {
            s.exec(
                "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
                "AUTH_ATTR_ID, NUM_CONCURRENT_SESSIONS, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) "
                "VALUES (?, ?, '71', ?, ?, '1', 0, NULL, 'R')",
                {radtest::SqlParam::text(id), radtest::SqlParam::text(name),
                 radtest::SqlParam::binary("pw-7"), radtest::SqlParam::integer(status)});
        }
    });
    d.set("database", "sqv");
    d.set("db-service", shared.sqlite().dsn());
    d.set("default-realm", "OPSNET");
}

}  // namespace

RAD_SUITE_LABELS(OperatorTrace, "daemon");

TEST(OperatorTrace, EachRequestGetsOneLineWithNasIdentifierUserAndOutcome) {
    Daemon d("operator-trace");
    operatorSubscribers(d);
    d.set("debug-level", "200");  // as installed
    // A realm forwarded to a remote server that never answers.
    const int remotePort = freeUdpPort();
    const int remote = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in ra = daemonAddress(remotePort);
    ASSERT_EQ(bind(remote, reinterpret_cast<sockaddr*>(&ra), sizeof ra), 0);
    d.proxylist("FAR.NET 127.0.0.1 " + std::to_string(remotePort) + " " +
                std::to_string(remotePort) + " far-secret\n");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log") << d.serverLog();
    const std::string secret = "xyzzy5461";

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = daemonAddress(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    const std::string nas = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));

    struct Case {
        std::string datagram;
        std::string line;  // after "Request from <nas> "
    };
    auto access = [&](uint8_t id, const std::string& user, const std::string& password) {
        Datagram dg;
        dg.id = id;
        dg.authenticator = std::string(15, '\x11') + char(id);
        dg.attr(1, user).password(password, secret);
        return dg.bytes();
    };
    std::string badAccounting = accountingRequest(66, "ops-active", secret);
    badAccounting[5] ^= 1;
    // Two User-Names: the request is served and traced by the first.
    Datagram twoNames;
    twoNames.id = 68;
    twoNames.authenticator = std::string(15, '\x11') + char(68);
    twoNames.attr(1, "ops-active").attr(1, "nobody-here").password("pw-7", secret);
    const std::vector<Case> cases = {
        {access(61, "ops-active", "pw-7"),
         "id 61 Access-Request(1) user \"ops-active\": answered Access-Accept(2)"},
        {access(62, "ops-active", "wrong"),
         "id 62 Access-Request(1) user \"ops-active\": answered Access-Reject(3) (wrong password)"},
        {access(63, "nobody-here", "x"),
         "id 63 Access-Request(1) user \"nobody-here\": answered Access-Reject(3) (unknown "
         "subscriber)"},
        {access(64, "ops-gone", "pw-7"),
         "id 64 Access-Request(1) user \"ops-gone\": answered Access-Reject(3) (inactive "
         "subscriber)"},
        {access(65, "q\"uote\x01@FAR.NET", "x"),
         "id 65 Access-Request(1) user \"q\\x22uote\\x01@FAR.NET\": proxied to 127.0.0.1:" +
             std::to_string(remotePort)},
        {badAccounting,
         "id 66 Accounting-Request(4) user \"ops-active\": dropped (bad authenticator)"},
        {accountingRequest(67, "ops-active", secret),
         "id 67 Accounting-Request(4) user \"ops-active\": answered Accounting-Response(5)"},
        {twoNames.bytes(),
         "id 68 Access-Request(1) user \"ops-active\": answered Access-Accept(2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        sendToDaemon(fd, d.port(), c.datagram);
        const std::string want = "[200] Request from " + nas + " " + c.line + "\n";
        EXPECT_TRUE(waitFor([&] { return d.serverLog().find(want) != std::string::npos; }, 10s))
            << want
            << d.serverLog().substr(d.serverLog().size() > 6000 ? d.serverLog().size() - 6000 : 0);
        EXPECT_EQ(countOf(d.serverLog(), "Request from " + nas + " " + c.line.substr(0, 6)), 1u);
    }
    // The reason goes to the log only: a reject carries no text of it.
    const auto reply = exchange(d.port(), access(70, "ops-active", "wrong"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(replyAttributes(*reply).count(18), 0u);
    // The reject texts of before are still there.
    EXPECT_NE(d.serverLog().find("REJECT:Invalid password or bad shared secret"),
              std::string::npos);
    EXPECT_NE(d.serverLog().find("REJECT:Username length is 0, user invalid or inactive."),
              std::string::npos);
    close(fd);
    close(remote);
}

// An accept leaves no line without "trace-reply" or "log-all-packets" (a refusal does: see
// DefaultLevelShowsEachRefusalOnceAndBoundsFloods).
TEST(OperatorTrace, NoAcceptLineWithoutTraceReplyOrLogAllPackets) {
    Daemon d("operator-notrace");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("trace-reply", "no");
    d.set("debug-level", "100");
    ASSERT_TRUE(d.start());
    Datagram dg;
    dg.id = 9;
    dg.attr(1, "someone").password("pw", "xyzzy5461");
    const auto reply = exchange(d.port(), dg.bytes());
    ASSERT_TRUE(reply);
    EXPECT_EQ(uint8_t((*reply)[0]), 2);
    d.stop();
    // Only the accepted request is looked for: the fixture's readiness probe is refused, and a
    // refusal is logged, whatever Identifier it happens to take.
    EXPECT_EQ(d.serverLog().find("id 9 Access-Request(1) user \"someone\""), std::string::npos)
        << d.serverLog();
}

RAD_SUITE_LABELS(OperatorFaults, "daemon");

// Each fault that costs a request or a process shows at a level the installed configuration
// (debug-level 200) logs; here at 300, so none may be below a warning.
TEST(OperatorFaults, LostProcessUnansweredRequestAndBadRemoteAnswerAreWarningsOrErrors) {
    Daemon d("operator-faults");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "300");
    // Opened at start; every line written to it fails (a full disk).
    d.set("accounting-log-file", "/dev/full");
    const int remotePort = freeUdpPort();
    const int remote = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in ra = daemonAddress(remotePort);
    ASSERT_EQ(bind(remote, reinterpret_cast<sockaddr*>(&ra), sizeof ra), 0);
    d.proxylist("FAR.NET 127.0.0.1 " + std::to_string(remotePort) + " " +
                std::to_string(remotePort) + " far-secret\n");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log");
    auto logged = [&](const std::string& text) {
        return waitFor([&] { return d.serverLog().find(text) != std::string::npos; }, 15s);
    };

    // An Accounting-Request whose line cannot be written.
    exchange(d.port(), accountingRequest(21, "someone", "xyzzy5461"), 500);
    EXPECT_TRUE(logged(
        "[400] Accounting line could not be written, request from [127.0.0.1] not answered."))
        << d.serverLog();

    // An answer from the remote server that is not signed with the realm's secret.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    Datagram dg;
    dg.id = 22;
    dg.attr(1, "someone@FAR.NET").password("x", "xyzzy5461");
    sendToDaemon(fd, d.port(), dg.bytes());
    pollfd p{remote, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char buf[4096];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        recvfrom(remote, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    ASSERT_GE(n, 20);
    std::string answer(buf, size_t(n));
    answer[0] = 2;  // Access-Accept, with the request's authenticator left in place: unsigned
    sendto(remote, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    EXPECT_TRUE(
        logged("[300] Response packet with bad authenticator from remote server: 127.0.0.1"))
        << d.serverLog();

    // A serving process killed by a signal.
    pid_t child = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string children = readFile("/proc/" + std::to_string(d.pid()) + "/task/" +
                                                  std::to_string(d.pid()) + "/children");
            child = atoi(children.c_str());
            return child > 0;
        },
        10s));
    kill(child, SIGKILL);
    EXPECT_TRUE(logged("[400] pid " + std::to_string(child) + " exited because of signal 9."))
        << d.serverLog();
    close(fd);
    close(remote);
}

// At the installed level with the trace off: each refused or dropped request is one line, an
// accept none; the values in force once per start; a flood of what anyone can send is bounded.
TEST(OperatorTrace, DefaultLevelShowsEachRefusalOnceAndBoundsFloods) {
    Daemon d("operator-default");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("trace-reply", "no");
    d.set("debug-level", "200");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log");
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = daemonAddress(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    const std::string nas = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
    auto access = [](uint8_t id, const std::string& user, const std::string& password,
                     const std::string& secret) {
        Datagram dg;
        dg.id = id;
        dg.authenticator = std::string(15, '\x22') + char(id);
        dg.attr(1, user).password(password, secret);
        return dg.bytes();
    };
    std::string badAccounting = accountingRequest(75, "someone", "xyzzy5461");
    badAccounting[5] ^= 1;
    struct Case {
        std::string datagram;
        std::string line;  // after "Request from <nas> "; empty: none
    } cases[] = {
        {access(71, "someone", "pw", "xyzzy5461"), ""},
        {access(72, "someone", "wrong", "xyzzy5461"),
         "id 72 Access-Request(1) user \"someone\": answered Access-Reject(3) (wrong password)\n"},
        {access(73, "nobody", "x", "xyzzy5461"),
         "id 73 Access-Request(1) user \"nobody\": answered Access-Reject(3) (unknown "
         "subscriber)\n"},
        {access(74, "someone", "pw", "not-the-secret"),
         "id 74 Access-Request(1) user \"someone\": answered Access-Reject(3) (wrong password; "
         "the decoded password is not printable: the shared secret may be wrong)\n"},
        {badAccounting,
         "id 75 Accounting-Request(4) user \"someone\": dropped (bad authenticator)\n"},
        {accountingRequest(76, "someone", "xyzzy5461"), ""},
    };
    for (const Case& c : cases) {
        sendToDaemon(fd, d.port(), c.datagram);
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) == 1) (void)recv(fd, buf, sizeof buf, 0);
    }
    // Every datagram above was answered or dropped once its line would be there: the last
    // refusal's line marks the end.
    ASSERT_TRUE(
        waitFor([&] { return d.serverLog().find(cases[4].line) != std::string::npos; }, 10s))
        << d.serverLog();
    for (const Case& c : cases) {
        if (c.line.empty()) continue;
        SCOPED_TRACE(c.line);
        EXPECT_EQ(countOf(d.serverLog(), "[200] Request from " + nas + " " + c.line), 1u)
            << d.serverLog();
    }
    EXPECT_EQ(countOf(d.serverLog(), "Request from " + nas + " "), 4u) << d.serverLog();
    EXPECT_EQ(countOf(d.serverLog(), "Resource List"), 1u);

    // A flood from a sender no clients line names: a line a second per sender and process,
    // and the next one counts what was left out.
    const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &other.sin_addr);
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    const auto floodStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)
        sendToDaemon(stranger, d.port(), access(uint8_t(i), "x", "x", "y"));
    const auto floodSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now() - floodStart)
                                  .count();
    EXPECT_TRUE(waitFor(
        [&] {
            for (int i = 0; i < 2; ++i)
                sendToDaemon(stranger, d.port(), access(uint8_t(i), "x", "x", "y"));
            return d.serverLog().find("more from this sender left out since its last line") !=
                   std::string::npos;
        },
        15s))
        << d.serverLog();
    // The last probes may still be in the processes: wait until both logs have seen the same
    // drops, and count them from that one pair of reads.
    std::string log;
    size_t catalogued = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            log = d.serverLog();
            catalogued = countOf(d.catalogueLog(), "Packet from unknown nas: 127.0.0.3");
            return countOf(log, "[200] Request from 127.0.0.3:") == catalogued;
        },
        10s))
        << log;
    // Two processes, each at most one line a second (and one more for the second the flood
    // began in), and a few for the probing after it. One line a datagram at the installed
    // level; the catalogue has as many.
    const size_t dropped = countOf(log, "[200] Request from 127.0.0.3:");
    EXPECT_LE(dropped, size_t(2 * (floodSeconds + 2)) + 40u);
    EXPECT_LT(dropped, 100u);
    EXPECT_EQ(dropped, countOf(log, "dropped (unknown NAS"));
    EXPECT_EQ(countOf(log, "Packet from unknown nas [127.0.0.3]"), 0u) << log;
    EXPECT_EQ(catalogued, dropped);
    close(stranger);
    close(fd);
}

// A datagram from a NAS nobody knows is dropped unread, yet its header and a well-formed
// User-Name need no secret: the trace line names them, reading nothing past what arrived.
TEST(OperatorTrace, DroppedDatagramNamesWhatItsOctetsSay) {
    Daemon d("operator-trace-drop");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "200");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log");
    auto socketOn = [](const char* address) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, address, &me.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
        socklen_t len = sizeof me;
        getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
        return std::pair{fd, std::string(address) + ":" + std::to_string(ntohs(me.sin_port))};
    };
    const auto [stranger, strangerName] = socketOn("127.0.0.2");
    const auto [nas, nasName] = socketOn("127.0.0.1");
    auto access = [](uint8_t id, const std::string& user) {
        Datagram dg;
        dg.id = id;
        dg.attr(1, user).password("x", "whatever");
        return dg.bytes();
    };
    std::string tooLong = access(43, "someone");  // says more octets than arrived
    tooLong[2] = 0x01;
    std::string overrun = access(44, "someone");  // an attribute running past the length
    overrun[21] = char(0xf0);
    std::string fromNas = access(46, "someone");
    fromNas[3] = char(fromNas.size() + 1);
    // Several User-Names: the first one names the request, also an empty one.
    auto named = [](uint8_t id, const std::string& first, const std::string& second) {
        Datagram dg;
        dg.id = id;
        dg.attr(1, first).attr(1, second).password("x", "whatever");
        return dg.bytes();
    };
    struct Case {
        int fd;
        std::string from;
        std::string datagram;
        std::string line;  // after "Request from <from>"
    } cases[] = {
        {stranger, strangerName, access(41, "q\"uote\x01"),
         " id 41 Access-Request(1) user \"q\\x22uote\\x01\": dropped (unknown NAS)"},
        {stranger, strangerName,
         std::string(1, '\x04') + std::string(1, '\x2a') + std::string("\x00\x14", 2) +
             std::string(16, '\0'),
         " id 42 Accounting-Request(4) user \"\": dropped (unknown NAS)"},
        {stranger, strangerName, tooLong, " id 43: dropped (unknown NAS)"},
        {stranger, strangerName, overrun, " id 44: dropped (unknown NAS)"},
        {stranger, strangerName, std::string("\x01\x2d\x00\x14\x00", 5), ": dropped (unknown NAS)"},
        {nas, nasName, fromNas, " id 46: dropped (malformed datagram)"},
        {stranger, strangerName, named(47, "first-of-two", "second-of-two"),
         " id 47 Access-Request(1) user \"first-of-two\": dropped (unknown NAS)"},
        {stranger, strangerName, named(48, "", "second-of-two"),
         " id 48 Access-Request(1) user \"\": dropped (unknown NAS)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        sendToDaemon(c.fd, d.port(), c.datagram);
        const std::string want = "[200] Request from " + c.from + c.line + "\n";
        EXPECT_TRUE(waitFor([&] { return d.serverLog().find(want) != std::string::npos; }, 10s))
            << want
            << d.serverLog().substr(d.serverLog().size() > 4000 ? d.serverLog().size() - 4000 : 0);
    }
    close(stranger);
    close(nas);
}

// A remote server's answer signed right but sent from a port no request went to is dropped,
// and the log says that, not only "bad authenticator".
TEST(OperatorFaults, RemoteAnswerFromAnotherPortIsDroppedWithItsReason) {
    Daemon d("operator-proxy-port");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "300");
    const int remotePort = freeUdpPort();
    const int remote = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in ra = daemonAddress(remotePort);
    ASSERT_EQ(bind(remote, reinterpret_cast<sockaddr*>(&ra), sizeof ra), 0);
    const int stray = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = daemonAddress(0);
    ASSERT_EQ(bind(stray, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t saLen = sizeof sa;
    getsockname(stray, reinterpret_cast<sockaddr*>(&sa), &saLen);
    d.proxylist("FAR.NET 127.0.0.1 " + std::to_string(remotePort) + " " +
                std::to_string(remotePort) + " far-secret\n");
    ASSERT_TRUE(d.start()) << readFile(d.dir() + "/stdout.log");

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = daemonAddress(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    Datagram dg;
    dg.id = 23;
    dg.attr(1, "someone@FAR.NET").password("x", "xyzzy5461");
    sendToDaemon(fd, d.port(), dg.bytes());
    pollfd p{remote, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char buf[4096];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        recvfrom(remote, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    ASSERT_GE(n, 20);
    // An Access-Accept signed with the realm's secret over the forwarded request's
    // authenticator, carrying its attributes (the Proxy-State among them) back.
    std::string answer(buf, size_t(n));
    answer[0] = 2;
    // The forward's Message-Authenticator, first, made anew for the answer.
    ASSERT_EQ(uint8_t(answer[20]), 80);
    answer.replace(22, 16,
                   testsupport::messageAuthenticatorOf(answer, 22, answer.substr(4, 16),
                                                       "far-secret"));
    answer.replace(4, 16, md5(answer + "far-secret"));

    sendto(stray, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    const std::string want =
        "[300] Response packet with bad authenticator from remote server: 127.0.0.1 port " +
        std::to_string(ntohs(sa.sin_port)) + " (code 2, id " + std::to_string(uint8_t(answer[1])) +
        ") dropped: it came from an address and port no request was forwarded to "
        "(the request went to 127.0.0.1 port " +
        std::to_string(remotePort) + ")\n";
    EXPECT_TRUE(waitFor([&] { return d.serverLog().find(want) != std::string::npos; }, 15s))
        << want << d.serverLog();
    pollfd none{fd, POLLIN, 0};
    EXPECT_EQ(poll(&none, 1, 300), 0) << "the NAS got an answer from the wrong port relayed";

    // The same answer from where the request went is relayed: the signature was right.
    sendto(remote, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    pollfd relayed{fd, POLLIN, 0};
    ASSERT_EQ(poll(&relayed, 1, 10000), 1);
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    ASSERT_GE(got, 20);
    EXPECT_EQ(uint8_t(buf[0]), 2);
    EXPECT_EQ(uint8_t(buf[1]), 23);
    close(fd);
    close(stray);
    close(remote);
}

// A detached daemon's standard output is the null device unless the start logged to it: a
// reload that moves the server log there would lose every line, so it is refused.
TEST(OperatorReload, ServerLogOnStandardOutputAfterDetachingIsRefused) {
    StartDir s;
    s.config("");
    const auto run =
        testsupport::runRadiusd(s.dir.path(), {"-C", s.dir.file("radiusd.cf")}, {}, 30s);
    ASSERT_TRUE(run.ended);
    ASSERT_EQ(run.status, 0) << run.err;
    const pid_t pid = atoi(readFile(s.pidFile()).c_str());
    ASSERT_GT(pid, 1);
    s.config("log-file: cout\n");
    kill(pid, SIGHUP);
    const std::string refused =
        "[400] Reload refused: log-file cout cannot be written: standard output is the null "
        "device since the daemon detached; the server log would be lost.";
    EXPECT_TRUE(waitFor(
        [&] { return readFile(s.dir.file("server.log")).find(refused) != std::string::npos; }, 20s))
        << readFile(s.dir.file("server.log"));
    kill(pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }, 20s));
}
