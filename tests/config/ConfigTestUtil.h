// Shared helpers of the configuration tests: a private temporary directory and file writing.
#ifndef TESTS_CONFIG_CONFIGTESTUTIL_H
#define TESTS_CONFIG_CONFIGTESTUTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lispObject.h"

namespace cfgtest {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("RAD_TEST_TMP");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/config-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const char* made = mkdtemp(buf.data());
        EXPECT_NE(made, nullptr);
        path_ = made ? made : "/nonexistent";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        const std::string p = file(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string str(const lispObject& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// A writable argv from a list of words (argv[argc] is null, as the system gives it).
class Argv {
public:
    Argv(std::initializer_list<std::string> words) : words_(words) {
        for (auto& w : words_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

}  // namespace cfgtest

#endif
