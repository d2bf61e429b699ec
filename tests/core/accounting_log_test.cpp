// The accounting log: one whole line per request, however long the request prints and
// however many serving processes write to the file at once.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "accounting_support.h"
#include "forked_writers.h"
#include "log_util.h"

using namespace accttest;
using coretest::Datagram;

namespace {

using testsupport::runForkedWriters;

// A request that prints far past the stream's 4096-character message area: Class values of
// 253 octets that are not text print as \xHH each.
Datagram longRequest(const std::string& marker, uint8_t id) {
    Datagram d = accounting(3, "alice", "S-LONG", id);
    for (int i = 0; i < 12; ++i) {
        std::string value(253, '\0');
        for (size_t k = 0; k < value.size(); ++k) value[k] = char((k * 7 + size_t(i)) % 32);
        d.attr(RAD_CLASS, value);
    }
    d.attr(RAD_CALLING_STATION_ID, marker);  // printed last
    return d;
}

}  // namespace

TEST(AccountingLog, LongRequestIsOneWholeLine) {
    Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    p.set("record-sessions", "no");
    ASSERT_TRUE(p.process(signedRequest(longRequest("END-1", 1))).answered);
    const auto log = lines(p.accountingLog());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_GT(log[0].size(), 3u * 4096);
    EXPECT_EQ(log[0][0], '[');
    EXPECT_EQ(countOf(log[0], "Packet-Type="), 1u);
    EXPECT_EQ(countOf(log[0], "Class=\""), 12u);
    EXPECT_NE(log[0].find("Calling-Station-Id=\"END-1\""), std::string::npos);
}

TEST(AccountingLog, ValuesCannotForgeFields) {
    Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    p.set("record-sessions", "no");
    Datagram d = accounting(3, "eve\" Acct-Status-Type=Stop\nfake line");
    ASSERT_TRUE(p.process(signedRequest(d)).answered);
    const auto log = lines(p.accountingLog());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("User-Name=\"eve\\x22 Acct-Status-Type=Stop\\x0Afake line\""),
              std::string::npos)
        << log[0];
}

TEST(AccountingLog, LineLongerThanASinkHoldsIsCutVisibly) {
    Process p;
    const std::string text(30000, 'x');
    writeWholeLine(acctlog, text);
    writeWholeLine(acctlog, "next");
    const auto log = lines(p.accountingLog());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("xxx ...[cut, 30000 characters]"), std::string::npos);
    EXPECT_LE(log[0].size(), size_t(Log::MAXBUF) + 64);
    EXPECT_NE(log[1].find("] next"), std::string::npos);
}

// Four serving processes log long requests into one file at the same time: every line is
// whole and every request has exactly one.
TEST(AccountingLog, ConcurrentProcessesNeverInterleave) {
    Process p;
    ASSERT_TRUE(p.ready()) << p.error();
    p.set("record-sessions", "no");
    p.set("record-usage-to-db", "no");
    constexpr int children = 4, perChild = 40;
    std::vector<pid_t> pids;
    ASSERT_NO_FATAL_FAILURE(runForkedWriters(children, pids, [&](int c) {
        for (int i = 0; i < perChild; ++i) {
            const std::string marker = "END-" + std::to_string(c) + "-" + std::to_string(i);
            if (!p.process(signedRequest(longRequest(marker, uint8_t(i)))).answered) _exit(2);
        }
    }));
    std::set<std::string> seen;
    const auto log = lines(p.accountingLog());
    EXPECT_EQ(log.size(), size_t(children * perChild));
    for (const std::string& line : log) {
        ASSERT_EQ(line[0], '[') << line.substr(0, 80);
        ASSERT_EQ(countOf(line, "Packet-Type="), 1u);
        ASSERT_EQ(countOf(line, "Class=\""), 12u);
        const size_t at = line.find("Calling-Station-Id=\"END-");
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(line.back(), '"');
        seen.insert(line.substr(at));
    }
    EXPECT_EQ(seen.size(), size_t(children * perChild));
}
