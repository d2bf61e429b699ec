// Requests that write to the store are kept there by their key, with the answer they got, in
// the transaction of their rows: a copy that reaches any daemon of the database, also after a
// restart, changes nothing and gets that answer again. The table of recent requests in memory
// (RecentRequests.h) stays the fast path inside one daemon.
//
// Two requests are the same request when they come from the same NAS address and source port
// with the same code, Identifier and Request Authenticator (RFC 5080 section 2.2.2). For an
// Accounting-Request the key leaves Identifier, Request Authenticator and Acct-Delay-Time
// out: a retry that only counts its delay up (RFC 2866 section 5.2) is the same request, and
// two requests that differ in any other attribute are two. Message-Authenticator (a signature
// of the rest, new with every retry) and Proxy-State (a proxy in between gives each request it
// relays its own, and the answer carries the copy's back) are left out too.
#ifndef CORE_RECORDED_REQUEST_H
#define CORE_RECORDED_REQUEST_H

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "RWCString.h"
#include "RadiusStorage.h"
#include "Sessions.h"

class RadiusPacket;

// The key of request (a datagram that passed isValidDatagram), received from from: hex text.
RWCString requestKey(const sockaddr_in& from, const RadiusPacket& request);
// The same key as 16 octets, of the first length octets of a datagram (at least a header).
void requestDigest(const sockaddr_in& from, const char* datagram, uint32_t length,
                   unsigned char digest[16]);
// An answer given before (octets, at most 4096), remade for another request of the same key:
// its Identifier and Request Authenticator in place, the attributes decoded for the NAS's
// vendor. Null when the octets are no answer.
std::unique_ptr<RadiusPacket> answerAgain(const char* octets, size_t length, char identifier,
                                          const char* authenticator, uint32_t nasVendorId);

// The store's word on a request before it is processed.
struct RecordedCheck {
    enum Outcome { New, Copy, Failed } outcome = New;
    std::unique_ptr<RadiusPacket> reply;  // Copy: the answer to send again
};
// Looks key up. Copy: the answer recorded, rebuilt for this copy (its Identifier and Request
// Authenticator, given here as received) with the attributes decoded for the NAS's vendor.
RecordedCheck findRecorded(const RWCString& key, char identifier, const char* authenticator,
                           uint32_t nasVendorId, const sockaddr_in& from);

// The writes of a request that is kept by its key: one unit (StoreWrites) whose first write
// claims the key, so that a copy that another process is working on at the same moment waits
// for that one's commit before it deletes, counts or adds anything, and whose answer is put
// in before the commit.
class RequestRecord {
public:
    explicit RequestRecord(RWCString key) : key_(std::move(key)) {}
    // Opens the unit and claims the key. Found: the same request was recorded by another
    // process first; the unit is rolled back, answer with findRecorded. NotKept: the unit is
    // open without a key.
    RadiusStorage::Recorded claim();
    // Whether the unit is open: the writes of the request join it.
    bool open() const { return unit_.has_value(); }
    // Puts reply's answer, given code, with the key; false when the unit failed.
    bool keep(RadiusPacket& reply, uint32_t code);
    // Commits the unit: true when every write of it held.
    bool commit();
    const RWCString& key() const { return key_; }

private:
    RWCString key_;
    std::optional<StoreWrites> unit_;
};

#endif
