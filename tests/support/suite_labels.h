// ctest labels of the slow suites, so that a developer can run the rest in seconds:
//   ctest -LE 'daemon|database|fault'
//   daemon    starts radiusd, or the server's supervisor and its children
//   database  starts a private PostgreSQL cluster
//   fault     injects faults under load (every case of tests_faults)
// A suite says which it carries beside its fixture, or a single case beside it:
//   RAD_SUITE_LABELS(OperatorReload, "daemon");
//   RAD_CASE_LABELS(StorageLostConnection, TerminatedBackend, "database");
// Each test program writes the labels of its cases when it is built (suite_labels.cpp), and
// the helpers that start a daemon or a cluster call requireLabel: a case whose suite does not
// carry the label fails, so a suite cannot be left out unseen. In a suite with a parameter,
// "database" goes to the cases whose parameter is named after PostgreSQL only.
#ifndef TESTS_SUPPORT_SUITE_LABELS_H
#define TESTS_SUPPORT_SUITE_LABELS_H

#include <cctype>
#include <initializer_list>
#include <map>
#include <set>
#include <string>

namespace testsupport {

// Suite (the fixture's name, without an instance prefix) to its labels.
inline std::map<std::string, std::set<std::string>>& suiteLabels() {
    static std::map<std::string, std::set<std::string>> labels;
    return labels;
}

struct SuiteLabels {
    SuiteLabels(const char* suite, std::initializer_list<const char*> labels) {
        for (const char* l : labels) suiteLabels()[suite].insert(l);
    }
};

// The labels of a case of suite (as gtest names it: "Stores/StoreOnce") named test
// ("Copies/PostgreSQL").
inline std::set<std::string> labelsOf(std::string suite, const std::string& test) {
    if (const size_t slash = suite.find('/'); slash != std::string::npos)
        suite = suite.substr(slash + 1);
    std::set<std::string> labels;
    for (const std::string& key : {suite, suite + "." + test.substr(0, test.find('/'))}) {
        const auto found = suiteLabels().find(key);
        if (found != suiteLabels().end()) labels.insert(found->second.begin(), found->second.end());
    }
    if (const size_t slash = test.find('/'); slash != std::string::npos) {
        std::string parameter = test.substr(slash + 1);
        for (char& c : parameter) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (parameter.find("postgre") == std::string::npos) labels.erase("database");
    }
    return labels;
}

// Called where a daemon or a cluster is started, in the test's own process: the running case
// fails unless it carries label. Only in the test programs (suite_labels.cpp sets the check).
using LabelCheck = void (*)(const char* label);
inline LabelCheck& labelCheck() {
    static LabelCheck check = nullptr;
    return check;
}
inline void requireLabel(const char* label) {
    if (labelCheck()) labelCheck()(label);
}

}  // namespace testsupport

#define RAD_SUITE_LABELS_NAME2(a, b) a##b
#define RAD_SUITE_LABELS_NAME(a, b) RAD_SUITE_LABELS_NAME2(a, b)
#define RAD_SUITE_LABELS(suite, ...)                                              \
    static const ::testsupport::SuiteLabels RAD_SUITE_LABELS_NAME(radSuiteLabels, \
                                                                  suite)(#suite, {__VA_ARGS__})
#define RAD_CASE_LABELS(suite, test, ...)                                                    \
    static const ::testsupport::SuiteLabels RAD_SUITE_LABELS_NAME(radCaseLabels,             \
                                                                  suite##_##test)(#suite     \
                                                                                  "." #test, \
                                                                                  {__VA_ARGS__})

#endif
