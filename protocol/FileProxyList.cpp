#include "FileProxyList.h"

#include <memory>
#include <ostream>

#include "InetText.h"
#include "MessageLogger.h"
#include "TextFile.h"

namespace {

// Set 9 of the catalogue: the proxy-list file.
constexpr int SET = 9;
constexpr const char* TAG = "FileProxyList::load ";

struct Report {
    int number;
    const char* stream;      // the text on the log before the detail
    const char* catalogue;   // the catalogue default text
};

constexpr Report NOT_OPENED{1, "Could not open file [", "Could not open file :"};
constexpr Report NO_REALM{2, "Bad Proxy List entry missing realm [",
                          "Bad Proxy List entry missing realm: "};
constexpr Report NO_ADDRESS{3, "Bad Proxy List entry missing remote server IP address [",
                            "Bad Proxy List entry missing remote server IP address: "};
constexpr Report NO_AUTH_PORT{
    4, "Bad Proxy List entry missing remote server authentication port [",
    "Bad Proxy List entry missing remote server authentication port: "};
constexpr Report NO_ACCT_PORT{5, "Bad Proxy List entry missing remote server accounting port [",
                              "Bad Proxy List entry missing remote server accounting port: "};
constexpr Report NO_SECRET{6, "Bad Proxy List entry missing remote server shared secret [",
                           "Bad Proxy List entry missing remote server shared secret: "};
constexpr Report BAD_ADDRESS{7, "Illegal Proxy List remote server IP address [",
                             "Illegal Proxy List remote server IP address: "};
constexpr Report BAD_AUTH_PORT{8, "Illegal Proxy List remote server authentication port [",
                               "Illegal Proxy List remote server authentication port: "};
constexpr Report BAD_ACCT_PORT{9, "Illegal Proxy List remote server accounting port [",
                               "Illegal Proxy List remote server accounting port: "};
constexpr Report TOO_LONG{10, "Proxy List entry line too long [",
                          "Proxy List entry line too long: "};
constexpr Report DUPLICATE{11, "Duplicate Proxy List realm dropped [",
                           "Duplicate Proxy List realm dropped: "};
constexpr Report NOT_READ{12, "Could not read file [", "Could not read file :"};

}  // namespace

FileProxyList::FileProxyList(const char* name, std::ostream& l) : ProxyList(l), fileName(name) {}

int FileProxyList::load() {
    const auto report = [this](const Report& r, std::string_view detail) {
        log << TAG << r.stream << detail << "]" << std::endl;
        ml << ml.getLogMessage(SET, r.number, TAG, r.catalogue) << detail << std::endl;
    };
    const auto problem = [&](textfile::Problem p, const std::string& detail) {
        report(p == textfile::Problem::NotOpened ? NOT_OPENED
               : p == textfile::Problem::TooLong ? TOO_LONG
                                                 : NOT_READ,
               detail);
    };
    const auto onLine = [&](std::string& line, const std::string& where) {
        textfile::Fields fields(line);
        const auto realmField = fields.next(" \t");
        if (!realmField) {
            report(NO_REALM, textfile::withoutEnd(line));
            return;
        }
        // Upper-cased in place, so the reports show the realm as it is stored.
        const size_t realmStart = size_t(realmField->data() - line.data());
        for (size_t i = realmStart; i < realmStart + realmField->size(); ++i)
            line[i] = ascii::toUpper(line[i]);
        const RWCString realm(textfile::text(*realmField));
        const std::string_view detail =
            textfile::withoutEnd(std::string_view(line).substr(0, fields.position()));

        const auto addressField = fields.next(" \t");
        if (!addressField) {
            report(NO_ADDRESS, detail);
            return;
        }
        const std::string_view address = textfile::text(*addressField);
        uint32_t hostOrder = 0;
        if (!inet::ipv4FromText(address, hostOrder)) {
            report(BAD_ADDRESS, address);
            return;
        }

        uint64_t ports[2] = {0, 0};
        const Report* missing[2] = {&NO_AUTH_PORT, &NO_ACCT_PORT};
        const Report* illegal[2] = {&BAD_AUTH_PORT, &BAD_ACCT_PORT};
        bool good = true;
        for (int i = 0; i < 2 && good; ++i) {
            const auto portField = fields.next(" \t");
            if (!portField) {
                report(*missing[i], detail);
                good = false;
            } else if (!textfile::decimal(textfile::text(*portField), 1, 65535, ports[i])) {
                report(*illegal[i], textfile::text(*portField));
                good = false;
            }
        }
        if (!good) return;

        const auto secretField = fields.next(" \t\n");
        if (!secretField) {
            report(NO_SECRET, detail);
            return;
        }
        auto entry = std::make_unique<ProxyListEntry>();
        entry->realm = realm;
        entry->set_remoteServerIPaddress(hostOrder);
        entry->remoteServerAuthPort = uint16_t(ports[0]);
        entry->remoteServerAcctPort = uint16_t(ports[1]);
        entry->sharedSecret = RWCString(*secretField);
        if (!entries.insert(entry.get())) {
            // The earlier line for this realm stays.
            report(DUPLICATE, where + ": " + realm);
            return;
        }
        entry.release();
    };
    return textfile::eachLine(fileName, MAX_LINE, problem, onLine);
}
