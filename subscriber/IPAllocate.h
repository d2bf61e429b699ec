// Client of the in-house IP-allocation server: one TCP connection and one request line per
// call. Every wait (connect, send, reply) is bounded by one deadline per request, the socket is
// closed on every path, and no value that could break the line framing is ever sent.
#ifndef SUBSCRIBER_IPALLOCATE_H
#define SUBSCRIBER_IPALLOCATE_H

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "RWCString.h"

class IPAllocate {
public:
    // Longest reply text the server may send (its line end not counted).
    static constexpr int ReplyMax = 101;
    // Default bound for one whole request: connect, send and the complete reply.
    static constexpr int DefaultTimeoutMs = 120000;

    // Local failures, in the server's reply form.
    static constexpr const char* ConnectFailed = "3 Could not connect to server";
    static constexpr const char* SendFailed = "4 Error sending request to server";
    static constexpr const char* ReceiveFailed = "5 Error receiving request from server";

    // What the access path does with an allocate reply.
    struct Reply {
        enum Kind {
            Assigned,   // code 0 with a valid dotted address: use `address`
            NoAddress,  // code 1: log the reply, accept without an address
            Refused     // any other code, or a malformed reply: log the reply, reject
        };
        Kind kind = Refused;
        uint32_t address = 0;  // host order; set only for Assigned
    };

    // Resolves host (dotted text or a name, IPv4) once; opens no connection. A host that does
    // not resolve, or a port outside 1..65535, makes every request fail with ConnectFailed.
    IPAllocate(const char* host, int port, int timeoutMs = DefaultTimeoutMs);
    IPAllocate(const IPAllocate&) = delete;
    IPAllocate& operator=(const IPAllocate&) = delete;

    // Sends "ACTION ALLOCATE ..." and gives the server's reply line without its CR LF, or one
    // of the local failure texts. A value holding a blank or a control character is not sent
    // (SendFailed); a reply longer than ReplyMax, cut short by the deadline or unreadable gives
    // ReceiveFailed. Read the result with interpretReply.
    RWCString allocateIPAddress(RWCString& nasIp, int nasPort, RWCString& userId,
                                RWCString& realmName, RWCString& realmId);
    // Returns one port's address; no reply is read and failures are not reported.
    void releaseAllocatedIP(RWCString& nasIp, int nasPort, RWCString& realmName);
    // Returns every address of a NAS; no reply is read and failures are not reported.
    void releaseAllAllocatedIP(RWCString& nasIp);

    // Reads an allocate result: a single digit, then the end or one blank and the text. For
    // code 0 the text, without trailing blanks, must be a dotted IPv4 address.
    static Reply interpretReply(std::string_view reply);

    // The request lines, exactly as written to the server (CR LF included). false when a
    // value would break the line (blank, CR, LF or another control character).
    static bool allocateLine(std::string_view nasIp, int nasPort, std::string_view userId,
                             std::string_view realmName, std::string_view realmId,
                             std::string& line);
    static bool releaseLine(std::string_view nasIp, int nasPort, std::string_view realmName,
                            std::string& line);
    static bool releaseAllLine(std::string_view nasIp, std::string& line);

    // Finds the reply line in the first n received octets: up to LF (a CR before it dropped),
    // or all n octets when the server closed without a line end. false when the line is
    // longer than ReplyMax.
    static bool replyLine(const char* received, int n, bool closed, RWCString& text);

    // Steps of one request, on sockfd and within the current deadline.
    int cli_connect();                        // 0, -1 no socket, -2 connect failed
    int cli_receive(char* buffer, int size);  // octets, -3 time-out, -1 read error
    int writen(int fd, const char* buffer, int length);
    int readn(int fd, char* buffer, int length);
    int api_send(const char* buffer, unsigned length);  // 0 all written, -1 otherwise

private:
    using Clock = std::chrono::steady_clock;

    // Waits until fd is ready for events; 1 ready, 0 deadline passed, -1 error.
    int waitFor(int fd, short events);
    void startRequest();
    void closeSocket();
    void sendOnly(const std::string& line);

    int sockfd = -1;           // socket of the request in progress, -1 between requests
    sockaddr_in serverAddr{};  // AF_INET; port and address in network order
    bool usable = false;       // host resolved and port valid
    int timeoutMs;
    Clock::time_point deadline;
    bool peerClosed = false;  // the last readn ended at end of stream
};

#endif
