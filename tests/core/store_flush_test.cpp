// PostgreSQL with synchronous commits (RadiusStorage::SharesFlushes): under load the daemon's
// connection commits without waiting for the disk, and a held answer leaves only after one flush
// at the operator's level that covers its commit. When the connection that committed is lost
// before that flush, the answers it held are not sent (their commits may be gone with the
// server). Under light load each commit waits for the disk itself and its answer for no flush.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeldAnswers.h"
#include "RecentRequests.h"
#include "accounting_support.h"
#include "udp_socket.h"
#include "wait_for.h"

namespace {

using accttest::accounting;
using accttest::Process;
using accttest::signedRequest;
using Seen = RecentRequest::Seen;

RAD_SUITE_LABELS(StoreFlush, "database");

constexpr uint32_t kStop = 2;

class StoreFlush : public ::testing::Test {
protected:
    void SetUp() override {
        if (radtest::postgresExcused()) GTEST_SKIP() << "PostgreSQL is not available here";
        p_ = std::make_unique<Process>(true);
        if (!p_->ready()) FAIL() << p_->error();
        heldanswers::syncTo = [](uint64_t ticket) { return rs.MakeDurable(ticket); };
        // The log writer flushes on its own only every 10 s: what is flushed within the test
        // was flushed by the daemon.
        sql().exec("ALTER SYSTEM SET wal_writer_delay = '10s'");
        sql().exec("SELECT pg_reload_conf()");
        rs.FreeHandles();
        rs.Initialize(ar, serverLogStream());
    }
    void TearDown() override {
        if (!p_) return;
        heldanswers::release(-1, [](int, const char*, uint32_t, const sockaddr_in&) {});
        heldanswers::syncTo = nullptr;
        p_.reset();
    }
    radtest::OdbcSession& sql() { return p_->db().sql(); }
    static logstream& serverLogStream() { return *errlog; }

    static std::string stop(const std::string& session, uint8_t id) {
        coretest::Datagram d = accounting(kStop, "alice", session, id);
        d.attrInt(RAD_ACCT_SESSION_TIME, 60);
        return signedRequest(d);
    }
    long usageOf(const std::string& session) {
        return std::stol(*sql().scalar(
            "SELECT COUNT(*) FROM DCUSERSESSIONLOG WHERE SESSION_ID = '" + session + "'"));
    }
    // Whether the log is on the disk up to lsn.
    bool flushedTo(const std::string& lsn) {
        return *sql().scalar("SELECT CASE WHEN pg_current_wal_flush_lsn() >= '" + lsn +
                             "'::pg_lsn THEN 1 ELSE 0 END") == "1";
    }

    // The request processed under load (taken from the queue) and its answer held as the
    // daemon holds it, with its claim.
    void processAndHold(const std::string& datagram) {
        for (int i = 0; i < RadiusStorage::OFF_AFTER; ++i) rs.NoteLoad(true);
        ASSERT_TRUE(p_->process(datagram).answered);
        RecentRequest claim;
        claim.prepare(to_, datagram.data(), datagram.size());
        ASSERT_EQ(claim.begin(), Seen::New);
        const uint64_t ticket = rs.FlushTicket(true);
        ASSERT_NE(ticket, 0u);
        ASSERT_TRUE(
            heldanswers::hold(ticket, false, claim, datagram.data(), 20, to_, server_.fd(), send));
    }
    Seen copySeen(const std::string& datagram) {
        RecentRequest copy;
        copy.prepare(to_, datagram.data(), datagram.size());
        return copy.begin();
    }
    // The request processed as one taken after a wait: its answer needs no flush, and its
    // commit is on the disk when the answer leaves.
    void expectDurableWithoutFlush(const std::string& datagram, bool queued = false) {
        rs.NoteLoad(queued);
        ASSERT_TRUE(p_->process(datagram).answered) << p_->serverLog();
        const std::string committedTo = *sql().scalar("SELECT pg_current_wal_insert_lsn()::text");
        EXPECT_EQ(rs.FlushTicket(true), 0u) << "its answer waits for a flush";
        EXPECT_TRUE(flushedTo(committedTo))
            << "answered before its commit was on the disk: " << committedTo << " against "
            << *sql().scalar("SELECT pg_current_wal_flush_lsn()::text");
    }
    static void send(int socket, const char* data, uint32_t length, const sockaddr_in& to) {
        sendto(socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    std::unique_ptr<Process> p_;
    testsupport::Udp nas_{"127.0.0.1"};
    testsupport::Udp server_{"127.0.0.1"};
    sockaddr_in to_ = testsupport::inetAddress("127.0.0.1", nas_.port());
};

// The answers of several requests wait for one flush, which puts every commit before them on
// the disk; only then they leave.
TEST_F(StoreFlush, HeldAnswersLeaveAfterOneFlushCoveringTheirCommits) {
    ASSERT_TRUE(rs.SharesFlushes()) << p_->serverLog();
    processAndHold(stop("S-1", 1));
    processAndHold(stop("S-2", 2));
    const std::string committedTo = *sql().scalar("SELECT pg_current_wal_insert_lsn()::text");
    EXPECT_EQ(usageOf("S-1") + usageOf("S-2"), 2) << "committed before the answer";
    EXPECT_FALSE(nas_.receive(100).has_value()) << "sent before the flush";

    ASSERT_TRUE(heldanswers::release(server_.fd(), send));
    EXPECT_TRUE(flushedTo(committedTo))
        << "answered before the commits were on the disk: " << committedTo << " against "
        << *sql().scalar("SELECT pg_current_wal_flush_lsn()::text");
    EXPECT_TRUE(nas_.receive().has_value());
    EXPECT_TRUE(nas_.receive().has_value());
    EXPECT_EQ(heldanswers::held(), 0u);
}

// The connection is lost after two commits whose answers are held; a later request on the new
// connection is recorded under load. The release sends none of the held answers: the first two
// commits, not flushed, may have gone with the server. Their claims are freed for the
// retransmissions, which find the requests recorded and are answered after a flush of their own.
TEST_F(StoreFlush, AnswersOfALostConnectionAreNotSent) {
    ASSERT_TRUE(rs.SharesFlushes()) << p_->serverLog();
    const std::string first = stop("S-lost", 3);
    processAndHold(first);
    sql().exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
        "AND datname = current_database() AND backend_type = 'client backend'");
    // The first statement after the loss finds it; the next request connects anew.
    p_->process(stop("S-finds-the-loss", 4));
    // The new connection's commits wait; the next datagram, queued, makes them skip the wait.
    ASSERT_TRUE(p_->process(stop("S-reconnects", 6)).answered);
    const std::string later = stop("S-later", 5);
    processAndHold(later);

    EXPECT_FALSE(heldanswers::release(server_.fd(), send));
    EXPECT_FALSE(nas_.receive(200).has_value()) << "an answer whose commit was not flushed";
    EXPECT_EQ(copySeen(first), Seen::New);
    EXPECT_EQ(copySeen(later), Seen::New);

    // A retransmission: answered as recorded, once a flush covers it.
    processAndHold(first);
    EXPECT_TRUE(heldanswers::release(server_.fd(), send));
    EXPECT_TRUE(nas_.receive().has_value());
    EXPECT_EQ(usageOf("S-lost"), 1);
}

// The connection lost after the commit, and no new one to be had when the answer is to leave:
// the answer is not sent (its ticket is still the flush's, not the SQLite log's sync's).
TEST_F(StoreFlush, AnswerHeldWhenNoConnectionCanBeHadIsNotSent) {
    ASSERT_TRUE(rs.SharesFlushes()) << p_->serverLog();
    const std::string held = stop("S-stranded", 7);
    processAndHold(held);
    p_->set("db-service", "radtest_no_such_source");
    rs.FreeHandles();
    EXPECT_FALSE(heldanswers::release(server_.fd(), send));
    EXPECT_FALSE(nas_.receive(200).has_value()) << "an answer whose commit was not flushed";
    EXPECT_EQ(copySeen(held), Seen::New);
}

// Datagrams that come after a wait: each commit waits for the disk, and no flush runs (none is
// in the log). OFF_AFTER queued in a row make the commits skip the wait; they wait again only
// after SYNC_AFTER datagrams in a row came after a wait.
TEST_F(StoreFlush, CommitsWaitUnderLightLoadAndShareTheFlushUnderLoad) {
    ASSERT_TRUE(rs.SharesFlushes()) << p_->serverLog();
    sql().exec("CREATE EXTENSION IF NOT EXISTS pg_walinspect");
    const std::string from = *sql().scalar("SELECT pg_current_wal_insert_lsn()::text");
    expectDurableWithoutFlush(stop("S-light-1", 10));
    expectDurableWithoutFlush(stop("S-light-2", 11));
    // One queued alone (the next request of a NAS just answered) changes nothing.
    expectDurableWithoutFlush(stop("S-light-queued", 15), true);
    expectDurableWithoutFlush(stop("S-light-after", 16));
    EXPECT_TRUE(rs.CommitsWait());
    // A copy found recorded (as by another process, whose commit may not have waited) is
    // answered after a flush that starts after it was read.
    rs.NoteLoad(false);
    ASSERT_TRUE(p_->process(stop("S-light-1", 10)).answered);
    EXPECT_NE(rs.FlushTicket(true), 0u) << "a copy answered without a flush";
    // Each flush leaves its message in the log.
    const auto flushesSince = [&](const std::string& lsn) {
        return std::stol(*sql().scalar(
            "SELECT COUNT(*) FROM pg_get_wal_records_info('" + lsn +
            "', pg_current_wal_flush_lsn()) WHERE resource_manager = 'LogicalMessage'"));
    };
    EXPECT_EQ(flushesSince(from), 0) << "a flush under light load";

    // A burst: the answers wait for one flush.
    const std::string burst = *sql().scalar("SELECT pg_current_wal_insert_lsn()::text");
    processAndHold(stop("S-burst-1", 12));
    processAndHold(stop("S-burst-2", 13));
    EXPECT_FALSE(rs.CommitsWait());
    ASSERT_TRUE(heldanswers::release(server_.fd(), send));
    EXPECT_TRUE(nas_.receive().has_value());
    EXPECT_TRUE(nas_.receive().has_value());
    EXPECT_EQ(flushesSince(burst), 1) << "not one flush for the answers of the burst";

    // Light again: the flush stays until SYNC_AFTER datagrams in a row came after a wait.
    for (int i = 1; i < RadiusStorage::SYNC_AFTER; ++i) {
        rs.NoteLoad(false);
        EXPECT_FALSE(rs.CommitsWait()) << "commits wait again after " << i;
    }
    expectDurableWithoutFlush(stop("S-light-3", 14));
    EXPECT_TRUE(rs.CommitsWait());
}

// The connection is lost under light load; the SET the next queued datagram asks for fails with
// it. The next connection commits as its setup says, each commit waiting: the answer needs no
// flush and follows a durable commit.
TEST_F(StoreFlush, FailedSwitchLeavesCommitsThatWait) {
    ASSERT_TRUE(rs.SharesFlushes()) << p_->serverLog();
    expectDurableWithoutFlush(stop("S-before", 20));
    sql().exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
        "AND datname = current_database() AND backend_type = 'client backend'");
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return *sql().scalar(
                       "SELECT COUNT(*) FROM pg_stat_activity WHERE pid <> "
                       "pg_backend_pid() AND datname = current_database() AND "
                       "backend_type = 'client backend'") == "0";
        },
        std::chrono::seconds(30)));
    for (int i = 0; i < RadiusStorage::OFF_AFTER; ++i) rs.NoteLoad(true);
    EXPECT_FALSE(rs.isConnected()) << "the SET on a lost connection did not fail";
    EXPECT_TRUE(rs.CommitsWait());
    ASSERT_TRUE(p_->process(stop("S-after", 21)).answered) << p_->serverLog();
    const std::string committedTo = *sql().scalar("SELECT pg_current_wal_insert_lsn()::text");
    EXPECT_TRUE(rs.CommitsWait());
    EXPECT_EQ(rs.FlushTicket(true), 0u);
    EXPECT_TRUE(flushedTo(committedTo));
}

// A role the operator set to synchronous_commit = off is left so: its answers wait for no flush.
TEST_F(StoreFlush, RoleWithoutSynchronousCommitsIsLeftAsItIs) {
    ASSERT_TRUE(rs.SharesFlushes());
    sql().exec("ALTER ROLE " + p_->db().user() + " SET synchronous_commit = off");
    rs.FreeHandles();
    rs.Initialize(ar, serverLogStream());
    ASSERT_TRUE(rs.isConnected()) << p_->serverLog();
    EXPECT_FALSE(rs.SharesFlushes());
    ASSERT_TRUE(p_->process(stop("S-off", 6)).answered);
    EXPECT_EQ(rs.FlushTicket(true), 0u) << "an answer held for a flush nobody asked for";
    sql().exec("ALTER ROLE " + p_->db().user() + " RESET synchronous_commit");
}

}  // namespace
