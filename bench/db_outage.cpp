// The daemon on PostgreSQL under a steady load while the server is stopped and started again:
// what became of the requests sent before, around and after the outage, and how soon every
// child was connected again. Figures only; what must hold is tested in tests/faults.
//
//   build/bench/db_outage            (built with -DRAD_BENCH=ON)
#include <gtest/gtest.h>

#include "fault_support.h"

using namespace faults;

namespace {

// Seconds of each phase: load before the stop, outage, load after every child is back.
double phaseSeconds() {
    const char* s = std::getenv("OUTAGE_PHASE_SECONDS");
    return s && std::atof(s) > 0 ? std::atof(s) : 2.0;
}

}  // namespace

TEST(DatabaseOutage, PostgresStoppedAndStartedUnderLoad) {
    RestartableCluster pg("bench-outage");
    ASSERT_TRUE(pg.start()) << pg.error();
    radtest::OdbcIni ini;
    const std::string dsn = pg.cluster().addDsn(ini);
    {
        radtest::OdbcSession s(dsn, "postgres");
        fillLoadUsers(s, 50);
    }
    const int kids = 2;
    Daemon d("bench-outage");
    d.set("database", "sqv");
    d.set("db-service", dsn);
    d.set("db-username", "postgres");
    d.set("kids", std::to_string(kids));
    ASSERT_TRUE(d.start()) << radtest::readFile(d.dir() + "/stdout.log") << d.serverLog();
    const int port = pg.cluster().port();
    ASSERT_TRUE(waitFor([&] { return backends(port, d.dir()) == kids; }, 20000));

    // Without retries: each request tells by its send time what the database was doing.
    Load::Options o;
    o.port = d.port();
    o.seconds = 600;  // ended below, once the children are back
    o.maxTransmissions = 1;
    Load load(o);
    load.start();

    const int phaseMs = int(phaseSeconds() * 1000);
    sleepMs(phaseMs);
    const Clock::time_point stopBegin = Clock::now();
    ASSERT_TRUE(pg.stopServer());
    const Clock::time_point stopped = Clock::now();
    sleepMs(phaseMs);
    const Clock::time_point startBegin = Clock::now();
    ASSERT_TRUE(pg.startServer());
    const Clock::time_point started = Clock::now();
    const bool reconnected = waitFor([&] { return backends(port, d.dir()) == kids; }, 60000, 100);
    const Clock::time_point allBack = Clock::now();
    sleepMs(phaseMs);
    load.stop();
    ASSERT_TRUE(reconnected);

    // A request sent just before the server stops or starts may meet either state: those
    // within the margin are counted apart.
    const auto margin = std::chrono::milliseconds(kSlow ? 1000 : 300);
    const Load::Figures before = load.figures(Clock::time_point::min(), stopBegin - margin);
    const Load::Figures stopping = load.figures(stopBegin - margin, stopped);
    const Load::Figures outage = load.figures(stopped, startBegin - margin);
    const Load::Figures starting = load.figures(startBegin - margin, started);
    const Load::Figures reconnecting = load.figures(started, allBack);
    const Load::Figures after = load.figures(allBack);
    const Load::Figures all = load.figures();
    Clock::time_point firstAnswer = Clock::time_point::max();
    for (const Request& r : load.requests())
        if (r.firstSent() >= started && r.answered())
            firstAnswer = std::min(firstAnswer, r.firstSent());
    char extra[256];
    std::snprintf(extra, sizeof extra,
                  "first answer %.2f s after the restart, all %d children connected again "
                  "after %.2f s; answers per second: ",
                  firstAnswer == Clock::time_point::max() ? -1.0 : seconds(firstAnswer - started),
                  kids, seconds(allBack - started));
    report("PostgreSQL stopped and started under load", all,
           std::to_string(stopping.lost) + " around the stop, " + std::to_string(outage.lost) +
               " during the outage (dropped: no database), " + std::to_string(starting.lost) +
               " around the start, " + std::to_string(reconnecting.lost) +
               " while the children reconnected (a child's first statement finds its "
               "connection closed), " +
               std::to_string(before.lost + after.lost) + " otherwise",
           extra + load.answersPerSecond());
}
