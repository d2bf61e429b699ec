// What the request paths do with a request an exit replaced, and the alarm set again after an
// exit ran under its own time limit.
#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

#include "RadiusExit.h"
#include "accounting_support.h"
#include "exit_support.h"

using namespace accttest;

namespace {

// The given exit points call function of library for the life of the object, through a
// RadiusExit of their own; afterwards the points are empty and the daemon's exits as before,
// also when an assertion ends the test early.
class ExitsFor {
public:
    ExitsFor(Process& p, std::initializer_list<const char*> points, const char* library,
             const char* function)
        : p_(p),
          points_(points.begin(), points.end()),
          saved_(rexit),
          exits_(std::make_unique<RadiusExit>(&Process::server(), rs)) {
        rexit = exits_.get();
        for (const std::string& point : points_) {
            p_.set(point + "-exit-dll-name", library);
            p_.set(point + "-exit-function-name", function);
        }
    }
    ~ExitsFor() {
        for (const std::string& point : points_) p_.set(point + "-exit-dll-name", "");
        rexit = saved_;
    }
    ExitsFor(const ExitsFor&) = delete;
    ExitsFor& operator=(const ExitsFor&) = delete;

private:
    Process& p_;
    const std::vector<std::string> points_;
    RadiusExit* saved_;
    std::unique_ptr<RadiusExit> exits_;
};

// The pre-acct and acct-start exits each drop the last attribute of the request: what follows
// each exit works on the packet it left, and the one it replaced is gone (ASan sees a read of
// it).
TEST(ExitPaths, AccountingGoesOnWithTheRequestAnExitReplaced) {
    Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    const ExitsFor exits(p, {"pre-acct", "acct-start"}, RAD_EXIT_LIB_EXIT_REWRITE, "shortenBoth");
    coretest::Datagram d = accounting(1, "alice", "S-0042", 9);
    d.attr(RAD_CALLING_STATION_ID, "DROPPED-BY-EXIT");
    const std::string request = signedRequest(d);
    const auto out = p.process(request);

    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.code, RAD_ACCOUNTING_RESPONSE);
    EXPECT_EQ(uint8_t(out.identifier), 9);
    EXPECT_EQ(out.authenticator, request.substr(4, 16));
    // The log line is the first exit's request, without the attribute it dropped.
    const std::string log = p.accountingLog();
    EXPECT_NE(log.find("S-0042"), std::string::npos) << log;
    EXPECT_EQ(log.find("DROPPED-BY-EXIT"), std::string::npos) << log;
    // The session row comes from the second exit's request: it lost Acct-Status-Type only.
    const auto rows = p.db().sql().query("SELECT USER_ID, SESSION_ID FROM ACTIVE_SESSION");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::optional<std::string>("1001"));
    EXPECT_EQ(rows[0][1], std::optional<std::string>("S-0042"));
}

// The Request Authenticator is checked on the side: the exits (and all that follows) see the
// request as the NAS sent it.
TEST(ExitPaths, AccountingExitSeesTheRequestAsTheNasSentIt) {
    Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    exittest::Probe probe;
    ASSERT_TRUE(probe.loaded());
    const ExitsFor exits(p, {"pre-acct"}, RAD_EXIT_LIB_EXIT_PROBE, "probeExit");
    *probe.answer = 1;  // carry on
    const int calls = *probe.calls;
    const std::string request = signedRequest(accounting(1, "alice", "S-0043", 11));
    const auto out = p.process(request);

    ASSERT_TRUE(out.answered);
    ASSERT_EQ(*probe.calls, calls + 1);
    EXPECT_EQ(probe.receivedBytes(), request);
}

// The store cannot say whether the request was recorded before: nothing of it is done, no exit
// runs, and it is said once.
TEST(ExitPaths, AccountingWhoseCopyCheckFailsRunsNoExit) {
    Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    exittest::Probe probe;
    ASSERT_TRUE(probe.loaded());
    const ExitsFor exits(p, {"pre-acct"}, RAD_EXIT_LIB_EXIT_PROBE, "probeExit");
    *probe.answer = 1;  // carry on
    // The table is found at the first request and is gone at the second.
    ASSERT_TRUE(p.process(signedRequest(accounting(1, "alice", "S-0040", 10))).answered);
    const std::string before = p.accountingLog();
    const int calls = *probe.calls;
    p.db().sql().exec("DROP TABLE RECORDED_REQUEST");
    const auto out = p.process(signedRequest(accounting(1, "alice", "S-0044", 12)));

    EXPECT_FALSE(out.answered);
    EXPECT_EQ(*probe.calls, calls);
    EXPECT_EQ(countOf(p.serverLog(), "Accounting rows could not be written"), 1u) << p.serverLog();
    EXPECT_EQ(p.accountingLog(), before);
}

// A Stop whose exit fails or stops is answered with its usage row; the session it ends is left
// as it is.
TEST(ExitPaths, StopWhoseExitFailsOrStopsKeepsTheActiveSession) {
    for (const auto& [library, function] : {std::pair{RAD_EXIT_LIB_EXIT_REJECT, "rejectSilently"},
                                            std::pair{RAD_EXIT_LIB_EXIT_STOP, "stopExit"}}) {
        SCOPED_TRACE(function);
        Process p;
        ASSERT_TRUE(p.ready()) << p.error();
        ASSERT_TRUE(p.process(signedRequest(accounting(1, "alice", "S-0045", 13))).answered);
        const ExitsFor exits(p, {"acct-stop"}, library, function);
        const auto out = p.process(signedRequest(accounting(2, "alice", "S-0045", 14)));

        ASSERT_TRUE(out.answered);
        EXPECT_EQ(out.code, RAD_ACCOUNTING_RESPONSE);
        EXPECT_EQ(p.db().sql().query("SELECT 1 FROM DCUSERSESSIONLOG").size(), 1u);
        EXPECT_EQ(p.db().sql().query("SELECT 1 FROM ACTIVE_SESSION").size(), 1u);
    }
}

TEST(ExitPaths, AlarmHeldBackIsSetAgainToTheNearestSecond) {
    constexpr int64_t ms = 1000000;
    struct {
        unsigned pending;
        int64_t elapsed;  // nanoseconds
        unsigned expected;
    } cases[] = {
        {5, 0, 5},
        {5, 400 * ms, 5},       // 4.6 s left
        {5, 500 * ms, 5},       // 4.5 s: half a second goes up
        {5, 500 * ms + 1, 4},   // just under 4.5 s
        {5, 4200 * ms, 1},      // 0.8 s left: never less than a second
        {3, 2500 * ms - 1, 1},  // a hair over 0.5 s left
        {2, 5000 * ms, 1},      // overdue
        {1, 0, 1},
        {UINT_MAX, 0, UINT_MAX},
        {UINT_MAX, 499 * ms, UINT_MAX},
        {UINT_MAX, 501 * ms, UINT_MAX - 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(alarmSecondsLeft(c.pending, c.elapsed), c.expected)
            << c.pending << " s pending, " << c.elapsed << " ns elapsed";
}

}  // namespace
