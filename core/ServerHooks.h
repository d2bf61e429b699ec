// The three hooks the UDP server calls in every serving process, and the application's
// configuration keys.
#ifndef CORE_SERVERHOOKS_H
#define CORE_SERVERHOOKS_H

class UDPServerMgr;
class UDPPacket;
class logstream;
class ApplicationResource;
struct KeyRule;

#include <vector>

// 0 when the process is ready; 1 working directory, 2 storage, 3 dictionary, 4 clients file,
// 5 attribute-set file. Started to check (the trial before a start or reload, the single run)
// also 6 accounting log not opened, 7 a user exit's library or routine not loaded.
int ServerInit(UDPServerMgr& server);
int ServerDeInit(UDPServerMgr& server);
// A serving process asked to open its logs anew: the accounting log.
int ServerReopenLogs(UDPServerMgr& server);
// Serves one datagram; always 0. After a user exit was cut off it asks the serving loop to
// end (RequestStop) once the datagram is done, so a clean process takes its place.
int ServerRun(UDPServerMgr& server, UDPPacket& datagram, int socket);

// Answers held until their rows are on the disk (HeldAnswers.h), for the serving loop: whether
// they may wait for the next queued datagram, and their sync and send.
bool ServerAnswersMayWait();
void ServerReleaseAnswers(int socket);

// Loads the library and routine of every configured user exit; each that fails is logged at
// 400. True when all loaded.
bool exitRoutinesLoad(logstream& log);

// Registers the 22 keys of the application, in their order.
void registerRadiusDefaults(ApplicationResource& resources);
// Every key the daemon reads, the framework's and the application's, with what its value may
// be: the one table the start checks the configuration against (see ConfigCheck.h). A key
// with a registered default and no rule here takes any value.
std::vector<KeyRule> radiusKeyRules();

#endif
