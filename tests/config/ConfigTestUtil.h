// Shared helpers of the configuration tests: a private temporary directory, printed values
// and argument vectors.
#ifndef TESTS_CONFIG_CONFIGTESTUTIL_H
#define TESTS_CONFIG_CONFIGTESTUTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lispObject.h"
#include "temp_dir.h"

namespace cfgtest {

using testsupport::TempDir;

inline std::string str(const lispObject& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// A writable argv from a list of words (argv[argc] is null, as the system gives it).
class Argv {
public:
    Argv(std::initializer_list<std::string> words) : Argv(std::vector<std::string>(words)) {}
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (auto& w : words_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    // The program name followed by the words.
    Argv(const std::string& program, const std::vector<std::string>& words)
        : Argv(withProgram(program, words)) {}
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    static std::vector<std::string> withProgram(const std::string& program,
                                                const std::vector<std::string>& words) {
        std::vector<std::string> all{program};
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }

    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

}  // namespace cfgtest

#endif
