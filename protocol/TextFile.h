// Reading of the text files the daemon loads (dictionary, clients, proxy list, attribute
// sets): one line reader for all of them, and the field helpers and fault reports of the
// peer-table files.
#ifndef PROTOCOL_TEXTFILE_H
#define PROTOCOL_TEXTFILE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "CatalogueMessage.h"

namespace textfile {

// Reads a file line by line. A line keeps its line end ("\n"); a CR right before the line end,
// or at the very end of the file, is dropped, so files with CRLF line ends read the same.
class LineReader {
public:
    enum Status { Line, TooLong, End, Error };
    LineReader(FILE* f, size_t maxLine) : f_(f), max_(maxLine) {}
    // Line: line holds it. TooLong: the line had more than maxLine characters before its line
    // end and was consumed whole; line holds its first maxLine + 1 characters. End: no more
    // lines. Error: the file could not be read.
    Status next(std::string& line);
    unsigned long lineNumber() const { return lineNo_; }

private:
    FILE* f_;
    size_t max_;
    unsigned long lineNo_ = 0;
};

// Reads the named file through a LineReader, skipping comments and empty lines; every other
// line goes to onLine with "<file> line <n>". A file that cannot be opened or read (detail: its
// name) and an overlong line (detail: where it is) go to problem, in file order. 1 once the
// whole file was read, else 0.
enum class Problem { NotOpened, TooLong, NotRead };
int eachLine(const std::string& fileName, size_t maxLine,
             const std::function<void(Problem, const std::string& detail)>& problem,
             const std::function<void(std::string& line, const std::string& where)>& onLine);

// Cuts a line into fields the way the files have always been read: every call names the
// separators that end this field; the line end is not a separator unless named, so it stays
// on the field it follows, and a line end after a blank is a field of its own.
class Fields {
public:
    explicit Fields(std::string& line) : line_(line) {}
    // The next field as written (possibly with the line end), or nothing.
    std::optional<std::string_view> next(std::string_view separators);
    size_t position() const { return pos_; }

private:
    std::string& line_;
    size_t pos_ = 0;
};

// A fault in a peer-table file: the text on the loader's log before the detail, and the
// catalogue message.
struct Report {
    const char* stream;
    CatalogueMessage catalogue;
};

// Writes a peer-table file's faults to the loader's log as "<tag><stream><detail>]" and to the
// catalogue log as the message with "[<tag>]" and the detail. It takes eachLine's problems too.
class Reporter {
public:
    Reporter(std::ostream& log, const char* tag, const Report& notOpened, const Report& tooLong,
             const Report& notRead)
        : log_(log), tag_(tag), notOpened_(notOpened), tooLong_(tooLong), notRead_(notRead) {}
    void operator()(const Report& r, std::string_view detail) const;
    void operator()(Problem p, const std::string& detail) const;

private:
    std::ostream& log_;
    const char* tag_;
    const Report& notOpened_;
    const Report& tooLong_;
    const Report& notRead_;
};

// A field, or a whole line, without its line end.
std::string_view text(std::string_view field);
// The whole field is an unsigned decimal number from lo to hi ("1812abc" is not).
bool decimal(std::string_view field, uint64_t lo, uint64_t hi, uint64_t& out);

}  // namespace textfile

#endif
