// What the fault cases share: a paced load of Access-Requests that follows every request to
// its answer (retrying as a NAS does), the supervisor's children as the kernel lists them,
// the socket's drop counter, a PostgreSQL cluster that can be stopped and started again, and
// the figures each case prints.
#ifndef TESTS_FAULTS_FAULT_SUPPORT_H
#define TESTS_FAULTS_FAULT_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../core/core_support.h"
#include "odbc_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define RAD_FAULTS_SLOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAD_FAULTS_SLOW 1
#endif
#endif
#ifndef RAD_FAULTS_SLOW
#define RAD_FAULTS_SLOW 0
#endif

namespace faults {

using Clock = std::chrono::steady_clock;
using coretest::Daemon;
using coretest::Datagram;

constexpr const char* kSecret = "xyzzy5461";  // the loopback client of coretest::Daemon
constexpr bool kSlow = RAD_FAULTS_SLOW != 0;  // the daemon runs under the sanitizers

// Requests per second: well below what the daemon serves, also on a loaded CI machine.
inline double steadyRate() { return kSlow ? 40 : 150; }
// How long a transmission waits for its answer before the request is sent again.
inline int answerTimeoutMs() { return kSlow ? 3000 : 1000; }

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using testsupport::countOf;

using coretest::childrenOf;

// Waits (bounded) until pred holds; false when it never did.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs, int stepMs = 50) {
    for (int waited = 0; waited <= timeoutMs; waited += stepMs) {
        if (pred()) return true;
        sleepMs(stepMs);
    }
    return pred();
}

// Datagrams the kernel dropped on the UDP socket bound to 127.0.0.1:port because its
// receive queue was full (the last column of /proc/net/udp), or -1 when not found.
inline long socketDrops(int port) {
    std::istringstream in(radtest::readFile("/proc/net/udp"));
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local;
        f >> slot >> local;
        if (local != want) continue;
        std::vector<std::string> cols;
        for (std::string c; f >> c;) cols.push_back(c);
        return cols.empty() ? -1 : std::stol(cols.back());
    }
    return -1;
}

// An Accounting-Request signed as RFC 2866 says.
inline std::string signedAccounting(Datagram d, const std::string& secret = kSecret) {
    d.code = 4;
    d.authenticator = std::string(16, '\0');
    std::string bytes = d.bytes();
    bytes.replace(4, 16, coretest::md5(bytes + secret));
    return bytes;
}

// The users file of the load: user000000@LOCAL .. with password pw000000 .., attribute set 1.
inline std::vector<std::pair<std::string, std::string>> loadUsers(int n) {
    std::vector<std::pair<std::string, std::string>> out;
    char buf[64];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "USER%06d@LOCAL", i);
        std::string key = buf;
        std::snprintf(buf, sizeof buf, "pw%06d 0 1 0", i);
        out.emplace_back(key, buf);
    }
    return out;
}

// A request of the load: the datagram and what became of each of its transmissions.
struct Transmission {
    Clock::time_point sent;
    Clock::time_point answeredAt;
    bool answered = false;
    bool timedOut = false;
    int code = 0;
    bool signedOk = false;
};
struct Request {
    int user = 0;
    std::vector<Transmission> tx;
    bool answered() const {
        for (auto& t : tx)
            if (t.answered) return true;
        return false;
    }
    bool answeredFirst() const { return !tx.empty() && tx[0].answered; }
    Clock::time_point firstSent() const { return tx.front().sent; }
};

// Access-Requests at a steady rate from several sockets on 127.0.0.1, each request sent
// again (as a fresh datagram, so each answer tells which transmission it belongs to) when no
// answer came within the timeout, up to maxTransmissions times. Every wait is bounded.
class Load {
public:
    struct Options {
        int port = 0;
        std::string secret = kSecret;
        double rate = steadyRate();
        double seconds = 5;
        int users = 50;
        int maxTransmissions = 2;
        int timeoutMs = answerTimeoutMs();
        std::string userPrefix = "user";
        std::string passwordPrefix = "pw";
    };

    explicit Load(Options o) : o_(std::move(o)), rng_(0xfa417u + uint32_t(o_.port)) {
        for (int i = 0; i < kSockets; ++i) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(uint16_t(o_.port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                throw std::runtime_error("load: no socket");
            fds_.push_back(fd);
        }
        slots_.assign(size_t(kSockets) * 256, Slot{});
    }
    ~Load() {
        stop();
        for (int fd : fds_) close(fd);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    void start() {
        t0_ = Clock::now();
        thread_ = std::thread([this] { run(); });
    }
    // Waits until the load has sent everything and every transmission was answered or timed
    // out (at most seconds + the retries' time).
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Ends sending early, then waits as join does.
    void stop() {
        stopSending_ = true;
        join();
    }
    Clock::time_point startedAt() const { return t0_; }

    // Results, once joined.
    const std::vector<Request>& requests() const { return requests_; }
    long unsentForLackOfIds() const { return noSlot_; }

    struct Figures {
        long sent = 0, answered = 0, answeredFirst = 0, retried = 0, lost = 0;
        long accepts = 0, rejects = 0, badSignature = 0, transmissions = 0, unansweredTx = 0;
    };
    // Figures of the requests first sent in [from, to) (all when not given).
    Figures figures(Clock::time_point from = Clock::time_point::min(),
                    Clock::time_point to = Clock::time_point::max()) const {
        Figures f;
        for (const Request& r : requests_) {
            if (r.firstSent() < from || r.firstSent() >= to) continue;
            ++f.sent;
            if (r.answered())
                ++f.answered;
            else
                ++f.lost;
            if (r.answeredFirst()) ++f.answeredFirst;
            if (r.tx.size() > 1) ++f.retried;
            for (const Transmission& t : r.tx) {
                ++f.transmissions;
                if (!t.answered) {
                    ++f.unansweredTx;
                    continue;
                }
                if (!t.signedOk)
                    ++f.badSignature;
                else if (t.code == 2)
                    ++f.accepts;
                else if (t.code == 3)
                    ++f.rejects;
            }
        }
        return f;
    }

    // Transmissions sent in [from, to) and how many of them were answered.
    std::pair<long, long> transmissionsIn(Clock::time_point from, Clock::time_point to) const {
        long sent = 0, answered = 0;
        for (const Request& r : requests_)
            for (const Transmission& t : r.tx)
                if (t.sent >= from && t.sent < to) {
                    ++sent;
                    if (t.answered) ++answered;
                }
        return {sent, answered};
    }

    // Answers per second of the run, as a line of numbers (for the report).
    std::string answersPerSecond() const {
        std::map<long, long> bySecond;
        long last = 0;
        for (const Request& r : requests_)
            for (const Transmission& t : r.tx)
                if (t.answered) {
                    const long s = long(seconds(t.answeredAt - t0_));
                    ++bySecond[s];
                    last = std::max(last, s);
                }
        std::string out;
        for (long s = 0; s <= last; ++s) out += (s ? " " : "") + std::to_string(bySecond[s]);
        return out;
    }

private:
    static constexpr int kSockets = 8;
    struct Slot {
        bool busy = false;
        size_t request = 0;
        size_t tx = 0;
        std::string auth;
    };

    std::string buildRequest(uint8_t id, const std::string& auth, int user) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%06d", user);
        Datagram d;
        d.id = id;
        d.authenticator = auth;
        d.attr(1, o_.userPrefix + digits);
        d.password(o_.passwordPrefix + digits, o_.secret);
        d.attrIp(4, "192.0.2.7");
        d.attrInt(5, uint32_t(user));
        return d.bytes();
    }

    bool transmit(size_t request) {
        // A free identifier on some socket, round robin so late answers never meet reuse.
        for (size_t k = 0; k < slots_.size(); ++k) {
            const size_t s = (nextSlot_ + k) % slots_.size();
            if (slots_[s].busy) continue;
            nextSlot_ = s + 1;
            Slot& slot = slots_[s];
            slot.auth.resize(16);
            for (char& c : slot.auth) c = char(rng_());
            Request& r = requests_[request];
            const std::string bytes = buildRequest(uint8_t(s % 256), slot.auth, r.user);
            Transmission t;
            t.sent = Clock::now();
            r.tx.push_back(t);
            slot.busy = true;
            slot.request = request;
            slot.tx = r.tx.size() - 1;
            send(fds_[s / 256], bytes.data(), bytes.size(), 0);
            return true;
        }
        ++noSlot_;
        return false;
    }

    void receive() {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 5) <= 0) return;
        char buf[4096];
        for (size_t i = 0; i < p.size(); ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            for (int n = 0; n < 256; ++n) {
                const ssize_t got = recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
                if (got < 20) break;
                const std::string reply(buf, size_t(got));
                Slot& slot = slots_[i * 256 + uint8_t(reply[1])];
                if (!slot.busy) continue;  // an answer after its slot was given up
                Transmission& t = requests_[slot.request].tx[slot.tx];
                if (t.answered) continue;
                t.answered = true;
                t.answeredAt = Clock::now();
                t.code = uint8_t(reply[0]);
                t.signedOk = coretest::replySigned(reply, slot.auth, o_.secret);
                slot.busy = false;
            }
        }
    }

    // Transmissions past their timeout are sent again (within maxTransmissions); their slot
    // is kept a while longer so that a late answer is not taken for another request's.
    void sweep() {
        const Clock::time_point now = Clock::now();
        const auto timeout = std::chrono::milliseconds(o_.timeoutMs);
        for (Slot& slot : slots_) {
            if (!slot.busy) continue;
            Request& r = requests_[slot.request];
            Transmission& t = r.tx[slot.tx];
            if (!t.timedOut && now - t.sent > timeout) {
                t.timedOut = true;
                if (slot.tx + 1 == r.tx.size() && int(r.tx.size()) < o_.maxTransmissions)
                    pendingRetries_.push_back(slot.request);
            }
            if (now - t.sent > 2 * timeout) slot.busy = false;
        }
    }

    bool outstanding() const {
        for (const Slot& s : slots_)
            if (s.busy && !requests_[s.request].tx[s.tx].timedOut) return true;
        return !pendingRetries_.empty();
    }

    void run() {
        const auto interval = std::chrono::duration<double>(1.0 / o_.rate);
        const auto end = t0_ + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(o_.seconds));
        const auto hardEnd =
            end + std::chrono::milliseconds(o_.timeoutMs) * (o_.maxTransmissions + 1);
        long next = 0;
        while (Clock::now() < hardEnd) {
            const Clock::time_point now = Clock::now();
            const bool sending = !stopSending_ && now < end;
            while (sending &&
                   t0_ + std::chrono::duration_cast<Clock::duration>(interval * next) <= now) {
                Request r;
                r.user = int(next % o_.users);
                requests_.push_back(r);
                if (!transmit(requests_.size() - 1)) requests_.pop_back();
                ++next;
            }
            for (size_t req : pendingRetries_) transmit(req);
            pendingRetries_.clear();
            receive();
            sweep();
            if (!sending && !outstanding()) break;
        }
    }

    Options o_;
    std::mt19937 rng_;
    std::vector<int> fds_;
    std::vector<Slot> slots_;
    size_t nextSlot_ = 0;
    std::vector<Request> requests_;
    std::vector<size_t> pendingRetries_;
    long noSlot_ = 0;
    Clock::time_point t0_;
    std::thread thread_;
    std::atomic<bool> stopSending_{false};
};

// One line of figures: printed, kept as a property of the test, and appended (one write)
// to faults-figures.txt in the build directory, where a passing run's figures can be read
// after ctest, which shows a passing test's output only when asked.
inline void recordFigures(const std::string& line) {
    std::printf("[figures] %s\n", line.c_str());
    std::fflush(stdout);
    ::testing::Test::RecordProperty("figures", line);
    const std::string path = std::string(RAD_BINARY_DIR) + "/faults-figures.txt";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string text = std::string(info ? info->test_suite_name() : "") + "." +
                             (info ? info->name() : "") + ": " + line + "\n";
    if (write(fd, text.data(), text.size()) < 0) { /* figures are a courtesy */
    }
    close(fd);
}

inline void report(const std::string& name, const Load::Figures& f, const std::string& lossReasons,
                   const std::string& extra = "") {
    std::ostringstream line;
    line << name << ": sent " << f.sent << ", answered " << f.answered << " (" << f.answeredFirst
         << " at the first transmission, " << (f.answered - f.answeredFirst)
         << " after a retry), lost " << f.lost << "; transmissions " << f.transmissions
         << ", unanswered " << f.unansweredTx << "; accepts " << f.accepts << ", rejects "
         << f.rejects << ", bad signatures " << f.badSignature;
    if (!lossReasons.empty()) line << "; losses: " << lossReasons;
    if (!extra.empty()) line << "; " << extra;
    recordFigures(line.str());
}

// A private PostgreSQL cluster (radtest::PostgresCluster) that can also be stopped and
// started again on the same port and data, as an operator restarting the server would.
class RestartableCluster {
public:
    explicit RestartableCluster(const std::string& tag) : pg_(tag) {}
    bool start() {
        if (!pg_.start()) return false;
        // The cluster's directory, from the server itself: data lives in <dir>/data.
        const std::string out = radtest::makeTempDir("pgdir");
        const int rc = radtest::runCommand({"psql", "-X", "-A", "-t", "-h", "127.0.0.1", "-p",
                                            std::to_string(pg_.port()), "-U", "postgres", "-d",
                                            "radius", "-c", "SHOW data_directory"},
                                           out + "/dir");
        data_ = radtest::readFile(out + "/dir");
        std::filesystem::remove_all(out);
        while (!data_.empty() && (data_.back() == '\n' || data_.back() == '\r')) data_.pop_back();
        if (rc != 0 || data_.empty()) {
            error_ = "cannot find the data directory: " + data_;
            return false;
        }
        return true;
    }
    const std::string& error() const { return error_.empty() ? pg_.error() : error_; }
    radtest::PostgresCluster& cluster() { return pg_; }

    // pg_ctl stop (fast: sessions are ended) and start with the options of the first start.
    bool stopServer() { return pgctl({"-m", "fast", "-w", "-t", "60", "stop"}) == 0; }
    bool startServer() {
        const std::string dir = std::filesystem::path(data_).parent_path();
        const std::string opts = "-p " + std::to_string(pg_.port()) + " -k " + dir +
                                 " -c listen_addresses=127.0.0.1 -c fsync=off"
                                 " -c shared_buffers=16MB -c max_connections=20";
        return pgctl({"-l", dir + "/server.log", "-o", opts, "-w", "-t", "60", "start"}) == 0;
    }

private:
    int pgctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv;
        if (geteuid() == 0) argv = {"runuser", "-u", "postgres", "--"};
        argv.push_back(radtest::PostgresCluster::binDir() + "/pg_ctl");
        argv.push_back("-D");
        argv.push_back(data_);
        argv.insert(argv.end(), args.begin(), args.end());
        return radtest::runCommand(argv);
    }
    radtest::PostgresCluster pg_;
    std::string data_, error_;
};

// The subscribers of the load (user000000 .. with pw000000 ..), no session limit.
inline void fillLoadUsers(radtest::OdbcSession& s, int n) {
    s.exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL')");
    char name[32], pw[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "USER%06d", i);
        std::snprintf(pw, sizeof pw, "pw%06d", i);
        s.exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "AUTH_ATTR_ID, NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES (?, ?, '1', ?, 0, "
            "'1', 0, 'R')",
            {radtest::SqlParam::text(std::to_string(2000 + i)), radtest::SqlParam::text(name),
             radtest::SqlParam::binary(pw)});
    }
}

// Client connections to database "radius" other than the one asking, counted by psql (an
// ODBC session of this process would not survive the server's restart).
inline int backends(int port, const std::string& dir) {
    const std::string out = dir + "/backends.out";
    std::filesystem::remove(out);
    const int rc =
        radtest::runCommand({"psql", "-X", "-A", "-t", "-h", "127.0.0.1", "-p",
                             std::to_string(port), "-U", "postgres", "-d", "radius", "-c",
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = 'radius' AND "
                             "backend_type = 'client backend' AND pid <> pg_backend_pid()"},
                            out);
    if (rc != 0) return -1;
    try {
        return std::stoi(radtest::readFile(out));
    } catch (...) {
        return -1;
    }
}

}  // namespace faults

#endif
