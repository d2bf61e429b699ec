/*
 * Builds monitoring packets in one buffer owned by the connection and writes each one whole. The
 * constructor connects and fills the fixed header (magic, version, this host's address) once. Each
 * sendKovaMsg then writes the body for the message's type, stores the type and body length in the
 * header, and sends header and body with a single writen. The put helpers store integers most
 * significant octet first.
 */
#include "kalert.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// "KOVA" in EBCDIC.
constexpr unsigned char KOVA_MAGIC[4] = {0xD2, 0xD6, 0xE5, 0xC1};
constexpr uint16_t KOVA_VERSION = 1;

// For example, 1 becomes the octets 00 01.
void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The six body-head octets end at offset 21, the text-length octet, so the text starts right after
// them at KOVA_OFF_TEXT. A 300-character text stores 44 there.
void putBodyHead(ALERTDEF* pkt, unsigned char kind, unsigned char flags, size_t textLength) {
    unsigned char* b = pkt->bytes + KOVA_OFF_BODY;
    b[0] = 6;
    b[1] = 9;
    b[2] = kind;
    b[3] = 1;
    b[4] = flags;
    // One octet only: longer texts carry the low 8 bits, the header's body length is exact.
    b[5] = static_cast<unsigned char>(textLength & 0xff);
}

// This host's first IPv4 address in network order, or false.
bool hostAddress(unsigned char out[4]) {
    // gethostname need not terminate a name it had to cut, hence the forced terminator.
    char name[256];
    if (gethostname(name, sizeof name) != 0) return false;
    name[sizeof name - 1] = '\0';
    in_addr address;
    // On failure the header address keeps the zeros the constructor wrote.
    if (!resolveIPv4(name, &address)) return false;
    memcpy(out, &address, 4);
    return true;
}

}  // namespace

int build_Alert_Pkt(ALERTDEF* pkt, const sKOVAMSG* msg, const char* appName) {
    if (!pkt || !msg) return 0;
    // One extra character for snprintf's terminator, which is never copied into the packet.
    char head[KOVA_HEAD_SIZE + 1];
    char host[9];
    // At most 8 characters are read, so a hostName without a terminator is still bounded.
    memcpy(host, msg->hostName, 8);
    host[8] = '\0';
    // The precisions bound the head to exactly KOVA_HEAD_SIZE characters.
    (void)snprintf(head, sizeof head, "%-9.8s%-8.8s%c 000", appName ? appName : "", host,
                   msg->severity);
    unsigned char* text = pkt->bytes + KOVA_OFF_TEXT;
    memcpy(text, head, KOVA_HEAD_SIZE);
    // The message is cut where the packet ends.
    size_t n = msg->data ? strnlen(msg->data, KOVA_MAX_TEXT - KOVA_HEAD_SIZE) : 0;
    if (n) memcpy(text + KOVA_HEAD_SIZE, msg->data, n);
    size_t textLength = KOVA_HEAD_SIZE + n;
    putBodyHead(pkt, 3, 0x90, textLength);
    // The 6 counts the body head. For example, a 9-character text gives textLength 31 and returns
    // 37.
    return static_cast<int>(6 + textLength);
}

int build_Statistic_Pkt(ALERTDEF* pkt, const sKOVAMSG* msg) {
    if (!pkt || !msg) return 0;
    // A negative length or null data sends an empty body.
    size_t n = msg->length > 0 && msg->data ? static_cast<size_t>(msg->length) : 0;
    if (n > KOVA_MAX_TEXT) n = KOVA_MAX_TEXT;
    memcpy(pkt->bytes + KOVA_OFF_ADDRESS, msg->addr, 4);
    if (n) memcpy(pkt->bytes + KOVA_OFF_TEXT, msg->data, n);
    putBodyHead(pkt, 2, 0, n);
    return static_cast<int>(6 + n);
}

KovaServer::KovaServer(const char* name_, const char* host, int port, int timeoutMicroseconds)
    : ClientSocket(host, port, AF_INET, SOCK_STREAM, 16384, 1, timeoutMicroseconds),
      packet(new (std::nothrow) ALERTDEF) {
    // Callers read the connect's errno after construction.
    int connectErrno = errno;
    memset(name, 0, sizeof name);
    if (name_) strncpy(name, name_, sizeof name - 1);
    // Without a packet, sendKovaMsg always returns -1.
    if (!packet) {
        errno = connectErrno;
        return;
    }
    memset(packet->bytes, 0, KOVA_HEADER_SIZE);
    memcpy(packet->bytes + KOVA_OFF_MAGIC, KOVA_MAGIC, 4);
    put16(packet->bytes + KOVA_OFF_VERSION, KOVA_VERSION);
    hostAddress(packet->bytes + KOVA_OFF_ADDRESS);
    errno = connectErrno;
}

KovaServer::~KovaServer() { delete packet; }

long KovaServer::sendKovaMsg(const sKOVAMSG* msg) {
    if (!is_connected() || !msg || !packet) return -1;
    // Any other type leaves body at 0, and only the 16-octet header is sent.
    int body = 0;
    if (msg->type == KOVA_TYPE_ALERT)
        body = build_Alert_Pkt(packet, msg, name);
    else if (msg->type == KOVA_TYPE_STATISTIC)
        body = build_Statistic_Pkt(packet, msg);
    put16(packet->bytes + KOVA_OFF_TYPE, msg->type);
    put32(packet->bytes + KOVA_OFF_BODY_LENGTH, static_cast<uint32_t>(body));
    // For example, a 37-octet alert body makes a 53-octet write.
    int total = static_cast<int>(KOVA_HEADER_SIZE) + body;
    return writen(reinterpret_cast<const char*>(packet->bytes), total) == total ? 0 : -1;
}
