// How a serving process waits for its next datagram: it blocks in the receive call, and a
// SIGTERM still ends it while it is idle, also one that comes just before the call.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "UDPServerMgr.h"
#include "server_support.h"

using namespace srvtest;
using namespace std::chrono_literals;

namespace {

// The steps of one forked receiver; its exit code says which step went wrong (0: none).
int receiverSteps(const TempDir& dir) {
    Argv args{"testd", "-C", "/dev/null", "-o", dir.file("log"),
              "-b",    "-p", "0",         "-i", "127.0.0.1"};
    UDPServerMgr server("testd", nullptr, 0);
    server.SetArgs(args.argc(), args.argv(), environ);
    if (server.Initialize() != 0 || server.BecomeADaemon() != 0) return 10;

    int client = socket(AF_INET, SOCK_DGRAM, 0);
    if (sendToLoopback(client, boundPort(server.GetSocket()), "in hand") != 7) return 11;
    close(client);

    // The stop request without a signal: as if SIGTERM came after the serving loop looked at
    // its flag and before the wait began, when no call is there to be interrupted.
    server.RequestExit();
    // A datagram already queued is still taken.
    if (server.UDPReceive(server.GetPacket(), 0) != 7) return 12;
    // Then the wait, with nothing to receive, must come back by itself and report the stop.
    if (server.UDPReceive(server.GetPacket(), 0) != -EINTR) return 13;
    return 0;
}

}  // namespace

RAD_SUITE_LABELS(ServingWait, "daemon");

TEST(ServingWait, StopRequestMissedByTheBlockedWaitStillEndsIt) {
    TempDir dir;
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(receiverSteps(dir));
    int status = 0;
    // A wait blind to the request would block for good; the deadline turns that into a failure.
    ASSERT_TRUE(srvtest::waitExit(pid, &status, 20s)) << "the wait never looked at the request";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
}

TEST(ServingWait, SigtermEndsIdleChildrenOneByOneAndAllAtOnce) {
    TempDir dir;
    Daemon d(dir, "echo", {"-b", "-k", "3"});
    ASSERT_TRUE(d.waitIdleChildren(d.pid(), 3)) << d.log();

    // Rounds of SIGTERM to idle children: one child, then all three together. Each ends as
    // asked (status 0, fini hook run) and the supervisor puts a new one in its place.
    std::set<pid_t> ended;
    for (int round = 0; round < 6; ++round) {
        std::vector<pid_t> children = childrenOf(d.pid());
        ASSERT_EQ(children.size(), 3u) << d.log();
        std::vector<pid_t> targets = round % 2 == 0 ? std::vector<pid_t>{children.front()}
                                                    : children;
        for (pid_t c : targets) kill(c, SIGTERM);
        for (pid_t c : targets) {
            ASSERT_TRUE(d.waitLog("pid " + std::to_string(c) + " exited with status 0.", 1, 10s))
                << "idle child " << c << " did not end\n"
                << d.log();
            EXPECT_NE(d.log().find("fini hook in " + std::to_string(c)), std::string::npos);
            ended.insert(c);
        }
        ASSERT_TRUE(d.waitIdleChildren(d.pid(), 3)) << d.log();
    }
    EXPECT_EQ(ended.size(), 12u);

    // The replacements serve.
    auto answers = exchange(d.port(), {"after-1", "after-2", "after-3"});
    size_t answered = 0;
    for (auto& [text, times] : answers) answered += static_cast<size_t>(times);
    EXPECT_EQ(answered, 3u);

    kill(d.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(d.waitExit(&status, 10s)) << d.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
