#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "MessageLogger.h"
#include "log_fixture.h"

namespace {

using logtest::LogTest;
using logtest::readFile;
using logtest::runForkedWriters;

const std::string STAMP = "[03.15.2001 14:02:07]";

TEST_F(LogTest, CatalogueStampAndMessageForms) {
    struct Case {
        const char* name;
        int pid;
        const char* tag;
        std::string want;
    } cases[] = {
        {"radiusd", 0, nullptr, STAMP + "Cannot open file "},
        {"radiusd", 4711, nullptr, STAMP + "[radiusd][4711]Cannot open file "},
        {"radiusd", 4711, "LoadClients", STAMP + "[radiusd][4711][LoadClients]Cannot open file "},
        {"", 12, "", STAMP + "[][12][]Cannot open file "},
    };
    for (const Case& c : cases) {
        MessageLogger m;
        m.setpname(c.name);
        m.setpid(c.pid);
        const char* text = c.tag ? m.getLogMessage(3, 1, c.tag, "Cannot open file ")
                                 : m.getLogMessage(3, 1, "Cannot open file ");
        EXPECT_EQ(std::string(text), c.want);
    }
}

TEST_F(LogTest, CatalogueTextsShareOneBuffer) {
    MessageLogger m;
    const char* a = m.getLogMessage(1, 1, "first");
    const char* b = m.getLogMessage(1, 2, "second");
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::string(a), STAMP + "second");
    EXPECT_EQ(std::string(m.getTimeStamp()), STAMP);
    EXPECT_EQ(m.getMessage(4, 4, "plain"), std::string("plain"));
}

TEST_F(LogTest, CatalogueLongTextsAreCut) {
    MessageLogger m;
    m.setpname(std::string(80, 'n').c_str());
    EXPECT_EQ(std::string(m.getpname()), std::string(49, 'n'));
    m.setpid(99);
    std::string longText(500, 't');
    std::string got = m.getLogMessage(1, 1, "tag", longText.c_str());
    EXPECT_EQ(got.size(), MessageLogger::TEXT_SIZE - 1);
    std::string head = STAMP + "[" + std::string(49, 'n') + "][99][tag]";
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_EQ(got.substr(head.size()), std::string(got.size() - head.size(), 't'));
    std::string fmt = std::string(300, 'f') + "%d";
    EXPECT_EQ(std::string(m.getMessage(1, 1, fmt.c_str(), 5)).size(),
              MessageLogger::FORMAT_SIZE - 1);
}

TEST_F(LogTest, CatalogueLinesReachTheFile) {
    std::string p = path("nls.log");
    MessageLogger m;
    m.setpname("radiusd");
    m.setpid(4711);
    m << m.getLogMessage(3, 2, "lost before open ") << 1 << std::endl;
    ASSERT_EQ(m.openLogfile(p.c_str()), 0);
    EXPECT_TRUE(m.isLogfileOpen());
    m << m.getLogMessage(3, 7, "LoadClients", "Bad line ") << 17 << std::endl;
    m.message(6, 1, "Child started");
    m.message("free text");
    m.message(6, 2, "Child %d exited with %s", 42, "1");
    m.message(6, 3, "%ld bytes", 7L);
    std::string pre = STAMP + "[radiusd][4711]";
    EXPECT_EQ(readFile(p), pre + "[LoadClients]Bad line 17\n" + pre + "Child started\n" + pre +
                               "free text\n" + pre + "Child 42 exited with 1\n" + pre +
                               "7 bytes\n");
}

TEST_F(LogTest, ReopeningTheLogMovesLaterLinesToTheNewFile) {
    std::string a = path("a.log"), b = path("b.log");
    MessageLogger m;
    ASSERT_EQ(m.openLogfile(a.c_str()), 0);
    m << "one" << std::endl;
    ASSERT_EQ(m.openLogfile(b.c_str()), 0);
    m << "two" << std::endl;
    ASSERT_EQ(m.openLogfile(a.c_str()), 0);
    m << "three" << std::endl;
    m.closeLogfile();
    EXPECT_FALSE(m.isLogfileOpen());
    m << "four" << std::endl;
    EXPECT_EQ(readFile(a), "one\nthree\n");
    EXPECT_EQ(readFile(b), "two\n");
}

TEST_F(LogTest, OpenFailuresAreReportedUnlessTheNullDevice) {
    struct Case {
        std::string log;
        int result;
        std::string err;
    } cases[] = {
        {"/dev/null", 0, ""},
        {path("no/such/dir.log"), -1,
         "Cannot open NLS log file '" + path("no/such/dir.log") + "'\n"},
        {path("no/dev/null"), -1, ""},
    };
    for (const Case& c : cases) {
        MessageLogger m;
        testing::internal::CaptureStderr();
        EXPECT_EQ(m.openLogfile(c.log.c_str()), c.result) << c.log;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        m << "x" << std::endl;  // a closed log swallows the line
        EXPECT_TRUE(m.good());
    }
    // A failed reopen leaves no file open.
    MessageLogger m;
    std::string p = path("ok.log");
    ASSERT_EQ(m.openLogfile(p.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.openLogfile(path("no/x.log").c_str()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(m.isLogfileOpen());
}

TEST_F(LogTest, CatalogueOpenFailures) {
    MessageLogger m;
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.openCatalog(path("none.cat").c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Cannot open NLS catalog file '" + path("none.cat") + "'\n");
    EXPECT_EQ(m.getCatalog(), -1);
    EXPECT_EQ(std::string(m.getLogMessage(7, 1, "default")), STAMP + "default");
    // The null device is never reported, whatever the reader makes of it.
    testing::internal::CaptureStderr();
    m.openCatalog("/dev/null");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(m.getLogMessage(7, 1, "default")), STAMP + "default");
    m.closeCatalog();
    EXPECT_EQ(m.getCatalog(), 0);
    testing::internal::CaptureStderr();
    MessageLogger withCatalogue(path("none.cat").c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST(MessageLoggerFormat, ConversionsOfAFormat) {
    struct Case {
        const char* fmt;
        bool ok;
        std::string kinds;
    } cases[] = {
        {"plain", true, ""},
        {"%d and %s", true, "I,s,"},
        {"%-5ld%%%x", true, "lI,I,"},
        {"%05.2u %c %hd", true, "I,I,I,"},
        {"%lu %lld %zu", true, "lI,lI,lI,"},
        {"%n", false, ""},
        {"%*d", false, ""},
        {"%f", false, ""},
        {"%ls", false, ""},
        {"trailing %", false, ""},
        {nullptr, false, ""},
    };
    for (const Case& c : cases) {
        std::string kinds;
        EXPECT_EQ(MessageLogger::formatConversions(c.fmt, kinds), c.ok) << (c.fmt ? c.fmt : "null");
        if (c.ok) {
            EXPECT_EQ(kinds, c.kinds) << c.fmt;
        }
    }
}

TEST(MessageLoggerFormat, DefaultFormatMustFitItsArguments) {
    MessageLogger m;
    EXPECT_STREQ(m.getMessage(1, 1, "%s has %d", "pool", 3), "pool has 3");
    EXPECT_STREQ(m.getMessage(1, 1, "%ld left", 9L), "9 left");
    char name[] = "writable";
    EXPECT_STREQ(m.getMessage(1, 1, "[%s]", name), "[writable]");
    // A format that does not fit its arguments is shown as it stands, never expanded.
    EXPECT_STREQ(m.getMessage(1, 1, "%s has %d", 3, "pool"), "%s has %d");
    EXPECT_STREQ(m.getMessage(1, 1, "%d", 3L), "%d");
    EXPECT_STREQ(m.getMessage(1, 1, "%n%d", 3), "%n%d");
}

TEST(MessageLoggerGlobal, StartsWithoutNamePidOrFile) {
    EXPECT_EQ(ml.getpid(), 0);
    EXPECT_STREQ(ml.getpname(), "");
    EXPECT_FALSE(ml.isLogfileOpen());
    EXPECT_EQ(ml.getCatalog(), 0);
}

TEST_F(LogTest, CatalogueLinesOfForkedWritersNeverInterleave) {
    std::string p = path("nls.log");
    constexpr int kids = 4, perKid = 2000;
    std::string filler(400, '-');
    MessageLogger m;
    m.setpname("radiusd");
    m.setpid(1);
    ASSERT_EQ(m.openLogfile(p.c_str()), 0);
    std::vector<pid_t> pids;
    ASSERT_NO_FATAL_FAILURE(runForkedWriters(kids, pids, [&](int k) {
        for (int i = 0; i < perKid; ++i)
            m << m.getLogMessage(1, 1, "writer ") << k << " " << i << " " << filler << " end"
              << std::endl;
    }));
    // The process that set the pid goes on showing the one it set.
    EXPECT_EQ(m.getpid(), 1);
    EXPECT_NE(std::string(m.getTimeStamp()).find("[radiusd][1]"), std::string::npos);
    std::istringstream in(readFile(p));
    // Each line names the process that wrote it, not the pid given before the forks.
    std::regex line(
        R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\]\[radiusd\]\[(\d+)\]writer (\d) (\d+) -{400} end)");
    std::map<int, int> count;
    std::string text;
    std::smatch mm;
    int bad = 0;
    while (std::getline(in, text)) {
        if (!std::regex_match(text, mm, line)) {
            ++bad;
            continue;
        }
        int k = std::stoi(mm[2]);
        EXPECT_EQ(std::stoi(mm[1]), pids[static_cast<size_t>(k)]) << text.substr(0, 60);
        EXPECT_EQ(std::stoi(mm[3]), count[k]);
        ++count[k];
    }
    EXPECT_EQ(bad, 0);
    for (int k = 0; k < kids; ++k) EXPECT_EQ(count[k], perKid) << k;
}

}  // namespace
