// Attribute-set checks and the ping of a session's address, in-process against our own
// dictionary file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "AccessChecks.h"
#include "AuthAttr.h"
#include "ClientEntry.h"
#include "FLog.h"
#include "FileDictionary.h"
#include "Globals.h"
#include "RadiusPacket.h"
#include "core_support.h"

using namespace coretest;

namespace {

// Each test gets a fresh log capturing into text and owns every packet and wire buffer it makes;
// the dictionary is loaded once and kept for later tests while it is set.
class Checks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!dictionary) {
            dictionary =
                new FileDictionary(std::string(RAD_SOURCE_DIR) + "/raddb/dictionary", std::cerr);
            // Every test needs the dictionary, so a load that does not give 1 stops the suite
            // here.
            ASSERT_EQ(dictionary->load(), 1);
        }
    }
    void SetUp() override {
        log.manage(new FLog(1, text, 0, 1000, 0));
        // errlog points at this test's log and is cleared in TearDown, before log is destroyed
        // with the fixture.
        errlog = &log;
    }
    void TearDown() override {
        errlog = nullptr;
        // Packets are deleted here, while the wire buffers they were built over live until the
        // fixture itself goes away.
        for (RadiusPacket* p : packets) delete p;
    }

    // A decoded request from hand-made attributes.
    RadiusPacket* request(const Datagram& d, uint32_t nasVendorId = 0) {
        // The unique_ptr keeps each string's data() at one address as wire grows, so the packet
        // built next may keep pointing into it.
        wire.push_back(std::make_unique<std::string>(d.bytes()));
        auto* p = new RadiusPacket(wire.back()->data(), uint32_t(wire.back()->size()), 0, 0);
        p->unpackAttributes(*dictionary, std::cerr, nasVendorId);
        packets.push_back(p);
        return p;
    }
    RadiusPacket* reply() {
        auto* p = new RadiusPacket(nullptr, 0, 1, 0);
        p->setCode(2);
        packets.push_back(p);
        return p;
    }
    // The reply's attributes as they go on the wire.
    static std::multimap<int, std::string> wireAttrs(RadiusPacket* r) {
        // Packing must come before the payload is read; replyAttributes skips the 20-byte header,
        // and the multimap keeps repeated types, so count() gives how many of a type went out.
        r->packAttributes();
        return replyAttributes(std::string(r->getPayload(), r->getPacketLength()));
    }
    static void item(RWSlistCollectables& set, uint32_t vendor, uint32_t code, char sub, char cr,
                     const char* value) {
        char* end = nullptr;
        // Base 0 takes decimal or hex: "1500" gives 1500, "0x2" gives 2.
        const unsigned long n = std::strtoul(value, &end, 0);
        const uint32_t nval = (*value && end && *end == '\0') ? uint32_t(n) : 0xFFFFFFFFu;
        set.append(new AuthAttrEntry("9", vendor, code, sub, cr, nval, value));
    }
    // Only vendorId is set; the checks below use nothing else of the client.
    ClientEntry nas(uint32_t vendor) {
        ClientEntry c;
        c.vendorId = vendor;
        return c;
    }

    std::ostringstream text;
    logstream log;
    std::vector<std::unique_ptr<std::string>> wire;
    std::vector<RadiusPacket*> packets;
};

TEST_F(Checks, NoSetPasses) {
    const ClientEntry c = nas(0);
    EXPECT_EQ(checkAttributes(nullptr, nullptr, &c, request(Datagram()), reply()), 1);
}

TEST_F(Checks, MissingCheckAttributeFailsAndEarlierReplyItemsStay) {
    RWSlistCollectables set;
    item(set, 0, 6, 'P', 'R', "2");
    item(set, 0, 61, 'P', 'C', "0");  // NAS-Port-Type, absent below
    item(set, 0, 12, 'P', 'R', "1500");
    const ClientEntry c = nas(0);
    RadiusPacket* r = reply();
    // Items are handled in order: the reply item before the failing check stays, and the one after
    // it never gets in.
    EXPECT_EQ(checkAttributes(&set, nullptr, &c, request(Datagram().attr(1, "x")), r), 0);
    const auto attrs = wireAttrs(r);
    EXPECT_EQ(attrs.count(6), 1u);
    EXPECT_EQ(attrs.count(12), 0u);
}

TEST_F(Checks, ComparisonsByType) {
    struct Case {
        const char* name;
        uint32_t code;
        const char* value;
        Datagram req;
        int expect;
    } cases[] = {
        {"text ignores case", 30, "Station-ABC", Datagram().attr(30, "station-abc"), 1},
        {"text differs", 30, "Station-ABC", Datagram().attr(30, "station-abd"), 0},
        {"text is not a prefix", 30, "Station", Datagram().attr(30, "Station-ABC"), 0},
        {"integer equal", 5, "7", Datagram().attrInt(5, 7), 1},
        {"integer differs", 5, "7", Datagram().attrInt(5, 8), 0},
        {"enum by number", 61, "0x2", Datagram().attrInt(61, 2), 1},
        {"address equal", 4, "192.0.2.7", Datagram().attrIp(4, "192.0.2.7"), 1},
        {"address octets swapped", 4, "7.2.0.192", Datagram().attrIp(4, "192.0.2.7"), 0},
        {"address unreadable", 4, "192.0.2.300", Datagram().attrIp(4, "192.0.2.7"), 0},
        {"first of two counts", 30, "second", Datagram().attr(30, "first").attr(30, "second"), 0},
    };
    const ClientEntry c = nas(0);
    // One check item per case on a fresh set, so the result depends only on comparing that value
    // with the request; the last case shows only the first of two equal attributes is compared.
    for (auto& k : cases) {
        RWSlistCollectables set;
        item(set, 0, k.code, 'P', 'C', k.value);
        EXPECT_EQ(checkAttributes(&set, nullptr, &c, request(k.req), reply()), k.expect) << k.name;
    }
}

TEST_F(Checks, ReplyAddressesKeepTheirOctets) {
    RWSlistCollectables set;
    item(set, 0, 14, 'P', 'R', "192.0.2.7");
    item(set, 0, 8, 'P', 'R', "not-an-address");
    const ClientEntry c = nas(0);
    RadiusPacket* r = reply();
    // The unreadable address does not fail the set; it is only logged and left out of the reply.
    EXPECT_EQ(checkAttributes(&set, nullptr, &c, request(Datagram()), r), 1);
    const auto attrs = wireAttrs(r);
    ASSERT_EQ(attrs.count(14), 1u);
    EXPECT_EQ(hex(attrs.find(14)->second), "c0000207");
    EXPECT_EQ(attrs.count(8), 0u);
    EXPECT_NE(text.str().find("has no IPv4 address"), std::string::npos);
}

TEST_F(Checks, VendorItemsOnlyForTheirNasEachInItsOwnContainer) {
    RWSlistCollectables set;
    item(set, 2352, 27, 'S', 'R', "http://portal.example/");
    item(set, 2352, 27, 'S', 'R', "http://second.example/");
    item(set, 2352, 27, 'S', 'C', "ignored");  // a check on a sub-attribute is not supported
    {
        const ClientEntry other = nas(529);
        RadiusPacket* r = reply();
        // The NAS's vendor 529 is not the items' 2352, so no Vendor-Specific (26) goes out.
        EXPECT_EQ(checkAttributes(&set, nullptr, &other, request(Datagram()), r), 1);
        EXPECT_EQ(wireAttrs(r).count(26), 0u);
    }
    const ClientEntry redback = nas(2352);
    RadiusPacket* r = reply();
    EXPECT_EQ(checkAttributes(&set, nullptr, &redback, request(Datagram()), r), 1);
    const auto attrs = wireAttrs(r);
    // Two reply items give two separate 26 attributes, not two sub-attributes in one.
    ASSERT_EQ(attrs.count(26), 2u);
    // find gives the first of equal keys in insertion order, the portal item; its length byte is 2
    // plus 22, the URL's length.
    const std::string first = attrs.find(26)->second;
    // Vendor-Id 2352, then sub-attribute 27 with the text.
    EXPECT_EQ(hex(first.substr(0, 6)),
              "00000930"
              "1b" +
                  hex(std::string(1, char(2 + 22))));
    EXPECT_EQ(first.substr(6), "http://portal.example/");
    EXPECT_NE(text.str().find("Check flag on sub_attr is not supported"), std::string::npos);
}

TEST_F(Checks, AttributeUnknownToTheDictionaryIsIgnored) {
    RWSlistCollectables set;
    item(set, 0, 250, 'P', 'C', "1");
    item(set, 0, 6, 'P', 'R', "2");
    const ClientEntry c = nas(0);
    RadiusPacket* r = reply();
    // The unknown code 250 is logged and skipped, so the set still passes and the reply item after
    // it is added.
    EXPECT_EQ(checkAttributes(&set, nullptr, &c, request(Datagram()), r), 1);
    EXPECT_EQ(wireAttrs(r).count(6), 1u);
    EXPECT_NE(text.str().find("Attribute not found in dictionary (code=250 Vendor=0) ... ignored"),
              std::string::npos)
        << text.str();
}

// Ping saves the global pingProgram and restores it after each test, and gives each test a
// temporary directory for its fake program.
class Ping : public Checks {
protected:
    void SetUp() override {
        Checks::SetUp();
        dir = radtest::makeTempDir("core-ping");
        saved = settings.pingProgram;
    }
    void TearDown() override {
        settings.pingProgram = saved;
        std::filesystem::remove_all(dir);
        Checks::TearDown();
    }
    // A fake ping that records its arguments and exits with status.
    std::string fake(const std::string& body) {
        const std::string path = dir + "/ping";
        // The script writes its arguments to dir/args, then runs body, whose exit status is what
        // pingUser sees.
        writeFile(path, "#!/bin/sh\necho \"$@\" > " + dir + "/args\n" + body + "\n");
        // Without the execute bit the fake could not be run at all.
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string dir, saved;
};

TEST_F(Ping, OutcomesOfThePingProgram) {
    struct Case {
        const char* body;
        int expect;
        const char* logged;
    } cases[] = {
        {"exit 0", 1, nullptr},
        {"exit 1", 0, "User ip 192.0.2.7 was unreachable"},
        {"exit 2", 0, "return unexpected status of 2"},
        {"kill -9 $$", 0, "return unexpected status of"},
    };
    for (const Case& c : cases) {
        // Cleared per case so the log check sees only this case's lines.
        text.str("");
        // The doubled blank and the tab show the setting is split into words; pingUser then
        // appends -c 1 and the address.
        settings.pingProgram = fake(c.body) + "  -q\t-W 1";
        EXPECT_EQ(pingUser("192.0.2.7"), c.expect) << c.body;
        EXPECT_EQ(readFile(dir + "/args"), "-q -W 1 -c 1 192.0.2.7\n") << c.body;
        if (c.logged) {
            EXPECT_NE(text.str().find(c.logged), std::string::npos) << c.body << text.str();
        }
    }
}

TEST_F(Ping, OnlyDottedAddressesAreEverPinged) {
    settings.pingProgram = fake("exit 0");
    for (const char* ip :
         {"192.0.2.7; touch /tmp/owned", "$(reboot)", "", "192.0.2", "host.example"}) {
        std::filesystem::remove(dir + "/args");
        EXPECT_EQ(pingUser(ip), 0) << ip;
        EXPECT_FALSE(std::filesystem::exists(dir + "/args")) << ip;
    }
}

TEST_F(Ping, MissingProgramIsUnreachable) {
    // An empty setting gives 0; a path that does not exist gives 0 as well and is logged with
    // status 127.
    settings.pingProgram = "";
    EXPECT_EQ(pingUser("192.0.2.7"), 0);
    settings.pingProgram = dir + "/no-such-ping";
    EXPECT_EQ(pingUser("192.0.2.7"), 0);
    EXPECT_NE(text.str().find("return unexpected status of 127"), std::string::npos) << text.str();
}

}  // namespace
