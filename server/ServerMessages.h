// The catalogue messages of the server folder, one set per part that reports.
#ifndef SERVER_SERVERMESSAGES_H
#define SERVER_SERVERMESSAGES_H

#include "CatalogueMessage.h"

// Set 6: the supervisor of the child processes.
namespace msg::supervisor {
// Each entry carries set 6, a number unique within the set, and the default text. Texts ending in
// a colon or ": " are followed by details, such as a pid and a status.
inline constexpr CatalogueMessage CannotSpawn{6, 1, "Can't spawn requested number of children!"};
inline constexpr CatalogueMessage NothingToRun{6, 2,
                                               "Have no processes and don't want any.  Exiting."};
inline constexpr CatalogueMessage WaitFailed{6, 3, "wait: "};
inline constexpr CatalogueMessage ChildExited{6, 4, "Process exited.(pid/status):"};
inline constexpr CatalogueMessage ChildSignalled{6, 5,
                                                 "Process exited because of signal.(pid/status):"};
inline constexpr CatalogueMessage KillFailed{6, 6, "killed:"};
// Lists every message of the set, so that the assertion below can see all of them. A message added
// to the namespace but left out of this array escapes the check.
inline constexpr CatalogueMessage all[] = {CannotSpawn, NothingToRun,   WaitFailed,
                                           ChildExited, ChildSignalled, KillFailed};
// Evaluated at compile time. If distinctNumbers fails over the array, the build stops.
static_assert(distinctNumbers(all));
}  // namespace msg::supervisor

// Set 7: the server manager.
namespace msg::serverMgr {
// The interval text is appended after "Server refresh in ".
inline constexpr CatalogueMessage RefreshIn{7, 1, "Server refresh in "};
inline constexpr CatalogueMessage DaemonForkFailed{7, 2, "fork (becoming daemon): "};
inline constexpr CatalogueMessage StartingDaemon{7, 3, "Starting daemon: "};
inline constexpr CatalogueMessage FileOpenError{7, 4, "File Open Error: "};
inline constexpr CatalogueMessage Exiting{7, 5, "Server Exiting."};
inline constexpr CatalogueMessage ChildrenWanted{7, 6, "child processes wanted: "};
// Logged at level 500 when daemon mode is chosen with kids below 1; that run then returns -1.
inline constexpr CatalogueMessage DemandForkedMissing{7, 7,
                                                      "Demand Forked mode isn't implemented!"};
inline constexpr CatalogueMessage Reloading{7, 8,
                                            "ServerMgr got SIGHUP.  Reloading configuration."};
inline constexpr CatalogueMessage RefreshStarting{7, 9, "Starting automatic server refresh."};
inline constexpr CatalogueMessage RefreshFinished{7, 10, "Finished automatic server refresh."};
inline constexpr CatalogueMessage all[] = {RefreshIn,           DaemonForkFailed, StartingDaemon,
                                           FileOpenError,       Exiting,          ChildrenWanted,
                                           DemandForkedMissing, Reloading,        RefreshStarting,
                                           RefreshFinished};
static_assert(distinctNumbers(all));
}  // namespace msg::serverMgr

// Set 10: the UDP server.
namespace msg::udpServer {
// The function name and the reason follow the colon, matching "(Function/Reason)".
inline constexpr CatalogueMessage CallFailed{10, 1, "Error Occured(Function/Reason):"};
inline constexpr CatalogueMessage Binding{10, 2, "Binding(IPString/Port):"};
inline constexpr CatalogueMessage all[] = {CallFailed, Binding};
static_assert(distinctNumbers(all));
}  // namespace msg::udpServer

#endif
