// What a reload does to a running daemon beyond taking or refusing its configuration: the
// serving mode it cannot switch, and the logs it opens anew whatever becomes of it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RequestTrace.h"
#include "core_support.h"
#include "odbc_fixture.h"
#include "text.h"
#include "wait_for.h"

using namespace coretest;
using namespace std::chrono_literals;
using testsupport::waitFor;

namespace {

bool accepts(const Daemon& d, uint8_t id) {
    Datagram dg;
    dg.id = id;
    dg.attr(1, "someone").password("pw", "xyzzy5461");
    const auto reply = exchange(d.port(), dg.bytes(), 5000);
    return reply && uint8_t((*reply)[0]) == 2;
}

std::string accountingRequest(uint8_t id, const std::string& user, const std::string& secret) {
    Datagram dg;
    dg.code = 4;
    dg.id = id;
    dg.authenticator = std::string(16, '\0');
    dg.attr(1, user).attrInt(40, 1).attr(44, "rot-" + std::to_string(id)).attrInt(5, 1);
    std::string bytes = dg.bytes();
    bytes.replace(4, 16, md5(bytes + secret));
    return bytes;
}

}  // namespace

RAD_SUITE_LABELS(OperatorReloadMode, "daemon");

// Serving processes that wait (kids above 0) and a process per datagram (kids: 0) are chosen
// at start: a reload to kids: 0 is said and the running ones go on, never none at all.
TEST(OperatorReloadMode, KidsZeroOnAReloadKeepsTheServingProcesses) {
    Daemon d("reload-kids0");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "200");
    ASSERT_TRUE(d.start()) << d.serverLog();
    ASSERT_TRUE(waitFor([&] { return childrenWaiting(d.pid(), 2); }, 20s));
    const std::set<pid_t> before = childrenOf(d.pid());
    const std::string cf = d.dir() + "/radiusd.cf";
    const std::string started = readFile(cf);
    writeFile(cf, started + "kids: 0\ntrace-reply: no\n");
    kill(d.pid(), SIGHUP);
    const std::string line =
        "[300] " + cf + "(" + std::to_string(std::count(started.begin(), started.end(), '\n') + 1) +
        "): Configuration key kids changed from \"2\" to \"0\" by the reload, which cannot "
        "apply it (a process for each datagram is chosen at start); radiusd keeps serving on "
        "127.0.0.1:" +
        std::to_string(d.port()) + " with 2 serving processes until a restart\n";
    ASSERT_TRUE(waitFor([&] { return d.serverLog().find(line) != std::string::npos; }, 20s))
        << d.serverLog();
    // The rest of the reload is taken: the new processes trace nothing at 200. Until the old
    // ones have gone, one of them may still take the datagram and trace it.
    EXPECT_TRUE(waitFor([&] { return childrenReplaced(d.pid(), before, 2); }, 20s))
        << d.serverLog();
    EXPECT_TRUE(accepts(d, 7));
    // Looked for by its user: the readiness probe may have taken the same Identifier.
    EXPECT_EQ(d.serverLog().find("Access-Request(1) user \"someone\""), std::string::npos)
        << d.serverLog();
}

RAD_SUITE_LABELS(OperatorReloadLogs, "daemon");

// logrotate renames the logs and sends SIGHUP: the next lines go to new files, also when the
// reload is refused (the refusal itself, and the accounting of the processes that stay).
TEST(OperatorReloadLogs, EverySighupOpensTheLogsAnewRefusedOrNot) {
    Daemon d("reload-rotate");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "200");
    ASSERT_TRUE(d.start()) << d.serverLog();
    ASSERT_TRUE(waitFor([&] { return childrenWaiting(d.pid(), 2); }, 20s));
    const std::string secret = "xyzzy5461";
    ASSERT_TRUE(exchange(d.port(), accountingRequest(1, "someone", secret), 5000));
    const std::string acct = d.dir() + "/accounting.log";
    const std::string server = d.dir() + "/server.log";
    ASSERT_NE(readFile(acct).find("rot-1"), std::string::npos);

    const std::string cf = d.dir() + "/radiusd.cf";
    const std::string started = readFile(cf);
    struct Case {
        const char* what;
        std::string entries;
        const char* after;  // in the new server log
    } cases[] = {
        {"refused", "oops\ntrace-reply: no\n", "[400] Reload refused: "},
        {"taken", "", "Nanny got SIGHUP"},
    };
    uint8_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(waitFor([&] { return childrenWaiting(d.pid(), 2); }, 20s));
        writeFile(cf, started + c.entries);
        std::filesystem::rename(server, server + ".1");
        std::filesystem::rename(acct, acct + ".1");
        kill(d.pid(), SIGHUP);
        ASSERT_TRUE(
            waitFor([&] { return readFile(server).find(c.after) != std::string::npos; }, 20s))
            << readFile(server + ".1");
        EXPECT_EQ(readFile(server + ".1").find(c.after), std::string::npos);
        // Whichever serving process takes it, its line is in the new accounting log.
        ASSERT_TRUE(waitFor([&] { return childrenWaiting(d.pid(), 2); }, 20s));
        for (int i = 0; i < 4; ++i, ++id) {
            ASSERT_TRUE(exchange(d.port(), accountingRequest(id, "someone", secret), 5000));
            EXPECT_NE(readFile(acct).find("rot-" + std::to_string(id)), std::string::npos)
                << readFile(acct + ".1");
        }
        EXPECT_EQ(readFile(acct + ".1").find("rot-" + std::to_string(id - 1)), std::string::npos);
    }
}

RAD_SUITE_LABELS(OperatorStore, "daemon");

// A data source whose path names no database file makes SQLite open an empty one: no login
// could be answered, so the start fails and says why; a user's file is not removed.
TEST(OperatorStore, ADataSourceWithoutTheSubscriberTableStopsTheStart) {
    radtest::OdbcIni ini;
    Daemon d("store-empty");
    const std::string dsn = "rad_empty_" + std::to_string(getpid());
    const std::string file = d.dir() + "/radius.db";  // the directory is there, the file not
    ini.addSqlite(dsn, file);
    d.set("database", "sqv");
    d.set("db-service", dsn);
    d.set("debug-level", "200");
    EXPECT_EQ(d.runToExit(), 2) << d.serverLog();
    const std::string out = readFile(d.dir() + "/stdout.log");
    EXPECT_NE(out.find("radiusd: The subscriber table QXAUTHUSER cannot be read through the data "
                       "source " +
                       dsn + ": it names no subscriber database\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("no such table"), std::string::npos) << out;
    EXPECT_NE(out.find("nothing is served"), std::string::npos) << out;
}

// A catalogue log that cannot be opened loses its lines: the server log says so at 300.
TEST(OperatorReloadLogs, CatalogueLogThatCannotBeOpenedIsAWarning) {
    Daemon d("reload-nls");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "300");
    ASSERT_TRUE(d.start()) << d.serverLog();
    const std::string cf = d.dir() + "/radiusd.cf";
    writeFile(cf, readFile(cf) + "nls-log-file: " + d.dir() + "/gone/catalogue.log\n");
    kill(d.pid(), SIGHUP);
    const std::string line = "[300] nls-log-file " + d.dir() +
                             "/gone/catalogue.log cannot be opened; the catalogue log is lost "
                             "until a SIGHUP opens it\n";
    EXPECT_TRUE(waitFor([&] { return d.serverLog().find(line) != std::string::npos; }, 20s))
        << d.serverLog();
    EXPECT_TRUE(accepts(d, 3));
}

RAD_SUITE_LABELS(OperatorTraceLevel, "daemon");

// An Accounting-Start without NAS-IP-Address or NAS-Identifier is answered (its session gets
// no row): at the installed level it leaves no line; at 100 the decoded packet is there.
TEST(OperatorTraceLevel, AnsweredStartWithoutNasIsADebuggingLine) {
    for (const char* level : {"200", "100"}) {
        SCOPED_TRACE(level);
        Daemon d("acct-no-nas");
        d.set("database", "sqv");
        d.set("db-service", SharedStores::get().sqlite().dsn());
        d.set("record-sessions", "yes");
        d.set("trace-reply", "no");
        d.set("debug-level", level);
        ASSERT_TRUE(d.start()) << d.serverLog();
        const auto reply =
            exchange(d.port(), accountingRequest(40, "nobody-nas", "xyzzy5461"), 5000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(uint8_t((*reply)[0]), 5);
        d.stop();
        const bool shown =
            d.serverLog().find("Neither NAS-ID nor NAS-IP-ADDRESS are found in packet Packet:") !=
            std::string::npos;
        EXPECT_EQ(shown, std::string(level) == "100") << d.serverLog();
    }
}

// A reload judges what the files say now: an entry reported once and then deleted is not
// reported again, and each finding names its file and line.
TEST(OperatorReloadMode, AKeyNothingReadsIsReportedOnlyWhileItIsWritten) {
    Daemon d("reload-stale");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "200");
    ASSERT_TRUE(d.start()) << d.serverLog();
    const std::string cf = d.dir() + "/radiusd.cf";
    const std::string started = readFile(cf);
    const std::string finding =
        "configuration key record-session is read by no part of radiusd and is ignored (did you "
        "mean record-sessions?)";
    const std::string at =
        cf + "(" + std::to_string(std::count(started.begin(), started.end(), '\n') + 1) + "): ";
    writeFile(cf, started + "record-session: yes\n");
    kill(d.pid(), SIGHUP);
    ASSERT_TRUE(waitFor([&] { return countOf(d.serverLog(), "Nanny got SIGHUP") == 1; }, 20s));
    EXPECT_NE(d.serverLog().find("[300] " + at + finding + "\n"), std::string::npos)
        << d.serverLog();
    for (size_t reloads = 2; reloads <= 3; ++reloads) {
        writeFile(cf, started);
        kill(d.pid(), SIGHUP);
        ASSERT_TRUE(
            waitFor([&] { return countOf(d.serverLog(), "Nanny got SIGHUP") == reloads; }, 20s));
    }
    EXPECT_EQ(countOf(d.serverLog(), finding), 1u) << d.serverLog();
}

// A load removes nothing: a key deleted from the file keeps its value until a restart, and
// each reload says so for every key whose value a restart would change (a secret masked).
TEST(OperatorReloadMode, AKeyDeletedFromTheFileIsSaidToKeepItsValue) {
    Daemon d("reload-deleted");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "200");
    d.set("refresh-interval", "0");  // the value a restart gives too
    d.set("db-password", "hunter2");
    ASSERT_TRUE(d.start()) << d.serverLog();
    const std::string cf = d.dir() + "/radiusd.cf";
    std::string edited;
    for (const std::string& line : testsupport::lines(readFile(cf)))
        if (line.rfind("trace-reply:", 0) != 0 && line.rfind("error-delay:", 0) != 0 &&
            line.rfind("refresh-interval:", 0) != 0 && line.rfind("db-password:", 0) != 0)
            edited += line + "\n";
    writeFile(cf, edited);
    struct Case {
        std::string line;
        size_t count;  // per reload
    } cases[] = {
        {"[300] Configuration key trace-reply is no longer set by any file; radiusd keeps "
         "\"yes\" until a restart\n",
         1},
        {"[300] Configuration key error-delay is no longer set by any file; radiusd keeps \"0\" "
         "until a restart\n",
         1},
        {"[300] Configuration key db-password is no longer set by any file; radiusd keeps "
         "\"********\" until a restart\n",
         1},
        {"Configuration key refresh-interval", 0},
        {"hunter2", 0},
    };
    for (size_t reloads = 1; reloads <= 2; ++reloads) {
        kill(d.pid(), SIGHUP);
        ASSERT_TRUE(
            waitFor([&] { return countOf(d.serverLog(), "Nanny got SIGHUP") == reloads; }, 20s))
            << d.serverLog();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            EXPECT_EQ(countOf(d.serverLog(), c.line), c.count * reloads) << d.serverLog();
        }
    }
    // The value is kept indeed: a request is still traced.
    ASSERT_TRUE(waitFor([&] { return childrenWaiting(d.pid(), 2); }, 20s));
    ASSERT_TRUE(accepts(d, 7));
    EXPECT_TRUE(
        waitFor([&] { return d.serverLog().find("id 7 Access-Request(1)") != std::string::npos; },
                10s))
        << d.serverLog();
}

RAD_SUITE_LABELS(OperatorFloodBound, "daemon");

// A flood of bad Message-Authenticators from a NAS's address: its own line at 300 is bounded
// as the others are and counts what was left out, with the trace off too.
TEST(OperatorFloodBound, WrongMessageAuthenticatorLinesCountWhatWasLeftOut) {
    Daemon d("flood-ma");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "200");
    d.set("trace-reply", "no");
    d.set("kids", "1");
    ASSERT_TRUE(d.start()) << d.serverLog();
    // Distinct requests, each with a Message-Authenticator no secret makes.
    auto forged = [](int id) {
        Datagram dg;
        dg.id = uint8_t(id);
        dg.authenticator = md5("forged " + std::to_string(id));
        dg.attr(1, "someone").password("pw", "xyzzy5461").attr(80, std::string(16, '\x5a'));
        return dg.bytes();
    };
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < 100; ++i) sendToDaemon(fd, d.port(), forged(i));
    int next = 100;
    const std::string counted = " dropped: wrong Message-Authenticator (";
    EXPECT_TRUE(waitFor(
        [&] {
            sendToDaemon(fd, d.port(), forged(next++ % 256));
            return d.serverLog().find(counted) != std::string::npos;
        },
        15s))
        << d.serverLog();
    close(fd);
    ASSERT_TRUE(accepts(d, 9));  // everything before it was dealt with
    const std::string log = d.serverLog();
    const size_t at = log.find(counted);
    ASSERT_NE(at, std::string::npos);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    unsigned long leftOut = 0;
    char rest[128] = {};
    ASSERT_EQ(std::sscanf(line.c_str() + counted.size(), "%lu %127[^\n]", &leftOut, rest), 2)
        << line;
    EXPECT_GE(leftOut, 1u) << line;
    EXPECT_EQ(std::string(rest), "more from this sender left out since its last line)") << line;
    EXPECT_LT(countOf(log, " dropped: wrong Message-Authenticator"), 50u) << log;
}

// At most one line a second per sender: a second counted from its last line, not from the
// turn of the clock's second; the next line counts what was left out.
TEST(OperatorFloodBound, ASenderGetsALineASlidingSecondApart) {
    struct Step {
        long long ms;
        bool admitted;
        unsigned long leftOut;
    } steps[] = {
        {10900, true, 0},  {11100, false, 0}, {11899, false, 0}, {11900, true, 2},
        {12000, false, 0}, {13900, true, 1},  {13901, false, 0},
    };
    const uint32_t sender = 0x7f0000c8;  // an address of its own: the table is per process
    for (const Step& s : steps) {
        SCOPED_TRACE(s.ms);
        unsigned long leftOut = 99;
        EXPECT_EQ(requesttrace::admitSender(sender, s.ms, leftOut), s.admitted);
        EXPECT_EQ(leftOut, s.leftOut);
    }
}

// Datagrams anyone can send from a NAS's address (a damaged attribute, a bad Request
// Authenticator) leave at the installed level one line each, at most one a second per
// sender, and the catalogue no more.
TEST(OperatorFloodBound, DamagedAttributesAndBadAuthenticatorsAreBoundedPerSender) {
    Daemon d("flood-bound");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}});
    d.set("debug-level", "200");
    d.set("trace-reply", "no");
    d.set("kids", "1");
    ASSERT_TRUE(d.start()) << d.serverLog();
    // Distinct requests (a copy of one is a retransmission, answered without a line).
    auto damaged = [](int id) {
        Datagram dg;
        dg.id = uint8_t(id);
        std::string bytes = dg.bytes() + std::string("\x01\x01\x00", 3);
        bytes[3] = char(bytes.size());
        return bytes;
    };
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        sendToDaemon(fd, d.port(), damaged(i));
        sendToDaemon(fd, d.port(), accountingRequest(uint8_t(i), "someone", "not-the-secret"));
    }
    const long seconds = long(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count());
    // Later, one more: its line counts the ones left out.
    int next = 100;
    EXPECT_TRUE(waitFor(
        [&] {
            sendToDaemon(fd, d.port(), damaged(next++ % 256));
            return d.serverLog().find("more from this sender left out since its last line") !=
                   std::string::npos;
        },
        15s))
        << d.serverLog();
    close(fd);
    ASSERT_TRUE(accepts(d, 9));  // everything before it was dealt with
    const std::string log = d.serverLog();
    const size_t lines = countOf(log, "(damaged attribute") + countOf(log, "(bad authenticator");
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, size_t(seconds + 2) + 16u) << log;
    EXPECT_EQ(countOf(log, "[200] Access-Request with a damaged attribute"), 0u);
    EXPECT_EQ(countOf(log, "[200] Bad packet"), 0u);
    EXPECT_EQ(countOf(log, "[200] Accounting Packet with bad Authenticator"), 0u);
    const std::string catalogue = readFile(d.dir() + "/catalogue.log");
    EXPECT_EQ(countOf(catalogue, "Access-Request with a damaged attribute rejected") +
                  countOf(catalogue, "Accounting Packet with bad Authenticator from"),
              lines)
        << catalogue;
}

// The realm settings a serving process keeps between requests are those of its own
// configuration: after a reload the new processes split names by the new default realm.
TEST(OperatorReloadMode, TheDefaultRealmOfAReloadIsUsedByTheNextLogins) {
    Daemon d("reload-realm");
    d.usersFile({{"SOMEONE@LOCAL", "pw 0 1 0"}, {"SOMEONE@OTHER", "pw-other 0 1 0"}});
    ASSERT_TRUE(d.start()) << d.serverLog();
    ASSERT_TRUE(waitFor([&] { return childrenWaiting(d.pid(), 2); }, 20s));
    auto code = [&](uint8_t id, const std::string& password) {
        Datagram dg;
        dg.id = id;
        dg.attr(1, "someone").password(password, "xyzzy5461");
        const auto reply = exchange(d.port(), dg.bytes(), 5000);
        return reply ? int(uint8_t((*reply)[0])) : 0;
    };
    // Both serving processes have split a name by the first default realm.
    for (uint8_t id = 1; id <= 6; ++id) EXPECT_EQ(code(id, "pw"), 2) << int(id);
    EXPECT_EQ(code(7, "pw-other"), 3);
    const std::set<pid_t> before = childrenOf(d.pid());
    const std::string cf = d.dir() + "/radiusd.cf";
    writeFile(cf, readFile(cf) + "default-realm: OTHER\n");
    kill(d.pid(), SIGHUP);
    ASSERT_TRUE(waitFor([&] { return childrenReplaced(d.pid(), before, 2); }, 20s))
        << d.serverLog();
    for (uint8_t id = 11; id <= 16; ++id) EXPECT_EQ(code(id, "pw-other"), 2) << int(id);
    EXPECT_EQ(code(17, "pw"), 3);
}
