// The guard around a customer routine: loading, failures, timeouts and faults, and the signal
// state it leaves behind.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "exit_support.h"

using namespace exittest;

namespace {

volatile sig_atomic_t testAlarms = 0;
void countAlarm(int) { testAlarms = testAlarms + 1; }
void testFault(int) {}

void (*currentHandler(int sig))(int) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

// Installs a handler for the test and puts the old one back afterwards.
class HandlerScope {
public:
    HandlerScope(int sig, void (*handler)(int)) : sig(sig) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, &old);
    }
    ~HandlerScope() { sigaction(sig, &old, nullptr); }

private:
    int sig;
    struct sigaction old {};
};

// Set by a test: the next cancel of the alarm (alarm(0)) made while the guard's handler is in
// place is preceded by SIGALRM, as when the timer expires just as the routine returns.
volatile sig_atomic_t alarmAtCancel = 0;
int alarmsAtCancel = 0;

}  // namespace

// The process's alarm(), which the guard calls too: passes through, but can raise SIGALRM at
// the moment the guard cancels its timer. It sets the real-time interval timer, the one alarm()
// uses, and answers as alarm() does: the seconds left of the old timer, rounded to the nearest,
// and never 0 while it still runs.
extern "C" unsigned alarm(unsigned seconds) noexcept {
    if (seconds == 0 && alarmAtCancel && currentHandler(SIGALRM) == &RadiusExit::sigTimeout) {
        alarmAtCancel = 0;
        ++alarmsAtCancel;
        raise(SIGALRM);
    }
    itimerval next{}, old{};
    next.it_value.tv_sec = time_t(seconds);
    if (setitimer(ITIMER_REAL, &next, &old) != 0) return 0;
    unsigned left = unsigned(old.it_value.tv_sec);
    if (old.it_value.tv_usec >= 500000 || (left == 0 && old.it_value.tv_usec > 0)) ++left;
    return left;
}

TEST(ExitGuard, LibraryOrRoutineMissing) {
    ExitWorld w;
    const std::string missing = w.dir.path() + "/libnothere.so";
    EXPECT_EQ(w.exit->callExitRoutine(missing.c_str(), "anything", 5), ExitOutcome::Failed);
    EXPECT_EQ(w.exit->callExitRoutine(probeLib, "noSuchRoutine", 5), ExitOutcome::Failed);

    const std::string log = w.serverLog();
    EXPECT_NE(log.find("Unable to load DLL: " + missing + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to load function: noSuchRoutine\n"), std::string::npos) << log;
    const std::string cat = w.catalogueLog();
    EXPECT_NE(cat.find("Unable to load DLL: " + missing + "\n"), std::string::npos) << cat;
    EXPECT_NE(cat.find("Unable to load function: noSuchRoutine\n"), std::string::npos) << cat;
    EXPECT_FALSE(w.exit->isTainted());
}

TEST(ExitGuard, RoutineFailureIsReportedWithItsText) {
    ExitWorld w;
    EXPECT_EQ(w.exit->callExitRoutine(rejectLib, "rejectExit", 5), ExitOutcome::Failed);
    EXPECT_EQ(w.exit->callExitRoutine(rejectLib, "rejectSilently", 5), ExitOutcome::Failed);
    const std::string log = w.serverLog();
    EXPECT_NE(log.find("Failure in RADIUS exit, error text: subscriber barred by exit\n"),
              std::string::npos)
        << log;
    // Without a text the line ends after the label (the previous call's text is not reused).
    EXPECT_NE(log.find("Failure in RADIUS exit, error text: \n"), std::string::npos) << log;
    const std::string cat = w.catalogueLog();
    EXPECT_NE(cat.find("Failure in RADIUS exit, error text: subscriber barred by exit\n"),
              std::string::npos)
        << cat;

    // The next routine starts with returnCode 0 and no error text.
    Probe probe;
    ASSERT_TRUE(probe.loaded());
    *probe.answer = 1;
    EXPECT_EQ(w.exit->callExitRoutine(probeLib, "probeExit", 5), ExitOutcome::Continue);
    EXPECT_EQ(*probe.returnCodeOnEntry, 0);
    EXPECT_EQ(*probe.errorTextWasNull, 1);
    EXPECT_FALSE(w.exit->isTainted());
}

TEST(ExitGuard, TwoTimeoutsInARowThenANormalCall) {
    ExitWorld w;
    HandlerScope keepAlarm(SIGALRM, countAlarm);
    testAlarms = 0;
    for (int round = 0; round < 2; ++round) {
        // The routine sleeps for a minute; the call ends when its second is over, not later.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(w.exit->callExitRoutine(sleepLib, "sleepExit", 1), ExitOutcome::Failed) << round;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(900)) << round;
        EXPECT_LT(took, std::chrono::milliseconds(1800)) << round;
        EXPECT_EQ(currentHandler(SIGALRM), &countAlarm) << round;
    }
    EXPECT_EQ(testAlarms, 0);  // the routine's alarms never reached the previous handler
    EXPECT_TRUE(w.exit->isTainted());

    const std::string log = w.serverLog();
    const std::string line = "RADIUS Exit routine failed to respond within 1 seconds.\n";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
    const std::string cat = w.catalogueLog();
    EXPECT_NE(cat.find("RADIUS Exit routine failed to respond. timeout:1\n"), std::string::npos)
        << cat;

    Probe probe;
    ASSERT_TRUE(probe.loaded());
    *probe.answer = 2;
    EXPECT_EQ(w.exit->callExitRoutine(probeLib, "probeExit", 1), ExitOutcome::Stop);
    // A code of the routine's own is kept as given, for the trace.
    *probe.answer = 7;
    EXPECT_EQ(w.exit->callExitRoutine(probeLib, "probeExit", 1), ExitOutcome::OwnCode);
    EXPECT_EQ(w.exit->lastReturnCode(), 7);
}

TEST(ExitGuard, FaultingRoutineIsCutOffEachTime) {
    ExitWorld w;
    HandlerScope keepFault(SIGSEGV, testFault);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(w.exit->callExitRoutine(crashLib, "crashExit", 5), ExitOutcome::Failed) << round;
        EXPECT_EQ(w.exit->lastReturnCode(), -1) << round;
        EXPECT_EQ(currentHandler(SIGSEGV), &testFault) << round;
    }
    EXPECT_TRUE(w.exit->isTainted());
    const std::string msg = "A system error occurred while processing the RADIUS Exit routine\n";
    EXPECT_NE(w.serverLog().find(msg), std::string::npos) << w.serverLog();
    EXPECT_NE(w.catalogueLog().find(msg), std::string::npos) << w.catalogueLog();

    Probe probe;
    ASSERT_TRUE(probe.loaded());
    *probe.answer = 0;
    EXPECT_EQ(w.exit->callExitRoutine(probeLib, "probeExit", 5), ExitOutcome::Done);
}

// Whatever dispositions the process had are there again after every kind of call, ignored
// ones included.
TEST(ExitGuard, PreviousDispositionsAreRestored) {
    ExitWorld w;
    struct Case {
        const char* library;
        const char* routine;
        int timeout;
    } cases[] = {
        {probeLib, "probeExit", 5}, {probeLib, "probeExit", 0},     {sleepLib, "sleepExit", 1},
        {crashLib, "crashExit", 5}, {probeLib, "noSuchRoutine", 5},
    };
    Probe probe;
    ASSERT_TRUE(probe.loaded());
    *probe.answer = 1;
    for (const Case& c : cases) {
        HandlerScope ignoreAlarm(SIGALRM, SIG_IGN);
        HandlerScope defaultFault(SIGSEGV, SIG_DFL);
        w.exit->callExitRoutine(c.library, c.routine, c.timeout);
        EXPECT_EQ(currentHandler(SIGALRM), SIG_IGN) << c.routine;
        EXPECT_EQ(currentHandler(SIGSEGV), SIG_DFL) << c.routine;
    }
}

TEST(ExitGuard, AlarmOnlyWithAPositiveTimeoutAndAnEarlierAlarmSurvives) {
    ExitWorld w;
    Probe probe;
    ASSERT_TRUE(probe.loaded());
    *probe.answer = 1;
    alarm(0);
    struct {
        int timeout;
        int armed;
    } cases[] = {{0, 0}, {-4, 0}, {3, 1}};
    for (auto c : cases) {
        EXPECT_EQ(w.exit->callExitRoutine(probeLib, "probeExit", c.timeout), ExitOutcome::Continue);
        EXPECT_EQ(*probe.timerArmed, c.armed) << c.timeout;
        EXPECT_EQ(alarm(0), 0u) << "the routine's alarm outlived it, timeout " << c.timeout;
    }

    // An alarm the process had set before is set again after the routine.
    HandlerScope keepAlarm(SIGALRM, countAlarm);
    alarm(300);
    EXPECT_EQ(w.exit->callExitRoutine(probeLib, "probeExit", 3), ExitOutcome::Continue);
    const unsigned left = alarm(0);
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 300u);
}

// A handler that runs after the routine has returned (the alarm fired just before it was
// cancelled) must not jump back into the finished call.
TEST(ExitGuard, LateSignalDoesNotJump) {
    ExitWorld w;
    Probe probe;
    ASSERT_TRUE(probe.loaded());
    *probe.answer = 0;
    // The alarm goes off after the routine has returned, while the guard is still in place.
    alarmsAtCancel = 0;
    alarmAtCancel = 1;
    EXPECT_EQ(w.exit->callExitRoutine(probeLib, "probeExit", 2), ExitOutcome::Done);
    alarmAtCancel = 0;
    EXPECT_EQ(alarmsAtCancel, 1) << "the alarm did not come at the end of the call";
    EXPECT_EQ(w.serverLog().find("failed to respond"), std::string::npos) << w.serverLog();
    EXPECT_EQ(alarm(0), 0u);
    // Once the call is over the handler has nothing to jump into either.
    RadiusExit::sigTimeout(SIGALRM);
    EXPECT_FALSE(w.exit->isTainted());
}

TEST(ExitGuard, LogAllPacketsAnnouncesTheCall) {
    Probe probe;
    ASSERT_TRUE(probe.loaded());
    *probe.answer = 1;
    {
        ExitWorld w({"log-all-packets:yes"});
        w.exit->callExitRoutine(probeLib, "probeExit", 5);
        EXPECT_NE(w.serverLog().find("Calling User Exit\n"), std::string::npos);
        EXPECT_NE(w.catalogueLog().find("Calling User Exit\n"), std::string::npos);
    }
    {
        ExitWorld w({"log-all-packets:maybe"});  // no yes/no word: stays off
        w.exit->callExitRoutine(probeLib, "probeExit", 5);
        EXPECT_EQ(w.serverLog().find("Calling User Exit"), std::string::npos);
        EXPECT_EQ(w.catalogueLog().find("Calling User Exit"), std::string::npos);
    }
}
