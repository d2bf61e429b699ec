// The relay's record of forwarded requests (Access and Accounting): where each went, for which
// realm, what kind of request it was and the Request Authenticator it was sent with. The remote
// server signs its answer over that authenticator, which an Accounting-Response does not carry
// (RFC 2866), and an answer counts only from the server and port its request went to, whatever
// other realms share the address. Any serving process may get the answer, so the ledger lives
// in the shared state (SharedState.h), beside the recent requests.
#ifndef CORE_FORWARD_LEDGER_H
#define CORE_FORWARD_LEDGER_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ProxyState.h"

class RWCString;

// How long a forward waits for its answer. A NAS gives up on a request after some 30 seconds
// of retransmissions, and every retransmission is forwarded and recorded afresh; an answer
// later than this reaches nobody who still waits, and could reach a request that has since
// taken the Identifier over.
constexpr int64_t FORWARD_LIFETIME_MS = int64_t{30} * 1000;

// 65536 slots: 30 s of forwards at some 2,000 a second before a record is written over early.
// The forwards of one NAS address, port and Identifier (a retransmission, a newer request
// taking the Identifier over) share a bucket of FORWARD_WAYS slots, written over oldest first.
constexpr size_t FORWARD_WAYS = 8;
constexpr size_t FORWARD_BUCKETS = 8192;
constexpr size_t FORWARD_SLOTS = FORWARD_WAYS * FORWARD_BUCKETS;

// Octets of the User-Name kept, for the line of a forward never answered.
constexpr size_t FORWARD_USER_OCTETS = 32;

struct ForwardSlot;

// One forward as read from the ledger.
struct Forward {
    ForwardSlot* slot = nullptr;
    uint32_t word = 0;          // the slot's word as read, flags included
    uint32_t ticket = 0;        // order of the forward in its bucket
    int64_t forwardedAt = 0;    // sharedstate::nowMs()
    uint32_t code = 0;          // of the request
    uint64_t realm = 0;         // forwardRealmKey of the entry it was forwarded for
    std::string authenticator;  // the one it was sent with
    uint32_t server = 0;        // where it went, host order
    uint16_t port = 0;
    uint8_t identifier = 0;
    char state[PROXY_STATE_LENGTH] = {};
    char user[FORWARD_USER_OCTETS] = {};

    // A newer request of its NAS address, port and Identifier came while it waited.
    bool superseded() const;
};

// A forward just recorded: what withdrawForward needs. False when there was no room.
struct RecordedForward {
    ForwardSlot* slot = nullptr;
    uint32_t word = 0;
    explicit operator bool() const { return slot != nullptr; }
};

// A hash of a realm's name, which is what a forward keeps of the entry it went out for.
uint64_t forwardRealmKey(const RWCString& realm);

// Records the forward of a request with this Identifier and Proxy-State (state, whose first
// octets name the NAS) to server (host order) and port, sent with authenticator (16 octets).
// No slot when each of the bucket's was being written by another process: the request is then
// not sent, as its answer could not be checked.
RecordedForward recordForward(uint32_t server, uint16_t port, uint8_t identifier, uint32_t code,
                              uint64_t realm, const char* state, const char* authenticator,
                              const RWCString& user);
// A recorded forward that was not sent after all: no answer is taken for it and its end is not
// logged as a forward without an answer.
void withdrawForward(const RecordedForward& recorded);

// The forwards an answer from server:port with this identifier and Proxy-State may be for.
struct ForwardsOfAnswer {
    std::vector<Forward> there;      // of the request, to that server and port (a
                                     // retransmission forwarded again makes two)
    std::vector<Forward> elsewhere;  // of the same request, to another server or port
    // The ticket of the newest forward of another request of the same NAS address, port and
    // Identifier (one that took the Identifier over), if any.
    std::optional<uint32_t> newestOther;
};
ForwardsOfAnswer forwardsOfAnswer(uint32_t server, uint16_t port, uint8_t identifier,
                                  const char* state);

// The answer's claim on a forward: true for the first answer only.
bool claimAnswer(const Forward& f);
// An answer came for f that is not relayed: its end is no forward without an answer.
void settleForward(const Forward& f);

// Notes a request datagram (at least 20 octets) from a NAS as the newest with its address, port
// and Identifier, so that the answer to a pending forward of another request with the same
// three (another Request Authenticator) is not relayed. Reads one cache line of the record of
// forwards, and writes only to the forwards it makes stale.
void noteRequest(const sockaddr_in& from, const char* datagram, size_t length);

// Looks at up to slots records of forwards (all: FORWARD_SLOTS or more) and logs, once, each
// request whose forwards all went unanswered for 30 seconds: who, which NAS, which remote
// server. Called with each datagram and when a serving process waits idle.
void noteExpiredForwards(size_t slots);

// Whether a request from nas with this Identifier newer than the one with authenticator (16
// octets) was noted while that one's forward was pending, or no forward of that one is known
// (its answer is then not relayed).
bool identifierTakenOver(const sockaddr_in& nas, uint8_t identifier, const char* authenticator);
// Records a forward of the request from nas with this Identifier and authenticator to server
// (host order) and port, as forwardProxyRequest does (tests); false when there was no room.
bool recordForwardOf(const sockaddr_in& nas, uint8_t identifier, const char* authenticator,
                     uint32_t server, uint16_t port, uint32_t code);

// Puts the record of forwarded requests into memory shared with the processes forked after this
// call, so that any serving process can check any answer. Without it each process checks only
// the answers to its own forwards.
void shareForwardLedger();

#endif
