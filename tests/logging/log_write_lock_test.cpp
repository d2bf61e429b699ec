// The lock shared by a daemon's processes around each log line: a writer that dies holding it
// stops no one, and the line it left cut is ended; the processes that share it take no flock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FLog.h"
#include "LogWriteLock.h"
#include "forked_writers.h"
#include "log_util.h"
#include "logstream.h"
#include "temp_dir.h"

namespace {

using testsupport::readFile;

// A writer that hangs on the lock is ended by this alarm, and fails its test.
constexpr unsigned kDeadlineSeconds = 30;

class SharedLogWriteLock : public ::testing::Test {
protected:
    void SetUp() override {
        shareLogWriteLock();
        ASSERT_TRUE(logWriteLockShared());
    }
    void TearDown() override { unshareLogWriteLock(); }

    // Writers 0..kids-1 each log count lines "kid K line I" to path on a sink of their own.
    void writeLines(int kids, int count) {
        std::vector<pid_t> pids;
        testsupport::runForkedWriters(kids, pids, [&](int k) {
            alarm(kDeadlineSeconds);
            logstream log;
            log.manage(new FLog(1, path.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
            for (int i = 0; i < count; ++i)
                if (!writeWholeLine(log, "kid " + std::to_string(k) + " line " + std::to_string(i)))
                    _exit(2);
            log.resetLogLists();
        });
    }

    testsupport::TempDir dir;
    std::string path = dir.file("accounting.log");
};

TEST_F(SharedLogWriteLock, AWriterKilledHoldingItStopsNoOneAndItsCutLineIsEnded) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Takes the lock, leaves half a line, and is killed before it ends or undoes it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) _exit(3);
        LogWriteGuard lock(fd, st);
        if (!lock.shared()) _exit(4);
        const std::string cut = "cut short by a kil";
        if (::write(fd, cut.data(), cut.size()) != ssize_t(cut.size())) _exit(5);
        if (::write(ready[1], "x", 1) != 1) _exit(6);
        for (;;) pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the holder did not take the lock";
    ::close(ready[0]);
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    constexpr int kids = 3, count = 50;
    writeLines(kids, count);

    std::istringstream in(readFile(path));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "cut short by a kil") << "the killed writer's fragment was not ended";
    const std::regex whole(R"(\[\d+ [^\]]+\] kid (\d) line (\d+))");
    std::set<std::string> found;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, whole))
            found.insert(m[1].str() + " " + m[2].str());
        else
            ADD_FAILURE() << "not a whole line: " << line;
    }
    EXPECT_EQ(found.size(), size_t(kids * count));
}

// The daemon's processes keep out of each other's way by the mutex alone: a flock someone
// holds on the file does not hold them up.
TEST_F(SharedLogWriteLock, TheProcessesSharingItTakeNoFlock) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    writeLines(2, 20);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    std::istringstream in(readFile(path));
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_EQ(lines, 40);
}

}  // namespace
