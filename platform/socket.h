// Thin wrappers over a stream or datagram socket: nmSocket keeps the descriptor with its
// options and state flags, ClientSocket connects at construction, ServerSocket binds and
// listens at construction. Failures are returned (or shown by the state flags), never thrown;
// the few diagnostics go to standard output.
#ifndef PLATFORM_SOCKET_H
#define PLATFORM_SOCKET_H

#include <cstdint>

struct in_addr;

// The first IPv4 address of host (a name or dotted text), in network order; false when it has
// none or is null.
bool resolveIPv4(const char* host, in_addr* out);

class nmSocket {
public:
    // Buffer sizes above 0 set SO_SNDBUF and SO_RCVBUF; a linger flag of 0 makes the socket
    // close abortively (SO_LINGER on, time 0). A failed creation leaves handle() -1.
    nmSocket(int domain, int type, int bufferSize, int lingerFlag);
    // Duplicates the descriptor; the copy shares the connection and takes over its flags.
    nmSocket(const nmSocket& other);
    nmSocket& operator=(const nmSocket&) = delete;
    ~nmSocket();

    // AF_INET only. A time-out of -1 (or any negative one) connects blocking without a limit;
    // otherwise the socket turns non-blocking (and stays so) and the connect waits at most
    // timeoutMicroseconds. Gives 0, also when the time ran out with the socket not connected,
    // or -1; callers test is_connected().
    int connect(const char* host, int port, int timeoutMicroseconds);
    // Local domain: service is the path. AF_INET: host by name, port of the service for "tcp"
    // (stream) or "udp". 0 when connected, else -1.
    int connect(const char* host, const char* service);

    // Writes all n bytes; gives n, or the failing write's result (0 or -1). A full
    // non-blocking socket is waited on for writability and written again, as long as the
    // peer takes something within WRITEN_STALL_MS.
    int writen(const char* buf, int n);
    // Reads until n bytes arrived or end of stream; gives the bytes read or -1.
    int readn(char* buf, int n);
    int peek(char* buf, int n);

    int make_non_blocking();
    int make_blocking();

    // AF_INET: the service's port for "tcp" or "udp", any local address. Local domain: the
    // service is the path. 0 or -1.
    int bind(const char* service);
    int bind(int port);  // AF_INET only
    int listen(int backlog);
    // A new socket (owned by the caller) for the next connection; null on failure.
    nmSocket* accept();
    // For a connected socket: polls for reading without waiting; readable (data, end of
    // stream or error) clears the connected flag. Gives the poll's result, -1 when not
    // connected.
    int verifyConn();

    int is_blocking() const { return blocking; }
    int is_bound() const { return bound; }
    int is_listening() const { return listening; }
    int is_connected() const { return connected; }
    int handle() const { return descriptor; }
    // The errno of the last socket option (buffer sizes, linger, address reuse) that could not
    // be set, 0 while each took: the socket works without it.
    int optionError() const { return optionErrno; }

    // The longest writen waits for a full socket to take any byte.
    static constexpr int WRITEN_STALL_MS = 5000;

protected:
    int32_t domain;
    int32_t type;
    int32_t bufferSize;
    int32_t descriptor;
    int32_t blocking = 1;
    int32_t lingerFlag;
    int32_t bound = 0;
    int32_t listening = 0;
    int32_t connected = 0;
    unsigned char* address = nullptr;  // sockaddr_in or sockaddr_un, allocated on first need
    int32_t optionErrno = 0;

private:
    struct Adopt {};
    // Wraps an accepted descriptor.
    nmSocket(Adopt, int fd, int domain, int type, int bufferSize, int lingerFlag);
    unsigned addressSize() const;
    bool allocAddress();
    // Buffer sizes and linger after a connect, then connected 1.
    void markConnected();
    void applyLinger();
    void applyBufferSizes();

protected:
    // setsockopt at SOL_SOCKET; a failure is kept for optionError().
    bool setOption(int option, const void* value, unsigned length);
};

class ClientSocket : public nmSocket {
public:
    ClientSocket(const char* host, int port, int domain, int type, int bufferSize, int lingerFlag,
                 int timeoutMicroseconds);
    ClientSocket(const char* host, const char* service, int domain, int type, int bufferSize,
                 int lingerFlag);
};

class ServerSocket : public nmSocket {
public:
    // Listens only when the bind succeeded.
    ServerSocket(const char* service, int backlog, int domain, int type, int bufferSize,
                 int lingerFlag);
    // An AF_INET stream socket gets SO_REUSEADDR first. Port 0 takes a free port.
    ServerSocket(int port, int backlog, int domain, int type, int bufferSize, int lingerFlag);
};

#endif
