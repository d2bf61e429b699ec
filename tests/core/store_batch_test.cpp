// Batches on SQLite (RadiusStorage::JoinBatches): the units of several requests committed as
// one, each behind a savepoint. A unit whose rows fail is undone alone, a batch whose commit
// fails answers none of its requests, and copies inside one batch record once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "HeldAnswers.h"
#include "RecentRequests.h"
#include "accounting_support.h"
#include "udp_socket.h"

namespace {

using accttest::accounting;
using accttest::Process;
using accttest::signedRequest;
using radtest::SqlParam;
using Seen = RecentRequest::Seen;

RAD_SUITE_LABELS(StoreBatch, "database");

constexpr uint32_t kStop = 2;

class StoreBatch : public ::testing::Test {
protected:
    void SetUp() override {
        p_ = std::make_unique<Process>(false);
        if (!p_->ready()) FAIL() << p_->error();
        RadiusStorage::onBatchEnd = heldanswers::batchEnded;
        heldanswers::endBatch = [] { return rs.EndBatch(); };
    }
    void TearDown() override {
        rs.JoinBatches(false);
        heldanswers::release(-1, [](int, const char*, uint32_t, const sockaddr_in&) {});
        RadiusStorage::onBatchEnd = nullptr;
        heldanswers::endBatch = nullptr;
        p_.reset();
    }

    // A Stop of session (its own request: the session id makes the key).
    static std::string stop(const std::string& session, uint8_t id) {
        coretest::Datagram d = accounting(kStop, "alice", session, id);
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

    std::unique_ptr<Process> p_;
};

// Three Stops in one batch, the middle one's usage row refused: the other two are answered and
// recorded with the batch's commit, the refused one is not answered and leaves no row and no
// key, so its retransmission is processed anew.
TEST_F(StoreBatch, UnitWhoseRowsFailIsUndoneAloneAndTheOthersCommit) {
    p_->db().sql().exec(
        "CREATE TRIGGER REFUSE_BAD BEFORE INSERT ON DCUSERSESSIONLOG WHEN NEW.SESSION_ID = "
        "'S-bad' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    rs.JoinBatches(true);
    EXPECT_TRUE(p_->process(stop("S-1", 1)).answered);
    EXPECT_TRUE(rs.BatchOpen());
    EXPECT_FALSE(p_->process(stop("S-bad", 2)).answered);
    EXPECT_TRUE(p_->process(stop("S-2", 3)).answered);
    ASSERT_TRUE(rs.BatchOpen()) << "the failed unit ended the batch";
    EXPECT_EQ(rows("DCUSERSESSIONLOG"), 0) << "committed before the batch ended";
    EXPECT_EQ(p_->accountingLog().find("S-"), std::string::npos) << "a line before the commit";

    ASSERT_TRUE(rs.EndBatch());
    EXPECT_EQ(usageOf("S-1"), 1);
    EXPECT_EQ(usageOf("S-2"), 1);
    EXPECT_EQ(usageOf("S-bad"), 0);
    EXPECT_EQ(rows("RECORDED_REQUEST"), 2) << "the failed request's key stayed";
    const std::string lines = p_->accountingLog();
    EXPECT_EQ(testsupport::countOf(lines, "S-1"), 1) << lines;
    EXPECT_EQ(testsupport::countOf(lines, "S-2"), 1) << lines;
    EXPECT_EQ(testsupport::countOf(lines, "S-bad"), 0) << lines;

    // Its retransmission, once the fault is gone, is recorded once.
    p_->db().sql().exec("DROP TRIGGER REFUSE_BAD");
    EXPECT_TRUE(p_->process(stop("S-bad", 4)).answered);
    ASSERT_TRUE(rs.EndBatch());
    EXPECT_EQ(usageOf("S-bad"), 1);
    EXPECT_EQ(rows("RECORDED_REQUEST"), 3);
}

// A request's copies inside one batch (a NAS's retransmissions taken from the queue with it)
// record once and are answered from the unit not yet committed, with the batch.
TEST_F(StoreBatch, CopiesInsideOneBatchRecordOnce) {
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

// A full batch keeps what it needs to undo one unit in memory: each unit's savepoint goes once
// the unit holds, so SQLite's savepoint journal never holds more than one unit's pages and does
// not spill to a temporary file (two system calls a page for every unit of the batch).
TEST_F(StoreBatch, FullBatchKeepsItsSavepointJournalInMemory) {
    auto temporaryFiles = [] {
        int n = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            if (target.find("etilqs_") != std::string::npos) ++n;
        }
        return n;
    };
    rs.JoinBatches(true);
    for (int i = 0; i < RadiusStorage::MAX_BATCH_UNITS; ++i)
        ASSERT_TRUE(p_->process(stop("S-full" + std::to_string(i), uint8_t(i))).answered) << i;
    ASSERT_TRUE(rs.BatchOpen());
    EXPECT_EQ(temporaryFiles(), 0) << "the batch's savepoint journal spilled to a file";
    ASSERT_TRUE(rs.EndBatch());
    EXPECT_EQ(rows("DCUSERSESSIONLOG", "SESSION_ID LIKE 'S-full%'"),
              RadiusStorage::MAX_BATCH_UNITS);
}

// The lines of a batch go into the accounting log in one write: when the log cannot take them
// all (here the file-size limit leaves room for one and a half), none of them stays, the whole
// batch is undone and none of its requests is answered; once there is room their
// retransmissions write each line once.
TEST_F(StoreBatch, BatchWhoseLinesCannotAllBeWrittenLeavesNone) {
    ASSERT_TRUE(p_->process(stop("S-alone", 1)).answered);
    const size_t before = p_->accountingLog().size();
    ASSERT_GT(before, 0u);

    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto limitTo = [&](rlim_t size) {
        rlimit limit = saved;
        limit.rlim_cur = size;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    };

    const std::vector<std::string> sessions = {"S-room1", "S-room2", "S-room3"};
    rs.JoinBatches(true);
    for (uint8_t i = 0; i < sessions.size(); ++i)
        ASSERT_TRUE(p_->process(stop(sessions[i], uint8_t(10 + i))).answered) << sessions[i];
    ASSERT_TRUE(rs.BatchOpen());
    limitTo(before + before * 3 / 2);
    EXPECT_FALSE(rs.EndBatch());
    limitTo(saved.rlim_cur);
    sigaction(SIGXFSZ, &old, nullptr);

    const std::string lines = p_->accountingLog();
    EXPECT_EQ(lines.size(), before) << lines;
    for (const std::string& s : sessions) EXPECT_EQ(usageOf(s), 0) << s;

    rs.JoinBatches(true);
    for (uint8_t i = 0; i < sessions.size(); ++i)
        ASSERT_TRUE(p_->process(stop(sessions[i], uint8_t(20 + i))).answered) << sessions[i];
    ASSERT_TRUE(rs.EndBatch());
    const std::string after = p_->accountingLog();
    for (const std::string& s : sessions) {
        EXPECT_EQ(usageOf(s), 1) << s;
        EXPECT_EQ(testsupport::countOf(after, s), 1) << s << "\n" << after;
    }
}

// A batch lost before its commit (its connection dropped; so too its process killed) leaves
// neither rows nor accounting lines: the retransmissions of its requests write each line once.
TEST_F(StoreBatch, BatchLostBeforeItsCommitLeavesNoLine) {
    rs.JoinBatches(true);
    for (uint8_t i = 1; i <= 3; ++i)
        EXPECT_TRUE(p_->process(stop("S-lost" + std::to_string(i), i)).answered);
    ASSERT_TRUE(rs.BatchOpen());
    rs.FreeHandles();
    EXPECT_FALSE(rs.BatchOpen());
    EXPECT_EQ(rows("DCUSERSESSIONLOG"), 0);
    EXPECT_EQ(p_->accountingLog().find("S-lost"), std::string::npos) << p_->accountingLog();

    // The next request connects again.
    rs.JoinBatches(true);
    for (uint8_t i = 1; i <= 3; ++i)
        EXPECT_TRUE(p_->process(stop("S-lost" + std::to_string(i), i)).answered);
    ASSERT_TRUE(rs.EndBatch());
    const std::string lines = p_->accountingLog();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(usageOf("S-lost" + std::to_string(i)), 1) << i;
        EXPECT_EQ(testsupport::countOf(lines, "S-lost" + std::to_string(i)), 1) << i << "\n"
                                                                                << lines;
    }
}

// The answers of a batch leave only once it is committed; when its commit fails (a deferred
// foreign key one of its units broke), none of them leaves, their claims are freed for the
// retransmissions, and nothing of the batch is recorded.
TEST_F(StoreBatch, FailedBatchCommitSendsNoAnswerOfTheBatch) {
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
    EXPECT_NE(p_->serverLog().find("FOREIGN KEY"), std::string::npos) << p_->serverLog();
}

}  // namespace
