// The one answer to "which NAS sent this": session and usage rows, allocation and release, and
// the user exits all take it from findNas.
#include "NasOfRequest.h"

#include "Sessions.h"
#include "exit_support.h"

using namespace exittest;

// Each case builds an Accounting-Request from its string and integer attributes and resolves it
// with findNas. It then checks the method chosen, the address and identifier reported, the clients
// entry found, and whether the NAS counts as named.
TEST(NasOfRequest, OneAnswerForEveryWayARequestNamesItsNas) {
    ExitWorld w;  // clients: 192.0.2.7 "nas-west" (vendor 2352), 198.51.100.9 "nas-east" (9)
    uint32_t west = 0, unknown = 0;
    ASSERT_TRUE(inet::ipv4FromText("192.0.2.7", west));
    ASSERT_TRUE(inet::ipv4FromText("203.0.113.5", unknown));
    using How = NasOfRequest::How;
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, std::string>> strings;
        std::vector<std::pair<uint32_t, uint32_t>> ints;
        const char* sender;  // the clients entry that sent the request
        // When false, findNas gets a null clients table, so no address or identifier can lead to
        // an entry.
        bool withTable;
        // The address rule comes first: in "both: the address wins" the NAS-Identifier of a known
        // client is ignored once NAS-IP-Address is present.
        How how;
        std::string address;
        std::string identifier;
        const char* entry;  // address of the clients entry found, or null
    } cases[] = {
        {"NAS-IP-Address",
         {},
         {{RAD_NAS_IP_ADDRESS, west}},
         "198.51.100.9",
         true,
         How::ByAddress,
         "192.0.2.7",
         "",
         "192.0.2.7"},
        {"NAS-IP-Address no entry has",
         {},
         {{RAD_NAS_IP_ADDRESS, unknown}},
         "192.0.2.7",
         true,
         How::ByAddress,
         "203.0.113.5",
         "",
         nullptr},
        {"NAS-IP-Address without a table",
         {},
         {{RAD_NAS_IP_ADDRESS, west}},
         nullptr,
         false,
         How::ByAddress,
         "192.0.2.7",
         "",
         nullptr},
        {"NAS-Identifier",
         {{RAD_NAS_ID, "nas-east"}},
         {},
         "192.0.2.7",
         true,
         How::ByIdentifier,
         "198.51.100.9",
         "nas-east",
         "198.51.100.9"},
        {"both: the address wins",
         {{RAD_NAS_ID, "nas-east"}},
         {{RAD_NAS_IP_ADDRESS, unknown}},
         "192.0.2.7",
         true,
         How::ByAddress,
         "203.0.113.5",
         "",
         nullptr},
        {"unknown identifier",
         {{RAD_NAS_ID, "nas-north"}},
         {},
         "192.0.2.7",
         true,
         How::UnknownIdentifier,
         "",
         "nas-north",
         nullptr},
        {"identifier in other letter case",
         {{RAD_NAS_ID, "NAS-EAST"}},
         {},
         "192.0.2.7",
         true,
         How::UnknownIdentifier,
         "",
         "NAS-EAST",
         nullptr},
        {"identifier without a table",
         {{RAD_NAS_ID, "nas-east"}},
         {},
         "192.0.2.7",
         false,
         How::UnknownIdentifier,
         "",
         "nas-east",
         nullptr},
        {"neither: the source address",
         {},
         {},
         "192.0.2.7",
         true,
         How::Sender,
         "192.0.2.7",
         "",
         "192.0.2.7"},
        {"neither and no sender", {}, {}, nullptr, true, How::Sender, "", "", nullptr},
    };
    for (const Case& c : cases) {
        auto request = makeRequest(RAD_ACCOUNTING_REQUEST, 5, c.strings, c.ints);
        const NasOfRequest nas = findNas(*request, c.withTable ? clients : nullptr,
                                         c.sender ? w.client(c.sender) : nullptr);
        EXPECT_EQ(int(nas.how), int(c.how)) << c.name;
        EXPECT_EQ(std::string(nas.address), c.address) << c.name;
        EXPECT_EQ(std::string(nas.identifier), c.identifier) << c.name;
        EXPECT_EQ(nas.entry, c.entry ? w.client(c.entry) : nullptr) << c.name;
        // Only ByAddress and ByIdentifier count as named. A request resolved through its sender,
        // or carrying an identifier no entry matches (the match is case-sensitive, as "NAS-EAST"
        // shows), names no NAS.
        EXPECT_EQ(nas.named(), c.how == How::ByAddress || c.how == How::ByIdentifier) << c.name;

        // Rows and allocations take the same address, and only from a NAS the request names.
        if (!c.withTable) continue;
        RWCString rowAddress;
        // In these cases, session rows and allocations take an address only when findNas named the
        // NAS, never the sender's address.
        EXPECT_EQ(nasAddressOrReport(request.get(), rowAddress, NasUse::Allocation), nas.named())
            << c.name;
        if (nas.named()) {
            // The row address is compared only on success; when the call fails, its content is not
            // checked here.
            EXPECT_EQ(std::string(rowAddress), c.address) << c.name;
        }
    }
}

// A request that names no NAS is reported in the texts of its use; an identifier is shown the
// way every other text from the wire is shown in the log.
TEST(NasOfRequest, UnfoundNasReportedPerUse) {
    ExitWorld w;
    logstream* const savedLog = errlog;
    // The reports are written through errlog, so it is pointed at the daemon's log stream while
    // the three calls run. It is restored before w.serverLog() is read.
    errlog = &w.server->LogStream();
    auto neither = makeRequest(RAD_ACCOUNTING_REQUEST, 6, {{RAD_USER_NAME, "bob"}});
    // The identifier carries a control byte, to check how text from the wire is shown in the log.
    auto unknown = makeRequest(RAD_ACCOUNTING_REQUEST, 7, {{RAD_NAS_ID, "nas\x01north"}});
    RWCString address;
    // Each NasUse gives its report its own prefix, such as "Allocate IP" or "Session delete", so
    // the log tells which use found no NAS.
    EXPECT_FALSE(nasAddressOrReport(neither.get(), address, NasUse::SessionInsert));
    EXPECT_FALSE(nasAddressOrReport(unknown.get(), address, NasUse::Allocation));
    EXPECT_FALSE(nasAddressOrReport(unknown.get(), address, NasUse::SessionDelete));
    errlog = savedLog;
    const std::string log = w.serverLog();
    EXPECT_NE(log.find("Neither NAS-ID nor NAS-IP-ADDRESS are found in packet Packet:"),
              std::string::npos)
        << log;
    // The raw control byte must not reach the log; the next lines expect it written out as the
    // four characters \x01.
    EXPECT_EQ(log.find("Allocate IP   Client nas\x01north"), std::string::npos) << log;
    EXPECT_NE(log.find("Allocate IP   Client nas\\x01north not found"), std::string::npos) << log;
    EXPECT_NE(log.find("Session delete  Client nas\\x01north not found"), std::string::npos) << log;
    // None of the failing calls wrote into the out address.
    EXPECT_TRUE(address.empty());
}
