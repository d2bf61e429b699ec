// Every sample we ship (etc/, raddb/ and the examples in the README), loaded by the daemon's
// own readers: no error, and the values the comments and the README promise.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "AuthAttr.h"
#include "FileClients.h"
#include "FileDictionary.h"
#include "FileProxyList.h"
#include "docs_support.h"
#include "radiusd_run.h"

namespace {

const std::string source = radtest::sourceDir();

// The daemon's view of a configuration file: radiusd --dump-resources, parsed into a map.
struct Dump {
    int status = -1;
    std::string output;
    std::map<std::string, std::string> values;
};

Dump dumpResources(const std::string& configFile, const std::vector<std::string>& options = {}) {
    const testsupport::TempDir dir;
    Dump d;
    const std::string out = dir.file("dump.txt");
    // Both master files empty, so only the sample is read.
    std::vector<std::string> argv = {"env",
                                     "ZAD_MASTER_CF=",
                                     "ZAD_MASTER_DEFAULTS=",
                                     testsupport::radiusdPath(),
                                     "--config-file=" + configFile,
                                     "--dump-resources"};
    argv.insert(argv.end(), options.begin(), options.end());
    d.status = radtest::runCommand(argv, out);
    d.output = radtest::readFile(out);
    std::istringstream in(d.output);
    for (std::string line; std::getline(in, line);) {
        const size_t blank = line.find(' ');
        if (blank == std::string::npos || blank == 0) continue;
        const std::string name = line.substr(0, blank);
        // Names are padded to 30 columns and followed by one blank.
        const size_t at = std::max<size_t>(name.size(), 30) + 1;
        d.values[name] = at <= line.size() ? line.substr(at) : "";
    }
    return d;
}

// Each "key: value" line of a configuration file, value as written (a quoted one unquoted).
std::map<std::string, std::string> entriesOf(const std::string& file) {
    std::map<std::string, std::string> entries;
    std::istringstream in(radtest::readFile(file));
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (line.empty() || line[0] == '#' || line[0] == ' ' || colon == std::string::npos)
            continue;
        std::string rest = line.substr(colon + 1);
        rest.erase(0, rest.find_first_not_of(" \t"));
        std::string value = rest[0] == '"' ? rest.substr(1, rest.find('"', 1) - 1)
                                           : rest.substr(0, rest.find_first_of(" \t"));
        entries[line.substr(0, colon)] = value;
    }
    return entries;
}

TEST(ShippedSamples, ConfigurationLoadsCleanAndEveryEntryTakesItsValue) {
    const std::string sample = source + "/etc/radiusd.cf";
    const Dump d = dumpResources(sample);
    // The check run also tries what the installed paths need (the log directory, the data
    // source), which this machine may lack: its status says nothing of the file itself.
    EXPECT_NE(d.status, -1);
    EXPECT_EQ(d.output.find("onfiguration key"), std::string::npos) << d.output;
    EXPECT_EQ(d.output.find("ERROR"), std::string::npos) << d.output;
    EXPECT_EQ(d.output.find("Unknown"), std::string::npos) << d.output;

    // Nothing lost to a syntax error: each entry of the file is in force as written.
    const auto entries = entriesOf(sample);
    EXPECT_GT(entries.size(), 40u);
    for (const auto& [key, value] : entries) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(d.values.count(key)) << "not in the dump";
        if (key == "db-password")
            EXPECT_EQ(d.values.at(key), "********");  // masked, never printed
        else
            EXPECT_EQ(d.values.at(key), value);
    }

    // What the comments say, spelled out for the values an operator relies on.
    const std::map<std::string, std::string> promised = {
        {"ping_program", "/bin/ping -q -W 1"},
        {"daemon", "yes"},
        {"detach", "TRUE"},
        {"database", "sqv"},
        {"db-service", "radius"},
        {"encrypt", "yes"},
        {"record-sessions", "no"},
        {"record-usage-to-db", "no"},
        {"refresh-interval", "0"},
        {"default-realm", "LOCAL"},
        {"raddb-directory", "/usr/local/etc/radiusd/raddb"},
        {"dictionary-file", "/usr/local/share/radiusd/dictionary"},
        {"pid-path", "/var/run/radiusd"},
        {"port", "1812"},
    };
    for (const auto& [key, value] : promised) EXPECT_EQ(d.values.at(key), value) << key;
}

// The command-line forms the README shows, over the installed sample, with the layer each
// lands in: values win over the file, a bare switch and a spaced -S do not.
TEST(ShippedSamples, CommandLineFormsDoWhatTheReadmeSays) {
    const std::string sample = source + "/etc/radiusd.cf";
    struct Case {
        std::vector<std::string> options;
        const char* key;
        const char* value;
        const char* message;  // expected in the output, or ""
    } cases[] = {
        {{"--kids=8"}, "kids", "8", ""},
        {{"--kids", "8"}, "kids", "8", ""},
        {{"-k8"}, "kids", "8", ""},
        {{"--detach"}, "detach", "TRUE", ""},  // flips the default; the file's entry wins
        {{"--detach=FALSE"}, "detach", "FALSE", ""},
        {{"-Sdefault-realm:EXAMPLE.NET"}, "default-realm", "EXAMPLE.NET", ""},
        {{"-Sping_program:\"/bin/ping -q\""}, "ping_program", "/bin/ping -q", ""},
        {{"-S", "default-realm:EXAMPLE.NET"},
         "default-realm",
         "LOCAL",
         "missing argument for switch '-S'"},
        {{"--database=BerkeleyDB"}, "database", "sqv", "Unknown switch 'database=BerkeleyDB'"},
        {{"-Sdatabase:BerkeleyDB"}, "database", "BerkeleyDB", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        const Dump d = dumpResources(sample, c.options);
        ASSERT_TRUE(d.values.count(c.key)) << d.output;
        EXPECT_EQ(d.values.at(c.key), c.value);
        if (*c.message) {
            EXPECT_NE(d.output.find(c.message), std::string::npos) << d.output;
        }
    }
}

// The README's example data files, written out to be read like any other file.
class ReadmeExamples {
public:
    ReadmeExamples() {
        const std::string md = doctest::readme();
        for (const char* name : {"clients", "proxylist", "authattributes"}) {
            const std::string text = doctest::blocksFor(md, "doc-sample", name);
            EXPECT_NE(text, "") << "no README example marked " << name;
            dir_.write(name, text);
        }
    }
    std::string path(const std::string& name) const { return dir_.file(name); }

private:
    const testsupport::TempDir dir_;
};

uint32_t address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

TEST(ShippedSamples, ClientsFilesLoadCleanWithTheirNas) {
    ReadmeExamples readme;
    struct Case {
        std::string file;
        const char* nas;
        const char* secret;
        uint32_t vendor;
        size_t count;
    } cases[] = {
        {source + "/etc/clients", "127.0.0.1", "demo-secret", 0, 1},
        {source + "/raddb/clients", "192.0.2.7", "change-me-2865", 2352, 2},
        {readme.path("clients"), "192.0.2.7", "s3cret-7", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::ostringstream log;
        FileClients table(c.file.c_str(), log);
        ASSERT_EQ(table.load(), 1);
        EXPECT_EQ(log.str(), "");
        EXPECT_EQ(table.entries.entries(), c.count);
        const ClientEntry* e = table.findByAddress(address(c.nas));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->secret, c.secret);
        EXPECT_EQ(e->vendorId, c.vendor);
        EXPECT_FALSE(e->requireMessageAuthenticator);
    }
    // The README's NAS that must sign its Access-Requests.
    std::ostringstream log;
    FileClients table(readme.path("clients").c_str(), log);
    ASSERT_EQ(table.load(), 1);
    const ClientEntry* strict = table.findByAddress(address("192.0.2.8"));
    ASSERT_NE(strict, nullptr);
    EXPECT_TRUE(strict->requireMessageAuthenticator);
}

TEST(ShippedSamples, ProxyListsLoadCleanWithTheirRealms) {
    ReadmeExamples readme;
    std::ostringstream log;
    FileProxyList none((source + "/etc/proxylist").c_str(), log);
    ASSERT_EQ(none.load(), 1);
    EXPECT_EQ(none.entries.entries(), 0u);  // the installed list forwards nothing

    FileProxyList reference((source + "/raddb/proxylist").c_str(), log);
    ASSERT_EQ(reference.load(), 1);
    EXPECT_EQ(reference.entries.entries(), 2u);

    FileProxyList example(readme.path("proxylist").c_str(), log);
    ASSERT_EQ(example.load(), 1);
    const ProxyListEntry* partner = example.findByRealm("PARTNER.NET");
    ASSERT_NE(partner, nullptr);
    EXPECT_EQ(partner->remoteServerIPaddress, address("198.51.100.4"));
    EXPECT_EQ(partner->remoteServerAuthPort, 1812);
    EXPECT_EQ(partner->remoteServerAcctPort, 1813);
    EXPECT_EQ(partner->sharedSecret, "partner-secret");
    EXPECT_EQ(log.str(), "");
}

TEST(ShippedSamples, AttributeSetFilesLoadCleanWithTheirItems) {
    ReadmeExamples readme;
    struct Item {
        uint32_t code;
        char checkReply;
        uint32_t nval;
    };
    struct Case {
        std::string file;
        size_t groups;
        const char* set;
        std::vector<Item> items;
    } cases[] = {
        // Set 1 is what the README's first run answers with.
        {source + "/etc/authattributes",
         3,
         "1",
         {{6, 'R', 2}, {7, 'R', 1}, {12, 'R', 1500}, {27, 'R', 3600}}},
        {source + "/etc/authattributes",
         3,
         "3",
         {{4, 'C', AuthAttrEntry::NOT_A_NUMBER}, {61, 'C', 0}, {6, 'R', 2}}},
        {readme.path("authattributes"), 1, "5", {{6, 'R', 2}, {7, 'R', 1}, {12, 'R', 1500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " set " + c.set);
        std::ostringstream log;
        FileAuthAttr sets(c.file, log);
        ASSERT_EQ(sets.load(), 1);
        EXPECT_EQ(log.str(), "");
        EXPECT_EQ(sets.groupCount(), c.groups);
        const RWSlistCollectables* group = sets.find(AuthAttrEntry::key(c.set));
        ASSERT_NE(group, nullptr);
        ASSERT_EQ(group->entries(), c.items.size());
        for (size_t i = 0; i < c.items.size(); ++i) {
            const auto* e = static_cast<const AuthAttrEntry*>(group->at(i));
            EXPECT_EQ(e->vendorId, 0u);
            EXPECT_EQ(e->subAttrFlag, 'P');
            EXPECT_EQ(e->attrCode, c.items[i].code);
            EXPECT_EQ(e->checkReplyFlag, c.items[i].checkReply);
            EXPECT_EQ(e->nval, c.items[i].nval);
        }
    }
}

TEST(ShippedSamples, DictionaryLoadsCleanWithTheAttributesTheSamplesUse) {
    std::ostringstream log;
    FileDictionary dictionary(source + "/raddb/dictionary", log);
    ASSERT_EQ(dictionary.load(), 1);
    EXPECT_EQ(log.str(), "");
    for (uint32_t code : {4u, 6u, 7u, 12u, 14u, 15u, 27u, 61u}) {
        const DictAttr* a = dictionary.findAttribute(code, 0u, 'P');
        EXPECT_NE(a, nullptr) << code;
    }
}

}  // namespace
