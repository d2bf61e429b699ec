// The log sink that forwards each accepted message as one alert packet to the monitoring
// server. Failures are reported on standard error and the message is dropped; nothing is
// retried.
#ifndef LOGGING_KOVALOG_H
#define LOGGING_KOVALOG_H

#include "Log.h"

class KovaServer;

class KOVALog : public Log {
public:
    // host and appName are copied (a null stays null). closeEachSend 1: one connection per
    // message, made by the message; 0: connect when managed and keep the connection.
    KOVALog(const int owned, const char* host, const char* appName, int port, const int minLevel,
            const int maxLevel, const int closeEachSend, const int connectTimeoutMicroseconds);
    KOVALog(const KOVALog&) = delete;
    KOVALog& operator=(const KOVALog&) = delete;
    ~KOVALog() override;

    void open() override;
    void close() override;
    void manage() override;
    void unmanage() override;
    Log& dump(const char* data, const int length, const char* label, const int width) override;
    void write() override;

    // Sends text as one packet of the given type on the current connection. A failed send
    // closes the connection, so the next message connects anew.
    void processBuffer(const char* text, const int length, const unsigned char type);

    int isConnected() const { return connected; }
    int getLastSendOk() const { return lastSendOk; }

private:
    char* host = nullptr;
    char* appName = nullptr;
    int port;
    KovaServer* server = nullptr;
    int connected = 0;
    int lastSendOk = 0;
    int closeEachSend;
    int connectTimeout;
};

#endif
