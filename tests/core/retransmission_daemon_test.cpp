// A NAS's retransmissions through the running daemon: identical datagrams (same source port,
// Identifier and Request Authenticator) get the original's answer again and are recorded once
// (one accounting line, one row, one exit call), whichever serving process receives them, also
// after a reload; a request that was not answered, or whose process was killed, is processed in
// full when it comes again.
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "accounting_support.h"
#include "wait_for.h"

using namespace accttest;
using coretest::childrenOf;
using coretest::Daemon;
using coretest::Datagram;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace {

using Rows = std::vector<radtest::SqlRow>;

// The trace line's reasons for a copy (the daemon of these tests traces every request).
constexpr const char* kCopyAnswered = "(retransmission answered again)";
constexpr const char* kCopyDropped = "dropped (retransmission while the original is being served)";

// One NAS: a socket with a fixed source port on 127.0.0.1, talking to the daemon.
class Nas {
public:
    explicit Nas(int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = coretest::daemonAddress(port);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
    }
    ~Nas() { close(fd_); }
    Nas(const Nas&) = delete;
    Nas& operator=(const Nas&) = delete;

    void send(const std::string& datagram, int copies = 1) {
        for (int i = 0; i < copies; ++i) ::send(fd_, datagram.data(), datagram.size(), 0);
    }
    // The next answer, waiting at most timeoutMs.
    std::optional<std::string> receive(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 20) return std::nullopt;
        return std::string(buf, size_t(n));
    }
    // The next answer to the request with this identifier (others are kept by identifier).
    std::optional<std::string> answerTo(uint8_t id, int timeoutMs = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            auto got = receive(int(left.count()) + 1);
            if (!got) break;
            answers[uint8_t((*got)[1])].push_back(*got);
            if (uint8_t((*got)[1]) == id) return got;
        }
        return std::nullopt;
    }
    // Whatever answers are queued now.
    void drain() {
        while (auto got = receive(0)) answers[uint8_t((*got)[1])].push_back(*got);
    }
    std::map<uint8_t, std::vector<std::string>> answers;

private:
    int fd_ = -1;
};

// An Accounting-Request of NAS port `port` for session `session`, signed with the secret.
std::string accountingRequest(uint8_t id, uint32_t status, uint32_t port,
                              const std::string& session) {
    Datagram d;
    d.id = id;
    d.attr(RAD_USER_NAME, "alice").attrIp(RAD_NAS_IP_ADDRESS, kNasIp).attrInt(RAD_NAS_PORT, port);
    const std::string address = "198.51.100." + std::to_string(port);
    d.attr(RAD_ACCT_SESSION_ID, session).attrIp(RAD_FRAMED_ADDRESS, address.c_str());
    d.attrInt(RAD_ACCT_STATUS_TYPE, status);
    if (status == 2) d.attrInt(46, 600);  // Acct-Session-Time
    return signedRequest(d);
}

std::vector<std::string> nonEmptyLines(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& l : lines(radtest::readFile(path)))
        if (!l.empty()) out.push_back(l);
    return out;
}

// The daemon on a database of its own, recording sessions and usage, with an exit at
// pre-acct and pre-auth that notes every call (and waits while the hold file exists).
class Recorder {
public:
    Recorder(bool postgres, const std::string& tag) : db(postgres), d(tag) {
        callsPath = d.dir() + "/exit-calls";
        holdPath = d.dir() + "/exit-hold";
        setenv("RAD_TEST_EXIT_CALLS", callsPath.c_str(), 1);
        setenv("RAD_TEST_EXIT_HOLD", holdPath.c_str(), 1);
        for (const char* point : {"pre-acct", "pre-auth"}) {
            d.set(std::string(point) + "-exit-dll-name", RAD_EXIT_LIB_EXIT_HOLD);
            d.set(std::string(point) + "-exit-function-name", "holdExit");
            d.set(std::string(point) + "-exit-timeout", "60");
        }
        if (!db.ready()) return;
        auto& s = db.sql();
        s.exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL')");
        s.exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES ('1001', 'ALICE', '1', '', 0, 0, 'N')");
        s.exec("INSERT INTO QXSUBSCRIBER (USER_ID, PARENT_ID) VALUES ('1001', NULL)");
        d.set("database", "sqv");
        d.set("db-service", db.dsn());
        d.set("db-username", db.user());
        d.set("record-sessions", "yes");
        d.set("record-usage-to-db", "yes");
    }
    ~Recorder() {
        unsetenv("RAD_TEST_EXIT_CALLS");
        unsetenv("RAD_TEST_EXIT_HOLD");
    }
    // Neither request exit: only the ones a test sets are called.
    void withoutRequestExits() {
        for (const char* point : {"pre-acct", "pre-auth"}) {
            d.set(std::string(point) + "-exit-dll-name", "");
            d.set(std::string(point) + "-exit-function-name", "");
        }
    }
    size_t sessions() { return db.sql().query("SELECT SESSION_ID FROM ACTIVE_SESSION").size(); }
    size_t usage() { return db.sql().query("SELECT SESSION_ID FROM DCUSERSESSIONLOG").size(); }
    std::vector<std::string> accountingLines() const { return nonEmptyLines(accountingPath()); }
    std::string accountingPath() const { return d.dir() + "/accounting.log"; }
    std::vector<std::string> exitCalls() const { return nonEmptyLines(callsPath); }
    size_t copies(const char* fate) const { return countOf(d.serverLog(), fate); }

    Database db;  // outlives the daemon
    Daemon d;
    std::string callsPath, holdPath;
};

RAD_SUITE_LABELS(Retransmission, "daemon", "database");

class Retransmission : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        r = std::make_unique<Recorder>(GetParam(), GetParam() ? "retx-pg" : "retx-sqlite");
        if (!r->db.ready()) {
            if (GetParam() && radtest::postgresExcused())
                GTEST_SKIP() << "PostgreSQL is not available here";
            FAIL() << r->db.error();
        }
    }
    std::unique_ptr<Recorder> r;
};

std::string storeName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "PostgreSQL" : "SQLite";
}

// A tmpfs of `size` on dir for the life of the object.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
        std::filesystem::create_directories(dir_);
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_ && umount(dir_.c_str()) != 0) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::string dir_, error_;
    bool mounted_ = false;
};

// Sends while an outside connection holds the database's write lock: the serving process is
// kept from its first write while what was sent queues behind it, and takes it as one batch.
void sendBehindWriteLock(const std::string& database, const std::function<void()>& send) {
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    send();
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, Retransmission, ::testing::Values(false, true), storeName);

// Four serving processes; each request sent three times at once and once more after its
// answer. Every copy gets the original's octets or (while the original is served) nothing;
// each request leaves one line, one exit call and one row. A new request that reuses an
// Identifier (another authenticator) is processed.
TEST_P(Retransmission, CopiesAreAnsweredAgainAndRecordedOnce) {
    r->d.set("kids", "4");
    ASSERT_TRUE(r->d.start()) << r->d.serverLog();
    std::filesystem::remove(r->callsPath);  // the readiness probes' calls
    Nas nas(r->d.port());
    std::map<uint8_t, std::string> requests;
    for (uint8_t i = 1; i <= 8; ++i)
        requests[i] = accountingRequest(i, 1, i, "R-" + std::to_string(i));  // Starts
    for (uint8_t i = 1; i <= 4; ++i)
        requests[uint8_t(20 + i)] =
            accountingRequest(uint8_t(20 + i), 2, i, "R-" + std::to_string(i));

    for (const auto& [id, bytes] : requests) {
        nas.send(bytes, 3);
        const auto first = nas.answerTo(id);
        ASSERT_TRUE(first) << "request " << int(id) << " not answered\n" << r->d.serverLog();
        EXPECT_EQ(uint8_t((*first)[0]), 5);
        EXPECT_TRUE(coretest::replySigned(*first, bytes.substr(4, 16), kSecret));
        nas.send(bytes);
        const auto again = nas.answerTo(id);
        ASSERT_TRUE(again) << "copy of request " << int(id) << " not answered again";
    }
    // Every copy has been dealt with, answered again or dropped.
    const size_t copies = requests.size() * 3;
    EXPECT_TRUE(
        waitFor([&] { return r->copies(kCopyAnswered) + r->copies(kCopyDropped) >= copies; }, 10s))
        << r->d.serverLog();
    EXPECT_EQ(r->copies(kCopyAnswered) + r->copies(kCopyDropped), copies)
        << r->copies(kCopyAnswered) << " answered again, " << r->copies(kCopyDropped) << " dropped";
    EXPECT_GE(r->copies(kCopyAnswered), requests.size());
    nas.drain();
    for (const auto& [id, got] : nas.answers) {
        ASSERT_FALSE(got.empty());
        for (const std::string& answer : got)
            EXPECT_EQ(answer, got.front()) << "request " << int(id);
    }

    EXPECT_EQ(r->accountingLines().size(), requests.size());
    EXPECT_EQ(r->exitCalls().size(), requests.size());
    EXPECT_EQ(r->sessions(), 4u);  // R-5 .. R-8
    EXPECT_EQ(r->usage(), 4u);     // R-1 .. R-4

    // Identifier 1 again, for another request: a new one.
    const std::string interim = accountingRequest(1, 3, 5, "R-5");
    nas.send(interim);
    const auto answer = nas.answerTo(1);
    ASSERT_TRUE(answer) << r->d.serverLog();
    EXPECT_TRUE(coretest::replySigned(*answer, interim.substr(4, 16), kSecret));
    EXPECT_EQ(r->accountingLines().size(), requests.size() + 1);
    EXPECT_EQ(r->exitCalls().size(), requests.size() + 1);
}

// A reload replaces every serving process; the table stays with the supervisor, so the copy
// of a request answered before is answered again by a process that never saw it.
TEST_P(Retransmission, CopyAfterReloadIsAnsweredAgain) {
    r->d.set("kids", "2");
    ASSERT_TRUE(r->d.start()) << r->d.serverLog();
    std::filesystem::remove(r->callsPath);  // the readiness probes' calls
    Nas nas(r->d.port());
    const std::string start = accountingRequest(9, 1, 3, "H-1");
    nas.send(start);
    const auto first = nas.answerTo(9);
    ASSERT_TRUE(first) << r->d.serverLog();

    const std::set<pid_t> before = childrenOf(r->d.pid());
    ASSERT_EQ(kill(r->d.pid(), SIGHUP), 0);
    ASSERT_TRUE(waitFor(
        [&] {
            const std::set<pid_t> now = childrenOf(r->d.pid());
            if (now.size() != 2) return false;
            for (pid_t p : now)
                if (before.count(p)) return false;
            return true;
        },
        20s))
        << r->d.serverLog();

    nas.send(start);
    const auto again = nas.answerTo(9);
    ASSERT_TRUE(again) << r->d.serverLog();
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(waitFor([&] { return r->copies(kCopyAnswered) == 1; }, 10s)) << r->d.serverLog();
    EXPECT_EQ(r->accountingLines().size(), 1u);
    EXPECT_EQ(r->exitCalls().size(), 1u);
    EXPECT_EQ(r->sessions(), 1u);
}

// The accounting log on a full tmpfs: the Stop is not answered and leaves no entry, so each of
// the NAS's tries is processed again; once space is free, the same datagram is processed in
// full and recorded once.
TEST_P(Retransmission, UnansweredRequestIsProcessedWhenSentAgain) {
    const std::string dir = r->d.dir() + "/acct";
    SmallTmpfs fs(dir, "16k");
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
    radtest::writeFile(dir + "/filler", std::string(16 * 1024, 'f'));
    r->d.set("accounting-log-file", dir + "/accounting.log");
    r->d.set("kids", "2");
    ASSERT_TRUE(r->d.start()) << r->d.serverLog();
    Nas nas(r->d.port());
    const std::string stop = accountingRequest(4, 2, 3, "U-1");
    // The NAS tries several times while the disk is full: each try is processed again.
    constexpr size_t tries = 6;
    for (size_t i = 1; i <= tries; ++i) {
        nas.send(stop);
        ASSERT_TRUE(waitFor(
            [&] {
                return countOf(r->d.serverLog(), "Accounting line could not be written") +
                           r->copies(kCopyDropped) >=
                       i;
            },
            10s))
            << r->d.serverLog();
    }
    EXPECT_EQ(countOf(r->d.serverLog(), "Accounting line could not be written"), tries);
    EXPECT_FALSE(nas.receive(0));
    EXPECT_EQ(r->usage(), 0u);

    std::filesystem::remove(dir + "/filler");
    nas.send(stop);
    const auto answer = nas.answerTo(4);
    ASSERT_TRUE(answer) << r->d.serverLog();
    EXPECT_TRUE(coretest::replySigned(*answer, stop.substr(4, 16), kSecret));
    EXPECT_EQ(r->copies(kCopyAnswered) + r->copies(kCopyDropped), 0u) << r->d.serverLog();
    EXPECT_EQ(nonEmptyLines(dir + "/accounting.log").size(), 1u);
    EXPECT_EQ(r->usage(), 1u);
    r->d.stop();  // before the tmpfs goes
}

// The process serving the original is killed in the middle (inside the exit): while it lives
// a copy is dropped, once it is dead the copy is processed in full.
TEST_P(Retransmission, KilledServingProcessDoesNotHoldTheCopy) {
    r->d.set("kids", "2");
    ASSERT_TRUE(r->d.start()) << r->d.serverLog();
    radtest::writeFile(r->holdPath, "");
    std::filesystem::remove(r->callsPath);  // the readiness probes' calls
    Nas nas(r->d.port());
    const std::string start = accountingRequest(6, 1, 4, "K-1");
    nas.send(start);
    ASSERT_TRUE(waitFor([&] { return r->exitCalls().size() == 1; }, 10s)) << r->d.serverLog();
    const pid_t serving = pid_t(std::stol(r->exitCalls()[0]));

    nas.send(start);
    ASSERT_TRUE(waitFor([&] { return r->copies(kCopyDropped) == 1; }, 10s)) << r->d.serverLog();
    ASSERT_EQ(kill(serving, SIGKILL), 0);
    std::filesystem::remove(r->holdPath);
    ASSERT_TRUE(waitFor([&] { return childrenOf(r->d.pid()).count(serving) == 0; }, 10s));

    nas.send(start);
    const auto answer = nas.answerTo(6);
    ASSERT_TRUE(answer) << r->d.serverLog();
    EXPECT_TRUE(coretest::replySigned(*answer, start.substr(4, 16), kSecret));
    EXPECT_EQ(r->exitCalls().size(), 2u);
    EXPECT_EQ(r->accountingLines().size(), 1u);  // the killed process wrote none
    EXPECT_EQ(r->sessions(), 1u);
}

RAD_SUITE_LABELS(RetransmissionAccess, "daemon");

// Access-Requests on the users file: copies get the same Access-Accept and call no exit again;
// a new request with the same Identifier is processed.
TEST(RetransmissionAccess, CopiesAreAnsweredAgainWithoutAnotherExitCall) {
    Recorder r(false, "retx-access");
    r.d.set("database", "BerkeleyDB");
    r.d.usersFile({{"NEMO@LOCAL", "arctangent 0 2 0"}});
    r.d.authattributes("2 0 27 P R 600\n2 0 18 P R welcome home\n");
    r.d.set("kids", "4");
    ASSERT_TRUE(r.d.start()) << r.d.serverLog();
    const size_t probes = r.exitCalls().size();
    Nas nas(r.d.port());

    auto login = [](uint8_t id, char salt) {
        Datagram d;
        d.id = id;
        d.authenticator = std::string(15, salt) + char(id);
        d.attr(RAD_USER_NAME, "nemo@local")
            .password("arctangent", kSecret)
            .attrIp(RAD_NAS_IP_ADDRESS, kNasIp);
        return d.bytes();
    };
    const std::string first = login(33, 'a');
    nas.send(first, 3);
    const auto accept = nas.answerTo(33);
    ASSERT_TRUE(accept) << r.d.serverLog();
    EXPECT_EQ(uint8_t((*accept)[0]), 2) << r.d.serverLog();
    EXPECT_TRUE(coretest::replySigned(*accept, first.substr(4, 16), kSecret));
    EXPECT_EQ(coretest::replyAttributes(*accept).count(27), 1u);
    nas.send(first);
    ASSERT_TRUE(nas.answerTo(33));
    EXPECT_TRUE(
        waitFor([&] { return r.copies(kCopyAnswered) + r.copies(kCopyDropped) >= 3; }, 10s));
    nas.drain();
    for (const std::string& a : nas.answers[33]) EXPECT_EQ(a, *accept);
    EXPECT_EQ(r.exitCalls().size(), probes + 1);

    const std::string next = login(33, 'b');
    nas.send(next);
    const auto second = nas.answerTo(33);
    ASSERT_TRUE(second) << r.d.serverLog();
    EXPECT_TRUE(coretest::replySigned(*second, next.substr(4, 16), kSecret));
    EXPECT_EQ(r.exitCalls().size(), probes + 2);
}

RAD_SUITE_LABELS(RetransmissionUsersFile, "daemon");

// With the users file there is no database to keep requests in: the table in memory alone
// knows them. A NAS retries a Stop under a new Identifier with its Acct-Delay-Time counted up
// (RFC 2866), and a proxy in between gives each retry a Proxy-State of its own: one line and
// one exit call, and each retry an answer of its own (its Identifier, signed over its
// authenticator, its Proxy-State back). An identical copy gets the same octets; a retry not
// signed with the secret is dropped as any such request.
TEST(RetransmissionUsersFile, DelayTimeRetriesAreAnsweredEachAndLoggedOnce) {
    Recorder r(false, "retx-delay");
    r.d.set("database", "BerkeleyDB");
    r.d.usersFile({{"ALICE@LOCAL", "arctangent 0 2 0"}});
    r.d.set("kids", "4");
    ASSERT_TRUE(r.d.start()) << r.d.serverLog();
    const size_t probes = r.exitCalls().size();
    Nas nas(r.d.port());
    auto stop = [](uint8_t id, uint32_t delay, const std::string& secret = kSecret) {
        Datagram d;
        d.id = id;
        d.attr(RAD_USER_NAME, "alice").attrIp(RAD_NAS_IP_ADDRESS, kNasIp).attrInt(RAD_NAS_PORT, 7);
        d.attr(RAD_ACCT_SESSION_ID, "DT-1").attrInt(RAD_ACCT_STATUS_TYPE, 2).attrInt(46, 600);
        d.attrInt(41, delay).attr(33, "relayed-" + std::to_string(delay));
        return signedRequest(d, secret);
    };
    std::string first;
    for (const auto& [id, delay] :
         std::vector<std::pair<uint8_t, uint32_t>>{{40, 0}, {41, 5}, {42, 10}}) {
        SCOPED_TRACE("Acct-Delay-Time " + std::to_string(delay));
        const std::string request = stop(id, delay);
        nas.send(request);
        const auto answer = nas.answerTo(id);
        ASSERT_TRUE(answer) << r.d.serverLog();
        EXPECT_EQ(uint8_t((*answer)[0]), 5);
        EXPECT_TRUE(coretest::replySigned(*answer, request.substr(4, 16), kSecret));
        const auto attrs = coretest::replyAttributes(*answer);
        ASSERT_EQ(attrs.count(33), 1u);
        EXPECT_EQ(attrs.find(33)->second, "relayed-" + std::to_string(delay));
        if (first.empty()) first = *answer;
    }
    nas.send(stop(40, 0));
    const auto again = nas.answerTo(40);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, first);
    nas.send(stop(43, 15, "guessed"));
    EXPECT_FALSE(nas.answerTo(43, 1000));
    EXPECT_TRUE(waitFor(
        [&] { return countOf(r.d.serverLog(), "Accounting Packet with bad Authenticator") >= 1; },
        10s))
        << r.d.serverLog();
    EXPECT_EQ(r.accountingLines().size(), 1u) << radtest::readFile(r.accountingPath());
    EXPECT_EQ(r.exitCalls().size(), probes + 1);
}

RAD_SUITE_LABELS(BatchAroundExits, "daemon", "database");

// On SQLite a serving process commits the requests it finds queued as one batch. A Start whose
// exit may wait long is kept out of it: the Stops queued before it are committed and answered
// before its exit is called, not held through the call.
TEST(BatchAroundExits, RequestWithAnExitDoesNotHoldTheBatchThroughTheCall) {
    Recorder r(false, "batch-exit");
    ASSERT_TRUE(r.db.ready()) << r.db.error();
    r.withoutRequestExits();
    r.d.set("acct-start-exit-dll-name", RAD_EXIT_LIB_EXIT_HOLD);
    r.d.set("acct-start-exit-function-name", "holdExit");
    r.d.set("acct-start-exit-timeout", "60");
    r.d.set("kids", "1");
    ASSERT_TRUE(r.d.start()) << r.d.serverLog();
    Nas nas(r.d.port());
    // Its statements prepared, so that the burst is served within the batch's bounds.
    nas.send(accountingRequest(90, 1, 90, "W-1"));
    ASSERT_TRUE(nas.answerTo(90)) << r.d.serverLog();
    nas.send(accountingRequest(91, 2, 90, "W-1"));
    ASSERT_TRUE(nas.answerTo(91)) << r.d.serverLog();
    const size_t calls = r.exitCalls().size();

    ASSERT_NO_FATAL_FAILURE(sendBehindWriteLock(r.db.file(), [&] {
        std::ofstream(r.holdPath) << "hold";
        for (uint8_t id = 1; id <= 3; ++id)
            nas.send(accountingRequest(id, 2, id, "B-" + std::to_string(id)));
        nas.send(accountingRequest(4, 1, 4, "B-4"));
    }));

    EXPECT_TRUE(waitFor([&] { return r.exitCalls().size() > calls; }, 10s)) << r.d.serverLog();
    for (uint8_t id = 1; id <= 3; ++id)
        EXPECT_TRUE(nas.answerTo(id, 5000)) << "Stop " << int(id) << " held through the exit";
    EXPECT_EQ(r.usage(), 4u);
    EXPECT_FALSE(nas.answerTo(4, 0)) << "the Start answered before its exit returned";
    std::filesystem::remove(r.holdPath);
    EXPECT_TRUE(nas.answerTo(4)) << r.d.serverLog();
    EXPECT_EQ(r.exitCalls().size(), calls + 1);
}

RAD_SUITE_LABELS(BatchTrace, "daemon", "database");

// A batch whose commit fails (a deferred foreign key one of its Stops broke) answers none of
// its requests, and the line of each says it was dropped, not answered.
TEST(BatchTrace, RequestsOfABatchThatFailedAreLoggedAsDropped) {
    Recorder r(false, "batch-trace");
    ASSERT_TRUE(r.db.ready()) << r.db.error();
    r.withoutRequestExits();
    const std::string fk = radtest::uniqueDsn("radtest_fk");
    r.db.ini()->addSqlite(fk, r.db.file(), 5000, "FKSupport=1\n");
    r.db.sql().exec(
        "CREATE TABLE LATE_GUARD (REALM_ID VARCHAR(18) REFERENCES QXREALM (REALM_ID) "
        "DEFERRABLE INITIALLY DEFERRED)");
    r.db.sql().exec(
        "CREATE TRIGGER LATE_REFUSAL AFTER INSERT ON DCUSERSESSIONLOG WHEN NEW.SESSION_ID = "
        "'T-2' BEGIN INSERT INTO LATE_GUARD VALUES ('nowhere'); END");
    r.d.set("db-service", fk);
    r.d.set("kids", "1");
    r.d.set("trace-reply", "yes");
    ASSERT_TRUE(r.d.start()) << r.d.serverLog();
    Nas nas(r.d.port());
    nas.send(accountingRequest(90, 2, 90, "W-1"));
    ASSERT_TRUE(nas.answerTo(90)) << r.d.serverLog();

    ASSERT_NO_FATAL_FAILURE(sendBehindWriteLock(r.db.file(), [&] {
        for (uint8_t id = 1; id <= 3; ++id)
            nas.send(accountingRequest(id, 2, id, "T-" + std::to_string(id)));
    }));

    auto lineOf = [&](uint8_t id) {
        const std::string log = r.d.serverLog();
        const std::string mark = " id " + std::to_string(id) + " Accounting-Request(4)";
        const size_t at = log.find(mark);
        return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
    };
    for (uint8_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(waitFor([&] { return !lineOf(id).empty(); }, 10s)) << r.d.serverLog();
        EXPECT_FALSE(nas.answerTo(id, 200)) << int(id);
        EXPECT_NE(lineOf(id).find("dropped (subscriber store failed)"), std::string::npos)
            << lineOf(id);
    }
    EXPECT_EQ(r.usage(), 1u);
}

// A request whose line the accounting log cannot take is dropped, and its line says that, also
// when it was committed as a batch of one after its datagram was served.
TEST(BatchTrace, RequestWhoseLineCannotBeWrittenSaysSo) {
    Recorder r(false, "line-full");
    ASSERT_TRUE(r.db.ready()) << r.db.error();
    r.withoutRequestExits();
    r.d.set("kids", "1");
    r.d.set("accounting-log-file", "/dev/full");
    ASSERT_TRUE(r.d.start()) << r.d.serverLog();
    Nas nas(r.d.port());
    nas.send(accountingRequest(7, 2, 7, "F-1"));
    const std::string mark = " id 7 Accounting-Request(4)";
    ASSERT_TRUE(waitFor([&] { return r.d.serverLog().find(mark) != std::string::npos; }, 10s))
        << r.d.serverLog();
    EXPECT_FALSE(nas.answerTo(7, 200));
    const std::string log = r.d.serverLog();
    const size_t at = log.find(mark);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("dropped (accounting line not written)"), std::string::npos) << line;
    EXPECT_EQ(line.find("subscriber store failed"), std::string::npos) << line;
    EXPECT_EQ(r.usage(), 0u);
}
