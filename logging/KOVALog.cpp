/*
 * Sends log messages as alert packets over a KovaServer connection. The sink is enabled at
 * construction, and the connection is made early by manage() unless closeEachSend is set;
 * otherwise write() makes it on demand. Any failure to connect or send sets lastSendOk to 0 and
 * leaves the sink unconnected, so the next write() connects anew.
 */
#include "KOVALog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "etc.h"
#include "kalert.h"
#include "log_util.h"

KOVALog::KOVALog(const int owned, const char* host_, const char* appName_, int port_,
                 const int minLevel, const int maxLevel, const int closeEachSend_,
                 const int connectTimeoutMicroseconds)
    : Log(owned, minLevel, maxLevel, standardPrefixHandler, standardIndentHandler, nullptr),
      port(port_),
      closeEachSend(closeEachSend_),
      connectTimeout(connectTimeoutMicroseconds) {
    copyString(&host, host_);
    copyString(&appName, appName_);
    // Set here because write() sends only while enabled_ is exactly 1.
    enabled_ = 1;
}

KOVALog::~KOVALog() {
    close();
    delete[] host;
    delete[] appName;
}

void KOVALog::open() {
    if (!host) {
        std::cerr << "Kova hostname was not specified, connection failed" << std::endl;
        lastSendOk = 0;
        return;
    }
    // Guards against building a second server over a live one.
    if (connected) return;
    server = new KovaServer(appName, host, port, connectTimeout);
    if (server->is_connected()) {
        // Its buffer sizes only tune the connection: it is used without them.
        if (const int e = server->optionError())
            std::cerr << "Kova connection: socket option not set: " << strerror(e) << "\n";
        connected = 1;
        return;
    }
    int e = errno;
    std::cerr << "Connection failed, errno: " << e << " (" << strerror(e) << ")\n";
    lastSendOk = 0;
    // A failed attempt leaves server null and connected 0, so the next write() tries again.
    delete server;
    server = nullptr;
}

void KOVALog::close() {
    if (!connected) return;
    delete server;
    server = nullptr;
    connected = 0;
}

void KOVALog::manage() {
    if (!closeEachSend) open();
}

void KOVALog::unmanage() {
    reset();
    close();
}

Log& KOVALog::dump(const char* data, const int length, const char* label, const int width) {
    hexDump(*buffer, data, length, label, width);
    return *this;
}

void KOVALog::write() {
    if (!connected) open();
    if (connected && enabled_ == 1)
        processBuffer(messageText(), static_cast<int>(messageLength()), KOVA_TYPE_ALERT);
}

void KOVALog::processBuffer(const char* text, const int length, const unsigned char type) {
    if (!text) return;
    sKOVAMSG msg{};
    // The whole name is read so that any host name works; the packet takes 8 characters.
    char name[256];
    if (gethostname(name, sizeof name) != 0) strcpy(name, "HName");
    // Terminates the name even if gethostname truncated it without a NUL.
    name[sizeof name - 1] = '\0';
    safestrncpy(msg.hostName, name, sizeof msg.hostName);
    msg.severity = 'W';
    msg.type = type;
    msg.length = length;
    msg.data = text;
    // On failure close() drops the connection, so the next write() reconnects.
    if (!server || server->sendKovaMsg(&msg) != 0) {
        std::cerr << "sendKovaMsg failed " << std::endl;
        lastSendOk = 0;
        close();
    } else {
        lastSendOk = 1;
    }
    // With closeEachSend 1, the connection is dropped even after a successful send.
    if (closeEachSend == 1) close();
}
