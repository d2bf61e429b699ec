// Answers that promise a commit not yet on the disk (DurableCommits.h, HeldAnswers.h): one sync
// of the write-ahead log covers exactly the commits counted before it started, a leader that
// dies mid-sync stops no one, and a held answer reaches neither the NAS nor the table of recent
// requests before its sync has ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DurableCommits.h"
#include "HeldAnswers.h"
#include "RecentRequests.h"
#include "SharedState.h"
#include "temp_dir.h"
#include "udp_socket.h"
#include "wait_for.h"

namespace {

using Seen = RecentRequest::Seen;
using namespace std::chrono_literals;

// Syncs led by this process since the last reset.
int syncsLed = 0;
// A process held at the start of its sync until the test lets it go.
int holdUp = -1;
int holdDown = -1;

void countSync() { ++syncsLed; }

// Stalled leaders said by any process: one record each, written into a pipe.
struct Stall {
    long pid;
    int waitedMs;
};
int stallsSaid = -1;

void sayStall(long pid, int waitedMs) {
    const Stall said{pid, waitedMs};
    if (write(stallsSaid, &said, sizeof said) != ssize_t(sizeof said)) _exit(92);
}

void holdAtSync() {
    if (holdUp < 0) return;
    const int up = holdUp;
    holdUp = -1;  // once
    if (write(up, "h", 1) != 1) _exit(90);
    char c = 0;
    if (read(holdDown, &c, 1) != 1) _exit(91);
}

class DurableCommits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sharedstate::share();
        durablecommits::share();
        ASSERT_TRUE(sharedstate::shared());
    }
    void SetUp() override {
        database_ = dir_.path() + "/radius.db";
        std::ofstream(database_ + "-wal") << "frames";
        durablecommits::drop();  // a commit another test's store made is none of this one's
        durablecommits::use(database_);
        durablecommits::testHook = countSync;
        syncsLed = 0;
    }
    void TearDown() override {
        durablecommits::testHook = nullptr;
        durablecommits::reportFailure = nullptr;
        durablecommits::reportStall = nullptr;
        durablecommits::drop();
    }
    static uint64_t committed() {
        durablecommits::noteCommit();
        return durablecommits::ticket(false);
    }

    testsupport::TempDir dir_;
    std::string database_;
};

// A process forked to lead a sync, held at its start (the count it covers already read).
class Leader {
public:
    explicit Leader(uint64_t ticket) {
        if (pipe(up_) != 0 || pipe(down_) != 0) ADD_FAILURE() << std::strerror(errno);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            alarm(60);  // never left behind
            holdUp = up_[1];
            holdDown = down_[0];
            durablecommits::testHook = holdAtSync;
            _exit(durablecommits::sync(ticket) ? 0 : 1);
        }
    }
    ~Leader() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {up_[0], up_[1], down_[0], down_[1]}) close(fd);
    }
    Leader(const Leader&) = delete;
    Leader& operator=(const Leader&) = delete;

    pid_t pid() const { return pid_; }
    bool held() {
        pollfd p{up_[0], POLLIN, 0};
        char c = 0;
        return poll(&p, 1, 30000) == 1 && read(up_[0], &c, 1) == 1;
    }
    void go() { ASSERT_EQ(write(down_[1], "g", 1), 1); }
    void killNow() {
        ASSERT_EQ(kill(pid_, SIGKILL), 0);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    int end() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -2;
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
};

// One sync covers every ticket handed out before it started; a later ask for one of them
// leaves without a sync. Nothing committed, nothing to wait for; a store that syncs its own
// commits hands out no ticket.
TEST_F(DurableCommits, OneSyncCoversEveryCommitCountedBeforeIt) {
    EXPECT_EQ(durablecommits::ticket(false), 0u) << "no commit yet";
    const uint64_t first = committed();
    const uint64_t second = committed();
    const uint64_t read = durablecommits::ticket(true);  // a recorded request read
    ASSERT_GT(second, first);
    ASSERT_GT(read, second);
    EXPECT_FALSE(durablecommits::synced(first));

    EXPECT_TRUE(durablecommits::sync(read));
    EXPECT_EQ(syncsLed, 1);
    EXPECT_TRUE(durablecommits::sync(first));
    EXPECT_TRUE(durablecommits::sync(second));
    EXPECT_EQ(syncsLed, 1);
    EXPECT_TRUE(durablecommits::synced(second));

    const uint64_t later = committed();
    EXPECT_FALSE(durablecommits::synced(later));
    EXPECT_TRUE(durablecommits::sync(later));
    EXPECT_EQ(syncsLed, 2);

    durablecommits::drop();
    durablecommits::noteCommit();
    EXPECT_EQ(durablecommits::ticket(true), 0u);
}

// A commit counted after the leader read the count is not on the disk by its sync: its
// process leads a sync of its own once the leader is done.
TEST_F(DurableCommits, CommitAfterTheLeaderStartedWaitsForTheNextSync) {
    const uint64_t before = committed();
    Leader leader(before);
    ASSERT_TRUE(leader.held());
    const uint64_t after = committed();
    EXPECT_FALSE(durablecommits::synced(before)) << "the leader's sync has not ended";
    leader.go();
    EXPECT_TRUE(durablecommits::sync(after));
    EXPECT_EQ(leader.end(), 0);
    EXPECT_TRUE(durablecommits::synced(before));
    EXPECT_EQ(syncsLed, 1) << "the later commit needs a sync that started after it";
}

// A leader killed in the middle of its sync raised nothing: the next process to ask takes the
// lock over and syncs itself, and no one waits for the dead.
TEST_F(DurableCommits, LeaderKilledMidSyncStopsNoOne) {
    const uint64_t mine = committed();
    Leader leader(mine);
    ASSERT_TRUE(leader.held());
    leader.killNow();
    EXPECT_FALSE(durablecommits::synced(mine));

    // In a process of its own, so that a lock never handed over fails the test, not hangs it.
    std::fflush(nullptr);
    const pid_t asker = fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
        alarm(60);
        _exit(durablecommits::sync(mine) && syncsLed == 1 ? 0 : 1);
    }
    int status = -1;
    ASSERT_TRUE(
        testsupport::waitFor([&] { return waitpid(asker, &status, WNOHANG) == asker; }, 30s))
        << "the killed leader's lock was never taken over";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(durablecommits::synced(mine));
}

// A sync that fails covers nothing, and says which file failed.
TEST_F(DurableCommits, FailedSyncCoversNothing) {
    static std::string said;
    said.clear();
    durablecommits::reportFailure = [](const char* what, int) { said = what; };
    durablecommits::use(dir_.path() + "/gone/radius.db");
    const uint64_t mine = committed();
    EXPECT_FALSE(durablecommits::sync(mine));
    EXPECT_FALSE(durablecommits::synced(mine));
    EXPECT_EQ(said, dir_.path() + "/gone/radius.db");
}

// A leader stalled in its sync is waited for once: after the first bounded wait no process
// waits for it while it holds on, each syncs for itself instead (so a ticket counts as synced
// only after a sync that started after it), and the stall is said once, naming the leader.
// Once the stalled leader lets go, a live leader is waited for again.
TEST_F(DurableCommits, StalledLeaderIsWaitedForOnce) {
    int said[2];
    ASSERT_EQ(pipe2(said, O_NONBLOCK), 0);
    stallsSaid = said[1];
    durablecommits::reportStall = sayStall;
    Leader stuck(committed());
    ASSERT_TRUE(stuck.held());

    // Another process syncs its commits one by one; only its own syncs can cover them.
    constexpr int SYNCS = 20;
    const auto start = std::chrono::steady_clock::now();
    std::fflush(nullptr);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        alarm(120);
        for (int i = 0; i < SYNCS; ++i) {
            const int before = syncsLed;
            const uint64_t mine = committed();
            if (!durablecommits::sync(mine)) _exit(1);
            if (syncsLed != before + 1) _exit(2);
        }
        _exit(0);
    }
    int status = -1;
    ASSERT_TRUE(
        testsupport::waitFor([&] { return waitpid(other, &status, WNOHANG) == other; }, 100s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a sync failed (1) or a ticket was taken for synced without a sync after it (2): "
        << status;
    Stall stall{};
    ASSERT_EQ(read(said[0], &stall, sizeof stall), ssize_t(sizeof stall)) << "the stall unsaid";
    EXPECT_EQ(stall.pid, long(stuck.pid()));
    ASSERT_GT(stall.waitedMs, 0);
    EXPECT_LT(took, 5 * std::chrono::milliseconds(stall.waitedMs))
        << SYNCS << " syncs waited for the stalled leader again and again";

    // A process syncing alone covers no commit counted after its sync started.
    {
        Leader alone(committed());
        ASSERT_TRUE(alone.held());
        const uint64_t late = committed();
        alone.go();
        EXPECT_EQ(alone.end(), 0);
        EXPECT_FALSE(durablecommits::synced(late)) << "covered by a sync that started before it";
        syncsLed = 0;
        EXPECT_TRUE(durablecommits::sync(late));
        EXPECT_EQ(syncsLed, 1);
    }
    EXPECT_EQ(read(said[0], &stall, sizeof stall), -1) << "the stall said again";

    // Let go, the lock goes to the next leader, who is waited for again: a ticket it covers is
    // then synced without a sync of the waiter's own.
    stuck.go();
    EXPECT_EQ(stuck.end(), 0);
    const uint64_t covered = committed();
    Leader next(covered);
    ASSERT_TRUE(next.held());
    std::fflush(nullptr);
    const pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        alarm(60);
        syncsLed = 0;
        _exit(durablecommits::sync(covered) && syncsLed == 0 ? 0 : 1);
    }
    // Well within the bounded wait: a waiter that ends now did not wait for the live leader.
    const bool early =
        testsupport::waitFor([&] { return waitpid(waiter, &status, WNOHANG) == waiter; }, 300ms);
    EXPECT_FALSE(early) << "the live leader was not waited for";
    next.go();
    EXPECT_EQ(next.end(), 0);
    if (!early) {
        ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(said[0]);
    close(said[1]);
}

// ------------------------------------------------------------------------------------------
// Held answers

// An Accounting-Request's first 20 octets, of its own sender port.
struct Request {
    sockaddr_in from{};
    std::string datagram;
};

Request makeRequest(uint16_t port) {
    Request r;
    r.from = testsupport::inetAddress("127.0.0.1", port);
    r.datagram.assign(20, '\0');
    r.datagram[0] = 4;
    r.datagram[1] = 9;
    r.datagram[3] = 20;
    for (int i = 4; i < 20; ++i) r.datagram[size_t(i)] = char(port >> (i % 2 * 8)) ^ char(i);
    return r;
}

Seen copyOf(const Request& r, std::string* answer = nullptr) {
    RecentRequest copy;
    copy.prepare(r.from, r.datagram.data(), r.datagram.size());
    const Seen seen = copy.begin();
    if (answer) answer->assign(copy.answer(), copy.answerLength());
    return seen;
}

void sendTo(int socket, const char* data, uint32_t length, const sockaddr_in& to) {
    sendto(socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

class HeldAnswers : public DurableCommits {
protected:
    // The table of recent requests is the shared one from the start: one made before would take
    // its room in the shared area too.
    static void SetUpTestSuite() {
        DurableCommits::SetUpTestSuite();
        shareRecentRequests();
    }
    void SetUp() override {
        DurableCommits::SetUp();
        nas_ = std::make_unique<testsupport::Udp>("127.0.0.1");
        server_ = std::make_unique<testsupport::Udp>("127.0.0.1");
        request_ = makeRequest(nas_->port());
        claim_.prepare(request_.from, request_.datagram.data(), request_.datagram.size());
        ASSERT_EQ(claim_.begin(), Seen::New);
    }
    void TearDown() override {
        heldanswers::release(server_->fd(), sendTo);
        DurableCommits::TearDown();
    }
    bool hold(uint64_t ticket) {
        return heldanswers::hold(ticket, false, claim_, kAnswer.data(), kAnswer.size(),
                                 request_.from, server_->fd(), sendTo);
    }

    static inline const std::string kAnswer = std::string("\x05\x09\x00\x14", 4) + "answer-octets";
    std::unique_ptr<testsupport::Udp> nas_;
    std::unique_ptr<testsupport::Udp> server_;
    Request request_;
    RecentRequest claim_;
};

// Held, the answer is neither sent nor found by a copy (which is dropped as in progress); it
// leaves only after the sync, and only then does a copy get it again.
TEST_F(HeldAnswers, AnswerLeavesAndEntersTheTableOnlyAfterItsSync) {
    static int nasFd = -1;
    static bool earlyAnswer = false;
    static Seen copyDuringSync = Seen::New;
    static const Request* request = nullptr;
    nasFd = nas_->fd();
    earlyAnswer = false;
    request = &request_;
    durablecommits::testHook = [] {
        ++syncsLed;
        pollfd p{nasFd, POLLIN, 0};
        earlyAnswer = poll(&p, 1, 0) == 1;
        copyDuringSync = copyOf(*request);
    };

    ASSERT_TRUE(hold(committed()));
    EXPECT_EQ(heldanswers::held(), 1u);
    EXPECT_TRUE(heldanswers::mayWait());
    EXPECT_FALSE(nas_->receive(50).has_value());
    EXPECT_EQ(copyOf(request_), Seen::InProgress);

    EXPECT_TRUE(heldanswers::release(server_->fd(), sendTo));
    EXPECT_EQ(syncsLed, 1);
    EXPECT_FALSE(earlyAnswer) << "sent before its sync";
    EXPECT_EQ(copyDuringSync, Seen::InProgress) << "a copy got the answer before its sync";
    EXPECT_EQ(nas_->receive().value_or(""), kAnswer);
    std::string again;
    EXPECT_EQ(copyOf(request_, &again), Seen::Answered);
    EXPECT_EQ(again, kAnswer);
    EXPECT_EQ(heldanswers::held(), 0u);
}

// Without a ticket (the users file, PostgreSQL, a data source's own SyncPragma) nothing is
// held: the caller sends at once.
TEST_F(HeldAnswers, NothingHeldWithoutATicket) {
    EXPECT_FALSE(hold(0));
    EXPECT_EQ(heldanswers::held(), 0u);
    EXPECT_FALSE(heldanswers::mayWait());
    EXPECT_EQ(copyOf(request_), Seen::InProgress) << "the claim stays the caller's";
}

// A failed sync sends nothing and frees the claim: the NAS's retransmission is processed
// again (and finds its request recorded).
TEST_F(HeldAnswers, FailedSyncSendsNothing) {
    durablecommits::use(dir_.path() + "/gone/radius.db");
    ASSERT_TRUE(hold(committed()));
    EXPECT_FALSE(heldanswers::release(server_->fd(), sendTo));
    EXPECT_FALSE(nas_->receive(200).has_value());
    EXPECT_EQ(copyOf(request_), Seen::New);
}

// A serving process killed while it holds an answer sends nothing, and its claim is freed once
// the supervisor reaped it: the NAS's retransmission is processed again (and finds its request
// recorded, to be answered after a sync of its own).
TEST_F(HeldAnswers, KilledHolderSendsNothingAndLeavesTheRequestToTheRetry) {
    const Request request = makeRequest(uint16_t(nas_->port() + 100));
    const unsigned slot = sharedstate::openSlot();
    ASSERT_NE(slot, 0u);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        alarm(60);
        sharedstate::adoptSlot(slot);
        RecentRequest claim;
        claim.prepare(request.from, request.datagram.data(), request.datagram.size());
        if (claim.begin() != Seen::New) _exit(1);
        durablecommits::noteCommit();
        if (!heldanswers::hold(durablecommits::ticket(false), false, claim, kAnswer.data(),
                               kAnswer.size(), request.from, server_->fd(), sendTo))
            _exit(2);
        if (write(ready[1], "h", 1) != 1) _exit(3);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(copyOf(request), Seen::InProgress);
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    sharedstate::closeSlot(slot);
    EXPECT_EQ(copyOf(request), Seen::New);
    EXPECT_FALSE(nas_->receive(200).has_value());
}

// The last free place sends what is held first, so no answer waits past the bound.
TEST_F(HeldAnswers, FullHoldReleasesBeforeTakingMore) {
    std::vector<Request> requests;
    for (size_t i = 0; i < heldanswers::MAX_HELD; ++i) {
        requests.push_back(makeRequest(uint16_t(nas_->port() + 1 + i)));
        RecentRequest c;
        c.prepare(requests.back().from, requests.back().datagram.data(), 20);
        ASSERT_EQ(c.begin(), Seen::New);
        ASSERT_TRUE(heldanswers::hold(committed(), false, c, kAnswer.data(), kAnswer.size(),
                                      request_.from, server_->fd(), sendTo));
    }
    EXPECT_EQ(heldanswers::held(), heldanswers::MAX_HELD);
    EXPECT_EQ(syncsLed, 0);
    ASSERT_TRUE(hold(committed()));
    EXPECT_EQ(syncsLed, 1);
    EXPECT_EQ(heldanswers::held(), 1u);
    for (size_t i = 0; i < heldanswers::MAX_HELD; ++i)
        ASSERT_EQ(nas_->receive().value_or(""), kAnswer) << i;
    EXPECT_EQ(copyOf(requests.front()), Seen::Answered);
}

}  // namespace
