// The syslog sink: its tables and message path through the sender seam, and one run against a
// real rsyslogd listening on a private socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "SysLog.h"
#include "logstream.h"
#include "temp_dir.h"
#include "text.h"

namespace {

// recordSender has no context of its own, so every (priority, text) pair it receives goes into
// this namespace-scope vector.
std::vector<std::pair<int, std::string>> sent;
void recordSender(int priority, const char* text) { sent.emplace_back(priority, text); }

class SysLogSeam : public ::testing::Test {
protected:
    void SetUp() override {
        sent.clear();
        // The previous sender is kept so TearDown can restore it for later tests.
        old_ = SysLog::setSender(recordSender);
    }
    void TearDown() override { SysLog::setSender(old_); }
    SysLog::Sender old_ = nullptr;
};

// A translation function that ignores the level, used to show that the sink calls the function it
// was given.
int everythingIsNotice(int) { return LOG_NOTICE; }

// Waits for a child at most the given milliseconds; kills it when it takes longer.
int waitChild(pid_t pid, int ms) {
    // Polls with WNOHANG every 10 ms for ms/10 rounds, so 10000 ms allows 1000 polls. On timeout
    // the child is killed with SIGKILL and reaped with a blocking wait, and -1 is returned so
    // callers can tell a timeout from any exit status.
    int status = 0;
    for (int i = 0; i < ms / 10; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

}  // namespace

// 0–199 maps to debug, the 200s to info, the 300s to warning, the 400s to error and the 500s to
// alert. Negative levels and levels from 600 up fall back to info.
TEST(SysLogTable, LevelsToPriorities) {
    const std::pair<int, int> cases[] = {
        {INT_MIN, LOG_INFO}, {-1, LOG_INFO},     {0, LOG_DEBUG},  {100, LOG_DEBUG},
        {199, LOG_DEBUG},    {200, LOG_INFO},    {250, LOG_INFO}, {299, LOG_INFO},
        {300, LOG_WARNING},  {399, LOG_WARNING}, {400, LOG_ERR},  {499, LOG_ERR},
        {500, LOG_ALERT},    {599, LOG_ALERT},   {600, LOG_INFO}, {INT_MAX, LOG_INFO},
    };
    for (const auto& [level, priority] : cases)
        EXPECT_EQ(SysLog::translateLogLevel(level), priority) << level;
}

// The expected numbers are syslog facility codes, each a multiple of 8. Names match
// case-insensitively, but only exactly: null, empty, padded or unlisted names give -1.
TEST(SysLogTable, FacilityNamesIgnoreCase) {
    const std::pair<const char*, int> cases[] = {
        {"kern", 0},      {"user", 8},     {"mail", 16},    {"daemon", 24},  {"auth", 32},
        {"syslog", 40},   {"lpr", 48},     {"news", 56},    {"uucp", 64},    {"local0", 128},
        {"local1", 136},  {"local2", 144}, {"LOCAL3", 152}, {"Local4", 160}, {"local5", 168},
        {"local6", 176},  {"local7", 184}, {"DAEMON", 24},  {"cron", -1},    {"", -1},
        {nullptr, -1},    {"local8", -1},  {"local", -1},   {" user", -1},   {"user ", -1},
        {"authpriv", -1},
    };
    for (const auto& [name, facility] : cases)
        EXPECT_EQ(SysLog::facilityByName(name), facility) << (name ? name : "(null)");
    // Cross-checks one table value against the system header's constant.
    EXPECT_EQ(SysLog::facilityByName("local3"), LOG_LOCAL3);
}

// Levels 601 and 99 fall outside the sink's 100..600 range and are not sent. The % text arrives
// unchanged, and a two-line message is sent as a single text.
TEST_F(SysLogSeam, MessagesGoOutAsDataAtTheirPriority) {
    logstream ls;
    auto* sink = new SysLog(1, 100, 600, "srv", LOG_LOCAL3, SysLog::translateLogLevel);
    EXPECT_EQ(sink->getFacility(), LOG_LOCAL3);
    ls.manage(sink);
    ls.level(500) << "disk 100% full: %s %n" << std::endl;
    ls.level(250) << "notice" << std::endl;
    ls.level(600) << "top" << std::endl;
    ls.level(601) << "beyond the range" << std::endl;
    ls.level(99) << "below the range" << std::endl;
    sink->dump("ABC", 3, "label", 16);  // no dumps reach the system logger
    ls.level(300) << "line one\nline two" << std::endl;
    const std::vector<std::pair<int, std::string>> expected = {
        {LOG_ALERT, "disk 100% full: %s %n\n"},
        {LOG_INFO, "notice\n"},
        {LOG_INFO, "top\n"},
        {LOG_WARNING, "line one\nline two\n"},  // no prefix on any line
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(SysLogSeam, TranslateAndIdentAreTheSinks) {
    logstream ls;
    auto* sink = new SysLog(1, 0, 600, "an-application-name-25-ch", LOG_USER, everythingIsNotice);
    // The ident is cut to its first 18 characters.
    EXPECT_STREQ(sink->getIdent(), "an-application-nam");
    ls.manage(sink);
    ls.level(500) << "x" << std::endl;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, LOG_NOTICE);

    // A null ident reads back as "", and a null translation function is accepted when the sink is
    // constructed.
    SysLog unnamed(0, 0, 600, nullptr, LOG_USER, nullptr);
    EXPECT_STREQ(unnamed.getIdent(), "");
    EXPECT_TRUE(unnamed.isEnabled());
}

// A real rsyslogd on a socket of its own. The message is sent from a child process whose
// private mount namespace puts that socket at /dev/log, where the C library looks.
TEST(SysLogRsyslog, AlertArrivesUnchanged) {
    const char* rsyslogd = "/usr/sbin/rsyslogd";
    // The test is skipped rather than failed on hosts without the daemon.
    if (access(rsyslogd, X_OK) != 0) GTEST_SKIP() << "rsyslogd is not installed";
    const testsupport::TempDir tmp;
    const std::string& dir = tmp.path();
    std::string sock = dir + "/log.sock", out = dir + "/out.txt", conf = dir + "/rsyslog.conf";
    {
        std::ofstream c(conf);
        // Turns off the system socket and listens only on the private one. Each line is written as
        // facility|severity|tag|message, and only local6 goes to the output file.
        c << "global(workDirectory=\"" << dir << "\")\n"
          << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
          << "input(type=\"imuxsock\" Socket=\"" << sock << "\")\n"
          << "template(name=\"t\" type=\"string\" "
             "string=\"%syslogfacility%|%syslogseverity%|%syslogtag%|%msg%\\n\")\n"
          << "local6.* action(type=\"omfile\" file=\"" << out << "\" template=\"t\")\n";
    }
    pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        // Sends the daemon's own output to a file in the temporary directory. _exit(127) ends the
        // forked copy if exec fails, without running the test process's exit handlers.
        int fd = open((dir + "/rsyslogd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl(rsyslogd, rsyslogd, "-n", "-f", conf.c_str(), "-i", (dir + "/pid").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits up to 1000 × 10 ms for rsyslogd to create its socket.
    for (int i = 0; i < 1000 && access(sock.c_str(), F_OK) != 0; ++i) usleep(10000);

    int childStatus = -1;
    std::string text;
    // If the socket never appears, no message is sent, childStatus stays -1 and the final
    // assertion fails.
    if (access(sock.c_str(), F_OK) == 0) {
        pid_t child = fork();
        if (child == 0) {
            // Makes all mounts private so the new /dev stays inside this namespace. A fresh tmpfs
            // is mounted on /dev with /dev/log linked to the private socket. Any failing step
            // exits with 77, which the parent turns into a skip.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
                symlink(sock.c_str(), "/dev/log") != 0)
                _exit(77);
            logstream ls;
            ls.manage(new SysLog(1, 100, 600, "radius-syslog-test-ident", LOG_LOCAL6,
                                 SysLog::translateLogLevel));
            ls.level(500) << "alert 100% \"%s\" %n kept" << std::endl;
            ls.level(250) << "operational notice" << std::endl;
            ls.level(600) << "last" << std::endl;
            // Called explicitly because _exit below runs no destructors or exit handlers.
            ls.resetLogLists();
            _exit(0);
        }
        // If fork fails, childStatus stays -1.
        if (child > 0) childStatus = waitChild(child, 10000);
        // rsyslogd writes asynchronously: wait for the last line.
        for (int i = 0; i < 1000; ++i) {
            text = testsupport::readFile(out);
            if (text.find("last") != std::string::npos) break;
            usleep(10000);
        }
    }
    // The daemon is stopped before any skip or assertion can return.
    kill(daemon, SIGTERM);
    if (waitChild(daemon, 10000) == -1) ADD_FAILURE() << "rsyslogd did not stop";
    if (childStatus != -1 && WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 77) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    ASSERT_TRUE(childStatus != -1 && WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);

    // Facility local6 is 22; the tag is the first 18 characters of the ident and the pid.
    const std::vector<std::string> lines = testsupport::lines(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    // Severity 1 is alert and 6 is info. Only the line's start (facility, severity, cut ident) and
    // its end (the message) are compared, so the pid and separator in between are not fixed.
    const char* expected[][3] = {
        {"22|1|", "radius-syslog-test[", "| alert 100% \"%s\" %n kept"},
        {"22|6|", "radius-syslog-test[", "| operational notice"},
        {"22|6|", "radius-syslog-test[", "| last"},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(lines[i].rfind(std::string(expected[i][0]) + expected[i][1], 0), 0u);
        std::string tail = expected[i][2];
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
    }
}
