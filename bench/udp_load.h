// The load of the datagram benchmarks: sender threads, each with its own socket on
// 127.0.0.1 and a window of outstanding datagrams, bounded in count and time; answers are
// matched by sequence number for the latency percentiles.
#ifndef BENCH_UDP_LOAD_H
#define BENCH_UDP_LOAD_H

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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "UDPServerMgr.h"

namespace udpload {
using Clock = std::chrono::steady_clock;

// Integer from the environment, or fallback when unset or empty; a non-numeric value gives atoi's
// 0.
inline int setting(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// rate is answers per second over the whole run, latencies are in microseconds, and lost counts
// datagrams given up after a second without an answer.
struct Result {
    double rate = 0;
    double p50us = 0, p99us = 0;
    long answered = 0, lost = 0;
};

inline int loopbackSocket(int port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline int portOf(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The rate of answers with senders threads on port, each keeping window datagrams in flight.
inline Result load(int port, int senders, int window, int seconds, long maxRequests) {
    // Each sender's books are made before the clock starts: at the default quota they are
    // hundreds of megabytes, which would otherwise be zeroed inside the timed window.
    const long quota = maxRequests / senders;
    // Per-sender records indexed by sequence number: send time, state (0 waiting, 1 answered, 2
    // given up) and the answered latencies in microseconds.
    struct Books {
        std::vector<Clock::time_point> sentAt;
        std::vector<char> answered;
        std::vector<uint32_t> lat;
    };
    std::vector<Books> books(static_cast<size_t>(senders));
    for (Books& b : books) {
        // quota is maxRequests / senders rounded down, so a remainder is never sent.
        b.sentAt.resize(static_cast<size_t>(quota));
        b.answered.assign(static_cast<size_t>(quota), 0);
        b.lat.reserve(static_cast<size_t>(quota));
    }
    std::atomic<long> lost{0};
    auto start = Clock::now();
    // One deadline for all threads; whatever is still in flight when it passes counts neither as
    // answered nor as lost.
    auto stop = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            // Each thread binds its own ephemeral loopback port, so echoed answers come back to
            // that thread only.
            int s = loopbackSocket(0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            auto& sentAt = books[static_cast<size_t>(t)].sentAt;
            auto& answered = books[static_cast<size_t>(t)].answered;
            auto& lat = books[static_cast<size_t>(t)].lat;
            // next is the next sequence to send, inFlight those neither answered nor given up,
            // oldest the lowest sequence the loss sweep has not passed.
            long next = 0, inFlight = 0, oldest = 0;
            char payload[32] = {};  // a RADIUS-sized datagram: sequence number, then padding
            while (Clock::now() < stop && (next < quota || inFlight > 0)) {
                while (inFlight < window && next < quota) {
                    // Sequence number in the first sizeof(long) bytes, host byte order; the echo
                    // returns it unchanged.
                    memcpy(payload, &next, sizeof next);
                    sentAt[static_cast<size_t>(next)] = Clock::now();
                    sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to);
                    ++next;
                    ++inFlight;
                }
                pollfd p{s, POLLIN, 0};
                // The loss sweep runs only after 100 ms with nothing to read, walking from oldest
                // in send order and stopping at the first datagram younger than a second.
                if (poll(&p, 1, 100) <= 0) {
                    // Nothing for a while: the oldest outstanding ones are given up as lost.
                    while (oldest < next && inFlight > 0 &&
                           Clock::now() - sentAt[static_cast<size_t>(oldest)] >
                               std::chrono::seconds(1)) {
                        // Already answered sequences are passed over without counting; oldest
                        // advances past them.
                        if (!answered[static_cast<size_t>(oldest)]) {
                            answered[static_cast<size_t>(oldest)] = 2;
                            --inFlight;
                            ++lost;
                        }
                        ++oldest;
                    }
                    continue;
                }
                char buf[64];
                ssize_t n;
                // The drain ends on an empty queue, an error, or a reply too short to hold a
                // sequence number.
                while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) >=
                       static_cast<ssize_t>(sizeof(long))) {
                    long seq;
                    memcpy(&seq, buf, sizeof seq);
                    // Out-of-range, answered or given-up sequences are ignored, so a late echo
                    // after a loss is not counted twice.
                    if (seq < 0 || seq >= next || answered[static_cast<size_t>(seq)]) continue;
                    answered[static_cast<size_t>(seq)] = 1;
                    --inFlight;
                    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        Clock::now() - sentAt[static_cast<size_t>(seq)]);
                    lat.push_back(static_cast<uint32_t>(us.count()));
                }
            }
            close(s);
        });
    }
    for (auto& th : threads) th.join();
    // Elapsed time runs from before the threads were created until the last one joined.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<uint32_t> all;
    for (const Books& b : books) all.insert(all.end(), b.lat.begin(), b.lat.end());
    std::sort(all.begin(), all.end());
    Result r;
    r.answered = static_cast<long>(all.size());
    r.lost = lost;
    r.rate = elapsed > 0 ? static_cast<double>(all.size()) / elapsed : 0;
    if (!all.empty()) {
        r.p50us = all[all.size() / 2];
        // p99 is index size*99/100 capped to the last element, e.g. 1000 latencies give index 990,
        // and p50 index 500.
        r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

// Sends signal to each process, waits up to about 5 s each (500 polls of 10 ms), then sends
// SIGKILL and a last non-blocking waitpid to every pid regardless.
inline void stopAll(const std::vector<pid_t>& pids, int signal) {
    for (pid_t p : pids) kill(p, signal);
    for (pid_t p : pids) {
        int st;
        for (int i = 0; i < 500 && waitpid(p, &st, WNOHANG) == 0; ++i) usleep(10000);
        kill(p, SIGKILL);
        waitpid(p, &st, WNOHANG);
    }
}

// The framework: pre-forked children of UDPServerMgr (spawn delay 0) that echo each datagram.

inline int echo(UDPServerMgr&, UDPPacket& packet, int socket) {
    // Echoes the payload unchanged through the socket the framework passes, back to the packet's
    // sender; MSG_NOSIGNAL avoids SIGPIPE.
    sendto(socket, packet.GetData(), static_cast<size_t>(packet.GetLength()), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&packet.GetSender()), sizeof(sockaddr_in));
    return 0;
}

// Forks a child that runs UDPServerMgr with the word list below as its arguments and never
// returns; the parent gets the pid, and stdio is flushed first so buffered output is not written
// twice.
inline pid_t startFramework(int port, int kids) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    std::vector<std::string> words = {"bench_server", "-b",        "-k", std::to_string(kids),
                                      "-s",           "0",         "-p", std::to_string(port),
                                      "-i",           "127.0.0.1", "-o", "/dev/null",
                                      "-C",           "/dev/null"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    UDPServerMgr server("benchd", "benchd-session", 0);
    server.SetArgs(static_cast<int>(words.size()), argv.data(), environ);
    server.Initialize();
    // Exit status 0 only when Run returns 0.
    _exit(server.Run(echo, nullptr, nullptr) == 0 ? 0 : 1);
}

// The bare loop: processes blocking in recvfrom on the shared socket, echoing at once.
inline std::vector<pid_t> startBare(int socket, int kids) {
    // Forked children share socket, each blocking in recvfrom and echoing every datagram, empty
    // ones included, to its source; they loop until killed, e.g. by stopAll.
    std::vector<pid_t> pids;
    fflush(nullptr);
    for (int i = 0; i < kids; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // After fork each child has its own copy; 64 KiB holds any UDP datagram.
            static char buf[65536];
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n =
                    recvfrom(socket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 0)
                    sendto(socket, buf, static_cast<size_t>(n), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        pids.push_back(pid);
    }
    return pids;
}

}  // namespace udpload

#endif
