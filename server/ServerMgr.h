// The daemon framework: configuration keys and log sinks of a server, the choice between
// in-process, one-child-per-datagram and pre-forked serving, detaching, the pid file, the
// signals (SIGHUP reload, SIGTERM graceful stop, SIGINT immediate stop, SIGALRM refresh)
// and process titles. A subclass supplies StartServer, the serving loop of one process.
//
//   UDPServerMgr server("radiusd", "radiusd-session", 0);
//   server.SetArgs(argc, argv, envp);
//   server.SetMessageLogger(&ml);
//   server.Supervisor().SetMessageLogger(&ml);
//   ar = server.Resources();                  // share the configuration
//   ar.addDefault("clients-file", 'c', 1, "clients");
//   server.Initialize();
//   int r = server.Run(ServerRun, ServerInit, ServerDeInit);
#ifndef SERVER_SERVERMGR_H
#define SERVER_SERVERMGR_H

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "ApplicationResource.h"
#include "ConfigCheck.h"
#include "Nanny.h"
#include "RWCString.h"
#include "ServerStatus.h"
#include "logstream.h"

class FLog;
class MessageLogger;

class ServerMgrBase {
public:
    enum { RunSingleMode = 1, RunDemandForkedMode = 2, RunPreForkedMode = 3 };

    // displayName null: the application name. Both are copied.
    ServerMgrBase(const char* applicationName, const char* displayName);
    virtual ~ServerMgrBase();
    ServerMgrBase(const ServerMgrBase&) = delete;
    ServerMgrBase& operator=(const ServerMgrBase&) = delete;

    // The command line (kept as a copy for reloads) and the environment. Gives 0.
    int SetArgs(int argc, char** argv, char** envp);

    virtual int InitializeConfiguration();
    virtual int InitializeLogging();
    virtual int InitializeNanny();
    virtual int InitializeRefreshTimer();
    // Configuration, logging, supervisor, then the run mode; the first failure is given back.
    virtual int Initialize();
    virtual int RunDemandForked();
    // Detaches when "detach" is on and installs the signal handlers.
    virtual int BecomeADaemon();
    // The serving loop of one process.
    virtual int StartServer() = 0;
    // Closes what the server listens on, in a process that is not to serve (the refresh).
    virtual void CloseListener() {}
    // Before detaching, while standard error is still the starter's: whatever must hold for
    // serving (the socket, say). Non-zero stops the start; errors it logs at 400 and above
    // also reach standard error.
    virtual int PrepareToServe() { return 0; }
    // Starts a serving process once on the configuration in force, serving nothing, to see
    // that it can; its code, 0 when it could. consequence: said after a failure ("nothing is
    // served"), null for none. warned: set when it logged at 300 or above.
    virtual int TrialServe(const char* consequence, bool* warned) {
        (void)consequence;
        (void)warned;
        return 0;
    }
    // Why the server log cannot be written, or "".
    std::string ServerLogProblem();

    // What the program's keys can take (see ConfigCheck.h). Without rules nothing is checked.
    void SetKeyRules(std::vector<KeyRule> rules) { keyRules_ = std::move(rules); }

    int Run();
    // --dump-resources: the values in force on standard output, every finding of a start on
    // standard error; 1 when there is one, else 0.
    int RunCheck();
    int RunSingle();
    int RunPreForked();
    int Detach();
    int WritePidFile(long pid);
    // pid-path/<application>[.<instance>].pid
    std::string PidFilePath();
    // Warns once, on standard error and the log, when "pid-path" is no directory or the pid
    // file cannot be written there; no pid file is then written. Locks the pid file, for as
    // long as the daemon runs; false (said on standard error) when another process holds it.
    bool CheckPidPath();
    int RemovePidFile();
    int DetermineRunMode();
    int DoSomethingWithSignal(int signal);
    // SIGHUP: the configuration read again and checked, with a serving process started once
    // on it; anything that fails keeps the old configuration and the running processes.
    void Reload();
    // The values in force, once per start and accepted reload (each serving process logs
    // its own copy below the usual levels).
    void LogResources();

    // Sets the process title to "<display name>: <text>".
    void SetProcTitle(const char* format, ...) __attribute__((format(printf, 2, 3)));

    ApplicationResource& Resources() { return resources_; }
    logstream& LogStream() { return log_; }
    Nanny& Supervisor() { return nanny_; }
    void SetMessageLogger(MessageLogger* ml) { ml_ = ml; }
    MessageLogger* GetMessageLogger() const { return ml_; }
    void SetStatusSink(ServerStatusSink* sink) { status_ = sink; }

    int GetRunMode() const { return runMode_; }
    const char* ApplicationName() const { return applicationName_.c_str(); }
    const char* DisplayName() const { return displayName_.c_str(); }
    const RWCString& PidFilePath() const { return pidFilePath_; }
    int ExitRequested() const { return exitRequested_; }
    FLog* MainLog() const { return mainLog_; }

    // Seconds a stop gives the children before they are killed: the floor (Nanny's default
    // unless set), or more when the configuration holds user-exit timeouts: a request may pass
    // up to three exit points, so three times the longest timeout and 10 seconds.
    int StopGraceSeconds() const;
    void SetStopGraceFloor(int seconds) { stopGraceFloor_ = seconds; }

    // The body of the refresh process: the listening socket closed, then each child asked to
    // end, REFRESH_PAUSE seconds apart, until done or told to stop.
    static constexpr int REFRESH_PAUSE = 4;
    int RunRefresh();

    // "1d12h" style interval text to seconds: numbers followed by w, d, h, m or s are added;
    // anything else adds nothing ("300" gives 0).
    static long IntervalSeconds(const char* text);

    // For the signal handler only.
    void RequestExit() { exitRequested_ = 1; }
    void RequestLogReopen() { reopenRequested_ = 1; }
    // For the application: this serving process ends after the current datagram. No SIGTERM
    // notice is logged; the caller logs its own reason.
    void RequestStop() {
        exitNoted_ = 1;
        exitRequested_ = 1;
    }

protected:
    void ReportStatus(int code, int value, const char* text = "");
    // Logs, once per process, that SIGTERM asked this process to end.
    void NoteExitRequest();
    // SIGTERM, or SIGINT pending in a supervisor.
    bool StopRequested() const;
    // Tells a waiting launcher (see Detach) whether the daemon came up.
    void ReportLaunch(int result);
    // Flushes the streams a forked process would otherwise write twice.
    // Standard input, output and error of a detached daemon go to the null device, except an
    // output a log is configured to write to.
    void ReleaseStandardStreams();
    // A detached daemon holds nothing of its starter's beyond the standard streams: the
    // descriptors above 2 that were open when this object was made are closed, except one a
    // log names as /dev/fd/N or /proc/self/fd/N.
    void CloseInheritedDescriptors();
    // Checks the values in force (after each load): the problems are written on standard
    // error at start or logged at a reload; true when one of them stops the start.
    bool CheckKeys(bool atStart);
    // Keys whose value is taken once, at start: a reload cannot change them.
    virtual std::vector<std::string> FixedKeys() const { return {"daemon"}; }
    // What goes on regardless of them: "radiusd keeps serving on 127.0.0.1:1812".
    virtual std::string StillServing();
    // "radiusd.cf(12): " when the value in force of key is the one written there, else "".
    std::string WrittenAt(const std::string& key, const lispObject& value);
    // Records the fixed keys' values at start; at a reload, a changed one is reported and put
    // back to what the process runs with.
    void NoteFixedKeys();
    void KeepFixedKeys();
    // After a reload's read: each key in force from a file or the command line that no layer
    // as strong writes any more keeps its value (a load removes nothing); one line each says
    // so when a restart would give another value.
    std::vector<std::string> KeysNoLongerWritten();
    int ArgCount() const { return static_cast<int>(argStore_.size()); }
    char** ArgVector() { return argVector_.data(); }

    int runMode_ = RunSingleMode;
    RWCString displayName_;
    int argc_ = 0;
    char** argv_ = nullptr;
    char** envp_ = nullptr;
    volatile sig_atomic_t exitRequested_ = 0;
    // A serving process asked (SIGHUP) to open its logs again, as a refused reload does.
    volatile sig_atomic_t reopenRequested_ = 0;
    // Opens the logs again in a serving process when asked: the server and catalogue logs,
    // then the application's own (ReopenHook).
    void ReopenLogsIfAsked();
    virtual void ReopenHook() {}
    // The check run's try of the address to serve on: non-zero (said in the log) when it
    // cannot be bound.
    virtual int CheckAddress() { return 0; }
    // What the start would warn of: "" when nothing.
    std::string CatalogueLogProblem();
    std::string PidPathProblem();
    RWCString applicationName_;
    RWCString pidFilePath_;
    int procTitleEnabled_ = 1;
    ApplicationResource resources_;
    logstream log_;
    FLog* mainLog_ = nullptr;
    ServerStatusSink* status_ = nullptr;
    Nanny nanny_;
    MessageLogger* ml_ = nullptr;

private:
    std::vector<std::string> argStore_;  // the command line, untouched by process titles
    std::vector<char*> argVector_;
    int launchFd_ = -1;
    struct InheritedDescriptor {
        int fd;
        dev_t device;
        ino_t inode;
    };
    std::vector<InheritedDescriptor> inherited_;  // above 2, open when the process started
    int procTitleReady_ = 0;
    int exitNoted_ = 0;
    int stopGraceFloor_ = Nanny::DEFAULT_STOP_GRACE;
    std::vector<KeyRule> keyRules_;
    std::vector<std::string> startProblems_;  // logged once the log is set up
    std::vector<std::pair<std::string, lispObject>> fixedValues_;
    bool stdoutReleased_ = false;  // detached: standard output is the null device
    bool noPidFile_ = false;       // pid-path is no directory: said once
    int pidFd_ = -1;               // the locked pid file
    bool checkRun_ = false;        // --dump-resources
    bool checkFindings_ = false;
};

// A generic server: its handler is called with no packet and descriptor 1 until the process
// is asked to exit or the handler gives non-zero (once in single mode).
class ServerMgr : public ServerMgrBase {
public:
    using Handler = int (*)(ServerMgr& server, void* packet, int descriptor);
    using Hook = int (*)(ServerMgr& server);

    ServerMgr(const char* applicationName, const char* displayName)
        : ServerMgrBase(applicationName, displayName) {}

    using ServerMgrBase::Run;
    int Run(Handler handler, Hook init, Hook fini);
    int StartServer() override;

private:
    Handler handler_ = nullptr;
    Hook init_ = nullptr;
    Hook fini_ = nullptr;
};

#endif
