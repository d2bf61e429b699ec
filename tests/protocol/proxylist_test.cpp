// The proxy-list file loader and the realm and server lookups.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FileProxyList.h"
#include "InetText.h"
#include "ProxyList.h"
#include "VStream.h"
#include "protocol_support.h"

namespace {

using prot::lines;
using prot::Row;

const char* TAG = "FileProxyList::load ";

// The log text of each report number, before the detail.
const std::map<int, std::string> STREAM_TEXT = {
    {1, "Could not open file ["},
    {2, "Bad Proxy List entry missing realm ["},
    {3, "Bad Proxy List entry missing remote server IP address ["},
    {4, "Bad Proxy List entry missing remote server authentication port ["},
    {5, "Bad Proxy List entry missing remote server accounting port ["},
    {6, "Bad Proxy List entry missing remote server shared secret ["},
    {7, "Illegal Proxy List remote server IP address ["},
    {8, "Illegal Proxy List remote server authentication port ["},
    {9, "Illegal Proxy List remote server accounting port ["},
    {10, "Proxy List entry line too long ["},
    {11, "Duplicate Proxy List realm dropped ["},
    {12, "Could not read file ["},
};

uint32_t addr(const char* text) {
    uint32_t a = 0;
    EXPECT_TRUE(inet::ipv4FromText(text, a)) << text;
    return a;
}

const std::vector<Row> FIXTURE = {
    {"# realms forwarded elsewhere\n", 0, ""},
    {"\n", 0, ""},
    {"\r\n", 0, ""},
    {"example.com 192.0.2.7 1812 1813 s3cret\n", 0, ""},
    {"\tOther.Org\t192.0.2.7 1645 1646 s3cret-2 ignored words\n", 0, ""},  // same server
    {"crlf.net 198.51.100.20 1812 1813 s3cret-crlf\r\n", 0, ""},
    {"bcast.net 255.255.255.255 65535 1 s3cret\n", 0, ""},
    {"EXAMPLE.com 198.51.100.9 1812 1813 s3cret\n", 11, ": EXAMPLE.COM"},
    {"  \n", 3, "  "},
    {" short.net\n", 3, " SHORT.NET"},
    {"short.net 198.51.100.1\n", 4, "SHORT.NET"},
    {"short.net 198.51.100.1 1812\n", 5, "SHORT.NET"},
    {"short.net 198.51.100.1 1812 1813\n", 6, "SHORT.NET"},
    {"short.net 198.51.100.1 1812 1813 \n", 6, "SHORT.NET"},
    {"bad.net 192.0.2 1812 1813 s3cret\n", 7, "192.0.2"},
    {"bad.net 192.0.2.256 1812 1813 s3cret\n", 7, "192.0.2.256"},
    {"bad.net 192.0.2.-1 1812 1813 s3cret\n", 7, "192.0.2.-1"},
    {"bad.net 192.0.2.7.1 1812 1813 s3cret\n", 7, "192.0.2.7.1"},
    {"bad.net 192.0.2.7x 1812 1813 s3cret\n", 7, "192.0.2.7x"},
    {"bad.net radius.example 1812 1813 s3cret\n", 7, "radius.example"},
    {"bad.net 198.51.100.1 0 1813 s3cret\n", 8, "0"},
    {"bad.net 198.51.100.1 -1 1813 s3cret\n", 8, "-1"},
    {"bad.net 198.51.100.1 65536 1813 s3cret\n", 8, "65536"},
    {"bad.net 198.51.100.1 radius 1813 s3cret\n", 8, "radius"},
    {"bad.net 198.51.100.1 1812abc 1813 s3cret\n", 8, "1812abc"},
    {"bad.net 198.51.100.1 +1812 1813 s3cret\n", 8, "+1812"},
    {"bad.net 198.51.100.1 1812 0 s3cret\n", 9, "0"},
    {"bad.net 198.51.100.1 1812 99999999999999999999 s3cret\n", 9, "99999999999999999999"},
    {"bad.net 198.51.100.1 1812 1813x s3cret\n", 9, "1813x"},
    {std::string(4096, 'r') + " 198.51.100.30 1812 1813 s3cret\n", 10, ""},
    {"last.net 203.0.113.5 1812 1813 s3cret-last", 0, ""},  // no line end at the end
};

class ProxyListFile : public prot::PeerFileTest {
protected:
    std::string writeFixture(const std::vector<Row>& rows) const {
        return writeRows("proxylist", rows);
    }
};

TEST_F(ProxyListFile, FixtureGivesExpectedEntriesAndReports) {
    const std::vector<Row>& rows = FIXTURE;
    const std::string path = writeFixture(rows);
    prot::CatalogueCapture catalogue;
    FileProxyList table(path.c_str(), log);
    ASSERT_EQ(table.load(), 1);

    // Reports 10 and 11 name the file and the line (one fixture row per line).
    EXPECT_EQ(lines(log.str()), expectedReports(rows, path, TAG, STREAM_TEXT, {10, 11}));
    EXPECT_EQ(log.str().find("s3cret"), std::string::npos) << "a secret reached the log";

    ASSERT_EQ(table.entries.entries(), 5u);
    const ProxyListEntry* e = table.findByRealm("EXAMPLE.COM");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->realm, "EXAMPLE.COM");
    EXPECT_EQ(e->remoteServerIPaddress, 0xC0000207u);
    EXPECT_EQ(e->remoteServerAuthPort, 1812);
    EXPECT_EQ(e->remoteServerAcctPort, 1813);
    EXPECT_EQ(e->sharedSecret, "s3cret");
    RWCString text;
    e->get_remoteServerIPaddress(text);
    EXPECT_EQ(text, "192.0.2.7");
    EXPECT_EQ(table.findByRealm("example.com"), nullptr);  // realms are stored upper-cased

    // Two realms on one server are both kept; by address the first in file order answers.
    const ProxyListEntry* other = table.findByRealm("OTHER.ORG");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->remoteServerAuthPort, 1645);
    EXPECT_EQ(other->sharedSecret, "s3cret-2");
    EXPECT_EQ(table.findByAddress(addr("192.0.2.7")), e);
    EXPECT_EQ(table.findByAddress(addr("198.51.100.9")), nullptr);  // the dropped duplicate

    for (const char* realm : {"CRLF.NET", "LAST.NET", "BCAST.NET"})
        ASSERT_NE(table.findByRealm(realm), nullptr) << realm;
    EXPECT_EQ(table.findByRealm("CRLF.NET")->sharedSecret, "s3cret-crlf");
    EXPECT_EQ(table.findByRealm("LAST.NET")->sharedSecret, "s3cret-last");
    EXPECT_EQ(table.findByRealm("BCAST.NET")->remoteServerAuthPort, 65535);
    EXPECT_EQ(table.findByRealm("BCAST.NET")->remoteServerAcctPort, 1);
    EXPECT_EQ(table.findByAddress(addr("198.51.100.30")), nullptr);  // overlong line

    const std::string cat = catalogue.text();
    EXPECT_NE(cat.find("[FileProxyList::load ]Illegal Proxy List remote server IP address: "
                       "192.0.2.256\n"),
              std::string::npos)
        << cat;
    EXPECT_NE(cat.find("[FileProxyList::load ]Bad Proxy List entry missing remote server shared "
                       "secret: SHORT.NET\n"),
              std::string::npos)
        << cat;
    EXPECT_EQ(cat.find("s3cret"), std::string::npos);
}

TEST_F(ProxyListFile, BlanksWithoutLineEndHaveNoRealm) {
    // Blanks after the last secret belong to that line: the secret ends at the blank.
    const std::string path = dir.write("proxylist", "last.net 203.0.113.5 1812 1813 s3cret   ");
    FileProxyList table(path.c_str(), log);
    ASSERT_EQ(table.load(), 1);
    EXPECT_EQ(log.str(), "");
    ASSERT_NE(table.findByRealm("LAST.NET"), nullptr);
    EXPECT_EQ(table.findByRealm("LAST.NET")->sharedSecret, "s3cret");

    std::ostringstream blankLog;
    const std::string blankPath = dir.write("blank", "   ");
    FileProxyList blank(blankPath.c_str(), blankLog);
    ASSERT_EQ(blank.load(), 1);
    EXPECT_EQ(blankLog.str(),
              std::string(TAG) + STREAM_TEXT.at(2) + "   ] (" + blankPath + " line 1)\n");
}

// A probe by realm carries no address, so it can only match by realm, even when the file
// has a line with a malformed address or a server at 255.255.255.255.
TEST_F(ProxyListFile, UnlistedRealmIsNeverForwarded) {
    const std::string path = dir.write("proxylist",
                                       "bad.net 999.0.0.1 1812 1813 s\n"
                                       "bcast.net 255.255.255.255 1812 1813 s\n"
                                       "example.com 192.0.2.7 1812 1813 s\n");
    FileProxyList table(path.c_str(), log);
    ASSERT_EQ(table.load(), 1);
    EXPECT_EQ(table.entries.entries(), 2u);
    EXPECT_EQ(table.findByRealm("UNLISTED.ORG"), nullptr);
    EXPECT_EQ(table.findByRealm("BAD.NET"), nullptr);
    ProxyListEntry probe("UNLISTED.ORG", "", 1812, 1813, "");
    EXPECT_FALSE(probe.hasRemoteServerIPaddress());
    EXPECT_EQ(table.find(probe), nullptr);
    // A probe with an empty realm and an address finds the server.
    ProxyListEntry byAddress;
    EXPECT_TRUE(byAddress.set_remoteServerIPaddress("192.0.2.7"));
    ASSERT_NE(table.find(byAddress), nullptr);
    EXPECT_EQ(table.find(byAddress)->realm, "EXAMPLE.COM");
    EXPECT_FALSE(byAddress.set_remoteServerIPaddress("192.0.2.x"));
    EXPECT_EQ(table.find(byAddress), nullptr);
    EXPECT_EQ(table.findByRealm(""), nullptr);
}

TEST_F(ProxyListFile, MissingOrUnreadableFileGivesZero) {
    prot::CatalogueCapture catalogue;
    const std::string missing = dir.path() + "/no-such-proxylist";
    FileProxyList table(missing.c_str(), log);
    EXPECT_EQ(table.load(), 0);
    EXPECT_EQ(log.str(), std::string(TAG) + "Could not open file [" + missing + "]\n");
    EXPECT_NE(catalogue.text().find("[FileProxyList::load ]Could not open file :" + missing + "\n"),
              std::string::npos);
    EXPECT_EQ(table.entries.entries(), 0u);

    std::ostringstream dirLog;
    FileProxyList directory(dir.path().c_str(), dirLog);
    EXPECT_EQ(directory.load(), 0);
    EXPECT_NE(dirLog.str().find("Could not read file [" + dir.path() + "]"), std::string::npos);
}

TEST(ProxyListEntry, FactoryCopiesAndDump) {
    std::unique_ptr<RWCollectable> made(rwCreate("ProxyListEntry"));
    auto* e = dynamic_cast<ProxyListEntry*>(made.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->isA(), rwClassId("ProxyListEntry"));
    EXPECT_NE(e->isA(), rwClassId("ClientEntry"));
    EXPECT_TRUE(e->realm.empty());
    EXPECT_FALSE(e->hasRemoteServerIPaddress());
    EXPECT_EQ(e->remoteServerAuthPort, 1812);
    EXPECT_EQ(e->remoteServerAcctPort, 1813);
    EXPECT_TRUE(e->sharedSecret.empty());

    ProxyListEntry full("EXAMPLE.COM", "192.0.2.7", 1645, 1646, "top-secret");
    std::unique_ptr<RWCollectable> c(full.copy());
    auto* copied = dynamic_cast<ProxyListEntry*>(c.get());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->realm, "EXAMPLE.COM");
    EXPECT_EQ(copied->remoteServerIPaddress, 0xC0000207u);
    EXPECT_TRUE(copied->hasRemoteServerIPaddress());
    EXPECT_EQ(copied->remoteServerAuthPort, 1645);
    EXPECT_EQ(copied->remoteServerAcctPort, 1646);
    EXPECT_EQ(copied->sharedSecret, "top-secret");
    std::unique_ptr<RWCollectable> species(full.newSpecies());
    EXPECT_TRUE(dynamic_cast<ProxyListEntry*>(species.get())->realm.empty());

    std::ostringstream os;
    os << full;
    EXPECT_EQ(os.str(),
              "Realm:                             EXAMPLE.COM\n"
              "Remote Server IP Address:          192.0.2.7\n"
              "Remote Server Authentication Port: 1645\n"
              "Remote Server Accounting Port:     1646\n"
              "Shared Secret:                     ********\n");
    std::ostringstream nul;
    nul << static_cast<const ProxyListEntry*>(nullptr);
    EXPECT_EQ(nul.str(), "NULL\n");

    std::stringstream buf;
    RWvostream out(buf);
    rwSaveObject(out, &full);
    RWvistream in(buf);
    ProxyListEntry* restored = nullptr;
    in >> restored;
    ASSERT_NE(restored, nullptr);
    std::unique_ptr<ProxyListEntry> owner(restored);
    EXPECT_TRUE(restored->realm.empty());  // the fields are not persisted
}

}  // namespace

TEST(ProxyListSample, ProjectFileLoadsCleanly) {
    std::ostringstream log;
    const std::string path = std::string(RAD_SOURCE_DIR) + "/raddb/proxylist";
    FileProxyList table(path.c_str(), log);
    ASSERT_EQ(table.load(), 1);
    EXPECT_EQ(log.str(), "");
    EXPECT_GE(table.entries.entries(), 1u);
    EXPECT_NE(table.findByRealm("EXAMPLE.COM"), nullptr);
}
