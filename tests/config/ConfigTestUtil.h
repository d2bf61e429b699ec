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

#include "argv.h"
#include "lispObject.h"
#include "temp_dir.h"

namespace cfgtest {

using testsupport::Argv;
using testsupport::TempDir;

inline std::string str(const lispObject& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace cfgtest

#endif
