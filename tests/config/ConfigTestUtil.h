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
