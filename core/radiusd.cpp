// The RADIUS daemon: registers the application's keys on the server framework and runs it
// with the three hooks.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ConfigCheck.h"
#include "DurableCommits.h"
#include "ForwardLedger.h"
#include "Globals.h"
#include "LogWriteLock.h"
#include "RecentRequests.h"
#include "ServerHooks.h"
#include "StoreWriteQueue.h"
#include "UDPServerMgr.h"

int main(int argc, char** argv, char** envp) {
    const char* slash = std::strrchr(argv[0], '/');
    std::string name = slash ? slash + 1 : argv[0];
    std::string display = name + "-session";

    // SQLite frees a connection's page cache whenever another serving process has committed,
    // and reads the pages into fresh memory at once: handing the heap's top back to the kernel
    // at every such free costs a system call and the page faults after it, per request.
    mallopt(M_TRIM_THRESHOLD, 16 << 20);

    ml.setpid(getpid());
    ml.setpname(name.c_str());

    // The RADIUS authentication port is the default a NAS can reach.
    UDPServerMgr server(name.c_str(), display.c_str(), 1812);
    server.SetArgs(argc, argv, envp);
    server.SetMessageLogger(&ml);
    server.Supervisor().SetMessageLogger(&ml);
    ar = server.Resources();
    registerRadiusDefaults(ar);
    server.SetKeyRules(radiusKeyRules());
    // A serving process is started once before detaching, so a missing data file or a store
    // that cannot be opened stops the start with its reason on standard error.
    server.SetTrialStart(true);
    errlog = &server.LogStream();

    if (server.Initialize() != 0) return 1;
    // Before the serving processes are forked, so that all of them share it.
    shareForwardLedger();
    shareRecentRequests();
    durablecommits::share();
    shareLogWriteLock();
    storewritequeue::share();
    // A forward whose answer never came is logged once its wait is over, also when no other
    // datagram comes.
    server.SetIdleHook([](UDPServerMgr&) {
        noteExpiredForwards(size_t(-1));
        return 0;
    });
    reportUncheckableSessionLimit(*errlog);
    server.SetLogReopenHook(ServerReopenLogs);
    server.SetAnswerHoldHooks(ServerAnswersMayWait, ServerReleaseAnswers);
    const int rc = server.Run(ServerRun, ServerInit, ServerDeInit);
    // Non-zero when the server could not start (socket, bind) or, serving in the foreground
    // process, the start-up hook's code (1 to 5).
    std::exit(rc == 0 ? 0 : (rc > 0 && rc < 256 ? rc : 1));
}
