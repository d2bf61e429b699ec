#include "FileClients.h"

#include <charconv>
#include <memory>
#include <ostream>

#include "InetText.h"
#include "MessageLogger.h"

namespace peerfile {

LineReader::Status LineReader::next(std::string& line) {
    line.clear();
    bool tooLong = false;
    int c = 0;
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
    if (c == EOF && std::ferror(f_)) return Error;
    if (line.empty() && c == EOF) return End;
    ++lineNo_;
    const bool hasEnd = line.back() == '\n';
    size_t len = line.size() - (hasEnd ? 1 : 0);
    if (len > 0 && line[len - 1] == '\r' && !tooLong) {
        line.erase(len - 1, 1);
        --len;
    }
    if (tooLong || len > max_) return TooLong;
    return Line;
}

int eachLine(const std::string& fileName, size_t maxLine,
             const std::function<void(Problem, const std::string& detail)>& problem,
             const std::function<void(std::string& line, const std::string& where)>& onLine) {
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
            continue;
        }
        if (line.empty() || line[0] == '#' || line[0] == '\n' || line[0] == '\0') continue;
        onLine(line, where);
    }
}

std::optional<std::string_view> Fields::next(std::string_view separators) {
    while (pos_ < line_.size() && separators.find(line_[pos_]) != std::string_view::npos) ++pos_;
    if (pos_ >= line_.size()) return std::nullopt;
    const size_t start = pos_;
    while (pos_ < line_.size() && separators.find(line_[pos_]) == std::string_view::npos) ++pos_;
    return std::string_view(line_).substr(start, pos_ - start);
}

std::string_view text(std::string_view field) {
    if (!field.empty() && field.back() == '\n') field.remove_suffix(1);
    return field;
}

std::string_view withoutEnd(std::string_view line) { return text(line); }

bool decimal(std::string_view field, uint64_t lo, uint64_t hi, uint64_t& out) {
    if (field.empty() || !ascii::isDigit(field.front())) return false;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || end != field.data() + field.size()) return false;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace peerfile

namespace {

// Set 3 of the catalogue: the clients file.
constexpr int SET = 3;
constexpr const char* TAG = "FileClients::load ";

struct Report {
    int number;
    const char* stream;      // the text on the log before the detail
    const char* catalogue;   // the catalogue default text
};

// Numbers 2 to 9 by the field that is missing, in field order.
constexpr Report MISSING[] = {
    {2, "Bad NAS entry missing frame_id [", "Bad NAS entry missing frame_id: "},
    {3, "Bad NAS entry missing nas_id [", "Bad NAS entry missing nas_id: "},
    {9, "Bad NAS entry missing last_modified [", "Bad NAS entry missing last modified: "},
    {4, "Bad NAS entry missing nas_name [", "Bad NAS entry missing nas_name: "},
    {5, "Bad NAS entry missing secret [", "Bad NAS entry missing secret: "},
    {6, "Bad NAS entry missing local_nas flag [", "Bad NAS entry missing local_nas flag: "},
    {7, "Bad NAS entry missing reg nas flag [", "Bad NAS entry missing reg nas flag: "},
    {8, "Bad NAS entry missing vendor id [", "Bad NAS entry missing vendor id: "},
};
constexpr Report NOT_OPENED{1, "Could not open file [", "Could not open file :"};
constexpr Report BAD_ADDRESS{10, "Illegal NAS entry frame_id [", "Illegal NAS entry frame_id: "};
constexpr Report BAD_VENDOR{11, "Illegal NAS entry vendor id [", "Illegal NAS entry vendor id: "};
constexpr Report TOO_LONG{12, "NAS entry line too long [", "NAS entry line too long: "};
constexpr Report DUPLICATE{13, "Duplicate NAS entry dropped [", "Duplicate NAS entry dropped: "};
constexpr Report NOT_READ{14, "Could not read file [", "Could not read file :"};

// A vendor id: decimal, optionally negative as the file has always allowed ("-1" is
// 4294967295), within 32 bits, and nothing after the digits.
bool vendorNumber(std::string_view field, uint32_t& out) {
    const bool negative = !field.empty() && field.front() == '-';
    if (negative) field.remove_prefix(1);
    uint64_t v = 0;
    if (!peerfile::decimal(field, 0, negative ? 0x80000000ull : 0xFFFFFFFFull, v)) return false;
    out = negative ? uint32_t(0x100000000ull - v) : uint32_t(v);
    return true;
}

}  // namespace

FileClients::FileClients(const char* name, std::ostream& l) : Clients(l), fileName(name) {}

int FileClients::load() {
    const auto report = [this](const Report& r, std::string_view detail) {
        log << TAG << r.stream << detail << "]" << std::endl;
        ml << ml.getLogMessage(SET, r.number, TAG, r.catalogue) << detail << std::endl;
    };
    const auto problem = [&](peerfile::Problem p, const std::string& detail) {
        report(p == peerfile::Problem::NotOpened ? NOT_OPENED
               : p == peerfile::Problem::TooLong ? TOO_LONG
                                                 : NOT_READ,
               detail);
    };
    const auto onLine = [&](std::string& line, const std::string& where) {
        peerfile::Fields fields(line);
        std::string_view field[8];
        bool complete = true;
        std::string_view detail;
        for (int i = 0; i < 8; ++i) {
            const auto got = fields.next(" \t");
            if (!got) {
                // The line up to the end of its first field (all of it when it has none).
                report(MISSING[i], i == 0 ? peerfile::withoutEnd(line) : detail);
                complete = false;
                break;
            }
            field[i] = *got;
            if (i == 0)
                detail = peerfile::withoutEnd(std::string_view(line).substr(0, fields.position()));
        }
        if (!complete) return;

        const std::string_view address = peerfile::text(field[0]);
        ClientEntry probe;
        if (!inet::ipv4FromText(address, probe.frameId)) {
            report(BAD_ADDRESS, address);
            return;
        }
        uint32_t vendorId = 0;
        if (!vendorNumber(peerfile::text(field[7]), vendorId)) {
            report(BAD_VENDOR, peerfile::text(field[7]));
            return;
        }
        const RWTime now;
        auto entry = std::make_unique<ClientEntry>(
            RWCString(address), RWCString(peerfile::text(field[1])), now,
            RWCString(peerfile::text(field[3])), RWCString(peerfile::text(field[4])),
            field[5][0], field[6][0], vendorId, now, 'L');
        if (!entries.insert(entry.get())) {
            // The earlier line with this address or identifier stays.
            report(DUPLICATE, where + ": " + std::string(address) + " " +
                                  std::string(peerfile::text(field[1])));
            return;
        }
        entry.release();
    };
    return peerfile::eachLine(fileName, MAX_LINE, problem, onLine);
}
