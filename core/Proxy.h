// Forwarding requests of proxied realms to their remote servers and relaying the answers,
// with the Proxy-State attribute as the link back to the NAS.
#ifndef CORE_PROXY_H
#define CORE_PROXY_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "MessageAuthenticator.h"

class UDPServerMgr;
class RadiusPacket;
class ClientEntry;
class ProxyListEntry;

// The 22 octets of a Proxy-State value: where the NAS's request came from and the Request
// Authenticator it carried. Address and port in network order, as on the wire.
struct ProxyStruct {
    uint32_t nasAddress = 0;  // network order
    uint16_t nasPort = 0;     // network order
    char authenticator[16] = {};
};
constexpr uint32_t PROXY_STATE_LENGTH = 22;

// The Proxy-State value for a request from `from` (address and port as received) that carried
// `authenticator` (16 octets), and back. fromProxyState gives false, filling nothing, for a
// value that is not 22 octets long.
void toProxyState(const sockaddr_in& from, const char* authenticator, char out[22]);
bool fromProxyState(const char* value, uint32_t length, ProxyStruct* ps);

// Sends a copy of request to the realm's server, built in out; from is
// overwritten with the remote server's address. out must carry the request's identifier and
// the authenticator the NAS sent. A request that cannot be forwarded whole (a User-Password
// that cannot be unhidden, a packet that would outgrow 4096 octets) is logged and not sent.
void forwardProxyRequest(UDPServerMgr& server, RadiusPacket* request, const ClientEntry* client,
                         ProxyListEntry* proxy, sockaddr_in* from,
                         std::unique_ptr<RadiusPacket> out, int accounting, int socket);

// The reply for the NAS rebuilt from a remote server's answer, with ps
// filled from the answer's last Proxy-State, which is taken off; earlier Proxy-States stay in
// their order. Null when there is none, or when the last one is not 22 octets long.
std::unique_ptr<RadiusPacket> handleProxyResponse(UDPServerMgr& server, RadiusPacket* response,
                                                  ProxyStruct* ps);

// 1 when the Response Authenticator of a remote server's answer (an Access-Accept, -Reject or
// -Challenge, as received) is MD5 over the answer with requestAuthenticator in its
// authenticator field, followed by the remote server's secret (RFC 2865 section 3), and a
// Message-Authenticator it carries is right under that secret and authenticator; else 0.
// When the Response Authenticator is right, messageAuthenticator (if given) gets what the
// Message-Authenticator check found.
int verifyProxyResponse(const RadiusPacket* response, const char* requestAuthenticator,
                        const char* secret, int secretLen,
                        MessageAuthenticatorCheck* messageAuthenticator = nullptr);

// The relay's check of a remote server's answer before the NAS sees it: it must come from
// the address and port a request was forwarded to (the authentication port for an
// Access-Accept, -Reject or -Challenge, the accounting port for an Accounting-Response) and
// verify (verifyProxyResponse) under the secret of the proxy-list entry (realm) the request
// was forwarded for, over the authenticator of a request recorded as forwarded there with
// the answer's identifier and the Proxy-State rebuilt from ps (the one the NAS sent for an
// Access-Request, the one we signed an Accounting-Request with). It must also fit that
// request: an Access-Accept, -Reject or -Challenge an Access-Request, an Accounting-Response
// an Accounting-Request; no newer request from the same NAS address and port (forwarded or
// not, see noteRequest) may have taken the Identifier over (with another Request
// Authenticator); the request was forwarded at most 30 seconds ago; and no answer was relayed
// for that forward yet. One that does not is logged and gives 0.
int checkProxyResponse(const RadiusPacket* response, const ProxyStruct& ps,
                       const sockaddr_in& source);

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

// Puts the record of forwarded requests (Access and Accounting) into memory shared with the
// processes forked after this call, so that any serving process can check any answer. Without it
// each process checks only the answers to its own forwards.
void shareForwardLedger();

// Append copies of every Proxy-State (33) / Framed-IP-Address (8) of request to reply.
void echoProxyState(RadiusPacket* request, RadiusPacket* reply);
void echoIP(RadiusPacket* request, RadiusPacket* reply);

#endif
