// The README's own set-up commands, run as written against an installed tree: a README that
// drifts from the program fails here. Paths under /usr/local and /var are moved into a
// private directory and port 1812 to a free one; nothing else is changed.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "docs_support.h"
#include "free_port.h"
#include "radius_exit.h"
#include "radiusd_run.h"
#include "text.h"

namespace {

RAD_SUITE_LABELS(ReadmeCommands, "daemon", "database");

class ReadmeCommands : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = radtest::makeTempDir("readme");
        // Readable by other users, as /usr/local is: the postgres user reads the schema.
        std::filesystem::permissions(dir_, std::filesystem::perms(0755));
        prefix_ = dir_ + "/usr/local";
        port_ =
            testsupport::freeUdpPort(INADDR_ANY);  // the README's daemon listens on every address
        ASSERT_GT(port_, 0);
        std::filesystem::create_directories(dir_ + "/work");
        const std::string log = dir_ + "/install.log";
        ASSERT_EQ(radtest::runCommand({RAD_CMAKE_COMMAND, "--install", RAD_BINARY_DIR, "--prefix",
                                       prefix_},
                                      log),
                  0)
            << radtest::readFile(log);
        // The installed configuration names the tree it was installed in, not the default.
        const std::string conf = radtest::readFile(prefix_ + "/etc/radiusd/radiusd.cf");
        EXPECT_NE(conf.find("raddb-directory:     " + prefix_ + "/etc/radiusd/raddb\n"),
                  std::string::npos)
            << conf;
        EXPECT_NE(conf.find("dictionary-file:     " + prefix_ + "/share/radiusd/dictionary\n"),
                  std::string::npos);
        // The installed files name the installed paths; they move with the tree.
        for (const char* f : {"/etc/radiusd/radiusd.cf", "/etc/radiusd/odbc.ini"}) {
            const std::string path = prefix_ + f;
            ASSERT_TRUE(std::filesystem::exists(path)) << path;
            radtest::writeFile(path, relocate(radtest::readFile(path)));
        }
    }

    void TearDown() override {
        // A daemon the commands failed to stop is stopped here, by its pid file.
        const std::string pidFile = dir_ + "/var/run/radiusd/radiusd.pid";
        if (std::filesystem::exists(pidFile)) {
            const pid_t pid = std::atoi(radtest::readFile(pidFile).c_str());
            if (pid > 1) {
                kill(pid, SIGTERM);
                if (!gone(pidFile)) kill(pid, SIGKILL);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string relocate(std::string text) const {
        // What names the installed tree already stays as it is.
        const std::string mark = "\x01installed\x01";
        text = doctest::replaceAll(text, prefix_, mark);
        text = doctest::replaceAll(text, "/var/", dir_ + "/var/");
        text = doctest::replaceAll(text, "/usr/local", prefix_);
        text = doctest::replaceAll(text, mark, prefix_);
        text = doctest::replaceAll(text, "1812", std::to_string(port_));
        if (pgPort_ > 0) text = doctest::replaceAll(text, "5432", std::to_string(pgPort_));
        return text;
    }

    // Runs the README's blocks for tag with bash -e; gives the exit status, output in output().
    int run(const std::string& tag) {
        const std::string commands = doctest::blocksFor(doctest::readme(), "doc-test", tag);
        EXPECT_NE(commands, "") << "no README block marked for " << tag;
        const std::string script = dir_ + "/" + tag + ".sh";
        radtest::writeFile(script, "export PATH='" + prefix_ +
                                       "/bin':\"$PATH\"\n"
                                       "export ZAD_MASTER_CF= ZAD_MASTER_DEFAULTS=\n"
                                       "unset ODBCINI ODBCSYSINI\n" +
                                       preamble_ + "cd '" + dir_ + "/work'\n" + relocate(commands));
        output_ = dir_ + "/" + tag + ".out";
        return radtest::runCommand({"timeout", "120", "bash", "-euo", "pipefail", script}, output_);
    }
    std::string output() const { return radtest::readFile(output_); }

    // Waits (bounded) for the daemon to remove its pid file.
    static bool gone(const std::string& pidFile) {
        for (int i = 0; i < 100 && std::filesystem::exists(pidFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return !std::filesystem::exists(pidFile);
    }

    std::string dir_, prefix_, output_, preamble_;
    int port_ = -1;
    int pgPort_ = -1;
};

TEST_F(ReadmeCommands, UsersFileSetUpAcceptsTheSubscriberAndStops) {
    ASSERT_EQ(run("users-file"), 0) << output();
    const std::string out = output();
    EXPECT_NE(out.find("Received Access-Accept"), std::string::npos) << out;
    EXPECT_NE(out.find("Framed-MTU = 1500"), std::string::npos) << out;
    EXPECT_TRUE(gone(dir_ + "/var/run/radiusd/radiusd.pid")) << "the README's kill left it running";
}

TEST_F(ReadmeCommands, SqliteSetUpWithEncryptedPasswordAcceptsAndRecordsUsage) {
    ASSERT_EQ(run("sqlite"), 0) << output();
    const std::string out = output();
    EXPECT_NE(out.find("Received Access-Accept"), std::string::npos) << out;
    EXPECT_NE(out.find("ALICE|60"), std::string::npos) << out;
    EXPECT_TRUE(gone(dir_ + "/var/run/radiusd/radiusd.pid")) << "the README's kill left it running";
}

TEST_F(ReadmeCommands, PostgresSetUpWithGrantsAndEncryptedPasswordAccepts) {
    // The README's commands run as root and switch to the postgres user themselves.
    if (geteuid() != 0) GTEST_SKIP() << "the commands are written for root";
    if (radtest::postgresExcused()) GTEST_SKIP() << "PostgreSQL is not available here";
    radtest::PostgresCluster cluster("readme");
    ASSERT_TRUE(cluster.start(false)) << cluster.error();
    // The README makes the database itself.
    ASSERT_EQ(cluster.psql("postgres", {"-c", "DROP DATABASE radius"}), 0);
    pgPort_ = cluster.port();
    preamble_ = "export PGHOST=127.0.0.1 PGPORT=" + std::to_string(pgPort_) + "\n";
    ASSERT_EQ(run("postgres"), 0) << output();
    const std::string out = output();
    EXPECT_NE(out.find("Received Access-Accept"), std::string::npos) << out;
    // Accounting is answered only once its rows are written: the GRANTs must allow that too.
    EXPECT_EQ(testsupport::countOf(out, "Received Accounting-Response"), 2u) << out;
    EXPECT_TRUE(gone(dir_ + "/var/run/radiusd/radiusd.pid")) << "the README's kill left it running";
}

// The schema and the GRANTs of an earlier release (before the indexes for copies of Start and
// Stop, the subscriber lock and the table of recorded requests), for the upgrade statements.
std::string earlierSchema() {
    std::string schema = radtest::readFile(radtest::schemaFile());
    schema = schema.substr(0, schema.find("-- Requests that wrote rows"));
    std::string out;
    std::istringstream lines(schema);
    for (std::string line; std::getline(lines, line);)
        if (line.find("ACTIVE_SESSION_SESSION") == std::string::npos &&
            line.find("DCUSERSESSIONLOG_SESSION") == std::string::npos)
            out += line + "\n";
    return out;
}

// A database made with the earlier statements, brought up to date by the README's upgrade, then
// served as the README's PostgreSQL set-up is: the Access-Accept, both accounting requests
// answered (the lock and the check need the new rights), the requests kept.
TEST_F(ReadmeCommands, PostgresUpgradeOfAnEarlierDatabaseServesAndKeepsRequests) {
    if (geteuid() != 0) GTEST_SKIP() << "the commands are written for root";
    if (radtest::postgresExcused()) GTEST_SKIP() << "PostgreSQL is not available here";
    radtest::PostgresCluster cluster("readme-upgrade");
    ASSERT_TRUE(cluster.start(false)) << cluster.error();
    ASSERT_EQ(cluster.psql("postgres", {"-c", "DROP DATABASE radius"}), 0);
    pgPort_ = cluster.port();
    const std::string old = dir_ + "/earlier-schema.sql";
    radtest::writeFile(old, earlierSchema());
    std::filesystem::permissions(old, std::filesystem::perms(0644));
    preamble_ =
        "export PGHOST=127.0.0.1 PGPORT=" + std::to_string(pgPort_) +
        "\n"
        "su postgres -c \"psql -c \\\"CREATE ROLE radius LOGIN PASSWORD 'change-me'\\\"\"\n"
        "su postgres -c \"createdb radius\"\n"
        "su postgres -c \"psql -q -v ON_ERROR_STOP=1 -d radius -f " +
        old +
        "\"\n"
        "pw=$(echo wonderland | radiusd-password 1001)\n"
        "su postgres -c \"psql -q -v ON_ERROR_STOP=1 -d radius\" <<SQL\n"
        "GRANT SELECT ON QXREALM, QXDEALS, QXAUTHUSER, QXSUBSCRIBER, CUST_ORDER TO radius;\n"
        "GRANT SELECT, INSERT, DELETE ON ACTIVE_SESSION TO radius;\n"
        "GRANT INSERT ON DCUSERSESSIONLOG TO radius;\n"
        "INSERT INTO QXREALM (REALM_ID, REALM_NAME) VALUES ('1', 'LOCAL');\n"
        "INSERT INTO QXAUTHUSER (USER_ID, USERNAME, REALM_ID, PASSWORD, ACT_STATUS,\n"
        "  AUTH_ATTR_ID, NUM_CONCURRENT_SESSIONS, DEAL_AUTH_ATTR_ID, USE_AUTH_ATTR)\n"
        "VALUES ('1001', 'ALICE', '1', decode('$pw', 'hex'), 0, '1', 1, NULL, 'R');\n"
        "INSERT INTO QXSUBSCRIBER (USER_ID, PARENT_ID) VALUES ('1001', NULL);\n"
        "SQL\n";
    ASSERT_EQ(run("upgrade-postgres"), 0) << output();
    preamble_ = "export PGHOST=127.0.0.1 PGPORT=" + std::to_string(pgPort_) + "\n";
    ASSERT_EQ(run("upgraded-postgres"), 0) << output();
    const std::string out = output();
    EXPECT_NE(out.find("Received Access-Accept"), std::string::npos) << out;
    EXPECT_EQ(testsupport::countOf(out, "Received Accounting-Response"), 2u) << out;
    EXPECT_EQ(cluster.psql("radius", {"-c",
                                      "DO $$ BEGIN IF (SELECT COUNT(*) FROM RECORDED_REQUEST) <> 2 "
                                      "THEN RAISE EXCEPTION 'requests not kept'; END IF; END $$"}),
              0);
    EXPECT_TRUE(gone(dir_ + "/var/run/radiusd/radiusd.pid")) << "the README's kill left it running";
}

// The same upgrade on SQLite: the statements run on a database made with the earlier schema.
TEST_F(ReadmeCommands, SqliteUpgradeOfAnEarlierDatabaseAddsWhatIsNew) {
    const std::string old = dir_ + "/earlier-schema.sql";
    radtest::writeFile(old, earlierSchema());
    preamble_ = "mkdir -p '" + dir_ + "/var/lib/radiusd'\nsqlite3 '" + dir_ +
                "/var/lib/radiusd/radius.db' < '" + old + "'\n";
    ASSERT_EQ(run("upgrade-sqlite"), 0) << output();
    const std::string check = dir_ + "/check.out";
    ASSERT_EQ(radtest::runCommand({"sqlite3", dir_ + "/var/lib/radiusd/radius.db",
                                   "SELECT name FROM sqlite_master WHERE name IN "
                                   "('ACTIVE_SESSION_SESSION', 'DCUSERSESSIONLOG_SESSION', "
                                   "'RECORDED_REQUEST', 'RECORDED_REQUEST_AGE') ORDER BY name"},
                                  check),
              0);
    EXPECT_EQ(radtest::readFile(check),
              "ACTIVE_SESSION_SESSION\nDCUSERSESSIONLOG_SESSION\nRECORDED_REQUEST\n"
              "RECORDED_REQUEST_AGE\n");
}

TEST_F(ReadmeCommands, ReinstallKeepsTheOperatorsFilesAndRefreshesTheShippedOnes) {
    const std::string conf = prefix_ + "/etc/radiusd/radiusd.cf";
    const std::string clients = prefix_ + "/etc/radiusd/raddb/clients";
    radtest::writeFile(conf, "kids: 9\n");
    radtest::writeFile(clients, "192.0.2.7 nas-7 0 pop-north s3cret-7 Y Y 0\n");
    std::filesystem::remove(prefix_ + "/etc/radiusd/odbc.ini");
    const std::string log = dir_ + "/reinstall.log";
    ASSERT_EQ(radtest::runCommand({RAD_CMAKE_COMMAND, "--install", RAD_BINARY_DIR, "--prefix",
                                   prefix_},
                                  log),
              0)
        << radtest::readFile(log);
    EXPECT_EQ(radtest::readFile(conf), "kids: 9\n");
    EXPECT_EQ(radtest::readFile(clients), "192.0.2.7 nas-7 0 pop-north s3cret-7 Y Y 0\n");
    // A file the operator removed comes back; the shipped versions are there to compare with.
    EXPECT_EQ(radtest::readFile(prefix_ + "/etc/radiusd/odbc.ini"),
              radtest::readFile(radtest::sourceDir() + "/etc/odbc.ini"));
    EXPECT_EQ(radtest::readFile(prefix_ + "/share/radiusd/samples/radiusd.cf"),
              radtest::readFile(radtest::sourceDir() + "/etc/radiusd.cf"));
    EXPECT_EQ(radtest::readFile(prefix_ + "/share/radiusd/samples/raddb/clients"),
              radtest::readFile(radtest::sourceDir() + "/etc/clients"));
}

RAD_SUITE_LABELS(Install, "daemon");

// The files that may hold a password or a shared secret are not readable by every user.
TEST(Install, FilesWithSecretsAreReadableByOwnerAndGroupOnly) {
    testsupport::TempDir dir;
    const std::string prefix = dir.file("p");
    const std::string log = dir.file("install.log");
    ASSERT_EQ(radtest::runCommand({RAD_CMAKE_COMMAND, "--install", RAD_BINARY_DIR, "--prefix",
                                   prefix},
                                  log),
              0)
        << radtest::readFile(log);
    const struct {
        const char* file;
        unsigned mode;
    } files[] = {
        {"/etc/radiusd/radiusd.cf", 0640},           {"/etc/radiusd/odbc.ini", 0640},
        {"/etc/radiusd/raddb/clients", 0640},        {"/etc/radiusd/raddb/proxylist", 0640},
        {"/etc/radiusd/raddb/authattributes", 0644}, {"/etc/radiusd/odbcinst.ini", 0644},
    };
    for (const auto& f : files) {
        struct stat st {};
        ASSERT_EQ(stat((prefix + f.file).c_str(), &st), 0) << f.file;
        EXPECT_EQ(st.st_mode & 0777, f.mode) << f.file;
    }
}

// Installed under a prefix with a blank, the configuration still reads as the paths installed.
TEST(Install, PrefixWithABlankIsQuotedInTheConfiguration) {
    testsupport::TempDir dir;
    const std::string prefix = dir.file("with blank");
    const std::string log = dir.file("install.log");
    ASSERT_EQ(radtest::runCommand({RAD_CMAKE_COMMAND, "--install", RAD_BINARY_DIR, "--prefix",
                                   prefix},
                                  log),
              0)
        << radtest::readFile(log);
    const testsupport::RadiusdRun run =
        testsupport::runRadiusd(dir.path(), {"--config-file=" + prefix + "/etc/radiusd/radiusd.cf",
                                             "--dump-resources"});
    // The check also tries what this machine lacks (the log directory, the data source): the
    // configuration itself reads without a finding.
    for (const char* finding : {"ERROR!", "onfiguration key", "cannot read"})
        EXPECT_EQ(run.err.find(finding), std::string::npos) << run.err;
    for (const std::string& line :
         {"raddb-directory                " + prefix + "/etc/radiusd/raddb\n",
          "dictionary-file                " + prefix + "/share/radiusd/dictionary\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
}

TEST_F(ReadmeCommands, ExitLibraryBuildsAndKeepsTheServersAnswer) {
    ASSERT_EQ(run("exit"), 0) << output();
    void* lib = dlopen((dir_ + "/work/libexit.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto* routine = reinterpret_cast<RadiusExitRoutine*>(dlsym(lib, "checkLogin"));
    ASSERT_NE(routine, nullptr);
    ExitParameterBlock block{};
    routine(&block);
    EXPECT_EQ(block.returnCode, RADIUS_EXIT_CONTINUE);
    dlclose(lib);
}

}  // namespace
