// Load generator for radiusd: several sender processes, each with its own UDP socket and a
// window of outstanding PAP Access-Requests (or, with --acct, Accounting-Requests: a Start and,
// once it is answered, the Stop of the same session), bounded by a request count and a time
// limit. Loopback only. Prints the rate of answered requests and latency percentiles.
//
//   radload --port 1812 --secret s3cret --senders 8 --window 64 --count 1000000
//           --seconds 10 --users 100000 [--user-prefix user] [--password-prefix pw] [--acct]
//   radload --echo --port 0 --kids 4 --seconds 60   # the bare loop; prints its port
//
// The bare loop is the floor a RADIUS server is measured against: the same processes and
// socket sharing as radiusd's pre-forked children, with no work between recvfrom and sendto.
#include <arpa/inet.h>
#include <md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Command-line settings; main fills them, with senders, users and kids at least 1 and window
// clamped to 1..256, and every sender process gets its own copy through fork.
struct Options {
    int port = 1812;
    std::string secret = "testing123";
    int senders = 4;
    int window = 64;
    long count = 1000000;
    double seconds = 10;
    int users = 100000;
    std::string userPrefix = "user";    // user<index>, the index in 6 digits
    std::string passwordPrefix = "pw";  // pw<index>
    bool echo = false;
    int kids = 4;
    // Cleared by --no-verify; when set, each reply's Response Authenticator is checked before its
    // code is counted.
    bool verify = true;
    bool acct = false;
};

constexpr int kBuckets = 200000;  // 1 us buckets up to 200 ms

// Per-sender tallies, filled by runSender and summed by runLoad; accepted, rejected and bad
// together make the answered requests, while lost counts those given up by the one-second sweep.
struct Result {
    long sent = 0;
    long accepted = 0;
    long rejected = 0;
    long bad = 0;    // wrong authenticator or unexpected code
    long lost = 0;   // no answer within a second
    long maxUs = 0;  // the slowest answer
    double elapsed = 0;
    // Latency histogram indexed by whole microseconds, the last bucket collecting every answer of
    // 200 ms or more; at about 800 KB it makes Result large, and it travels whole through a pipe
    // as raw bytes.
    uint32_t hist[kBuckets + 1];
};

using Clock = std::chrono::steady_clock;

// Fractional seconds elapsed since t0 on the steady clock.
double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void md5(const unsigned char* data, size_t n, unsigned char out[16]) {
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, data, n);
    MD5Final(out, &c);
}

// One Access-Request: User-Name, User-Password (hidden), NAS-IP-Address, NAS-Port.
size_t buildRequest(unsigned char* p, uint8_t id, const unsigned char auth[16],
                    const std::string& user, const std::string& password, const std::string& secret,
                    uint32_t nasPort) {
    // Header of 20 octets: code 1 (Access-Request), identifier, a two-octet length filled in at
    // the end, and the 16-octet Request Authenticator.
    size_t n = 20;
    p[0] = 1;
    p[1] = id;
    std::memcpy(p + 4, auth, 16);
    // User-Name (type 1); the length octet counts its own two header octets.
    p[n++] = 1;
    p[n++] = uint8_t(2 + user.size());
    std::memcpy(p + n, user.data(), user.size());
    n += user.size();
    // RFC 2865 5.2: the password padded to 16, XORed with MD5(secret + authenticator).
    unsigned char block[16] = {};
    // Only the first 16 octets of the password are used and shorter ones are zero-padded, so one
    // MD5 block suffices; e.g. pw000042 is 8 octets followed by 8 zeros.
    std::memcpy(block, password.data(), std::min<size_t>(16, password.size()));
    std::string in = secret;
    in.append(reinterpret_cast<const char*>(auth), 16);
    unsigned char b[16];
    md5(reinterpret_cast<const unsigned char*>(in.data()), in.size(), b);
    // User-Password (type 2) is always 18 octets: two header octets plus the single hidden block.
    p[n++] = 2;
    p[n++] = 18;
    for (int i = 0; i < 16; ++i) p[n++] = block[i] ^ b[i];
    // NAS-IP-Address (type 4), fixed to 127.0.0.1.
    p[n++] = 4;
    p[n++] = 6;
    const unsigned char nas[4] = {127, 0, 0, 1};
    std::memcpy(p + n, nas, 4);
    n += 4;
    // NAS-Port (type 5) as a big-endian 32-bit integer.
    p[n++] = 5;
    p[n++] = 6;
    p[n++] = uint8_t(nasPort >> 24);
    p[n++] = uint8_t(nasPort >> 16);
    p[n++] = uint8_t(nasPort >> 8);
    p[n++] = uint8_t(nasPort);
    // Length is written last, once n is known: 20 + (2 + user size) + 18 + 6 + 6, e.g. 62 for a
    // 10-octet user name.
    p[2] = uint8_t(n >> 8);
    p[3] = uint8_t(n);
    return n;
}

// One Accounting-Request (RFC 2866): User-Name, Acct-Status-Type, Acct-Session-Id,
// NAS-IP-Address, NAS-Port, Framed-IP-Address and, in a Stop, the session time and counters.
// The Request Authenticator is MD5 over the packet with 16 zero octets in its place and the
// secret; auth receives it.
size_t buildAccounting(unsigned char* p, uint8_t id, bool stop, const std::string& user,
                       const std::string& session, uint32_t nasPort, const std::string& secret,
                       unsigned char auth[16]) {
    size_t n = 20;
    // Code 4 is Accounting-Request; the authenticator field is zeroed because the digest below is
    // taken over the packet with zeros in that place.
    p[0] = 4;
    p[1] = id;
    std::memset(p + 4, 0, 16);
    // Appends one type-length-value attribute at n and advances n past it.
    auto attr = [&](uint8_t type, const void* value, size_t length) {
        p[n++] = type;
        p[n++] = uint8_t(2 + length);
        std::memcpy(p + n, value, length);
        n += length;
    };
    // Appends a four-octet big-endian integer attribute.
    auto integer = [&](uint8_t type, uint32_t v) {
        const unsigned char b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8),
                                    uint8_t(v)};
        attr(type, b, 4);
    };
    attr(1, user.data(), user.size());
    // Acct-Status-Type (40): 1 for Start, 2 for Stop.
    integer(40, stop ? 2 : 1);
    attr(44, session.data(), session.size());
    const unsigned char nas[4] = {127, 0, 0, 1};
    attr(4, nas, 4);
    integer(5, nasPort);
    // Framed-IP-Address (8) is 10.x.y.z from the low three octets of the NAS port, e.g. port
    // 1000005 gives 10.15.66.69.
    const unsigned char framed[4] = {10, uint8_t(nasPort >> 16), uint8_t(nasPort >> 8),
                                     uint8_t(nasPort)};
    attr(8, framed, 4);
    if (stop) {
        // Stop-only attributes with fixed values: Acct-Session-Time (46), Acct-Input-Octets (42),
        // Acct-Output-Octets (43), Acct-Input-Packets (47) and Acct-Output-Packets (48).
        integer(46, 60);
        integer(42, 123456);
        integer(43, 654321);
        integer(47, 100);
        integer(48, 200);
    }
    // The length must be in place before hashing, because it is part of the digest.
    p[2] = uint8_t(n >> 8);
    p[3] = uint8_t(n);
    std::string in(reinterpret_cast<const char*>(p), n);
    in += secret;
    md5(reinterpret_cast<const unsigned char*>(in.data()), in.size(), auth);
    // The digest replaces the zero octets and stays in auth, so the caller can check the reply
    // against it.
    std::memcpy(p + 4, auth, 16);
    return n;
}

// Response Authenticator check: MD5(Code+ID+Length+RequestAuth+Attributes+Secret).
bool verifyReply(const unsigned char* r, size_t n, const unsigned char reqAuth[16],
                 const std::string& secret) {
    // A datagram shorter than a header cannot carry an authenticator.
    if (n < 20) return false;
    const size_t len = size_t(r[2]) << 8 | r[3];
    // The length field sets the extent: octets past it are ignored, and a length claiming more
    // than was received fails.
    if (len < 20 || len > n) return false;
    std::vector<unsigned char> buf(r, r + len);
    // The Response Authenticator is swapped for the Request Authenticator this slot kept, then the
    // secret is appended and the whole is hashed.
    std::memcpy(buf.data() + 4, reqAuth, 16);
    buf.insert(buf.end(), secret.begin(), secret.end());
    unsigned char d[16];
    md5(buf.data(), buf.size(), d);
    return std::memcmp(d, r + 4, 16) == 0;
}

// Body of one forked sender: it never returns, writing its Result to outFd and leaving through
// _exit; readyFd and goFd let all senders start their clocks together.
void runSender(const Options& o, int index, int readyFd, int goFd, int outFd) {
    auto* res = new Result{};
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(o.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 4 MiB socket buffers so a full window of replies can queue while the loop is between polls;
    // the kernel may grant less.
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // Connecting fixes the peer, so send and recv can be used and the kernel passes only datagrams
    // from that address.
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(2);

    // Fixed seed per sender: authenticators repeat between runs but differ between senders.
    std::mt19937_64 rng(0x5eed0000u + uint64_t(index));
    // One entry per RADIUS identifier; a reply's identifier octet indexes it directly, hence 256
    // entries and the window cap of 256.
    struct Slot {
        bool busy = false;
        bool start = false;  // an Accounting-Start, whose answer lets the Stop go
        long session = 0;
        Clock::time_point sentAt;
        unsigned char auth[16];
    };
    std::vector<long> stopsDue;  // sessions whose Start was answered, in order
    // Index of the next Stop to send in stopsDue; entries before it have been sent.
    size_t stopsSent = 0;
    long nextSession = 0;
    std::vector<Slot> slots(256);
    // This sender's share of count, the remainder going one each to the lowest indexes, e.g. count
    // 10 over 4 senders gives 3, 3, 2, 2.
    const long myCount = o.count / o.senders + (index < o.count % o.senders ? 1 : 0);
    const int window = std::min(o.window, 256);
    unsigned char pkt[4096], in[4096];

    // Announce readiness, then block until runLoad writes the go bytes; each sender consumes one
    // byte of the shared pipe.
    char c = 1;
    if (write(readyFd, &c, 1) != 1) _exit(2);
    if (read(goFd, &c, 1) != 1) _exit(2);
    const Clock::time_point t0 = Clock::now();
    long outstanding = 0;
    int nextId = 0;
    // Senders interleave users: sender i uses i, i+senders, i+2*senders and so on, modulo users.
    long userIndex = index;
    bool stopSending = false;
    Clock::time_point lastSweep = t0;

    while (true) {
        // Sending stops at this sender's count or the time limit; requests already out are still
        // awaited.
        if (!stopSending && (res->sent >= myCount || since(t0) >= o.seconds)) stopSending = true;
        // Fills the window; since outstanding is below window, at most 256, some identifier is
        // free and the scan for a free slot always ends.
        while (!stopSending && outstanding < window && res->sent < myCount) {
            while (slots[nextId].busy) nextId = (nextId + 1) & 255;
            Slot& sl = slots[nextId];
            // Fresh random 16-octet authenticator, 8 bytes per draw; in accounting mode
            // buildAccounting overwrites it with the computed one.
            for (int i = 0; i < 16; i += 8) {
                const uint64_t r = rng();
                std::memcpy(sl.auth + i, &r, 8);
            }
            size_t n;
            if (o.acct) {
                // Stops of answered Starts go first; the session's user and port follow from
                // its number, so a Stop needs nothing else.
                const bool stop = stopsSent < stopsDue.size();
                const long session = stop ? stopsDue[stopsSent++] : nextSession++;
                char digits[16], id[48];
                // User index is the session number modulo users, padded to 6 digits, and the
                // session id is S<sender>-<session>, so a Stop rebuilt from the number matches its
                // Start.
                std::snprintf(digits, sizeof digits, "%06d", int(session % o.users));
                std::snprintf(id, sizeof id, "S%d-%ld", index, session);
                sl.start = !stop;
                sl.session = session;
                // NAS port is index*1000000 plus session mod 1000000, e.g. sender 2, session 5
                // gives 2000005; Start and Stop of a session share it.
                n = buildAccounting(pkt, uint8_t(nextId), stop, o.userPrefix + digits, id,
                                    uint32_t(index * 1000000 + session % 1000000), o.secret,
                                    sl.auth);
            } else {
                // The same index names user and password, e.g. user000042 with pw000042.
                const int u = int(userIndex % o.users);
                userIndex += o.senders;
                char digits[16];
                std::snprintf(digits, sizeof digits, "%06d", u);
                const std::string user = o.userPrefix + digits;
                const std::string password = o.passwordPrefix + digits;
                n = buildRequest(pkt, uint8_t(nextId), sl.auth, user, password, o.secret,
                                 uint32_t(index * 1000 + nextId));
            }
            // On a failed send the slot stays free and nextId is not advanced, so that identifier
            // is tried again after the next poll.
            if (send(s, pkt, n, 0) < 0) break;
            sl.busy = true;
            // Send time is taken after send returns; latency is measured from here.
            sl.sentAt = Clock::now();
            ++outstanding;
            ++res->sent;
            // Identifiers advance round-robin modulo 256.
            nextId = (nextId + 1) & 255;
        }
        // The sender finishes only after every outstanding request is answered or swept as lost.
        if (stopSending && outstanding == 0) break;
        pollfd p{s, POLLIN, 0};
        // 50 ms poll, so the time limit and the sweep are checked even when nothing arrives.
        const int pr = poll(&p, 1, 50);
        const Clock::time_point now = Clock::now();
        if (pr > 0) {
            ssize_t n;
            // Drains every queued reply without blocking.
            while ((n = recv(s, in, sizeof in, MSG_DONTWAIT)) > 0) {
                // The identifier octet selects the slot; a reply to a free slot, such as a
                // duplicate or one arriving after its sweep, is dropped uncounted.
                Slot& sl = slots[in[1]];
                if (!sl.busy) continue;
                const auto us =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sl.sentAt)
                        .count();
                // Latency in whole microseconds, capped to the last bucket, e.g. 250 ms lands in
                // bucket 200000.
                res->hist[std::min<long>(us, kBuckets)]++;
                res->maxUs = std::max<long>(res->maxUs, us);
                sl.busy = false;
                --outstanding;
                // With verification on, a wrong authenticator is bad whatever the code; otherwise
                // code 2, or 5 (Accounting-Response) in accounting mode, is accepted and 3
                // rejected.
                if (o.verify && !verifyReply(in, size_t(n), sl.auth, o.secret))
                    ++res->bad;
                else if (in[0] == 2 || (o.acct && in[0] == 5))
                    ++res->accepted;
                else if (in[0] == 3)
                    ++res->rejected;
                else
                    ++res->bad;
                // Any answered Start queues its Stop, good or bad, but not once sending has
                // stopped.
                if (o.acct && sl.start && !stopSending) stopsDue.push_back(sl.session);
            }
        }
        // Requests without an answer for a second are given up.
        if (now - lastSweep > std::chrono::milliseconds(100)) {
            lastSweep = now;
            // Checked every 100 ms: slots waiting more than a second are freed and counted lost.
            for (Slot& sl : slots) {
                if (sl.busy && now - sl.sentAt > std::chrono::seconds(1)) {
                    sl.busy = false;
                    --outstanding;
                    ++res->lost;
                }
            }
        }
        if (since(t0) > o.seconds + 5) break;  // hard bound
    }
    res->elapsed = since(t0);
    // The Result is streamed as raw bytes, looping because a pipe write may be partial; runLoad
    // reads exactly sizeof(Result) back.
    const char* b = reinterpret_cast<const char*>(res);
    size_t left = sizeof *res;
    while (left > 0) {
        const ssize_t w = write(outFd, b, left);
        if (w <= 0) _exit(3);
        b += w;
        left -= size_t(w);
    }
    // _exit skips destructors and atexit handlers inherited from the parent.
    _exit(0);
}

// Forks the senders, releases them together, sums their Results and prints totals and percentiles;
// returns 0 only if something was answered and nothing was bad, 1 otherwise, 2 on a setup or pipe
// failure.
int runLoad(const Options& o) {
    std::vector<pid_t> pids;
    std::vector<int> outs;
    int ready[2], go[2];
    // ready and go are shared by all senders: each writes one byte to ready, and go receives one
    // byte per sender.
    if (pipe(ready) != 0 || pipe(go) != 0) return 2;
    for (int i = 0; i < o.senders; ++i) {
        int out[2];
        if (pipe(out) != 0) return 2;
        const pid_t pid = fork();
        // runSender never returns, so the child never reaches the parent's bookkeeping below.
        if (pid == 0) {
            close(out[0]);
            runSender(o, i, ready[1], go[0], out[1]);
        }
        // The parent closes its write end, so a sender that dies makes the result read return 0
        // instead of blocking.
        close(out[1]);
        pids.push_back(pid);
        outs.push_back(out[0]);
    }
    char c;
    // Waiting for every ready byte first means all senders are connected and allocated before any
    // starts timing.
    for (int i = 0; i < o.senders; ++i)
        if (read(ready[0], &c, 1) != 1) return 2;
    std::string goes(size_t(o.senders), 'g');
    if (write(go[1], goes.data(), goes.size()) != ssize_t(goes.size())) return 2;

    auto* total = new Result{};
    double maxElapsed = 0;
    // One buffer reused for each sender; the read loop overwrites it completely before use.
    auto* r = new Result;
    for (int i = 0; i < o.senders; ++i) {
        char* b = reinterpret_cast<char*>(r);
        size_t left = sizeof *r;
        while (left > 0) {
            const ssize_t n = read(outs[size_t(i)], b, left);
            if (n <= 0) {
                std::fprintf(stderr, "radload: sender %d gave no result\n", i);
                return 2;
            }
            b += n;
            left -= size_t(n);
        }
        total->sent += r->sent;
        total->accepted += r->accepted;
        total->rejected += r->rejected;
        total->bad += r->bad;
        total->lost += r->lost;
        total->maxUs = std::max(total->maxUs, r->maxUs);
        // The rate uses the slowest sender's elapsed time.
        maxElapsed = std::max(maxElapsed, r->elapsed);
        for (int k = 0; k <= kBuckets; ++k) total->hist[k] += r->hist[k];
    }
    for (pid_t p : pids) waitpid(p, nullptr, 0);

    const long answered = total->accepted + total->rejected + total->bad;
    // Smallest bucket whose running total exceeds q*answered, e.g. with 1000 answered p99 is the
    // first k whose total passes 990; the histogram counts bad answers too, matching answered.
    auto percentile = [&](double q) {
        const long want = long(q * double(answered));
        long seen = 0;
        for (int k = 0; k <= kBuckets; ++k) {
            seen += total->hist[k];
            if (seen > want) return k;
        }
        return kBuckets;
    };
    std::printf(
        "senders %d window %d: sent %ld answered %ld (accept %ld reject %ld bad %ld) "
        "lost %ld in %.2f s\n",
        o.senders, o.window, total->sent, answered, total->accepted, total->rejected, total->bad,
        total->lost, maxElapsed);
    std::printf("rate %.0f/s  p50 %d us  p99 %d us  max %ld us\n", double(answered) / maxElapsed,
                percentile(0.50), percentile(0.99), total->maxUs);
    return total->bad == 0 && answered > 0 ? 0 : 1;
}

// The bare loop: kids processes share one socket and send each datagram straight back with
// code 2, so the sender sees an answer for every request (its verification is off).
int runEcho(const Options& o) {
    // One socket bound before forking, so all kids share it; with --port 0 the kernel picks the
    // port, which getsockname reads back and prints for the caller.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(o.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        return 2;
    }
    socklen_t al = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &al);
    std::printf("%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    std::vector<pid_t> kids;
    for (int i = 0; i < o.kids; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            unsigned char buf[4096];
            sockaddr_in from{};
            while (true) {
                socklen_t fl = sizeof from;
                const ssize_t n =
                    recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                // Datagrams shorter than a RADIUS header are ignored.
                if (n < 20) continue;
                // Only the code changes; identifier and authenticator stay, so the sender's
                // verification has to be off.
                buf[0] = 2;
                sendto(s, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        }
        kids.push_back(pid);
    }
    // Runs for --seconds (bounded) or until SIGTERM/SIGINT.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocking the signals lets sigtimedwait take them instead of their default action; it returns
    // on either signal or when the limit elapses.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // The fractional part of --seconds becomes nanoseconds, e.g. 2.5 gives {2, 500000000}.
    timespec limit{time_t(o.seconds), long((o.seconds - double(time_t(o.seconds))) * 1e9)};
    sigtimedwait(&set, nullptr, &limit);
    // The kids were forked before the mask was set, so SIGTERM ends them by its default action.
    for (pid_t k : kids) kill(k, SIGTERM);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    return 0;
}

}  // namespace

// Options are read in order; each value option consumes the next argument, and a missing value or
// unknown option exits with status 2.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto val = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "radload: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port")
            o.port = std::atoi(val());
        else if (a == "--secret")
            o.secret = val();
        else if (a == "--senders")
            o.senders = std::max(1, std::atoi(val()));
        else if (a == "--window")
            o.window = std::clamp(std::atoi(val()), 1, 256);
        else if (a == "--count")
            o.count = std::atol(val());
        else if (a == "--seconds")
            o.seconds = std::atof(val());
        else if (a == "--users")
            o.users = std::max(1, std::atoi(val()));
        else if (a == "--user-prefix")
            o.userPrefix = val();
        else if (a == "--password-prefix")
            o.passwordPrefix = val();
        else if (a == "--echo")
            o.echo = true;
        else if (a == "--kids")
            o.kids = std::max(1, std::atoi(val()));
        else if (a == "--no-verify")
            o.verify = false;
        else if (a == "--acct")
            o.acct = true;
        else {
            std::fprintf(stderr, "radload: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // A write to a pipe whose reader is gone then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    return o.echo ? runEcho(o) : runLoad(o);
}
