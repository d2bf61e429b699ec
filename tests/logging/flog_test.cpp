/*
 * Exercises the FLog sink through a logstream and directly: prefix, indent and delimiter handlers,
 * the level range, splitting of long messages, hex dumps, open modes and file permissions, lazy
 * opening and copies. Failures are checked by the exact text each writes to standard error and by
 * what the sink reports afterwards, such as isOpen, isEnabled, lastWriteWhole and writeFailures.
 * Tests that change limits, user ids, signal handling or standard error do so in a forked child,
 * so the test process keeps its own state. The last tests check write boundaries: each write of a
 * standard-stream sink holds whole lines, and forked writers on one file do not interleave.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "FLog.h"
#include "MessageLogger.h"
#include "log_fixture.h"
#include "log_util.h"
#include "logstream.h"

namespace {

using logtest::LogTest;
using logtest::readFile;
using logtest::runForkedWriters;

// Every expected line is built on this prefix, so its process id and date must match the values
// the LogTest fixture pins; getDateTime in CopyStringReplacesOrKeeps returns the same date.
const std::string STD = "[4711 03/15/2001 14:02:07 ";
// With the server prefix, the level stays a number, so 400 gives "400]" rather than "ERR]".
const std::string SRV = "Mar 15 14:02:07 radiusd [4711]:[";

class FLogTest : public LogTest {
protected:
    // The base SetUp runs first, so the server name is set on top of the fixture's pinned state.
    void SetUp() override {
        LogTest::SetUp();
        setServerPrefixName("radiusd");
    }
    void TearDown() override {
        // Passing nullptr clears the name, so later tests do not see a prefix name.
        setServerPrefixName(nullptr);
        LogTest::TearDown();
    }
};

// Levels 400, 300, 200 and the broadcast level map to tags; any other level, such as 250 or 0, is
// printed as its number. Each further line of a message gets the "+   " indent, an empty inner
// line included.
TEST_F(FLogTest, StandardPrefixLines) {
    struct Case {
        unsigned level;
        std::string text;
        std::string want;
    } cases[] = {
        {400, "boom\n", STD + "ERR] boom\n"},
        {300, "careful\n", STD + "WRN] careful\n"},
        {250, "started\n", STD + "250] started\n"},
        {0, "acct\n", STD + "0] acct\n"},
        {LOG_BROADCAST_LEVEL, "all\n", STD + "BRD] all\n"},
        {200, "a\nb\n", STD + "INF] a\n" + STD + "INF] +   b\n"},
        {200, "a\n\nb\n", STD + "INF] a\n" + STD + "INF] +   \n" + STD + "INF] +   b\n"},
        {200, "no end", STD + "INF] no end\n"},  // a message always ends its line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ostringstream out;
        logstream log;
        // The top of the range is LOG_BROADCAST_LEVEL, so every case here passes the level filter.
        log.manage(new FLog(1, out, 0, LOG_BROADCAST_LEVEL, 0));
        // std::flush ends the message, so even "no end" is written at once, with a newline added.
        log.level(c.level) << c.text << std::flush;
        EXPECT_EQ(out.str(), c.want);
    }
}

TEST_F(FLogTest, ServerPrefixLines) {
    struct Case {
        time_t when;
        unsigned level;
        std::string text;
        std::string want;
    } cases[] = {
        {984664927, 400, "boom\n", SRV + "400] boom\n"},
        {984664927, 300, "careful\n", SRV + "300] careful\n"},
        {984664927, 250, "a\nb\n", SRV + "250] a\n" + SRV + "250] +   b\n"},
        {983800927, 100, "x\n", "Mar  5 14:02:07 radiusd [4711]:[100] x\n"},
        {1009843199, 500, "y\n", "Dec 31 23:59:59 radiusd [4711]:[500] y\n"},
    };
    // The day is padded to two columns with a space, as the "Mar  5" case shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case sets its own clock value, so the date column changes from case to case.
        logtest::fixedTime = c.when;
        std::ostringstream out;
        logstream log;
        auto* sink = new FLog(1, out, 0, 600, 0);
        sink->setPrefixHandler(serverPrefixHandler, "");
        // The standard indent handler still adds "+   " under the server prefix.
        sink->setIndentHandler(standardIndentHandler, "");
        log.manage(sink);
        log.level(c.level) << c.text << std::flush;
        EXPECT_EQ(out.str(), c.want);
    }
}

// Each piece of a message the log buffer had to split is a line of its own, so that no other
// writer's line can land inside it.
TEST_F(FLogTest, SplitMessageEndsEachPieceAsALine) {
    // The 5000 characters come out as 4096 plus 904, each piece with its own prefix and line end.
    std::ostringstream out;
    logstream log;
    log.manage(new FLog(1, out, 0, 1000, 0));
    std::string text(5000, 'x');
    log.level(200) << text << std::endl;
    EXPECT_EQ(out.str(), STD + "INF] " + std::string(4096, 'x') + "\n" + STD + "INF] " +
                             std::string(904, 'x') + "\n");
}

// Both ends of the range 500..599 are inclusive. The broadcast level passes outside the range
// unless setIgnoreBroadcast is on.
TEST_F(FLogTest, LevelRangeOfAFileSink) {
    struct Case {
        unsigned level;
        bool ignoreBroadcast;
        bool written;
    } cases[] = {{400, false, false},
                 {500, false, true},
                 {599, false, true},
                 {600, false, false},
                 {LOG_BROADCAST_LEVEL, false, true},
                 {LOG_BROADCAST_LEVEL, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        std::ostringstream out;
        logstream log;
        auto* sink = new FLog(1, out, 500, 599, 0);
        sink->setIgnoreBroadcast(c.ignoreBroadcast);
        log.manage(sink);
        log.level(c.level) << "m" << std::endl;
        EXPECT_EQ(!out.str().empty(), c.written);
    }
}

// Each setter returns the handler it replaces. No delimiter handler is set by default, and
// standardPrefixHandler is the default prefix handler. Removing the prefix leaves the indent on
// continuation lines, so "b" still gets "+   ".
TEST_F(FLogTest, DelimiterTextIsWrittenBeforeTheMessage) {
    std::ostringstream out;
    logstream log;
    auto* sink = new FLog(1, out, 0, 1000, 0);
    // The handler gets the delimiter stream, the text given to setDelimHandler and the logstream;
    // what it leaves in the stream goes out ahead of the message.
    auto delim = [](BoundedOStream* o, const char* s, logstream*) {
        o->rewind();
        *o << "--" << s << "--\n";
    };
    EXPECT_EQ(sink->setDelimHandler(delim, "cut"), nullptr);
    EXPECT_EQ(sink->setPrefixHandler(nullptr, ""), &standardPrefixHandler);
    log.manage(sink);
    log.level(200) << "a\nb\n" << std::flush;
    EXPECT_EQ(out.str(), "--cut--\na\n+   b\n");
}

// The dump goes into the message buffer and is written with the next message. On a 16-octet row,
// two octets use 6 columns ("41 42 "), and the 14 missing octets pad 14 × 3 = 42 spaces before the
// printable column.
TEST_F(FLogTest, DumpAppendsHexToTheMessage) {
    std::ostringstream out;
    logstream log;
    auto* sink = new FLog(1, out, 0, 1000, 0);
    sink->setPrefixHandler(nullptr, "");
    sink->setIndentHandler(nullptr, "");
    log.manage(sink);
    sink->dump("AB", 2, "pkt", 16);
    log.level(200) << "after\n" << std::flush;
    EXPECT_EQ(out.str(), "-- Dumping 2 Bytes -- <pkt> --\n000000 - 000001:  41 42 " +
                             std::string(42, ' ') + "   AB\nafter\n");
}

// close and unmanage on a stream sink still leave it writing to out, and the ostringstream is
// still usable once the logstream is gone.
TEST_F(FLogTest, StreamSinkNeverClosesItsStream) {
    std::ostringstream out;
    {
        logstream log;
        auto* sink = new FLog(1, out, 0, 1000, 1);
        log.manage(sink);
        EXPECT_EQ(sink->isOpen(), 1);
        sink->close();
        sink->unmanage();
        log.level(200) << "still\n" << std::flush;
    }
    out << "usable";
    EXPECT_EQ(out.str(), STD + "INF] still\nusable");
}

// std::ios::app keeps the old text and std::ios::out truncates it. A new file gets the requested
// mode 0640.
TEST_F(FLogTest, FileSinkAppendsOrTruncates) {
    std::string p = path("a.log");
    {
        std::ofstream f(p);
        f << "old\n";
    }
    {
        logstream log;
        log.manage(new FLog(1, p.c_str(), 0, 1000, std::ios::app, 0640, -1, -1, 0, 0));
        log.level(400) << "one" << std::endl;
    }
    EXPECT_EQ(readFile(p), "old\n" + STD + "ERR] one\n");
    // st is reused after the third block for the new file.
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    {
        logstream log;
        log.manage(new FLog(1, p.c_str(), 0, 1000, std::ios::out, 0640, -1, -1, 0, 0));
        log.level(400) << "two" << std::endl;
    }
    EXPECT_EQ(readFile(p), STD + "ERR] two\n");
    std::string fresh = path("new.log");
    // A fixed umask keeps the result the same on every host: 0640 with umask 022 stays 0640.
    umask(022);
    {
        FLog sink(0, fresh.c_str(), 0, 1000, std::ios::app, 0640, -1, -1, 0, 0);
        // With first argument 0 and no logstream, the file is created only by this explicit open.
        sink.open();
    }
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// With the ninth argument 1, the file does not exist until the first message; unmanage closes it
// again.
TEST_F(FLogTest, LazySinkOpensAtFirstWrite) {
    std::string p = path("lazy.log");
    logstream log;
    auto* sink = new FLog(1, p.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 1, 0);
    log.manage(sink);
    EXPECT_EQ(sink->isOpen(), 0);
    EXPECT_NE(access(p.c_str(), F_OK), 0);
    log.level(200) << "hi" << std::endl;
    EXPECT_EQ(sink->isOpen(), 1);
    EXPECT_EQ(readFile(p), STD + "INF] hi\n");
    sink->unmanage();
    EXPECT_EQ(sink->isOpen(), 0);
}

// Three messages and one explicit open give a single report, after which the sink is both closed
// and disabled.
TEST_F(FLogTest, UnopenableFileIsReportedOnceAndDisablesTheSink) {
    std::string p = path("missing/dir/x.log");
    logstream log;
    auto* sink = new FLog(1, p.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0);
    testing::internal::CaptureStderr();
    log.manage(sink);
    for (int i = 0; i < 3; ++i) log.level(400) << "lost" << std::endl;
    sink->open();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "open(" + p + ") error: errno: 2 = No such file or directory\n");
    EXPECT_EQ(sink->isOpen(), 0);
    EXPECT_EQ(sink->isEnabled(), 0);
}

// A FIFO nobody reads is no log to wait for: each sink refuses it at once (a start or a reload
// that waited would hold the supervisor). Run in a child whose alarm ends a wait that hangs.
TEST_F(FLogTest, FifoWithoutAReaderIsRefusedAtOnceByBothSinks) {
    const std::string fifo = path("pipe.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Buffered stdio output is flushed before fork so the child does not write it a second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // If an open blocks, SIGALRM's default action kills the child, so the exit status check
        // fails instead of the test hanging.
        alarm(10);
        const int devNull = ::open("/dev/null", O_WRONLY);
        dup2(devNull, 2);  // the reports are not what is looked at here
        FLog sink(1, fifo.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0);
        sink.open();
        MessageLogger m;
        // Both FLog and MessageLogger::openLogfile must refuse; && runs the second only when the
        // first refused.
        const bool refused = sink.isOpen() == 0 && m.openLogfile(fifo.c_str()) == -1;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // With a reader, a FIFO is a log like any other.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
        FLog sink(1, fifo.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0);
        sink.open();
        EXPECT_EQ(sink.isOpen(), 1);
    }
    ::close(reader);
}

// As root, uid and gid 65534 are applied and the sink stays enabled. Whether or not the test runs
// as root, the child ends with a chown to 0:0 that it is not allowed to make.
TEST_F(FLogTest, ChownSetsOwnerOrDisablesTheSink) {
    std::string p = path("own.log");
    if (geteuid() == 0) {
        // Root: the change is made; a non-root child cannot give the file to root.
        {
            FLog sink(0, p.c_str(), 0, 1000, std::ios::app, 0644, 65534, 65534, 0, 0);
            sink.open();
            EXPECT_EQ(sink.isEnabled(), 1);
        }
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        // After it drops to 65534, the child must still be able to create other.log in the temp
        // directory.
        ASSERT_EQ(chmod(tmp_.path().c_str(), 0777), 0);
    }
    std::string q = path("other.log");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        // Exit code 2 separates a failed drop of privileges from a failed check.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        dup2(pipefd[1], 2);
        FLog sink(0, q.c_str(), 0, 1000, std::ios::app, 0644, 0, 0, 0, 0);
        sink.open();
        // A failed chown disables the sink but leaves the file open.
        _exit(sink.isEnabled() == 0 && sink.isOpen() == 1 ? 0 : 1);
    }
    // The parent closes its write end first; otherwise read would never see end of file.
    close(pipefd[1]);
    std::string err;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(err, "chown(" + q + ",0,0) error: errno: 1 = Operation not permitted\n");
}

// The copy has its own copy of the file name, with equal text at a different address, and the same
// level range. Assignment replaces the other sink's file and range. All three then write to one
// file.
TEST_F(FLogTest, CopyWritesToTheSameFile) {
    std::string p = path("copy.log");
    FLog original(0, p.c_str(), 300, 400, std::ios::app, 0644, -1, -1, 0, 0);
    FLog copy(original);
    EXPECT_STREQ(copy.getFileName(), p.c_str());
    EXPECT_NE(copy.getFileName(), original.getFileName());
    EXPECT_EQ(copy.getMinLevel(), 300u);
    EXPECT_EQ(copy.getMaxLevel(), 400u);
    FLog assigned(0, path("other.log").c_str(), 0, 1, std::ios::app, 0644, -1, -1, 0, 0);
    assigned = copy;
    logstream log;
    log.manage(&original);
    log.manage(&copy);
    log.manage(&assigned);
    log.level(300) << "x" << std::endl;
    log.resetLogLists();
    EXPECT_EQ(readFile(p), STD + "WRN] x\n" + STD + "WRN] x\n" + STD + "WRN] x\n");
}

TEST_F(FLogTest, CopyStringReplacesOrKeeps) {
    char* s = nullptr;
    copyString(&s, "first");
    EXPECT_STREQ(s, "first");
    // A null source leaves the old string in place. The caller frees the result with delete[].
    copyString(&s, nullptr);
    EXPECT_STREQ(s, "first");
    copyString(&s, "second");
    EXPECT_STREQ(s, "second");
    delete[] s;
    EXPECT_STREQ(getDateTime(), "03/15/2001 14:02:07");
}

// A 2000-character server name plus a 3000-character prefix argument is cut to PFXBUF-1
// characters, so the message follows right after the cut prefix.
TEST_F(FLogTest, DecorationsAndMessageStayWithinTheirBuffers) {
    std::string longName(2000, 'N');
    setServerPrefixName(longName.c_str());
    std::ostringstream out;
    logstream log;
    auto* sink = new FLog(1, out, 0, 1000, 0);
    sink->setPrefixHandler(serverPrefixHandler, std::string(3000, 's').c_str());
    log.manage(sink);
    log.level(200) << "m\n" << std::flush;
    std::string want = "Mar 15 14:02:07 " + longName;
    want.resize(Log::PFXBUF - 1);
    EXPECT_EQ(out.str(), want + "m\n");
    // A dump larger than the message buffer is cut, not written past its end.
    sink->setPrefixHandler(nullptr, "");
    sink->setIndentHandler(nullptr, "");
    out.str("");
    std::string bytes(8000, 'b');
    sink->dump(bytes.data(), 8000, nullptr, 16);
    // The 8000-octet dump fills the buffer up to MAXBUF-1; "tail" no longer fits, so only the
    // newline is added when the message is written.
    EXPECT_EQ(sink->messageLength(), Log::MAXBUF - 1);
    log.level(200) << "tail" << std::flush;
    EXPECT_EQ(out.str().size(), Log::MAXBUF - 1 + 1) << "the cut message and its line end";
    // The stream is usable again for the next message.
    out.str("");
    // After the cut message, the next one starts from an empty buffer.
    log.level(200) << "next\n" << std::flush;
    EXPECT_EQ(out.str(), "next\n");
}

TEST_F(FLogTest, ManipulatorsApplyToTheMessageText) {
    // RecordingSink keeps the message text, so the checks can read it without a destination.
    logtest::RecordingSink sink(0, 0, 1000);
    sink << "a" << std::endl;
    sink << std::hex;
    *sink.getPrefixStream() << "p";
    // The prefix stream is separate from the message: "p" never shows up in messageText.
    EXPECT_STREQ(sink.getPrefixStream()->str(), "p");
    std::stringstream extra;
    extra << "b" << 15;
    // Inserting a stream copies its text, so 15 arrives as "15" even after std::hex; an unsigned
    // char pointer is inserted as a string.
    sink << extra << reinterpret_cast<const unsigned char*>("c");
    EXPECT_STREQ(sink.messageText(), "a\nb15c");
    sink.reset();
    EXPECT_STREQ(sink.messageText(), "");
}

// Hands one message to a sink as the accounting log does; no decoration.
void put(FLog& sink, const char* text) {
    // There is no prefix, so exact bytes can be checked. reset empties the buffer so each put
    // starts a fresh message.
    sink << text;
    sink.write();
    sink.reset();
}

// A full medium: every failing message is counted, the run is reported once.
TEST_F(FLogTest, WriteToAFullMediumIsReportedOnceAndCounted) {
    // Every write to /dev/full fails with ENOSPC. All three failures are counted, but one run of
    // failures is reported only once.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    FLog full(0, "/dev/full", 0, 1000, std::ios::app, 0644, -1, -1, 0, 0);
    full.setPrefixHandler(nullptr, "");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) put(full, "lost\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "write(/dev/full) error: errno: 28 = No space left on device\n");
    EXPECT_FALSE(full.lastWriteWhole());
    EXPECT_EQ(full.writeFailures(), 3u);

    // A file that cannot be opened takes no message either; a stream sink always does.
    FLog unopenable(0, path("missing/x.log").c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 1, 0);
    testing::internal::CaptureStderr();
    put(unopenable, "lost\n");
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(unopenable.lastWriteWhole());
    std::ostringstream out;
    FLog stream(0, out, 0, 1000, 0);
    put(stream, "kept\n");
    EXPECT_TRUE(stream.lastWriteWhole());
    EXPECT_EQ(stream.writeFailures(), 0u);
}

// At the file-size limit (SIGXFSZ ignored, as the server does): the write that reaches the
// limit is taken back whole, so no fragment stays for the next line to run into, and is
// reported with its reason; shorter messages of either sink still fit and go on; a new run of
// failures after recovery is reported again.
TEST_F(FLogTest, MessageCutAtTheFileSizeLimitIsTakenBack) {
    const std::string p = path("limit.log");
    const std::string resultPath = path("result");
    {
        std::ofstream f(p);
        f << "old\n";
    }
    // Standard error into a pipe: a file would be held to the limit too.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // cout is flushed before fork so the child does not write its buffer again.
    std::cout.flush();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        close(pipefd[0]);
        if (dup2(pipefd[1], 2) < 0) _exit(2);
        // a and b append to the same file, so room given back by a can be used by b.
        FLog a(0, p.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0);
        FLog b(0, p.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0);
        a.setPrefixHandler(nullptr, "");
        b.setPrefixHandler(nullptr, "");
        a.open();
        b.open();
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        // Trace from the 4 octets of "old\n": "one\n" makes 8, then "two…" (20) fits only 12 and
        // is taken back to 8. "three\n" makes 14 and "four\n" makes 19, both within 20.
        lim.rlim_cur = 20;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
        put(a, "one\n");                  // 8 octets in the file
        put(a, "two-two-two-two-two\n");  // 12 of 20 written, then EFBIG: taken back
        put(b, "three\n");                // fits in the room given back
        put(a, "four\n");                 // fits: a's run of failures ends
        setrlimit(RLIMIT_FSIZE, &old);
        put(b, "five\n");
        put(a, "six\n");
        const bool wholeA = a.lastWriteWhole(), wholeB = b.lastWriteWhole();
        struct stat st {};
        stat(p.c_str(), &st);
        // A limit equal to the current size fails any further octet, so "seven" starts a second
        // run of failures and a second report.
        lim.rlim_cur = static_cast<rlim_t>(st.st_size);
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
        put(a, "seven\n");  // a new run: reported again
        setrlimit(RLIMIT_FSIZE, &old);
        // Expected "2 0 110": a failed twice ("two" and "seven"), b never did, both last writes
        // were whole before "seven", and a's last write is not.
        std::ofstream(resultPath) << a.writeFailures() << " " << b.writeFailures() << " " << wholeA
                                  << wholeB << a.lastWriteWhole();
        _exit(0);
    }
    close(pipefd[1]);
    std::string err;
    char buf[512];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Neither taken-back message leaves a fragment; five and six follow once the limit is lifted.
    EXPECT_EQ(readFile(p), "old\none\nthree\nfour\nfive\nsix\n");
    const std::string tooLarge = "write(" + p + ") error: errno: 27 = File too large\n";
    EXPECT_EQ(err, tooLarge + tooLarge);
    EXPECT_EQ(readFile(resultPath), "2 0 110");
}

// The standard streams as sinks, with the descriptor under them a record socket: each record
// the test reads is one write(2) of the sink. Every write holds whole lines and at most
// PIPE_BUF octets (what a pipe keeps together), and text the program wrote through the stream
// itself goes out before the message.
TEST_F(FLogTest, StandardStreamSinksWriteWholeLinesAtMostPipeBufEach) {
    struct Case {
        const char* name;
        std::ostream* stream;
        int fd;
    } cases[] = {{"cout", &std::cout, 1}, {"cerr", &std::cerr, 2}, {"clog", &std::clog, 2}};
    const std::string line(60, 'x');
    std::string expected;
    for (int i = 0; i < 50; ++i)
        expected += STD + "INF] " + (i ? "+   " : "") + std::to_string(100 + i) + line + "\n";
    // One continuation line is 26 + 5 + 4 + 3 + 60 + 1 = 99 octets, so the 50 lines make 4946,
    // more than PIPE_BUF; the sink must split them.
    ASSERT_GT(expected.size(), size_t(PIPE_BUF));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        // SOCK_SEQPACKET keeps message boundaries, so each recv returns exactly one write(2) of
        // the child.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        std::cout.flush();
        std::cerr.flush();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(sv[0]);
            // The socket takes the place of the stream's own descriptor, so everything written
            // through the stream is recorded.
            if (dup2(sv[1], c.fd) < 0) _exit(2);
            close(sv[1]);
            {
                logstream log;
                log.manage(new FLog(1, *c.stream, 0, 1000, 0));
                *c.stream << "before\n";
                log.level(200);
                for (int i = 0; i < 50; ++i) log << 100 + i << line << "\n";
                log << std::flush;
                log.level(300) << "short" << std::endl;
            }
            // _exit skips the parent's test machinery; the inner block has already destroyed the
            // logstream.
            _exit(0);
        }
        close(sv[1]);
        std::vector<std::string> records;
        char buf[65536];
        // recv returns 0 once the child has exited and its end of the socket is closed.
        for (ssize_t n; (n = recv(sv[0], buf, sizeof buf, 0)) > 0;)
            records.emplace_back(buf, size_t(n));
        close(sv[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // At least 4 records: "before", two or more pieces of the long message, and "short".
        ASSERT_GE(records.size(), 4u);
        EXPECT_EQ(records.front(), "before\n");
        EXPECT_EQ(records.back(), STD + "WRN] short\n");
        std::string joined;
        // Only the middle records are the long message; each must begin with a prefix and end with
        // a newline.
        for (size_t i = 1; i + 1 < records.size(); ++i) {
            const std::string& r = records[i];
            EXPECT_LE(r.size(), size_t(PIPE_BUF)) << "record " << i;
            EXPECT_EQ(r.rfind(STD, 0), 0u) << "record " << i << " starts inside a line: " << r;
            EXPECT_EQ(r.back(), '\n') << "record " << i << " ends inside a line";
            joined += r;
        }
        EXPECT_EQ(joined, expected);
    }
}

// Several processes appending to one log: every line whole, none lost.
TEST(FLogProcesses, ForkedWritersNeverInterleave) {
    // This is a plain TEST, so the prefix carries the real process id; the regexes capture it.
    testsupport::TempDir dir;
    std::string p = dir.file("server.log");
    constexpr int kids = 4, perKid = 2000;
    std::string filler(300, '=');
    logstream log;
    // The sink is opened before fork, so every child inherits this logstream and sink.
    log.manage(new FLog(1, p.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
    std::vector<pid_t> pids;
    ASSERT_NO_FATAL_FAILURE(runForkedWriters(kids, pids, [&](int k) {
        for (int i = 0; i < perKid; ++i)
            log.level(200) << "kid " << k << " msg " << i << " " << filler << " end\nmore " << k
                           << "\n"
                           << std::flush;
    }));
    std::istringstream in(readFile(p));
    // Each message is two lines, and the pair must share the process id and writer number, with
    // nothing after " end".
    std::regex first(R"(\[(\d+) \d\d/\d\d/\d{4} \d\d:\d\d:\d\d INF\] kid (\d) msg (\d+) =+ end)");
    std::regex second(R"(\[(\d+) \d\d/\d\d/\d{4} \d\d:\d\d:\d\d INF\] \+   more (\d))");
    std::map<int, int> count;
    std::string line, line2;
    int bad = 0;
    std::smatch m1, m2;
    while (std::getline(in, line)) {
        if (!std::getline(in, line2) || !std::regex_match(line, m1, first) ||
            !std::regex_match(line2, m2, second) || m1[2] != m2[2] || m1[1] != m2[1] ||
            line.size() != line.find(" end") + 4) {
            ++bad;
            continue;
        }
        int k = std::stoi(m1[2]);
        // The per-writer counter checks that one writer's messages stay in order and none are
        // lost.
        EXPECT_EQ(std::stoi(m1[3]), count[k]) << "messages of one writer stay in order";
        ++count[k];
    }
    EXPECT_EQ(bad, 0);
    for (int k = 0; k < kids; ++k) EXPECT_EQ(count[k], perKid) << k;
    log.resetLogLists();
}

}  // namespace
