// Accounting-Request processing: the Request Authenticator check, the accounting log line, the
// usage row on Stop, the session rows, address release and the Accounting-Response.
#ifndef CORE_ACCOUNTING_H
#define CORE_ACCOUNTING_H

#include <netinet/in.h>

#include <memory>

#include "Sessions.h"

class UDPServerMgr;
class RadiusPacket;
class ClientEntry;

// The Accounting-Response to send, or null to send nothing. The request may be replaced by a
// user exit; from is overwritten when the request is forwarded.
std::unique_ptr<RadiusPacket> processAccountingRequest(UDPServerMgr& server,
                                                       std::unique_ptr<RadiusPacket>& request,
                                                       int socket, const ClientEntry* client,
                                                       sockaddr_in* from);

#endif
