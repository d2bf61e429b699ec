// The catalogue messages of the request path and the user exits, one namespace per set.
#ifndef CORE_COREMESSAGES_H
#define CORE_COREMESSAGES_H

#include "CatalogueMessage.h"

// Set 1: start-up and request processing.
namespace msg::core {
// Each message is its set, its number within the set and its text; a text ending in a colon and
// space, or in a bare space, is a prefix with a value written after it.
inline constexpr CatalogueMessage ServerInitializing{1, 1, "Server Initializing"};
inline constexpr CatalogueMessage ChdirFailed{1, 2, "Failed to chdir to "};
inline constexpr CatalogueMessage StorageNotInitialized{1, 3,
                                                        "Failed to Initialize Radius Storage"};
inline constexpr CatalogueMessage DictionaryNotLoaded{1, 4, "Failed to load dictionary : "};
inline constexpr CatalogueMessage ClientsNotLoaded{1, 5, "Failed to load clients : "};
inline constexpr CatalogueMessage AuthAttrNotLoaded{1, 6, "Failed to load authattr : "};
inline constexpr CatalogueMessage ServerInitialized{1, 7, "Server Initialized"};
// These end in "Packet:" with no space, so a value written after them runs straight on;
// SessionNoNasPort and AllocNoNasPort share one text, so only the numbers 10 and 32 tell them
// apart.
inline constexpr CatalogueMessage SessionNoSessionId{1, 8, "No Active Session ID Packet:"};
inline constexpr CatalogueMessage SessionNoUserName{1, 9, "No User Name Packet:"};
inline constexpr CatalogueMessage SessionNoNasPort{1, 10, "No Nas Port Packet:"};
// InsertNoNas, DeleteNoNas, DeleteAllNoNas and AllocNoNas carry the same text as numbers 11, 16,
// 18 and 33, so in a log only the number says which one it was.
inline constexpr CatalogueMessage InsertNoNas{
    1, 11, "Neither NAS-ID nor NAS-IP-ADDRESS are found in packet Packet: "};
inline constexpr CatalogueMessage InsertClientNotFound{1, 12, "Session insert Client not found: "};
inline constexpr CatalogueMessage SessionNoFramedAddress{1, 13,
                                                         "No Framed IP Address in packet Packet:"};
// Differs from UserDbProblem, number 24, only in the case of "user".
inline constexpr CatalogueMessage SessionUserDbProblem{1, 14, "Problem with user DB"};
inline constexpr CatalogueMessage StopWithoutSessionId{1, 15, "Accounting stop without session-id"};
inline constexpr CatalogueMessage DeleteNoNas{
    1, 16, "Neither NAS-ID nor NAS-IP-ADDRESS are found in packet Packet: "};
// DeleteClientNotFound and DeleteAllClientNotFound share this text, double space included, as
// numbers 17 and 19.
inline constexpr CatalogueMessage DeleteClientNotFound{1, 17, "Session delete  Client not found: "};
inline constexpr CatalogueMessage DeleteAllNoNas{
    1, 18, "Neither NAS-ID nor NAS-IP-ADDRESS are found in packet Packet: "};
inline constexpr CatalogueMessage DeleteAllClientNotFound{1, 19,
                                                          "Session delete  Client not found: "};
inline constexpr CatalogueMessage AccountingBadAuthenticator{
    1, 20, "Accounting Packet with bad Authenticator from: "};
// Labels joined by a slash, such as UserName/Packet here, name the values that follow the colon,
// in that order.
inline constexpr CatalogueMessage UsageNotRecorded{
    1, 21, "Failed to insert record in dcusersessionlog. UserName/Packet: "};
inline constexpr CatalogueMessage AttrNotInDictionary{
    1, 22, "Attribute not found in dictionary ... ignored. Code/Vendor: "};
inline constexpr CatalogueMessage CheckOnSubAttr{1, 23, "Check flag on sub_attr is not supported"};
inline constexpr CatalogueMessage UserDbProblem{1, 24, "Problem with User DB"};
inline constexpr CatalogueMessage UnknownNas{1, 25, "Packet from unknown nas: "};
inline constexpr CatalogueMessage UnknownCode{1, 26, "Unknown packet type code: "};
inline constexpr CatalogueMessage SessionCountFailed{1, 27, "Error finding concurrent sessions"};
// The four pieces of one concurrent-session-limit line.
inline constexpr CatalogueMessage LimitOf{1, 28, "Concurrent session limit of "};
// The four texts carry their own spacing, so the line reads straight through: "Concurrent session
// limit of " 2 " is exceeded for " alice ". The user already has " 3 " active sessions" gives the
// sentence for a limit of 2 and 3 sessions.
inline constexpr CatalogueMessage LimitExceededFor{1, 29, " is exceeded for "};
inline constexpr CatalogueMessage LimitAlreadyHas{1, 30, ". The user already has "};
inline constexpr CatalogueMessage LimitActiveSessions{1, 31, " active sessions"};
inline constexpr CatalogueMessage AllocNoNasPort{1, 32, "No Nas Port Packet:"};
inline constexpr CatalogueMessage AllocNoNas{
    1, 33, "Neither NAS-ID nor NAS-IP-ADDRESS are found in packet Packet: "};
// Shares its two spaces after "IP" with no other text; AllocNoNasPort above matches
// SessionNoNasPort word for word.
inline constexpr CatalogueMessage AllocClientNotFound{1, 34, "Allocate IP   Client not found: "};
inline constexpr CatalogueMessage AllocError{1, 35, "Error received from IPAllocator ip: "};
inline constexpr CatalogueMessage ProxyListNotLoaded{1, 36, "Unable to load proxy list : "};
inline constexpr CatalogueMessage AccountingLogNotOpened{1, 37, "Unable to open accounting log : "};
inline constexpr CatalogueMessage ResponseFromUnknownServer{
    1, 38, "Response packet received from unknown RADIUS server: "};
inline constexpr CatalogueMessage NoProxyState{
    1, 39, "No proxy state attribute in response packet from remote server."};
inline constexpr CatalogueMessage UnknownProxyClient{1, 40, "Unknown client for proxy response: "};
inline constexpr CatalogueMessage MalformedPacket{1, 41, "Malformed packet dropped: "};
// Takes two values, the key and the value found for it.
inline constexpr CatalogueMessage NotYesNo{1, 42, "Not a yes/no value, default used (key/value): "};
// Set 1 uses no number from 43 to 49; the numbering resumes at 50 and runs to 56.
inline constexpr CatalogueMessage ProxyBadAuthenticator{
    1, 50, "Response packet with bad authenticator from remote server: "};
inline constexpr CatalogueMessage NotForwarded{
    1, 51, "Request not forwarded to remote server. NAS/Reason: "};
inline constexpr CatalogueMessage ProxyStateLength{
    1, 52, "Proxy-State of wrong length in response from remote server. Length: "};
inline constexpr CatalogueMessage DamagedAttribute{
    1, 53, "Access-Request with a damaged attribute rejected: "};
// Two values follow: the NAS and the Acct-Session-Id.
inline constexpr CatalogueMessage AccountingLineNotWritten{
    1, 54, "Accounting line could not be written, request not answered. NAS/Acct-Session-Id: "};
inline constexpr CatalogueMessage SessionLimitUnchecked{
    1, 55, "Concurrent-session limit not checked, the users file keeps no sessions"};
inline constexpr CatalogueMessage ReplyTooLong{
    1, 56, "Reply not sent, its attributes do not fit in 4096 octets: "};
// Set 1 also uses no number from 57 to 63 before these last two.
inline constexpr CatalogueMessage BadMessageAuthenticator{
    1, 64, "Request dropped for its Message-Authenticator. NAS/Reason: "};
inline constexpr CatalogueMessage ProxyAnswerDropped{
    1, 65, "Response packet from remote server dropped. Server/Reason: "};
// Lists all 51 messages of set 1 in number order; the check below sees only what this array holds,
// so a message declared here but left out of it is not covered.
inline constexpr CatalogueMessage all[] = {ServerInitializing,
                                           ChdirFailed,
                                           StorageNotInitialized,
                                           DictionaryNotLoaded,
                                           ClientsNotLoaded,
                                           AuthAttrNotLoaded,
                                           ServerInitialized,
                                           SessionNoSessionId,
                                           SessionNoUserName,
                                           SessionNoNasPort,
                                           InsertNoNas,
                                           InsertClientNotFound,
                                           SessionNoFramedAddress,
                                           SessionUserDbProblem,
                                           StopWithoutSessionId,
                                           DeleteNoNas,
                                           DeleteClientNotFound,
                                           DeleteAllNoNas,
                                           DeleteAllClientNotFound,
                                           AccountingBadAuthenticator,
                                           UsageNotRecorded,
                                           AttrNotInDictionary,
                                           CheckOnSubAttr,
                                           UserDbProblem,
                                           UnknownNas,
                                           UnknownCode,
                                           SessionCountFailed,
                                           LimitOf,
                                           LimitExceededFor,
                                           LimitAlreadyHas,
                                           LimitActiveSessions,
                                           AllocNoNasPort,
                                           AllocNoNas,
                                           AllocClientNotFound,
                                           AllocError,
                                           ProxyListNotLoaded,
                                           AccountingLogNotOpened,
                                           ResponseFromUnknownServer,
                                           NoProxyState,
                                           UnknownProxyClient,
                                           MalformedPacket,
                                           NotYesNo,
                                           ProxyBadAuthenticator,
                                           NotForwarded,
                                           ProxyStateLength,
                                           DamagedAttribute,
                                           AccountingLineNotWritten,
                                           SessionLimitUnchecked,
                                           ReplyTooLong,
                                           BadMessageAuthenticator,
                                           ProxyAnswerDropped};
// Evaluated at compile time over all, so it fails the build rather than a running server.
static_assert(distinctNumbers(all));
}  // namespace msg::core

// Set 11: the user exits.
namespace msg::exits {
// Set 11 numbers its messages from 1 again, so a number alone repeats across sets (Calling and
// ServerInitializing are both number 1); each set has its own all and its own static_assert.
inline constexpr CatalogueMessage Calling{11, 1, "Calling User Exit"};
inline constexpr CatalogueMessage LibraryNotLoaded{11, 2, "Unable to load DLL: "};
inline constexpr CatalogueMessage FunctionNotLoaded{11, 3, "Unable to load function: "};
inline constexpr CatalogueMessage Failed{11, 4, "Failure in RADIUS exit, error text: "};
// Ends in "timeout:" with no space, so the value written after it runs straight on.
inline constexpr CatalogueMessage TimedOut{11, 5,
                                           "RADIUS Exit routine failed to respond. timeout:"};
inline constexpr CatalogueMessage SystemError{
    11, 6, "A system error occurred while processing the RADIUS Exit routine"};
// Holds all six messages of set 11, in number order.
inline constexpr CatalogueMessage all[] = {Calling, LibraryNotLoaded, FunctionNotLoaded,
                                           Failed,  TimedOut,         SystemError};
static_assert(distinctNumbers(all));
}  // namespace msg::exits

#endif
