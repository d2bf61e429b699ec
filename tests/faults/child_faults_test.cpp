// The supervisor under load: a child killed with SIGKILL is replaced and costs at most the
// request it held; SIGHUP reloads the configuration and replaces every child, losing nothing
// the socket queue held.
#include <gtest/gtest.h>

#include "fault_support.h"

using namespace faults;

namespace {

// The daemon on a users file of 50 subscribers, with kids children, serving.
void startOnUsersFile(Daemon& d, int kids) {
    d.usersFile(loadUsers(50));
    d.set("kids", std::to_string(kids));
    ASSERT_TRUE(d.start()) << radtest::readFile(d.dir() + "/stdout.log") << d.serverLog();
    ASSERT_TRUE(waitFor([&] { return childrenOf(d.pid()).size() == size_t(kids); }, 10000))
        << d.serverLog();
}

// Replaces `key: "old"` by `key: "value"` in the daemon's configuration file.
void rewriteSetting(Daemon& d, const std::string& key, const std::string& value) {
    const std::string path = d.dir() + "/radiusd.cf";
    std::istringstream in(radtest::readFile(path));
    std::string out, line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) line = key + ": \"" + value + "\"";
        out += line + "\n";
    }
    radtest::writeFile(path, out);
}

}  // namespace

RAD_SUITE_LABELS(ChildFaults, "daemon");

TEST(ChildFaults, KillNineUnderLoadCostsOnlyTheRequestsInFlight) {
    Daemon d("faults-kill");
    startOnUsersFile(d, 3);
    if (HasFatalFailure()) return;

    Load::Options o;
    o.port = d.port();
    o.seconds = 6.5;
    Load load(o);
    load.start();

    std::vector<pid_t> victims;
    // Three kills a second and a half apart; the last victims may be replacements.
    for (int round = 0; round < 3; ++round) {
        sleepMs(1500);
        const std::set<pid_t> before = childrenOf(d.pid());
        ASSERT_FALSE(before.empty());
        const pid_t victim = *before.begin();
        ASSERT_EQ(kill(victim, SIGKILL), 0);
        victims.push_back(victim);
        // Replaced: as many children as before, the victim not among them.
        EXPECT_TRUE(waitFor(
            [&] {
                const auto now = childrenOf(d.pid());
                return now.size() == before.size() && !now.count(victim);
            },
            10000))
            << d.serverLog();
    }
    load.join();

    const Load::Figures f = load.figures();
    long heldByVictims = 0;  // first transmissions never answered
    for (const Request& r : load.requests())
        if (!r.answeredFirst()) ++heldByVictims;
    report("kill -9 of a child under load", f,
           std::to_string(heldByVictims) + " first transmissions held by the " +
               std::to_string(victims.size()) + " killed children (answered after a retry), " +
               std::to_string(f.lost) + " lost");

    EXPECT_GT(f.sent, 0);
    EXPECT_EQ(f.lost, 0) << "requests with no answer even after the retry";
    EXPECT_EQ(f.badSignature, 0);
    EXPECT_EQ(f.rejects, 0);
    EXPECT_EQ(load.unsentForLackOfIds(), 0);
    // A child holds one datagram at a time: the queue is the socket's, not the child's.
    EXPECT_LE(heldByVictims, long(victims.size()));
    const std::string log = d.serverLog();
    for (pid_t v : victims)
        EXPECT_EQ(countOf(log, "pid " + std::to_string(v) + " exited because of signal 9"), 1u)
            << log;
    EXPECT_EQ(countOf(log, "exited because of signal"), victims.size()) << "a child crashed";
    EXPECT_EQ(childrenOf(d.pid()).size(), 3u);
}

TEST(ChildFaults, SighupUnderLoadReloadsAndLosesNothingTheQueueHeld) {
    Daemon d("faults-hup");
    startOnUsersFile(d, 2);
    if (HasFatalFailure()) return;
    const long dropsBefore = socketDrops(d.port());
    ASSERT_GE(dropsBefore, 0) << "no socket bound to port " << d.port() << " in /proc/net/udp";

    Load::Options o;
    o.port = d.port();
    o.seconds = 6;
    Load load(o);
    load.start();

    // First reload: the configuration now wants three children; second: the same again.
    std::set<pid_t> previous = childrenOf(d.pid());
    for (int round = 0; round < 2; ++round) {
        sleepMs(1500);
        if (round == 0) rewriteSetting(d, "kids", "3");
        ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
        EXPECT_TRUE(waitFor(
            [&] {
                const auto now = childrenOf(d.pid());
                if (now.size() != 3) return false;
                for (pid_t p : now)
                    if (previous.count(p)) return false;
                return true;
            },
            15000))
            << "children not replaced after SIGHUP " << round + 1 << "\n"
            << d.serverLog();
        previous = childrenOf(d.pid());
    }
    load.join();
    const long drops = socketDrops(d.port()) - dropsBefore;

    const Load::Figures f = load.figures();
    long firstUnanswered = 0;
    for (const Request& r : load.requests())
        if (!r.answeredFirst()) ++firstUnanswered;
    report("SIGHUP under load (twice)", f,
           std::to_string(firstUnanswered) + " first transmissions unanswered, " +
               std::to_string(drops) + " datagrams dropped by the full socket queue",
           "children after the reloads " + std::to_string(previous.size()));

    EXPECT_GT(f.sent, 0);
    EXPECT_EQ(f.lost, 0);
    EXPECT_EQ(f.badSignature, 0);
    EXPECT_EQ(f.rejects, 0);
    EXPECT_EQ(load.unsentForLackOfIds(), 0);
    // Children finish the datagram in hand before they go: only the queue can lose one.
    EXPECT_LE(firstUnanswered, drops);
    const std::string log = d.serverLog();
    EXPECT_EQ(countOf(log, "ServerMgr got SIGHUP.  Reloading configuration."), 2u) << log;
    EXPECT_EQ(countOf(log, "Nanny got SIGHUP.  Respawning children."), 2u) << log;
    EXPECT_EQ(countOf(log, "exited because of signal"), 0u) << "a child crashed\n" << log;
    EXPECT_EQ(previous.size(), 3u) << "the reloaded kids setting was not applied";
}
