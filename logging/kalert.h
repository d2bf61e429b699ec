// The alert client of the monitoring server: one TCP connection and a 4096-octet packet whose
// header (magic, version, this host's address) is prepared once. Alert and statistic bodies
// are written field by field; all integers go out big-endian.
#ifndef LOGGING_KALERT_H
#define LOGGING_KALERT_H

#include <cstddef>
#include <cstdint>

#include "socket.h"

// Packet layout: header of 16 octets, then the body (5 fixed octets, the text length octet,
// the text).
constexpr size_t KOVA_PACKET_SIZE = 4096;
constexpr size_t KOVA_HEADER_SIZE = 16;
constexpr size_t KOVA_OFF_MAGIC = 0;
constexpr size_t KOVA_OFF_VERSION = 4;
constexpr size_t KOVA_OFF_TYPE = 6;
constexpr size_t KOVA_OFF_ADDRESS = 8;
constexpr size_t KOVA_OFF_BODY_LENGTH = 12;
constexpr size_t KOVA_OFF_BODY = 16;
constexpr size_t KOVA_OFF_TEXT_LENGTH = 21;
constexpr size_t KOVA_OFF_TEXT = 22;
// The longest text (alert head included) one packet carries.
constexpr size_t KOVA_MAX_TEXT = KOVA_PACKET_SIZE - KOVA_OFF_TEXT;
// The alert text head: "%-9.8s%-8.8s%c 000".
constexpr size_t KOVA_HEAD_SIZE = 22;

constexpr unsigned char KOVA_TYPE_ALERT = 10;
constexpr unsigned char KOVA_TYPE_STATISTIC = 30;

// One packet as it goes on the wire.
struct ALERTDEF {
    unsigned char bytes[KOVA_PACKET_SIZE];
};

// The message handed to KovaServer::sendKovaMsg.
struct sKOVAMSG {
    char hostName[9];
    char severity;
    unsigned char type;     // KOVA_TYPE_ALERT or KOVA_TYPE_STATISTIC
    int32_t length;         // the text or data length
    unsigned char addr[4];  // statistic only: IPv4 address, network order
    const char* data;       // alert: terminated text; statistic: length bytes
};

// Body of an alert: the head from appName, the message's host name and severity, then the
// message's text. Texts that do not fit the packet are cut. Gives the body length.
int build_Alert_Pkt(ALERTDEF* pkt, const sKOVAMSG* msg, const char* appName);
// Body of a statistic; the message's address goes to the header, where it stays. The data
// are cut to what fits. Gives the body length.
int build_Statistic_Pkt(ALERTDEF* pkt, const sKOVAMSG* msg);

class KovaServer : public ClientSocket {
public:
    // Connects at once (AF_INET stream, buffer 16384, no abortive close); the outcome shows
    // in is_connected().
    KovaServer(const char* name, const char* host, int port, int timeoutMicroseconds);
    KovaServer(const KovaServer&) = delete;
    KovaServer& operator=(const KovaServer&) = delete;
    ~KovaServer();

    // 0 when the whole packet was written, -1 when not connected or the write fell short.
    long sendKovaMsg(const sKOVAMSG* msg);

    const ALERTDEF* getPacket() const { return packet; }
    const char* getName() const { return name; }

private:
    char name[9];
    ALERTDEF* packet;
};

#endif
