// How a serving process waits for its next datagram, measured: the same number of processes
// on one shared UDP socket of 127.0.0.1 echo every datagram, each with one way of waiting, all
// of which (but the bare loop) see a SIGTERM while idle:
//
//   bare      blocking recvfrom, no signal handling at all: the ceiling
//   ppoll     recvfrom with MSG_DONTWAIT; when the queue is empty, ppoll with the signals
//             unblocked in the same call (no lost wake-up, but every idle process is woken
//             for each datagram)
//   rcvtimeo  blocking recvfrom (the kernel wakes one waiter per datagram) with a receive
//             timeout of 500 ms on the socket, so a SIGTERM that comes between the look at
//             the flag and the call is seen at the latest when the timeout ends
//   epollex   an epoll set of its own per process with the socket added EPOLLEXCLUSIVE,
//             epoll_pwait with the signals unblocked in the same call
//   framework UDPServerMgr's pre-forked children with an echo handler (whatever wait it uses)
//
// Every process count of BENCH_KIDS_LIST with every sender count of BENCH_SENDERS_LIST, each
// BENCH_REPEAT times (the candidates taking turns, so the machine's noise falls on all of them);
// the table holds the median rate of each.
//
//   BENCH_KIDS_LIST="1 2 4 8 16" BENCH_SENDERS_LIST="1 4" BENCH_WAITS="bare ppoll rcvtimeo"
//   BENCH_SECONDS=2 BENCH_REPEAT=3 BENCH_WINDOW=64 build-bench/bench/bench_wait
#include <sys/epoll.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "udp_load.h"

namespace {
using namespace udpload;

volatile sig_atomic_t stopRequested = 0;
void onTerm(int) { stopRequested = 1; }

std::vector<int> numbers(const char* name, const char* fallback) {
    const char* v = getenv(name);
    std::istringstream in(v && *v ? v : fallback);
    std::vector<int> out;
    for (int n; in >> n;) out.push_back(n);
    return out;
}

std::vector<std::string> words(const char* name, const char* fallback) {
    const char* v = getenv(name);
    std::istringstream in(v && *v ? v : fallback);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The body of one serving process of a candidate: echo until SIGTERM.
[[noreturn]] void serve(const std::string& how, int s) {
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);  // no SA_RESTART: a blocking call ends with EINTR
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int ep = -1;
    if (how == "epollex") {
        ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.fd = s;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev) != 0) _exit(3);
    }
    const bool blocking = how == "rcvtimeo";
    static char buf[65536];
    while (!stopRequested) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, blocking ? 0 : MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
            sendto(s, buf, static_cast<size_t>(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
                   len);
            continue;
        }
        if (blocking || errno != EAGAIN) continue;  // a signal, or the receive timeout
        sigprocmask(SIG_BLOCK, &term, &old);
        if (!stopRequested) {
            if (ep >= 0) {
                epoll_event ev{};
                epoll_pwait(ep, &ev, 1, -1, &old);
            } else {
                pollfd p{s, POLLIN, 0};
                ppoll(&p, 1, nullptr, &old);
            }
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    _exit(0);
}

// Starts kids processes of candidate how on a fresh port; the pids to stop and the port.
std::vector<pid_t> start(const std::string& how, int kids, int& port, int& socketToClose) {
    socketToClose = -1;
    if (how == "framework") {
        int probe = loopbackSocket(0);
        port = portOf(probe);
        close(probe);
        pid_t supervisor = startFramework(port, kids);
        usleep(300000);  // the children start without delay; a moment to bind and wait
        return {supervisor};
    }
    int s = loopbackSocket(0);
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    port = portOf(s);
    socketToClose = s;
    if (how == "bare") return startBare(s, kids);
    if (how == "rcvtimeo") {
        timeval tv{0, 500000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    std::vector<pid_t> pids;
    fflush(nullptr);
    for (int i = 0; i < kids; ++i) {
        pid_t pid = fork();
        if (pid == 0) serve(how, s);
        pids.push_back(pid);
    }
    return pids;
}

void BM_ServingWait(benchmark::State& state) {
    const std::vector<int> kidsList = numbers("BENCH_KIDS_LIST", "1 2 4 8 16");
    const std::vector<int> sendersList = numbers("BENCH_SENDERS_LIST", "1 4");
    const std::vector<std::string> waits =
        words("BENCH_WAITS", "bare ppoll rcvtimeo epollex framework");
    const int window = setting("BENCH_WINDOW", 64);
    const int seconds = setting("BENCH_SECONDS", 2);
    const int repeat = setting("BENCH_REPEAT", 3);
    const long requests = setting("BENCH_REQUESTS", 20000000);
    signal(SIGPIPE, SIG_IGN);
    for (auto _ : state) {
        printf("window %d per sender, %d s per run, median of %d\n", window, seconds, repeat);
        printf("| kids | senders |");
        for (const std::string& w : waits) printf(" %s |", w.c_str());
        printf("\n|---|---|");
        for (size_t i = 0; i < waits.size(); ++i) printf("---|");
        printf("\n");
        fflush(stdout);
        for (int senders : sendersList) {
            for (int kids : kidsList) {
                std::map<std::string, std::vector<double>> rates;
                for (int r = 0; r < repeat; ++r) {
                    for (const std::string& how : waits) {
                        int port = 0, s = -1;
                        std::vector<pid_t> pids = start(how, kids, port, s);
                        Result res = load(port, senders, window, seconds, requests);
                        stopAll(pids, SIGTERM);
                        if (s >= 0) close(s);
                        rates[how].push_back(res.rate);
                    }
                }
                auto medianOf = [&](const std::string& how) {
                    std::vector<double>& v = rates[how];
                    std::sort(v.begin(), v.end());
                    return v[v.size() / 2];
                };
                // The ratios are to the bare loop wherever it stands in the list.
                const double bare = rates.count("bare") ? medianOf("bare") : 0;
                printf("| %d | %d |", kids, senders);
                for (const std::string& how : waits) {
                    const double median = medianOf(how);
                    state.counters[how + "_k" + std::to_string(kids) + "_s" +
                                   std::to_string(senders)] = median;
                    if (how != "bare" && bare > 0)
                        printf(" %.0fk (%.2f) |", median / 1000, median / bare);
                    else
                        printf(" %.0fk |", median / 1000);
                }
                printf("\n");
                fflush(stdout);
            }
        }
    }
}
BENCHMARK(BM_ServingWait)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}  // namespace
