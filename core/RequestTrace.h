// What became of the datagram being served: one line on the server log when it is done
// (with "trace-reply" or "log-all-packets" on), naming the NAS, the request and the outcome
// with its reasons. The request paths add reasons where they decide; ServerRun writes the line.
//
//   requesttrace::begin(from);                     // a datagram arrived
//   requesttrace::received(data, length);          // what its octets say before decoding
//   requesttrace::request(id, code, userName);     // it decoded
//   requesttrace::note("wrong password");          // a reason, in the order they happen
//   requesttrace::outcome("proxied");              // an outcome other than the reply sent
//   serverLog().level(200) << requesttrace::line() << std::endl;
#ifndef CORE_REQUESTTRACE_H
#define CORE_REQUESTTRACE_H

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RWCString.h"

namespace requesttrace {

void begin(const sockaddr_in& from);
// Where a reason found after the datagram was served goes (the commit of its batch): it
// shows in its line, also in the copy kept with its held answer.
std::shared_ptr<std::vector<std::string>> lateReasons();
void request(uint8_t identifier, uint32_t code, const RWCString& userName);
// What can be read of the datagram as received, without a secret: the Identifier once the
// header is there; the code and User-Name too when it is well formed.
void received(const char* data, size_t length);
// Adds a reason; the same reason twice is kept once.
void note(const std::string& reason);
// What happened when no reply was sent or a reply other than the request's own ("dropped",
// "proxied to 192.0.2.1:1812"); the last one given counts.
void outcome(const std::string& what);
// The reason of an Access-Reject by its trace text ("REJECT:Null password" gives "no
// password"); null: the address allocation failed.
void noteReject(const char* traceText);
// The reply that went out (its code).
void replied(uint32_t code);
// "Request from 192.0.2.7:1645 id 17 Access-Request(1) user \"ALICE\": Access-Reject
// (wrong password)"; the user name is escaped as the other log lines show names from the wire.
std::string line();
// Whether the line belongs in the log without the trace: the request was refused (an
// Access-Reject) or dropped, it is no retransmission, and it was not silenced.
bool refusedOrDropped();
// An answer held back (HeldAnswers.h) may still be dropped: its line is kept with it and
// written when it leaves or is dropped, and ServerRun writes none for the datagram.
struct Kept;
// A copy of the datagram's line as it stands.
std::shared_ptr<Kept> keep();
// The datagram's line went with its held answer; whether it did.
void handedOver();
bool isHandedOver();
// What became of the kept line's answer: sent, or dropped for reason.
void settle(Kept& kept, bool sent, const std::string& reason);
std::string line(const Kept& kept);
bool refusedOrDropped(const Kept& kept);
// For what a sender can send at will (an unknown NAS, malformed datagrams, damaged attributes,
// bad authenticators): true when a second or more has passed since the sender address's last
// line in this process, which then notes how many were left out since; false for the others,
// whose lines (this one included) are then left out. Asked again for the same datagram, it
// gives the same answer.
bool admitFromSender();
// What admitFromSender noted for this datagram ("12 more from this sender left out since its
// last line"), for a cause that writes its own line; empty when nothing was left out.
const std::string& leftOutNote();
// The same with the sender and the clock (milliseconds) given; leftOut: the count to note.
bool admitSender(uint32_t address, long long nowMs, unsigned long& leftOut);

}  // namespace requesttrace

#endif
