// One accounting-log line written through a file sink, under the flock (tools, processes that
// were not given the shared lock) and under the daemon's shared mutex; one process, so the
// figures are the lock's own cost with nobody else holding it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "FLog.h"
#include "LogWriteLock.h"
#include "log_util.h"
#include "logstream.h"

namespace {

void writeLines(benchmark::State& state, bool shared) {
    if (shared) shareLogWriteLock();
    char dir[] = "/tmp/bench-logwrite-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const std::string path = std::string(dir) + "/accounting.log";
    const std::string line =
        "Acct-Status-Type=Stop User-Name=\"user000123\" NAS-IP-Address=127.0.0.1 NAS-Port=107 "
        "Acct-Session-Id=\"0000004d\" Acct-Session-Time=61 Acct-Input-Octets=12345 "
        "Acct-Output-Octets=67890 Framed-IP-Address=10.0.0.7";
    {
        logstream log;
        log.manage(new FLog(1, path.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
        long n = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(writeWholeLine(log, line));
            if (++n % 100000 == 0) {
                state.PauseTiming();
                if (truncate(path.c_str(), 0) != 0) state.SkipWithError("truncate");
                state.ResumeTiming();
            }
        }
        log.resetLogLists();
    }
    unlink(path.c_str());
    rmdir(dir);
    if (shared) unshareLogWriteLock();
}

void BM_LogLineUnderFlock(benchmark::State& state) { writeLines(state, false); }
void BM_LogLineUnderSharedMutex(benchmark::State& state) { writeLines(state, true); }

BENCHMARK(BM_LogLineUnderFlock);
BENCHMARK(BM_LogLineUnderSharedMutex);

}  // namespace
