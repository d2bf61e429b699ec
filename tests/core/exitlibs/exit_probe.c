/* Test exit that records what it was given, for the tests to read back through dlsym. */
#include <stddef.h>
#include <string.h>
#include <sys/time.h>

#include "radius_exit.h"

/* The layout of the block as a C compiler of this platform sees it. */
size_t probeLayout[13] = {
    offsetof(ExitParameterBlock, receivedPacket.data),
    offsetof(ExitParameterBlock, receivedPacket.length),
    offsetof(ExitParameterBlock, responsePacket.data),
    offsetof(ExitParameterBlock, responsePacket.length),
    offsetof(ExitParameterBlock, nasAddress),
    offsetof(ExitParameterBlock, nasVendorId),
    offsetof(ExitParameterBlock, userID),
    offsetof(ExitParameterBlock, userName),
    offsetof(ExitParameterBlock, realm),
    offsetof(ExitParameterBlock, returnCode),
    offsetof(ExitParameterBlock, errorText),
    offsetof(ExitParameterBlock, dbConnection),
    sizeof(ExitParameterBlock),
};

/* What the last call saw. */
int probeCalls;
int probeReturnCodeOnEntry;
int probeErrorTextWasNull;
int probeTimerArmed; /* an alarm was pending while the routine ran */
/* 4096 bytes, the most copyPacket copies. */
char probeReceived[4096];
int probeReceivedLength;
char probeResponse[4096];
int probeResponseLength;
char probeNasAddress[64];
int probeNasAddressNull;
int probeNasVendorId;
char probeUserID[64];
int probeUserIDNull;
char probeUserName[256];
int probeUserNameNull;
char probeRealm[256];
int probeRealmNull;
SQLHDBC *probeDbConnection;
SQLHDBC probeDbHandle;

/* The code the next call answers with. */
int probeAnswer = 1;

/* Records whether the pointer was null, empties the destination, then copies at most size - 1
   characters and terminates; a 70-character user id keeps its first 63 in the 64-byte buffer. */
static void copyText(char *to, size_t size, int *isNull, const char *from) {
    *isNull = from == 0;
    to[0] = 0;
    if (from) {
        strncpy(to, from, size - 1);
        to[size - 1] = 0;
    }
}

/* The count copied is clamped to 0..4096 and nothing is copied when data is null, but the length
   is stored as the buffer gave it. */
static void copyPacket(char *to, int *toLength, const ExitBuffer *b) {
    int n = b->length;
    if (n < 0) n = 0;
    if (n > 4096) n = 4096;
    if (b->data) memcpy(to, b->data, (size_t)n);
    *toLength = b->length;
}

void probeExit(ExitParameterBlock *block) {
    struct itimerval t;
    ++probeCalls;
    /* Recorded before the code is overwritten at the end, so tests see what the server put in. */
    probeReturnCodeOnEntry = block->returnCode;
    probeErrorTextWasNull = block->errorText == 0;
    /* A nonzero remaining value of the real-time timer means an alarm was pending during the call. */
    getitimer(ITIMER_REAL, &t);
    probeTimerArmed = t.it_value.tv_sec != 0 || t.it_value.tv_usec != 0;
    copyPacket(probeReceived, &probeReceivedLength, &block->receivedPacket);
    copyPacket(probeResponse, &probeResponseLength, &block->responsePacket);
    copyText(probeNasAddress, sizeof probeNasAddress, &probeNasAddressNull, block->nasAddress);
    probeNasVendorId = block->nasVendorId;
    copyText(probeUserID, sizeof probeUserID, &probeUserIDNull, block->userID);
    copyText(probeUserName, sizeof probeUserName, &probeUserNameNull, block->userName);
    copyText(probeRealm, sizeof probeRealm, &probeRealmNull, block->realm);
    probeDbConnection = block->dbConnection;
    /* Read through the pointer only when it is not null; otherwise 0. */
    probeDbHandle = block->dbConnection ? *block->dbConnection : 0;
    /* Tests change probeAnswer through Probe::answer; it starts at 1. */
    block->returnCode = probeAnswer;
}
