#include "RadiusExit.h"

#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string_view>

#include "ClientEntry.h"
#include "Clients.h"
#include "CoreKeys.h"
#include "CoreMessages.h"
#include "Dictionary.h"
#include "Globals.h"
#include "InetText.h"
#include "MessageLogger.h"
#include "NasOfRequest.h"
#include "RadiusPacket.h"
#include "RadiusStorage.h"
#include "RadiusUser.h"
#include "Report.h"
#include "RequestTrace.h"
#include "UDPServerMgr.h"
#include "logstream.h"

namespace {

constexpr int MIN_PACKET = 20;
constexpr int MAX_PACKET = 4096;
// Texts a routine hands back are read no further than this.
constexpr size_t MAX_ROUTINE_TEXT = 4096;

// Set while a routine runs under the guard: only then may a handler jump.
volatile sig_atomic_t guardArmed = 0;

// The fault handler's own stack: a routine that overflows its stack leaves no room on it for
// the handler, and the fault would end the process instead of failing the call.
constexpr size_t GUARD_STACK_SIZE = size_t(64) * 1024;
alignas(16) char guardStack[GUARD_STACK_SIZE];

RWCString textOf(const ApplicationResource& res, const char* key) {
    return res.getResource(key).asString();
}

int64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + int64_t(ts.tv_nsec);
}

}  // namespace

unsigned alarmSecondsLeft(unsigned pendingSeconds, int64_t elapsedNanoseconds) {
    constexpr int64_t second = 1000000000;
    const int64_t left = int64_t(pendingSeconds) * second - elapsedNanoseconds;
    if (left < second) return 1;
    return unsigned((left + second / 2) / second);
}

ExitOutcome exitOutcomeOf(int returnCode) {
    switch (returnCode) {
    case -1: return ExitOutcome::Failed;
    case 0: return ExitOutcome::Done;
    case 1: return ExitOutcome::Continue;
    case 2: return ExitOutcome::Stop;
    default: return ExitOutcome::OwnCode;
    }
}

sigjmp_buf RadiusExit::env;

// ---------------------------------------------------------------------------------------------
// ExitBufferStore

void ExitBufferStore::assign(const char* data, int length) {
    if (length < 0) length = 0;
    if (memory && data == memory) {
        if (length <= size) view.length = length;
        return;
    }
    // Copied before the old buffer goes, in case data lies inside it.
    char* fresh = nullptr;
    if (length > 0) {
        fresh = static_cast<char*>(std::malloc(size_t(length)));
        if (fresh) {
            if (data)
                std::memcpy(fresh, data, size_t(length));
            else
                std::memset(fresh, 0, size_t(length));
        }
    }
    release();
    if (!fresh) return;
    memory = fresh;
    size = length;
    view.data = memory;
    view.length = size;
}

void ExitBufferStore::release() {
    std::free(memory);
    memory = nullptr;
    size = 0;
    view.data = nullptr;
    view.length = 0;
}

bool ExitBufferStore::usable() const {
    return memory && view.data == memory && view.length >= MIN_PACKET &&
           view.length <= MAX_PACKET && view.length <= size;
}

// ---------------------------------------------------------------------------------------------
// RadiusExit

RadiusExit::RadiusExit(UDPServerMgr* server, RadiusStorage& storage)
    : server(server),
      resources(server->Resources()),
      block(),
      logger(server->GetMessageLogger()),
      storage(&storage) {
    std::memset(&block, 0, sizeof block);
}

RadiusExit::~RadiusExit() {
    freeTexts();
    receivedStore.release();
    responseStore.release();
}

void RadiusExit::setText(char*& field, char*& owned, const char* text, size_t length) {
    std::free(owned);
    owned = nullptr;
    if (text) {
        owned = static_cast<char*>(std::malloc(length + 1));
        if (owned) {
            std::memcpy(owned, text, length);
            owned[length] = '\0';
        }
    }
    field = owned;
}

void RadiusExit::freeTexts() {
    setText(block.nasAddress, ownedNasAddress, nullptr, 0);
    setText(block.userID, ownedUserID, nullptr, 0);
    setText(block.userName, ownedUserName, nullptr, 0);
    setText(block.realm, ownedRealm, nullptr, 0);
}

void RadiusExit::prepareExit(RadiusPacket* received, RadiusPacket* response,
                             const ClientEntry* client, Clients* table, RadiusUser* user) {
    logstream& log = server->LogStream();

    // A received datagram is never longer than its buffer; a packet's length field is checked
    // against what the packet holds, so a bad one cannot make the copy read past it.
    auto copyPacket = [](ExitBufferStore& store, RadiusPacket* p) {
        uint32_t n = p ? p->getPacketLength() : 0;
        if (p && n > p->getCapacity()) n = p->getCapacity();
        store.assign(p ? p->getPayload() : nullptr, int(n));
    };
    copyPacket(receivedStore, received);
    if (response && !response->packAttributes(log))
        log << "The exit sees a response without the attributes left out above" << std::endl;
    copyPacket(responseStore, response);

    // The routine is told about a clients entry: a NAS the request names by an address no
    // entry has is no NAS it can be told about.
    const ClientEntry* nas = received && table ? findNas(*received, table, client).entry : client;
    if (nas && nas->hasFrameId()) {
        const std::string dotted = inet::ipv4ToText(nas->frameId);
        setText(block.nasAddress, ownedNasAddress, dotted.data(), dotted.size());
    } else {
        setText(block.nasAddress, ownedNasAddress, nullptr, 0);
    }
    block.nasVendorId = nas ? int(nas->vendorId) : 0;

    if (!user || user->getUsername().empty()) {
        setText(block.userID, ownedUserID, nullptr, 0);
        setText(block.userName, ownedUserName, nullptr, 0);
        setText(block.realm, ownedRealm, nullptr, 0);
    } else {
        const RWCString& name = user->getUsername();
        const RWCString& realm = user->getRealm();
        setText(block.userName, ownedUserName, name.data(), name.size());
        setText(block.realm, ownedRealm, realm.data(), realm.size());
        RWCString id = user->getUserId();
        if (id == "-1") {
            // On a copy: a lookup that finds nobody empties the user name, and the request's
            // subscriber must stay as it is.
            RadiusUser probe(&resources, &log, storage);
            RWCString login = name;
            login += "@";
            login += realm;
            probe.setUsernameAndRealm(login);
            probe.setIsVasUser(user->getIsVasUser());
            probe.setVasOrderId(user->getVasOrderId());
            probe.LookupUser();
            id = probe.getUserId();
        }
        if (id == "-1")
            setText(block.userID, ownedUserID, nullptr, 0);
        else
            setText(block.userID, ownedUserID, id.data(), id.size());
    }

    block.dbConnection = storage->connectionHandle();
}

RWCString RadiusExit::getUserID() const {
    if (!block.userID) return RWCString("-1");
    return RWCString(block.userID, strnlen(block.userID, MAX_ROUTINE_TEXT));
}

void RadiusExit::sigTimeout(int) {
    if (!guardArmed) return;  // the routine has returned: nothing to cut off
    guardArmed = 0;
    siglongjmp(env, 1);
}

void RadiusExit::sigSystemError(int) {
    if (!guardArmed) {
        // A fault outside the routine is the server's own: let it end the process as usual.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        // Returning without the default action would fault again at once, for ever.
        if (sigaction(SIGSEGV, &dfl, nullptr) != 0) abort();
        return;
    }
    guardArmed = 0;
    siglongjmp(env, 2);
}

namespace {

// The handlers and signal stack a routine runs under, and what they replaced.
struct ExitGuard {
    bool timed = false;  // an alarm limits the routine
    bool ownStack = false;
    unsigned pendingAlarm = 0;  // the seconds an alarm set by someone else had left
    int64_t started = 0;
    struct sigaction oldAlarm {};
    struct sigaction oldFault {};
    stack_t oldStack{};
};

// Sets the guard up: the alarm's handler, the fault handler on a stack of its own, and an alarm
// someone else had set held back. Without its handler an alarm would end the process, without
// the fault handler a fault would: false, with everything as it was, when either cannot be set.
bool setGuard(ExitGuard& guard, logstream& log, const char* functionName, int timeoutSeconds) {
    guard.timed = timeoutSeconds > 0;
    struct sigaction onAlarm {
    }, onFault{};
    onAlarm.sa_handler = &RadiusExit::sigTimeout;
    sigemptyset(&onAlarm.sa_mask);
    onFault.sa_handler = &RadiusExit::sigSystemError;
    onFault.sa_flags = SA_ONSTACK;
    sigemptyset(&onFault.sa_mask);
    stack_t faultStack{};
    faultStack.ss_sp = guardStack;
    faultStack.ss_size = sizeof guardStack;
    guard.pendingAlarm = guard.timed ? alarm(0) : 0;
    guard.started = monotonicNanoseconds();
    const bool alarmSet = !guard.timed || sigaction(SIGALRM, &onAlarm, &guard.oldAlarm) == 0;
    int err = alarmSet ? 0 : errno;
    guard.ownStack = alarmSet && sigaltstack(&faultStack, &guard.oldStack) == 0;
    const int stackErr = guard.ownStack ? 0 : errno;
    const bool faultSet = alarmSet && sigaction(SIGSEGV, &onFault, &guard.oldFault) == 0;
    if (alarmSet && !faultSet) err = errno;
    if (!faultSet) {
        if (guard.timed && alarmSet) (void)sigaction(SIGALRM, &guard.oldAlarm, nullptr);
        if (guard.pendingAlarm > 0) alarm(guard.pendingAlarm);
        if (guard.ownStack) (void)sigaltstack(&guard.oldStack, nullptr);
        log.level(400) << "User exit " << functionName
                       << " not called: its guard could not be set up: " << std::strerror(err)
                       << std::endl;
        return false;
    }
    if (!guard.ownStack)
        log << "User exit " << functionName
            << " runs without a stack of its own for faults: " << std::strerror(stackErr)
            << std::endl;
    return true;
}

// Puts back what setGuard replaced; the alarm held back is set again to what it has left.
void restoreGuard(const ExitGuard& guard, logstream& log, const char* functionName) {
    if (guard.timed) {
        alarm(0);
        if (sigaction(SIGALRM, &guard.oldAlarm, nullptr) != 0)
            log << "Alarm handler before user exit " << functionName
                << " not restored: " << std::strerror(errno) << std::endl;
        if (guard.pendingAlarm > 0)
            alarm(alarmSecondsLeft(guard.pendingAlarm, monotonicNanoseconds() - guard.started));
    }
    if (sigaction(SIGSEGV, &guard.oldFault, nullptr) != 0)
        log << "Fault handler before user exit " << functionName
            << " not restored: " << std::strerror(errno) << std::endl;
    if (guard.ownStack && sigaltstack(&guard.oldStack, nullptr) != 0)
        log << "Signal stack before user exit " << functionName
            << " not restored: " << std::strerror(errno) << std::endl;
}

}  // namespace

ExitOutcome RadiusExit::callExitRoutine(const char* libraryPath, const char* functionName,
                                        int timeoutSeconds) {
    logstream& log = server->LogStream();
    lastCode = -1;
    block.errorText = nullptr;
    block.returnCode = 0;

    // 1. The routine, from its library.
    RadiusExitRoutine* routine = loadRoutine(libraryPath, functionName);
    if (!routine) return ExitOutcome::Failed;

    // 2. The guard against a routine that hangs or faults.
    ExitGuard guard;
    if (!setGuard(guard, log, functionName, timeoutSeconds)) return ExitOutcome::Failed;

    // 3. The call, and the guard taken down again.
    int how = 0;
    const int rc = runGuarded(routine, guard.timed ? timeoutSeconds : 0, how);
    restoreGuard(guard, log, functionName);

    // 4. What it came to.
    if (how != 0) {
        guardFailed(how, timeoutSeconds);
        return ExitOutcome::Failed;
    }
    if (rc == -1) reportRoutineError();
    lastCode = rc;
    return exitOutcomeOf(rc);
}

RadiusExitRoutine* RadiusExit::loadRoutine(const char* libraryPath, const char* functionName) {
    logstream& log = server->LogStream();
    if (keyOn(resources, keyInto(settings.logAllPackets)))
        logReport({log, logger}, SameLevel, msg::exits::Calling, "Calling User Exit", "");

    // Opened again at every call; the library stays loaded.
    void* library = dlopen(libraryPath, RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        logReport({log, logger}, 400, msg::exits::LibraryNotLoaded, "Unable to load DLL: {}", "{}",
                  libraryPath);
        return nullptr;
    }
    void* symbol = dlsym(library, functionName);
    if (!symbol) {
        logReport({log, logger}, 400, msg::exits::FunctionNotLoaded, "Unable to load function: {}",
                  "{}", functionName);
        return nullptr;
    }
    return reinterpret_cast<RadiusExitRoutine*>(symbol);
}

int RadiusExit::runGuarded(RadiusExitRoutine* routine, int timeoutSeconds, int& how) {
    // Everything the jump back needs is fixed before sigsetjmp, so no local changes after it.
    volatile int rc = -1;
    // sigsetjmp stands alone as the switch's expression: its value may not be stored.
    switch (sigsetjmp(env, 1)) {
    case 0:
        guardArmed = 1;
        if (timeoutSeconds > 0) alarm(unsigned(timeoutSeconds));
        routine(&block);
        guardArmed = 0;  // from here on a late alarm finds nothing to jump into
        if (timeoutSeconds > 0) alarm(0);
        rc = block.returnCode;
        break;
    case 1: how = 1; break;
    default: how = 2; break;
    }
    return rc;
}

void RadiusExit::reportRoutineError() {
    const char* text = block.errorText;
    const std::string_view said(text ? text : "", text ? strnlen(text, MAX_ROUTINE_TEXT) : 0);
    logReport({server->LogStream(), logger}, SameLevel, msg::exits::Failed,
              "Failure in RADIUS exit, error text: {}", "{}", said);
}

void RadiusExit::guardFailed(int how, int timeoutSeconds) {
    logstream& log = server->LogStream();
    tainted = 1;
    if (how == 1)
        logReport({log, logger}, SameLevel, msg::exits::TimedOut,
                  "RADIUS Exit routine failed to respond within {} seconds.", "{}", timeoutSeconds);
    else
        logReport({log, logger}, SameLevel, msg::exits::SystemError,
                  "A system error occurred while processing the RADIUS Exit routine", "");
    // The routine may have been cut off in the middle of using the connection.
    storage->FreeHandles();
    storage->Initialize(server->Resources(), log);
}

// ---------------------------------------------------------------------------------------------
// callUserExit

namespace {

// A packet built from what the routine left in store: a buffer of full size, so attributes
// added later still fit; its length is the routine's, its identifier and authenticator the
// packet's it replaces.
std::unique_ptr<RadiusPacket> rebuild(const char* data, int length, const RadiusPacket& old,
                                      std::ostream& log, uint32_t nasVendorId) {
    auto p = std::make_unique<RadiusPacket>(nullptr, 0, 1);
    p->packAt(data, 0, uint32_t(length));
    p->setPacketLength(uint32_t(length));
    p->setWriteOffset(uint32_t(length));
    if (dictionary) p->unpackAttributes(*dictionary, log, nasVendorId);
    p->setIdentifier(old.getIdentifier());
    p->setAuthenticator(old.getAuthenticator());
    return p;
}

bool changed(const char* data, int length, const RadiusPacket& p) {
    const uint32_t n = p.getPacketLength();
    return uint32_t(length) != n || std::memcmp(data, p.getPayload(), n) != 0;
}

// Takes the routine's version of packet when it differs; true when it was taken.
bool adopt(std::unique_ptr<RadiusPacket>& packet, const char* data, int length, bool usable,
           std::ostream& log, uint32_t nasVendorId, const char* what) {
    if (!packet) return false;
    if (!usable) {
        log << "User exit left an unusable " << what << " packet (length " << length
            << "); it is not taken" << std::endl;
        return false;
    }
    if (!changed(data, length, *packet)) return false;
    packet = rebuild(data, length, *packet, log, nasVendorId);
    return true;
}

}  // namespace

ExitOutcome callUserExit(const char* dllKey, const char* functionKey, const char* timeoutKey,
                         UDPServerMgr& server, std::unique_ptr<RadiusPacket>& received,
                         std::unique_ptr<RadiusPacket>& response, const ClientEntry* client,
                         RadiusUser& user, uint32_t acceptCode) {
    const ApplicationResource& res = server.Resources();
    const RWCString library = textOf(res, dllKey);
    if (library.empty()) return ExitOutcome::Continue;
    const RWCString function = textOf(res, functionKey);
    if (function.empty()) return ExitOutcome::Continue;
    const int timeout = exitTimeoutSeconds(res, timeoutKey);

    logstream& log = server.LogStream();
    if (!rexit) {
        log << "User exit " << function << " not called: user exits are not set up" << std::endl;
        return ExitOutcome::Failed;
    }
    rexit->prepareExit(received.get(), response.get(), client, clients, &user);
    const ExitOutcome outcome = rexit->callExitRoutine(library.c_str(), function.c_str(), timeout);
    {
        std::string point = dllKey;
        point = point.substr(0, point.find("-exit-dll-name"));
        requesttrace::note(point + " exit " + function.c_str() + " gave " +
                           std::to_string(rexit->lastReturnCode()));
    }
    if (outcome != ExitOutcome::Done && outcome != ExitOutcome::Stop) return outcome;

    const uint32_t vendor = client ? client->vendorId : 0;
    if (adopt(response, rexit->getResponsePacket(), rexit->getResponsePacketLength(),
              rexit->responsePacketUsable(), log, vendor, "reply") &&
        keyOn(res, keyInto(settings.logAllPackets)))
        log << "Reply packet changed in user exit: " << *response << std::endl;

    if (outcome == ExitOutcome::Done) {
        if (acceptCode != 0 && response) response->setCode(acceptCode);
        if (adopt(received, rexit->getReceivedPacket(), rexit->getReceivedPacketLength(),
                  rexit->receivedPacketUsable(), log, vendor, "received") &&
            keyOn(res, keyInto(settings.traceReply)))
            log << "Received packet changed in user exit." << std::endl;
    }
    return outcome;
}
