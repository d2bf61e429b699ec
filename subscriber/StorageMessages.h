// The catalogue messages of the subscriber store.
#ifndef SUBSCRIBER_STORAGEMESSAGES_H
#define SUBSCRIBER_STORAGEMESSAGES_H

#include "CatalogueMessage.h"

// Set 2: the subscriber store.
namespace msg::storage {
// Each message carries its set (2 for this store), its number within that set and its text.
// Numbers 2, 6, 7, 10, 11 and 13 are not used here.
inline constexpr CatalogueMessage UsersFileNotOpened{2, 1, "Failed to open DB file: "};
inline constexpr CatalogueMessage NoOracle{2, 3, "Program not compiled with Oracle Support"};
inline constexpr CatalogueMessage NoDatabase{2, 4,
                                             "No database available, incorrect configuration"};
// The SQL check logs this for SQL_SUCCESS_WITH_INFO, and InvalidHandle below for
// SQL_INVALID_HANDLE, each followed by the line of the call.
inline constexpr CatalogueMessage SuccessWithInfo{2, 5, "Error - SUCCESS_WITH_INFO"};
// Catalogued once for each diagnostic record of a failed call, with the driver's text, SQLSTATE
// and native code, or bare when the driver gave no record.
inline constexpr CatalogueMessage SqlError{2, 8, "Error - "};
inline constexpr CatalogueMessage InvalidHandle{2, 9, "Error - INVALID_HANDLE"};
inline constexpr CatalogueMessage SqvNotInitialized{2, 12, "Failed to Initialize SQV"};
inline constexpr CatalogueMessage EnvNotAllocated{2, 14, "Failed to allocate env handle"};
inline constexpr CatalogueMessage DbcNotAllocated{2, 15, "Failed to allocate dbc handle"};
inline constexpr CatalogueMessage NotConnected{2, 16, "Failed to allocate SQL Connect handle"};
inline constexpr CatalogueMessage Connected{2, 17, "Connect to"};
inline constexpr CatalogueMessage UserNotFetched{2, 18, "Failure Fetching user!"};
inline constexpr CatalogueMessage SubscriberNotFetched{2, 19, "Failure Fetching subscriber"};
// In the two-message reports the pattern "{1}{0}" puts this text before the number, and the
// trailing space keeps the two apart.
inline constexpr CatalogueMessage LineNumber{2, 20, "Line number "};
// Carries a return code that the check does not handle by name.
inline constexpr CatalogueMessage UnknownResult{2, 21, "Unknown SQLRC: "};
inline constexpr CatalogueMessage OrderNotFetched{
    2, 22, "Failure fetching order for value added service user "};
inline constexpr CatalogueMessage OrderNotFound{
    2, 23, "An order was not found for a value added service username "};
inline constexpr CatalogueMessage OrderDataNotFound{
    2, 24, "No data was found for the order associated with a value added service user "};
inline constexpr CatalogueMessage OrderNotComplete{
    2, 25,
    "Authentication failed for a session associated with a value-added service order. "
    "Either the order's authorization status is not in the complete state or the order "
    "failed or was cancelled."};
inline constexpr CatalogueMessage NotDecrypted{
    2, 26, "Error while decrypting password for the following user_id and username: "};
// A message counts for the check below only when it is listed here.
inline constexpr CatalogueMessage all[] = {UsersFileNotOpened,   NoOracle,        NoDatabase,
                                           SuccessWithInfo,      SqlError,        InvalidHandle,
                                           SqvNotInitialized,    EnvNotAllocated, DbcNotAllocated,
                                           NotConnected,         Connected,       UserNotFetched,
                                           SubscriberNotFetched, LineNumber,      UnknownResult,
                                           OrderNotFetched,      OrderNotFound,   OrderDataNotFound,
                                           OrderNotComplete,     NotDecrypted};
// Compilation stops unless distinctNumbers(all) holds, so a new message needs an unused number in
// set 2.
static_assert(distinctNumbers(all));
}  // namespace msg::storage

#endif
