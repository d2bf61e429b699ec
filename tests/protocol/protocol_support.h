// Shared helpers of the protocol tests.
#ifndef TESTS_PROTOCOL_SUPPORT_H
#define TESTS_PROTOCOL_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FileDictionary.h"
#include "MessageLogger.h"
#include "temp_dir.h"
#include "text.h"

namespace prot {

inline std::string unhex(const std::string& hex) {
    std::string out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0)
            hi = v;
        else {
            out.push_back(char(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

inline std::string hex(const char* p, size_t n) { return hex(std::string(p, n)); }

using testsupport::TempDir;

using testsupport::readFile;

// Points the catalogue log at a file of the test and reads back what was written.
class CatalogueCapture {
public:
    CatalogueCapture() : path_(dir_.path() + "/catalogue.log") { ml.openLogfile(path_.c_str()); }
    ~CatalogueCapture() { ml.closeLogfile(); }
    std::string text() {
        ml.flush();
        return readFile(path_);
    }

private:
    TempDir dir_;
    std::string path_;
};

// The datagram in a heap buffer of exactly its size, so the sanitizer sees any overread.
struct Datagram {
    std::unique_ptr<char[]> mem;
    uint32_t size;
    explicit Datagram(const std::string& bytes)
        : mem(new char[bytes.size() ? bytes.size() : 1]), size(uint32_t(bytes.size())) {
        std::memcpy(mem.get(), bytes.data(), bytes.size());
    }
};

inline std::string dictionaryPath() { return std::string(RAD_SOURCE_DIR) + "/raddb/dictionary"; }

// The project's dictionary file, loaded once per test.
class ProjectDictionary {
public:
    ProjectDictionary() : dict(dictionaryPath(), log) { loaded = dict.load(); }
    std::ostringstream log;
    FileDictionary dict;
    int loaded = 0;
};

using testsupport::lines;

// A line of a peer-table file (clients, proxy list) and the report it gives.
struct Row {
    std::string line;    // as written in the file, line end included
    int number;          // 0: accepted; else the report it gives
    std::string detail;  // the detail of the report (after the file and line where located)
};

// A peer-table file loader's test: a private directory and the loader's log.
class PeerFileTest : public ::testing::Test {
protected:
    std::string writeRows(const std::string& name, const std::vector<Row>& rows) const {
        std::string text;
        for (const Row& r : rows) text += r.line;
        return dir.write(name, text);
    }
    // The log lines the rows give, "<tag><stream text><detail>]"; the reports numbered in
    // located name the file and line before the detail, the others after it.
    static std::vector<std::string> expectedReports(const std::vector<Row>& rows,
                                                    const std::string& path, const char* tag,
                                                    const std::map<int, std::string>& streamText,
                                                    std::initializer_list<int> located) {
        std::vector<std::string> expected;
        for (size_t k = 0; k < rows.size(); ++k) {
            const Row& r = rows[k];
            if (!r.number) continue;
            std::string detail = r.detail;
            const std::string where = path + " line " + std::to_string(k + 1);
            if (std::find(located.begin(), located.end(), r.number) != located.end())
                expected.push_back(tag + streamText.at(r.number) + where + detail + "]");
            else
                expected.push_back(tag + streamText.at(r.number) + detail + "] (" + where + ")");
        }
        return expected;
    }

    TempDir dir;
    std::ostringstream log;
};

}  // namespace prot

#endif
