// Several processes appending to one log on a full file system (a small tmpfs): every line in
// the file is whole or absent, and exactly the messages reported as written are there, before
// and after space is freed.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "FLog.h"
#include "LogWriteLock.h"
#include "forked_writers.h"
#include "log_util.h"
#include "logstream.h"
#include "temp_dir.h"

namespace {

using testsupport::readFile;

// Writers 0..kids-1 each log messages first..first+count-1 on their own sink of path, and
// note in notes/<kid> the numbers of those reported written whole.
void writeMessages(const std::string& path, const std::string& notes, int kids, int first,
                   int count) {
    std::vector<pid_t> pids;
    const std::string filler(700, '=');
    testsupport::runForkedWriters(kids, pids, [&](int k) {
        logstream log;
        log.manage(new FLog(1, path.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
        std::ofstream note(notes + "/" + std::to_string(k), std::ios::app);
        for (int i = first; i < first + count; ++i) {
            const std::string text =
                "kid " + std::to_string(k) + " msg " + std::to_string(i) + " " + filler + " end";
            if (writeWholeLine(log, text)) note << k << ' ' << i << '\n';
        }
        log.resetLogLists();
    });
}

// The writers forked here take the flock, unless the test mapped the daemon's shared lock.
void concurrentWritersLeaveOnlyWholeLines() {
    testsupport::TempDir dir;
    const std::string mountPoint = dir.file("fs");
    const std::string notes = dir.file("notes");
    std::filesystem::create_directories(mountPoint);
    std::filesystem::create_directories(notes);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() {
            if (umount(at.c_str()) != 0) umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{mountPoint};
    const std::string path = mountPoint + "/accounting.log";
    const std::string fillerPath = mountPoint + "/filler";
    { std::ofstream(fillerPath) << std::string(40 * 1024, 'f'); }

    constexpr int kids = 4, perKid = 60, later = 6;
    writeMessages(path, notes, kids, 0, perKid);  // the medium fills up on the way
    std::filesystem::remove(fillerPath);
    writeMessages(path, notes, kids, perKid, later);  // room again

    std::set<std::string> reported;
    for (int k = 0; k < kids; ++k) {
        std::istringstream in(readFile(notes + "/" + std::to_string(k)));
        for (std::string kid, msg; in >> kid >> msg;) reported.insert(kid + " " + msg);
    }
    const std::regex whole(
        R"(\[\d+ \d\d/\d\d/\d{4} \d\d:\d\d:\d\d \w+\] kid (\d) msg (\d+) =+ end)");
    std::set<std::string> found;
    int broken = 0;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, whole) || line.size() != line.find(" end") + 4) {
            ++broken;
            ADD_FAILURE() << "not a whole line: " << line.substr(0, 60) << " ... "
                          << line.substr(line.size() > 40 ? line.size() - 40 : 0);
            continue;
        }
        found.insert(m[1].str() + " " + m[2].str());
    }
    EXPECT_EQ(broken, 0);
    EXPECT_LT(reported.size(), size_t(kids * perKid)) << "the medium never filled up";
    EXPECT_GT(reported.size(), 0u);
    EXPECT_EQ(found, reported) << "lines in the file differ from the messages reported written";
    // Everything after space was freed is there.
    for (int k = 0; k < kids; ++k)
        for (int i = perKid; i < perKid + later; ++i)
            EXPECT_TRUE(found.count(std::to_string(k) + " " + std::to_string(i))) << k << " " << i;
}

TEST(FLogFullMedium, ConcurrentWritersLeaveOnlyWholeLines) {
    ASSERT_FALSE(logWriteLockShared());
    concurrentWritersLeaveOnlyWholeLines();
}

// As the serving processes of a daemon: forked after the shared lock was mapped.
TEST(FLogFullMedium, ConcurrentWritersWithTheSharedLockLeaveOnlyWholeLines) {
    shareLogWriteLock();
    struct Unshare {
        ~Unshare() { unshareLogWriteLock(); }
    } unshare;
    ASSERT_TRUE(logWriteLockShared());
    concurrentWritersLeaveOnlyWholeLines();
}

}  // namespace
