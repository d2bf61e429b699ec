#include "ServerMgr.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

#include "FLog.h"
#include "KOVALog.h"
#include "MessageLogger.h"
#include "Report.h"
#include "ServerKeys.h"
#include "ServerMessages.h"
#include "SignalWait.h"
#include "SysLog.h"
#include "configMgr.h"
#include "log_util.h"
#include "setproctitle.h"

namespace {
ServerMgrBase* smInst = nullptr;

int StartServerEntry() { return smInst ? smInst->StartServer() : 0; }

int NannySignalCallback(int signal) { return smInst ? smInst->DoSomethingWithSignal(signal) : 0; }

int RefreshEntry() { return smInst ? smInst->RunRefresh() : 0; }

// Only flags: everything else happens in the loops that see them.
void SignalHandler(int signal) {
    serversig::NoteSignal();
    if (!smInst) return;
    if (signal == SIGTERM) smInst->RequestExit();
    if (!smInst->Supervisor().IsChild())
        smInst->Supervisor().SetPendingSignal(signal);
    else if (signal == SIGHUP)
        smInst->RequestLogReopen();
}

// 0, or the errno of the sigaction that failed.
int installHandler(int signal, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    // The other server signals wait while one is handled; no SA_RESTART, so a blocking call
    // ends with EINTR and the loop looks at the flags.
    sa.sa_mask = serversig::ServerSignals();
    sa.sa_flags = 0;
    return sigaction(signal, &sa, nullptr) == 0 ? 0 : errno;
}

// SIGPIPE and SIGXFSZ ignored; each one that could not be is said on log.
void ignoreSigpipe(logstream& log) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    // A write past the file-size limit then fails with EFBIG, one to a closed pipe with EPIPE.
    for (const int signal : {SIGPIPE, SIGXFSZ})
        if (sigaction(signal, &sa, nullptr) != 0) {
            const int e = errno;
            log.level(400) << "Signal SIG" << sigabbrev_np(signal)
                           << " not ignored: " << strerror(e) << std::endl;
        }
}

// Whether path names descriptor fd of the process that opens it.
bool namesDescriptor(const RWCString& path, int fd) {
    const std::string p = path.c_str();
    const std::string n = std::to_string(fd);
    return p == "/dev/fd/" + n || p == "/proc/self/fd/" + n;
}

// Calls seen(fd, status) for each descriptor above 2 open right now.
template <typename Visit>
void forEachDescriptorAbove2(Visit seen) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || fd <= 2 || fd == own) continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) == 0) seen(static_cast<int>(fd), st);
    }
    closedir(dir);
}

// Lines of the start's errors on standard error: "<program>: <text>".
void terminalPrefixHandler(BoundedOStream* out, const char* program, logstream*) {
    out->rewind();
    *out << program << ": ";
}

// How long a detaching launcher waits for the daemon's word before it gives up waiting.
constexpr int LAUNCH_WAIT_SECONDS = 30;

// The launcher's end: 0 when the daemon reported that it is serving (or said nothing in
// time), 1 when it reported a failure or ended without a word.
int awaitLaunch(int fd) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += LAUNCH_WAIT_SECONDS;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long ms =
            (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
        if (ms <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(ms));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        unsigned char word = 1;
        ssize_t got = read(fd, &word, 1);
        if (got < 0 && errno == EINTR) continue;
        return (got == 1 && word == 0) ? 0 : 1;
    }
}
}  // namespace

// ---------------------------------------------------------------------------------------------

ServerMgrBase::ServerMgrBase(const char* applicationName, const char* displayName)
    : displayName_(displayName ? displayName : applicationName),
      applicationName_(applicationName),
      nanny_(&log_) {
    // Before anything of the server's own is open.
    forEachDescriptorAbove2([this](int fd, const struct stat& st) {
        inherited_.push_back(InheritedDescriptor{fd, st.st_dev, st.st_ino});
    });
    smInst = this;
    resources_.setApplicationName(applicationName_.c_str());
    registerKeys(resources_.getManager(), serverKeys());
}

ServerMgrBase::~ServerMgrBase() {
    if (launchFd_ >= 0) close(launchFd_);
    if (pidFd_ >= 0) close(pidFd_);
    if (smInst == this) smInst = nullptr;
}

int ServerMgrBase::SetArgs(int argc, char** argv, char** envp) {
    argc_ = argc;
    argv_ = argv;
    envp_ = envp;
    argStore_.clear();
    for (int i = 0; i < argc && argv && argv[i]; ++i) argStore_.emplace_back(argv[i]);
    argVector_.clear();
    for (std::string& s : argStore_) argVector_.push_back(s.data());
    argVector_.push_back(nullptr);
    return 0;
}

void ServerMgrBase::ReportStatus(int code, int value, const char* text) {
    if (status_) status_->Status(code, value, text ? text : "");
}

// ---------------------------------------------------------------------------------------------
// Set-up

int ServerMgrBase::InitializeConfiguration() {
    resources_.loadConfig(ArgCount(), ArgVector());
    configMgr& manager = resources_.getManager();
    if (manager.helpRequested()) {
        manager.writeUsage(std::cout);
        std::cout.flush();
        exit(0);
    }
    // The file the operator named is not there (reported on standard error): never run on
    // the built-ins in its place.
    if (manager.commandLineFileUnreadable()) return 1;
    if (resources_.getResource("dump-resources").asBool(true)) {
        // The check run: the findings of a start, on standard error, after the dump (see Run).
        checkRun_ = true;
        checkFindings_ = !manager.getLoadProblems().empty() ||
                         !manager.getSyntaxProblems().empty() ||
                         !manager.getCommandLineErrors().empty();
        if (CheckKeys(true)) checkFindings_ = true;
        return 0;
    }
    if (resources_.getResource("dump-defaults").asBool(true)) {
        resources_.dumpDefaults(std::cout);
        std::cout.flush();
        exit(1);
    }
    // A mistyped option is not a start with the built-ins: each was said on standard error.
    if (!manager.getCommandLineErrors().empty()) {
        std::cerr << applicationName_ << ": nothing started; " << applicationName_
                  << " --help lists the options" << std::endl;
        exit(2);
    }
    return CheckKeys(true) ? 1 : 0;
}

bool ServerMgrBase::CheckKeys(bool atStart) {
    if (keyRules_.empty()) return false;
    bool fatal = false;
    for (const KeyProblem& p :
         checkConfiguration(resources_.getManager(), keyRules_, applicationName_.c_str())) {
        fatal = fatal || p.fatal;
        if (checkRun_) checkFindings_ = true;
        if (atStart) std::cerr << applicationName_ << ": " << p.text << std::endl;
        startProblems_.push_back(p.text);  // logged once the sinks are built
    }
    return fatal;
}

namespace {

std::string valueText(const lispObject& value) {
    if (value.isNull()) return "";
    if (value.isAtom()) return value.asString().c_str();
    std::ostringstream s;
    s << value;
    return s.str();
}

}  // namespace

void ServerMgrBase::NoteFixedKeys() {
    fixedValues_.clear();
    for (const std::string& key : FixedKeys())
        fixedValues_.emplace_back(key, resources_.getResource(key.c_str()));
}

void ServerMgrBase::KeepFixedKeys() {
    configMgr& manager = resources_.getManager();
    // kids: 0 (a process forked for each datagram) and kids above 0 (serving processes that
    // wait) are run by different loops, chosen at start: a reload cannot switch between them.
    if (runMode_ == RunPreForkedMode) {
        const RWCString wanted = resources_.getResource("kids").asString();
        if (atoi(wanted.c_str()) < 1) {
            const std::string running = std::to_string(nanny_.ChildrenWanted());
            startProblems_.push_back(
                WrittenAt("kids", resources_.getResource("kids")) +
                "Configuration key kids changed from \"" + running + "\" to \"" +
                std::string(wanted.c_str()) +
                "\" by the reload, which cannot apply it (a process for each datagram is "
                "chosen at start); " +
                StillServing() + " with " + running + " serving processes until a restart");
            if (resourceListElement* element = manager.getResourceEntry("kids"))
                element->value = lispObject(running.c_str());
            else
                manager.setResourceInt("kids", lispObject(running.c_str()), PriorityCommandLine);
        }
    }
    for (const auto& [key, started] : fixedValues_) {
        const lispObject now = resources_.getResource(key.c_str());
        if (valueText(now) == valueText(started)) continue;
        std::string text;
        for (const KeyRule& rule : keyRules_)
            if (rule.key == key) text = rejection(rule, RWCString(key.c_str()), now);
        if (text.empty())
            text = "Configuration key " + key + " changed from \"" + valueText(started) +
                   "\" to \"" + valueText(now) + "\" by the reload, which cannot apply it";
        text = WrittenAt(key, now) + text;
        text += "; " + StillServing() + " until a restart";
        startProblems_.push_back(text);  // logged at 300 with the reload's other findings
        // The values in force stay those the process runs with.
        if (resourceListElement* element = manager.getResourceEntry(key.c_str()))
            element->value = started;
        else
            manager.setResourceInt(key.c_str(), started, PriorityCommandLine);
    }
}

std::vector<std::string> ServerMgrBase::KeysNoLongerWritten() {
    const configMgr& manager = resources_.getManager();
    std::vector<std::string> notes;
    for (RWCollectable* c : manager.getResources()) {
        const auto* element = static_cast<const resourceListElement*>(c);
        if (element->priority >= PriorityCopiedDefault) continue;
        const std::string key = element->name.c_str();
        const std::vector<configMgr::LayerValue> layers = manager.layerValues(key);
        if (!layers.empty() && layers.front().priority <= element->priority) continue;
        // What a restart would give: the strongest value this read wrote, or none.
        const std::string kept = valueText(element->value);
        const std::string fresh = layers.empty() ? "" : valueText(layers.front().value);
        if (kept == fresh) continue;
        const bool secret = isSecretResourceName(key);
        std::string text = "Configuration key " + key;
        if (layers.empty() || layers.front().priority >= PriorityCopiedDefault)
            text += " is no longer set by any file";
        else
            text += " is no longer set where it was; only " +
                    (layers.front().where.empty() ? std::string("a weaker layer")
                                                  : layers.front().where) +
                    " sets it now";
        text += "; " + std::string(applicationName_.c_str()) + " keeps \"" +
                (secret ? "********" : kept) + "\" until a restart";
        notes.push_back(text);
    }
    return notes;
}

std::string ServerMgrBase::WrittenAt(const std::string& key, const lispObject& value) {
    const std::vector<configMgr::LayerValue> layers = resources_.getManager().layerValues(key);
    if (layers.empty() || layers.front().where.empty() || !(layers.front().value == value))
        return "";
    return layers.front().where + ": ";
}

std::string ServerMgrBase::StillServing() {
    return std::string(applicationName_.c_str()) + " keeps running as it started";
}

int ServerMgrBase::InitializeLogging() {
    const int level = resources_.getResource("debug-level").asInt();
    const int flags = resources_.getResource("debug-flags").asInt();
    const RWCString logFile = resources_.getResource("log-file").asString();
    const RWCString nlsLogFile = resources_.getResource("nls-log-file").asString();
    const RWCString nlsCatalog = resources_.getResource("nls-catalog-file").asString();

    log_.resetLogLists();
    mainLog_ = nullptr;
    log_.setFlags(flags);
    setServerPrefixName(applicationName_.c_str());

    FLog* file;
    if (logFile.equals("cout", RWCString::ignoreCase))
        file = new FLog(1, std::cout, level, 600, 0);
    else
        file = new FLog(1, logFile.c_str(), level, 600, std::ios::app, 0644, -1, -1, 0, 0);
    file->setPrefixHandler(serverPrefixHandler, "");
    file->setIndentHandler(standardIndentHandler, "");
    log_.manage(file);
    mainLog_ = file;

    const RWCString kovaHost = resources_.getResource("KOVAHost").asString();
    if (!kovaHost.empty()) {
        const int kovaPort = resources_.getResource("KOVAPort").asInt();
        log_.manage(new KOVALog(1, kovaHost.c_str(), applicationName_.c_str(), kovaPort, 500, 599,
                                1, 50000));
    }
    const int facility =
        SysLog::facilityByName(resources_.getResource("syslog").asString().c_str());
    if (facility >= 0)
        log_.manage(new SysLog(1, level, 600, applicationName_.c_str(), facility,
                               SysLog::translateLogLevel));

    if (ml_) {
        ml_->openCatalog(nlsCatalog.c_str());
        if (ml_->openLogfile(nlsLogFile.c_str()) != 0 && !nlsLogFile.empty())
            log_.level(300) << "nls-log-file " << nlsLogFile
                            << " cannot be opened; the catalogue log is lost until a SIGHUP "
                               "opens it"
                            << std::endl;
    }
    return 0;
}

int ServerMgrBase::InitializeNanny() {
    nanny_.SetChildFunction(StartServerEntry);
    nanny_.SetSignalCallback(NannySignalCallback);
    nanny_.SetChildrenWanted(atoi(resources_.getResource("kids").asString().c_str()));
    nanny_.SetSpawnDelay(atoi(resources_.getResource("spawn-delay").asString().c_str()));
    nanny_.SetErrorDelay(atoi(resources_.getResource("error-delay").asString().c_str()));
    nanny_.SetStopGrace(StopGraceSeconds());
    return 0;
}

int ServerMgrBase::StopGraceSeconds() const {
    static const std::string suffix = "-exit-timeout";
    long longest = 0;
    for (RWCollectable* c : resources_.getManager().getResources()) {
        const auto* e = static_cast<const resourceListElement*>(c);
        const std::string name = e->name.c_str();
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const long v = exitTimeoutSeconds(resources_, name.c_str());
        if (v > longest) longest = v;
    }
    constexpr long cap = 24L * 3600;  // no exit is waited for longer than a day
    if (longest > cap) longest = cap;
    long grace = stopGraceFloor_;
    if (longest > 0 && 3 * longest + 10 > grace) grace = 3 * longest + 10;
    return static_cast<int>(grace);
}

long ServerMgrBase::IntervalSeconds(const char* text) {
    return text ? readRefreshInterval(text).seconds : 0;
}

int ServerMgrBase::InitializeRefreshTimer() {
    const RWCString text = resources_.getResource("refresh-interval").asString();
    long seconds = IntervalSeconds(text.c_str());
    if (seconds > 0) {
        logReport({log_, ml_}, 250, msg::serverMgr::RefreshIn, "Server refresh in {}.", "{}", text);
    }
    alarm(static_cast<unsigned>(seconds > 0 ? seconds : 0));
    return 0;
}

namespace {

// Why a log file at path could not be opened for appending, or "" when it can.
std::string unwritable(const std::string& path) {
    std::string why;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            why = strerror(EISDIR);
        else if (access(path.c_str(), W_OK) != 0)
            why = strerror(errno);
    } else if (errno != ENOENT) {
        why = strerror(errno);
    } else {
        // Made at the first line: its directory must be there and take it.
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        int e = 0;
        if (stat(dir.c_str(), &st) != 0)
            e = errno;
        else if (!S_ISDIR(st.st_mode))
            e = ENOTDIR;
        else
            e = access(dir.c_str(), W_OK | X_OK) != 0 ? errno : 0;
        if (e != 0) why = strerror(e);
    }
    return why;
}

}  // namespace

std::string ServerMgrBase::ServerLogProblem() {
    const RWCString file = resources_.getResource("log-file").asString();
    // Standard output is kept at detaching only for a log the start named on it.
    if (file.equals("cout", RWCString::ignoreCase) && stdoutReleased_)
        return "log-file cout cannot be written: standard output is the null device since the "
               "daemon detached; the server log would be lost";
    if (file.empty() || file.equals("cout", RWCString::ignoreCase)) return "";
    const std::string path = file.c_str();
    const std::string why = unwritable(path);
    if (why.empty()) return "";
    return "log-file " + path + " cannot be written: " + why + "; the server log would be lost";
}

std::string ServerMgrBase::CatalogueLogProblem() {
    const std::string path = resources_.getResource("nls-log-file").asString().c_str();
    if (!ml_ || path.empty() || path == "/dev/null") return "";
    const std::string why = unwritable(path);
    if (why.empty()) return "";
    return "nls-log-file " + path + " cannot be written: " + why +
           "; the catalogue log would be lost";
}

std::string ServerMgrBase::PidPathProblem() {
    const RWCString dir = resources_.getResource("pid-path").asString();
    struct stat st {};
    std::string text;
    if (stat(dir.c_str(), &st) != 0)
        text = "pid-path " + std::string(dir.c_str()) + ": " + strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        text = "pid-path " + std::string(dir.c_str()) + ": not a directory";
    else if (const std::string path = PidFilePath();
             stat(path.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : errno != ENOENT)
        text =
            "pid file " + path + ": " + (S_ISDIR(st.st_mode) ? strerror(EISDIR) : strerror(errno));
    return text.empty() ? text : text + "; no pid file is written";
}

int ServerMgrBase::Initialize() {
    if (int r = InitializeConfiguration()) return r;
    // The check run writes nothing: its findings go to standard error.
    if (checkRun_) return 0;
    // A daemon without its log cannot say what goes wrong: not a start.
    if (const std::string problem = ServerLogProblem(); !problem.empty()) {
        std::cerr << applicationName_ << ": " << problem << "; nothing started" << std::endl;
        return 1;
    }
    if (int r = InitializeLogging()) return r;
    for (const std::string& text : startProblems_) log_.level(300) << text << std::endl;
    startProblems_.clear();
    if (int r = InitializeNanny()) return r;
    runMode_ = DetermineRunMode();
    NoteFixedKeys();
    return 0;
}

int ServerMgrBase::DetermineRunMode() {
    // Judged as a word: a number or a list is no yes here, though the configuration reads it so.
    const RWCString daemon = resources_.getResource("daemon").asString();
    if (yesNoWord(std::string_view(daemon.data(), daemon.size())) != YesNoWord::Yes)
        return RunSingleMode;
    return nanny_.ChildrenWanted() < 1 ? RunDemandForkedMode : RunPreForkedMode;
}

// ---------------------------------------------------------------------------------------------
// Running

int ServerMgrBase::RunCheck() {
    resources_.dumpResources(std::cout);
    std::cout.flush();
    bool findings = checkFindings_;
    for (const std::string& problem : {ServerLogProblem(), CatalogueLogProblem()}) {
        if (problem.empty()) continue;
        std::cerr << applicationName_ << ": " << problem << std::endl;
        findings = true;
    }
    if (const std::string problem = PidPathProblem(); !problem.empty()) {
        std::cerr << applicationName_ << ": warning: " << problem << std::endl;
        findings = true;
    }
    // What a serving process finds when it starts (the data files, the store, the accounting
    // log, the user exits): its warnings and errors, on standard error.
    auto* terminal = new FLog(1, std::cerr, 300, 600, 0);
    terminal->setPrefixHandler(terminalPrefixHandler, applicationName_.c_str());
    terminal->setIndentHandler(standardIndentHandler, "");
    log_.manage(terminal);
    if (CheckAddress() != 0) findings = true;
    bool warned = false;
    if (TrialServe("nothing would be served", &warned) != 0 || warned) findings = true;
    flushAllStreams(&log_, ml_);
    log_.unmanage(terminal);
    return findings ? 1 : 0;
}

int ServerMgrBase::Run() {
    if (checkRun_) return RunCheck();
    ignoreSigpipe(log_);
    ReportStatus(StatusRunStarted, 0);
    ReportStatus(StatusServing, 1);
    // What stops the start is said where the operator started it: the single run stays in
    // the foreground throughout, the daemon until it detaches.
    auto* terminal = new FLog(1, std::cerr, 400, 600, 0);
    terminal->setPrefixHandler(terminalPrefixHandler, applicationName_.c_str());
    terminal->setIndentHandler(standardIndentHandler, "");
    log_.manage(terminal);
    auto detachTerminal = [&] {
        flushAllStreams(&log_, ml_);
        log_.unmanage(terminal);  // deleted with the other sinks at the next set-up
    };
    if (runMode_ == RunSingleMode) {
        const int result = RunSingle();
        detachTerminal();
        return result;
    }
    const int prepared = PrepareToServe();
    detachTerminal();
    if (prepared != 0) return prepared;
    if (!CheckPidPath()) return 1;

    int r = BecomeADaemon();
    if (r != 0) {
        ReportLaunch(r);
        return r;
    }
    if (!noPidFile_) WritePidFile(getpid());
    ReportLaunch(0);
    LogResources();

    int result = runMode_ == RunDemandForkedMode ? RunDemandForked() : RunPreForked();

    RemovePidFile();
    logReport({log_, ml_}, 250, msg::serverMgr::Exiting, "{} Server Exiting.", "",
              applicationName_);
    ReportStatus(StatusRunEnded, result);
    return result;
}

int ServerMgrBase::RunSingle() { return StartServerEntry(); }

int ServerMgrBase::RunPreForked() {
    if (int r = InitializeRefreshTimer()) return r;
    logReport({log_, ml_}, 250, msg::serverMgr::ChildrenWanted, "{} child processes wanted.", "{}",
              nanny_.ChildrenWanted());
    nanny_.Run();
    alarm(0);
    return 0;
}

int ServerMgrBase::RunDemandForked() {
    logReport({log_, ml_}, 500, msg::serverMgr::DemandForkedMissing,
              "Demand Forked mode isn't implemented!", "");
    return -1;
}

int ServerMgrBase::BecomeADaemon() {
    if (resources_.getResource("detach").asBool(true)) Detach();
    // Without its handler the signal ends the daemon at once, its pid file left behind.
    for (int signal : {SIGHUP, SIGTERM, SIGINT, SIGALRM})
        if (const int e = installHandler(signal, SignalHandler))
            log_.level(500) << "Handler for SIG" << sigabbrev_np(signal)
                            << " not installed: " << strerror(e) << std::endl;
    return 0;
}

int ServerMgrBase::Detach() {
    setpgid(getpid(), 0);
    pid_t parent = getppid();
    if (parent != 0 && parent != 1) {
        // The launcher stays until the daemon says whether it is serving, so that a daemon
        // that cannot start makes the start command fail.
        int fds[2] = {-1, -1};
        bool havePipe = pipe2(fds, O_CLOEXEC) == 0;
        flushAllStreams(&log_, ml_);
        pid_t pid = fork();
        if (pid < 0) {
            int e = errno;
            logReport({log_, ml_}, 500, msg::serverMgr::DaemonForkFailed,
                      "fork (becoming daemon): {}", "{}", strerror(e));
            flushAllStreams(&log_, ml_);
            exit(1);
        }
        if (pid > 0) {
            int code = 0;
            if (havePipe) {
                close(fds[1]);
                code = awaitLaunch(fds[0]);
            } else {
                sleep(2);
            }
            _exit(code);
        }
        if (havePipe) {
            close(fds[0]);
            launchFd_ = fds[1];
        }
    }
    setpgid(getpid(), 0);
    ReleaseStandardStreams();
    CloseInheritedDescriptors();
    logReport({log_, ml_}, 250, msg::serverMgr::StartingDaemon, "Starting {} daemon.", "{}",
              displayName_);
    return 0;
}

void ServerMgrBase::ReleaseStandardStreams() {
    // A log on standard output ("cout", or a path naming descriptor 1) or error keeps it.
    auto names = [](const RWCString& path, int fd) {
        if (namesDescriptor(path, fd)) return true;
        const std::string p = path.c_str();
        return (fd == 1 && p == "/dev/stdout") || (fd == 2 && p == "/dev/stderr");
    };
    const RWCString logFile = resources_.getResource("log-file").asString();
    const RWCString nlsLog = resources_.getResource("nls-log-file").asString();
    const bool keepOut = logFile.equals("cout", RWCString::ignoreCase) || names(logFile, 1) ||
                         names(nlsLog, 1);
    const bool keepErr = names(logFile, 2) || names(nlsLog, 2);
    flushAllStreams(&log_, ml_);
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    // One that could not be released stays the terminal's, and is said so.
    auto release = [&](int fd) {
        if (dup2(null, fd) == fd) return true;
        const int e = errno;
        log_.level(400) << "Standard "
                        << (fd == 0   ? "input"
                            : fd == 1 ? "output"
                                      : "error")
                        << " not released from the terminal: " << strerror(e) << std::endl;
        return false;
    };
    release(0);
    stdoutReleased_ = !keepOut && release(1);
    if (!keepErr) release(2);
    if (null > 2) close(null);
}

void ServerMgrBase::CloseInheritedDescriptors() {
    // One a setting names as /dev/fd/N (a log, the accounting log, the configuration file read
    // again at each reload) is the daemon's to use.
    auto named = [this](int fd) {
        for (RWCollectable* c : resources_.getManager().getResources()) {
            const auto* e = static_cast<const resourceListElement*>(c);
            if (namesDescriptor(resources_.getResource(e->name.c_str()).asString(), fd))
                return true;
        }
        return false;
    };
    for (const InheritedDescriptor& d : inherited_) {
        if (named(d.fd)) continue;
        // A number the server has since reused for a file of its own stays open.
        struct stat st {};
        if (fstat(d.fd, &st) != 0 || st.st_dev != d.device || st.st_ino != d.inode) continue;
        close(d.fd);
    }
    inherited_.clear();
}

void ServerMgrBase::ReportLaunch(int result) {
    if (launchFd_ < 0) return;
    unsigned char word = result == 0 ? 0 : 1;
    ssize_t ignored = write(launchFd_, &word, 1);
    (void)ignored;
    close(launchFd_);
    launchFd_ = -1;
}

std::string ServerMgrBase::PidFilePath() {
    RWCString path = resources_.getResource("pid-path").asString();
    path += "/";
    path += applicationName_;
    const RWCString instance = resources_.getResource("instance").asString();
    if (!instance.empty()) {
        path += ".";
        path += instance;
    }
    path += ".pid";
    return path.c_str();
}

int ServerMgrBase::WritePidFile(long pid) {
    const RWCString path = PidFilePath().c_str();
    pidFilePath_ = path;

    if (pidFd_ >= 0) {
        // The file this daemon locked at start: it holds the lock as long as it runs.
        char text[32];
        const int n = snprintf(text, sizeof text, "%ld\n", pid);
        const bool whole = ftruncate(pidFd_, 0) == 0 &&
                           pwrite(pidFd_, text, static_cast<size_t>(n), 0) == n;
        if (whole) return 0;
        const int e = errno != 0 ? errno : EIO;
        log_.level(400) << path << ": " << strerror(e) << std::endl;
        return -e;
    }
    // Never through a symbolic link: the directory may be writable by others.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int e = errno;
        logReport({log_, ml_}, 400, msg::serverMgr::FileOpenError, "{}: {}", "{}: {}", path,
                  strerror(e));
        pidFilePath_ = "";  // not ours to remove
        return -e;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", pid);
    ssize_t written = write(fd, text, static_cast<size_t>(n));
    int e = written == n ? 0 : (written < 0 ? errno : EIO);
    close(fd);
    if (e != 0) {
        logReport({log_, ml_}, 400, msg::serverMgr::FileOpenError, "{}: {}", "{}: {}", path,
                  strerror(e));
        return -e;
    }
    return 0;
}

bool ServerMgrBase::CheckPidPath() {
    const RWCString dir = resources_.getResource("pid-path").asString();
    struct stat st {};
    const char* why = nullptr;
    if (stat(dir.c_str(), &st) != 0)
        why = strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        why = "not a directory";
    std::string text;
    if (why) {
        text = "pid-path " + std::string(dir.c_str()) + ": " + why;
    } else {
        // The file itself (a directory of that name, an instance naming a subdirectory): tried
        // now, while standard error is still the starter's; one made only for the try goes.
        const std::string path = PidFilePath();
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            text = "pid file " + path + ": " + strerror(errno);
        } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Another daemon of this name and instance runs: one pid file, one daemon.
            char held[32] = {};
            const ssize_t n = pread(fd, held, sizeof held - 1, 0);
            const long holder = n > 0 ? strtol(held, nullptr, 10) : 0;
            close(fd);
            std::cerr << applicationName_ << ": pid file " << path << " is locked by "
                      << (holder > 0 ? "pid " + std::to_string(holder) : std::string("a process"))
                      << ", a daemon with this instance that is running; nothing started"
                      << std::endl;
            return false;
        } else {
            pidFd_ = fd;  // inherited by the detached daemon, which keeps the lock
        }
    }
    noPidFile_ = !text.empty();
    if (!noPidFile_) return true;
    text += "; no pid file is written";
    std::cerr << applicationName_ << ": warning: " << text << std::endl;
    log_.level(300) << text << std::endl;
    return true;
}

int ServerMgrBase::RemovePidFile() {
    if (pidFilePath_.empty()) return 0;
    // Only the file this daemon wrote: one that took its place is another's.
    struct stat named {
    }, own{};
    if (pidFd_ >= 0 && (stat(pidFilePath_.c_str(), &named) != 0 || fstat(pidFd_, &own) != 0 ||
                        named.st_dev != own.st_dev || named.st_ino != own.st_ino))
        return 0;
    unlink(pidFilePath_.c_str());
    return 0;
}

void ServerMgrBase::NoteExitRequest() {
    if (exitNoted_ || !exitRequested_) return;
    exitNoted_ = 1;
    log_.level(100) << "Got SIGTERM.  Will exit when able." << std::endl;
}

bool ServerMgrBase::StopRequested() const {
    if (exitRequested_) return true;
    return !nanny_.IsChild() && nanny_.PendingSignal() == SIGINT;
}

int ServerMgrBase::DoSomethingWithSignal(int signal) {
    switch (signal) {
    case SIGTERM:
    case SIGINT:
        NoteExitRequest();
        alarm(0);  // no refresh while stopping
        break;
    case SIGHUP: Reload(); break;
    case SIGALRM: {
        // The refresh starts every serving process anew on the data files as they are now:
        // not when one of them could not start. (Only from running is one forked at all.)
        bool warned = false;
        if (const int r =
                nanny_.CurrentState() == Nanny::State::Running ? TrialServe(nullptr, &warned) : 0;
            r != 0) {
            log_.level(400) << "Automatic server refresh not done: a serving process could not "
                               "start (status "
                            << r
                            << "); the serving processes keep running as they are. The next "
                               "refresh or SIGHUP tries again."
                            << std::endl;
            InitializeRefreshTimer();
            break;
        }
        flushAllStreams(&log_, ml_);
        int pid = nanny_.StartRefresh(RefreshEntry);
        if (pid < 0) log_.level(400) << "fork (refresh): " << strerror(-pid) << std::endl;
        InitializeRefreshTimer();
        break;
    }
    default: break;
    }
    return 0;
}

void ServerMgrBase::ReopenLogsIfAsked() {
    if (!reopenRequested_) return;
    reopenRequested_ = 0;
    InitializeLogging();
    ReopenHook();
}

void ServerMgrBase::Reload() {
    // The logs are opened anew first, whatever becomes of the reload: a rotated log is left
    // behind by every SIGHUP, its lines included.
    InitializeLogging();
    logReport({log_, ml_}, 250, msg::serverMgr::Reloading,
              "ServerMgr got SIGHUP.  Reloading configuration.", "");
    configMgr& manager = resources_.getManager();
    const configMgr::Saved running = manager.save();
    resources_.loadConfig(ArgCount(), ArgVector());

    // Each finding goes to the log the daemon writes now, whether the reload is taken or not.
    std::vector<std::string> refusals;
    for (const std::string& text : KeysNoLongerWritten()) log_.level(300) << text << std::endl;
    for (const std::string& text : manager.getSyntaxProblems())
        log_.level(300) << text << std::endl;
    if (!manager.getSyntaxProblems().empty())
        refusals.push_back(std::to_string(manager.getSyntaxProblems().size()) +
                           " syntax error(s) in the configuration");
    for (const ConfigLoadProblem& p : manager.getLoadProblems()) {
        log_.level(400) << p.message() << std::endl;
        refusals.push_back(p.message());
    }
    KeepFixedKeys();
    if (CheckKeys(false)) refusals.emplace_back("a value the daemon cannot serve with");
    for (const std::string& text : startProblems_) log_.level(300) << text << std::endl;
    startProblems_.clear();
    if (const std::string problem = ServerLogProblem(); !problem.empty()) {
        log_.level(400) << problem << std::endl;
        refusals.push_back(problem);
    }
    if (refusals.empty()) {
        // A serving process is started once on the new configuration and data files before
        // any of the running ones is replaced.
        bool warned = false;
        if (const int r = TrialServe(nullptr, &warned); r != 0)
            refusals.push_back("a serving process could not start (status " + std::to_string(r) +
                               ")");
    }
    if (!refusals.empty()) {
        manager.restore(running);
        // The serving processes that stay open their logs anew too: asked before the refusal
        // is said, so each line after it goes to the new files.
        nanny_.SendSignal(SIGHUP, 0);
        std::string why;
        for (const std::string& r : refusals) why += (why.empty() ? "" : "; ") + r;
        log_.level(400) << "Reload refused: " << why
                        << ". The serving processes keep the configuration they run with; "
                           "mend the files and send SIGHUP again."
                        << std::endl;
        nanny_.KeepChildrenOnce();
        InitializeRefreshTimer();
        return;
    }
    InitializeLogging();
    LogResources();
    InitializeNanny();
    InitializeRefreshTimer();
}

void ServerMgrBase::LogResources() {
    std::ostringstream dump;
    resources_.dumpResources(dump);
    log_.level(200) << dump.str() << std::flush;
}

int ServerMgrBase::RunRefresh() {
    // Not a server: the port must not outlive the processes that serve it.
    CloseListener();
    logReport({log_, ml_}, 250, msg::serverMgr::RefreshStarting,
              "Starting automatic server refresh.", "");
    if (nanny_.SendSignal(SIGTERM, REFRESH_PAUSE) != 0) return 0;  // the supervisor stops
    logReport({log_, ml_}, 250, msg::serverMgr::RefreshFinished,
              "Finished automatic server refresh.", "");
    return 0;
}

void ServerMgrBase::SetProcTitle(const char* format, ...) {
    if (!procTitleEnabled_ || !argv_ || argc_ < 1) return;
    char text[1024];
    size_t length = 0;
    if (!std::strchr(format, '%')) {
        // The serving loop's titles, twice a datagram: copied, not formatted.
        length = std::min(std::strlen(format), sizeof text - 1);
        std::memcpy(text, format, length);
    } else {
        va_list ap;
        va_start(ap, format);
        if (vsnprintf(text, sizeof text, format, ap) < 0) text[0] = '\0';  // a long title is cut
        va_end(ap);
        length = std::strlen(text);
    }
    if (!procTitleReady_) {
        initsetproctitle(argc_, argv_, envp_);
        procTitleReady_ = 1;
    }
    const int savedErrno = errno;  // callers log errno right after a title change
    char title[2048];
    const size_t name = std::min(std::strlen(displayName_.c_str()), sizeof title - 1);
    std::memcpy(title, displayName_.data(), name);
    size_t at = name;
    for (const char c : {':', ' '})
        if (at < sizeof title - 1) title[at++] = c;
    const size_t take = std::min(length, sizeof title - 1 - at);
    std::memcpy(title + at, text, take);
    setproctitletext(title, at + take);
    errno = savedErrno;
}

// ---------------------------------------------------------------------------------------------

int ServerMgr::Run(Handler handler, Hook init, Hook fini) {
    handler_ = handler;
    init_ = init;
    fini_ = fini;
    return ServerMgrBase::Run();
}

int ServerMgr::StartServer() {
    if (init_) {
        if (int r = init_(*this)) return r;
    }
    int result = 0;
    if (runMode_ == RunPreForkedMode) {
        while (handler_ && !exitRequested_) {
            result = handler_(*this, nullptr, 1);
            if (result != 0) break;
        }
        NoteExitRequest();
    } else {
        result = handler_ ? handler_(*this, nullptr, 1) : 0;
    }
    SetProcTitle("exiting");
    int fini = fini_ ? fini_(*this) : 0;
    return result != 0 ? result : fini;
}
