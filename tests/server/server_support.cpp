/*
 * The same executable is both the gtest runner and the test daemon; main picks the role from
 * RAD_TEST_DAEMON. In daemon mode, runTestDaemon builds a UDPServerMgr, attaches the catalogue
 * logger and runs it with the echo or single handler and the init/fini hooks that the mode
 * selects. On the test side, Daemon and runSelf fork and re-exec this binary with the mode set in
 * the environment. The tests then watch the processes through /proc and talk to them with
 * datagrams on 127.0.0.1. Daemon makes this process a child subreaper so orphans come back here,
 * and its destructor kills the process groups it recorded and reaps everything.
 */
#include "server_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "MessageLogger.h"
#include "UDPServerMgr.h"
#include "setproctitle.h"

namespace srvtest {
namespace {
// main fills these before any test or daemon code runs; mainArgc, mainArgv and mainEnvp hand them
// out.
int gArgc = 0;
char** gArgv = nullptr;
char** gEnvp = nullptr;

// This resolves the running binary's path so forked children can exec the same file. readlink does
// not add a terminator, hence the one byte kept in reserve. On failure the link path itself is
// used.
std::string selfExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/proc/self/exe";
    buf[n] = 0;
    return buf;
}

// ---- the test daemon's hooks ---------------------------------------------------------------

void sleepMs(long ms) {
    // A handler that must not be cut short by the signals the tests send.
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the time still left in its second argument. An interrupting signal
    // therefore resumes with only the remainder instead of starting over or returning early.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The handler replies "<pid> <marker or -> <payload>" to the sender. A payload starting with
// "sleep:" first sleeps that many milliseconds, so "sleep:700" sleeps 700 ms. A "quit" payload
// returns 1, which ends the child with status 1.
int echoHandler(UDPServerMgr& server, UDPPacket& packet, int socket) {
    std::string payload(packet.GetData(), static_cast<size_t>(packet.GetLength()));
    // rfind with start position 0 is a prefix test. atol reads the digits after the six-character
    // prefix and gives 0 for non-numbers.
    if (payload.rfind("sleep:", 0) == 0) sleepMs(atol(payload.c_str() + 6));
    const char* marker = getenv("RAD_TEST_MARKER");
    std::string answer = std::to_string(getpid()) + " " + (marker ? marker : "-") + " " + payload;
    sendto(socket, answer.data(), answer.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&packet.GetSender()), sizeof(sockaddr_in));
    if (payload == "quit") return 1;
    (void)server;
    return 0;
}

// The handler writes one line describing the packet length and descriptor to that descriptor. It
// returns 7, which becomes the process exit status.
int singleHandler(UDPServerMgr&, UDPPacket& packet, int fd) {
    std::string line =
        "single len=" + std::to_string(packet.GetLength()) + " fd=" + std::to_string(fd) + "\n";
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    return 7;
}

int initHook(UDPServerMgr& server) {
    // The line is written both to the server's log stream and through the catalogue logger ml.
    server.LogStream().level(250) << "init hook in " << getpid() << std::endl;
    ml << ml.getLogMessage(10, 99, "init hook in ") << getpid() << std::endl;
    return 0;
}

// The hook always returns 3. RAD_TEST_INIT_MS, when set, adds a delay first; sleepMs keeps that
// delay whole despite signals.
int failingInitHook(UDPServerMgr& server) {
    server.LogStream().level(250) << "failing init hook in " << getpid() << std::endl;
    // A start-up that takes a while before it fails; signals do not shorten it.
    if (const char* ms = getenv("RAD_TEST_INIT_MS")) sleepMs(atol(ms));
    return 3;
}

int finiHook(UDPServerMgr& server) {
    server.LogStream().level(250) << "fini hook in " << getpid() << std::endl;
    return 0;
}
}  // namespace

int mainArgc() { return gArgc; }
char** mainArgv() { return gArgv; }
char** mainEnvp() { return gEnvp; }

int runTestDaemon(const char* mode, int argc, char** argv, char** envp) {
    const std::string m(mode);
    // The title checks go to processTitleCheck before any server object is created.
    if (m == "title" || m == "servertitle" || m == "reload")
        return processTitleCheck(m, argc, argv, envp);
    UDPServerMgr server("testd", "testd-session", 0);
    server.SetArgs(argc, argv, envp);
    ml.setpid(getpid());
    ml.setpname("testd");
    server.SetMessageLogger(&ml);
    server.Supervisor().SetMessageLogger(&ml);
    if (const char* grace = getenv("RAD_TEST_GRACE")) server.SetStopGraceFloor(atoi(grace));
    server.Initialize();
    int r;
    if (m == "failinit")
        r = server.Run(echoHandler, failingInitHook, finiHook);
    else if (m == "single")
        r = server.Run(singleHandler, nullptr, nullptr);
    else
        r = server.Run(echoHandler, initHook, finiHook);
    // Both streams are flushed before returning so that their output reaches the files the tests
    // read.
    server.LogStream().flush();
    std::cout.flush();
    if (r == 0) return 0;
    // An exit status keeps only 8 bits, so a positive result is masked. Negative results map to
    // 100, and 7 stays 7.
    return r < 0 ? 100 : (r & 0xff);
}

// ---- files -----------------------------------------------------------------------------------

bool fileExists(const std::string& path) {
    // lstat is used, so a dangling symbolic link still counts as existing.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Both port and address are stored in network byte order. Port 0 lets the kernel choose one on
    // bind.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int boundPort(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // An error from getsockname is ignored, which leaves the port at 0.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

ssize_t sendToLoopback(int s, int port, const std::string& payload) {
    sockaddr_in to = loopback(port);
    return sendto(s, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                  sizeof to);
}

// ---- /proc -----------------------------------------------------------------------------------

namespace {
// Parent pid and state from /proc/PID/stat; false when the process is gone.
bool statOf(pid_t pid, pid_t* parent, char* state) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses can itself contain spaces or ')'. Parsing therefore starts
    // after the last ')', where the state and parent pid follow; "12 (x) S 7 ..." gives state 'S'
    // and parent 7.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(text.substr(close + 1));
    long ppid = 0;
    char st = '?';
    in >> st >> ppid;
    // Either output pointer may be null when the caller needs only one of the values.
    if (parent) *parent = static_cast<pid_t>(ppid);
    if (state) *state = st;
    return true;
}
}  // namespace

// This scans every numeric /proc entry and keeps those whose parent is pid. A process that
// vanishes mid-scan simply fails statOf and is skipped.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        // Entries must be entirely digits; names such as "self" or "sys" are skipped.
        if (!end || *end || p <= 0) continue;
        pid_t parent = 0;
        char state = '?';
        if (statOf(static_cast<pid_t>(p), &parent, &state) && parent == pid)
            out.push_back(static_cast<pid_t>(p));
    }
    closedir(d);
    return out;
}

// '?' means /proc has no readable entry, which the tests take to mean that the process has been
// reaped.
char processState(pid_t pid) {
    char state = '?';
    return statOf(pid, nullptr, &state) ? state : '?';
}

std::string processTitle(pid_t pid) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    // This returns the first NUL-terminated string of cmdline, which is the title once it has been
    // set. It is empty if the process is gone.
    return text.substr(0, text.find('\0'));
}

bool waitExit(pid_t pid, int* status, std::chrono::milliseconds timeout) {
    int st = 0;
    bool done = waitFor(
        [&] {
            pid_t r = waitpid(pid, &st, WNOHANG);
            // ECHILD counts as finished: the pid is no longer a child of this process, and the
            // status then stays 0.
            return r == pid || (r < 0 && errno == ECHILD);
        },
        timeout);
    // On timeout the process is SIGKILLed and waited for, so it neither keeps running nor stays a
    // zombie. The function still returns false.
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    if (status) *status = st;
    return done;
}

namespace {

// In a forked process: becomes this program in test-daemon mode with argv and the extra
// environment entries.
[[noreturn]] void execTestDaemon(const std::string& mode, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env) {
    // The mode travels in the environment so that the exec'd main takes the daemon branch. putenv
    // keeps the pointer it is given, hence the strdup. If exec fails, _exit(127) ends the child
    // without the parent's exit handlers or stdio flushes.
    setenv("RAD_TEST_DAEMON", mode.c_str(), 1);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    Argv args(argv);
    execv(args.argv()[0], args.argv());
    _exit(127);
}

}  // namespace

int runSelf(const std::string& mode, const std::vector<std::string>& args,
            const std::vector<std::string>& env) {
    std::vector<std::string> argv = {selfExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    // All stdio buffers are flushed before fork so buffered output is not written twice by both
    // processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execTestDaemon(mode, argv, env);
    }
    int status = 0;
    // If the child has not finished within 20 s, it is killed and -1 is returned. Death by a
    // signal also gives -1.
    if (!waitExit(pid, &status, std::chrono::seconds(20))) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- the daemon ------------------------------------------------------------------------------

pid_t writerOf(const std::string& log, const std::string& text) {
    // This finds the first line containing text and reads the number after " [" when that bracket
    // comes before text on the line. For "x [1234] init hook", it gives 1234 for "init hook". If
    // either piece is missing, it returns 0.
    size_t at = log.find(text);
    if (at == std::string::npos) return 0;
    size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    size_t open = log.find(" [", line);
    if (open == std::string::npos || open > at) return 0;
    return static_cast<pid_t>(atol(log.c_str() + open + 2));
}

Daemon::Daemon(const TempDir& dir, const std::string& mode, std::vector<std::string> args,
               std::vector<std::string> env, bool logOption, int output)
    : dir_(dir), port_(freeUdpPort()) {
    testsupport::requireLabel("daemon");
    // Orphaned daemon processes come back to this process, which reaps them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // An empty configuration file is created when the test did not write one.
    if (!fileExists(dir.file("testd.cf"))) writeFile(dir.file("testd.cf"), "");
    std::vector<std::string> argv = {selfExe(),
                                     "-C",
                                     dir.file("testd.cf"),
                                     "-3",
                                     dir.path(),
                                     "-p",
                                     std::to_string(port_),
                                     "-i",
                                     "127.0.0.1",
                                     "-s",
                                     "0",
                                     "-e",
                                     "0",
                                     "-l",
                                     "0"};
    if (logOption) {
        argv.push_back("-o");
        argv.push_back(logFile());
    }
    // The test's own arguments come after the fixed ones, so a repeated option such as -p can
    // override them.
    argv.insert(argv.end(), args.begin(), args.end());
    std::cout.flush();
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Each daemon gets its own process group, so the destructor's kill(-g) reaches every
        // process still in it.
        setpgid(0, 0);
        // A caller-supplied descriptor is used when one is given. Otherwise stdout and stderr are
        // appended to the daemon's stdout file.
        int out = output >= 0 ? output
                              : open(stdoutFile().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
            close(out);
        }
        execTestDaemon(mode, argv, env);
    }
    groups_.push_back(pid_);
}

Daemon::~Daemon() {
    // Whatever is left of the daemon goes, then every orphan that came back here is reaped.
    if (fileExists(pidFile())) {
        pid_t p = atoi(readFile(pidFile()).c_str());
        if (p > 0) groups_.push_back(p);
    }
    for (pid_t g : groups_) {
        // Both the group and the single pid are signalled, which also covers a process that left
        // the group.
        kill(-g, SIGKILL);
        kill(g, SIGKILL);
    }
    waitFor(
        [] {
            int st;
            while (waitpid(-1, &st, WNOHANG) > 0) {
            }
            // The loop first reaps every child that has already exited. It succeeds only when no
            // children remain at all, giving up after 5 s.
            return waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
        },
        std::chrono::seconds(5));
}

bool Daemon::waitLog(const std::string& needle, size_t count,
                     std::chrono::milliseconds timeout) const {
    // The needle has to appear at least count times in the current log.
    return waitFor([&] { return countOf(log(), needle) >= count; }, timeout);
}

bool Daemon::waitIdleChildren(pid_t supervisor, size_t n, std::chrono::milliseconds timeout) const {
    return waitFor(
        [&] {
            size_t idle = 0;
            for (pid_t c : childrenOf(supervisor))
                if (processTitle(c) == "testd-session: waiting for packet...") ++idle;
            // The count must be exactly n; extra idle children make the check fail.
            return idle == n;
        },
        timeout);
}

bool Daemon::waitExit(int* status, std::chrono::milliseconds timeout) {
    bool ok = srvtest::waitExit(pid_, status, timeout);
    // This records that pid_ has been waited for.
    reaped_ = true;
    return ok;
}

// ---- clients ---------------------------------------------------------------------------------

std::map<std::string, int> exchange(int port, const std::vector<std::string>& payloads,
                                    std::chrono::milliseconds timeout) {
    // Four nonblocking sockets, each bound to an ephemeral loopback port, take the payloads in
    // turn; "request-7" goes out on socket 3. At most 32 payloads are unanswered at once.
    constexpr int SOCKETS = 4;
    constexpr size_t WINDOW = 32;
    std::map<std::string, int> answers;
    int socks[SOCKETS];
    for (int& s : socks) {
        s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback(0);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    size_t sent = 0, received = 0;
    auto end = std::chrono::steady_clock::now() + timeout;
    // The loop stops when the number of replies received equals the number of payloads, or when
    // the time runs out.
    while (received < payloads.size() && std::chrono::steady_clock::now() < end) {
        while (sent < payloads.size() && sent - received < WINDOW) {
            sendToLoopback(socks[sent % SOCKETS], port, payloads[sent]);
            ++sent;
        }
        pollfd fds[SOCKETS];
        for (int i = 0; i < SOCKETS; ++i) fds[i] = {socks[i], POLLIN, 0};
        // Each poll waits at most 100 ms, so the send window is topped up and the deadline checked
        // regularly.
        if (poll(fds, SOCKETS, 100) <= 0) continue;
        for (int i = 0; i < SOCKETS; ++i) {
            char buf[70000];
            ssize_t n;
            // Each ready socket is drained until recv fails, which on a nonblocking socket means
            // no more data is waiting.
            while ((n = recv(socks[i], buf, sizeof buf, 0)) >= 0) {
                ++answers[std::string(buf, static_cast<size_t>(n))];
                ++received;
            }
        }
    }
    // Late duplicates, if any, would show up now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int s : socks) {
        char buf[70000];
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, 0)) >= 0)
            ++answers[std::string(buf, static_cast<size_t>(n))];
        close(s);
    }
    return answers;
}

std::string ask(int port, const std::string& payload, std::chrono::milliseconds timeout) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sendToLoopback(s, port, payload);
    pollfd p{s, POLLIN, 0};
    std::string answer;
    // The reply is read only if one arrives within the timeout; otherwise the empty string is
    // returned.
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        char buf[70000];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n >= 0) answer.assign(buf, static_cast<size_t>(n));
    }
    close(s);
    return answer;
}

}  // namespace srvtest

int main(int argc, char** argv, char** envp) {
    // A set RAD_TEST_DAEMON means this process was exec'd by Daemon or runSelf to act as the test
    // daemon.
    if (const char* mode = getenv("RAD_TEST_DAEMON")) {
        srvtest::gArgc = argc;
        srvtest::gArgv = argv;
        srvtest::gEnvp = envp;
        return srvtest::runTestDaemon(mode, argc, argv, envp);
    }
    srvtest::gArgc = argc;
    srvtest::gArgv = argv;
    srvtest::gEnvp = envp;
    testing::InitGoogleTest(&argc, argv);
    // Servers made by the tests in this process set titles too; they go to this process's
    // own argument area, never into a test's short-lived strings.
    initsetproctitle(argc, argv, envp);
    return RUN_ALL_TESTS();
}
