// One accounting-log line written through a file sink, under the flock (tools, processes that
// were not given the shared lock) and under the daemon's shared mutex; one process, so the
// figures are the lock's own cost with nobody else holding it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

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

double childCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Four processes appending to one file at once, as the serving processes do: wall time per
// line, and CPU time per line (the counter "cpu_per_line", seconds).
void writeLinesInFour(benchmark::State& state, bool shared) {
    constexpr int kids = 4, perKid = 50000;
    if (shared) shareLogWriteLock();
    char dir[] = "/tmp/bench-logwrite-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const std::string path = std::string(dir) + "/accounting.log";
    const std::string line(220, 'a');
    double cpu = 0;
    for (auto _ : state) {
        const double cpu0 = childCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < kids; ++k) {
            if (fork() == 0) {
                logstream log;
                log.manage(new FLog(1, path.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
                for (int i = 0; i < perKid; ++i) writeWholeLine(log, line);
                log.resetLogLists();
                _exit(0);
            }
        }
        while (wait(nullptr) > 0) {
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
            (kids * perKid));
        cpu += (childCpuSeconds() - cpu0) / (kids * perKid);
        if (truncate(path.c_str(), 0) != 0) state.SkipWithError("truncate");
    }
    state.counters["cpu_per_line"] = cpu / double(state.iterations());
    unlink(path.c_str());
    rmdir(dir);
    if (shared) unshareLogWriteLock();
}

void BM_FourWritersUnderFlock(benchmark::State& state) { writeLinesInFour(state, false); }
void BM_FourWritersUnderSharedMutex(benchmark::State& state) { writeLinesInFour(state, true); }

BENCHMARK(BM_FourWritersUnderFlock)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FourWritersUnderSharedMutex)->UseManualTime()->Iterations(5);

}  // namespace
