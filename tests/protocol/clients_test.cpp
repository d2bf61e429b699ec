// The clients file loader and the NAS lookups.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Clients.h"
#include "FileClients.h"
#include "InetText.h"
#include "VStream.h"
#include "protocol_support.h"

namespace {

using prot::lines;
using prot::Row;

const char* TAG = "FileClients::load ";

// The log text of each report number, before the detail.
const std::map<int, std::string> STREAM_TEXT = {
    {1, "Could not open file ["},
    {2, "Bad NAS entry missing frame_id ["},
    {3, "Bad NAS entry missing nas_id ["},
    {4, "Bad NAS entry missing nas_name ["},
    {5, "Bad NAS entry missing secret ["},
    {6, "Bad NAS entry missing local_nas flag ["},
    {7, "Bad NAS entry missing reg nas flag ["},
    {8, "Bad NAS entry missing vendor id ["},
    {9, "Bad NAS entry missing last_modified ["},
    {10, "Illegal NAS entry frame_id ["},
    {11, "Illegal NAS entry vendor id ["},
    {12, "NAS entry line too long ["},
    {13, "Duplicate NAS entry dropped ["},
    {14, "Could not read file ["},
};

std::string longName(size_t n) { return std::string(n, 'n'); }

// A line of exactly 4095 characters before its line end.
std::string lineOf4095() {
    std::string head = "203.0.113.40 nas-long 0 ";
    std::string tail = " s Y Y 1";
    return head + longName(4095 - head.size() - tail.size()) + tail + "\n";
}

const std::vector<Row> FIXTURE = {
    {"# the NAS of the test\n", 0, ""},
    {"\n", 0, ""},
    {"\r\n", 0, ""},
    {"192.0.2.7 nas-a 20240101 name-a s3cret Y N 9\n", 0, ""},
    {"  \t198.51.100.3\tnas-b 0 name-b s3cret y n 0\n", 0, ""},
    {"198.51.100.4 nas-c 0 name-c s3cret Y Y 42 ignored words\n", 0, ""},
    {"198.51.100.5 nas-d 0 name-d s3cret Y Y -1\n", 0, ""},
    {"198.51.100.6 nas-e 0 name-e s3cret Y Y 4294967295\r\n", 0, ""},
    {"   \n", 3, "   "},
    {"198.51.100.7\n", 3, "198.51.100.7"},
    {" 198.51.100.7 nas-x\n", 9, " 198.51.100.7"},
    {"198.51.100.7 nas-x 0\n", 4, "198.51.100.7"},
    {"198.51.100.7 nas-x 0 name\n", 5, "198.51.100.7"},
    {"198.51.100.7 nas-x 0 name s3cret\n", 6, "198.51.100.7"},
    {"198.51.100.7 nas-x 0 name s3cret Y\n", 7, "198.51.100.7"},
    {"198.51.100.7 nas-x 0 name s3cret Y Y\n", 8, "198.51.100.7"},
    {"192.0.2.256 nas-x 0 name s3cret Y Y 0\n", 10, "192.0.2.256"},
    {"192.0.2 nas-x 0 name s3cret Y Y 0\n", 10, "192.0.2"},
    {"nas.example nas-x 0 name s3cret Y Y 0\n", 10, "nas.example"},
    {"255.255.255.255x nas-x 0 name s3cret Y Y 0\n", 10, "255.255.255.255x"},
    // A sloppy vendor id is reported; the NAS stays with the number the field starts with.
    {"198.51.100.8 nas-v1 0 name s3cret Y Y 12abc\n", 11, "12abc, taken as 12"},
    {"198.51.100.9 nas-v2 0 name s3cret Y Y 4294967296\n", 11, "4294967296, taken as 0"},
    {"198.51.100.10 nas-v3 0 name s3cret Y Y \n", 11, ", taken as 0"},
    {"192.0.2.7 nas-other 0 name s3cret Y Y 0\n", 13, ": 192.0.2.7 nas-other"},
    {"203.0.113.9 nas-a 0 name s3cret Y Y 0\n", 13, ": 203.0.113.9 nas-a"},
    // An overlong line is dropped whole: its tail must not load as an entry of its own.
    {longName(4095) + " 203.0.113.77 nas-tail 0 n s Y Y 0\n", 12, ""},
    {"#" + longName(5000) + "\n", 12, ""},
    {lineOf4095(), 0, ""},
    {"203.0.113.50 nas-last 0 name-last s3cret Y Y 77", 0, ""},  // no line end at the end
};

class ClientsFile : public prot::PeerFileTest {
protected:
    std::string writeFixture(const std::vector<Row>& rows) const {
        return writeRows("clients", rows);
    }
};

TEST_F(ClientsFile, FixtureGivesExpectedEntriesAndReports) {
    const std::string path = writeFixture(FIXTURE);
    prot::CatalogueCapture catalogue;
    FileClients table(path.c_str(), log);
    ASSERT_EQ(table.load(), 1);

    // Reports 12 and 13 name the file and the line (one fixture row per line).
    EXPECT_EQ(lines(log.str()), expectedReports(FIXTURE, path, TAG, STREAM_TEXT, {12, 13}));
    EXPECT_EQ(log.str().find("s3cret"), std::string::npos) << "a secret reached the log";

    ASSERT_EQ(table.entries.entries(), 10u);
    const ClientEntry* a = table.findByNasId("nas-a");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->hasFrameId());
    EXPECT_EQ(a->frameId, 0xC0000207u);
    EXPECT_EQ(a->nasName, "name-a");
    EXPECT_EQ(a->secret, "s3cret");
    EXPECT_EQ(a->localNas, 'Y');
    EXPECT_EQ(a->regNas, 'N');
    EXPECT_EQ(a->vendorId, 9u);
    EXPECT_EQ(a->accessType, 'L');
    EXPECT_FALSE(a->lastModified.isZero());  // the load time, not the file's column
    EXPECT_NE(a->lastModified.seconds(), 20240101);

    const ClientEntry* b = table.findByNasId("nas-b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->frameId, 0xC6336403u);
    EXPECT_EQ(b->localNas, 'y');
    EXPECT_EQ(b->regNas, 'n');
    for (const char* id : {"nas-c", "nas-d", "nas-e", "nas-long", "nas-last"})
        ASSERT_NE(table.findByNasId(id), nullptr) << id;
    EXPECT_EQ(table.findByNasId("nas-c")->vendorId, 42u);
    EXPECT_EQ(table.findByNasId("nas-d")->vendorId, 4294967295u);
    EXPECT_EQ(table.findByNasId("nas-e")->vendorId, 4294967295u);  // CR not in the field
    EXPECT_EQ(table.findByNasId("nas-long")->nasName.size(), 4095u - 32u);
    EXPECT_EQ(table.findByNasId("nas-last")->vendorId, 77u);
    for (const char* id : {"nas-v1", "nas-v2", "nas-v3"})
        ASSERT_NE(table.findByNasId(id), nullptr) << id;
    EXPECT_EQ(table.findByNasId("nas-v1")->vendorId, 12u);
    EXPECT_EQ(table.findByNasId("nas-v2")->vendorId, 0u);
    EXPECT_EQ(table.findByNasId("nas-v3")->vendorId, 0u);
    EXPECT_EQ(table.findByNasId("nas-tail"), nullptr);
    EXPECT_EQ(table.findByNasId("nas-x"), nullptr);
    EXPECT_EQ(table.findByNasId("nas-other"), nullptr);
    uint32_t tail = 0;
    ASSERT_TRUE(inet::ipv4FromText("203.0.113.77", tail));
    EXPECT_EQ(table.findByAddress(tail), nullptr);

    // The catalogue log gets the tag form with the default text and the detail.
    const std::string cat = catalogue.text();
    EXPECT_NE(cat.find("[FileClients::load ]Bad NAS entry missing nas_id:    \n"),
              std::string::npos)
        << cat;
    EXPECT_NE(cat.find("[FileClients::load ]Bad NAS entry missing last modified:  198.51.100.7\n"),
              std::string::npos)
        << cat;
    EXPECT_NE(cat.find("[FileClients::load ]Illegal NAS entry frame_id: 192.0.2.256\n"),
              std::string::npos)
        << cat;
    EXPECT_EQ(cat.find("s3cret"), std::string::npos);
}

// The ninth field may hold the one word that makes the NAS sign every Access-Request; anything
// else there is ignored as it always was, without a report.
TEST_F(ClientsFile, NinthFieldRequiresMessageAuthenticator) {
    struct Case {
        const char* line;
        bool required;
    } cases[] = {
        {"192.0.2.1 n1 0 name s3cret Y Y 0 require-message-authenticator\n", true},
        {"192.0.2.2 n2 0 name s3cret Y Y 0\tREQUIRE-Message-Authenticator\r\n", true},
        {"192.0.2.3 n3 0 name s3cret Y Y 0 require-message-authenticator more words\n", true},
        {"192.0.2.4 n4 0 name s3cret Y Y 0\n", false},
        {"192.0.2.5 n5 0 name s3cret Y Y 0 ignored words\n", false},
        {"192.0.2.6 n6 0 name s3cret Y Y 0 require-message-authenticators\n", false},
        {"192.0.2.7 n7 0 name s3cret Y Y 0 Y\n", false},
        {"192.0.2.8 n8 0 name s3cret Y Y 0 require-message-authenticator", true},
    };
    std::vector<Row> rows;
    for (const Case& c : cases) rows.push_back({c.line, 0, ""});
    const std::string path = writeFixture(rows);
    FileClients table(path.c_str(), log);
    ASSERT_EQ(table.load(), 1);
    EXPECT_EQ(log.str(), "");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ClientEntry* e = table.findByNasId(("n" + std::to_string(i + 1)).c_str());
        ASSERT_NE(e, nullptr) << cases[i].line;
        EXPECT_EQ(e->requireMessageAuthenticator, cases[i].required) << cases[i].line;
        EXPECT_EQ(e->vendorId, 0u) << cases[i].line;
    }
}

// The vendor id field is read for its leading number: one sloppy field never locks the NAS
// out, and only a field that is a clean number goes unreported.
TEST_F(ClientsFile, VendorIdTakesTheLeadingNumber) {
    struct Case {
        const char* field;
        uint32_t vendorId;
        bool reported;
    } cases[] = {
        {"9", 9, false},         {"-1", 4294967295u, false}, {"+7", 7, false},
        {"12abc", 12, true},     {"word", 0, true},          {"-", 0, true},
        {"4294967296", 0, true}, {"00042x", 42, true},       {"-2147483649", 0, true},
    };
    for (const Case& c : cases) {
        log.str("");
        const std::string path =
            dir.write("clients",
                      std::string("192.0.2.7 nas-v 0 name s3cret Y Y ") + c.field + "\n");
        FileClients table(path.c_str(), log);
        ASSERT_EQ(table.load(), 1) << c.field;
        const ClientEntry* nas = table.findByNasId("nas-v");
        ASSERT_NE(nas, nullptr) << c.field << ": the NAS was dropped";
        EXPECT_EQ(nas->vendorId, c.vendorId) << c.field;
        EXPECT_EQ(log.str().find(STREAM_TEXT.at(11)) != std::string::npos, c.reported)
            << c.field << ": " << log.str();
    }
}

TEST_F(ClientsFile, LookupsFollowTheIdentityRule) {
    const std::string path = dir.write("clients",
                                       "192.0.2.7 nas-a 0 first s Y Y 0\n"
                                       "198.51.100.9 nas-b 0 second s Y Y 0\n");
    FileClients table(path.c_str(), log);
    ASSERT_EQ(table.load(), 1);
    const RWTime now;
    // By address alone, though the entry has an identifier.
    ClientEntry byAddress("192.0.2.7", "", now, "", "", 'Y', 'Y', 4294967295u, now, 'L');
    ASSERT_NE(table.find(byAddress), nullptr);
    EXPECT_EQ(table.find(byAddress)->nasName, "first");
    ASSERT_NE(table.findByAddress(0xC0000207u), nullptr);
    EXPECT_EQ(table.findByAddress(0xC0000207u)->nasName, "first");
    EXPECT_EQ(table.findByAddress(0x070200C0u), nullptr);  // the swapped octets
    // Identifiers compare exactly; the address still matches.
    EXPECT_EQ(table.findByNasId("NAS-A"), nullptr);
    ClientEntry caseAndAddress("192.0.2.7", "NAS-A", now, "", "", 'Y', 'Y', 4294967295u, now, 'L');
    ASSERT_NE(table.find(caseAndAddress), nullptr);
    EXPECT_EQ(table.find(caseAndAddress)->nasName, "first");
    // With an identifier, the first entry in load order that has it or the address.
    ClientEntry idOrAddress("192.0.2.7", "nas-b", now, "", "", 'Y', 'Y', 4294967295u, now, 'L');
    ASSERT_NE(table.find(idOrAddress), nullptr);
    EXPECT_EQ(table.find(idOrAddress)->nasName, "first");
    EXPECT_EQ(table.findByNasId(""), nullptr);
}

// A probe made without an address, or with one that does not convert, has no address: it
// must never meet an entry by address (formerly both sides read as 255.255.255.255).
TEST_F(ClientsFile, ProbeWithoutAddressMatchesOnlyByIdentifier) {
    const std::string path = dir.write("clients",
                                       "999.1.1.1 nas-bad 0 bad s Y Y 0\n"
                                       "255.255.255.255 nas-bcast 0 bcast s Y Y 0\n");
    FileClients table(path.c_str(), log);
    ASSERT_EQ(table.load(), 1);
    EXPECT_EQ(table.entries.entries(), 1u);
    EXPECT_EQ(table.findByNasId("nas-unknown"), nullptr);
    EXPECT_EQ(table.findByNasId("nas-bad"), nullptr);
    const RWTime now;
    for (const char* text : {"", "garbage", "1.2.3"}) {
        ClientEntry probe(text, "nas-unknown", now, "", "", 'Y', 'Y', 4294967295u, now, 'L');
        EXPECT_FALSE(probe.hasFrameId()) << text;
        EXPECT_EQ(table.find(probe), nullptr) << text;
    }
    // Two entries without addresses are not equal either.
    ClientEntry x("junk", "", now, "", "", 'Y', 'Y', 0, now, 'L');
    ClientEntry y("", "", now, "", "", 'Y', 'Y', 0, now, 'L');
    EXPECT_FALSE(x.isEqual(&y));
}

TEST_F(ClientsFile, MissingOrUnreadableFileGivesZero) {
    prot::CatalogueCapture catalogue;
    const std::string missing = dir.path() + "/no-such-clients";
    FileClients table(missing.c_str(), log);
    EXPECT_EQ(table.load(), 0);
    EXPECT_EQ(log.str(), std::string(TAG) + "Could not open file [" + missing + "]\n");
    EXPECT_NE(catalogue.text().find("[FileClients::load ]Could not open file :" + missing + "\n"),
              std::string::npos);

    std::ostringstream dirLog;
    FileClients directory(dir.path().c_str(), dirLog);
    EXPECT_EQ(directory.load(), 0);
    EXPECT_NE(dirLog.str().find("Could not read file [" + dir.path() + "]"), std::string::npos)
        << dirLog.str();
}

TEST_F(ClientsFile, SecondLoadKeepsTheFirstCopies) {
    const std::string path = dir.write("clients", "192.0.2.7 nas-a 0 first s Y Y 0\n");
    FileClients table(path.c_str(), log);
    ASSERT_EQ(table.load(), 1);
    const ClientEntry* first = table.findByNasId("nas-a");
    ASSERT_EQ(table.load(), 1);
    EXPECT_EQ(table.entries.entries(), 1u);
    EXPECT_EQ(table.findByNasId("nas-a"), first);
    EXPECT_NE(log.str().find("Duplicate NAS entry dropped ["), std::string::npos);
}

TEST(ClientEntry, FactoryCopiesAndDump) {
    RWCollectable* made = rwCreate("ClientEntry");
    ASSERT_NE(made, nullptr);
    std::unique_ptr<RWCollectable> owner(made);
    auto* e = dynamic_cast<ClientEntry*>(made);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->isA(), rwClassId("ClientEntry"));
    EXPECT_NE(e->isA(), RW_COLLECTABLE_ID);
    EXPECT_FALSE(e->hasFrameId());
    EXPECT_TRUE(e->nasId.empty() && e->nasName.empty() && e->secret.empty());
    EXPECT_EQ(e->localNas, 'Y');
    EXPECT_EQ(e->regNas, 'Y');
    EXPECT_EQ(e->vendorId, 4294967295u);
    EXPECT_EQ(e->accessType, 'L');
    EXPECT_FALSE(e->lastModified.isZero());

    const RWTime t(1000000000), u(0);
    ClientEntry full("192.0.2.7", "nas-a", t, "name-a", "top-secret", 'y', 'n', 9, u, 'R');
    std::unique_ptr<RWCollectable> c(full.copy());
    auto* copied = dynamic_cast<ClientEntry*>(c.get());
    ASSERT_NE(copied, nullptr);
    ClientEntry assigned;
    assigned = full;
    for (const ClientEntry* x : {copied, &assigned}) {
        EXPECT_EQ(x->frameId, 0xC0000207u);
        EXPECT_TRUE(x->hasFrameId());
        EXPECT_EQ(x->nasId, "nas-a");
        EXPECT_EQ(x->lastModified, t);
        EXPECT_EQ(x->nasName, "name-a");
        EXPECT_EQ(x->secret, "top-secret");
        EXPECT_EQ(x->localNas, 'y');
        EXPECT_EQ(x->regNas, 'n');
        EXPECT_EQ(x->vendorId, 9u);
        EXPECT_EQ(x->lastPacketSent, u);
        EXPECT_EQ(x->accessType, 'R');
    }
    std::unique_ptr<RWCollectable> species(full.newSpecies());
    EXPECT_EQ(dynamic_cast<ClientEntry*>(species.get())->nasId, "");

    std::ostringstream os;
    os << full;
    const std::string dump = os.str();
    EXPECT_EQ(dump.find("top-secret"), std::string::npos);
    EXPECT_EQ(dump,
              "frame id:        3221225991\n"
              "nas id:          nas-a\n"
              "last modified: " +
                  t.asString() +
                  "\n"
                  "nas name:        name-a\n"
                  "secret:           ********\n"
                  "local nas:        y\n"
                  "reg nas:          n\n"
                  "vendor id:        9\n"
                  "last packet sent: <Not defined>.\n"
                  "access_type:      R\n");
    std::ostringstream nul;
    nul << static_cast<const ClientEntry*>(nullptr);
    EXPECT_EQ(nul.str(), "NULL\n");
}

TEST(ClientEntry, ExtractionRestoresAnEntryOfTheClass) {
    ClientEntry e("192.0.2.7", "nas-a", RWTime(), "n", "s", 'Y', 'Y', 1, RWTime(), 'L');
    std::stringstream buf;
    RWvostream out(buf);
    rwSaveObject(out, &e);
    RWvistream in(buf);
    ClientEntry* restored = nullptr;
    in >> restored;
    ASSERT_NE(restored, nullptr);
    std::unique_ptr<ClientEntry> owner(restored);
    EXPECT_EQ(restored->isA(), ClientEntry::classId());
    EXPECT_EQ(restored->nasId, "");  // the fields are not persisted
}

}  // namespace

TEST(ClientsSample, ProjectFileLoadsCleanly) {
    std::ostringstream log;
    const std::string path = std::string(RAD_SOURCE_DIR) + "/raddb/clients";
    FileClients table(path.c_str(), log);
    ASSERT_EQ(table.load(), 1);
    EXPECT_EQ(log.str(), "");
    EXPECT_GE(table.entries.entries(), 1u);
    ASSERT_NE(table.findByAddress(0x7F000001u), nullptr);
    EXPECT_EQ(table.findByAddress(0x7F000001u)->nasId, "localhost");
}
