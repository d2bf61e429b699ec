// Accounting-Request processing: the Request Authenticator check, the accounting log line, the
// usage row on Stop, the session rows, address release and the Accounting-Response.
#ifndef CORE_ACCOUNTING_H
#define CORE_ACCOUNTING_H

#include <netinet/in.h>

#include <string>

#include "Sessions.h"

class UDPServerMgr;
class RadiusPacket;
class ClientEntry;
class logstream;

// The Accounting-Response to send (owned by the caller), or null to send nothing. The request
// may be replaced by a user exit; from is overwritten when the request is forwarded.
RadiusPacket* processAccountingRequest(UDPServerMgr& server, RadiusPacket** request, int socket,
                                       const ClientEntry* client, sockaddr_in* from);

// Hands text, with a line end added, to every sink of log that accepts it, as one message:
// a file sink writes it in one write(2) however long it is (the stream itself would cut a
// message at its 4096-character area). A text longer than a sink holds is cut, and says so.
// False when a file sink that takes the line could not write it whole (full medium, file-size
// limit, file not opened).
bool writeWholeLine(logstream& log, const std::string& text);

#endif
