// The framework as real processes: the test daemon serves echo datagrams on 127.0.0.1 and is
// driven with real signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "server_support.h"

using namespace srvtest;
using namespace std::chrono_literals;

namespace {
// One echo reply split into parts. It holds the pid of the process that answered, the marker word
// (the RAD_TEST_MARKER value, or "-" when unset) and the rest of the text unchanged.
struct Answer {
    pid_t pid = 0;
    std::string marker;
    std::string payload;
};

// The pid and marker are read as whitespace-separated words. The payload is everything after the
// second space, so spaces inside it survive. For example, "4242 kept request-7" gives pid 4242,
// marker "kept" and payload "request-7". Text with fewer than two spaces leaves the payload empty.
Answer parse(const std::string& text) {
    Answer a;
    std::istringstream in(text);
    long pid = 0;
    in >> pid >> a.marker;
    a.pid = static_cast<pid_t>(pid);
    // If there is no first space, npos + 1 wraps to 0 and this search starts from the beginning.
    // It then finds no space either, so the payload stays empty.
    size_t at = text.find(' ', text.find(' ') + 1);
    if (at != std::string::npos) a.payload = text.substr(at + 1);
    return a;
}

// Turns a pid list into a set so membership tests are cheap and repeated pids collapse.
std::set<pid_t> asSet(const std::vector<pid_t>& v) { return {v.begin(), v.end()}; }

// atoi stops at the first non-digit, so a trailing newline in the pid file does no harm. Text that
// does not start with a number gives 0.
pid_t pidFromFile(const std::string& path) { return atoi(readFile(path).c_str()); }
}  // namespace

// Uses the same label string that the Daemon constructor hands to testsupport::requireLabel.
RAD_SUITE_LABELS(ServerDaemon, "daemon");

// Three pre-forked children must share 300 datagrams so that each payload gets exactly one answer,
// and each answer must come from one of those children. The marker variable passed in the
// environment must still be readable after the process title was rewritten.
TEST(ServerDaemon, PreForkedChildrenAnswerEveryDatagramExactlyOnce) {
    TempDir dir;
    // "-k 3" asks for three children. "-b" is present in every test that expects the launched
    // process itself to be the supervisor. PortInUseMakesTheStartFail drops it to get the detached
    // start.
    Daemon d(dir, "echo", {"-b", "-k", "3"}, {"RAD_TEST_MARKER=kept"});
    // Waiting for exactly three idle titles before taking the snapshot ensures that no child is
    // still being forked when the set of children is recorded.
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 3)) << d.log();
    std::set<pid_t> children = asSet(childrenOf(d.pid()));

    std::vector<std::string> payloads;
    for (int i = 0; i < 300; ++i) payloads.push_back("request-" + std::to_string(i));
    // exchange returns each distinct reply text with the number of times it arrived.
    auto answers = exchange(d.port(), payloads);

    std::map<std::string, int> perPayload;
    for (auto& [text, times] : answers) {
        Answer a = parse(text);
        // Summing per payload means that a duplicated answer shows up as 2 and a lost one as 0.
        perPayload[a.payload] += times;
        // In pre-fork mode the supervisor itself must never answer, so any pid outside the child
        // snapshot fails.
        EXPECT_TRUE(children.count(a.pid)) << "answered by " << a.pid << ", not a child";
        EXPECT_EQ(a.marker, "kept") << "the environment did not survive the process title";
    }
    for (const std::string& p : payloads) EXPECT_EQ(perPayload[p], 1) << p;
    // Equal sizes also rule out answers to payloads that were never sent.
    EXPECT_EQ(perPayload.size(), payloads.size());

    // The pid file names the supervisor; each child ran the init hook once.
    EXPECT_EQ(pidFromFile(d.pidFile()), d.pid());
    // Exactly one init line per child pid shows that the hook runs once at child start-up, not
    // once per datagram.
    for (pid_t c : children) EXPECT_EQ(countOf(d.log(), "init hook in " + std::to_string(c)), 1u);

    kill(d.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 10s)) << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string log = d.log();
    // The bind line must name the port that the Daemon constructor passed with -p.
    EXPECT_NE(log.find("Binding to 127.0.0.1:" + std::to_string(d.port())), std::string::npos);
    EXPECT_NE(log.find("3 child processes wanted."), std::string::npos);
    EXPECT_NE(log.find("Have no child processes and don't want any.  Exiting."), std::string::npos);
    EXPECT_NE(log.find("testd Server Exiting."), std::string::npos);
}

// SIGTERM to an idle supervisor must stop every child cleanly with status 0, run each fini hook
// and delete the pid file.
TEST(ServerDaemon, SigtermStopsIdleDaemonAndRemovesPidFile) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "2"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 2)) << d.log();
    // The pid file must exist while the daemon runs; the later check that it is gone then proves
    // that shutdown removed it.
    ASSERT_TRUE(fileExists(d.pidFile()));
    std::vector<pid_t> children = childrenOf(d.pid());

    // Idle children block waiting for a datagram; none comes, yet they must go at once.
    kill(d.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 5s)) << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The pid file is removed on a graceful stop.
    EXPECT_FALSE(fileExists(d.pidFile()));
    std::string log = d.log();
    EXPECT_NE(log.find("Nanny got SIGTERM.  Shutting down gracefully."), std::string::npos);
    // Each child is identified by its pid in the supervisor's exit report and in its own fini
    // line.
    for (pid_t c : children) {
        EXPECT_NE(log.find("pid " + std::to_string(c) + " exited with status 0."),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("fini hook in " + std::to_string(c)), std::string::npos);
    }
    EXPECT_GE(countOf(log, "Got SIGTERM.  Will exit when able."), 3u);  // supervisor and both
}

// A child that is in the middle of a 700 ms handler when SIGTERM arrives must still send its reply
// before the daemon exits.
TEST(ServerDaemon, SigtermLetsARunningHandlerFinish) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "1"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 1)) << d.log();
    pid_t child = childrenOf(d.pid()).at(0);

    // The socket is left unbound; the first sendto binds it to an ephemeral port, which is where
    // the reply comes back.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    std::string req = "sleep:700";
    sendToLoopback(s, d.port(), req);
    // Waiting for the "Processing packet" title makes sure the signal lands inside the handler,
    // not before the datagram has been read.
    ASSERT_TRUE(
        waitFor([&] { return processTitle(child) == "testd-session: Processing packet ..."; }, 5s));
    kill(d.pid(), SIGTERM);
    // The 10 s receive timeout keeps recv from blocking forever. On timeout recv returns -1, and
    // the assertion below fails.
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    close(s);
    ASSERT_GT(n, 0) << "the handler was cut short";
    // The echoed payload must be the full "sleep:700" request.
    EXPECT_EQ(parse(std::string(buf, static_cast<size_t>(n))).payload, req);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 10s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The child count comes from the config file because no -k is given. After SIGHUP the daemon
// rereads it and runs two fresh children instead of the old three.
TEST(ServerDaemon, SighupRestartsChildrenWithTheNewConfiguration) {
    TempDir dir;
    writeFile(dir.file("testd.cf"), "kids: 3\n");
    Daemon d(dir, "echo", {"-b"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 3)) << d.log();
    std::set<pid_t> before = asSet(childrenOf(d.pid()));

    // The configuration is rewritten before the signal, so the reload reads the new count.
    writeFile(dir.file("testd.cf"), "kids: 2\n");
    kill(d.pid(), SIGHUP);
    // The manager's reload notice comes before the nanny's respawn notice, so the two waits are
    // done in that order.
    ASSERT_TRUE(d.waitLog("ServerMgr got SIGHUP.  Reloading configuration.")) << d.log();
    ASSERT_TRUE(d.waitLog("Nanny got SIGHUP.  Respawning children."));
    // The check succeeds only when exactly two children exist and none of them is a pre-reload
    // pid. This proves that every old child was replaced, not just that the count dropped.
    ASSERT_TRUE(waitFor(
        [&] {
            std::set<pid_t> now = asSet(childrenOf(d.pid()));
            if (now.size() != 2) return false;
            for (pid_t p : now)
                if (before.count(p)) return false;
            return true;
        },
        15s))
        << d.log();
    // Status 0 for each old child shows that they were stopped gracefully, not killed.
    for (pid_t p : before)
        EXPECT_TRUE(d.waitLog("pid " + std::to_string(p) + " exited with status 0."));
    EXPECT_FALSE(ask(d.port(), "after-reload").empty());
}

// With no -o, the log path comes from the configuration. After SIGHUP, the manager's notice is
// still written to the first file, while the nanny's notice and the new child's init line land
// only in the second file.
TEST(ServerDaemon, SighupSwitchesLogFile) {
    TempDir dir;
    const std::string first = dir.file("first.log");
    const std::string second = dir.file("second.log");
    writeFile(dir.file("testd.cf"), "log-file: " + first + "\n");
    // No -o on the command line here: the log file comes from the configuration file.
    Daemon d(dir, "echo", {"-b", "-k", "1"}, {}, false);
    // Waiting for the single child's init line confirms that the first file is in use before the
    // configuration changes.
    ASSERT_TRUE(waitFor([&] { return countOf(readFile(first), "init hook in") == 1; }, 15s))
        << readFile(first) << d.log();
    writeFile(dir.file("testd.cf"), "log-file: " + second + "\n");
    kill(d.pid(), SIGHUP);
    ASSERT_TRUE(waitFor([&] { return countOf(readFile(second), "init hook in") == 1; }, 15s))
        << readFile(first) << "----\n"
        << readFile(second);
    EXPECT_NE(readFile(first).find("ServerMgr got SIGHUP.  Reloading configuration."),
              std::string::npos);
    EXPECT_NE(readFile(second).find("Nanny got SIGHUP.  Respawning children."), std::string::npos);
    // The manager's notice must not appear in the second file; this pins the switch to between the
    // two notices.
    EXPECT_EQ(readFile(second).find("ServerMgr got SIGHUP"), std::string::npos);
}

// SIGINT must end the supervisor at once with status 0 even while both children sit in 60 s
// handlers. The children are SIGKILLed rather than allowed to finish.
TEST(ServerDaemon, SigintKillsBusyChildrenAtOnce) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "2"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 2)) << d.log();
    std::vector<pid_t> children = childrenOf(d.pid());

    // Both children busy for a long time.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // Two long requests, one per child, leave no idle child.
    for (int i = 0; i < 2; ++i) sendToLoopback(s, d.port(), "sleep:60000");
    // The socket can be closed right away because no replies are expected.
    close(s);
    ASSERT_TRUE(waitFor(
        [&] {
            for (pid_t c : children)
                if (processTitle(c) != "testd-session: Processing packet ...") return false;
            return true;
        },
        5s));

    kill(d.pid(), SIGINT);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 5s)) << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(d.log().find("Nanny got SIGINT.  Shutting down NOW!"), std::string::npos);
    // The children come back to this process (subreaper) killed by SIGKILL.
    for (pid_t c : children) {
        int st = 0;
        // These are not this process's own children; they can be waited for here only because the
        // subreaper setting made them orphans of this process.
        ASSERT_TRUE(waitExit(c, &st, 5s)) << "child " << c << " still running";
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    }
}

// Once SIGTERM has begun a stop, a later SIGHUP must not reload and a later SIGALRM must not start
// a refresh. No new child may be started either.
TEST(ServerDaemon, SighupAndSigalrmAfterSigtermAreIgnored) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "1"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 1)) << d.log();
    pid_t child = childrenOf(d.pid()).at(0);
    // A first round trip proves the child is serving before it is made busy.
    std::string r = ask(d.port(), "warm-up");
    ASSERT_FALSE(r.empty());
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // The 1.5 s handler keeps the daemon in its stopping state long enough for the later signals
    // to arrive during it.
    sendToLoopback(s, d.port(), "sleep:1500");
    close(s);
    ASSERT_TRUE(
        waitFor([&] { return processTitle(child) == "testd-session: Processing packet ..."; }, 5s));

    kill(d.pid(), SIGTERM);
    // Waiting for the SIGTERM log line guarantees that SIGHUP and SIGALRM are delivered after the
    // stop has begun.
    ASSERT_TRUE(d.waitLog("Nanny got SIGTERM."));
    kill(d.pid(), SIGHUP);
    kill(d.pid(), SIGALRM);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 10s)) << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string log = d.log();
    EXPECT_EQ(log.find("ServerMgr got SIGHUP"), std::string::npos) << log;
    EXPECT_EQ(log.find("automatic server refresh"), std::string::npos) << log;
    // One init line in total means that only the original child was ever started.
    EXPECT_EQ(countOf(log, "init hook in"), 1u) << "a child was started while stopping";
}

// A SIGKILLed child must be reported with signal 9 and replaced, while the other child keeps
// running.
TEST(ServerDaemon, KilledChildIsLoggedWithItsSignalAndReplaced) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "2"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 2)) << d.log();
    std::vector<pid_t> before = childrenOf(d.pid());
    kill(before[0], SIGKILL);
    ASSERT_TRUE(d.waitLog("pid " + std::to_string(before[0]) + " exited because of signal 9."))
        << d.log();
    ASSERT_TRUE(waitFor(
        [&] {
            auto now = asSet(childrenOf(d.pid()));
            // The set must again hold two children: the killed pid gone and the untouched sibling
            // still there.
            return now.size() == 2 && !now.count(before[0]) && now.count(before[1]);
        },
        10s));
    EXPECT_TRUE(d.waitIdleChildren(d.pid(), 2));
    EXPECT_FALSE(ask(d.port(), "still-serving").empty());
}

// The catalogue log configured by nls-log-file must record the bind, the wanted child count and a
// child that a signal ended.
TEST(ServerDaemon, CatalogueLogRecordsTheChildsEnd) {
    TempDir dir;
    const std::string nls = dir.file("nls.log");
    writeFile(dir.file("testd.cf"), "nls-log-file: " + nls + "\n");
    Daemon d(dir, "echo", {"-b", "-k", "1"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 1)) << d.log();
    pid_t child = childrenOf(d.pid()).at(0);
    kill(child, SIGKILL);
    ASSERT_TRUE(waitFor(
        [&] {
            // The expected text has pid and signal number joined by "/", for example ".../1234/9"
            // for child 1234.
            return readFile(nls).find("Process exited because of signal.(pid/status):" +
                                      std::to_string(child) + "/9") != std::string::npos;
        },
        10s))
        << readFile(nls);
    std::string text = readFile(nls);
    // The catalogue format puts a space between the "/" and the port number.
    EXPECT_NE(text.find("Binding(IPString/Port):127.0.0.1/ " + std::to_string(d.port())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("child processes wanted: 1"), std::string::npos) << text;
}

// In failinit mode every child's init hook returns 3. The supervisor must log that code and keep
// replacing the child, without running the fini hook.
TEST(ServerDaemon, FailingInitHookEndsTheChildWithItsCode) {
    TempDir dir;
    Daemon d(dir, "failinit", {"-b", "-k", "1"});
    // Each child fails at once and is replaced; the code reaches the supervisor. A daemon that
    // could not start at all is told at once, not after the wait.
    ASSERT_TRUE(waitFor(
        [&] {
            // A zombie state for the supervisor means it has already exited while this process has
            // not yet reaped it, so the wait stops early instead of running the full 15 s.
            return countOf(d.log(), " exited with status 3.") >= 2 || processState(d.pid()) == 'Z';
        },
        15s));
    // At least two status-3 exits show that a replacement was started and failed too.
    ASSERT_GE(countOf(d.log(), " exited with status 3."), 2u) << "the daemon ended\n" << d.log();
    std::string log = d.log();
    EXPECT_EQ(log.find("fini hook in"), std::string::npos) << "fini ran after a failed init";
    // Even with children that keep failing, SIGTERM still ends the supervisor with status 0.
    kill(d.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 10s)) << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A "quit" payload makes the handler return 1. That child must then exit with status 1 and run its
// fini hook, and a new child with a different pid must take over.
TEST(ServerDaemon, HandlerResultEndsTheChildAndAReplacementServes) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "1"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 1)) << d.log();
    Answer first = parse(ask(d.port(), "quit"));
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(d.waitLog("pid " + std::to_string(first.pid) + " exited with status 1."))
        << d.log();
    EXPECT_TRUE(d.waitLog("fini hook in " + std::to_string(first.pid)));
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 1));
    Answer second = parse(ask(d.port(), "hello"));
    EXPECT_GT(second.pid, 0);
    EXPECT_NE(second.pid, first.pid);
}

TEST(ServerDaemon, PortInUseMakesTheStartFail) {
    // The same failure is checked with the daemon in the foreground and with the detached start.
    for (bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detached" : "in the foreground");
        TempDir dir;
        std::vector<std::string> args = {"-k", "1"};
        if (!detach) args.insert(args.begin(), "-b");
        // Hold the port the daemon will ask for.
        int port = freeUdpPort();
        int holder = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(port);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        args.push_back("-p");
        // The constructor has already passed a -p with its own port; this one comes later on the
        // command line.
        args.push_back(std::to_string(port));  // the later -p wins

        Daemon d(dir, "echo", args);
        int status = 0;
        ASSERT_TRUE(d.waitExit(&status, 15s)) << d.log();
        // Any non-zero exit status is accepted.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        EXPECT_NE(d.log().find("bind: Address already in use"), std::string::npos) << d.log();
        EXPECT_FALSE(fileExists(d.pidFile()));
        // The bind fails before the daemon ever reports how many children it wants.
        EXPECT_EQ(d.log().find("child processes wanted"), std::string::npos);
        // The holder is closed at the end of each round; the next round picks a new free port.
        close(holder);
    }
}

// Without -b the launched process exits 0 only once the detached daemon serves. The pid file then
// names a different process, and SIGTERM to that process stops it and removes the file.
TEST(ServerDaemon, DetachedDaemonReportsReadyAndStopsOnSigterm) {
    TempDir dir;
    Daemon d(dir, "echo", {"-k", "1"});
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 15s)) << d.log();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << d.log();
    // The launcher only ends once the daemon serves: the pid file is there already.
    ASSERT_TRUE(fileExists(d.pidFile()));
    pid_t daemon = pidFromFile(d.pidFile());
    ASSERT_GT(daemon, 0);
    // The pid file names the detached daemon, not the process that was launched.
    EXPECT_NE(daemon, d.pid());
    d.also(daemon);
    EXPECT_NE(d.log().find("Starting testd-session daemon."), std::string::npos);
    EXPECT_FALSE(ask(d.port(), "detached").empty());

    kill(daemon, SIGTERM);
    int st = 0;
    ASSERT_TRUE(waitExit(daemon, &st, 10s)) << d.log();  // reparented to this process
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_FALSE(fileExists(d.pidFile()));
}

// A child's /proc cmdline shows only its title. Because the title overwrote the original argument
// area, "-k" is no longer in it.
TEST(ServerDaemon, ProcessTitleShowsInProcCmdline) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "1"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 1)) << d.log();
    pid_t child = childrenOf(d.pid()).at(0);
    EXPECT_EQ(processTitle(child), "testd-session: waiting for packet...");
    // Only the title is left of the old command line.
    std::string raw = readFile("/proc/" + std::to_string(child) + "/cmdline");
    EXPECT_EQ(raw.find("-k"), std::string::npos);
}

// SIGALRM starts a refresh that replaces the single child. The old child exits with status 0, and
// a new pid then serves.
TEST(ServerDaemon, SigalrmRefreshesChildrenOneByOne) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "1"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 1)) << d.log();
    pid_t child = childrenOf(d.pid()).at(0);
    kill(d.pid(), SIGALRM);
    ASSERT_TRUE(d.waitLog("Starting automatic server refresh.")) << d.log();
    ASSERT_TRUE(d.waitLog("pid " + std::to_string(child) + " exited with status 0."));
    // The refresh can take a while, so the wait is up to 20 s for one occurrence of the finish
    // notice.
    ASSERT_TRUE(d.waitLog("Finished automatic server refresh.", 1, 20s)) << d.log();
    EXPECT_TRUE(waitFor(
        [&] {
            auto now = childrenOf(d.pid());
            return now.size() == 1 && now[0] != child;
        },
        10s));
    EXPECT_FALSE(ask(d.port(), "after-refresh").empty());
}

TEST(ServerDaemon, SingleModeCallsHandlerOnceWithStandardOutput) {
    TempDir dir;
    // Single mode runs the handler once without binding a socket.
    Daemon d(dir, "single", {"-d", "no"});
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 15s)) << d.log();
    // singleHandler returns 7, and runTestDaemon turns that into the exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    // len=0 and fd=1 show that the handler got an empty packet and standard output as its
    // descriptor.
    EXPECT_NE(readFile(d.stdoutFile()).find("single len=0 fd=1\n"), std::string::npos)
        << readFile(d.stdoutFile());
    EXPECT_FALSE(fileExists(d.pidFile()));
    EXPECT_EQ(d.log().find("Binding to"), std::string::npos);
}

// With "-k 0" there are no pre-forked children. Each datagram is served by a new child that exits
// afterwards and is reaped promptly.
TEST(ServerDaemon, DemandForkedModeForksOneChildPerDatagramAndReapsThem) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "0"});
    // No idle children exist to wait for, so the pid file is the sign that the daemon is ready.
    ASSERT_TRUE(waitFor([&] { return fileExists(d.pidFile()); }, 10s)) << d.log();
    std::set<pid_t> answeredBy;
    pid_t previous = 0;
    for (int i = 0; i < 10; ++i) {
        Answer a = parse(ask(d.port(), "demand-" + std::to_string(i)));
        ASSERT_GT(a.pid, 0) << i;
        EXPECT_EQ(a.payload, "demand-" + std::to_string(i));
        answeredBy.insert(a.pid);
        // The child ends after its datagram...
        EXPECT_TRUE(
            waitFor([&] { return processState(a.pid) == 'Z' || processState(a.pid) == '?'; }, 10s))
            << i;
        // ...and the one before it is reaped on the turn that forked this one, well before
        // the two seconds without traffic after which the loop reaps anyway.
        if (previous) {
            // processState returns '?' once /proc has no entry for the pid, which happens only
            // after the zombie has been reaped.
            EXPECT_TRUE(waitFor([&] { return processState(previous) == '?'; }, 1s))
                << "child " << i - 1 << " not reaped";
        }
        previous = a.pid;
    }
    // Ten distinct pids show that a separate child answered each datagram.
    EXPECT_EQ(answeredBy.size(), 10u);
    EXPECT_EQ(answeredBy.count(d.pid()), 0u);
    // No zombies linger: finished children are reaped while the daemon runs.
    EXPECT_TRUE(waitFor(
        [&] {
            for (pid_t c : childrenOf(d.pid()))
                if (processState(c) == 'Z') return false;
            return true;
        },
        10s));
    kill(d.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 10s)) << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fileExists(d.pidFile()));
}

// The check run: the values in force, and status 0 when nothing was found.
TEST(ServerDaemon, DumpResourcesPrintsAndExitsWithZeroWhenClean) {
    TempDir dir;
    // "-R" is the option that makes the daemon print its resource values and exit.
    Daemon d(dir, "echo", {"-R"});
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 15s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string out = readFile(d.stdoutFile());
    EXPECT_NE(out.find("port"), std::string::npos) << out;
    EXPECT_NE(out.find("refresh-interval"), std::string::npos) << out;
}
