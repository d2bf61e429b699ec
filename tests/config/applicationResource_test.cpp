/*
 * Tests ApplicationResource, a handle over a configuration manager: registering defaults, loading
 * a config file and the command line, reading typed values and printing dumps. SetUp points both
 * master-file environment variables at names inside a private temporary directory; these tests
 * never write those files. Handles that are copied or assigned share one manager, which lives on
 * after the handle that created it is gone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ApplicationResource.h"
#include "ConfigTestUtil.h"

using cfgtest::Argv;
using cfgtest::str;
using cfgtest::TempDir;

namespace {

class ApplicationResourceTest : public testing::Test {
protected:
    void SetUp() override {
        setenv(MASTER_CONFIG_ENV_VARIABLE, dir.file("master.cf").c_str(), 1);
        setenv(MASTER_DEFAULT_ENV_VARIABLE, dir.file("master.defaults").c_str(), 1);
    }
    void TearDown() override {
        unsetenv(MASTER_CONFIG_ENV_VARIABLE);
        unsetenv(MASTER_DEFAULT_ENV_VARIABLE);
    }
    TempDir dir;
};

TEST_F(ApplicationResourceTest, RegisterLoadAndRead) {
    ApplicationResource res;
    // Before an application name is set, the config-file default is only the suffix ".cf". Setting
    // "srv" turns it into "srv.cf".
    EXPECT_EQ(str(res.getManager().getDefaultByName("config-file")->value), ".cf");
    res.setApplicationName("srv");
    const defaultListElement* cf = res.getManager().getDefaultByName("config-file");
    EXPECT_EQ(str(cf->value), "srv.cf");
    EXPECT_EQ(cf->docString, "");
    // The same default entry is also found through its short option 'C'.
    EXPECT_EQ(res.getManager().getDefaultByShortOpt('C'), cf);
    EXPECT_EQ(res.getManager().getApplicationName(), "srv");

    // Every addDefault call here returns 1, including the one that replaces an earlier
    // registration.
    EXPECT_EQ(res.addDefault("port", 'p', 1, "1812"), 1);
    EXPECT_EQ(res.addDefault("detach", 'b', 0, "yes"), 1);
    EXPECT_EQ(res.addDefault("error-delay", "5"), 1);
    EXPECT_EQ(res.addDefault("ratio", "0.25"), 1);
    EXPECT_EQ(res.addDefault("error-delay", "6"), 1);  // a second registration replaces
    EXPECT_TRUE(res.getResource("port").isNull());     // defaults become resources on load

    // "srv.port" carries the application name as its qualifier, so it applies. The quoted log-file
    // value is read back without its quotes.
    const std::string cfPath = dir.write("srv.cf", "srv.port: 1645\nlog-file: \"/var/log/x\"\n");
    // -b toggles detach, so its default "yes" reads as false after loading.
    Argv argv{"radiusd", "-C", cfPath, "-b"};
    EXPECT_EQ(res.loadConfig(argv.argc(), argv.argv()), 1);
    EXPECT_EQ(res.getResource("port").asInt(), 1645);
    EXPECT_EQ(static_cast<int>(res.getResource("port")), 1645);
    EXPECT_FALSE(res.getResource("detach").asBool(true));
    EXPECT_EQ(res.getResource("error-delay").asInt(), 6);
    EXPECT_DOUBLE_EQ(res.getResource("ratio").asDouble(), 0.25);
    EXPECT_EQ(res.getResource("log-file").asString(), "/var/log/x");
    EXPECT_STREQ(static_cast<const char*>(res.getResource("log-file")), "/var/log/x");
    // The same value is read through asString, const char* and const RWCString&, and all give the
    // same text.
    EXPECT_EQ(static_cast<const RWCString&>(res.getResource("log-file")), "/var/log/x");
    EXPECT_TRUE(res.getResource("nosuch").isNull());
    // A resource that was never set reads as null, as 0 and as the empty string.
    EXPECT_EQ(res.getResource("nosuch").asInt(), 0);
    EXPECT_EQ(res.getResource("nosuch").asString(), "");

    std::ostringstream dump;
    res.dumpResources(dump);
    // The resource name is left-aligned in a fixed column before the value.
    EXPECT_NE(dump.str().find("port                           1645\n"), std::string::npos);
    std::ostringstream defs;
    res.dumpDefaults(defs);
    // The Bool column is TRUE for a switch that takes no argument (detach) and FALSE for one that
    // does (config-file).
    EXPECT_NE(defs.str().find("config-file                     C   FALSE srv.cf\n"),
              std::string::npos);
    EXPECT_NE(defs.str().find("detach                          b   TRUE  yes\n"),
              std::string::npos);
}

TEST_F(ApplicationResourceTest, HandlesShareOneManager) {
    ApplicationResource global;
    {
        ApplicationResource server;
        server.setApplicationName("srv");
        server.addDefault("port", "1812");
        global = server;  // the global handle's own manager goes away here
        // The copy shares the server's manager, so the default it adds is later seen through
        // global.
        ApplicationResource copy(server);
        copy.addDefault("kids", "3");
        Argv argv{"radiusd"};
        server.loadConfig(argv.argc(), argv.argv());
    }
    // The server's handle is gone; the shared manager lives on in the global one.
    EXPECT_EQ(global.getResource("port").asInt(), 1812);
    EXPECT_EQ(global.getResource("kids").asInt(), 3);
    ApplicationResource& same = global;  // self-assignment, past the compiler's warning
    // Self-assignment must keep the shared manager; "kids" is still readable afterwards.
    global = same;
    EXPECT_EQ(global.getResource("kids").asInt(), 3);
}

// Calling loadConfig a second time rereads srv.cf and takes its new value.
TEST_F(ApplicationResourceTest, ReloadSeesChangedFiles) {
    ApplicationResource res;
    res.setApplicationName("srv");
    res.addDefault("port", "1812");
    const std::string cf = dir.write("srv.cf", "port: 1\n");
    Argv argv{"radiusd", "--config-file=" + cf};
    res.loadConfig(argv.argc(), argv.argv());
    EXPECT_EQ(res.getResource("port").asInt(), 1);
    dir.write("srv.cf", "port: 2\n");
    res.loadConfig(argv.argc(), argv.argv());
    EXPECT_EQ(res.getResource("port").asInt(), 2);
}

}  // namespace
