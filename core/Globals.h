// The application's process-wide objects. A pre-forked child inherits what main set up and
// builds the rest in ServerInit; dictionary, clients and proxylist are the protocol model's.
#ifndef CORE_GLOBALS_H
#define CORE_GLOBALS_H

#include <vector>

#include "ApplicationResource.h"
#include "Clients.h"
#include "Dictionary.h"
#include "MessageLogger.h"
#include "ProxyList.h"
#include "RWCString.h"
#include "logstream.h"

class AuthAttr;
class RadiusStorage;
class RadiusExit;
class IPAllocate;

extern ApplicationResource ar;           // shares the server manager's configuration after main
extern RadiusStorage rs;                 // subscriber store, initialised by ServerInit
extern logstream acctlog;                // accounting log; its file sink is attached by ServerInit
extern std::vector<RWCString> vPingIPs;  // addresses of a user's active sessions
extern logstream* errlog;                // the server log (the server manager's stream)
extern AuthAttr* authattr;               // attribute sets
extern RadiusExit* rexit;                // user-exit caller
extern IPAllocate* alloc;                // IP-allocation client, made on the first datagram

// The IP-allocation client, made on first use for the configured server and port.
IPAllocate* allocationClient();

// The server log: errlog once main has set it, else a stream on standard error (tests, tools).
logstream& serverLog();

// The users file has no session table, so a configured concurrent-session limit cannot be
// checked on it: says so on log and to the catalogue log; true when it did.
bool reportUncheckableSessionLimit(logstream& log);

// The keys the request path reads, taken once per serving process: each is the field of its
// row (CoreKeys.h).
struct CoreSettings {
    bool traceReply = false;
    bool logAllPackets = false;
    bool allocateIp = false;
    bool recordSessions = false;
    bool createSessionWithAccess = false;
    bool enforceSessionLimit = false;
    bool pingConcurrentUsers = false;
    bool logViolationsOnly = false;
    bool logProxyAccounting = true;
    bool recordUsage = false;
    RWCString pingProgram;
    RWCString ipAllocationServer;
    int ipAllocationPort = 23000;
};
extern CoreSettings settings;
void loadSettings();

#endif
