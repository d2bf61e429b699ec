#include "FileClients.h"

#include <memory>
#include <ostream>

#include "Ascii.h"
#include "InetText.h"
#include "ProtocolMessages.h"
#include "TextFile.h"

namespace {

constexpr const char* TAG = "FileClients::load ";

using textfile::Report;
namespace m = msg::clients;

// By the field that is missing, in field order.
constexpr Report MISSING[] = {
    {"Bad NAS entry missing frame_id [", m::MissingFrameId},
    {"Bad NAS entry missing nas_id [", m::MissingNasId},
    {"Bad NAS entry missing last_modified [", m::MissingLastModified},
    {"Bad NAS entry missing nas_name [", m::MissingNasName},
    {"Bad NAS entry missing secret [", m::MissingSecret},
    {"Bad NAS entry missing local_nas flag [", m::MissingLocalNas},
    {"Bad NAS entry missing reg nas flag [", m::MissingRegNas},
    {"Bad NAS entry missing vendor id [", m::MissingVendorId},
};
constexpr Report NOT_OPENED{"Could not open file [", m::NotOpened};
constexpr Report BAD_ADDRESS{"Illegal NAS entry frame_id [", m::BadFrameId};
constexpr Report BAD_VENDOR{"Illegal NAS entry vendor id [", m::BadVendorId};
constexpr Report TOO_LONG{"NAS entry line too long [", m::TooLong};
constexpr Report DUPLICATE{"Duplicate NAS entry dropped [", m::Duplicate};
constexpr Report NOT_READ{"Could not read file [", m::NotRead};

// The ninth field that makes a NAS send a Message-Authenticator in every Access-Request.
constexpr std::string_view REQUIRE_MESSAGE_AUTHENTICATOR = "require-message-authenticator";

// A vendor id as the file has always been read: an optional sign and the leading decimal digits
// ("-1" is 4294967295, "12abc" is 12, no digits give 0). False, with out set to what is taken,
// when anything else was in the field or the number does not fit 32 bits (then 0).
bool vendorNumber(std::string_view field, uint32_t& out) {
    out = 0;
    size_t i = 0;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    const size_t digits = i;
    uint64_t v = 0;
    for (; i < field.size() && ascii::isDigit(field[i]); ++i) {
        v = v * 10 + uint64_t(field[i] - '0');
        if (v > 0xFFFFFFFFull) return false;
    }
    if (i == digits) return false;
    if (negative && v > 0x80000000ull) return false;
    out = negative ? uint32_t(0x100000000ull - v) : uint32_t(v);
    return i == field.size();
}

}  // namespace

FileClients::FileClients(const char* name, std::ostream& l) : Clients(l), fileName(name) {}

int FileClients::load() {
    const textfile::Reporter report(log, TAG, NOT_OPENED, TOO_LONG, NOT_READ);
    const auto onLine = [&](std::string& line, const std::string& where) {
        textfile::Fields fields(line);
        std::string_view field[8];
        bool complete = true;
        std::string_view detail;
        for (int i = 0; i < 8; ++i) {
            const auto got = fields.next(" \t");
            if (!got) {
                // The line up to the end of its first field (all of it when it has none).
                report(MISSING[i], i == 0 ? textfile::text(line) : detail);
                complete = false;
                break;
            }
            field[i] = *got;
            if (i == 0)
                detail = textfile::text(std::string_view(line).substr(0, fields.position()));
        }
        if (!complete) return;

        const std::string_view address = textfile::text(field[0]);
        ClientEntry probe;
        if (!inet::ipv4FromText(address, probe.frameId)) {
            report(BAD_ADDRESS, address);
            return;
        }
        // A sloppy vendor id is reported, and the NAS is kept with the number it starts with.
        uint32_t vendorId = 0;
        if (!vendorNumber(textfile::text(field[7]), vendorId))
            report(BAD_VENDOR, std::string(textfile::text(field[7])) + ", taken as " +
                                   std::to_string(vendorId));
        const RWTime now;
        auto entry = std::make_unique<ClientEntry>(RWCString(address),
                                                   RWCString(textfile::text(field[1])), now,
                                                   RWCString(textfile::text(field[3])),
                                                   RWCString(textfile::text(field[4])), field[5][0],
                                                   field[6][0], vendorId, now, 'L');
        // An optional ninth field: files have always been allowed anything there, so only
        // this word means something.
        if (const auto option = fields.next(" \t"))
            entry->requireMessageAuthenticator =
                ascii::equalsIgnoreCase(textfile::text(*option), REQUIRE_MESSAGE_AUTHENTICATOR);
        if (!entries.insert(entry.get())) {
            // The earlier line with this address or identifier stays.
            report(DUPLICATE, where + ": " + std::string(address) + " " +
                                  std::string(textfile::text(field[1])));
            return;
        }
        (void)entry.release();  // the collection owns it now
    };
    return textfile::eachLine(fileName, MAX_LINE, report, onLine);
}
