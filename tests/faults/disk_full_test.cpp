// The accounting log's file system full, under a load of Access-Requests and
// Accounting-Requests: on a small tmpfs (when this process may mount one) and, as a machine
// without mount rights sees it, under RLIMIT_FSIZE.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>

#include <cctype>
#include <cstring>

#include "fault_support.h"

using namespace faults;

namespace {

// A tmpfs of `size` octets mounted on dir for the life of the object.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
        std::filesystem::create_directories(dir_);
        const std::string options = "size=" + size + ",mode=0755";
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_ && umount(dir_.c_str()) != 0) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::string dir_, error_;
    bool mounted_ = false;
};

// Accounting-Requests at a steady rate from one socket, each with its own identifier and
// Acct-Session-Id (at most 256 per run), sent once more after a silence as a NAS does; the
// answers are read as they come, so a dead child delays nothing. Bounded in time.
class AccountingSender {
public:
    AccountingSender(int port, std::string prefix) : port_(port), prefix_(std::move(prefix)) {}
    void run(int n, double rate) {
        n = std::min(n, 256);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
        std::vector<std::string> bytes;
        for (int i = 0; i < n; ++i) {
            const std::string session = prefix_ + std::to_string(i);
            Datagram r;
            r.id = uint8_t(i);
            r.attr(1, "user" + std::to_string(i % 50))
                .attrIp(4, "192.0.2.7")
                .attrInt(5, uint32_t(i));
            r.attr(44, session).attrIp(8, "198.51.100.23").attrInt(40, i % 2 ? 2 : 1);
            r.attr(31, "calling-" + session);
            bytes.push_back(signedAccounting(r));
            sent_.push_back(session);
        }
        const auto timeout = std::chrono::milliseconds(answerTimeoutMs());
        std::vector<Clock::time_point> last(static_cast<size_t>(n));
        std::vector<int> tries(size_t(n), 0);
        std::vector<bool> done(size_t(n), false);
        const Clock::time_point t0 = Clock::now();
        const Clock::time_point end =
            t0 + std::chrono::milliseconds(long(1000.0 * n / rate)) + 3 * timeout;
        int next = 0;
        while (Clock::now() < end) {
            const Clock::time_point now = Clock::now();
            while (next < n && t0 + std::chrono::microseconds(long(1e6 * next / rate)) <= now) {
                send(fd, bytes[size_t(next)].data(), bytes[size_t(next)].size(), 0);
                last[size_t(next)] = now;
                tries[size_t(next)] = 1;
                ++next;
            }
            bool waiting = next < n;
            for (int i = 0; i < next; ++i) {
                if (done[size_t(i)]) continue;
                if (now - last[size_t(i)] > timeout && tries[size_t(i)] < 2) {
                    send(fd, bytes[size_t(i)].data(), bytes[size_t(i)].size(), 0);
                    last[size_t(i)] = now;
                    ++tries[size_t(i)];
                }
                if (now - last[size_t(i)] <= timeout) waiting = true;
            }
            if (!waiting) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            char buf[4096];
            for (ssize_t got; (got = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 20;) {
                const std::string reply(buf, size_t(got));
                const int i = uint8_t(reply[1]);
                if (i < n && reply[0] == 5 &&
                    coretest::replySigned(reply, bytes[size_t(i)].substr(4, 16), kSecret)) {
                    done[size_t(i)] = true;
                    answered_.insert(sent_[size_t(i)]);
                }
            }
        }
        close(fd);
    }
    const std::vector<std::string>& sent() const { return sent_; }
    const std::set<std::string>& answered() const { return answered_; }

private:
    int port_;
    std::string prefix_;
    std::vector<std::string> sent_;
    std::set<std::string> answered_;
};

// What the accounting log holds: whole lines (prefix, packet print, line end) by the
// Acct-Session-Id they carry, the count of lines that are not whole, and among those the
// lines that hold the start of more than one line (a cut line with the next appended to it).
struct LogContents {
    std::set<std::string> sessions;
    long brokenLines = 0;
    long gluedLines = 0;
    long lines = 0;
};
// How many line prefixes ("[pid mm/dd/yyyy ") a line holds.
long lineStarts(const std::string& line) {
    long n = 0;
    for (size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1)) {
        size_t i = at + 1;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        if (i == at + 1 || line.compare(i, 1, " ") != 0 || i + 12 > line.size()) continue;
        const std::string date = line.substr(i + 1, 11);
        bool shaped = date[2] == '/' && date[5] == '/' && date[10] == ' ';
        for (size_t k : {0, 1, 3, 4, 6, 7, 8, 9})
            shaped = shaped && std::isdigit(static_cast<unsigned char>(date[k]));
        if (shaped) ++n;
    }
    return n;
}

LogContents readAccountingLog(const std::string& path, size_t skip = 0) {
    LogContents out;
    const std::string text = radtest::readFile(path);
    std::istringstream in(text.substr(std::min(skip, text.size())));
    for (std::string line; std::getline(in, line);) {
        if (line.find_first_not_of('\0') == std::string::npos) continue;  // sparse pre-fill
        ++out.lines;
        const size_t at = line.find("Acct-Session-Id=\"");
        if (line[0] != '[' || countOf(line, "Packet-Type=") != 1 || at == std::string::npos ||
            line.back() != '"') {
            ++out.brokenLines;
            if (lineStarts(line) > 1) ++out.gluedLines;
            continue;
        }
        const size_t from = at + 17;
        out.sessions.insert(line.substr(from, line.find('"', from) - from));
    }
    return out;
}

enum class Medium { Tmpfs, FileSizeLimit };

struct Outcome {
    Load::Figures access;
    std::vector<std::string> acctSent;
    std::set<std::string> acctAnswered;
    LogContents log;
    std::string serverLog;  // the server log and the daemon's standard error
    std::string accountingPath;
    bool childDied = false;
    std::string diedHow;
    // After space was freed (tmpfs only).
    std::vector<std::string> laterSent;
    std::set<std::string> laterAnswered;
    LogContents laterLog;
    LogContents finalLog;  // the whole file at the end
};

// Runs the daemon with its accounting log on a full medium under load; false (with a skip
// reason in why) when the medium cannot be made here.
bool runFull(Medium medium, Outcome& out, std::string& why) {
    Daemon d(medium == Medium::Tmpfs ? "faults-tmpfs" : "faults-fsize");
    d.usersFile(loadUsers(50));
    d.set("kids", "2");
    const std::string acctDir = d.dir() + "/acct";
    std::unique_ptr<SmallTmpfs> fs;
    out.accountingPath = acctDir + "/accounting.log";
    constexpr rlim_t kLimit = 16 << 20;
    if (medium == Medium::Tmpfs) {
        fs = std::make_unique<SmallTmpfs>(acctDir, "64k");
        if (!fs->mounted()) {
            why = "cannot mount a tmpfs here: " + fs->error();
            return false;
        }
        // Leave room for a few lines only.
        radtest::writeFile(acctDir + "/filler", std::string(52 * 1024, 'f'));
    } else {
        // The file is already just under the limit (sparse: no disk is used).
        std::filesystem::create_directories(acctDir);
        radtest::writeFile(out.accountingPath, "");
        std::filesystem::resize_file(out.accountingPath, kLimit - 6 * 1024 - 1);
        std::ofstream(out.accountingPath, std::ios::app) << '\n';
    }
    d.set("accounting-log-file", out.accountingPath);

    bool started;
    if (medium == Medium::FileSizeLimit) {
        // The daemon inherits the limit at fork; this process gets its own back at once.
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lower = old;
        lower.rlim_cur = kLimit;
        setrlimit(RLIMIT_FSIZE, &lower);
        started = d.start();
        setrlimit(RLIMIT_FSIZE, &old);
    } else {
        started = d.start();
    }
    if (!started) {
        ADD_FAILURE() << radtest::readFile(d.dir() + "/stdout.log") << d.serverLog();
        return true;
    }
    waitFor([&] { return childrenOf(d.pid()).size() == 2; }, 10000);
    const std::set<pid_t> children = childrenOf(d.pid());

    Load::Options o;
    o.port = d.port();
    o.seconds = 4;
    Load load(o);
    load.start();
    AccountingSender acct(d.port(), "F-");
    acct.run(kSlow ? 60 : 150, kSlow ? 15 : 40);
    load.join();
    out.access = load.figures();
    out.acctSent = acct.sent();
    out.acctAnswered = acct.answered();

    const auto now = childrenOf(d.pid());
    out.serverLog = d.serverLog() + radtest::readFile(d.dir() + "/stdout.log");
    out.childDied = now != children || countOf(out.serverLog, "exited because of signal") > 0;
    if (out.childDied) {
        const size_t at = out.serverLog.find("exited because of signal");
        if (at != std::string::npos)
            out.diedHow = out.serverLog.substr(at, out.serverLog.find('\n', at) - at) + " (" +
                          std::to_string(countOf(out.serverLog, "exited because of signal")) +
                          " children)";
    }
    out.log = readAccountingLog(out.accountingPath);

    if (medium == Medium::Tmpfs) {
        // The operator frees space: accounting is logged and answered again.
        std::filesystem::remove(acctDir + "/filler");
        const size_t before = size_t(std::filesystem::file_size(out.accountingPath));
        AccountingSender later(d.port(), "L-");
        later.run(20, 20);
        out.laterSent = later.sent();
        out.laterAnswered = later.answered();
        out.laterLog = readAccountingLog(out.accountingPath, before);
        out.finalLog = readAccountingLog(out.accountingPath);
        out.serverLog = d.serverLog() + radtest::readFile(d.dir() + "/stdout.log");
    }
    d.stop();  // before the tmpfs goes
    return true;
}

void reportOutcome(const char* name, const Outcome& o) {
    long unlogged = 0;
    for (const std::string& s : o.acctAnswered)
        if (!o.log.sessions.count(s)) ++unlogged;
    report(name, o.access, std::to_string(o.access.lost) + " Access-Requests lost",
           "accounting: " + std::to_string(o.acctSent.size()) + " sent, " +
               std::to_string(o.acctAnswered.size()) + " answered, " +
               std::to_string(o.log.sessions.size()) + " logged whole, " +
               std::to_string(unlogged) + " answered without their line, " +
               std::to_string(o.log.brokenLines) + " broken lines" +
               (o.childDied ? "; a child died: " + o.diedHow : std::string()) +
               (o.laterSent.empty()
                    ? std::string()
                    : "; after space was freed: " + std::to_string(o.laterSent.size()) + " sent, " +
                          std::to_string(o.laterAnswered.size()) + " answered, " +
                          std::to_string(o.laterLog.sessions.size()) + " logged whole"));
}

RAD_SUITE_LABELS(DiskFull, "daemon");

class DiskFull : public ::testing::TestWithParam<Medium> {
protected:
    void SetUp() override {
        std::string why;
        if (!runFull(GetParam(), out, why)) GTEST_SKIP() << why;
        reportOutcome(GetParam() == Medium::Tmpfs ? "accounting log on a full tmpfs"
                                                  : "accounting log at RLIMIT_FSIZE",
                      out);
    }
    Outcome out;
};

std::string mediumName(const ::testing::TestParamInfo<Medium>& info) {
    return info.param == Medium::Tmpfs ? "Tmpfs" : "FileSizeLimit";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Media, DiskFull, ::testing::Values(Medium::Tmpfs, Medium::FileSizeLimit),
                         mediumName);

// The daemon keeps answering Access-Requests; on the tmpfs no child dies, and once space is
// free again the accounting log takes whole lines again.
TEST_P(DiskFull, DaemonKeepsAnswering) {
    EXPECT_GT(out.access.sent, 0);
    EXPECT_EQ(out.access.lost, 0);
    EXPECT_EQ(out.access.rejects, 0);
    EXPECT_EQ(out.access.badSignature, 0);
    EXPECT_LT(out.log.sessions.size(), out.acctSent.size()) << "the medium never filled up";
    if (GetParam() == Medium::Tmpfs) {
        EXPECT_FALSE(out.childDied) << out.diedHow;
        EXPECT_EQ(out.laterAnswered.size(), out.laterSent.size());
        for (const std::string& s : out.laterAnswered)
            EXPECT_TRUE(out.laterLog.sessions.count(s)) << s << " answered but not logged";
    }
}

// The failing write is reported naming the file and the reason; no child dies of the
// file-size limit (SIGXFSZ); no request is answered whose line was not written (RFC 2866
// section 2: the NAS sends it again); a write the medium's end cut short is taken back, so
// every line in the file is whole, before and after space is freed.
TEST_P(DiskFull, FullMediumIsReportedAndLosesNothing) {
    const std::string reason = std::strerror(GetParam() == Medium::Tmpfs ? ENOSPC : EFBIG);
    EXPECT_FALSE(out.childDied) << out.diedHow;
    EXPECT_NE(out.serverLog.find(out.accountingPath), std::string::npos)
        << "the accounting log file is not named in the server log";
    EXPECT_NE(out.serverLog.find(reason), std::string::npos)
        << "\"" << reason << "\" is not reported";
    long unlogged = 0;
    for (const std::string& s : out.acctAnswered)
        if (!out.log.sessions.count(s)) ++unlogged;
    EXPECT_EQ(unlogged, 0) << "Accounting-Requests answered whose line was not written";
    EXPECT_EQ(out.log.brokenLines, 0) << "a line cut short by the medium's end stayed";
    EXPECT_EQ(out.log.gluedLines, 0);
    EXPECT_EQ(out.laterLog.brokenLines, 0);
    EXPECT_EQ(out.finalLog.brokenLines, 0);
    EXPECT_EQ(out.finalLog.gluedLines, 0) << "a line was appended to the cut one";
}
