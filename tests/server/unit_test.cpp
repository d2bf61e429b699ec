// The framework's pieces in-process (or in one forked process where they change process-wide
// state): sockets, pid file, run mode, interval texts, process titles, supervisor retries.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FLog.h"
#include "KOVALog.h"
#include "List.h"
#include "Nanny.h"
#include "ServerMgr.h"
#include "SysLog.h"
#include "UDPServerMgr.h"
#include "logstream.h"
#include "server_support.h"
#include "setproctitle.h"

using namespace srvtest;
using namespace std::chrono_literals;

namespace {
// A server set up from a command line, with the configuration files pointed at nothing.
struct Configured {
    // Builds the command line as "testd -C /dev/null -o <dir>/log" followed by the caller's words,
    // attaches it to the server and initialises it. EXPECT rather than ASSERT is used because a
    // constructor cannot return early, so a failed Initialize is reported and the test goes on.
    Configured(const TempDir& dir, std::vector<std::string> words)
        : args("testd",
               [&] {
                   // The caller's words are taken by value, so inserting the fixed options in
                   // front of them changes only this copy.
                   words.insert(words.begin(), {"-C", "/dev/null", "-o", dir.file("log")});
                   return words;
               }()),
          server("testd", nullptr, 0) {
        // The real environment is handed over unchanged; only the argument vector is made up.
        server.SetArgs(args.argc(), args.argv(), environ);
        EXPECT_EQ(server.Initialize(), 0);
    }
    // args is declared before server, so it is built first and destroyed last, and the argv
    // strings stay valid for the server's whole life.
    Argv args;
    UDPServerMgr server;
};

// Runs body in a forked process and gives its exit code (-1 when it did not end normally).
template <class F>
int inChild(F body) {
    // Flushes every stdio buffer before forking, so text still buffered in the parent is not
    // copied into the child and written a second time, for example when the child reopens stdout.
    fflush(nullptr);
    pid_t pid = fork();
    // _exit skips atexit handlers and static destructors, so the child does not run the test
    // framework's teardown. body's return value becomes the exit code, kept to its low 8 bits.
    if (pid == 0) _exit(body());
    int status = 0;
    // A child still running after 20 seconds counts as a failure, the same as one that ended
    // abnormally.
    if (!srvtest::waitExit(pid, &status, 20s)) return -1;
    // A child killed by a signal has no exit status, so it also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

// ---- UDP socket ------------------------------------------------------------------------------

TEST(UDPServer, ReceivesLargestDatagramWholeAndEmptyOne) {
    // Each test gets its own temporary directory for the log and pid files.
    TempDir dir;
    // Set up as a daemon in the foreground on an ephemeral port of the loopback address.
    Configured c(dir, {"-b", "-p", "0", "-i", "127.0.0.1"});
    UDPServerMgr& receiver = c.server;
    ASSERT_EQ(receiver.BecomeADaemon(), 0);
    // Puts these four signals back to their default action, so the test process runs on with
    // ordinary dispositions whatever BecomeADaemon left in place.
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGALRM}) signal(sig, SIG_DFL);
    ASSERT_GE(receiver.GetSocket(), 0);
    // Port 0 lets the kernel choose, so the real port is read back from the bound socket.
    int port = boundPort(receiver.GetSocket());

    int client = socket(AF_INET, SOCK_DGRAM, 0);
    // A send buffer far larger than the payload, so the single sendto of the largest datagram has
    // room.
    int sndbuf = 1 << 20;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    // 65507 is 65535 minus the 20-byte IPv4 header and the 8-byte UDP header.
    std::string big(65507, '\0');  // the largest UDP payload over IPv4
    // Fills each byte from its position (i = 0 gives 3, i = 1 gives 10, i = 37 gives 262, cut to
    // 6), so a lost, shifted or truncated byte makes the comparison fail.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    ASSERT_EQ(sendToLoopback(client, port, big), static_cast<ssize_t>(big.size()));
    UDPPacket& packet = receiver.GetPacket();
    // UDPReceive returns the number of bytes received, and the packet object shared with GetPacket
    // holds them.
    ASSERT_EQ(receiver.UDPReceive(packet, 5), static_cast<int>(big.size()));
    EXPECT_EQ(packet.GetLength(), static_cast<int>(big.size()));
    EXPECT_EQ(std::string(packet.GetData(), big.size()), big);
    // The packet records the sender in network byte order; it must match the client's own port and
    // the loopback address.
    EXPECT_EQ(ntohs(packet.GetSender().sin_port), boundPort(client));
    EXPECT_EQ(ntohl(packet.GetSender().sin_addr.s_addr), INADDR_LOOPBACK);

    // An empty datagram is a valid datagram: sendto reports 0 bytes and the receive also gives 0,
    // which is not negative, so it is not mistaken for an error.
    ASSERT_EQ(sendToLoopback(client, port, ""), 0);
    EXPECT_EQ(receiver.UDPReceive(packet, 5), 0);
    EXPECT_EQ(packet.GetLength(), 0);

    // Nothing more comes: the wait ends with -ETIMEDOUT and errno set.
    errno = 0;
    // Failures come back as a negated errno, and errno itself is set to the same code.
    EXPECT_EQ(receiver.UDPReceive(packet, 1), -ETIMEDOUT);
    EXPECT_EQ(errno, ETIMEDOUT);
    close(client);
}

TEST(UDPServer, ListenAddressesAndRefusals) {
    TempDir dir;
    Configured c(dir, {"-b"});
    struct Case {
        const char* address;
        uint32_t bound;  // host order; 0 = all addresses
    } cases[] = {{"INADDR_ANY", 0}, {"", 0}, {nullptr, 0}, {"127.0.0.1", INADDR_LOOPBACK}};
    for (const Case& k : cases) {
        int s = c.server.UDPListen(0, k.address);
        ASSERT_GE(s, 0) << (k.address ? k.address : "(null)");
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), k.bound) << (k.address ? k.address : "(null)");

        // A second server on the same port fails rather than sharing the traffic.
        int again = c.server.UDPListen(boundPort(s), k.address);
        EXPECT_EQ(again, -EADDRINUSE);
        // Closes the socket if the second listen wrongly succeeded, so the loop does not leak
        // descriptors.
        if (again >= 0) close(again);
        close(s);
    }
    // The receive buffer is never smaller than a fresh socket's, and larger where the kernel
    // lets it grow (it reports twice what it keeps for bookkeeping).
    {
        // A fresh socket's receive buffer is the baseline that UDPListen's buffer is measured
        // against.
        int plain = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(plain, 0);
        int defaultSize = 0, listenSize = 0;
        socklen_t len = sizeof defaultSize;
        ASSERT_EQ(getsockopt(plain, SOL_SOCKET, SO_RCVBUF, &defaultSize, &len), 0);
        close(plain);
        int s = c.server.UDPListen(0, "127.0.0.1");
        ASSERT_GE(s, 0);
        len = sizeof listenSize;
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &listenSize, &len), 0);
        close(s);
        EXPECT_GE(listenSize, defaultSize);
        // Linux caps a requested SO_RCVBUF at rmem_max and reports twice the kept value. Growth is
        // therefore possible only when 2 × rmem_max is above the default; with rmem_max 212992 and
        // a default of 212992, for example, 425984 > 212992, so growth is required.
        if (FILE* f = fopen("/proc/sys/net/core/rmem_max", "r")) {
            long rmemMax = 0;
            if (fscanf(f, "%ld", &rmemMax) == 1 && 2 * rmemMax > defaultSize) {
                EXPECT_GT(listenSize, defaultSize) << "rmem_max " << rmemMax;
            }
            fclose(f);
        }
    }
    // An octet of 256, a host name instead of a dotted address and a port above 65535 are each
    // refused with -EINVAL before any socket is bound.
    EXPECT_EQ(c.server.UDPListen(0, "127.0.0.256"), -EINVAL);
    EXPECT_EQ(c.server.UDPListen(0, "localhost"), -EINVAL);
    EXPECT_EQ(c.server.UDPListen(70000, "127.0.0.1"), -EINVAL);
    // Both refusals must also leave a line in the log file, not just a return code.
    std::string log = readFile(dir.file("log"));
    EXPECT_NE(log.find("bind: Address already in use"), std::string::npos) << log;
    EXPECT_NE(log.find("\"localhost\" is not an IPv4 address"), std::string::npos) << log;
}

// OSErr logs the text with the errno message and returns a negative code.
TEST(UDPServer, OSErrGivesNegatedErrnoAndNeverZero) {
    TempDir dir;
    Configured c(dir, {"-b"});
    errno = ETIMEDOUT;
    EXPECT_EQ(c.server.OSErr("select"), -ETIMEDOUT);
    // An errno that is already negative is not negated a second time.
    errno = -ECONNREFUSED;  // already negated
    EXPECT_EQ(c.server.OSErr("recv"), -ECONNREFUSED);
    // With errno 0 the result is still negative, so a caller that tests for < 0 still sees a
    // failure.
    errno = 0;
    EXPECT_LT(c.server.OSErr("odd"), 0);
    std::string log = readFile(dir.file("log"));
    EXPECT_NE(log.find("select: " + std::string(strerror(ETIMEDOUT))), std::string::npos) << log;
    // The message is logged at level 500.
    EXPECT_NE(log.find("[500] recv: "), std::string::npos) << log;
}

TEST(UDPServer, PortKeyAndPacketStartClear) {
    TempDir dir;
    // The constructor's third argument is the default port, and the second is the display name.
    UDPServerMgr server("testd", "shown", 1812);
    // The "port" resource is empty until Initialize loads the configuration.
    EXPECT_EQ(server.Resources().getResource("port").asString(), "");  // not loaded yet
    Argv args("testd", {"-C", "/dev/null", "-o", dir.file("log")});
    server.SetArgs(args.argc(), args.argv(), environ);
    ASSERT_EQ(server.Initialize(), 0);
    // With no -p the constructor's 1812 is used and is also written into the "port" resource.
    EXPECT_EQ(server.GetPort(), 1812);
    EXPECT_EQ(server.Resources().getResource("port").asString(), "1812");
    EXPECT_STREQ(server.DisplayName(), "shown");
    // No socket exists until one is opened, so -1 marks that no socket is open; the packet starts
    // with length 0.
    EXPECT_EQ(server.GetSocket(), -1);
    EXPECT_EQ(server.GetPacket().GetLength(), 0);

    Argv withPort("testd", {"-C", "/dev/null", "-o", dir.file("log"), "-p", "1645"});
    UDPServerMgr other("testd", nullptr, 1812);
    other.SetArgs(withPort.argc(), withPort.argv(), environ);
    ASSERT_EQ(other.Initialize(), 0);
    // -p overrides the constructor's default, and a null display name falls back to the program
    // name given to the constructor.
    EXPECT_EQ(other.GetPort(), 1645);
    EXPECT_STREQ(other.DisplayName(), "testd");
}

// ---- server manager --------------------------------------------------------------------------

TEST(ServerManager, RunModeFromDaemonAndKids) {
    // Reading the table: a yes word (yes, y, t, true in any case) with a positive number of kids
    // gives mode 3; a yes word with zero, a negative or non-numeric kids gives 2; any other daemon
    // text gives 1, whatever the kids.
    struct Case {
        const char* daemon;
        const char* kids;
        int mode;
    } cases[] = {
        {"yes", "5", 3}, {"YES", "1", 3}, {"t", "2", 3},  {"True", "0", 2}, {"y", "-1", 2},
        {"yes", "x", 2}, {"no", "5", 1},  {"ja", "5", 1}, {"\"\"", "5", 1}, {"yesno", "5", 1},
        {"F", "5", 1},   {"1", "5", 1},  // a number is no yes word here, though configuration
                                         // yes/no reads it so
    };
    // Each case gets a fresh directory and server, so no earlier case's log or settings carry
    // over.
    for (const Case& k : cases) {
        TempDir dir;
        Configured c(dir, {"-d", k.daemon, "-k", k.kids});
        EXPECT_EQ(c.server.GetRunMode(), k.mode) << k.daemon << " kids " << k.kids;
    }
}

// Units w, d, h, m and s are added up in any case ("10S5M" is 10 + 300 = 310). Digits with no unit
// after them count nothing ("300" is 0, and the trailing 30 in "2h30" is dropped), an unknown
// letter drops the number before it ("3x2h" is 7200), and overflow stops at 0x7fffffff.
TEST(ServerManager, IntervalTextToSeconds) {
    struct Case {
        const char* text;
        long seconds;
    } cases[] = {
        {"1d12h", 36 * 3600},
        {"90m", 5400},
        {"300", 0},
        {"0", 0},
        {"2h30m", 9000},
        {"1w", 604800},
        {"45s", 45},
        {"10S5M", 310},
        {"3x2h", 7200},
        {"2h30", 7200},
        {"", 0},
        {"h", 0},
        {"99999999999999d", 0x7fffffff},
    };
    for (const Case& k : cases)
        EXPECT_EQ(ServerMgrBase::IntervalSeconds(k.text), k.seconds) << k.text;
    // A null text reads as no interval.
    EXPECT_EQ(ServerMgrBase::IntervalSeconds(nullptr), 0);
    // Only the first 39 characters count.
    std::string longText(38, 'x');
    EXPECT_EQ(ServerMgrBase::IntervalSeconds((longText + "1s").c_str()), 0);
    EXPECT_EQ(ServerMgrBase::IntervalSeconds((std::string(37, 'x') + "1s").c_str()), 1);
}

TEST(ServerManager, RefreshTimerArmsTheAlarm) {
    TempDir dir;
    // -5 gives the refresh interval text.
    Configured c(dir, {"-5", "2h30m"});
    ASSERT_EQ(c.server.InitializeRefreshTimer(), 0);
    // alarm(0) cancels the alarm and returns the seconds it had left, which is 9000 (2h30m) right
    // after arming.
    EXPECT_EQ(alarm(0), 9000u);
    EXPECT_NE(readFile(dir.file("log")).find("Server refresh in 2h30m."), std::string::npos);

    // "300" reads as 0 seconds, so arming must cancel the pending 50-second alarm rather than keep
    // it.
    Configured plain(dir, {"-5", "300"});
    alarm(50);
    ASSERT_EQ(plain.server.InitializeRefreshTimer(), 0);
    EXPECT_EQ(alarm(0), 0u) << "a pending alarm was not cancelled";
}

TEST(ServerManager, PidFileNameModeAndSymlinkRefusal) {
    TempDir dir;
    {
        // -3 names the pid file directory; the file name is the program name plus ".pid".
        Configured c(dir, {"-3", dir.path()});
        ASSERT_EQ(c.server.WritePidFile(4242), 0);
        EXPECT_EQ(std::string(c.server.PidFilePath()), dir.file("testd.pid"));
        EXPECT_EQ(readFile(dir.file("testd.pid")), "4242\n");
        struct stat st {};
        ASSERT_EQ(stat(dir.file("testd.pid").c_str(), &st), 0);
        // Group and other write bits are masked out so the umask does not matter; what remains
        // must match 0644.
        EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
        // 0133 covers owner execute and group and other write and execute.
        EXPECT_EQ(st.st_mode & 0133, 0u) << "pid file is executable or writable by others";
        EXPECT_EQ(c.server.RemovePidFile(), 0);
        EXPECT_FALSE(fileExists(dir.file("testd.pid")));
    }
    {
        // -I adds an instance name between the program name and ".pid".
        Configured c(dir, {"-3", dir.path(), "-I", "b"});
        ASSERT_EQ(c.server.WritePidFile(7), 0);
        EXPECT_EQ(std::string(c.server.PidFilePath()), dir.file("testd.b.pid"));
    }
    {
        // A link planted at the pid file's name is not followed.
        writeFile(dir.file("victim"), "precious\n");
        // A link sits at the exact name that instance "2" will use, pointing to a file with known
        // content.
        ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("testd.2.pid").c_str()), 0);
        Configured c(dir, {"-3", dir.path(), "-I", "2"});
        // The write fails with -ELOOP and the link's target keeps its content.
        EXPECT_EQ(c.server.WritePidFile(7), -ELOOP);
        EXPECT_EQ(readFile(dir.file("victim")), "precious\n");
        // Removal after a failed write must leave the planted link alone.
        c.server.RemovePidFile();
        EXPECT_TRUE(fileExists(dir.file("testd.2.pid"))) << "removed a file it did not write";
        // The failure is logged with the path followed by ": ".
        EXPECT_NE(readFile(dir.file("log")).find(dir.file("testd.2.pid") + ": "),
                  std::string::npos);
    }
    {
        // A pid directory that does not exist gives -ENOENT and no file.
        Configured c(dir, {"-3", dir.file("missing-dir")});
        EXPECT_EQ(c.server.WritePidFile(7), -ENOENT);
    }
}

// Runs in a child because reopening stdout changes the whole process.
TEST(ServerManager, LogFileCoutWritesToStandardOutput) {
    TempDir dir;
    const std::string out = dir.file("stdout");
    int code = inChild([&] {
        FILE* f = freopen(out.c_str(), "w", stdout);
        if (!f) return 2;
        // "-o COUT" sends the file log to standard output, and "-l 0" lets every level through.
        Argv args("testd", {"-C", "/dev/null", "-o", "COUT", "-l", "0"});
        UDPServerMgr server("coutd", nullptr, 0);
        server.SetArgs(args.argc(), args.argv(), environ);
        server.Initialize();
        // The line carries the constructor's name "coutd", not the argv name "testd", then the pid
        // and the level.
        server.LogStream().level(250) << "to standard output" << std::endl;
        // The child leaves through _exit, which flushes nothing, so standard output is flushed
        // here.
        std::cout.flush();
        return 0;
    });
    ASSERT_EQ(code, 0);
    std::string text = readFile(out);
    EXPECT_NE(text.find("coutd ["), std::string::npos) << text;
    EXPECT_NE(text.find("]:[250] to standard output"), std::string::npos) << text;
}

namespace {
// The sinks attached to a server's log stream, most recently attached first.
std::vector<Log*> sinksOf(ServerMgrBase& server) {
    std::vector<Log*> out;
    // The log stream's buffer keeps the attached sinks in a List; each element is taken to be a
    // Log.
    const List& list = server.LogStream().rdbuf()->managedList();
    for (unsigned i = 0; i < list.NumberOfElements(); ++i)
        out.push_back(static_cast<Log*>(list.NthElement(i)));
    return out;
}

// A plain function with globals, because the sender hook takes no captured state; these hold only
// the last call.
int syslogPriority = -1;
std::string syslogText;
void captureSyslog(int priority, const char* text) {
    syslogPriority = priority;
    syslogText = text;
}
}  // namespace

TEST(ServerManager, SinksFollowTheConfiguration) {
    TempDir dir;
    // Replaces the syslog sending function so nothing reaches the real system log; the previous
    // one is put back at the end.
    SysLog::Sender previous = SysLog::setSender(captureSyslog);
    {
        // With a facility, the -1 and -2 options and "-l 100", three sinks are built: system
        // logger, KOVALog, then the file log.
        Configured c(dir, {"-6", "LOCAL3", "-1", "127.0.0.1", "-2", "9", "-l", "100"});
        std::vector<Log*> sinks = sinksOf(c.server);
        ASSERT_EQ(sinks.size(), 3u);
        auto* syslog = dynamic_cast<SysLog*>(sinks[0]);
        ASSERT_NE(syslog, nullptr) << "the system logger is served first";
        // LOG_LOCAL3 is facility 19 shifted left by 3, which is 152.
        EXPECT_EQ(syslog->getFacility(), 19 << 3);  // LOG_LOCAL3
        EXPECT_STREQ(syslog->getIdent(), "testd");
        EXPECT_EQ(syslog->getMinLevel(), 100u);
        EXPECT_EQ(syslog->getMaxLevel(), 600u);
        auto* kova = dynamic_cast<KOVALog*>(sinks[1]);
        ASSERT_NE(kova, nullptr);
        EXPECT_EQ(kova->getMinLevel(), 500u);
        EXPECT_EQ(kova->getMaxLevel(), 599u);
        EXPECT_EQ(sinks[2], c.server.MainLog());
        EXPECT_NE(dynamic_cast<FLog*>(sinks[2]), nullptr);

        // Level 450 must map to syslog priority 3, and the percent sign must reach the logger as
        // written, not read as a format directive.
        c.server.LogStream().level(450) << "100% sure" << std::endl;
        EXPECT_EQ(syslogPriority, 3);  // LOG_ERR
        EXPECT_EQ(syslogText.rfind("100% sure", 0), 0u) << syslogText;
    }
    // None of these names adds a system logger sink; only the file log remains.
    for (const char* name : {"cron", "", "local8"}) {
        Configured c(dir, {"-6", name});
        std::vector<Log*> sinks = sinksOf(c.server);
        ASSERT_EQ(sinks.size(), 1u) << name;
        EXPECT_EQ(sinks[0], c.server.MainLog());
    }
    // A reload builds the sinks anew instead of adding to them.
    {
        Configured c(dir, {"-6", "daemon"});
        ASSERT_EQ(sinksOf(c.server).size(), 2u);
        // A second InitializeLogging must leave the same number of sinks, not stack duplicates.
        c.server.InitializeLogging();
        EXPECT_EQ(sinksOf(c.server).size(), 2u);
    }
    SysLog::setSender(previous);
}

TEST(ServerManager, DebugLevelIsTheFileSinksLowerBound) {
    TempDir dir;
    // -l sets the file sink's lower bound; its upper bound is 600.
    Configured c(dir, {"-l", "300"});
    c.server.LogStream().level(250) << "below the bound" << std::endl;
    c.server.LogStream().level(400) << "above the bound" << std::endl;
    c.server.LogStream().level(700) << "above 600" << std::endl;
    std::string log = readFile(dir.file("log"));
    EXPECT_EQ(log.find("below the bound"), std::string::npos);
    // Each line is "name [pid]:[level] text".
    EXPECT_NE(log.find("testd [" + std::to_string(getpid()) + "]:[400] above the bound"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("above 600"), std::string::npos);
}

TEST(ServerManager, GenericServerInSingleModeCallsHandlerOnce) {
    // The hooks are captureless lambdas, so what the handler sees is kept in statics; calls is
    // reset because statics outlive a single run.
    static int calls;
    static void* seenPacket;
    static int seenFd;
    calls = 0;
    TempDir dir;
    // "-d no" gives the single run mode, in which the handler is called once and then Run returns.
    Argv args("testd", {"-C", "/dev/null", "-o", dir.file("log"), "-d", "no"});
    ServerMgr server("generic", nullptr);
    server.SetArgs(args.argc(), args.argv(), environ);
    ASSERT_EQ(server.Initialize(), 0);
    struct Sink : ServerStatusSink {
        std::vector<int> codes;
        void Status(int code, int, const char*) override { codes.push_back(code); }
    } sink;
    server.SetStatusSink(&sink);
    // The hooks in order are the handler, a hook left null here, and the fini hook.
    int r = server.Run(
        [](ServerMgr&, void* packet, int fd) {
            ++calls;
            seenPacket = packet;
            seenFd = fd;
            return 4;
        },
        nullptr, [](ServerMgr&) { return 9; });
    EXPECT_EQ(r, 4);  // the handler's result comes before the fini hook's
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenPacket, nullptr);
    // In single mode the handler gets no packet and descriptor 1, and standard output must still
    // be open afterwards.
    EXPECT_EQ(seenFd, 1);
    EXPECT_NE(fcntl(1, F_GETFD), -1) << "standard output was closed";
    EXPECT_EQ(sink.codes, (std::vector<int>{StatusRunStarted, StatusServing}));

    // The title of the first run overwrote args' strings; the second server gets its own.
    Argv again("testd", {"-C", "/dev/null", "-o", dir.file("log"), "-d", "no"});
    ServerMgr quiet("generic", nullptr);
    quiet.SetArgs(again.argc(), again.argv(), environ);
    ASSERT_EQ(quiet.Initialize(), 0);
    // A handler result of 0 lets the fini hook's 9 become Run's result.
    EXPECT_EQ(quiet.Run([](ServerMgr&, void*, int) { return 0; }, [](ServerMgr&) { return 0; },
                        [](ServerMgr&) { return 9; }),
              9);
    // A nonzero result from the second hook, 5 here, is what Run returns, even with no handler at
    // all.
    EXPECT_EQ(quiet.Run(
                  nullptr, [](ServerMgr&) { return 5; }, [](ServerMgr&) { return 9; }),
              5);
}

TEST(ServerManager, ReloadUsesTheCommandLineEvenAfterATitle) {
    TempDir dir;
    // runSelf starts a fresh copy of this program, which runs processTitleCheck in "reload" mode
    // with these options; 0 means every step passed.
    EXPECT_EQ(runSelf("reload", {"-C", "/dev/null", "-o", dir.file("log"), "-k", "7"}, {}), 0);
}

// ---- process titles --------------------------------------------------------------------------

// Both checks run in a freshly started copy of this program, whose argument and environment
// area is still the one the kernel laid out.
int srvtest::processTitleCheck(const std::string& mode, int argc, char** argv, char** envp) {
    // Return codes 2 to 4 name the step that failed.
    if (mode == "reload") {
        // The title overwrites the command line the process was started with; a reload
        // still reads the options.
        UDPServerMgr server("titled", "titled-session", 0);
        server.SetArgs(argc, argv, envp);
        if (server.Initialize() != 0) return 2;
        // A 3000-character title is longer than the argument area, so argv[0] itself now holds the
        // 'z' characters.
        server.SetProcTitle("%s", std::string(3000, 'z').c_str());
        if (std::string(argv[0]).find("zzz") == std::string::npos) return 3;
        // Loads a configuration from just the altered argv[0], so the SIGHUP reload cannot rely on
        // what was loaded last.
        server.Resources().loadConfig(1, argv);  // something else loaded in between
        server.DoSomethingWithSignal(SIGHUP);
        // The reload must still find "-k 7" from the original command line.
        return server.Supervisor().ChildrenWanted() == 7 ? 0 : 4;
    }
    if (mode == "servertitle") {
        UDPServerMgr server("titled", "titled-session", 0);
        server.SetArgs(argc, argv, envp);
        // The server's title is the display name, ": " and the given text.
        server.SetProcTitle("waiting for packet...");
        std::string now = readFile("/proc/self/cmdline");
        return now.substr(0, now.find('\0')) == "titled-session: waiting for packet..." ? 0 : 1;
    }
    // The command line as the kernel laid it out, kept for comparison with the capacity.
    const std::string before = readFile("/proc/self/cmdline");
    initsetproctitle(argc, argv, envp);
    int room = proctitlecapacity();
    // The capacity must at least hold the arguments; size − 1 leaves out the final NUL.
    if (room < static_cast<int>(before.size()) - 1) return 3;  // at least the arguments
    setproctitle("%s: %s", "srv", "short title");
    std::string now = readFile("/proc/self/cmdline");
    // Only the first NUL-terminated string in cmdline is the visible title.
    if (now.substr(0, now.find('\0')) != "srv: short title") return 4;
    // Nothing of the old command line is left after the title.
    if (now.find("--marker-argument") != std::string::npos) return 5;
    // A title longer than the area is cut at its end.
    setproctitle("%s", std::string(100000, 'q').c_str());
    now = readFile("/proc/self/cmdline");
    std::string first = now.substr(0, now.find('\0'));
    // A too-long title is cut at the capacity, and never past 2047 characters.
    if (static_cast<int>(first.size()) != std::min(room, 2047)) return 6;
    // The environment must still be readable and writable after its area may have been taken for
    // the title.
    const char* probe = getenv("RAD_TITLE_PROBE");
    if (!probe || std::string(probe) != "still-here") return 7;
    if (setenv("RAD_TITLE_NEW", "x", 1) != 0 || !getenv("RAD_TITLE_NEW")) return 8;
    // A second initialisation changes nothing.
    initsetproctitle(argc, argv, envp);
    // A second initialisation must report the same capacity.
    if (proctitlecapacity() != room) return 9;
    return 0;
}

TEST(ProcessTitle, OverwritesTheArgumentAreaAndKeepsTheEnvironment) {
    // The marker argument must vanish from the title, and the probe variable must survive.
    EXPECT_EQ(runSelf("title", {"--marker-argument"}, {"RAD_TITLE_PROBE=still-here"}), 0);
}

TEST(ProcessTitle, ServerTitleCarriesTheDisplayName) {
    EXPECT_EQ(runSelf("servertitle", {}, {}), 0);
}

// ---- supervisor ------------------------------------------------------------------------------

namespace {
// Fails the first forks it is asked for, like a process table that is full for a moment.
class FlakyNanny : public Nanny {
public:
    using Nanny::Nanny;
    // The number of forks still to fail, and the number of successful forks seen by the parent.
    int failures = 0;
    int forked = 0;
    int Fork() override {
        if (failures > 0) {
            --failures;
            // Fails with -EAGAIN without forking; in the child, Nanny::Fork returns 0 and is not
            // counted.
            return -EAGAIN;
        }
        int pid = Nanny::Fork();
        if (pid > 0) ++forked;
        return pid;
    }
};

// Stops the supervisor with SIGINT once the wanted children run.
struct StopWhenFull : ServerStatusSink {
    Nanny* nanny = nullptr;
    int wanted = 0;
    void Status(int code, int value, const char*) override {
        // Asks the supervisor to stop as soon as it reports the wanted number of running children.
        if (code == StatusChildrenRunning && value == wanted) nanny->SetPendingSignal(SIGINT);
    }
};

int sleepingChild() {
    // Stays alive long enough to be counted as running; the supervisor ends it with SIGKILL.
    sleep(30);
    return 0;
}
}  // namespace

TEST(Supervisor, FailedForkIsRetriedWithoutLoweringChildrenWanted) {
    TempDir dir;
    logstream log;
    // A file log taking levels 0 to 600 and appending to the test's log.
    auto* file = new FLog(1, dir.file("log").c_str(), 0, 600, std::ios::app, 0644, -1, -1, 0, 0);
    log.manage(file);
    FlakyNanny nanny(&log);
    // The first two forks fail, so two failures must be survived on the way to two children.
    nanny.failures = 2;
    nanny.SetSpawnDelay(-3);  // counts as 0
    nanny.SetChildFunction(sleepingChild);
    nanny.SetChildrenWanted(2);
    StopWhenFull stop;
    stop.nanny = &nanny;
    stop.wanted = 2;
    nanny.SetStatusSink(&stop);

    EXPECT_EQ(nanny.Run(), 1);  // ended by the SIGINT the sink asked for
    EXPECT_EQ(nanny.forked, 2);
    // The children got SIGKILL; reap them here.
    std::vector<long> pids;
    // The supervisor is a collection of Child records, still listed after Run.
    for (RWCollectable* c : nanny) pids.push_back(static_cast<Child*>(c)->pid);
    ASSERT_EQ(pids.size(), 2u);
    for (long p : pids) {
        int st = 0;
        ASSERT_TRUE(srvtest::waitExit(static_cast<pid_t>(p), &st, 5s));
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    }
    std::string text = readFile(dir.file("log"));
    // Each failed fork logs the message once, and ChildrenWanted is never lowered.
    EXPECT_EQ(countOf(text, "Can't spawn requested number of children!"), 2u) << text;
    EXPECT_EQ(text.find("Changing ChildrenWanted"), std::string::npos);
    EXPECT_NE(text.find("Nanny got SIGINT.  Shutting down NOW!"), std::string::npos);
}

TEST(Supervisor, ReapLogsExitCodesAndSignalsAndForgetsTheChild) {
    TempDir dir;
    logstream log;
    log.manage(new FLog(1, dir.file("log").c_str(), 0, 600, std::ios::app, 0644, -1, -1, 0, 0));
    Nanny nanny(&log);
    // Zero delays so the two spawns and the reaping are not slowed down.
    nanny.SetErrorDelay(0);
    nanny.SetSpawnDelay(0);
    nanny.SetChildFunction([] { return 3; });
    // The first child returns 3 at once; the second sleeps until it is killed.
    ASSERT_EQ(nanny.Spawn(1), 0);
    nanny.SetChildFunction(sleepingChild);
    ASSERT_EQ(nanny.Spawn(1), 0);
    ASSERT_EQ(nanny.Children(), 2);
    long first = static_cast<Child*>(nanny.first())->pid;
    long second = static_cast<Child*>(nanny.last())->pid;
    kill(static_cast<pid_t>(second), SIGKILL);
    // Polls Reap until both children are forgotten, failing after 10 seconds.
    ASSERT_TRUE(waitFor(
        [&] {
            nanny.Reap(0);
            return nanny.Children() == 0;
        },
        10s));
    std::string text = readFile(dir.file("log"));
    EXPECT_NE(text.find("pid " + std::to_string(first) + " exited with status 3."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("pid " + std::to_string(second) + " exited because of signal 9."),
              std::string::npos)
        << text;
    // Reaping with no children left returns 0.
    EXPECT_EQ(nanny.Reap(1), 0) << "no children at all is not an error";
}

TEST(Supervisor, PendingSignalsKeepTheMostUrgent) {
    Nanny nanny;
    EXPECT_EQ(nanny.PendingSignal(), 0);
    nanny.SetPendingSignal(SIGTERM);
    // A later SIGHUP is kept alongside the SIGTERM instead of replacing it; taking returns the
    // more urgent signal first.
    nanny.SetPendingSignal(SIGHUP);  // must not hide the SIGTERM
    EXPECT_EQ(nanny.TakePendingSignal(), SIGTERM);
    EXPECT_EQ(nanny.TakePendingSignal(), SIGHUP);
    EXPECT_EQ(nanny.TakePendingSignal(), 0);
    nanny.SetPendingSignal(SIGALRM);
    nanny.SetPendingSignal(SIGINT);
    // SIGINT comes before SIGALRM whatever the order they arrived in.
    EXPECT_EQ(nanny.PendingSignal(), SIGINT);
    nanny.ClearPendingSignals();
    EXPECT_EQ(nanny.PendingSignal(), 0);
}
