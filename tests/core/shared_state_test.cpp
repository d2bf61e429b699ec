// The state the serving processes share (SharedState.h), with processes forked here and held
// between two steps by the test hook: what a stalled, killed or reborn process leaves behind
// must never reach a NAS as another request's answer, keep a claim nobody will answer, or
// leave a cut line in a log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "FLog.h"
#include "ForwardLedger.h"
#include "LogWriteLock.h"
#include "MessageLogger.h"
#include "ProxyState.h"
#include "RWCString.h"
#include "RecentRequests.h"
#include "SharedState.h"
#include "log_util.h"
#include "logstream.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace {

using sharedstate::Step;
using testsupport::readFile;
using Seen = RecentRequest::Seen;

// A request datagram's first 20 octets: code, Identifier, length, a random authenticator.
struct Request {
    sockaddr_in from{};
    std::string datagram;
};

Request makeRequest(uint16_t port, uint8_t identifier = 7) {
    static std::mt19937_64 random{std::random_device{}()};
    Request r;
    r.from.sin_family = AF_INET;
    r.from.sin_addr.s_addr = htonl(0x7f000001);
    r.from.sin_port = htons(port);
    r.datagram.assign(20, '\0');
    r.datagram[0] = 4;  // Accounting-Request
    r.datagram[1] = char(identifier);
    r.datagram[3] = 20;
    for (int i = 4; i < 20; ++i) r.datagram[size_t(i)] = char(random());
    return r;
}

Seen look(const Request& r, RecentRequest& claim) {
    claim.prepare(r.from, r.datagram.data(), r.datagram.size());
    return claim.begin();
}

// A copy of r looked up and let go again.
Seen copyOf(const Request& r, std::string* answer = nullptr) {
    RecentRequest copy;
    const Seen seen = look(r, copy);
    if (answer) answer->assign(copy.answer(), copy.answerLength());
    return seen;
}

void answer(const Request& r, const std::string& reply) {
    RecentRequest claim;
    ASSERT_EQ(look(r, claim), Seen::New);
    claim.answered(reply.data(), reply.size());
}

// A forked process that the hook holds at one step until the test lets it go (or kills it).
class Held {
public:
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {up_[0], up_[1], down_[0], down_[1]})
            if (fd >= 0) close(fd);
    }

    // Runs body in a forked process (its result is the exit code), held when it reaches at.
    // slot: the identity it takes (0: none).
    void start(Step at, const std::function<int()>& body, unsigned slot = 0) {
        ASSERT_EQ(pipe(up_), 0);
        ASSERT_EQ(pipe(down_), 0);
        std::fflush(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            alarm(60);  // never left behind
            sharedstate::adoptSlot(slot);
            at_ = at;
            upFd_ = up_[1];
            downFd_ = down_[0];
            sharedstate::testHook = [](Step s) {
                if (s != at_ || upFd_ < 0) return;
                const int up = upFd_;
                upFd_ = -1;  // once
                if (write(up, "h", 1) != 1) _exit(90);
                char c = 0;
                if (read(downFd_, &c, 1) != 1) _exit(91);
            };
            _exit(body());
        }
    }
    // Until the process is held at its step.
    bool held() {
        pollfd p{up_[0], POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return false;
        char c = 0;
        return read(up_[0], &c, 1) == 1;
    }
    void go() { ASSERT_EQ(write(down_[1], "g", 1), 1); }
    // Its exit code; -1 when killed.
    int end() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -2;
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Killed, and left a zombie until end().
    void killNow() {
        ASSERT_EQ(kill(pid_, SIGKILL), 0);
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT), 0);
    }

private:
    static inline Step at_{};
    static inline int upFd_ = -1;
    static inline int downFd_ = -1;
    pid_t pid_ = 0;
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
};

class SharedState : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sharedstate::share();
        shareRecentRequests();
        shareForwardLedger();
        ASSERT_TRUE(sharedstate::shared());
    }
    void TearDown() override { sharedstate::testHook = nullptr; }
    // A port of this test's own, so that its requests meet no other test's.
    uint16_t port() { return uint16_t(20000 + (next_++ % 40000)); }
    static inline unsigned next_ = unsigned(getpid());
};

// Answers written one after another until the octets went round once (each 4096 octets).
void wrapAnswers(size_t octets) {
    const std::string filler(4096, 'f');
    for (size_t done = 0; done < octets; done += filler.size())
        answer(makeRequest(uint16_t(1 + done / 4096 % 60000), 9), filler);
}

// ------------------------------------------------------------------------------------------
// The table of recent requests

// A process stalled between reserving its answer's octets and copying them lands its octets
// where, since, a newer answer was stored: that answer is not sent again with them.
TEST_F(SharedState, AnswerCopiedLateOverANewerOneIsNotSent) {
    const Request first = makeRequest(port()), second = makeRequest(port());
    const std::string late(4096, 'L');
    Held writer;
    writer.start(Step::AnswerReserved, [&] {
        RecentRequest claim;
        if (look(first, claim) != Seen::New) return 3;
        claim.answered(late.data(), late.size());
        return 0;
    });
    ASSERT_TRUE(writer.held());
    // Round the octets to the stalled writer's place, then a newer answer there.
    wrapAnswers(RECENT_ANSWER_OCTETS - late.size());
    const std::string newer = std::string(4000, 'N') + std::string(96, 'n');
    answer(second, newer);
    std::string got;
    ASSERT_EQ(copyOf(second, &got), Seen::Answered);
    EXPECT_EQ(got, newer);
    writer.go();
    ASSERT_EQ(writer.end(), 0);
    got.clear();
    const Seen seen = copyOf(second, &got);
    EXPECT_EQ(got.find('L'), std::string::npos) << "another request's octets were sent";
    EXPECT_EQ(seen, Seen::New) << "a copy over a newer answer was taken for it";
}

// A process holding a set's lock past every wait costs no claim: the answer of a claim in that
// set is kept, a copy that comes meanwhile is processed in full, and no copy is dropped as
// "being served" once its answer went out.
TEST_F(SharedState, LockHeldPastTheWaitForgetsNoClaim) {
    const Request r = makeRequest(port());
    RecentRequest original;
    ASSERT_EQ(look(r, original), Seen::New);
    Held holder;
    holder.start(Step::SetLocked, [&] { return int(copyOf(r)); });
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(copyOf(r), Seen::New) << "a copy waits for a stalled holder";
    const std::string reply = "the reply to the original";
    original.answered(reply.data(), reply.size());
    holder.go();
    EXPECT_EQ(holder.end(), int(Seen::Answered));
    std::string got;
    EXPECT_EQ(copyOf(r, &got), Seen::Answered);
    EXPECT_EQ(got, reply);
}

// A process killed while it holds a set's lock (a zombie, not yet reaped) stops no one: the
// next process takes the lock over at once and claims.
TEST_F(SharedState, HolderKilledHoldingTheLock) {
    const Request r = makeRequest(port());
    Held holder;
    holder.start(Step::SetLocked, [&] { return int(copyOf(r)); });
    ASSERT_TRUE(holder.held());
    holder.killNow();
    RecentRequest claim;
    EXPECT_EQ(look(r, claim), Seen::New);
    EXPECT_EQ(copyOf(r), Seen::InProgress) << "the lock was not taken over: nothing claimed";
    EXPECT_EQ(holder.end(), -1);
}

// The claims of a serving process that ended are freed when the supervisor reaps it, also
// when a new process is given its slot (a reused pid is no identity).
TEST_F(SharedState, ClaimsOfADeadProcessAreFreedAndItsSlotReborn) {
    const Request r = makeRequest(port());
    const unsigned slot = sharedstate::openSlot();
    ASSERT_NE(slot, 0U);
    Held claimer;
    claimer.start(
        Step::LineStarted,  // never reached: the process claims, then waits to be killed
        [&] {
            RecentRequest claim;
            if (look(r, claim) != Seen::New) return 3;
            pause();
            return 0;
        },
        slot);
    // Claimed once a copy finds it so.
    for (int i = 0; i < 3000 && copyOf(r) != Seen::InProgress; ++i) usleep(1000);
    ASSERT_EQ(copyOf(r), Seen::InProgress);
    claimer.killNow();
    EXPECT_EQ(claimer.end(), -1);
    sharedstate::closeSlot(slot);
    // The same slot for a new, living process.
    const unsigned again = sharedstate::openSlot();
    Held reborn;
    reborn.start(
        Step::LineStarted, [] { return pause(); }, again);
    RecentRequest claim;
    EXPECT_EQ(look(r, claim), Seen::New) << "the dead process's claim outlived it";
    sharedstate::closeSlot(again);
}

// An answer whose octets were written over is never sent again; a copy a second after its
// answer is.
TEST_F(SharedState, AnswerKeptForTheWindowUntilWrittenOver) {
    const Request r = makeRequest(port()), wrapped = makeRequest(port());
    answer(r, "kept for a second");
    answer(wrapped, "written over");
    const int64_t answeredAt = sharedstate::nowMs();
    while (sharedstate::nowMs() < answeredAt + 1100) usleep(20000);
    std::string got;
    EXPECT_EQ(copyOf(r, &got), Seen::Answered);
    EXPECT_EQ(got, "kept for a second");
    wrapAnswers(RECENT_ANSWER_OCTETS + 4096);
    EXPECT_EQ(copyOf(wrapped), Seen::New);
}

// A full set takes its oldest entry: after many requests the newest are all still answered.
TEST_F(SharedState, FullSetsEvictTheirOldest) {
    constexpr int total = 200000, newest = 1000;
    std::vector<Request> requests;
    requests.reserve(total);
    for (int i = 0; i < total; ++i) {
        requests.push_back(makeRequest(uint16_t(1 + i % 60000), uint8_t(i / 60000)));
        answer(requests.back(), "answer " + std::to_string(i));
    }
    int answered = 0;
    for (int i = total - newest; i < total; ++i)
        if (copyOf(requests[size_t(i)]) == Seen::Answered) ++answered;
    EXPECT_EQ(answered, newest);
}

// As many requests as the window is said to hold, each new: every one's copy is answered from
// the table, none processed again (whatever filled the table before).
TEST_F(SharedState, StatedCapacityKeepsEveryAnswer) {
    std::vector<Request> requests;
    requests.reserve(RECENT_ENTRIES);
    for (size_t i = 0; i < RECENT_ENTRIES; ++i) {
        requests.push_back(makeRequest(uint16_t(1 + i % 60000), uint8_t(i / 60000 + 100)));
        answer(requests.back(), "answer " + std::to_string(i));
    }
    size_t lost = 0;
    for (size_t i = 0; i < RECENT_ENTRIES; ++i) {
        std::string got;
        if (copyOf(requests[i], &got) != Seen::Answered || got != "answer " + std::to_string(i))
            ++lost;
    }
    EXPECT_EQ(lost, 0U) << "copies processed again out of " << RECENT_ENTRIES;
}

// ------------------------------------------------------------------------------------------
// The relay's record of the newest request per NAS address, port and Identifier

// A forward as the daemon makes it: the request noted, then recorded.
Request forwarded(uint32_t nas, uint16_t port, uint8_t identifier) {
    Request r = makeRequest(port, identifier);
    r.from.sin_addr.s_addr = htonl(nas);
    noteRequest(r.from, r.datagram.data(), r.datagram.size());
    EXPECT_TRUE(recordForwardOf(r.from, identifier, r.datagram.data() + 4, 0x7f000001, 1812, 1));
    return r;
}

// A forward recorded but not sent (its send failed) takes no answer: the answer of a
// retransmission sent before it is still taken by that one's forward.
TEST_F(SharedState, AForwardThatWasNotSentTakesNoAnswer) {
    const Request sent = forwarded(0x7f000003, port(), 43);
    char state[PROXY_STATE_LENGTH];
    toProxyState(sent.from, sent.datagram.data() + 4, state);
    const RecordedForward unsent = recordForward(0x7f000001, 1812, 43, 1, 0, state,
                                                 sent.datagram.data() + 4, RWCString("someone"));
    ASSERT_TRUE(unsent);
    EXPECT_EQ(forwardsOfAnswer(0x7f000001, 1812, 43, state).there.size(), 2U);
    withdrawForward(unsent);
    const ForwardsOfAnswer left = forwardsOfAnswer(0x7f000001, 1812, 43, state);
    ASSERT_EQ(left.there.size(), 1U);
    EXPECT_TRUE(claimAnswer(left.there.front()));
}

// Only a newer request of the very NAS address, port and Identifier (another authenticator)
// makes a pending forward stale; its retransmission does not.
TEST_F(SharedState, NewerRequestOfTheSameIdentifierLetsNoOlderAnswerThrough) {
    const Request r1 = forwarded(0x7f000002, port(), 42);
    EXPECT_FALSE(identifierTakenOver(r1.from, 42, r1.datagram.data() + 4));
    noteRequest(r1.from, r1.datagram.data(), r1.datagram.size());  // a retransmission
    EXPECT_FALSE(identifierTakenOver(r1.from, 42, r1.datagram.data() + 4));
    Request r2 = r1;
    for (int i = 4; i < 20; ++i) r2.datagram[size_t(i)] = char(~r1.datagram[size_t(i)]);
    noteRequest(r2.from, r2.datagram.data(), r2.datagram.size());  // served here
    EXPECT_TRUE(identifierTakenOver(r1.from, 42, r1.datagram.data() + 4))
        << "the answer to the older request would be relayed";
    // Forwarded in turn, the newer one is not stale, and a later one makes it so.
    ASSERT_TRUE(recordForwardOf(r2.from, 42, r2.datagram.data() + 4, 0x7f000001, 1812, 1));
    EXPECT_FALSE(identifierTakenOver(r2.from, 42, r2.datagram.data() + 4));
    const Request r3 = forwarded(0x7f000002, ntohs(r1.from.sin_port), 42);
    EXPECT_TRUE(identifierTakenOver(r2.from, 42, r2.datagram.data() + 4));
    EXPECT_FALSE(identifierTakenOver(r3.from, 42, r3.datagram.data() + 4));
}

// Many forwards of distinct NAS ports and Identifiers, and a flood of local requests of
// another NAS with distinct ports and Identifiers: no pending forward is taken for stale,
// whatever their keys share.
TEST_F(SharedState, DistinctRequestsMakeNoForwardStale) {
    std::vector<Request> forwards;
    const uint16_t base = port();
    for (unsigned i = 0; i < 5120; ++i)
        forwards.push_back(forwarded(0x7f000002, uint16_t(base + i / 256), uint8_t(i)));
    size_t stale = 0;
    for (const Request& r : forwards)
        stale += identifierTakenOver(r.from, uint8_t(r.datagram[1]), r.datagram.data() + 4);
    EXPECT_EQ(stale, 0U) << "of " << forwards.size() << " forwards taken for stale";

    std::vector<Request> nasA;
    for (unsigned i = 0; i < 20; ++i) nasA.push_back(forwarded(0x7f000004, 1700, uint8_t(i)));
    for (unsigned i = 0; i < 32768; ++i) {
        Request b = makeRequest(uint16_t(1 + i / 256), uint8_t(i));
        b.from.sin_addr.s_addr = htonl(0x7f000003);
        noteRequest(b.from, b.datagram.data(), b.datagram.size());
    }
    stale = 0;
    for (const Request& r : nasA)
        stale += identifierTakenOver(r.from, uint8_t(r.datagram[1]), r.datagram.data() + 4);
    EXPECT_EQ(stale, 0U) << "of NAS A's 20 forwards dropped for another NAS's requests";
}

// ------------------------------------------------------------------------------------------
// Log files

class SharedLog : public SharedState {
protected:
    void SetUp() override {
        shareLogWriteLock();
        ASSERT_TRUE(logWriteLockShared());
    }
    void TearDown() override {
        sharedstate::testHook = nullptr;
        unshareLogWriteLock();
    }
    static bool writeLine(const std::string& path, const std::string& text) {
        logstream log;
        log.manage(new FLog(1, path.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
        const bool whole = writeWholeLine(log, text);
        log.resetLogLists();
        return whole;
    }
    // A writer of path killed with part of its line written (the part the kernel had done).
    static void killMidLine(const std::string& path, const std::string& text) {
        Held writer;
        writer.start(Step::LineStarted, [&] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0) return 3;
            LogWriteGuard lock(fd, st, path.c_str());
            if (!lock.shared()) return 4;
            return lock.write(text.data(), text.size()).whole ? 0 : 5;
        });
        ASSERT_TRUE(writer.held());
        // The first octets of the line, as the killed write(2) left them.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        const std::string part = text.substr(0, text.size() / 2);
        ASSERT_EQ(::write(fd, part.data(), part.size()), ssize_t(part.size()));
        ::close(fd);
        writer.killNow();
        EXPECT_EQ(writer.end(), -1);
    }
    testsupport::TempDir dir;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A writer killed mid-line leaves nothing once the file's next line is written, whichever
// other file (whatever lock it maps to) is written meanwhile.
TEST_F(SharedLog, KilledWritersFragmentTakenBackByTheFilesNextWriter) {
    const std::string a = dir.file("accounting.log"), b = dir.file("server.log");
    ASSERT_TRUE(writeLine(a, "a before"));
    killMidLine(a, "a cut line with more octets than the part that landed before the kill\n");
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(writeLine(b, "b " + std::to_string(i)));
    ASSERT_TRUE(writeLine(a, "a after"));
    const std::vector<std::string> lines = linesOf(readFile(a));
    ASSERT_EQ(lines.size(), 2U) << readFile(a);
    EXPECT_NE(lines[0].find("a before"), std::string::npos);
    EXPECT_NE(lines[1].find("a after"), std::string::npos);
    EXPECT_EQ(lines[1].find("a cut line"), std::string::npos);
    EXPECT_EQ(linesOf(readFile(b)).size(), 20U);
}

// A fragment followed by another writer's octets is no longer the end of the file: kept, and
// so are the octets after it.
TEST_F(SharedLog, CutLineTakenBackOnlyWhileTheFileEndsWithIt) {
    const std::string a = dir.file("accounting.log");
    killMidLine(a, "a cut line with more octets than the part that landed before the kill\n");
    const int fd = ::open(a.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string foreign = "\nanother writer's line\n";
    ASSERT_EQ(::write(fd, foreign.data(), foreign.size()), ssize_t(foreign.size()));
    ::close(fd);
    ASSERT_TRUE(writeLine(a, "a after"));
    const std::string text = readFile(a);
    EXPECT_NE(text.find("another writer's line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a after"), std::string::npos) << text;
}

// A writer stalled holding the file's lock (stopped, in a debugger) stops no other writer:
// they all finish while it is held, and every line of all of them, its own too, is whole.
TEST_F(SharedLog, WriterStalledHoldingTheLockStopsNoOtherWriter) {
    const std::string a = dir.file("accounting.log");
    ASSERT_TRUE(writeLine(a, "a before"));
    Held holder;
    holder.start(Step::LineStarted,
                 [&] { return writeLine(a, "the stalled writer's line") ? 0 : 3; });
    ASSERT_TRUE(holder.held());
    // Enough lines that waiting out the holder anew for each would outlast the deadline.
    constexpr int writers = 4, each = 400;
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(60);
            for (int i = 0; i < each; ++i)
                if (!writeLine(a, "writer " + std::to_string(w) + " line " + std::to_string(i)))
                    _exit(3);
            _exit(0);
        }
        pids.push_back(pid);
    }
    // The holder is waited out once, for a moment: far less than this.
    size_t finished = 0;
    testsupport::waitFor(
        [&] {
            for (pid_t& pid : pids) {
                int status = 0;
                if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                    pid = 0;
                    ++finished;
                }
            }
            return finished == pids.size();
        },
        std::chrono::seconds(30));
    for (pid_t pid : pids)
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    EXPECT_EQ(finished, pids.size()) << "writers wait for the stalled holder";
    holder.go();
    EXPECT_EQ(holder.end(), 0);
    ASSERT_TRUE(writeLine(a, "a after"));
    const std::string text = readFile(a);
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), size_t(writers * each + 3)) << text;
    EXPECT_EQ(text.back(), '\n');
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < each; ++i) {
            const std::string line = "writer " + std::to_string(w) + " line " + std::to_string(i);
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) {
                                        return l.size() >= line.size() &&
                                               l.compare(l.size() - line.size(), line.size(),
                                                         line) == 0;
                                    }),
                      1)
                << line << " in\n"
                << text;
        }
    EXPECT_NE(text.find("the stalled writer's line\n"), std::string::npos) << text;
}

// The catalogue log on a full medium: every line in the file is whole, none cut.
TEST_F(SharedLog, CatalogueLogOnAFullMediumKeepsOnlyWholeLines) {
    const std::string mountPoint = dir.file("fs");
    std::filesystem::create_directories(mountPoint);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=8k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() {
            if (umount(at.c_str()) != 0) umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{mountPoint};
    const std::string path = mountPoint + "/catalogue.log";
    {
        MessageLogger logger;
        ASSERT_EQ(logger.openLogfile(path.c_str()), 0);
        for (int i = 0; i < 400; ++i)
            logger << "catalogue line " << i << " of the full medium test, ended" << std::endl;
    }
    const std::string text = readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "a short write was kept";
    for (const std::string& line : linesOf(text))
        EXPECT_NE(line.find(", ended"), std::string::npos) << "cut line: " << line;
}

}  // namespace
