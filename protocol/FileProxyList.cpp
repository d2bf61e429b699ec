#include "FileProxyList.h"

#include <memory>
#include <ostream>

#include "InetText.h"
#include "ProtocolMessages.h"
#include "TextFile.h"

namespace {

constexpr const char* TAG = "FileProxyList::load ";

using textfile::Report;
namespace m = msg::proxylist;

constexpr Report NOT_OPENED{"Could not open file [", m::NotOpened};
constexpr Report NO_REALM{"Bad Proxy List entry missing realm [", m::MissingRealm};
constexpr Report NO_ADDRESS{"Bad Proxy List entry missing remote server IP address [",
                            m::MissingAddress};
constexpr Report NO_AUTH_PORT{"Bad Proxy List entry missing remote server authentication port [",
                              m::MissingAuthPort};
constexpr Report NO_ACCT_PORT{"Bad Proxy List entry missing remote server accounting port [",
                              m::MissingAcctPort};
constexpr Report NO_SECRET{"Bad Proxy List entry missing remote server shared secret [",
                           m::MissingSecret};
constexpr Report BAD_ADDRESS{"Illegal Proxy List remote server IP address [", m::BadAddress};
constexpr Report BAD_AUTH_PORT{"Illegal Proxy List remote server authentication port [",
                               m::BadAuthPort};
constexpr Report BAD_ACCT_PORT{"Illegal Proxy List remote server accounting port [",
                               m::BadAcctPort};
constexpr Report TOO_LONG{"Proxy List entry line too long [", m::TooLong};
constexpr Report DUPLICATE{"Duplicate Proxy List realm dropped [", m::Duplicate};
constexpr Report NOT_READ{"Could not read file [", m::NotRead};

}  // namespace

FileProxyList::FileProxyList(const char* name, std::ostream& l) : ProxyList(l), fileName(name) {}

int FileProxyList::load() {
    const textfile::Reporter report(log, TAG, NOT_OPENED, TOO_LONG, NOT_READ);
    const auto onLine = [&](std::string& line, const std::string& where) {
        textfile::Fields fields(line);
        const auto realmField = fields.next(" \t");
        if (!realmField) {
            report(NO_REALM, textfile::text(line));
            return;
        }
        // Upper-cased in place, so the reports show the realm as it is stored.
        const size_t realmStart = size_t(realmField->data() - line.data());
        for (size_t i = realmStart; i < realmStart + realmField->size(); ++i)
            line[i] = ascii::toUpper(line[i]);
        const RWCString realm(textfile::text(*realmField));
        const std::string_view detail =
            textfile::text(std::string_view(line).substr(0, fields.position()));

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
        (void)entry.release();  // the collection owns it now
    };
    return textfile::eachLine(fileName, MAX_LINE, report, onLine);
}
