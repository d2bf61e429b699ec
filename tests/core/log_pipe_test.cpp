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

TEST(LogOnStandardOutput, EveryLineOfSeveralChildrenReachesAPipeWhole) {
    const std::string dir = radtest::makeTempDir("logpipe");
    const std::string raddb = dir + "/raddb";
    std::filesystem::create_directories(raddb);
    std::filesystem::copy_file(std::string(RAD_SOURCE_DIR) + "/raddb/dictionary", raddb + "/dictionary");
    writeFile(raddb + "/clients", "127.0.0.1   localhost   0   loopback   xyzzy5461   Y   Y   0\n");
    writeFile(raddb + "/authattributes", "");
    writeFile(raddb + "/proxylist", "");
    writeFile(dir + "/users.txt", "USER000001@LOCAL\npw000001 0 1 0\n");
    ASSERT_EQ(runCommand({"db5.3_load", "-T", "-t", "hash", "-f", dir + "/users.txt", raddb + "/users.db"}), 0);
    const int kids = 6;
    const int port = freeUdpPort();
    // Debug level 1: each child's start-up writes the resource list, one message of several
    // kilobytes, and each request a few short lines.
    const std::map<std::string, std::string> config = {
        {"port", std::to_string(port)}, {"ip-address", "127.0.0.1"}, {"daemon", "yes"},
        {"detach", "FALSE"}, {"kids", std::to_string(kids)}, {"spawn-delay", "0"},
        {"error-delay", "0"}, {"pid-path", dir}, {"log-file", "cout"}, {"debug-level", "1"},
        {"nls-log-file", dir + "/catalogue.log"}, {"raddb-directory", raddb},
        {"accounting-log-file", dir + "/accounting.log"}, {"default-realm", "LOCAL"},
        {"encrypt", "no"}, {"trace-reply", "yes"}, {"log-all-packets", "yes"}, {"database", "BerkeleyDB"},
        {"users-db-file", "users.db"}};
    std::string cf;
    for (auto& [k, v] : config) cf += k + ": \"" + v + "\"\n";
    writeFile(dir + "/radiusd.cf", cf);

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("ZAD_MASTER_CF", "/dev/null", 1);
        setenv("ZAD_MASTER_DEFAULTS", "/dev/null", 1);
        dup2(out[1], 1);   // standard output and error: both into the pipe
        dup2(out[1], 2);
        execl(radiusdPath().c_str(), "radiusd", ("--config-file=" + dir + "/radiusd.cf").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    Drain drain(out[0]);
    auto stopDaemon = [&] {
        kill(pid, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    };

    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        Datagram probe;
        probe.id = uint8_t(i);
        probe.attr(1, "readiness-probe").password("x", "xyzzy5461");
        up = exchange(port, probe.bytes(), 100).has_value();
    }
    ASSERT_TRUE(up) << (stopDaemon(), drain.finish(), drain.text());

    // Each SIGHUP replaces every child, and the new ones write their resource lists at once;
    // requests keep the others writing meanwhile.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int reloads = 3;
    for (int round = 0; round < reloads; ++round) {
        kill(pid, SIGHUP);
        for (int i = 0; i < 400; ++i) {
            Datagram d;
            d.id = uint8_t(i);
            d.attr(1, i % 2 ? "user000001" : "nobody").password(i % 2 ? "pw000001" : "x", "xyzzy5461");
            // Now and then a request whose logged form (its octets escaped) is several times the log
            // buffer, so that its messages arrive in pieces.
            if (i % 10 == 0)
                for (int k = 0; k < 15; ++k) d.attr(33, std::string(240, char(0x80 + k)));
            sendToDaemon(s, port, d.bytes());
            if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    close(s);
    EXPECT_TRUE(stopDaemon());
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
    std::error_code ec;
    if (!getenv("RAD_KEEP_TMP")) std::filesystem::remove_all(dir, ec);
}
