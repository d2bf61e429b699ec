// User exits: customer routines called at fixed points of request processing, each under a
// time limit and a crash guard. The block the routine sees is declared for customers in
// include/radius_exit.h.
#ifndef CORE_RADIUSEXIT_H
#define CORE_RADIUSEXIT_H

#include <csetjmp>
#include <cstdint>
#include <memory>

#include "../include/radius_exit.h"
#include "ApplicationResource.h"
#include "RWCString.h"

class UDPServerMgr;
class RadiusStorage;
class RadiusPacket;
class ClientEntry;
class Clients;
class RadiusUser;
class MessageLogger;

// What an exit point came to. The routine's returnCode maps onto it (include/radius_exit.h):
// -1 Failed, 0 Done, 1 Continue (carry on as if there were no exit, as when none is
// configured), 2 Stop (answer now with the reply as it stands); any other value is the
// routine's own code (OwnCode) and counts like Continue.
enum class ExitOutcome { Failed, Done, Continue, Stop, OwnCode };
ExitOutcome exitOutcomeOf(int returnCode);

// Runs the exit of one point (its three configuration keys name it). Either packet may be
// replaced by a new one, so both are taken by reference; acceptCode is given to the response
// when the routine returns 0 (0: the code stays).
ExitOutcome callUserExit(const char* dllKey, const char* functionKey, const char* timeoutKey,
                         UDPServerMgr& server, std::unique_ptr<RadiusPacket>& received,
                         std::unique_ptr<RadiusPacket>& response, const ClientEntry* client,
                         RadiusUser& user, uint32_t acceptCode);

// The seconds to set an alarm again to that had pendingSeconds left when it was held back
// elapsedNanoseconds ago: rounded to the nearest second, half a second up, and at least 1.
unsigned alarmSecondsLeft(unsigned pendingSeconds, int64_t elapsedNanoseconds);

// The memory behind one packet buffer of the block. The routine sees only the ExitBuffer
// (pointer and length); the allocation stays known here, so a routine that moves the pointer
// or claims a longer packet cannot make the server read or free what it does not own.
class ExitBufferStore {
public:
    explicit ExitBufferStore(ExitBuffer& view) : view(view) {}
    ExitBufferStore(const ExitBufferStore&) = delete;
    ExitBufferStore& operator=(const ExitBufferStore&) = delete;
    ~ExitBufferStore() { release(); }

    // New contents: the old buffer is freed and length octets of data copied into a buffer of
    // exactly that length. When data is this buffer itself, only a shorter length is taken.
    void assign(const char* data, int length);
    void release();
    // The routine left a usable packet: the buffer it was given, 20 to 4096 octets long and
    // no longer than the allocation.
    bool usable() const;
    int allocated() const { return size; }

private:
    ExitBuffer& view;
    char* memory = nullptr;
    int size = 0;
};

class RadiusExit {
public:
    RadiusExit(UDPServerMgr* server, RadiusStorage& storage);
    RadiusExit(const RadiusExit&) = delete;
    RadiusExit& operator=(const RadiusExit&) = delete;
    ~RadiusExit();

    // Fills the block: copies of both packets (the response is encoded first), the NAS by
    // NAS-IP-Address or NAS-Identifier of the request (else client), the subscriber and the
    // address of the storage's connection handle. user is not changed: when it has not been
    // looked up yet, a copy of it is.
    void prepareExit(RadiusPacket* received, RadiusPacket* response, const ClientEntry* client,
                     Clients* table, RadiusUser* user);
    // Loads the library and calls the routine with the block; timeoutSeconds <= 0 arms no
    // alarm. Gives what the routine's returnCode means, Failed when it could not be called, ran
    // out of time or faulted.
    ExitOutcome callExitRoutine(const char* libraryPath, const char* functionName,
                                int timeoutSeconds);
    // The returnCode the last call gave, -1 when it failed so.
    int lastReturnCode() const { return lastCode; }

    // The block's buffers as the routine left them.
    const char* getReceivedPacket() const { return block.receivedPacket.data; }
    int getReceivedPacketLength() const { return block.receivedPacket.length; }
    const char* getResponsePacket() const { return block.responsePacket.data; }
    int getResponsePacketLength() const { return block.responsePacket.length; }
    bool receivedPacketUsable() const { return receivedStore.usable(); }
    bool responsePacketUsable() const { return responseStore.usable(); }
    // The block's user id text, or "-1" when the routine left none.
    RWCString getUserID() const;

    // 1 once a routine was cut off by its timeout or by a fault: it may have left locks or
    // the heap broken, so the process should end once the request is answered.
    int isTainted() const { return tainted; }

    static void sigTimeout(int);
    static void sigSystemError(int);

private:
    static void setText(char*& field, char*& owned, const char* text, size_t length);
    void freeTexts();
    // The stages of callExitRoutine. The routine, from a library opened again at every call
    // (null, said, when it cannot be had).
    RadiusExitRoutine* loadRoutine(const char* libraryPath, const char* functionName);
    // Calls the routine with the guard set (an alarm after timeoutSeconds when above 0); its
    // returnCode, or -1 with how 1 when the alarm cut it off, 2 when it faulted.
    int runGuarded(RadiusExitRoutine* routine, int timeoutSeconds, int& how);
    // The routine gave -1: its error text on both logs.
    void reportRoutineError();
    void guardFailed(int how, int timeoutSeconds);

    UDPServerMgr* server;
    ApplicationResource resources;
    ExitParameterBlock block;
    MessageLogger* logger;
    RadiusStorage* storage;

    ExitBufferStore receivedStore{block.receivedPacket};
    ExitBufferStore responseStore{block.responsePacket};
    // The texts handed out; the routine may repoint the block's fields at its own.
    char* ownedNasAddress = nullptr;
    char* ownedUserID = nullptr;
    char* ownedUserName = nullptr;
    char* ownedRealm = nullptr;
    int tainted = 0;
    int lastCode = -1;

    static sigjmp_buf env;
};

#endif
