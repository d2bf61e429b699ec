// The serving process as accounting sees it, built for one test: the globals (storage on a
// real database through ODBC, clients, proxy list, logs in files of the test) and
// Accounting-Requests signed as a NAS signs them (RFC 2866).
#ifndef TESTS_CORE_ACCOUNTING_SUPPORT_H
#define TESTS_CORE_ACCOUNTING_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Accounting.h"
#include "ClientEntry.h"
#include "Clients.h"
#include "FLog.h"
#include "FileDictionary.h"
#include "Globals.h"
#include "IPAllocate.h"
#include "ProxyList.h"
#include "RadiusPacket.h"
#include "RadiusStorage.h"
#include "RadiusUser.h"
#include "ServerHooks.h"
#include "UDPServerMgr.h"
#include "core_support.h"
#include "odbc_fixture.h"

namespace accttest {

constexpr const char* kSecret = "xyzzy5461";
constexpr const char* kNasIp = "192.0.2.7";  // the NAS client of every test
constexpr const char* kNasId = "edge-7";
constexpr const char* kOtherNasIp = "203.0.113.9";  // a second NAS
constexpr const char* kOtherNasId = "core-9";

// Client table held only in memory: load() reports success without reading anything, so the only
// entries are those put in through add.
class MemClients : public Clients {
public:
    MemClients() : Clients(std::cerr) {}
    int load() override { return 1; }
    // Every entry gets the given address, NAS identifier and secret; the remaining constructor
    // arguments are the same for each client.
    void add(const char* address, const char* nasId, const char* secret) {
        entries.insert(
            new ClientEntry(address, nasId, RWTime(), "nas", secret, 'Y', 'Y', 0, RWTime(), 'L'));
    }
};

// Proxy table held only in memory, filled only through add; load() reads nothing.
class MemProxyList : public ProxyList {
public:
    MemProxyList() : ProxyList(std::cerr) {}
    int load() override { return 1; }
    void add(const char* realm, const char* address, uint16_t acctPort, const char* secret) {
        // Only the accounting port varies; the authentication port is always 1812.
        entries.insert(new ProxyListEntry(realm, address, 1812, acctPort, secret));
    }
};

// An Accounting-Request as a NAS builds it: the Request Authenticator is MD5 over the packet
// with 16 zero octets in its place, followed by the secret.
inline std::string signedRequest(coretest::Datagram d, const std::string& secret = kSecret) {
    // Code 4 is Accounting-Request. The authenticator is zeroed before serialising so the hash
    // covers the packet with 16 zero octets in that field.
    d.code = 4;
    d.authenticator = std::string(16, '\0');
    std::string bytes = d.bytes();
    // The authenticator occupies octets 4 to 19, after the code, the identifier and the two-octet
    // length. The MD5 of the zeroed packet followed by the secret replaces it.
    bytes.replace(4, 16, coretest::md5(bytes + secret));
    return bytes;
}

// The attributes of a usual request of one NAS port.
inline coretest::Datagram accounting(uint32_t status, const std::string& user = "alice",
                                     const std::string& session = "S-0001", uint8_t id = 7) {
    // An empty user or session leaves that attribute out, and status 0 leaves out
    // Acct-Status-Type. The NAS address, port 7 and the framed address are always present.
    coretest::Datagram d;
    d.id = id;
    if (!user.empty()) d.attr(RAD_USER_NAME, user);
    d.attrIp(RAD_NAS_IP_ADDRESS, kNasIp).attrInt(RAD_NAS_PORT, 7);
    if (!session.empty()) d.attr(RAD_ACCT_SESSION_ID, session);
    d.attrIp(RAD_FRAMED_ADDRESS, "198.51.100.23");
    if (status) d.attrInt(RAD_ACCT_STATUS_TYPE, status);
    return d;
}

// The database behind rs: SQLite, or a private PostgreSQL cluster.
class Database {
public:
    // SQLite never sets error_, so it is always ready. For PostgreSQL a failed start keeps the
    // error and leaves dsn_ and user_ empty.
    explicit Database(bool postgres) : postgres_(postgres) {
        if (!postgres) {
            sqlite_ = std::make_unique<radtest::SqliteDatabase>("acct");
            dsn_ = sqlite_->dsn();
            return;
        }
        pg_ = std::make_unique<radtest::PostgresDatabase>("acct");
        if (!pg_->start()) {
            error_ = pg_->error();
            return;
        }
        dsn_ = pg_->dsn();
        user_ = pg_->user();
    }
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& dsn() const { return dsn_; }
    const std::string& user() const { return user_; }
    bool postgres() const { return postgres_; }
    // The SQLite database's file and its sources (empty and null on PostgreSQL).
    std::string file() const { return sqlite_ ? sqlite_->file() : std::string(); }
    radtest::OdbcIni* ini() { return sqlite_ ? &sqlite_->ini() : nullptr; }
    // The ODBC session is opened on first use with dsn_ and user_ and is then reused by every
    // later query.
    radtest::OdbcSession& sql() {
        if (!session_) session_ = std::make_unique<radtest::OdbcSession>(dsn_, user_);
        return *session_;
    }

private:
    bool postgres_;
    std::unique_ptr<radtest::SqliteDatabase> sqlite_;
    std::unique_ptr<radtest::PostgresDatabase> pg_;
    std::unique_ptr<radtest::OdbcSession> session_;
    std::string dsn_, user_, error_;
};

// The globals of a serving process, pointed at files and a database of this test; restored
// when the test ends.
class Process {
public:
    explicit Process(bool postgres = false)
        : dir_(radtest::makeTempDir("acctproc")), db_(postgres) {
        // As in main: the configuration handle is the server manager's.
        savedResources_ = ar;
        ar = server().Resources();
        // ar is the resources of the single static server manager, so the defaults are registered
        // once per program, not once per Process.
        static bool registered = false;
        if (!registered) {
            registerRadiusDefaults(ar);
            registered = true;
        }
        // The dictionary is loaded by the first Process and kept for the whole program; the
        // destructor never frees it.
        if (!dictionary) {
            dictionary =
                new FileDictionary(std::string(RAD_SOURCE_DIR) + "/raddb/dictionary", std::cerr);
            dictionary->load();
        }
        serverStream_.manage(
            new FLog(1, serverLogPath().c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
        // The previous error stream is saved so the destructor can put it back.
        savedErrlog_ = errlog;
        errlog = &serverStream_;
        ml.openLogfile(catalogueLogPath().c_str());
        // Clearing the sink lists first drops any sink an earlier test or Process left, so the
        // accounting log writes only to this test's file.
        acctlog.resetLogLists();
        acctlog.manage(
            new FLog(1, accountingLogPath().c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));

        // The global client and proxy tables are swapped for the in-memory ones; the destructor
        // restores the saved pointers.
        savedClients_ = clients;
        savedProxies_ = proxylist;
        clientTable_.add(kNasIp, kNasId, kSecret);
        clientTable_.add(kOtherNasIp, kOtherNasId, "other-secret");
        clientTable_.add("127.0.0.1", "", kSecret);
        clients = &clientTable_;
        proxylist = &proxyTable_;

        set("database", "sqv");
        set("db-service", db_.dsn());
        set("db-username", db_.user());
        set("db-password", "");
        set("encrypt", "no");
        set("default-realm", "LOCAL");
        set("vas-username-prefix", "_ORDER");
        set("record-sessions", "yes");
        set("record-usage-to-db", "yes");
        set("create-Active-Session-with-Access", "no");
        set("allocate-ip-addresses", "no");
        set("log-proxy-accounting", "yes");
        // No exit library or function is named at any of the four accounting points, so no exit
        // runs unless a test sets one.
        for (const char* point : {"pre-acct", "proxy-acct", "acct-start", "acct-stop"}) {
            set(std::string(point) + "-exit-dll-name", "");
            set(std::string(point) + "-exit-function-name", "");
        }
        // Storage is initialised only on a ready database; otherwise tests see ready() false and
        // stop. Subscriber 1001 (ALICE, realm LOCAL, parent 900) is the user the usage-row tests
        // expect.
        if (db_.ready()) {
            rs.FreeHandles();
            rs.Initialize(ar, serverStream_);
            subscriber("1001", "ALICE", "LOCAL", "900");
        }
    }
    // Undoes the constructor's global changes. alloc is deleted and nulled so a later Process
    // never inherits an allocator. The temporary directory is kept only when RAD_KEEP_TMP is set.
    ~Process() {
        rs.FreeHandles();
        ar = savedResources_;
        errlog = savedErrlog_;
        clients = savedClients_;
        proxylist = savedProxies_;
        acctlog.resetLogLists();
        ml.closeLogfile();
        delete alloc;
        alloc = nullptr;
        std::error_code ec;
        if (!getenv("RAD_KEEP_TMP")) std::filesystem::remove_all(dir_, ec);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool ready() const { return db_.ready(); }
    const std::string& error() const { return db_.error(); }
    Database& db() { return db_; }
    MemClients& clientTable() { return clientTable_; }
    MemProxyList& proxyTable() { return proxyTable_; }

    // Each call writes one resource and then reloads all settings, so the new value applies to the
    // next request processed.
    void set(const std::string& key, const std::string& value) {
        ar.getManager().setResourceInt(key.c_str(), lispObject(value.c_str()), 0);
        loadSettings();
    }

    // A subscriber with a parent, so usage rows can be written for it.
    void subscriber(const std::string& userId, const std::string& name, const std::string& realm,
                    const std::string& parentId) {
        // A missing realm is inserted with id "R" followed by its name. An empty parentId is
        // stored as NULL.
        auto& s = db_.sql();
        auto realmRows = s.query("SELECT REALM_ID FROM QXREALM WHERE REALM_NAME = ?",
                                 {radtest::SqlParam::text(realm)});
        std::string realmId = "R" + realm;
        if (realmRows.empty())
            s.exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES (?, ?)",
                   {radtest::SqlParam::text(realmId), radtest::SqlParam::text(realm)});
        s.exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES (?, ?, ?, '', 0, 0, 'N')",
            {radtest::SqlParam::text(userId), radtest::SqlParam::text(name),
             radtest::SqlParam::text(realmId)});
        s.exec("INSERT INTO QXSUBSCRIBER (USER_ID, PARENT_ID) VALUES (?, ?)",
               {radtest::SqlParam::text(userId),
                parentId.empty() ? radtest::SqlParam::null() : radtest::SqlParam::text(parentId)});
    }

    std::string serverLogPath() const { return dir_ + "/server.log"; }
    std::string catalogueLogPath() const { return dir_ + "/catalogue.log"; }
    std::string accountingLogPath() const { return dir_ + "/accounting.log"; }
    std::string serverLog() const { return radtest::readFile(serverLogPath()); }
    std::string catalogueLog() const { return radtest::readFile(catalogueLogPath()); }
    std::string accountingLog() const { return radtest::readFile(accountingLogPath()); }
    const std::string& dir() const { return dir_; }

    // Decodes a datagram as the dispatcher does and hands it to accounting. The reply's
    // octets after encoding, or nothing.
    struct Outcome {
        bool answered = false;
        uint32_t code = 0;
        char identifier = 0;
        std::string authenticator;  // the reply's field before signing
        sockaddr_in from{};
    };
    // The datagram is copied into a writable buffer for RadiusPacket and decoded with the loaded
    // dictionary. The sender address (port 1646) selects the client entry by its host-order
    // address, which may be null for an unknown sender.
    Outcome process(const std::string& datagram, const char* sender = kNasIp) {
        std::vector<char> bytes(datagram.begin(), datagram.end());
        auto request = std::make_unique<RadiusPacket>(bytes.data(), uint32_t(bytes.size()), 0, 0);
        request->unpackAttributes(*dictionary, serverStream_, 0);
        Outcome out;
        out.from.sin_family = AF_INET;
        inet_pton(AF_INET, sender, &out.from.sin_addr);
        out.from.sin_port = htons(1646);
        const ClientEntry* client = clients->findByAddress(ntohl(out.from.sin_addr.s_addr));
        const std::unique_ptr<RadiusPacket> reply =
            processAccountingRequest(server(), request, socket_, client, &out.from);
        // A null reply leaves answered false and the other fields at their defaults. The
        // authenticator is copied as the reply carries it before signing.
        if (reply) {
            out.answered = true;
            out.code = reply->getCode();
            out.identifier = reply->getIdentifier();
            out.authenticator.assign(reply->getAuthenticator(), 16);
        }
        return out;
    }

    // One server manager for the whole program, built on first call; every Process points ar at
    // its resources.
    static UDPServerMgr& server() {
        static UDPServerMgr s("radiusd", "radiusd-session", 0);
        return s;
    }
    // socket_ stays -1 unless a test supplies a real socket, as the proxy test does so the
    // forwarded request can be sent.
    void useSocket(int fd) { socket_ = fd; }

private:
    std::string dir_;
    Database db_;
    logstream serverStream_;
    logstream* savedErrlog_ = nullptr;
    ApplicationResource savedResources_;
    Clients* savedClients_ = nullptr;
    ProxyList* savedProxies_ = nullptr;
    MemClients clientTable_;
    MemProxyList proxyTable_;
    int socket_ = -1;
};

using testsupport::countOf;
using testsupport::lines;

// A stand-in IP-allocation server on a loopback port: records each request line it gets
// (connections closed by the client without a line record nothing).
class AllocationServer {
public:
    // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads.
    // The serving thread starts only after port_ is known.
    AllocationServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("allocation server: cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve notices stop_ within one 20 ms poll timeout, so the join returns promptly.
    ~AllocationServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // The lines received so far, after waiting up to a second for at least n of them.
    std::vector<std::string> received(size_t n) {
        // Up to 100 checks 10 ms apart, about one second. The copy returned may hold fewer than n
        // lines if fewer arrived.
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> g(m_);
                if (lines_.size() >= n) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }

private:
    // Connections are taken one at a time. All bytes of one connection, read until the peer closes
    // or 100 polls of 20 ms pass, become a single entry.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string got;
            char buf[512];
            for (int i = 0; i < 100; ++i) {
                pollfd q{c, POLLIN, 0};
                // A poll timeout only uses up one of the 100 tries, so a connection that sends
                // nothing is held for about two seconds.
                if (poll(&q, 1, 20) <= 0) continue;
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, size_t(n));
            }
            close(c);
            if (!got.empty()) {
                std::lock_guard<std::mutex> g(m_);
                lines_.push_back(got);
            }
        }
    }
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards lines_, which the serving thread appends to and received copies.
    std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace accttest

#endif
