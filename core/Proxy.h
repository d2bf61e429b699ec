// Forwarding requests of proxied realms to their remote servers and relaying the answers,
// with the Proxy-State attribute as the link back to the NAS. The forwards are recorded in
// the forward ledger (ForwardLedger.h); an answer is checked against it (ProxyAnswerCheck.h)
// before it is relayed.
#ifndef CORE_PROXY_H
#define CORE_PROXY_H

#include <netinet/in.h>

#include <memory>

#include "ProxyState.h"

class UDPServerMgr;
class RadiusPacket;
class ClientEntry;
class ProxyListEntry;

// Sends a copy of request to the realm's server, built in out; from is
// overwritten with the remote server's address. out must carry the request's identifier and
// the authenticator the NAS sent. A request that cannot be forwarded whole (a User-Password
// that cannot be unhidden, a packet that would outgrow 4096 octets) or cannot be sent is
// logged and not forwarded.
void forwardProxyRequest(UDPServerMgr& server, RadiusPacket* request, const ClientEntry* client,
                         ProxyListEntry* proxy, sockaddr_in* from,
                         std::unique_ptr<RadiusPacket> out, int accounting, int socket);

// The reply for the NAS rebuilt from a remote server's answer, with ps
// filled from the answer's last Proxy-State, which is taken off; earlier Proxy-States stay in
// their order. Null when there is none, or when the last one is not 22 octets long.
std::unique_ptr<RadiusPacket> handleProxyResponse(UDPServerMgr& server, RadiusPacket* response,
                                                  ProxyStruct* ps);

// Append copies of every Proxy-State (33) of request to reply.
void echoProxyState(RadiusPacket* request, RadiusPacket* reply);

#endif
