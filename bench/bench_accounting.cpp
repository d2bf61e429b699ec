// Accounting-Request Start/Stop pairs through processAccountingRequest, with session rows and
// a usage row per pair, on SQLite and on a private PostgreSQL cluster (see README.md).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

// The source tree, for the schema and the dictionary.
static const std::string kSourceDir =
    std::filesystem::path(__FILE__).parent_path().parent_path().string();
#ifndef RAD_SOURCE_DIR
#define RAD_SOURCE_DIR kSourceDir
#endif
#include "../tests/support/odbc_fixture.h"
#include "Accounting.h"
#include "ClientEntry.h"
#include "Clients.h"
#include "FLog.h"
#include "FileDictionary.h"
#include "Globals.h"
#include "RadiusPacket.h"
#include "RadiusStorage.h"
#include "ServerHooks.h"
#include "UDPServerMgr.h"

namespace {

constexpr const char* kSecret = "xyzzy5461";

class BenchClients : public Clients {
public:
    BenchClients() : Clients(std::cerr) {
        entries.insert(new ClientEntry("192.0.2.7", "edge-7", RWTime(), "nas", kSecret, 'Y', 'Y', 0,
                                       RWTime(), 'L'));
    }
    int load() override { return 1; }
};

class BenchProxies : public ProxyList {
public:
    BenchProxies() : ProxyList(std::cerr) {}
    int load() override { return 1; }
};

void attr(std::string& a, uint8_t type, const std::string& value) {
    a += char(type);
    a += char(value.size() + 2);
    a += value;
}
void attrInt(std::string& a, uint8_t type, uint32_t v) {
    attr(a, type, std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)});
}

// A signed Accounting-Request of the port's session.
std::string request(uint32_t status, int session, uint8_t id) {
    std::string a;
    attr(a, RAD_USER_NAME, "alice");
    attr(a, RAD_NAS_IP_ADDRESS, std::string("\xC0\x00\x02\x07", 4));
    attrInt(a, RAD_NAS_PORT, uint32_t(session % 1000));
    attr(a, RAD_ACCT_SESSION_ID, "S-" + std::to_string(session));
    attr(a, RAD_FRAMED_ADDRESS, std::string("\xC6\x33\x64\x17", 4));
    attrInt(a, RAD_ACCT_STATUS_TYPE, status);
    if (status == 2) {
        attrInt(a, RAD_ACCT_SESSION_TIME, 3600);
        attrInt(a, RAD_ACCT_INPUT_OCTETS, 123456789);
        attrInt(a, RAD_ACCT_OUTPUT_OCTETS, 987654321);
        attrInt(a, RAD_ACCT_INPUT_PACKETS, 1000);
        attrInt(a, RAD_ACCT_OUTPUT_PACKETS, 2000);
    }
    std::string p;
    p += char(RAD_ACCOUNTING_REQUEST);
    p += char(id);
    p += char((a.size() + 20) >> 8);
    p += char(a.size() + 20);
    p += std::string(16, '\0');
    p += a;
    std::string signedBytes = p + kSecret;
    char digest[16];
    md5_calc(digest, signedBytes.data(), signedBytes.size());
    p.replace(4, 16, digest, 16);
    return p;
}

// The globals of one serving process on a database.
class Serving {
public:
    Serving(const std::string& dsn, const std::string& user)
        : dir_(radtest::makeTempDir("bench-acct")) {
        static UDPServerMgr server("radiusd", "radiusd-session", 0);
        server_ = &server;
        ar = server.Resources();
        static bool registered = false;
        if (!registered) {
            registerRadiusDefaults(ar);
            registered = true;
        }
        if (!dictionary) {
            dictionary = new FileDictionary(radtest::sourceDir() + "/raddb/dictionary", std::cerr);
            dictionary->load();
        }
        serverStream_.manage(new FLog(1, (dir_ + "/server.log").c_str(), 0, 1000, std::ios::app,
                                      0644, -1, -1, 0, 0));
        errlog = &serverStream_;
        ml.openLogfile((dir_ + "/catalogue.log").c_str());
        acctlog.resetLogLists();
        acctlog.manage(new FLog(1, (dir_ + "/accounting.log").c_str(), 0, 1000, std::ios::app, 0644,
                                -1, -1, 0, 0));
        clients = &clients_;
        proxylist = &proxies_;
        for (auto [k, v] : {std::pair<const char*, std::string>{"database", "sqv"},
                            {"db-service", dsn},
                            {"db-username", user},
                            {"encrypt", "no"},
                            {"default-realm", "LOCAL"},
                            {"vas-username-prefix", "_ORDER"},
                            {"record-sessions", "yes"},
                            {"record-usage-to-db", "yes"}})
            ar.getManager().setResourceInt(k, lispObject(v.c_str()), 0);
        loadSettings();
        rs.FreeHandles();
        rs.Initialize(ar, serverStream_);
    }
    ~Serving() {
        rs.FreeHandles();
        acctlog.resetLogLists();
        errlog = nullptr;
        clients = nullptr;
        proxylist = nullptr;
        std::filesystem::remove_all(dir_);
    }

    bool process(const std::string& datagram) {
        std::vector<char> bytes(datagram.begin(), datagram.end());
        auto req = std::make_unique<RadiusPacket>(bytes.data(), uint32_t(bytes.size()), 0, 0);
        req->unpackAttributes(*dictionary, serverStream_, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0xC0000207u);
        return processAccountingRequest(*server_, req, -1, clients->findByAddress(0xC0000207u),
                                        &from) != nullptr;
    }

private:
    std::string dir_;
    UDPServerMgr* server_ = nullptr;
    logstream serverStream_;
    BenchClients clients_;
    BenchProxies proxies_;
};

void fill(radtest::OdbcSession& s) {
    s.exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL')");
    s.exec(
        "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
        "NUM_CONCURRENT_SESSIONS, USE_AUTH_ATTR) VALUES ('1001', 'ALICE', '1', '', 0, 0, 'N')");
    s.exec("INSERT INTO QXSUBSCRIBER (USER_ID, PARENT_ID) VALUES ('1001', '900')");
}

void runPairs(benchmark::State& state, Serving& serving) {
    int session = 0;
    for (auto _ : state) {
        ++session;
        const bool a = serving.process(request(1, session, uint8_t(session)));
        const bool b = serving.process(request(2, session, uint8_t(session + 1)));
        if (!a || !b) {
            state.SkipWithError("a request was not answered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("Start/Stop pairs");
}

void BM_StartStopPair_SQLite(benchmark::State& state) {
    radtest::SqliteDatabase db("bench-acct-sqlite");
    {
        radtest::OdbcSession s(db.dsn());
        fill(s);
    }
    Serving serving(db.dsn(), "");
    runPairs(state, serving);
}

void BM_StartStopPair_PostgreSQL(benchmark::State& state) {
    radtest::PostgresCluster pg("bench-acct");
    if (!pg.start()) {
        state.SkipWithError(("PostgreSQL: " + pg.error()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    radtest::OdbcIni ini;
    const std::string dsn = pg.addDsn(ini);
    {
        radtest::OdbcSession s(dsn, pg.user());
        fill(s);
    }
    {
        Serving serving(dsn, pg.user());
        runPairs(state, serving);
    }
}

}  // namespace

BENCHMARK(BM_StartStopPair_SQLite)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_StartStopPair_PostgreSQL)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
