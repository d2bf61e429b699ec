// The configuration keys core reads: the start-up files, the request path's (read into the
// snapshot in Globals.h when a serving process starts) and the exit calls'. The daemon's own
// keys are these and the store's (StorageSettings.h), in the order of daemonKeyTables().
#ifndef CORE_COREKEYS_H
#define CORE_COREKEYS_H

#include <array>
#include <span>

#include "ConfigKeys.h"

// The keys --help lists before the store's.
std::span<const ConfigKey> coreKeys();
// The request path's keys of sessions and logging, after the store's.
std::span<const ConfigKey> sessionKeys();
// The daemon's own keys, the framework's aside: core's, the store's, then the sessions'.
std::array<std::span<const ConfigKey>, 3> daemonKeyTables();

// The row whose value is read into field.
const ConfigKey& keyInto(const bool& field);

// The exit points; each has the keys <point>-exit-timeout (a row of coreKeys),
// <point>-exit-dll-name and <point>-exit-function-name (any text, read by the exit calls at
// each use).
inline constexpr const char* exitPoints[] = {"pre-auth",        "proxy-pre-auth", "auth",
                                             "proxy-post-auth", "pre-acct",       "proxy-acct",
                                             "acct-start",      "acct-stop"};

#endif
