// Built into every test program: with RAD_SUITE_LABELS_FILE set, the program writes the
// ctest labels of its cases to that file as CMake commands and ends before running any.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "suite_labels.h"

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '$') out += '\\';
        out += c;
    }
    return out + "\"";
}

class LabelWriter : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest& unit) override {
        const char* path = std::getenv("RAD_SUITE_LABELS_FILE");
        // With the variable unset or empty, the listener does nothing and the tests run as usual.
        if (!path || !*path) return;
        std::ofstream out(path, std::ios::trunc);
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const ::testing::TestSuite* suite = unit.GetTestSuite(i);
            for (int j = 0; j < suite->total_test_count(); ++j) {
                const ::testing::TestInfo* info = suite->GetTestInfo(j);
                std::set<std::string> labels = testsupport::labelsOf(suite->name(), info->name());
#ifdef RAD_PROGRAM_LABEL
                labels.insert(RAD_PROGRAM_LABEL);
#endif
                // A case without labels writes no line.
                if (labels.empty()) continue;
                std::string list;
                // Joins the labels with ';' as a CMake list, in the set's sorted order; for
                // example, {daemon, database} gives "daemon;database".
                for (const std::string& l : labels) list += (list.empty() ? "" : ";") + l;
                out << "set("
                    << quoted("rad_labels." + std::string(suite->name()) + "." + info->name())
                    << " " << quoted(list) << ")\n";
            }
        }
        out.close();
        std::fflush(nullptr);
        // _Exit ends the program before any test runs and skips static destructors; the status is
        // 1 when opening or writing the file failed.
        std::_Exit(out ? 0 : 1);
    }
};

// Outside a case but inside a suite, test stays empty, so labelsOf looks up only the suite's own
// labels.
void checkLabel(const char* label) {
    const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
    std::string suite, test;
    if (const ::testing::TestInfo* info = unit->current_test_info()) {
        suite = info->test_suite_name();
        test = info->name();
    } else if (const ::testing::TestSuite* s = unit->current_test_suite()) {
        suite = s->name();
    } else {
        return;  // not in a test (a process started to serve)
    }
    if (testsupport::labelsOf(suite, test).count(label)) return;
    ADD_FAILURE() << "suite " << suite << " starts a " << label
                  << " but does not carry the label \"" << label
                  << "\": declare it beside the fixture with RAD_SUITE_LABELS";
}

// Runs during static initialization; gtest takes ownership of the appended listener.
const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LabelWriter);
    testsupport::labelCheck() = checkLabel;
    return true;
}();

}  // namespace
