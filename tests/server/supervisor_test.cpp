// The supervisor's process model through the running test daemon and real signals: refreshes
// that cannot outlive a stop, stops that end in bounded time, children that follow their
// supervisor, and the pid each process writes into the catalogue log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ServerMgr.h"
#include "UDPServerMgr.h"
#include "server_support.h"

using namespace srvtest;
using namespace std::chrono_literals;

namespace {
std::set<pid_t> asSet(const std::vector<pid_t>& v) { return {v.begin(), v.end()}; }

bool alive(pid_t pid) {
    char s = processState(pid);
    return s != '?' && s != 'Z';
}

// Whether the UDP port on 127.0.0.1 can be bound right now.
bool portFree(int port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(port);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

void send(int port, const std::string& payload) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sendToLoopback(s, port, payload);
    close(s);
}

// Targets of the descriptors a process holds ("socket:[...]", "/dev/null", ...).
std::vector<std::string> descriptorTargets(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    // Stepped with an error code: the process may end while its list is read.
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code gone;
        out.push_back(std::filesystem::read_symlink(it->path(), gone).string());
    }
    return out;
}

// The number of the system call the process is blocked in, -1 when it runs or is gone.
long systemCallOf(pid_t pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/syscall");
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return -1;
    return atol(text.c_str());
}

std::string target(pid_t pid, int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" +
                                             std::to_string(fd),
                                         ec)
        .string();
}

}  // namespace

RAD_SUITE_LABELS(Supervisor, "daemon");

TEST(Supervisor, StopDuringARefreshLeavesNoProcessAndFreesThePort) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "4"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 4)) << d.log();
    const std::vector<pid_t> children = childrenOf(d.pid());
    kill(d.pid(), SIGALRM);
    ASSERT_TRUE(d.waitLog("Starting automatic server refresh.")) << d.log();
    const pid_t refresh = writerOf(d.log(), "Starting automatic server refresh.");
    ASSERT_GT(refresh, 0) << d.log();
    ASSERT_NE(refresh, d.pid());
    // The refresh process does not serve: it holds no socket, the port least of all.
    for (const std::string& t : descriptorTargets(refresh))
        EXPECT_EQ(t.rfind("socket:", 0), std::string::npos) << t;

    kill(d.pid(), SIGTERM);
    int status = 0;
    // Sooner than the refresh's pause between two children would end by itself.
    ASSERT_TRUE(d.waitExit(&status, 3s)) << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Reaped by the supervisor before it ended: nothing is left and the port is free at once.
    EXPECT_FALSE(alive(refresh));
    for (pid_t c : children) EXPECT_FALSE(alive(c)) << c;
    EXPECT_TRUE(portFree(d.port()));
    EXPECT_FALSE(fileExists(d.pidFile()));
    std::string log = d.log();
    EXPECT_NE(log.find("pid " + std::to_string(refresh) + " exited with status 0."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("kill:"), std::string::npos) << log;
    // Stopped in its pause, the refresh never went on to the end.
    EXPECT_EQ(log.find("Finished automatic server refresh."), std::string::npos) << log;
    // "Server Exiting." is the last line.
    size_t exiting = log.find("testd Server Exiting.");
    ASSERT_NE(exiting, std::string::npos) << log;
    EXPECT_EQ(log.find('\n', exiting), log.size() - 1) << log.substr(exiting);

    // A new daemon binds the same port straight away.
    TempDir again;
    Daemon next(again, "echo", {"-b", "-k", "1", "-p", std::to_string(d.port())});
    ASSERT_TRUE(next.waitIdleChildren(next.pid(), 1)) << next.log();
    EXPECT_FALSE(ask(d.port(), "after-restart").empty());
}

TEST(Supervisor, ReloadOrImmediateStopEndsARefreshUnderWay) {
    struct Case {
        int signal;
        bool daemonStays;
        int refreshEnd;  // how the refresh process ends: exit code 0, or this signal
    } cases[] = {
        {SIGHUP, true, 0},
        {SIGINT, false, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        TempDir dir;
        Daemon d(dir, "echo", {"-b", "-k", "3"});
        ASSERT_TRUE(d.waitIdleChildren(d.pid(), 3)) << d.log();
        kill(d.pid(), SIGALRM);
        ASSERT_TRUE(d.waitLog("Starting automatic server refresh.")) << d.log();
        const pid_t refresh = writerOf(d.log(), "Starting automatic server refresh.");
        ASSERT_GT(refresh, 0);
        kill(d.pid(), c.signal);
        if (c.daemonStays) {
            // Reaped by the supervisor long before its next pause would be over.
            ASSERT_TRUE(
                d.waitLog("pid " + std::to_string(refresh) + " exited with status 0.", 1, 3s))
                << d.log();
            ASSERT_TRUE(d.waitIdleChildren(d.pid(), 3)) << d.log();
            EXPECT_FALSE(ask(d.port(), "after-reload").empty());
        } else {
            int status = 0;
            ASSERT_TRUE(d.waitExit(&status, 5s)) << d.log();
            int st = 0;
            ASSERT_TRUE(waitExit(refresh, &st, 3s)) << "the refresh process outlived the stop";
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.refreshEnd) << st;
        }
        EXPECT_EQ(d.log().find("Finished automatic server refresh."), std::string::npos) << d.log();
    }
}

// While a reload waits for its old children to end, the refresh timer starts no refresh (it
// would only pace out children that are being replaced anyway); once the reload is over it
// does again.
TEST(Supervisor, NoRefreshWhileReloading) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "2"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 2)) << d.log();
    const std::vector<pid_t> children = childrenOf(d.pid());
    // One child is busy for a minute and deaf to SIGTERM, which holds the reload open.
    send(d.port(), "sleep:60000");
    pid_t busy = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            for (pid_t c : children)
                if (processTitle(c) == "testd-session: Processing packet ...") busy = c;
            return busy != 0;
        },
        10s));
    kill(d.pid(), SIGHUP);
    ASSERT_TRUE(d.waitLog("Nanny got SIGHUP.  Respawning children.")) << d.log();
    kill(d.pid(), SIGALRM);
    ASSERT_TRUE(d.waitLog("No automatic server refresh while reloading.")) << d.log();
    EXPECT_EQ(d.log().find("Starting automatic server refresh."), std::string::npos) << d.log();
    EXPECT_TRUE(alive(busy));

    // The reload ends with the busy child; then the timer starts a refresh.
    kill(busy, SIGKILL);
    ASSERT_TRUE(waitFor(
        [&] {
            const std::vector<pid_t> now = childrenOf(d.pid());
            if (now.size() != 2) return false;
            for (pid_t p : now)
                if (std::count(children.begin(), children.end(), p) ||
                    processTitle(p) != "testd-session: waiting for packet...")
                    return false;
            return true;
        },
        15s))
        << d.log();
    kill(d.pid(), SIGALRM);
    EXPECT_TRUE(d.waitLog("Starting automatic server refresh.")) << d.log();
    EXPECT_EQ(countOf(d.log(), "No automatic server refresh while"), 1u) << d.log();
}

TEST(Supervisor, RefreshIntervalShorterThanARefreshRunsOneAtATime) {
    TempDir dir;
    // A refresh of three children takes 8 seconds; the timer asks for one every second.
    Daemon d(dir, "echo", {"-b", "-k", "3", "-5", "1s"});
    ASSERT_TRUE(d.waitLog("Starting automatic server refresh.")) << d.log();
    // The timer goes off twice more while the first refresh pauses between children.
    ASSERT_TRUE(d.waitLog("Automatic server refresh still running; no second one.", 2)) << d.log();
    // In the log, each refresh starts only after the one before it has been reaped.
    const std::string log = d.log();
    pid_t previous = 0;
    size_t refreshes = 0;
    for (size_t at = log.find("Starting automatic server refresh."); at != std::string::npos;
         at = log.find("Starting automatic server refresh.", at + 1)) {
        const pid_t p = writerOf(log.substr(log.rfind('\n', at) + 1), "Starting automatic");
        ASSERT_GT(p, 0) << log;
        if (previous) {
            const size_t ended = log.find("pid " + std::to_string(previous) + " exited");
            EXPECT_LT(ended, at) << "refresh " << p << " started while " << previous << " ran\n"
                                 << log;
        }
        previous = p;
        ++refreshes;
    }
    EXPECT_GE(refreshes, 1u);

    kill(d.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 10s)) << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(portFree(d.port()));
    EXPECT_EQ(d.log().find("kill:"), std::string::npos) << d.log();
}

TEST(Supervisor, RefreshSkipsAChildThatEndedAndSparesItsReplacement) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "2"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 2)) << d.log();
    std::vector<pid_t> before = childrenOf(d.pid());
    kill(d.pid(), SIGALRM);
    // The refresh asks the first child to end at once, the second one 4 seconds later; the
    // second ends by itself in between and is replaced.
    ASSERT_TRUE(waitFor(
        [&] {
            return countOf(d.log(), " exited with status 0.") >= 1 &&
                   d.log().find("Starting automatic server refresh.") != std::string::npos;
        },
        10s))
        << d.log();
    std::string log = d.log();
    pid_t first = log.find("pid " + std::to_string(before[0]) + " exited") != std::string::npos
                      ? before[0]
                      : before[1];
    pid_t second = first == before[0] ? before[1] : before[0];
    kill(second, SIGKILL);
    ASSERT_TRUE(d.waitLog("pid " + std::to_string(second) + " exited because of signal 9."));
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 2)) << d.log();
    std::set<pid_t> replacements;
    for (pid_t p : childrenOf(d.pid()))
        if (processTitle(p) == "testd-session: waiting for packet...") replacements.insert(p);
    ASSERT_TRUE(d.waitLog("Finished automatic server refresh.", 1, 15s)) << d.log();
    log = d.log();
    EXPECT_EQ(log.find("kill:"), std::string::npos) << log;
    // The replacements were not part of this refresh.
    std::set<pid_t> now = asSet(childrenOf(d.pid()));
    for (pid_t p : replacements) {
        EXPECT_TRUE(now.count(p)) << p;
    }
}

TEST(Supervisor, StuckChildIsKilledWhenTheGracePeriodIsOver) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "2"}, {"RAD_TEST_GRACE=2"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 2)) << d.log();
    std::vector<pid_t> children = childrenOf(d.pid());
    send(d.port(), "sleep:120000");  // deaf to SIGTERM for two minutes
    pid_t stuck = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            for (pid_t c : children)
                if (processTitle(c) == "testd-session: Processing packet ...") stuck = c;
            return stuck != 0;
        },
        5s));

    kill(d.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 15s)) << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(alive(stuck));
    EXPECT_TRUE(portFree(d.port()));
    EXPECT_FALSE(fileExists(d.pidFile()));
    std::string log = d.log();
    // In this order: the stop, the idle child's end, the escalation, the stuck child's end,
    // the supervisor's end.
    std::vector<std::string> order = {
        "Nanny got SIGTERM.  Shutting down gracefully.",
        "1 process still running 2 seconds after SIGTERM; sending SIGKILL.",
        "pid " + std::to_string(stuck) + " exited because of signal 9.",
        "Have no child processes and don't want any.  Exiting.",
        "testd Server Exiting.",
    };
    size_t at = 0;
    for (const std::string& line : order) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found;
    }
    for (pid_t c : children) {
        if (c == stuck) continue;
        EXPECT_NE(log.find("pid " + std::to_string(c) + " exited with status 0."),
                  std::string::npos);
    }
}

TEST(Supervisor, ChildrenEndWithAKilledSupervisorAndARestartBinds) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "3"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 3)) << d.log();
    std::vector<pid_t> children = childrenOf(d.pid());
    // One child is in the middle of a datagram: it answers, then ends.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sendToLoopback(s, d.port(), "sleep:800");
    ASSERT_TRUE(waitFor(
        [&] {
            for (pid_t c : children)
                if (processTitle(c) == "testd-session: Processing packet ...") return true;
            return false;
        },
        5s));

    kill(d.pid(), SIGKILL);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 5s));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    // The orphans ending raise SIGCHLD here, and a receive with a timeout is not restarted.
    ssize_t n;
    do n = recv(s, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    close(s);
    EXPECT_GT(n, 0) << "the datagram in hand was not answered";
    // Orphaned, they come back to this process: each ended of its own accord.
    for (pid_t c : children) {
        int st = 0;
        ASSERT_TRUE(waitExit(c, &st, 10s)) << "child " << c << " still serving\n" << d.log();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    EXPECT_EQ(countOf(d.log(), "Got SIGTERM.  Will exit when able."), 3u) << d.log();

    TempDir again;
    Daemon next(again, "echo", {"-b", "-k", "1", "-p", std::to_string(d.port())});
    ASSERT_TRUE(next.waitIdleChildren(next.pid(), 1)) << next.log();
    EXPECT_FALSE(ask(d.port(), "after-restart").empty());
}

TEST(Supervisor, CatalogueLogLinesCarryTheWritersPid) {
    TempDir dir;
    const std::string nls = dir.file("nls.log");
    writeFile(dir.file("testd.cf"), "nls-log-file: " + nls + "\n");
    // Detached: the supervisor is not the process that was started.
    Daemon d(dir, "echo", {"-k", "2"});
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 15s)) << d.log();
    pid_t daemon = atoi(readFile(d.pidFile()).c_str());
    ASSERT_GT(daemon, 0);
    ASSERT_NE(daemon, d.pid());
    d.also(daemon);
    ASSERT_TRUE(d.waitIdleChildren(daemon, 2)) << d.log();
    const std::vector<pid_t> children = childrenOf(daemon);
    kill(daemon, SIGALRM);
    ASSERT_TRUE(waitFor(
        [&] {
            return readFile(nls).find("Starting automatic server refresh.") != std::string::npos;
        },
        10s));
    const pid_t refresh = writerOf(d.log(), "Starting automatic server refresh.");
    ASSERT_GT(refresh, 0);

    const std::string text = readFile(nls);
    auto by = [](pid_t p) { return "[testd][" + std::to_string(p) + "]"; };
    EXPECT_NE(text.find(by(daemon) + "Starting daemon: testd-session"), std::string::npos) << text;
    EXPECT_NE(text.find(by(daemon) + "child processes wanted: 2"), std::string::npos) << text;
    EXPECT_NE(text.find(by(refresh) + "Starting automatic server refresh."), std::string::npos)
        << text;
    for (pid_t c : children) {
        EXPECT_NE(text.find(by(c) + "init hook in " + std::to_string(c)), std::string::npos)
            << c << "\n"
            << text;
    }
    EXPECT_EQ(text.find(by(d.pid())), std::string::npos) << "a line with the launcher's pid\n"
                                                         << text;
}

TEST(Supervisor, SigtermDuringASpawnDelayStopsAtOnce) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "3", "-s", "30"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 1)) << d.log();
    kill(d.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 10s)) << "the stop waited for the spawn delay\n" << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(countOf(d.log(), "init hook in"), 1u) << d.log();
}

TEST(Supervisor, SigtermEndsTheErrorDelayOfAChildThatFailedItsStart) {
    struct Case {
        const char* name;
        const char* hookMs;        // how long the failing start-up takes
        std::set<long> waitingIn;  // the system calls the child is in when SIGTERM comes
    } cases[] = {
        // The hook sleeps with nanosleep (clock_nanosleep in glibc), the pause is a ppoll.
        {"signal while the start-up runs", "3000", {SYS_nanosleep, SYS_clock_nanosleep}},
        {"signal during the pause", "0", {SYS_ppoll}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Daemon d(dir, "failinit", {"-b", "-k", "1", "-e", "30"},
                 {std::string("RAD_TEST_INIT_MS=") + c.hookMs});
        ASSERT_TRUE(d.waitLog("failing init hook in")) << d.log();
        const pid_t child = writerOf(d.log(), "failing init hook in");
        ASSERT_GT(child, 0) << d.log();
        ASSERT_TRUE(waitFor([&] { return c.waitingIn.count(systemCallOf(child)) > 0; }, 15s))
            << "in system call " << systemCallOf(child);
        kill(d.pid(), SIGTERM);
        int status = 0;
        ASSERT_TRUE(d.waitExit(&status, 8s)) << "the child sat out its error delay\n" << d.log();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string log = d.log();
        EXPECT_EQ(log.find("SIGKILL"), std::string::npos) << log;
        EXPECT_EQ(countOf(log, "failing init hook in"), 1u) << log;
        EXPECT_NE(log.find(" exited with status 3."), std::string::npos) << log;
    }
}

TEST(Supervisor, BurstOfSighupsSettlesOnTheWantedChildren) {
    TempDir dir;
    writeFile(dir.file("testd.cf"), "kids: 3\n");
    Daemon d(dir, "echo", {"-b"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 3)) << d.log();
    std::set<pid_t> first = asSet(childrenOf(d.pid()));
    writeFile(dir.file("testd.cf"), "kids: 2\n");
    for (int i = 0; i < 40; ++i) {
        kill(d.pid(), SIGHUP);
        std::this_thread::sleep_for(2ms);
    }
    // Settles on two serving children, none of them from before the reloads, no zombies:
    // every signal of the burst has been taken (the supervisor sleeps in its wait, which no
    // pending signal would let it do), and both children started after the last reload.
    auto settled = [&] {
        if (systemCallOf(d.pid()) != SYS_ppoll) return false;
        const std::string log = d.log();
        const size_t lastReload = log.rfind("Nanny got SIGHUP.");
        if (lastReload == std::string::npos) return false;
        std::vector<pid_t> now = childrenOf(d.pid());
        if (now.size() != 2) return false;
        for (pid_t p : now) {
            if (first.count(p) || processTitle(p) != "testd-session: waiting for packet...")
                return false;
            const size_t started = log.find("init hook in " + std::to_string(p) + "\n");
            if (started == std::string::npos || started < lastReload) return false;
        }
        return true;
    };
    ASSERT_TRUE(waitFor(settled, 20s)) << "children still churning\n" << d.log();
    std::vector<std::string> payloads;
    for (int i = 0; i < 50; ++i) payloads.push_back("after-burst-" + std::to_string(i));
    auto answers = exchange(d.port(), payloads);
    EXPECT_EQ(answers.size(), payloads.size());
    std::string log = d.log();
    EXPECT_GE(countOf(log, "ServerMgr got SIGHUP.  Reloading configuration."), 1u);
    EXPECT_EQ(log.find("kill:"), std::string::npos) << log;
    EXPECT_EQ(log.find("Can't spawn"), std::string::npos) << log;

    kill(d.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 10s)) << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(portFree(d.port()));
}

TEST(Supervisor, DetachedDaemonLetsGoOfTheLaunchersOutput) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool outputKept;  // a log goes to standard output
    } cases[] = {
        {"log to a file", {"-k", "1"}, false},
        {"log to cout", {"-k", "1", "-o", "cout"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        Daemon d(dir, "echo", c.args, {}, true, fds[1]);
        close(fds[1]);
        int status = 0;
        ASSERT_TRUE(d.waitExit(&status, 15s)) << d.log();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid_t daemon = atoi(readFile(d.pidFile()).c_str());
        ASSERT_GT(daemon, 0);
        d.also(daemon);

        // Read what comes until end of file or a quiet second.
        std::string seen;
        bool eof = false;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, eof ? 0 : 1500) <= 0) break;
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                eof = true;
                break;
            }
            seen.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        EXPECT_TRUE(alive(daemon));
        EXPECT_FALSE(ask(d.port(), "still-here").empty());
        EXPECT_EQ(target(daemon, 0), "/dev/null");
        EXPECT_EQ(target(daemon, 2), "/dev/null");
        if (c.outputKept) {
            EXPECT_FALSE(eof) << "standard output was closed although the log goes there";
            EXPECT_NE(target(daemon, 1), "/dev/null");
            EXPECT_NE(seen.find("Starting testd-session daemon."), std::string::npos) << seen;
        } else {
            EXPECT_TRUE(eof) << "the daemon still holds the launcher's output: " << seen;
            EXPECT_EQ(target(daemon, 1), "/dev/null");
            for (pid_t child : childrenOf(daemon)) EXPECT_EQ(target(child, 1), "/dev/null");
        }
        kill(daemon, SIGTERM);
        int st = 0;
        EXPECT_TRUE(waitExit(daemon, &st, 10s));
    }
}

TEST(Supervisor, DetachedDaemonClosesTheDescriptorsItInherited) {
    // The starter's pipe reaches the daemon as a descriptor above 2, as a shell's "9>&1" or an
    // ssh session would pass it. Only a detached daemon lets go of it, unless a log names it.
    // The number: one above 2 that is free here; each case puts the pipe's write end there.
    const int inherited = fcntl(0, F_DUPFD, 9);
    ASSERT_GT(inherited, 2);
    close(inherited);
    const std::string n = std::to_string(inherited);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string config;
        bool detached;
        bool kept;
        const char* logLine;  // what a kept descriptor carries
    } cases[] = {
        {"detached, logging to a file", {"-k", "1"}, "", true, false, ""},
        {"detached, log file names it",
         {"-k", "1", "-o", "/dev/fd/" + n},
         "",
         true,
         true,
         "Starting testd-session daemon."},
        {"detached, catalogue log names it",
         {"-k", "1"},
         "nls-log-file: /proc/self/fd/" + n + "\n",
         true,
         true,
         "Starting daemon: testd-session"},
        {"detached, another setting names it",
         {"-k", "1"},
         "accounting-log-file: /dev/fd/" + n + "\n",
         true,
         true,
         ""},
        {"in the foreground", {"-b", "-k", "1"}, "", false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.file("testd.cf"), c.config);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const int readEnd = fds[0];
        const std::string pipeName = target(getpid(), readEnd);
        ASSERT_EQ(pipeName.rfind("pipe:", 0), 0u) << pipeName;
        // The write end without close-on-exec, and only the daemon keeps it.
        ASSERT_EQ(dup2(fds[1], inherited), inherited);
        close(fds[1]);
        Daemon d(dir, "echo", c.args);
        close(inherited);

        pid_t daemon = d.pid();
        if (c.detached) {
            int status = 0;
            ASSERT_TRUE(d.waitExit(&status, 15s)) << d.log();
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            daemon = atoi(readFile(d.pidFile()).c_str());
            ASSERT_GT(daemon, 0);
            d.also(daemon);
        }
        ASSERT_TRUE(d.waitIdleChildren(daemon, 1, 15s)) << d.log();

        // What comes until end of file or a quiet moment.
        std::string seen;
        bool eof = false;
        for (;;) {
            pollfd p{readEnd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            char buf[4096];
            ssize_t got = read(readEnd, buf, sizeof buf);
            if (got <= 0) {
                eof = got == 0;
                break;
            }
            seen.append(buf, static_cast<size_t>(got));
        }
        close(readEnd);
        EXPECT_TRUE(alive(daemon));
        EXPECT_FALSE(ask(d.port(), "still-serving").empty());
        std::vector<pid_t> holders = childrenOf(daemon);
        holders.push_back(daemon);
        size_t holding = 0;
        for (pid_t p : holders) {
            std::vector<std::string> targets = descriptorTargets(p);
            holding += static_cast<size_t>(std::count(targets.begin(), targets.end(), pipeName));
        }
        if (c.kept) {
            EXPECT_FALSE(eof) << "the descriptor was closed: " << seen;
            EXPECT_EQ(target(daemon, inherited), pipeName);
            EXPECT_NE(seen.find(c.logLine), std::string::npos) << seen;
        } else {
            EXPECT_TRUE(eof) << "the daemon still holds the starter's pipe: " << seen;
            EXPECT_EQ(holding, 0u);
        }
        kill(daemon, SIGTERM);
        int st = 0;
        EXPECT_TRUE(waitExit(daemon, &st, 10s));
    }
}

TEST(ServerManager, StopGraceOutlastsTheLongestUserExit) {
    struct Case {
        const char* config;
        int floor;  // 0: not set
        int grace;
    } cases[] = {
        {"", 0, 30},
        {"auth-exit-timeout: 5\npre-acct-exit-timeout: 4\n", 0, 30},
        {"auth-exit-timeout: 40\nacct-stop-exit-timeout: 7\n", 0, 130},
        {"", 2, 2},
        {"pre-auth-exit-timeout: 1\n", 2, 13},
        {"auth-exit-timeout: nonsense\n", 0, 30},
        // Read as the exit call reads it: "40s" arms no alarm, so it adds nothing here.
        {"auth-exit-timeout: 40s\npre-auth-exit-timeout: 6\n", 0, 30},
        {"auth-exit-timeout: 3000000000\n", 0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        TempDir dir;
        writeFile(dir.file("g.cf"), c.config);
        Argv args{"testd", "-C", dir.file("g.cf"), "-o", dir.file("log")};
        UDPServerMgr server("testd", nullptr, 0);
        if (c.floor) server.SetStopGraceFloor(c.floor);
        server.SetArgs(args.argc(), args.argv(), environ);
        ASSERT_EQ(server.Initialize(), 0);
        EXPECT_EQ(server.Supervisor().StopGrace(), c.grace);
    }
}
