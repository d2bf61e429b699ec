// What a routine is given: the packets, the NAS, the subscriber and the connection handle.
#include "exit_support.h"
#include "odbc_fixture.h"

using namespace exittest;

namespace {

// Runs the probe on prepared packets and gives what it saw.
struct Prepared {
    Probe probe;
    explicit Prepared(ExitWorld& w, RadiusPacket* request, RadiusPacket* reply,
                      const ClientEntry* client, RadiusUser* user) {
        *probe.answer = 1;
        w.exit->prepareExit(request, reply, client, clients, user);
        EXPECT_EQ(w.exit->callExitRoutine(probeLib, "probeExit", 5), ExitOutcome::Continue);
    }
    std::string nas() const { return probe.text(probe.nasAddress, probe.nasAddressNull); }
    std::string userID() const { return probe.text(probe.userID, probe.userIDNull); }
    std::string userName() const { return probe.text(probe.userName, probe.userNameNull); }
    std::string realm() const { return probe.text(probe.realm, probe.realmNull); }
};

}  // namespace

// The NAS is the one the request names (by NAS-IP-Address, else NAS-Identifier); only a request
// that names none falls back to the sender. A name the clients table lacks gives no NAS.
TEST(PrepareExit, NasChosenByTheRequest) {
    ExitWorld w;
    Probe probe;
    ASSERT_TRUE(probe.loaded());
    uint32_t west = 0, unknown = 0;
    ASSERT_TRUE(inet::ipv4FromText("192.0.2.7", west));
    ASSERT_TRUE(inet::ipv4FromText("203.0.113.5", unknown));
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, std::string>> strings;
        std::vector<std::pair<uint32_t, uint32_t>> ints;
        const char* sender;
        std::string nas;
        int vendor;
    } cases[] = {
        {"by address", {}, {{RAD_NAS_IP_ADDRESS, west}}, "198.51.100.9", "192.0.2.7", 2352},
        {"address before identifier",
         {{RAD_NAS_ID, "nas-east"}},
         {{RAD_NAS_IP_ADDRESS, west}},
         "198.51.100.9",
         "192.0.2.7",
         2352},
        {"by identifier", {{RAD_NAS_ID, "nas-east"}}, {}, "192.0.2.7", "198.51.100.9", 9},
        {"sender", {}, {}, "192.0.2.7", "192.0.2.7", 2352},
        {"unknown address", {}, {{RAD_NAS_IP_ADDRESS, unknown}}, "192.0.2.7", "(null)", 0},
        {"unknown identifier", {{RAD_NAS_ID, "nas-north"}}, {}, "192.0.2.7", "(null)", 0},
        {"no sender", {}, {}, nullptr, "(null)", 0},
    };
    for (const Case& c : cases) {
        auto request = makeRequest(RAD_ACCOUNTING_REQUEST, 5, c.strings, c.ints);
        auto reply = makePacket(RAD_ACCOUNTING_RESPONSE, 5, 0);
        Prepared p(w, request.get(), reply.get(), c.sender ? w.client(c.sender) : nullptr, nullptr);
        EXPECT_EQ(p.nas(), c.nas) << c.name;
        EXPECT_EQ(*p.probe.nasVendorId, c.vendor) << c.name;
    }
}

TEST(PrepareExit, PacketsAreCopiesOfTheDatagramAndTheEncodedReply) {
    ExitWorld w;
    auto request =
        makeRequest(RAD_AUTHENTICATION_REQUEST, 9, {{RAD_USER_NAME, "bob"}}, {{RAD_NAS_PORT, 3}});
    auto reply = makePacket(RAD_AUTHENTICATION_ACCEPT, 9, 0x55);
    addString(*reply, 18, "hello");
    Prepared p(w, request.get(), reply.get(), nullptr, nullptr);
    EXPECT_EQ(p.probe.receivedBytes(), bytesOf(*request));
    // The reply was encoded for the routine: header, then Reply-Message "hello".
    ASSERT_EQ(*p.probe.responseLength, 27);
    EXPECT_EQ(p.probe.responseBytes(), bytesOf(*reply));
    EXPECT_EQ(p.probe.responseBytes().substr(20), std::string("\x12\x07hello", 7));

    // The buffers are the routine's to read and rewrite, not the packets themselves.
    EXPECT_NE(w.exit->getReceivedPacket(), request->getPayload());
    EXPECT_EQ(w.exit->getReceivedPacketLength(), int(request->getPacketLength()));
    EXPECT_EQ(w.exit->getResponsePacketLength(), 27);
    EXPECT_TRUE(w.exit->receivedPacketUsable());
    EXPECT_TRUE(w.exit->responsePacketUsable());
}

TEST(PrepareExit, SubscriberFields) {
    ExitWorld w;
    auto request = makeRequest(RAD_AUTHENTICATION_REQUEST, 1, {});
    auto reply = makePacket(RAD_AUTHENTICATION_REJECT, 1, 0);

    // No user name: no id, name or realm.
    {
        RadiusUser user(&w.server->Resources(), &w.server->LogStream(), &w.storage);
        user.setUsernameAndRealm("");
        Prepared p(w, request.get(), reply.get(), nullptr, &user);
        EXPECT_EQ(p.userID(), "(null)");
        EXPECT_EQ(p.userName(), "(null)");
        EXPECT_EQ(p.realm(), "(null)");
    }
    // A name the store does not know: name and realm given, no id; the request's subscriber
    // keeps its name (the lookup ran on a copy).
    {
        RadiusUser user(&w.server->Resources(), &w.server->LogStream(), &w.storage);
        user.setUsernameAndRealm("carol@south");
        Prepared p(w, request.get(), reply.get(), nullptr, &user);
        EXPECT_EQ(p.userName(), "CAROL");
        EXPECT_EQ(p.realm(), "SOUTH");
        EXPECT_EQ(p.userID(), "(null)");
        EXPECT_EQ(user.getUsername(), "CAROL");
        EXPECT_EQ(user.getUserId(), "-1");
        EXPECT_EQ(w.exit->getUserID(), "-1");
    }
    // The connection handle's address: the routine always sees the current connection.
    Probe probe;
    EXPECT_EQ(*probe.dbConnection, w.storage.connectionHandle());
}

// With a real store: the id comes from a lookup on a copy of the subscriber, and the routine
// gets the live connection, rebuilt after a routine was cut off.
TEST(PrepareExit, StoredIdAndLiveConnection) {
    // unixODBC loads its ini library on demand and unloads it with its cache still allocated;
    // kept loaded, the cache stays reachable and the leak checker sees no leak.
    dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
    radtest::SqliteDatabase db("exits");
    {
        radtest::OdbcSession s(db.dsn());
        s.exec("INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('3', 'WEST')");
        s.exec(
            "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS, "
            "NUM_CONCURRENT_SESSIONS) VALUES ('42', 'ALICE', '3', ?, 0, 0)",
            {radtest::SqlParam::binary("secret")});
    }
    ExitWorld w(
        {"database:sqv", "db-service:" + db.dsn(), "encrypt:no", "vas-username-prefix:_ORDER"});
    ASSERT_EQ(w.storage.isConnected(), 1) << w.serverLog();
    auto request = makeRequest(RAD_AUTHENTICATION_REQUEST, 1, {});
    auto reply = makePacket(RAD_AUTHENTICATION_REJECT, 1, 0);

    {
        RadiusUser user(&w.server->Resources(), &w.server->LogStream(), &w.storage);
        user.setUsernameAndRealm("alice@west");
        Prepared p(w, request.get(), reply.get(), nullptr, &user);
        EXPECT_EQ(p.userID(), "42") << w.serverLog();
        EXPECT_EQ(p.userName(), "ALICE");
        EXPECT_EQ(p.realm(), "WEST");
        EXPECT_EQ(user.getUserId(), "-1");  // the request's subscriber is not touched
        EXPECT_EQ(w.exit->getUserID(), "42");
        EXPECT_EQ(*p.probe.dbConnection, w.storage.connectionHandle());
        EXPECT_NE(*p.probe.dbHandle, SQLHDBC(SQL_NULL_HDBC));
    }
    {
        // Not in the store: the copy's name is emptied by the lookup, the subscriber's is not.
        RadiusUser user(&w.server->Resources(), &w.server->LogStream(), &w.storage);
        user.setUsernameAndRealm("nobody@west");
        Prepared p(w, request.get(), reply.get(), nullptr, &user);
        EXPECT_EQ(p.userID(), "(null)");
        EXPECT_EQ(p.userName(), "NOBODY");
        EXPECT_EQ(user.getUsername(), "NOBODY");
    }

    // A routine cut off by its timeout may have left the connection in any state: the
    // connection is rebuilt before the next request.
    EXPECT_EQ(w.exit->callExitRoutine(sleepLib, "sleepExit", 1), ExitOutcome::Failed);
    EXPECT_EQ(w.storage.isConnected(), 1);
    Probe probe;
    RadiusUser user(&w.server->Resources(), &w.server->LogStream(), &w.storage);
    user.setUsernameAndRealm("alice@west");
    Prepared again(w, request.get(), reply.get(), nullptr, &user);
    EXPECT_EQ(again.userID(), "42");
    EXPECT_NE(*probe.dbHandle, SQLHDBC(SQL_NULL_HDBC));
}
