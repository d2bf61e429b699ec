#include "TextFile.h"

#include <charconv>
#include <memory>
#include <ostream>

#include "Ascii.h"
#include "MessageLogger.h"
#include "Report.h"

namespace textfile {

LineReader::Status LineReader::next(std::string& line) {
    line.clear();
    bool tooLong = false;
    int c = 0;
    // The loop stops after a '\n' or at end of file.
    while ((c = std::getc(f_)) != EOF) {
        if (c == '\n') {
            line.push_back('\n');
            break;
        }
        // Keep one character past the limit so an overlong line is recognised.
        if (line.size() <= max_)
            line.push_back(char(c));
        else
            tooLong = true;
    }
    // A read error is checked before end of file, so a failure is never taken for the end, and a
    // partly read line is dropped.
    if (c == EOF && std::ferror(f_)) return Error;
    // A last line without '\n' is still returned as a Line.
    if (line.empty() && c == EOF) return End;
    // TooLong lines are counted too, so the numbers of the lines after them stay right.
    ++lineNo_;
    // The line is non-empty here, because an empty line at EOF has already returned End and any
    // '\n' was pushed.
    const bool hasEnd = line.back() == '\n';
    size_t len = line.size() - (hasEnd ? 1 : 0);
    // With max 4, "abcd\r\n" holds "abcd\r\n", the CR being the one extra character allowed. The
    // CR is removed, len becomes 4, and the line is a Line, not TooLong.
    if (len > 0 && line[len - 1] == '\r' && !tooLong) {
        line.erase(len - 1, 1);
        --len;
    }
    if (tooLong || len > max_) return TooLong;
    return Line;
}

namespace {
// "<file> line <n>" while a line is handed to its reader, for the reports about it.
std::string lineInReading;
}  // namespace

int eachLine(const std::string& fileName, size_t maxLine,
             const std::function<void(Problem, const std::string& detail)>& problem,
             const std::function<void(std::string& line, const std::string& where)>& onLine) {
    // fclose runs on every return, including the error returns.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(fileName.c_str(), "r"), std::fclose);
    if (!f) {
        problem(Problem::NotOpened, fileName);
        return 0;
    }
    LineReader reader(f.get(), maxLine);
    std::string line;
    while (true) {
        const auto status = reader.next(line);
        if (status == LineReader::End) return 1;
        if (status == LineReader::Error) {
            problem(Problem::NotRead, fileName);
            return 0;
        }
        const std::string where = fileName + " line " + std::to_string(reader.lineNumber());
        if (status == LineReader::TooLong) {
            problem(Problem::TooLong, where);
            // An overlong line is reported and skipped, and reading continues with the next line.
            continue;
        }
        // Only the first character is tested, so "  # x" reaches onLine. A line of just "\r\n"
        // became "\n" above and is skipped here.
        if (line.empty() || line[0] == '#' || line[0] == '\n' || line[0] == '\0') continue;
        // The location is set only while onLine runs, which lets Reporter tell reports about this
        // line from file-level ones.
        lineInReading = where;
        onLine(line, where);
        lineInReading.clear();
    }
}

std::optional<std::string_view> Fields::next(std::string_view separators) {
    while (pos_ < line_.size() && separators.find(line_[pos_]) != std::string_view::npos) ++pos_;
    if (pos_ >= line_.size()) return std::nullopt;
    const size_t start = pos_;
    while (pos_ < line_.size() && separators.find(line_[pos_]) == std::string_view::npos) ++pos_;
    // The view points into line_ and stays valid only while the line is not changed.
    return std::string_view(line_).substr(start, pos_ - start);
}

std::string_view text(std::string_view field) {
    // Only one trailing '\n' is removed, and no CR or blank.
    if (!field.empty() && field.back() == '\n') field.remove_suffix(1);
    return field;
}

bool decimal(std::string_view field, uint64_t lo, uint64_t hi, uint64_t& out) {
    // Requiring a leading digit rejects blanks, signs and an empty field before from_chars runs.
    if (field.empty() || !ascii::isDigit(field.front())) return false;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    // A value that overflows uint64_t gives an error code, and trailing text leaves end short:
    // "1812abc" stops at 'a'.
    if (ec != std::errc() || end != field.data() + field.size()) return false;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

void Reporter::operator()(const Report& r, std::string_view detail) const {
    // An operator mends a line by its number.
    const bool sayLine = !lineInReading.empty() &&
                         detail.find(lineInReading) == std::string_view::npos;
    logReport({log_, &ml, tag_}, SameLevel, r.catalogue, "{}{}]{}", "{1}", r.stream, detail,
              sayLine ? " (" + lineInReading + ")" : std::string());
}

void Reporter::operator()(Problem p, const std::string& detail) const {
    (*this)(p == Problem::NotOpened ? notOpened_
            : p == Problem::TooLong ? tooLong_
                                    : notRead_,
            detail);
}

}  // namespace textfile
