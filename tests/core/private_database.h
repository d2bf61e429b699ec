// A database of one test with the schema as shipped, for the daemon tests that look at rows.
#ifndef TESTS_CORE_PRIVATE_DATABASE_H
#define TESTS_CORE_PRIVATE_DATABASE_H

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "core_support.h"

namespace coretest {

// A database of one test, with the schema as shipped loaded by the database's own tool: a
// SQLite file of its own, or a database of its own on the shared PostgreSQL cluster.
class PrivateDatabase {
public:
    PrivateDatabase(bool postgres, const std::string& tag) {
        if (!postgres) {
            sqlite_ = std::make_unique<radtest::SqliteDatabase>(tag);
            dsn_ = sqlite_->dsn();
            return;
        }
        coretest::SharedStores& shared = coretest::SharedStores::get();
        dsn_ = radtest::uniqueDsn(tag);
        if (!shared.postgres()) {
            error_ = shared.pgError();
            return;
        }
        user_ = shared.pgUser();
        name_ = dsn_;
        for (char& c : name_) c = char(std::tolower(static_cast<unsigned char>(c)));
        radtest::OdbcSession admin("radtest_pg", user_);
        port_ = *admin.scalar("SELECT inet_server_port()");
        admin.exec("CREATE DATABASE " + name_);
        dir_ = radtest::makeTempDir(tag);
        if (radtest::runCommand({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                                 "-p", port_, "-U", user_, "-d", name_, "-f",
                                 radtest::schemaFile()},
                                dir_ + "/schema.log") != 0) {
            error_ = "psql could not load the schema: " + radtest::readFile(dir_ + "/schema.log");
            return;
        }
        ini_.addPostgres(dsn_, std::stoi(port_), name_);
    }
    ~PrivateDatabase() {
        session_.reset();
        if (!name_.empty()) {
            try {
                radtest::OdbcSession("radtest_pg", user_).exec("DROP DATABASE IF EXISTS " + name_);
            } catch (const std::exception&) {
                // The cluster goes at the end of the program anyway.
            }
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    PrivateDatabase(const PrivateDatabase&) = delete;
    PrivateDatabase& operator=(const PrivateDatabase&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& dsn() const { return dsn_; }
    const std::string& user() const { return user_; }
    radtest::OdbcSession& sql() {
        if (!session_) session_ = std::make_unique<radtest::OdbcSession>(dsn_, user_);
        return *session_;
    }

private:
    std::unique_ptr<radtest::SqliteDatabase> sqlite_;
    radtest::OdbcIni ini_;
    std::string dsn_, user_, name_, port_, dir_, error_;
    std::unique_ptr<radtest::OdbcSession> session_;
};

}  // namespace coretest

#endif
