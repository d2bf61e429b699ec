// The daemon as a NAS sees it: a raddb directory made for one test, radiusd forked on a
// loopback port, a tiny RADIUS client for byte-level checks, and the two outside clients
// (radclient, pyrad) run as separate processes.
#ifndef TESTS_CORE_CORE_SUPPORT_H
#define TESTS_CORE_CORE_SUPPORT_H

#include <arpa/inet.h>
#include <md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "odbc_fixture.h"
#include "radiusd_run.h"
#include "suite_labels.h"
#include "text.h"

namespace coretest {

using radtest::readFile;
using radtest::runCommand;
using radtest::writeFile;
using testsupport::countOf;
using testsupport::freeUdpPort;
using testsupport::radiusdPath;

inline std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string md5(const std::string& s) {
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    unsigned char out[16];
    MD5Final(out, &c);
    return std::string(reinterpret_cast<char*>(out), 16);
}

// A RADIUS datagram assembled by hand.
struct Datagram {
    uint8_t code = 1;
    uint8_t id = 0;
    std::string authenticator = std::string(16, '\x01');
    std::string attrs;

    Datagram& attr(uint8_t type, const std::string& value) {
        attrs += char(type);
        attrs += char(value.size() + 2);
        attrs += value;
        return *this;
    }
    Datagram& attrInt(uint8_t type, uint32_t v) {
        std::string b = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return attr(type, b);
    }
    Datagram& attrIp(uint8_t type, const char* dotted) {
        in_addr a{};
        inet_pton(AF_INET, dotted, &a);
        return attr(type, std::string(reinterpret_cast<char*>(&a), 4));
    }
    // User-Password hidden as RFC 2865 5.2 says.
    Datagram& password(const std::string& plain, const std::string& secret) {
        std::string p = plain;
        if (p.empty() || p.size() % 16) p.resize((p.size() / 16 + 1) * 16, '\0');
        std::string out, prev = authenticator;
        for (size_t i = 0; i < p.size(); i += 16) {
            std::string b = md5(secret + prev);
            std::string c(16, '\0');
            for (int k = 0; k < 16; ++k) c[size_t(k)] = char(p[i + size_t(k)] ^ b[size_t(k)]);
            out += c;
            prev = c;
        }
        return attr(2, out);
    }
    // CHAP-Password for chapId, with the Request Authenticator as the challenge.
    Datagram& chap(const std::string& plain, uint8_t chapId) {
        return attr(3, std::string(1, char(chapId)) +
                           md5(std::string(1, char(chapId)) + plain + authenticator));
    }
    // CHAP-Password for chapId over the given challenge, sent along as CHAP-Challenge.
    Datagram& chap(const std::string& plain, uint8_t chapId, const std::string& challenge) {
        attr(60, challenge);
        return attr(3, std::string(1, char(chapId)) +
                           md5(std::string(1, char(chapId)) + plain + challenge));
    }
    std::string bytes() const {
        const size_t n = 20 + attrs.size();
        std::string b;
        b += char(code);
        b += char(id);
        b += char(n >> 8);
        b += char(n);
        b += authenticator;
        b += attrs;
        return b;
    }
};

// The attributes of a reply, type -> values in order.
inline std::multimap<int, std::string> replyAttributes(const std::string& reply) {
    std::multimap<int, std::string> out;
    size_t i = 20;
    while (i + 2 <= reply.size()) {
        const size_t len = uint8_t(reply[i + 1]);
        if (len < 2 || i + len > reply.size()) break;
        out.emplace(uint8_t(reply[i]), reply.substr(i + 2, len - 2));
        i += len;
    }
    return out;
}

// Checks the Response Authenticator of reply against the request's authenticator.
inline bool replySigned(const std::string& reply, const std::string& requestAuth,
                        const std::string& secret) {
    if (reply.size() < 20) return false;
    std::string m = reply;
    m.replace(4, 16, requestAuth);
    return md5(m + secret) == reply.substr(4, 16);
}

// The daemon's address: port on 127.0.0.1.
inline sockaddr_in daemonAddress(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// Sends datagram from the socket fd to the daemon on port.
inline void sendToDaemon(int fd, int port, const std::string& datagram) {
    const sockaddr_in to = daemonAddress(port);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

// Sends one datagram from a fresh socket on 127.0.0.1 (or the loopback address from) and waits
// for the answer.
inline std::optional<std::string> exchange(int port, const std::string& datagram,
                                           int timeoutMs = 2000, const char* from = nullptr) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (from) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, from, &me.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
            close(fd);
            return std::nullopt;
        }
    }
    sendToDaemon(fd, port, datagram);
    pollfd p{fd, POLLIN, 0};
    std::optional<std::string> out;
    if (poll(&p, 1, timeoutMs) > 0) {
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n >= 0) out = std::string(buf, size_t(n));
    }
    close(fd);
    return out;
}

// Whether the daemon on port answers datagram within timeoutMs, sent from a socket connected to
// it (bound to the loopback address from when given): while nothing is bound to the port the
// kernel says so at once, and false comes back without waiting out the timeout.
inline bool answers(int port, const std::string& datagram, int timeoutMs,
                    const char* from = nullptr) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = true;
    if (from) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, from, &me.sin_addr);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0;
    }
    const sockaddr_in to = daemonAddress(port);
    ok = ok && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
         send(fd, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size());
    pollfd p{fd, POLLIN, 0};
    ok = ok && poll(&p, 1, timeoutMs) > 0;
    char buf[4096];
    ok = ok && recv(fd, buf, sizeof buf, 0) > 0;
    close(fd);
    return ok;
}

// Whether a daemon with one serving process leaves datagram (sent from the loopback address
// from, or 127.0.0.1) unanswered: probe, a request it answers, goes after it (from probeFrom);
// the one process takes them in turn, so once the probe's answer is in, an answer to the
// datagram would be in its socket already. No waiting out a timeout for what does not come.
// Gives 1 for unanswered, 0 for answered, -1 when the probe got no answer within timeoutMs.
inline int unanswered(int port, const std::string& datagram, const std::string& probe,
                      const char* from = nullptr, const char* probeFrom = nullptr,
                      int timeoutMs = 10000) {
    auto open = [](const char* address) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, address ? address : "127.0.0.1", &me.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
        return fd;
    };
    const int first = open(from);
    const int second = open(probeFrom);
    sendToDaemon(first, port, datagram);
    sendToDaemon(second, port, probe);
    pollfd p{second, POLLIN, 0};
    int result = -1;
    if (poll(&p, 1, timeoutMs) > 0) {
        pollfd q{first, POLLIN, 0};
        result = poll(&q, 1, 0) > 0 ? 0 : 1;
    }
    close(first);
    close(second);
    return result;
}

// pyrad's dictionary format, for the attributes these tests send and read.
inline const char* kPyradDictionary = R"(ATTRIBUTE	User-Name	1	string
ATTRIBUTE	User-Password	2	string	encrypt=1
ATTRIBUTE	CHAP-Password	3	octets
ATTRIBUTE	NAS-IP-Address	4	ipaddr
ATTRIBUTE	NAS-Port	5	integer
ATTRIBUTE	Service-Type	6	integer
ATTRIBUTE	Framed-Protocol	7	integer
ATTRIBUTE	Framed-IP-Address	8	ipaddr
ATTRIBUTE	Framed-MTU	12	integer
ATTRIBUTE	Login-IP-Host	14	ipaddr
ATTRIBUTE	Login-Service	15	integer
ATTRIBUTE	Reply-Message	18	string
ATTRIBUTE	Session-Timeout	27	integer
ATTRIBUTE	Called-Station-Id	30	string
ATTRIBUTE	Calling-Station-Id	31	string
ATTRIBUTE	NAS-Identifier	32	string
ATTRIBUTE	Proxy-State	33	octets
ATTRIBUTE	CHAP-Challenge	60	octets
ATTRIBUTE	Message-Authenticator	80	octets
ATTRIBUTE	NAS-Port-Type	61	integer
)";

// pyrad as a client: argv dict port secret user password mode(pap|chap) [extra name=value...];
// prints the reply code and "name=value" per attribute, or "timeout".
inline const char* kPyradClient = R"(import sys
from pyrad.client import Client, Timeout
from pyrad.dictionary import Dictionary
from pyrad import packet
d, port, secret, user, pw, mode = sys.argv[1:7]
c = Client(server="127.0.0.1", authport=int(port), secret=secret.encode(), dict=Dictionary(d))
c.timeout = 2
c.retries = 1
req = c.CreateAuthPacket(code=packet.AccessRequest, User_Name=user)
req["NAS-IP-Address"] = "127.0.0.1"
req["NAS-Port"] = 7
for kv in sys.argv[7:]:
    k, v = kv.split("=", 1)
    req[k] = int(v) if v.isdigit() else v
if mode == "chap":
    import hashlib, os
    cid = b"\x2a"
    ch = os.urandom(16)
    req["CHAP-Challenge"] = ch
    req["CHAP-Password"] = cid + hashlib.md5(cid + pw.encode() + ch).digest()
else:
    req["User-Password"] = req.PwCrypt(pw)
try:
    r = c.SendPacket(req)
except Timeout:
    print("timeout")
    sys.exit(0)
print("code=%d" % r.code)
for k in sorted(r.keys()):
    for v in r[k]:
        print("%s=%s" % (k, v))
)";

// The databases of the whole test program: one SQLite file and, when asked for, one private
// PostgreSQL cluster, both in one odbc.ini (unixODBC keeps what it read of odbc.ini for the
// life of the process, so a second file with the same data source names would be ignored).
class SharedStores {
public:
    static SharedStores& get() {
        static SharedStores* s = new SharedStores;
        return *s;
    }
    radtest::SqliteDatabase& sqlite() { return sqlite_; }
    // Starts the cluster on first use; false (with error()) when it could not.
    bool postgres() {
        testsupport::requireLabel("database");
        if (!pgTried_) {
            pgTried_ = true;
            pg_ = std::make_unique<radtest::PostgresCluster>("core");
            if (pg_->start()) {
                pg_->addDsn(sqlite_.ini(), "radtest_pg");
                std::atexit([] { get().pg_->stop(); });
            } else {
                pgError_ = pg_->error();
            }
        }
        return pgError_.empty();
    }
    const std::string& pgError() const { return pgError_; }
    std::string pgUser() const { return pg_ ? pg_->user() : ""; }
    // Runs fill once per store (tests share the data, so each uses its own subscribers).
    template <class F>
    void once(const std::string& what, F fill) {
        if (filled_.insert(what).second) fill();
    }

private:
    SharedStores() : sqlite_("core-shared") {}
    radtest::SqliteDatabase sqlite_;
    std::unique_ptr<radtest::PostgresCluster> pg_;
    bool pgTried_ = false;
    std::string pgError_;
    std::set<std::string> filled_;
};

// A test's raddb directory and configuration, and the daemon running on it.
class Daemon {
public:
    explicit Daemon(const std::string& tag)
        : dir_(radtest::makeTempDir(tag)), raddb_(dir_ + "/raddb") {
        std::filesystem::create_directories(raddb_);
        std::filesystem::copy_file(std::string(RAD_SOURCE_DIR) + "/raddb/dictionary",
                                   raddb_ + "/dictionary");
        clients("127.0.0.1   localhost   0   loopback   xyzzy5461   Y   Y   0\n");
        authattributes("");
        proxylist("");
        set("port", "0");
        set("ip-address", "127.0.0.1");
        set("daemon", "yes");
        set("detach", "FALSE");
        set("kids", "2");
        set("spawn-delay", "0");
        set("error-delay", "0");
        set("pid-path", dir_);
        set("log-file", dir_ + "/server.log");
        set("debug-level", "1");
        set("nls-log-file", dir_ + "/catalogue.log");
        set("raddb-directory", raddb_);
        set("accounting-log-file", dir_ + "/accounting.log");
        set("default-realm", "LOCAL");
        set("encrypt", "no");
        set("trace-reply", "yes");
    }
    ~Daemon() {
        stop();
        std::error_code ec;
        if (!getenv("RAD_KEEP_TMP")) std::filesystem::remove_all(dir_, ec);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    void clients(const std::string& text) { writeFile(raddb_ + "/clients", text); }
    void authattributes(const std::string& text) { writeFile(raddb_ + "/authattributes", text); }
    void proxylist(const std::string& text) { writeFile(raddb_ + "/proxylist", text); }
    void set(const std::string& key, const std::string& value) { config_[key] = value; }

    // A users file (Berkeley DB hash) from key/value pairs, made with db5.3_load.
    void usersFile(const std::vector<std::pair<std::string, std::string>>& records) {
        std::string text;
        for (auto& [k, v] : records) text += k + "\n" + v + "\n";
        writeFile(dir_ + "/users.txt", text);
        std::filesystem::remove(raddb_ + "/users.db");
        if (runCommand({"db5.3_load", "-T", "-t", "hash", "-f", dir_ + "/users.txt",
                        raddb_ + "/users.db"}) != 0)
            throw std::runtime_error("db5.3_load failed");
        set("database", "BerkeleyDB");
        set("users-db-file", "users.db");
    }

    // Starts radiusd and waits until it answers; false when it did not come up.
    bool start() {
        port_ = freeUdpPort();
        set("port", std::to_string(port_));
        testsupport::requireLabel("daemon");
        writeConfig();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) execDaemon();
        // Ready when a probe from a known client (an unknown user) is answered.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
            Datagram probe;
            probe.id = uint8_t(i);
            probe.attr(1, "readiness-probe").password("x", secret_);
            if (answers(port_, probe.bytes(), 100,
                        probeFrom_.empty() ? nullptr : probeFrom_.c_str()))
                return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // SIGTERM, and SIGKILL when the daemon is still there after grace; false when it needed that.
    bool stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
        if (pid_ <= 0) return true;
        kill(pid_, SIGTERM);
        const auto step = std::chrono::milliseconds(5);
        for (auto waited = std::chrono::milliseconds(0); waited < grace; waited += step) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(step);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }

    // Runs radiusd as configured until it exits by itself (at most timeoutMs, then it is
    // killed); gives its exit status, or -1 when it had to be killed.
    int runToExit(int timeoutMs = 20000) {
        testsupport::requireLabel("daemon");
        writeConfig();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) execDaemon();
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    // In the foreground process only (no socket): the start-up hook's code.
    int runSingle() {
        set("daemon", "no");
        return runToExit();
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }
    const std::string& raddb() const { return raddb_; }
    std::string serverLog() const { return readFile(dir_ + "/server.log"); }
    std::string catalogueLog() const { return readFile(dir_ + "/catalogue.log"); }
    void secret(const std::string& s) { secret_ = s; }
    // The loopback address the readiness probe is sent from (a client of the clients file).
    void probeFrom(const std::string& address) { probeFrom_ = address; }
    // A descriptor for the daemon's standard output and error in place of stdout.log; the
    // caller keeps it open until start() or runToExit() has returned.
    void output(int fd) { output_ = fd; }

    // radclient with the attribute list; gives its output (stdout and stderr).
    std::string radclient(const std::string& attributes, const std::string& secret,
                          const char* kind = "auth") {
        writeFile(dir_ + "/radclient.in", attributes + "\n");
        const std::string out = dir_ + "/radclient.out";
        std::filesystem::remove(out);
        runCommand({"radclient", "-x", "-r", "1", "-t", "2", "-f", dir_ + "/radclient.in",
                    "127.0.0.1:" + std::to_string(port_), kind, secret},
                   out);
        return readFile(out);
    }

    // pyrad as the client (see kPyradClient).
    std::string pyrad(const std::string& secret, const std::string& user,
                      const std::string& password, const std::string& mode,
                      const std::vector<std::string>& extra = {}) {
        if (!std::filesystem::exists(dir_ + "/pyrad.dict")) {
            writeFile(dir_ + "/pyrad.dict", kPyradDictionary);
            writeFile(dir_ + "/pyrad_client.py", kPyradClient);
        }
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         dir_ + "/pyrad_client.py",
                                         dir_ + "/pyrad.dict",
                                         std::to_string(port_),
                                         secret,
                                         user,
                                         password,
                                         mode};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const std::string out = dir_ + "/pyrad.out";
        std::filesystem::remove(out);
        runCommand(argv, out);
        return readFile(out);
    }

private:
    void writeConfig() {
        std::string cf;
        for (auto& [k, v] : config_) cf += k + ": \"" + v + "\"\n";
        writeFile(dir_ + "/radiusd.cf", cf);
    }
    [[noreturn]] void execDaemon() {
        setenv("ZAD_MASTER_CF", "/dev/null", 1);
        setenv("ZAD_MASTER_DEFAULTS", "/dev/null", 1);
        const int out = output_ >= 0 ? output_
                                     : open((dir_ + "/stdout.log").c_str(),
                                            O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl(radiusdPath().c_str(), "radiusd", ("--config-file=" + dir_ + "/radiusd.cf").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }

    std::string dir_, raddb_;
    std::map<std::string, std::string> config_;
    int port_ = -1;
    pid_t pid_ = -1;
    std::string secret_ = "xyzzy5461";
    std::string probeFrom_;
    int output_ = -1;
};

// The live serving processes of a supervisor: its children, as the kernel lists them (or, on
// a kernel without that list, as the processes' parent fields say), less those that ended.
inline std::set<pid_t> childrenOf(pid_t supervisor) {
    const auto state = [](const std::string& pid, long* ppid) {
        const std::string stat = readFile("/proc/" + pid + "/stat");
        const size_t close = stat.rfind(')');  // the command name may hold blanks
        if (close == std::string::npos) return 'Z';
        std::istringstream f(stat.substr(close + 1));
        char s = 'Z';
        f >> s >> *ppid;
        return s;
    };
    std::set<pid_t> out;
    long ppid = 0;
    const std::string list =
        "/proc/" + std::to_string(supervisor) + "/task/" + std::to_string(supervisor) + "/children";
    if (std::filesystem::exists(list)) {
        std::istringstream in(readFile(list));
        for (long p; in >> p;)
            if (state(std::to_string(p), &ppid) != 'Z') out.insert(pid_t(p));
        return out;
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (state(name, &ppid) != 'Z' && ppid == supervisor) out.insert(pid_t(std::stol(name)));
    }
    return out;
}

// `wanted` serving processes have each read their files and wait for a datagram.
inline bool childrenWaiting(pid_t supervisor, size_t wanted) {
    const std::set<pid_t> children = childrenOf(supervisor);
    if (children.size() != wanted) return false;
    for (pid_t child : children)
        if (readFile("/proc/" + std::to_string(child) + "/cmdline").find("waiting for packet") ==
            std::string::npos)
            return false;
    return true;
}

// As childrenWaiting, and none of them is one of `before`: a reload has replaced them all.
inline bool childrenReplaced(pid_t supervisor, const std::set<pid_t>& before, size_t wanted) {
    for (pid_t child : childrenOf(supervisor))
        if (before.count(child)) return false;
    return childrenWaiting(supervisor, wanted);
}

}  // namespace coretest

#endif
