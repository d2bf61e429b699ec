// User exits: customer routines called at fixed points of request processing.
#ifndef CORE_RADIUSEXIT_H
#define CORE_RADIUSEXIT_H

class UDPServerMgr;
class RadiusPacket;
class ClientEntry;
class RadiusUser;

// -1 failure, 0 done, 1 no exit configured, 2 stop and answer with the reply as it is; any
// other value is the routine's own code and counts like 1.
using ReturnVal = int;

// Runs the exit of one point (its three configuration keys name it). Either packet may be
// replaced by a new one; acceptCode is given to the response when the routine returns 0.
ReturnVal callUserExit(const char* dllKey, const char* functionKey, const char* timeoutKey,
                       UDPServerMgr& server, RadiusPacket** received, RadiusPacket** response,
                       const ClientEntry* client, RadiusUser& user, int acceptCode);

#endif
