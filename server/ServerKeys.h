// The server framework's configuration keys: it registers them (ServerMgrBase, and UDPServerMgr
// the port) and reads them at start-up; a program checks them with its own (ConfigKeys.h).
#ifndef SERVER_SERVERKEYS_H
#define SERVER_SERVERKEYS_H

#include <span>
#include <string_view>

#include "ConfigKeys.h"

// The rows, in the order they are registered.
std::span<const ConfigKey> serverKeys();

// A refresh interval: numbers each followed by a unit (w, d, h, m, s, case aside), "90m" or
// "1h30m"; "" and "0" are none. Of the text only the first 39 characters count towards
// seconds (at most 0x7fffffff, what alarm() takes); a number without its unit adds nothing.
struct RefreshInterval {
    long seconds = 0;
    bool wellFormed = false;  // as above, with nothing else in the text
};
RefreshInterval readRefreshInterval(std::string_view text);

#endif
