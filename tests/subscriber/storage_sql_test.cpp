// The SQL store against real databases: SQLite through its ODBC driver, and PostgreSQL in a
// private cluster that each test starts and stops.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <iomanip>

#include "RadiusStorage.h"
#include "RadiusUser.h"
#include "StoreWriteQueue.h"
#include "subscriber_fixture.h"

using radtest::SqlParam;

namespace {

// Two lower-case hex digits per byte, the form that openssl takes for -K.
std::string hex(const unsigned char* p, size_t n) {
    std::ostringstream os;
    for (size_t i = 0; i < n; ++i) os << std::hex << std::setw(2) << std::setfill('0') << int(p[i]);
    return os.str();
}

// The stored form of a password: DES-ECB under the user id's key, by an independent tool.
std::string encryptWithOpenssl(const std::string& dir, const std::string& userId,
                               std::string clear) {
    // Only the key derivation is shared with the code under test; the openssl command does the
    // encryption, so the stored bytes do not depend on the storage's own cipher code.
    unsigned char key[8];
    digits2key(key, userId.c_str());
    // Pads with NULs to a multiple of 8 bytes, because -nopad needs whole blocks: 9 bytes become
    // 16, 8 stay 8, and an empty text stays empty.
    clear.resize((clear.size() + 7) / 8 * 8, '\0');
    radtest::writeFile(dir + "/clear.bin", clear);
    // DES comes from OpenSSL's legacy provider; the default provider is loaded alongside it.
    int rc = radtest::runCommand({"openssl", "enc", "-des-ecb", "-nopad", "-provider", "legacy",
                                  "-provider", "default", "-K", hex(key, 8), "-in",
                                  dir + "/clear.bin", "-out", dir + "/cipher.bin"},
                                 dir + "/openssl.log");
    // A failure throws with openssl's own output attached.
    if (rc != 0)
        throw std::runtime_error("openssl failed: " + radtest::readFile(dir + "/openssl.log"));
    return radtest::readFile(dir + "/cipher.bin");
}

using Lookup = subtest::UserLookup;

// The results of one order lookup. Each field starts at a marked value (rc -9, user id -1, hurl
// unset, use ?), so a field the lookup leaves untouched shows up in a failure.
struct VasLookup {
    int rc = -9;
    RWCString user, password, userId = "-1", deal, hurl = "unset";
    char use = '?';
};

RAD_SUITE_LABELS(StorageTest, "database");

// Runs each test against SQLite and PostgreSQL, named by the parameter. The fixture keeps its own
// ODBC session db_ for seeding and checking rows, apart from the storage's connection.
class StorageTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgres") {
            // Skipped where PostgreSQL cannot run; otherwise the private cluster must start or the
            // test fails.
            if (radtest::postgresExcused()) GTEST_SKIP() << "PostgreSQL is not available here";
            pg_ = std::make_unique<radtest::PostgresDatabase>("storage");
            ASSERT_TRUE(pg_->start()) << pg_->error();
            dsn_ = pg_->dsn();
            // SQLite needs no user, so user_ stays empty for it.
            user_ = pg_->user();
        } else {
            sqlite_ = std::make_unique<radtest::SqliteDatabase>("storage");
            dsn_ = sqlite_->dsn();
        }
        db_ = std::make_unique<radtest::OdbcSession>(dsn_, user_, "");
        // Rows go in before any storage exists; each test then builds its storage with storage().
        seed();
    }
    void TearDown() override {
        // The storage's connection and the test session are closed before the PostgreSQL cluster
        // is stopped.
        rs_.reset();
        db_.reset();
        pg_.reset();
    }

    // Realms 1 WEST and 2 EAST. Deal D1 has '40' and 'B', and D2 is all NULL. BOB (1001) is
    // active, ANNE (1002) has status 1, and NULLY (1003) has only the required columns. Subscriber
    // 1001 has parent 900, and 1003 a NULL parent. Orders O1 to O4 are BOB's with deal D1: O1 has
    // state 3 and C, O2 and O3 have states 4 and 5, and O4 has status P. O5 is NULLY's, with state
    // 3 and C, deal D2 and a NULL hurl.
    void seed() {
        db_->exec("INSERT INTO QXREALM VALUES ('1', 'WEST')");
        db_->exec("INSERT INTO QXREALM VALUES ('2', 'EAST')");
        db_->exec("INSERT INTO QXDEALS VALUES ('D1', '40', 'B')");
        db_->exec("INSERT INTO QXDEALS VALUES ('D2', NULL, NULL)");
        addUser("1001", "BOB", "1", SqlParam::binary("secret"), 0, "10", 2, "40", "D");
        addUser("1002", "ANNE", "1", SqlParam::binary("x"), 1, "11", 1, "", "N");
        // Only what the schema requires: an empty password, active; every other column NULL.
        db_->exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS) "
            "VALUES ('1003', 'NULLY', '1', ?, 0)",
            {SqlParam::binary("")});
        db_->exec("INSERT INTO QXSUBSCRIBER VALUES ('1001', '900')");
        db_->exec("INSERT INTO QXSUBSCRIBER VALUES ('1003', NULL)");
        addOrder("O1", "1001", "D1", 3, "C", SqlParam::text("http://portal.example/o1"));
        addOrder("O2", "1001", "D1", 4, "C", SqlParam::text("h"));
        addOrder("O3", "1001", "D1", 5, "C", SqlParam::text("h"));
        addOrder("O4", "1001", "D1", 3, "P", SqlParam::text("h"));
        addOrder("O5", "1003", "D2", 3, "C", SqlParam::null());
    }
    void addUser(const std::string& id, const std::string& name, const std::string& realm,
                 SqlParam pw, int status, const std::string& attr, int sessions,
                 const std::string& deal, const std::string& use) {
        db_->exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "AUTH_ATTR_ID, "
            "NUM_CONCURRENT_SESSIONS, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR) VALUES (?, ?, ?, ?, ?, ?, "
            "?, ?, ?)",
            {SqlParam::text(id), SqlParam::text(name), SqlParam::text(realm), pw,
             SqlParam::integer(status), SqlParam::text(attr), SqlParam::integer(sessions),
             SqlParam::text(deal), SqlParam::text(use)});
    }
    void addOrder(const std::string& id, const std::string& user, const std::string& deal,
                  int state, const std::string& auth, SqlParam hurl) {
        db_->exec("INSERT INTO CUST_ORDER VALUES (?, ?, ?, ?, ?, ?)",
                  {SqlParam::text(id), SqlParam::text(user), SqlParam::text(deal),
                   SqlParam::integer(state), SqlParam::text(auth), hurl});
    }

    // The configuration every storage starts from: the sqv database on this test's DSN and user,
    // an empty password and no encryption; extra keys replace or add to these.
    std::map<std::string, std::string> keys(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> k = {{"database", "sqv"},
                                                {"db-service", dsn_},
                                                {"db-username", user_},
                                                {"db-password", ""},
                                                {"encrypt", "no"}};
        for (auto& [a, b] : extra) k[a] = b;
        return k;
    }
    // A storage initialised with the default keys plus extra.
    RadiusStorage& storage(std::map<std::string, std::string> extra = {}) {
        // Each call replaces res_ and rs_ and destroys the previous storage, so a reference from
        // an earlier call must not be used afterwards.
        res_ = subtest::makeConfig(keys(std::move(extra)));
        rs_ = std::make_unique<RadiusStorage>();
        // ASSERT cannot be used in a function that returns a value, so a failed Initialize is only
        // recorded, with the log, and the storage is still returned.
        EXPECT_EQ(rs_->Initialize(res_, log_.log), 1) << log_.text();
        return *rs_;
    }

    Lookup lookup(const char* user, const char* realm) {
        return subtest::lookupUser(*rs_, user, realm);
    }
    VasLookup vas(const char* order, const char* user = "_ORDERX") {
        VasLookup v;
        v.user = user;
        // The order's user name goes in and comes back kept or cleared; the lookup fills in the
        // other fields.
        v.rc = rs_->LookupVasUser(order, v.user, v.password, v.userId, v.deal, v.use, v.hurl);
        return v;
    }
    // Ordered by user and session id so that tests can index the rows.
    std::vector<radtest::SqlRow> sessions() {
        return db_->query(
            "SELECT USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP FROM ACTIVE_SESSION "
            "ORDER BY USER_ID, SESSION_ID");
    }

    std::unique_ptr<radtest::PostgresDatabase> pg_;
    std::unique_ptr<radtest::SqliteDatabase> sqlite_;
    std::string dsn_, user_;
    std::unique_ptr<radtest::OdbcSession> db_;
    ApplicationResource res_;
    subtest::CapturedLog log_;
    subtest::CapturedCatalogue cat_;
    std::unique_ptr<RadiusStorage> rs_;
};

TEST_P(StorageTest, LookupReadsTheRowAndTreatsNullsAsEmpty) {
    RadiusStorage& rs = storage();
    // The connect must be logged and catalogued; the catalogue text is expected with no blank
    // between "to" and the DSN.
    EXPECT_EQ(rs.isConnected(), 1);
    EXPECT_TRUE(log_.contains("Connected to " + dsn_));
    EXPECT_TRUE(cat_.contains("Connect to" + dsn_));
    EXPECT_NE(*rs.connectionHandle(), nullptr);

    Lookup bob = lookup("BOB", "WEST");
    EXPECT_EQ(bob.rc, 1);
    EXPECT_EQ(bob.user, "BOB");
    EXPECT_EQ(bob.password, "secret");
    EXPECT_EQ(bob.status, 0);
    EXPECT_EQ(bob.attr, "10");
    EXPECT_EQ(bob.sessions, 2);
    EXPECT_EQ(bob.userId, "1001");
    EXPECT_EQ(bob.realmId, "1");
    EXPECT_EQ(bob.deal, "40");
    // 'D' is BOB's own column; the order lookup below reports the deal's 'B' instead.
    EXPECT_EQ(bob.use, 'D');

    Lookup nully = lookup("NULLY", "WEST");
    EXPECT_EQ(nully.rc, 1);
    EXPECT_EQ(nully.user, "NULLY");
    EXPECT_EQ(nully.password, "");
    EXPECT_EQ(nully.status, 0);
    EXPECT_EQ(nully.attr, "");
    EXPECT_EQ(nully.sessions, 0);
    EXPECT_EQ(nully.userId, "1003");
    EXPECT_EQ(nully.deal, "");
    // A NULL USE_AUTH_ATTR comes back as a NUL character.
    EXPECT_EQ(nully.use, '\0');

    // Inactive, unknown, or known only in another realm: answered, not usable.
    for (auto [u, r] :
         {std::pair{"ANNE", "WEST"}, {"NOBODY", "WEST"}, {"BOB", "EAST"}, {"bob", "WEST"}}) {
        // Each of these still returns 1, with user and password emptied: ANNE is inactive, NOBODY
        // is unknown, BOB has no row in EAST, and lower-case bob matches no stored name.
        Lookup l = lookup(u, r);
        EXPECT_EQ(l.rc, 1) << u;
        EXPECT_EQ(l.user, "") << u;
        EXPECT_EQ(l.password, "") << u;
    }
    // Of these, only the unknown user's log line is checked.
    EXPECT_TRUE(log_.contains("Failure  Finding Fetch Data: NOBODY/WEST")) << log_.text();
}

TEST_P(StorageTest, OrdersAreAcceptedOnlyWhenCompleteAndNotFailedOrCancelled) {
    storage();
    VasLookup o1 = vas("O1");
    EXPECT_EQ(o1.rc, 1);
    EXPECT_EQ(o1.user, "_ORDERX");
    EXPECT_EQ(o1.userId, "1001");
    EXPECT_EQ(o1.password, "secret");
    // Deal and use come from D1, the order's deal row: '40' and 'B', while BOB's own use is 'D'.
    EXPECT_EQ(o1.deal, "40");
    EXPECT_EQ(o1.use, 'B');
    EXPECT_EQ(o1.hurl, "http://portal.example/o1");

    VasLookup o5 = vas("O5");  // NULL HURL_RADIUS, NULL deal columns, empty password
    EXPECT_EQ(o5.rc, 1);
    EXPECT_EQ(o5.user, "_ORDERX");
    EXPECT_EQ(o5.hurl, "");
    EXPECT_EQ(o5.deal, "");
    EXPECT_EQ(o5.password, "");

    // States 4 and 5, and status P, are refused. The user name is cleared but rc stays 1, and the
    // log gives the pair as state/status.
    for (auto [order, stateAndStatus] : {std::pair{"O2", "4/C"}, {"O3", "5/C"}, {"O4", "3/P"}}) {
        VasLookup v = vas(order);
        EXPECT_EQ(v.rc, 1);
        EXPECT_EQ(v.user, "") << order;
        EXPECT_EQ(v.password, "");
        EXPECT_TRUE(log_.contains(std::string("The order number is ") + order +
                                  " and the order state and authorization status are " +
                                  stateAndStatus))
            << log_.text();
    }
    EXPECT_TRUE(
        cat_.contains("Either the order's authorization status is not in the complete state"));

    // For an order that is not found, the catalogue names the order's user name.
    VasLookup missing = vas("O9", "_ORDERO9");
    EXPECT_EQ(missing.rc, 1);
    EXPECT_EQ(missing.user, "");
    EXPECT_TRUE(cat_.contains(
        "No data was found for the order associated with a value added service user _ORDERO9"))
        << cat_.text();
    // An order that is not there has no state to report.
    EXPECT_FALSE(log_.contains("The order number is O9")) << log_.text();

    // Through the subscriber record: the order login finds its subscriber.
    ApplicationResource res = subtest::makeConfig(keys({{"vas-username-prefix", "_order"}}));
    // A RadiusUser over the same storage, configured with a lower-case prefix: the order login
    // _orderO1 finds subscriber 1001.
    RadiusUser user(&res, &log_.log, rs_.get());
    user.setUsernameAndRealm("_orderO1@west");
    ASSERT_EQ(user.LookupUser(), 1);
    EXPECT_EQ(user.getUsername(), "_ORDERO1");
    EXPECT_EQ(user.getUserId(), "1001");
    EXPECT_EQ(user.getHurlRadius(), "http://portal.example/o1");
    // The realm id stays empty on the order path.
    EXPECT_EQ(user.getRealmId(), "");
}

TEST_P(StorageTest, StoredPasswordsDecryptToTheClearText) {
    std::string dir = radtest::makeTempDir("cipher");
    // User ids from 1 to 17 digits, and clear texts of 1, 7, 8, 9, 64, 127, 128 and 0 bytes,
    // around the 8-byte block edges.
    const std::pair<std::string, std::string> users[] = {
        {"7", "a"},
        {"123456789", "seven77"},
        {"1000000123456789", "exactly8"},
        {"91234567890123456", "nine char"},
        {"42", std::string(64, 'p')},
        {"4711", std::string(127, 'q')},
        {"99999999", std::string(128, 'r')},
        {"5", ""},
    };
    int n = 0;
    for (const auto& [id, clear] : users) {
        std::string name = "ENC" + std::to_string(n++);
        // An empty password is stored empty, not encrypted.
        SqlParam stored = clear.empty() ? SqlParam::binary("")
                                        : SqlParam::binary(encryptWithOpenssl(dir, id, clear));
        addUser(id, name, "2", stored, 0, "1", 1, "", "");
    }
    // Order O7 belongs to user 4711, so the order path must decrypt too.
    db_->exec("INSERT INTO CUST_ORDER VALUES ('O7', '4711', 'D1', 3, 'C', NULL)");
    // Encryption is switched on only here: this storage decrypts each stored password with the key
    // of its own user id.
    storage({{"encrypt", "yes"}});
    n = 0;
    for (const auto& [id, clear] : users) {
        std::string name = "ENC" + std::to_string(n++);
        Lookup l = lookup(name.c_str(), "EAST");
        EXPECT_EQ(l.rc, 1) << id;
        EXPECT_EQ(l.password, clear) << id;
        EXPECT_EQ(l.userId, id);
    }
    VasLookup v = vas("O7");
    EXPECT_EQ(v.rc, 1);
    EXPECT_EQ(v.password, std::string(127, 'q'));
    // A key from another user id does not give the clear text back.
    RWCString pw = encryptWithOpenssl(dir, "4711", "samepass");
    // Decrypting with a neighbouring id's key still succeeds as an operation, but it yields other
    // bytes.
    ASSERT_EQ(RadiusStorageTestAccess::decrypt(*rs_, "4712", pw), 1);
    EXPECT_NE(pw, "samepass");
    std::filesystem::remove_all(dir);
}

TEST_P(StorageTest, TruncatedColumnFailsTheLookup) {
    // 200 stored bytes do not fit the 128-byte column: the fetch reports information, which
    // fails the operation instead of handing out a cut password.
    addUser("1010", "LONGPW", "1", SqlParam::binary(std::string(200, 'z')), 0, "1", 1, "", "");
    storage();
    Lookup l = lookup("LONGPW", "WEST");
    // rc 0 marks a failed operation, unlike the not-found cases, which return 1 with an empty
    // user.
    EXPECT_EQ(l.rc, 0);
    EXPECT_TRUE(log_.contains("Error - SQL_SUCCESS_WITH_INFO Line Number ")) << log_.text();
    EXPECT_TRUE(log_.contains("Failure  Fetching user! LONGPW/WEST"));
    EXPECT_TRUE(cat_.contains("Error - SUCCESS_WITH_INFO"));
    EXPECT_TRUE(cat_.contains("Failure Fetching user!LONGPW/WEST"));
    EXPECT_EQ(lookup("BOB", "WEST").password, "secret");  // the connection is still good
}

TEST_P(StorageTest, ActiveSessionsReplaceStaleRowsOfThePortAndTheAddress) {
    RadiusStorage& rs = storage();
    // The arguments are user id, session id, NAS address, NAS port, framed address, user name and
    // realm name.
    rs.InsertActiveSession("1001", "s1", "192.0.2.7", 5, "198.51.100.3", "BOB", "WEST");
    auto rows = db_->query("SELECT USERNAME, REALM_NAME, SPEED, START_TIME FROM ACTIVE_SESSION");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "BOB");
    EXPECT_EQ(rows[0][1], "WEST");
    // SPEED defaults to 0.
    EXPECT_EQ(rows[0][2], "0");
    EXPECT_TRUE(rows[0][3].has_value());  // set by the database

    // Same port, new session: the old row goes. Same framed address on another NAS: goes too.
    rs.InsertActiveSession("1002", "s2", "192.0.2.8", 9, "198.51.100.4", "ANNE", "WEST");
    rs.InsertActiveSession("1001", "s3", "192.0.2.7", 5, "198.51.100.4", "BOB", "WEST");
    rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][3], "s3");

    // Placeholder addresses never delete other users' rows.
    rs.InsertActiveSession("2001", "u1", "192.0.2.9", 1, "unknown", "C1", "WEST");
    // u1 and u2 share the address unknown, and u3 and u4 the empty address, on different ports.
    // None removes another, which gives s3 plus four rows.
    rs.InsertActiveSession("2002", "u2", "192.0.2.9", 2, "unknown", "C2", "WEST");
    rs.InsertActiveSession("2003", "u3", "192.0.2.10", 1, "", "C3", "WEST");
    rs.InsertActiveSession("2004", "u4", "192.0.2.10", 2, "", "C4", "WEST");
    EXPECT_EQ(sessions().size(), 5u);

    // By session id and NAS: removes u1.
    rs.DeleteActiveSession("u1", "192.0.2.9");
    EXPECT_EQ(sessions().size(), 4u);
    // By NAS and port: removes u4, on port 2 of 192.0.2.10.
    rs.DeleteActiveSession(RWCString("192.0.2.10"), 2);
    EXPECT_EQ(sessions().size(), 3u);
    rs.DeleteAllNasSessions("192.0.2.7");
    rows = sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][3], "u2");
    EXPECT_EQ(rows[1][3], "u3");
}

TEST_P(StorageTest, DualSessionSettingKeepsEveryRow) {
    // With dual sessions allowed, a second session on the same port and address does not remove
    // the first.
    RadiusStorage& rs = storage({{"allow-ISDN-dual-session", "yes"}});
    rs.InsertActiveSession("1001", "s1", "192.0.2.7", 5, "198.51.100.3", "BOB", "WEST");
    rs.InsertActiveSession("1001", "s2", "192.0.2.7", 5, "198.51.100.3", "BOB", "WEST");
    EXPECT_EQ(sessions().size(), 2u);
}

TEST_P(StorageTest, ConcurrentSessionsAreCountedInRowOrder) {
    // Dual sessions are allowed so that BOB's two sessions on one NAS both stay.
    RadiusStorage& rs = storage({{"allow-ISDN-dual-session", "yes"}});
    rs.InsertActiveSession("1001", "a", "192.0.2.7", 1, "198.51.100.30", "BOB", "WEST");
    rs.InsertActiveSession("1001", "b", "192.0.2.7", 2, "198.51.100.10", "BOB", "WEST");
    rs.InsertActiveSession("1002", "c", "192.0.2.7", 3, "198.51.100.99", "ANNE", "WEST");
    rs.InsertActiveSession("1001", "d", "192.0.2.8", 1, "198.51.100.20", "BOB", "WEST");
    int count = -1;
    // Preset with a stale entry to show that the call replaces the list rather than appending to
    // it.
    RWCStringRWGOrderedVector ips = {"stale"};
    ASSERT_EQ(rs.FindConcurrentSessions("1001", count, ips), 1);
    EXPECT_EQ(count, 3);
    // The addresses come back in insertion order (30, 10, 20), not sorted; ANNE's session on port
    // 3 is not counted.
    EXPECT_EQ(ips, (RWCStringRWGOrderedVector{"198.51.100.30", "198.51.100.10", "198.51.100.20"}));
    // An unknown user is a success, with count 0 and an empty list.
    ASSERT_EQ(rs.FindConcurrentSessions("7777", count, ips), 1);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(ips.empty());
}

TEST_P(StorageTest, UsageRowsKeepNullsAndFullCounters) {
    RadiusStorage& rs = storage();
    // A fixed epoch time; the expected local time of day is computed from it below, so the test
    // holds in any time zone.
    time_t start = 1700000000;
    // The arguments are user name, realm, VAS flag, order id, logon time, session length, framed
    // address, NAS, dial-in number, calling station, session id, and then input bytes, input
    // packets, output bytes and output packets, each optional. 4294967295 and 3000000000 are above
    // INT_MAX and must be stored whole; std::nullopt must become NULL.
    ASSERT_EQ(rs.RecordAccountingSQV("BOB", "WEST", 0, "", start, 3600, "198.51.100.3", "192.0.2.7",
                                     "5551234", "5559876", "sess-1", AcctCounter(4294967295u),
                                     AcctCounter(3000000000u), AcctCounter(0), std::nullopt),
              1)
        << log_.text();
    ASSERT_EQ(rs.RecordAccountingSQV("NULLY", "WEST", 0, "", start, 0, "", "192.0.2.7", "", "", "",
                                     std::nullopt, AcctCounter(1), std::nullopt, AcctCounter(2)),
              1)
        << log_.text();
    // A VAS record: order O1 leads to subscriber 1001, and the empty realm is stored as NULL.
    ASSERT_EQ(rs.RecordAccountingSQV("_ORDERO1", "", 1, "O1", start, 5, "", "", "", "", "s", 1, 1,
                                     1, 1),
              1);
    // An unknown user or order writes nothing and returns 0.
    EXPECT_EQ(rs.RecordAccountingSQV("NOBODY", "WEST", 0, "", start, 5, "", "", "", "", "", 1, 1, 1,
                                     1),
              0);
    EXPECT_TRUE(log_.contains("Failure  Fetching subscriber for NOBODY@WEST")) << log_.text();
    EXPECT_EQ(rs.RecordAccountingSQV("_ORDERO9", "", 1, "O9", start, 5, "", "", "", "", "", 1, 1, 1,
                                     1),
              0);
    EXPECT_TRUE(log_.contains("Failure fetching subscriber record for VAS user with order ID: O9"));

    auto rows = db_->query(
        "SELECT USER_ID, PARENT_ID, LOGON_TIME, SESSION_LENGTH, USER_IP, NAS_IP, DIAL_IN_PHONE, "
        "CALLING_STATION_ID, SESSION_ID, USERNAME, REALM_NAME, NUM_INPUT_BYTES, NUM_INPUT_PKTS, "
        "NUM_OUTPUT_BYTES, NUM_OUTPUT_PKTS, ENTRY_DATE FROM DCUSERSESSIONLOG ORDER BY "
        "SESSION_LENGTH DESC");
    // Sorted by session length: 3600 for BOB, 5 for the order, 0 for NULLY.
    ASSERT_EQ(rows.size(), 3u);
    tm local{};
    localtime_r(&start, &local);
    char hms[8];
    // LOGON_TIME is HHMMSS in local time; six digits and a NUL fit in 8 bytes.
    strftime(hms, sizeof hms, "%H%M%S", &local);
    const auto& a = rows[0];
    EXPECT_EQ(a[0], "1001");
    // PARENT_ID comes from QXSUBSCRIBER.
    EXPECT_EQ(a[1], "900");
    EXPECT_EQ(a[2], hms);
    EXPECT_EQ(a[3], "3600");
    EXPECT_EQ(a[4], "198.51.100.3");
    EXPECT_EQ(a[6], "5551234");
    EXPECT_EQ(a[7], "5559876");
    EXPECT_EQ(a[8], "sess-1");
    EXPECT_EQ(a[9], "BOB");
    EXPECT_EQ(a[11], "4294967295");
    EXPECT_EQ(a[12], "3000000000");
    EXPECT_EQ(a[13], "0");
    EXPECT_EQ(a[14], std::nullopt);
    EXPECT_TRUE(a[15].has_value());

    const auto& b = rows[2];  // NULLY: no parent, empty texts
    EXPECT_EQ(b[0], "1003");
    // With a NULL parent, the user's own id is stored as the parent.
    EXPECT_EQ(b[1], "1003");
    EXPECT_EQ(b[4], std::nullopt);
    EXPECT_EQ(b[6], std::nullopt);
    EXPECT_EQ(b[7], std::nullopt);
    EXPECT_EQ(b[8], std::nullopt);
    EXPECT_EQ(b[11], std::nullopt);
    EXPECT_EQ(b[12], "1");
    EXPECT_EQ(b[13], std::nullopt);

    EXPECT_EQ(rows[1][0], "1001");  // through the order
    EXPECT_EQ(rows[1][10], std::nullopt);

    // Both databases read the bound logon date as the same timestamp.
    char date[24];
    // Local time as YYYY-MM-DD HH:MM:SS: 19 characters plus a NUL fit in 24.
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    auto same = db_->query("SELECT COUNT(*) FROM DCUSERSESSIONLOG WHERE LOGON_DATE = ?",
                           {SqlParam::text(date)});
    // All three rows match.
    EXPECT_EQ(same[0][0], "3");
}

TEST_P(StorageTest, DatabaseChoiceIsCaseBlindAndFailuresAreReported) {
    // Database names that differ only in case are all accepted.
    for (const char* name : {"SQV", "Sqv"}) {
        RadiusStorage& rs = storage({{"database", name}});
        EXPECT_EQ(rs.isConnected(), 1) << name;
    }
    for (const char* name : {"oracle", "ORACLE"}) {
        res_ = subtest::makeConfig(keys({{"database", name}}));
        RadiusStorage rs;
        // An oracle choice fails Initialize, and later operations fail with their own message.
        EXPECT_EQ(rs.Initialize(res_, log_.log), 0);
        EXPECT_TRUE(log_.contains("Program not compiled with Oracle Support"));
        int count = 0;
        RWCStringRWGOrderedVector ips;
        EXPECT_EQ(rs.FindConcurrentSessions("1001", count, ips), 0);
        EXPECT_TRUE(log_.contains("Oracle not available, incorrect configuration"));
    }
    // An unknown DSN fails Initialize, leaves no connection handle, and makes each lookup fail
    // with rc 0.
    res_ = subtest::makeConfig(keys({{"db-service", "no_such_dsn"}}));
    RadiusStorage rs;
    EXPECT_EQ(rs.Initialize(res_, log_.log), 0);
    EXPECT_TRUE(log_.contains("Failed to allocate SQL Connect handle"));
    EXPECT_TRUE(log_.contains("Failed to Initialize SQV"));
    EXPECT_TRUE(cat_.contains("Failed to Initialize SQV"));
    EXPECT_EQ(*rs.connectionHandle(), nullptr);
    EXPECT_EQ(subtest::lookupUser(rs, "BOB", "WEST").rc, 0);
    EXPECT_TRUE(log_.contains("No database available, incorrect configuration"));
}

TEST_P(StorageTest, FreedHandlesAreRebuiltByTheNextOperation) {
    RadiusStorage& rs = storage();
    // Freeing the handles disconnects; the next operation connects again, which produces the
    // second Connected line.
    rs.FreeHandles();
    EXPECT_EQ(rs.isConnected(), 0);
    EXPECT_EQ(*rs.connectionHandle(), nullptr);
    rs.InsertActiveSession("1001", "s1", "192.0.2.7", 5, "198.51.100.3", "BOB", "WEST");
    EXPECT_EQ(rs.isConnected(), 1);
    EXPECT_EQ(sessions().size(), 1u);
    EXPECT_EQ(subtest::countOf(log_.text(), "Connected to "), 2u);
}

// A request's key is claimed in its unit, its answer put in before the commit; a second
// claim of the key finds it. A key older than the window is no copy's: the lookup passes it
// over and a new claim replaces it. A database without the table is looked at again after a
// while, so the statements that add it take effect without a restart.
TEST_P(StorageTest, RecordedRequestsKeepTheirWindowAndATableAddedLaterIsFound) {
    RadiusStorage& rs = storage();
    const RWCString key("0123456789abcdef0123456789abcdef");
    // Runs one write unit as a request does. It claims the key. If the key is found, it ends the
    // unit uncommitted, returns Found unless the key is stale and dropped, and otherwise claims
    // again. It writes the answer and commits only when the claim found the key absent. It goes
    // through rs_ because storage() below replaces the storage.
    auto record = [&](const char* answer) {  // by the storage of the moment
        RadiusStorage& s = *rs_;
        s.HoldWrites();
        RadiusStorage::Recorded claimed = s.ClaimRequest(key);
        if (claimed == RadiusStorage::Recorded::Found) {
            // As the request does: a key found may be one too old to count.
            s.EndWrites(false);
            if (!s.DropStaleRequest(key)) return claimed;
            s.HoldWrites();
            claimed = s.ClaimRequest(key);
        }
        if (claimed != RadiusStorage::Recorded::Absent) {
            s.EndWrites(false);
            return claimed;
        }
        EXPECT_TRUE(s.KeepAnswer(key, answer));
        EXPECT_TRUE(s.EndWrites(true));
        return claimed;
    };
    RWCString answer;
    ASSERT_EQ(rs.FindRecordedRequest(key, answer), RadiusStorage::Recorded::Absent);
    EXPECT_EQ(record("0501"), RadiusStorage::Recorded::Absent);
    EXPECT_EQ(rs.FindRecordedRequest(key, answer), RadiusStorage::Recorded::Found);
    EXPECT_EQ(answer, RWCString("0501"));
    // A second claim within the window finds the key and writes nothing, so the answer stays 0501.
    EXPECT_EQ(record("0502"), RadiusStorage::Recorded::Found);
    // Ages the row one second past the window.
    db_->exec("UPDATE RECORDED_REQUEST SET RECORDED_AT = RECORDED_AT - " +
              std::to_string(RadiusStorage::REQUEST_KEY_KEPT_SECONDS + 1));
    // The lookup passes over the stale key.
    EXPECT_EQ(rs.FindRecordedRequest(key, answer), RadiusStorage::Recorded::Absent);
    EXPECT_EQ(record("0503"), RadiusStorage::Recorded::Absent);
    EXPECT_EQ(rs.FindRecordedRequest(key, answer), RadiusStorage::Recorded::Found);
    EXPECT_EQ(answer, RWCString("0503"));
    // Claiming after the drop replaced the row, so there is still one.
    EXPECT_EQ(*db_->scalar("SELECT COUNT(*) FROM RECORDED_REQUEST"), "1");

    // Without the table, a fresh storage reports NotKept.
    db_->exec("DROP TABLE RECORDED_REQUEST");
    RadiusStorage& older = storage();
    EXPECT_EQ(older.FindRecordedRequest(key, answer), RadiusStorage::Recorded::NotKept);
    db_->exec(
        "CREATE TABLE RECORDED_REQUEST (REQUEST_KEY CHAR(32) NOT NULL PRIMARY KEY, "
        "RECORDED_AT BIGINT NOT NULL, ANSWER VARCHAR(8192) NOT NULL)");
    // The table exists again, but the storage does not look for it yet.
    EXPECT_EQ(older.FindRecordedRequest(key, answer), RadiusStorage::Recorded::NotKept);
    // Makes the last look for the table seem old, so the next call looks again.
    RadiusStorageTestAccess::lookedForRequestTableLongAgo(older);
    EXPECT_EQ(older.FindRecordedRequest(key, answer), RadiusStorage::Recorded::Absent);
    EXPECT_EQ(record("0504"), RadiusStorage::Recorded::Absent);
    // The missing table is logged only once across all these calls.
    EXPECT_EQ(subtest::countOf(log_.text(), "No table RECORDED_REQUEST in the database"), 1u)
        << log_.text();
}

// The write statements are prepared on first use and kept. One that fails inside a unit
// fails the unit, which leaves nothing (not its key, not the rows written before it), and is
// prepared again by the next call; a connection dropped between units has every statement
// prepared again on the next one.
TEST_P(StorageTest, AWriteThatFailsLeavesNothingAndIsPreparedAgain) {
    // A trigger refuses inserts of session 'bad' into DCUSERSESSIONLOG, so RecordUsage fails after
    // the claim and the active session are already written in the unit.
    RadiusStorage& rs = storage();
    if (GetParam() == "postgres") {
        db_->exec(
            "CREATE FUNCTION REFUSE() RETURNS trigger AS $$ BEGIN IF NEW.SESSION_ID = 'bad' "
            "THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        db_->exec(
            "CREATE TRIGGER REFUSE_BAD BEFORE INSERT ON DCUSERSESSIONLOG FOR EACH ROW "
            "EXECUTE FUNCTION REFUSE()");
    } else {
        db_->exec(
            "CREATE TRIGGER REFUSE_BAD BEFORE INSERT ON DCUSERSESSIONLOG WHEN NEW.SESSION_ID "
            "= 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    // One request's write unit: lookup, claim, active session, usage row, answer and commit. It
    // succeeds only if every step and the commit succeed.
    auto unit = [&](const RWCString& key, const char* session) {
        RadiusStorage& s = *rs_;
        RWCString before;  // a request is looked up first
        EXPECT_EQ(s.FindRecordedRequest(key, before), RadiusStorage::Recorded::Absent);
        s.HoldWrites();
        EXPECT_EQ(s.ClaimRequest(key), RadiusStorage::Recorded::Absent) << log_.text();
        EXPECT_TRUE(s.InsertActiveSession("1001", session, "192.0.2.7", 5, "198.51.100.3", "BOB",
                                          "WEST", true));
        time_t start = 1700000000;
        const bool usage = s.RecordUsage("BOB", "WEST", 0, "", start, 10, "198.51.100.3",
                                         "192.0.2.7", "", "", session, 1, 2, 3,
                                         4) == RadiusStorage::UsageWrite::Written;
        const bool kept = s.KeepAnswer(key, "0501");
        // EndWrites runs even when a step failed, so the unit is always closed.
        return s.EndWrites(true) && usage && kept;
    };
    auto rows = [&](const char* table) {
        return *db_->scalar(std::string("SELECT COUNT(*) FROM ") + table);
    };
    const RWCString key("0123456789abcdef0123456789abcdef");
    // Twice, because the statement that failed must be prepared again and fail the same way; each
    // time nothing is left behind, the key included.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(unit(key, "bad"));
        EXPECT_EQ(rows("RECORDED_REQUEST"), "0");
        EXPECT_EQ(rows("ACTIVE_SESSION"), "0");
        EXPECT_EQ(rows("DCUSERSESSIONLOG"), "0");
        RWCString answer;
        EXPECT_EQ(rs_->FindRecordedRequest(key, answer), RadiusStorage::Recorded::Absent);
    }
    EXPECT_TRUE(unit(key, "good")) << log_.text();
    EXPECT_EQ(rows("RECORDED_REQUEST"), "1");
    EXPECT_EQ(rows("DCUSERSESSIONLOG"), "1");
    EXPECT_EQ(rows("ACTIVE_SESSION"), "1");
    // The failures did not cause a reconnect.
    EXPECT_EQ(subtest::countOf(log_.text(), "Connected to "), 1u) << log_.text();

    // Drops the connection between units; every statement must be prepared again on the new one.
    rs.FreeHandles();
    const RWCString other("fedcba9876543210fedcba9876543210");
    EXPECT_TRUE(unit(other, "later")) << log_.text();
    EXPECT_EQ(rows("RECORDED_REQUEST"), "2");
    EXPECT_EQ(rows("DCUSERSESSIONLOG"), "2");
    RWCString answer;
    EXPECT_EQ(rs.FindRecordedRequest(other, answer), RadiusStorage::Recorded::Found);
    EXPECT_EQ(answer, RWCString("0501"));
    // The second connect is the one after the dropped connection.
    EXPECT_EQ(subtest::countOf(log_.text(), "Connected to "), 2u) << log_.text();
}

// Only a lost connection drops the connection. A value the database cannot hold finds
// nobody; a fault in the schema fails the operation and leaves the connection as it was.
TEST_P(StorageTest, ErrorsOtherThanALostConnectionKeepTheConnection) {
    RadiusStorage& rs = storage();
    // Latin-1 é, a 0xFF byte and a lone UTF-8 lead byte are not valid UTF-8 text; the lookup must
    // still answer rc 1 with no user.
    for (const char* name : {"CAF\xE9", "BOB\xFF", "\xC3"}) {
        Lookup l = lookup(name, "WEST");
        EXPECT_EQ(l.rc, 1) << log_.text();
        EXPECT_EQ(l.user, "");
        EXPECT_EQ(l.password, "");
    }
    EXPECT_EQ(lookup("BOB", "WEST\xE9").user, "");
    VasLookup v = vas("O1\xE9", "_ORDERO1\xE9");
    EXPECT_EQ(v.rc, 1);
    EXPECT_EQ(v.user, "");
    time_t start = 1700000000;
    // A usage record for such a name finds no subscriber and returns 0.
    EXPECT_EQ(rs.RecordAccountingSQV("BOB\xE9", "WEST", 0, "", start, 1, "", "192.0.2.7", "", "",
                                     "s", 1, 1, 1, 1),
              0);
    // None of these dropped the connection.
    EXPECT_EQ(rs.isConnected(), 1);
    EXPECT_FALSE(log_.contains("\xE9")) << "names are escaped on the log";
    EXPECT_TRUE(log_.contains("CAF\\xE9/WEST")) << log_.text();

    // A missing table is a schema fault: the order lookup fails with rc 0, but the connection
    // stays.
    db_->exec("ALTER TABLE CUST_ORDER RENAME TO CUST_ORDER_AWAY");
    EXPECT_EQ(vas("O1").rc, 0);
    EXPECT_EQ(rs.isConnected(), 1);
    db_->exec("ALTER TABLE CUST_ORDER_AWAY RENAME TO CUST_ORDER");
    EXPECT_EQ(vas("O1").user, "_ORDERX");
    EXPECT_EQ(lookup("BOB", "WEST").password, "secret");
    // One connect for the whole test.
    EXPECT_EQ(subtest::countOf(log_.text(), "Connected to "), 1u) << log_.text();
}

// Each instance is named after its database.
INSTANTIATE_TEST_SUITE_P(Databases, StorageTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// ---- write turns ----

// The SQLite write units of the processes sharing the queue take turns: a unit whose turn does
// not come within the lock wait fails, says so and leaves nothing; a holder that dies hands the
// turn on.
TEST(SqliteWriteTurns, AStalledHolderFailsTheWaitAndADeadOneHandsTheTurnOn) {
    // Sets up the write queue so that a forked child shares it; it must run before the fork.
    storewritequeue::share();
    radtest::SqliteDatabase db("turns");
    // A second DSN for the same file, with a 300 ms lock wait.
    const std::string dsn = db.dsn() + "_short";
    db.ini().addSqlite(dsn, db.file(), 300);
    // taken carries the child's report that it holds the turn; the parent closes told to let the
    // child end.
    int taken[2], told[2];
    ASSERT_EQ(pipe(taken), 0);
    ASSERT_EQ(pipe(told), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    // The child takes the turn, writes T or N, then blocks until told is closed and exits without
    // giving the turn back.
    if (holder == 0) {
        // Takes the turn, then ends holding it when told.
        close(taken[0]);
        close(told[1]);
        const bool got = storewritequeue::take(-1) == storewritequeue::Turn::Taken;
        char c = got ? 'T' : 'N';
        if (write(taken[1], &c, 1) != 1) _exit(2);
        // read returns 0 once the parent closes its end.
        if (read(told[0], &c, 1) < 0) _exit(3);
        _exit(0);
    }
    close(taken[1]);
    close(told[0]);
    pollfd p{taken[0], POLLIN, 0};
    // Waits up to 30 s for the child's report.
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    char c = 0;
    ASSERT_EQ(read(taken[0], &c, 1), 1);
    ASSERT_EQ(c, 'T') << "the queue is not shared with a forked process";

    ApplicationResource res = subtest::makeConfig(
        {{"database", "sqv"}, {"db-service", dsn}, {"db-username", ""}, {"encrypt", "no"}});
    subtest::CapturedLog log;
    subtest::CapturedCatalogue cat;
    RadiusStorage rs;
    ASSERT_EQ(rs.Initialize(res, log.log), 1) << log.text();
    // The test's own session on the main DSN, used to count rows.
    radtest::OdbcSession sql(db.dsn());
    auto unit = [&](const char* session) {
        rs.HoldWrites();
        const bool written =
            rs.InsertActiveSession("1001", session, "192.0.2.7", 5, "198.51.100.3", "BOB", "WEST");
        return rs.EndWrites(true) && written;
    };
    // The child holds the turn, so this unit waits 300 ms and fails.
    EXPECT_FALSE(unit("s1"));
    EXPECT_TRUE(log.contains("No turn to write to the SQLite database within 300 ms"))
        << log.text();
    EXPECT_EQ(*sql.scalar("SELECT COUNT(*) FROM ACTIVE_SESSION"), "0");

    // The holder ends without giving the turn back.
    close(told[1]);
    int status = 0;
    // Reaps the child, which ended while still holding the turn.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(taken[0]);
    EXPECT_TRUE(unit("s2")) << log.text();
    EXPECT_TRUE(unit("s3")) << log.text();
    // s2 and s3 share NAS and port, so s3 replaced s2.
    EXPECT_EQ(*sql.scalar("SELECT COUNT(*) FROM ACTIVE_SESSION"), "1");  // s3 took the port
    // The failed unit did not cost the connection.
    EXPECT_EQ(subtest::countOf(log.text(), "Connected to "), 1u) << log.text();
}

// ---- lost connections ----

RAD_CASE_LABELS(StorageLostConnection, TerminatedBackendFailsOneOperationAndTheNextReconnects,
                "database");

TEST(StorageLostConnection, TerminatedBackendFailsOneOperationAndTheNextReconnects) {
    if (radtest::postgresExcused()) GTEST_SKIP() << "PostgreSQL is not available here";
    radtest::PostgresDatabase pg("lost");
    ASSERT_TRUE(pg.start()) << pg.error();
    std::string dsn = pg.dsn();
    {
        radtest::OdbcSession admin(dsn, pg.user(), "");
        admin.exec("INSERT INTO QXREALM VALUES ('1', 'WEST')");
        admin.exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS) "
            "VALUES ('1', 'BOB', '1', ?, 0)",
            {SqlParam::binary("pw")});
        ApplicationResource res = subtest::makeConfig({{"database", "sqv"},
                                                       {"db-service", dsn},
                                                       {"db-username", pg.user()},
                                                       {"encrypt", "no"}});
        subtest::CapturedLog log;
        subtest::CapturedCatalogue cat;
        RadiusStorage rs;
        ASSERT_EQ(rs.Initialize(res, log.log), 1);
        auto find = [&] { return subtest::lookupUser(rs, "BOB", "WEST"); };
        ASSERT_EQ(find().rc, 1);

        // Ends every backend of database radius except the admin session itself, which cuts the
        // storage's connection.
        admin.exec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
            "WHERE datname = 'radius' AND pid <> pg_backend_pid()");
        // The first lookup on the dead connection fails and drops it.
        EXPECT_EQ(find().rc, 0);
        EXPECT_EQ(rs.isConnected(), 0);  // dropped by the check, statements first
        Lookup again = find();
        EXPECT_EQ(again.rc, 1) << log.text();
        EXPECT_EQ(again.password, "pw");
        // Two connects: one at Initialize and one on the lookup after the drop.
        EXPECT_EQ(subtest::countOf(log.text(), "Connected to " + dsn), 2u);

        // The write path too: a prepared statement on a dead connection fails once.
        admin.exec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
            "WHERE datname = 'radius' AND pid <> pg_backend_pid()");
        // This insert meets the dead connection; its own row is not checked.
        rs.InsertActiveSession("1", "s1", "192.0.2.7", 1, "198.51.100.3", "BOB", "WEST");
        // Reconnects and prepares its statements again, so s2 is written.
        rs.InsertActiveSession("1", "s2", "192.0.2.7", 2, "198.51.100.4", "BOB", "WEST");
        EXPECT_EQ(admin.scalar("SELECT COUNT(*) FROM ACTIVE_SESSION WHERE SESSION_ID = 's2'"), "1");
    }
}

TEST(StorageLostConnection, KnownConnectionErrorTextDropsTheConnection) {
    radtest::SqliteDatabase db("lostcli");
    {
        radtest::OdbcSession admin(db.dsn());
        // A view over a table that is gone: every lookup fails with a message naming it.
        admin.exec("ALTER TABLE QXAUTHUSER RENAME TO QXAUTHUSER_REAL");
        admin.exec("CREATE TABLE CLI0108E (X INTEGER)");
        admin.exec("CREATE VIEW QXAUTHUSER AS SELECT U.* FROM QXAUTHUSER_REAL U, CLI0108E C");
        admin.exec("DROP TABLE CLI0108E");
    }
    ApplicationResource res =
        subtest::makeConfig({{"database", "sqv"}, {"db-service", db.dsn()}, {"encrypt", "no"}});
    subtest::CapturedLog log;
    subtest::CapturedCatalogue cat;
    RadiusStorage rs;
    ASSERT_EQ(rs.Initialize(res, log.log), 1);
    EXPECT_EQ(subtest::lookupUser(rs, "BOB", "WEST").rc, 0);
    EXPECT_TRUE(log.contains("CLI0108E")) << log.text();
    EXPECT_TRUE(log.contains("SQLState - "));
    EXPECT_TRUE(cat.contains("Error - "));
    // The connection and its handle are gone.
    EXPECT_EQ(rs.isConnected(), 0);
    EXPECT_EQ(*rs.connectionHandle(), nullptr);
    {
        radtest::OdbcSession admin(db.dsn());
        admin.exec("DROP VIEW QXAUTHUSER");
        admin.exec("ALTER TABLE QXAUTHUSER_REAL RENAME TO QXAUTHUSER");
    }
    // With the table back, the next lookup reconnects.
    EXPECT_EQ(subtest::lookupUser(rs, "BOB", "WEST").rc, 1);
    EXPECT_EQ(rs.isConnected(), 1);
    EXPECT_EQ(subtest::countOf(log.text(), "Connected to "), 2u);
}

TEST(StorageChecks, ResultCodesAreReportedWithTheirLine) {
    // An empty configuration still initialises with 1.
    ApplicationResource res = subtest::makeConfig({});
    subtest::CapturedLog log;
    subtest::CapturedCatalogue cat;
    RadiusStorage rs;
    ASSERT_EQ(rs.Initialize(res, log.log), 1);
    // The ODBC context is made by the first Initialize and kept by the second.
    EXPECT_NE(RadiusStorageTestAccess::context(), nullptr);  // made once, kept
    void* context = RadiusStorageTestAccess::context();
    ASSERT_EQ(rs.Initialize(res, log.log), 1);
    EXPECT_EQ(RadiusStorageTestAccess::context(), context);

    log.clear();
    // checkErr takes a source line number, a handle type, a handle and a return code, and returns
    // a result code.
    EXPECT_EQ(RadiusStorageTestAccess::checkErr(rs, 77, SQL_HANDLE_STMT, SQL_NULL_HANDLE,
                                                SQL_SUCCESS),
              0);
    // SQL_NO_DATA, whose value is 100, comes back unchanged; neither success nor no data logs
    // anything.
    EXPECT_EQ(RadiusStorageTestAccess::checkErr(rs, 77, SQL_HANDLE_STMT, SQL_NULL_HANDLE,
                                                SQL_NO_DATA),
              100);
    EXPECT_EQ(log.text(), "");
    // An unknown return code comes back unchanged and is logged with the line number given.
    EXPECT_EQ(RadiusStorageTestAccess::checkErr(rs, 78, SQL_HANDLE_STMT, SQL_NULL_HANDLE, 42), 42);
    EXPECT_TRUE(log.contains("Unknown SQLRC: 42"));
    EXPECT_TRUE(log.contains("Line Number 78"));
    EXPECT_TRUE(cat.contains("Unknown SQLRC: 42"));
    EXPECT_TRUE(cat.contains("Line number 78"));
    EXPECT_EQ(RadiusStorageTestAccess::checkErr(rs, SQL_HANDLE_STMT, SQL_NULL_HANDLE,
                                                SQL_INVALID_HANDLE),
              SQL_INVALID_HANDLE);
    EXPECT_TRUE(log.contains("Error - SQL_INVALID_HANDLE Line Number 0"));
    EXPECT_TRUE(cat.contains("Error - INVALID_HANDLE"));
}

}  // namespace
