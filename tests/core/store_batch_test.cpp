// Batches on SQLite and PostgreSQL (RadiusStorage::JoinBatches): the units of several
// requests committed as one, each behind a savepoint. A unit whose rows fail is undone alone,
// a batch whose commit fails answers none of its requests, copies inside one batch record
// once, and on PostgreSQL a unit that waits for a lock inside a batch is processed again alone
// after the batch's commit.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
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
using radtest::SqlParam;
using Seen = RecentRequest::Seen;

RAD_SUITE_LABELS(StoreBatch, "database");

constexpr uint32_t kStop = 2;

class StoreBatch : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && radtest::postgresExcused())
            GTEST_SKIP() << "PostgreSQL is not available here";
        p_ = std::make_unique<Process>(GetParam());
        if (!p_->ready()) FAIL() << p_->error();
        RadiusStorage::onBatchEnd = heldanswers::batchEnded;
        heldanswers::endBatch = [] { return rs.EndBatch(); };
    }
    void TearDown() override {
        if (!p_) return;
        rs.JoinBatches(false);
        heldanswers::release(-1, [](int, const char*, uint32_t, const sockaddr_in&) {});
        RadiusStorage::onBatchEnd = nullptr;
        heldanswers::endBatch = nullptr;
        p_.reset();
    }

    bool postgres() const { return GetParam(); }
    // A Stop of session (its own request: the session id makes the key).
    static std::string stop(const std::string& session, uint8_t id,
                            const std::string& user = "alice") {
        coretest::Datagram d = accounting(kStop, user, session, id);
        d.attrInt(RAD_ACCT_SESSION_TIME, 60);
        return signedRequest(d);
    }
    long rows(const std::string& table, const std::string& where = "1 = 1") {
        return std::stol(
            *p_->db().sql().scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where));
    }
    long usageOf(const std::string& session) {
        return rows("DCUSERSESSIONLOG", "SESSION_ID = '" + session + "'");
    }
    // The usage row of session refused by the store, at once or (late) at the commit.
    void refuse(const std::string& session, bool late = false) {
        auto& s = p_->db().sql();
        if (!postgres()) {
            s.exec("CREATE TRIGGER REFUSE_BAD BEFORE INSERT ON DCUSERSESSIONLOG WHEN "
                   "NEW.SESSION_ID = '" +
                   session + "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
            return;
        }
        s.exec("CREATE OR REPLACE FUNCTION REFUSE_BAD() RETURNS trigger AS $$ BEGIN IF "
               "NEW.SESSION_ID = '" +
               session +
               "' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$ "
               "LANGUAGE plpgsql");
        s.exec(late ? "CREATE CONSTRAINT TRIGGER REFUSE_BAD AFTER INSERT ON DCUSERSESSIONLOG "
                      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION REFUSE_BAD()"
                    : "CREATE TRIGGER REFUSE_BAD BEFORE INSERT ON DCUSERSESSIONLOG FOR EACH ROW "
                      "EXECUTE FUNCTION REFUSE_BAD()");
    }
    void allow() {
        p_->db().sql().exec(postgres() ? "DROP TRIGGER REFUSE_BAD ON DCUSERSESSIONLOG"
                                       : "DROP TRIGGER REFUSE_BAD");
    }

    std::unique_ptr<Process> p_;
};

// Three Stops in one batch, the middle one's usage row refused: the other two are answered and
// recorded with the batch's commit, the refused one is not answered and leaves no row and no
// key, so its retransmission is processed anew.
TEST_P(StoreBatch, UnitWhoseRowsFailIsUndoneAloneAndTheOthersCommit) {
    refuse("S-bad");
    rs.JoinBatches(true);
    EXPECT_TRUE(p_->process(stop("S-1", 1)).answered);
    EXPECT_TRUE(rs.BatchOpen());
    EXPECT_FALSE(p_->process(stop("S-bad", 2)).answered);
    EXPECT_TRUE(p_->process(stop("S-2", 3)).answered);
    ASSERT_TRUE(rs.BatchOpen()) << "the failed unit ended the batch";
    EXPECT_EQ(rows("DCUSERSESSIONLOG"), 0) << "committed before the batch ended";

    ASSERT_TRUE(rs.EndBatch());
    EXPECT_EQ(usageOf("S-1"), 1);
    EXPECT_EQ(usageOf("S-2"), 1);
    EXPECT_EQ(usageOf("S-bad"), 0);
    EXPECT_EQ(rows("RECORDED_REQUEST"), 2) << "the failed request's key stayed";

    // Its retransmission, once the fault is gone, is recorded once.
    allow();
    EXPECT_TRUE(p_->process(stop("S-bad", 4)).answered);
    ASSERT_TRUE(rs.EndBatch());
    EXPECT_EQ(usageOf("S-bad"), 1);
    EXPECT_EQ(rows("RECORDED_REQUEST"), 3);
}

// A request's copies inside one batch (a NAS's retransmissions taken from the queue with it)
// record once and are answered from the unit not yet committed, with the batch.
TEST_P(StoreBatch, CopiesInsideOneBatchRecordOnce) {
    rs.JoinBatches(true);
    const std::string original = stop("S-copied", 9);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(p_->process(original).answered) << i;
    EXPECT_TRUE(p_->process(stop("S-other", 10)).answered);
    ASSERT_TRUE(rs.BatchOpen());
    ASSERT_TRUE(rs.EndBatch());
    EXPECT_EQ(usageOf("S-copied"), 1);
    EXPECT_EQ(usageOf("S-other"), 1);
    EXPECT_EQ(rows("RECORDED_REQUEST"), 2);
    EXPECT_EQ(testsupport::countOf(p_->accountingLog(), "S-copied"), 1);
}

// The answers of a batch leave only once it is committed; when its commit fails (a deferred
// foreign key one of its units broke), none of them leaves, their claims are freed for the
// retransmissions, and nothing of the batch is recorded.
TEST_P(StoreBatch, FailedBatchCommitSendsNoAnswerOfTheBatch) {
    if (postgres()) {
        refuse("S-late", true);
    } else {
        // A source with foreign keys on, the check of one deferred to the commit.
        const std::string fk = radtest::uniqueDsn("radtest_fk");
        p_->db().ini()->addSqlite(fk, p_->db().file(), 5000, "FKSupport=1\n");
        p_->db().sql().exec(
            "CREATE TABLE LATE_GUARD (REALM_ID VARCHAR(18) REFERENCES QXREALM (REALM_ID) "
            "DEFERRABLE INITIALLY DEFERRED)");
        p_->db().sql().exec(
            "CREATE TRIGGER LATE_REFUSAL AFTER INSERT ON DCUSERSESSIONLOG WHEN NEW.SESSION_ID = "
            "'S-late' BEGIN INSERT INTO LATE_GUARD VALUES ('nowhere'); END");
        p_->set("db-service", fk);
        rs.FreeHandles();
    }

    testsupport::Udp nas("127.0.0.1");
    testsupport::Udp server("127.0.0.1");
    auto send = [](int socket, const char* data, uint32_t length, const sockaddr_in& to) {
        sendto(socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    const sockaddr_in to = testsupport::inetAddress("127.0.0.1", nas.port());
    // Each request's claim in the table of recent requests, held with its answer.
    std::vector<std::string> datagrams;
    auto batch = [&](const std::vector<std::string>& sessions) {
        datagrams.clear();
        rs.JoinBatches(true);
        uint8_t id = 20;
        for (const std::string& s : sessions) {
            datagrams.push_back(stop(s, ++id));
            ASSERT_TRUE(p_->process(datagrams.back()).answered) << s;
            RecentRequest claim;
            claim.prepare(to, datagrams.back().data(), datagrams.back().size());
            ASSERT_EQ(claim.begin(), Seen::New);
            ASSERT_TRUE(heldanswers::hold(0, rs.BatchOpen(), claim, datagrams.back().data(), 20, to,
                                          server.fd(), send));
        }
    };
    auto copySeen = [&](const std::string& datagram) {
        RecentRequest copy;
        copy.prepare(to, datagram.data(), datagram.size());
        return copy.begin();
    };

    batch({"S-a", "S-b"});
    EXPECT_FALSE(nas.receive(100).has_value()) << "sent before the batch's commit";
    EXPECT_TRUE(heldanswers::release(server.fd(), send));
    EXPECT_TRUE(nas.receive().has_value());
    EXPECT_TRUE(nas.receive().has_value());
    EXPECT_EQ(usageOf("S-a") + usageOf("S-b"), 2);
    EXPECT_EQ(copySeen(datagrams[0]), Seen::Answered);

    batch({"S-c", "S-late", "S-d"});
    heldanswers::release(server.fd(), send);
    EXPECT_FALSE(nas.receive(200).has_value()) << "an answer of a batch that was not committed";
    EXPECT_EQ(heldanswers::held(), 0u);
    for (const std::string& d : datagrams) EXPECT_EQ(copySeen(d), Seen::New);
    EXPECT_EQ(usageOf("S-c") + usageOf("S-late") + usageOf("S-d"), 0);
    EXPECT_EQ(rows("RECORDED_REQUEST"), 2);
    EXPECT_NE(p_->serverLog().find(postgres() ? "refused by the test" : "FOREIGN KEY"),
              std::string::npos)
        << p_->serverLog();
}

// On PostgreSQL a batch holds the row locks of its units. A later unit that needs a row
// another transaction holds gives up waiting at once: it is undone, the batch before it is
// committed (its answers may leave), and the request is processed again alone, which waits
// for the lock and records it once, without an error said.
TEST_P(StoreBatch, UnitWaitingForALockIsProcessedAloneAfterTheBatchCommits) {
    if (!postgres()) GTEST_SKIP() << "on SQLite a batch holds the one write lock";
    p_->subscriber("1002", "BOB", "LOCAL", "900");
    // Another process's transaction holds Bob's row.
    radtest::OdbcSession holder(p_->db().dsn(), p_->db().user());
    holder.begin();
    holder.exec("UPDATE QXAUTHUSER SET ACT_STATUS = ACT_STATUS WHERE USER_ID = '1002'");
    bool batchCommittedFirst = false;
    std::thread other([&] {
        // It lets go once Alice's Stop, in the batch before Bob's, is committed (or late).
        radtest::OdbcSession watcher(p_->db().dsn(), p_->db().user());
        batchCommittedFirst = testsupport::waitFor(
            [&] {
                return *watcher.scalar("SELECT COUNT(*) FROM DCUSERSESSIONLOG WHERE SESSION_ID "
                                       "= 'S-alice'") == "1";
            },
            std::chrono::seconds(10));
        holder.commit();
    });
    rs.JoinBatches(true);
    EXPECT_TRUE(p_->process(stop("S-alice", 1)).answered);
    EXPECT_TRUE(rs.BatchOpen());
    const bool bobAnswered = p_->process(stop("S-bob", 2, "bob")).answered;
    other.join();
    EXPECT_TRUE(batchCommittedFirst) << "the batch waited for the lock with Alice's row";
    EXPECT_TRUE(bobAnswered);
    EXPECT_FALSE(rs.BatchOpen()) << "processed again alone, it joins no batch";
    rs.EndBatch();
    EXPECT_EQ(usageOf("S-alice"), 1);
    EXPECT_EQ(usageOf("S-bob"), 1);
    EXPECT_EQ(rows("RECORDED_REQUEST"), 2);
    EXPECT_EQ(testsupport::countOf(p_->accountingLog(), "S-bob"), 1);
    const std::string log = p_->serverLog();
    EXPECT_NE(log.find("waits for a lock"), std::string::npos) << log;
    EXPECT_EQ(log.find("not answered"), std::string::npos) << log;
    EXPECT_EQ(p_->catalogueLog().find("lock"), std::string::npos) << p_->catalogueLog();
}

// A copy of a request that another process (or daemon) is recording in a transaction not yet
// committed: the copy's unit inside a batch gives up waiting for the key, the batch before it
// is committed, and the copy, processed again alone, waits for the other's commit and is
// answered as recorded there, writing nothing.
TEST_P(StoreBatch, CopyBeingRecordedElsewhereGetsTheRecordedAnswer) {
    if (!postgres()) GTEST_SKIP() << "on SQLite a batch holds the one write lock";
    const std::string copy = stop("S-copy", 3);
    // What the other process records: the key and answer of the request done once, taken
    // back out of the store.
    ASSERT_TRUE(p_->process(copy).answered);
    auto recorded = p_->db().sql().query("SELECT REQUEST_KEY, RECORDED_AT, ANSWER FROM "
                                         "RECORDED_REQUEST");
    ASSERT_EQ(recorded.size(), 1u);
    p_->db().sql().exec("DELETE FROM RECORDED_REQUEST");
    p_->db().sql().exec("DELETE FROM DCUSERSESSIONLOG");
    radtest::OdbcSession other(p_->db().dsn(), p_->db().user());
    other.begin();
    other.exec("INSERT INTO RECORDED_REQUEST (REQUEST_KEY, RECORDED_AT, ANSWER) VALUES (?, ?, ?)",
               {SqlParam::text(*recorded[0][0]), SqlParam::integer(std::stoll(*recorded[0][1])),
                SqlParam::text(*recorded[0][2])});
    bool batchCommittedFirst = false;
    std::thread commitLater([&] {
        radtest::OdbcSession watcher(p_->db().dsn(), p_->db().user());
        batchCommittedFirst = testsupport::waitFor(
            [&] {
                return *watcher.scalar("SELECT COUNT(*) FROM DCUSERSESSIONLOG WHERE SESSION_ID "
                                       "= 'S-first'") == "1";
            },
            std::chrono::seconds(10));
        other.commit();
    });
    rs.JoinBatches(true);
    EXPECT_TRUE(p_->process(stop("S-first", 4)).answered);
    const Process::Outcome again = p_->process(copy);
    commitLater.join();
    EXPECT_TRUE(batchCommittedFirst) << "the batch waited for the other's key";
    EXPECT_TRUE(again.answered);
    EXPECT_EQ(again.code, uint32_t(RAD_ACCOUNTING_RESPONSE));
    rs.EndBatch();
    EXPECT_EQ(usageOf("S-copy"), 0) << "recorded again beside the other's record";
    EXPECT_EQ(usageOf("S-first"), 1);
    EXPECT_EQ(rows("RECORDED_REQUEST"), 2);
    EXPECT_EQ(p_->serverLog().find("not answered"), std::string::npos) << p_->serverLog();
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreBatch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
