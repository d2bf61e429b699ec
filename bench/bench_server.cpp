// The server framework's datagram path against a bare loop, in one run: the same number of
// processes on one shared UDP socket, once as pre-forked children of UDPServerMgr with an echo
// hook, once blocking in recvfrom/sendto with nothing around them. The load comes from
// sender threads of this program (a socket each, a window of outstanding datagrams, bounded
// in count and time); answers are matched by sequence number for latency percentiles.
//
//   build-bench/bench/bench_server --benchmark_counters_tabular=true
//   BENCH_KIDS=8 BENCH_SENDERS=4 BENCH_WINDOW=64 BENCH_SECONDS=3 build-bench/bench/bench_server
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "UDPServerMgr.h"
#include "udp_load.h"

namespace {
using namespace udpload;

void BM_FrameworkAgainstBareLoop(benchmark::State& state) {
    const int kids = setting("BENCH_KIDS", 8);
    const int senders = setting("BENCH_SENDERS", 4);
    const int window = setting("BENCH_WINDOW", 64);
    const int seconds = setting("BENCH_SECONDS", 3);
    const long requests = setting("BENCH_REQUESTS", 3000000);
    signal(SIGPIPE, SIG_IGN);
    for (auto _ : state) {
        // Bare loop.
        int shared = loopbackSocket(0);
        std::vector<pid_t> bare = startBare(shared, kids);
        Result b = load(portOf(shared), senders, window, seconds, requests);
        stopAll(bare, SIGKILL);
        close(shared);

        // The framework on a port that was free a moment ago.
        int probe = loopbackSocket(0);
        int port = portOf(probe);
        close(probe);
        pid_t supervisor = startFramework(port, kids);
        usleep(300000);  // the children start without delay; give them a moment to bind and wait
        Result f = load(port, senders, window, seconds, requests);
        stopAll({supervisor}, SIGTERM);

        state.counters["bare_rate"] = b.rate;
        state.counters["framework_rate"] = f.rate;
        state.counters["ratio"] = b.rate > 0 ? f.rate / b.rate : 0;
        state.counters["bare_p50_us"] = b.p50us;
        state.counters["bare_p99_us"] = b.p99us;
        state.counters["fw_p50_us"] = f.p50us;
        state.counters["fw_p99_us"] = f.p99us;
        state.counters["bare_lost"] = static_cast<double>(b.lost);
        state.counters["fw_lost"] = static_cast<double>(f.lost);
        printf("kids %d, senders %d, window %d, %d s each\n", kids, senders, window, seconds);
        printf("bare loop : %10.0f answers/s  p50 %6.0f us  p99 %6.0f us  lost %ld\n", b.rate,
               b.p50us, b.p99us, b.lost);
        printf("framework : %10.0f answers/s  p50 %6.0f us  p99 %6.0f us  lost %ld\n", f.rate,
               f.p50us, f.p99us, f.lost);
        printf("ratio     : %.2f\n", b.rate > 0 ? f.rate / b.rate : 0);
        fflush(stdout);
    }
}
BENCHMARK(BM_FrameworkAgainstBareLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}  // namespace
