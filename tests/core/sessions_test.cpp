// Active-session rows through the real storage on SQLite: what each function writes or
// deletes, how the NAS is found, and the messages for every missing field.
#include <gtest/gtest.h>

#include "accounting_support.h"

using namespace accttest;
using coretest::Datagram;

namespace {

// A decoded request that owns its octets.
struct Request {
    explicit Request(const Datagram& d) : bytes(signedRequest(d)) {
        packet = std::make_unique<RadiusPacket>(bytes.data(), uint32_t(bytes.size()), 0, 0);
        packet->unpackAttributes(*dictionary, std::cerr, 0);
    }
    RadiusPacket* get() { return packet.get(); }
    std::string bytes;
    std::unique_ptr<RadiusPacket> packet;
};

struct User {
    User() : user(&ar, &serverLog(), &rs) {}
    RadiusUser user;
};

using Rows = std::vector<radtest::SqlRow>;

Rows sessions(Process& p) {
    return p.db().sql().query(
        "SELECT USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP, USERNAME, REALM_NAME "
        "FROM ACTIVE_SESSION ORDER BY NAS_IP, NAS_PORT, SESSION_ID");
}

void addRow(Process& p, const char* nasIp, int port, const char* session, const char* userIp) {
    p.db().sql().exec(
        "INSERT INTO ACTIVE_SESSION (USER_ID, NAS_IP, NAS_PORT, SESSION_ID, USER_IP, USERNAME, "
        "REALM_NAME, SPEED) VALUES ('77', ?, ?, ?, ?, 'OLD', 'LOCAL', 0)",
        {radtest::SqlParam::text(nasIp), radtest::SqlParam::integer(port),
         radtest::SqlParam::text(session), radtest::SqlParam::text(userIp)});
}

radtest::SqlRow row(std::initializer_list<const char*> values) {
    radtest::SqlRow r;
    for (const char* v : values) r.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    return r;
}

class Sessions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(p.ready()) << p.error(); }
    Process p;
};

}  // namespace

TEST_F(Sessions, StartRowCarriesTheRequestAndTheLookedUpUser) {
    const size_t mark = p.catalogueLog().size();
    Request r(accounting(1));
    User u;
    u.user.setUsernameAndRealm("alice");
    InsertSession(r.get(), &u.user);
    EXPECT_EQ(sessions(p),
              Rows({row({"1001", kNasIp, "7", "S-0001", "198.51.100.23", "ALICE", "LOCAL"})}));
    EXPECT_EQ(p.catalogueLog().substr(mark), "");
}

TEST_F(Sessions, StartWithoutUserNameTakesItFromTheRequest) {
    Request r(accounting(1, "alice@local"));
    User u;  // nothing set yet: the request's User-Name is used
    InsertSession(r.get(), &u.user);
    ASSERT_EQ(sessions(p).size(), 1u);
    EXPECT_EQ(sessions(p)[0][5], "ALICE");
}

// Each missing field: the server-log text, the catalogue message, and no row.
TEST_F(Sessions, StartWithAFieldMissingWritesNoRow) {
    struct Case {
        const char* name;
        Datagram request;
        const char* serverText;
        const char* catalogueText;
    };
    auto without = [](uint8_t dropped) {
        Datagram d;
        d.id = 3;
        if (dropped != RAD_USER_NAME) d.attr(RAD_USER_NAME, "alice");
        if (dropped != RAD_NAS_IP_ADDRESS) d.attrIp(RAD_NAS_IP_ADDRESS, kNasIp);
        if (dropped != RAD_NAS_PORT) d.attrInt(RAD_NAS_PORT, 7);
        if (dropped != RAD_ACCT_SESSION_ID) d.attr(RAD_ACCT_SESSION_ID, "S-1");
        if (dropped != RAD_FRAMED_ADDRESS) d.attrIp(RAD_FRAMED_ADDRESS, "198.51.100.23");
        d.attrInt(RAD_ACCT_STATUS_TYPE, 1);
        return d;
    };
    Datagram unknownNas = without(RAD_NAS_IP_ADDRESS);
    unknownNas.attr(RAD_NAS_ID, "nobody\n-7");
    const Case cases[] = {
        {"session id", without(RAD_ACCT_SESSION_ID),
         "No Active Session ID Packet:Packet-Type=", "No Active Session ID Packet:Packet-Type="},
        {"user name", without(RAD_USER_NAME),
         "No User Name Packet:Packet-Type=", "No User Name Packet:Packet-Type="},
        {"nas port", without(RAD_NAS_PORT),
         "No Nas Port Packet:Packet-Type=", "No Nas Port Packet:Packet-Type="},
        {"nas", without(RAD_NAS_IP_ADDRESS),
         "Neither NAS-ID nor NAS-IP-ADDRESS are found in packet Packet:Packet-Type=",
         "Neither NAS-ID nor NAS-IP-ADDRESS are found in packet Packet: Packet-Type="},
        {"unknown nas", unknownNas, "Session insert Client nobody\\x0A-7 not found",
         "Session insert Client not found: nobody\\x0A-7"},
        {"framed address", without(RAD_FRAMED_ADDRESS),
         "No Framed IP Address in packet Packet:Packet-Type=",
         "No Framed IP Address in packet Packet:Packet-Type="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t serverMark = p.serverLog().size();
        const size_t catalogueMark = p.catalogueLog().size();
        Request r(c.request);
        User u;
        InsertSession(r.get(), &u.user);
        EXPECT_TRUE(sessions(p).empty());
        auto server = lines(p.serverLog().substr(serverMark));
        // Without NAS-Port the NAS is also named, once, as one the limit cannot be kept for.
        std::erase_if(server, [](const std::string& l) {
            return l.find("sends no NAS-Port") != std::string::npos;
        });
        ASSERT_EQ(server.size(), 1u) << p.serverLog();
        EXPECT_NE(server[0].find(c.serverText), std::string::npos) << server[0];
        const auto catalogue = lines(p.catalogueLog().substr(catalogueMark));
        ASSERT_EQ(catalogue.size(), 1u) << p.catalogueLog();
        EXPECT_NE(catalogue[0].find(c.catalogueText), std::string::npos) << catalogue[0];
    }
}

TEST_F(Sessions, StartOfAnUnknownSubscriberIsStillRecorded) {
    Request r(accounting(1, "mallory"));
    User u;
    InsertSession(r.get(), &u.user);
    // The NAS says the port is in use: the row is kept for the address, under no user id.
    ASSERT_EQ(sessions(p).size(), 1u);
    EXPECT_EQ(sessions(p)[0][0], "-1");
    EXPECT_EQ(sessions(p)[0][3], "S-0001");
}

TEST_F(Sessions, StartWhenTheStoreFailsWritesNoRow) {
    Request r(accounting(1));
    User u;
    u.user.setUsernameAndRealm("alice");
    p.set("database", "nothing");  // no store: every lookup fails
    rs.FreeHandles();
    rs.Initialize(ar, serverLog());
    InsertSession(r.get(), &u.user);
    p.set("database", "sqv");
    rs.FreeHandles();
    rs.Initialize(ar, serverLog());
    EXPECT_TRUE(sessions(p).empty());
    EXPECT_NE(p.serverLog().find("Problem with user DB"), std::string::npos);
    EXPECT_NE(p.catalogueLog().find("Problem with user DB"), std::string::npos);
}

TEST_F(Sessions, NasIsFoundByIdentifierOnlyWhenItHasNoAddress) {
    // Both given: the address counts and the clients table is not asked.
    Datagram both = accounting(1, "alice", "S-A");
    both.attr(RAD_NAS_ID, kOtherNasId);
    // Identifier only: the address of the entry carrying it.
    Datagram byId;
    byId.attr(RAD_USER_NAME, "alice").attr(RAD_NAS_ID, kOtherNasId).attrInt(RAD_NAS_PORT, 3);
    byId.attr(RAD_ACCT_SESSION_ID, "S-B").attrIp(RAD_FRAMED_ADDRESS, "198.51.100.24");
    for (Datagram* d : {&both, &byId}) {
        Request r(*d);
        User u;
        InsertSession(r.get(), &u.user);
    }
    const Rows rows = sessions(p);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], kNasIp);
    EXPECT_EQ(rows[0][3], "S-A");
    EXPECT_EQ(rows[1][1], kOtherNasIp);
    EXPECT_EQ(rows[1][3], "S-B");

    // An empty identifier names no NAS, even though a client has an empty one.
    Datagram empty;
    empty.attr(RAD_USER_NAME, "alice").attr(RAD_NAS_ID, "").attrInt(RAD_NAS_PORT, 4);
    empty.attr(RAD_ACCT_SESSION_ID, "S-C").attrIp(RAD_FRAMED_ADDRESS, "198.51.100.25");
    Request r(empty);
    User u;
    InsertSession(r.get(), &u.user);
    EXPECT_EQ(sessions(p).size(), 2u);
    EXPECT_NE(p.catalogueLog().find("Session insert Client not found: "), std::string::npos);
}

TEST_F(Sessions, AccessTimeRowReplacesTheRowOfTheNasPort) {
    addRow(p, kNasIp, 7, "OLD-SESSION", "198.51.100.99");
    addRow(p, kNasIp, 8, "NEIGHBOUR", "198.51.100.98");
    Request r(accounting(0));
    User u;
    u.user.setUsernameAndRealm("alice");
    InsertSessionAtAccess(r.get(), &u.user, "4242");
    EXPECT_EQ(sessions(p),
              Rows({row({"4242", kNasIp, "7", "S-0001", "198.51.100.23", "ALICE", "LOCAL"}),
                    row({"77", kNasIp, "8", "NEIGHBOUR", "198.51.100.98", "OLD", "LOCAL"})}));
}

TEST_F(Sessions, AccessTimeRowWithoutSessionIdOrAddress) {
    Datagram d;
    d.attr(RAD_USER_NAME, "alice").attrIp(RAD_NAS_IP_ADDRESS, kNasIp).attrInt(RAD_NAS_PORT, 7);
    {
        Request r(d);
        User u;  // user name empty: taken from the request
        InsertSessionAtAccess(r.get(), &u.user, "1001");
    }
    EXPECT_EQ(sessions(p),
              Rows({row({"1001", kNasIp, "7", "unknown", "unknown", "ALICE", "LOCAL"})}));

    // The address the Access-Accept grants is recorded when the request carries none.
    RadiusPacket accept(nullptr, 0, 1);
    ValuePair* granted = ValuePair::makeVP(*dictionary, RAD_FRAMED_ADDRESS,
                                           0xC6336417u /* 198.51.100.23 */, 0, 0, 1);
    accept.attributes.insert(granted);
    Request r(d);
    User u;
    InsertSessionAtAccess(r.get(), &u.user, "1001", &accept);
    EXPECT_EQ(sessions(p),
              Rows({row({"1001", kNasIp, "7", "unknown", "198.51.100.23", "ALICE", "LOCAL"})}));
}

TEST_F(Sessions, AccessTimeRowWithoutNasPortIsSkipped) {
    Datagram d;
    d.attr(RAD_USER_NAME, "alice").attrIp(RAD_NAS_IP_ADDRESS, kNasIp);
    Request r(d);
    User u;
    InsertSessionAtAccess(r.get(), &u.user, "1001");
    EXPECT_TRUE(sessions(p).empty());
    EXPECT_NE(p.catalogueLog().find("No Nas Port Packet:Packet-Type="), std::string::npos);
}

TEST_F(Sessions, StopDeletesTheSessionOfItsNas) {
    addRow(p, kNasIp, 7, "S-0001", "198.51.100.23");
    addRow(p, kOtherNasIp, 7, "S-0001", "198.51.100.50");  // same id, other NAS
    addRow(p, kNasIp, 9, "S-0002", "198.51.100.51");
    Request r(accounting(2));
    DeleteSession(r.get());
    const Rows rows = sessions(p);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][3], "S-0002");
    EXPECT_EQ(rows[1][1], kOtherNasIp);
}

TEST_F(Sessions, StopWithoutSessionIdDeletesByPortOnlyWithAccessTimeRows) {
    addRow(p, kNasIp, 7, "unknown", "198.51.100.23");
    Request r(accounting(2, "alice", ""));
    DeleteSession(r.get());
    EXPECT_EQ(sessions(p).size(), 1u);
    EXPECT_NE(p.serverLog().find("Accounting stop without session-id"), std::string::npos);
    EXPECT_NE(p.catalogueLog().find("Accounting stop without session-id"), std::string::npos);

    p.set("create-Active-Session-with-Access", "yes");
    DeleteSession(r.get());
    EXPECT_TRUE(sessions(p).empty());

    // In that mode a Stop without NAS-Port deletes nothing.
    addRow(p, kNasIp, 7, "unknown", "198.51.100.23");
    Datagram noPort;
    noPort.attrIp(RAD_NAS_IP_ADDRESS, kNasIp).attr(RAD_ACCT_SESSION_ID, "unknown");
    Request r2(noPort);
    DeleteSession(r2.get());
    EXPECT_EQ(sessions(p).size(), 1u);
}

TEST_F(Sessions, DeletesWithAnUnknownOrMissingNasChangeNothing) {
    addRow(p, kNasIp, 7, "S-0001", "198.51.100.23");
    Datagram unknown;
    unknown.attr(RAD_NAS_ID, "elsewhere")
        .attrInt(RAD_NAS_PORT, 7)
        .attr(RAD_ACCT_SESSION_ID, "S-0001");
    Datagram none;
    none.attrInt(RAD_NAS_PORT, 7).attr(RAD_ACCT_SESSION_ID, "S-0001");
    {
        Request r(unknown);
        DeleteSession(r.get());
        DeleteAllNasSessions(r.get());
    }
    {
        Request r(none);
        DeleteSession(r.get());
        DeleteAllNasSessions(r.get());
    }
    EXPECT_EQ(sessions(p).size(), 1u);
    const std::string catalogue = p.catalogueLog();
    EXPECT_EQ(countOf(catalogue, "Session delete  Client not found: elsewhere"), 2u);
    EXPECT_EQ(countOf(catalogue, "Neither NAS-ID nor NAS-IP-ADDRESS are found in packet Packet: "),
              2u);
    EXPECT_EQ(countOf(p.serverLog(), "Session delete  Client elsewhere not found"), 2u);
}

TEST_F(Sessions, AccountingOnClearsOnlyThatNas) {
    addRow(p, kNasIp, 1, "A", "198.51.100.1");
    addRow(p, kNasIp, 2, "B", "198.51.100.2");
    addRow(p, kOtherNasIp, 1, "C", "198.51.100.3");
    Datagram on;
    on.attr(RAD_NAS_ID, kNasId).attrInt(RAD_ACCT_STATUS_TYPE, 7);
    Request r(on);
    DeleteAllNasSessions(r.get());
    const Rows rows = sessions(p);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], kOtherNasIp);
}
