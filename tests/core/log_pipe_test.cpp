// radiusd with its server log on standard output and that output a pipe (as in
// `radiusd | tee server.log`): several children log at once, and every line must arrive whole.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "core_support.h"

using namespace coretest;

namespace {

// Reads a descriptor to its end (every writer gone) or a deadline, on a thread of its own so
// that the writers never stall on a full pipe.
class Drain {
public:
    explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Drain() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    // Waits for the end; false when the deadline came first.
    bool finish() {
        thread_.join();
        return ended_;
    }
    const std::string& text() const { return text_; }

private:
    void run() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended_ = n == 0;
                return;
            }
            text_.append(buf, size_t(n));
        }
    }

    int fd_;
    std::string text_;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace

RAD_SUITE_LABELS(LogOnStandardOutput, "daemon");

TEST(LogOnStandardOutput, EveryLineOfSeveralChildrenReachesAPipeWhole) {
    const int kids = 6;
    Daemon radiusd("logpipe");
    radiusd.usersFile({{"USER000001@LOCAL", "pw000001 0 1 0"}});
    // Debug level 1: each child's start-up writes the resource list, one message of several
    // kilobytes, and each request a few short lines.
    radiusd.set("kids", std::to_string(kids));
    radiusd.set("log-file", "cout");
    radiusd.set("log-all-packets", "yes");

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    radiusd.output(out[1]);  // standard output and error: both into the pipe
    Drain drain(out[0]);
    const bool up = radiusd.start();
    close(out[1]);
    ASSERT_TRUE(up) << (radiusd.stop(), drain.finish(), drain.text());
    const int port = radiusd.port();
    const pid_t pid = radiusd.pid();

    // Each SIGHUP replaces every child, and the new ones write their resource lists at once;
    // requests keep the others writing meanwhile.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int reloads = 3;
    for (int round = 0; round < reloads; ++round) {
        kill(pid, SIGHUP);
        for (int i = 0; i < 400; ++i) {
            Datagram d;
            d.id = uint8_t(i);
            d.attr(1, i % 2 ? "user000001" : "nobody")
                .password(i % 2 ? "pw000001" : "x", "xyzzy5461");
            // Now and then a request whose logged form (its octets escaped) is several times the
            // log buffer, so that its messages arrive in pieces.
            if (i % 10 == 0)
                for (int k = 0; k < 15; ++k) d.attr(33, std::string(240, char(0x80 + k)));
            sendToDaemon(s, port, d.bytes());
            if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    close(s);
    EXPECT_TRUE(radiusd.stop(std::chrono::seconds(15)));
    ASSERT_TRUE(drain.finish()) << "a process still holds the pipe";

    // Every line is one of the server log: the prefix once, at its start.
    const std::regex prefix(R"(^[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d radiusd \[(\d+)\]:\[\d+\] )");
    const std::regex anywhere(R"([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d radiusd \[\d+\]:\[)");
    std::istringstream in(drain.text());
    std::map<std::string, int> resourceLists, lastEntries;
    int lines = 0, bad = 0;
    std::string firstBad;
    for (std::string line; std::getline(in, line); ++lines) {
        std::smatch m;
        const bool whole = std::regex_search(line, m, prefix) &&
                           !std::regex_search(line.cbegin() + m.length(0), line.cend(), anywhere);
        if (!whole) {
            if (bad++ == 0) firstBad = line;
            continue;
        }
        if (line.find("] Resource List") != std::string::npos) ++resourceLists[m[1]];
        if (line.find("+   users-db-file ") != std::string::npos) ++lastEntries[m[1]];
    }
    EXPECT_EQ(bad, 0) << "of " << lines << " lines; the first: " << firstBad;
    // Every child of the start and of each reload wrote its list, each to its end.
    EXPECT_GE(resourceLists.size(), size_t(kids * (1 + reloads)));
    EXPECT_EQ(lastEntries, resourceLists);
}
