// What an operator sees: each command line or configuration through the real binary with its
// exit status, whether anything started (pid file, port) and what standard error says; and,
// at the installed log level, one line per request and the faults that cost a request.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
        {"--dump-resources keeps status 1",
         {"--dump-resources"},
         "",
         1,
         false,
         {},
         "Resource List"},
        {"kids: abc",
         {},
         "kids: abc\n",
         0,
         true,
         {"radiusd: Configuration key kids has value \"abc\", which is not a whole number from 0 "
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
        {"debug-level: abc",
         {},
         "debug-level: abc\n",
         0,
         true,
         {"key debug-level has value \"abc\", which is not a whole number from 0 to 1000; using "
          "1"}},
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
        {"an empty value",
         {"-Skids:"},
         "",
         0,
         true,
         {"radiusd: Configuration key kids has value \"\", which is not a whole number from 0 to "
          "4096; "
          "using 5\n"}},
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
    struct Case {
        std::string entry;
        std::string line;
    } cases[] = {
        {"port: " + other, "[300] Configuration key port changed from \"" + port + "\" to \"" +
                               other + "\" by the reload, which cannot apply it"},
        {"ip-address: 127.0.0.5",
         "[300] Configuration key ip-address changed from \"127.0.0.1\" to "
         "\"127.0.0.5\" by the reload, which cannot apply it"},
        {"port: 99999",
         "[300] Configuration key port has value \"99999\", which is not a whole number "
         "from 0 to 65535"},
        {"daemon: yess",
         "[300] Configuration key daemon has value \"yess\", which is not one of y t yes "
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

TEST(OperatorTrace, NoLineWithoutTraceReplyOrLogAllPackets) {
    Daemon d("operator-notrace");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("trace-reply", "no");
    d.set("debug-level", "100");
    ASSERT_TRUE(d.start());
    Datagram dg;
    dg.id = 9;
    dg.attr(1, "someone").password("x", "xyzzy5461");
    exchange(d.port(), dg.bytes());
    d.stop();
    EXPECT_EQ(d.serverLog().find("Request from "), std::string::npos) << d.serverLog();
}

// Each fault that costs a request or a process shows at a level the installed configuration
// (debug-level 200) logs; here at 300, so none may be below a warning.
TEST(OperatorFaults,
     LostProcessUnansweredRequestMissingRoutineAndBadRemoteAnswerAreWarningsOrErrors) {
    Daemon d("operator-faults");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "300");
    d.set("accounting-log-file", d.dir() + "/no-such-dir/accounting.log");
    d.set("auth-exit-dll-name", "libm.so.6");
    d.set("auth-exit-function-name", "no_such_routine");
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

    // A routine that cannot be found (the readiness probe already called the auth exit).
    EXPECT_TRUE(logged("[400] Unable to load function: no_such_routine")) << d.serverLog();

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
