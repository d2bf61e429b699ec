// The observer a server may be given for its progress reports. Nothing installs one by
// default, so the reports go nowhere unless a caller asks for them.
#ifndef SERVER_SERVERSTATUS_H
#define SERVER_SERVERSTATUS_H

enum ServerStatusCode {
    StatusRunStarted = 1,
    StatusNoChildrenWanted = 2,
    StatusRunEnded = 3,
    StatusChildForked = 4,
    StatusChildReaped = 5,
    StatusChildrenWanted = 6,
    StatusChildrenRunning = 7,
    StatusServing = 8,
    StatusPacketReceived = 9,
    StatusPacketDone = 10,
};

class ServerStatusSink {
public:
    virtual ~ServerStatusSink() = default;
    virtual void Status(int code, int value, const char* text) = 0;
};

#endif
