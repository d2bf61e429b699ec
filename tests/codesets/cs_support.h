// Test fixtures for code sets and catalogues: temporary directories, environment guards, a
// writer of big-endian catalogue files and a writer of code-set table files built from iconv.
#ifndef TESTS_CODESETS_CS_SUPPORT_H
#define TESTS_CODESETS_CS_SUPPORT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace cstest {

using testsupport::TempDir;

// Sets (or unsets, with nullopt) an environment variable for the guard's lifetime.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

using testsupport::readFile;
std::string utf8(uint32_t v);

// ---- Catalogue writer ----

struct CatMsg {
    int32_t id;
    std::string text;  // written with its terminating NUL
    bool invalid = false;
};

struct CatSet {
    int32_t id;
    std::vector<CatMsg> msgs;
    bool invalid = false;
};

// Where the writer put each set's pieces, for tests that corrupt them afterwards.
struct CatLayout {
    std::string bytes;
    std::vector<size_t> setRecord, msgArray, stringBlock;
};

// Header "*nazgul*", version 1, sets chained in the order given (next of the last is 0);
// the counts are those of the valid records.
CatLayout buildCatalog(const std::vector<CatSet>& sets);
void putBe32(std::string& bytes, size_t off, int32_t v);

// ---- Code-set tables ----

struct Charset {
    uint16_t kind = 1;
    bool ebcdicMarker = false;
    uint8_t subByte = 0x1A;
    uint16_t subValue = 0x001A;
    // UCS value to local bytes (double-byte EBCDIC: without SO/SI).
    std::map<uint32_t, std::string> fromUcs;
    // Local character to UCS value (double-byte EBCDIC: a two-byte code stands for a
    // shifted-out pair).
    std::map<std::string, uint32_t> toUcs;
};

// Probes iconv for every UCS-2 value and every local character of the given kind.
Charset probeIconv(const std::string& name, uint16_t kind);
// A table image in the file layout of the code-set reader.
std::string buildTable(const Charset& cs);

// iconv conversion of a whole input, flushed; nullopt when iconv refuses it.
std::optional<std::string> iconvConvert(const std::string& to, const std::string& from,
                                        const std::string& in);

}  // namespace cstest

#endif
