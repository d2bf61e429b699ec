// The server manager of a datagram service: one UDP socket, bound before any serving process
// is forked, and an application handler called once for each datagram with a descriptor on
// which to answer.
//
//   int ServerRun(UDPServerMgr& server, UDPPacket& packet, int socket) {
//       sendto(socket, packet.GetData(), packet.GetLength(), MSG_NOSIGNAL,
//              (const sockaddr*)&packet.GetSender(), sizeof(sockaddr_in));
//       return 0;                                   // non-zero ends the serving process
//   }
#ifndef SERVER_UDPSERVERMGR_H
#define SERVER_UDPSERVERMGR_H

#include <netinet/in.h>
#include <sys/types.h>

#include "ServerMgr.h"

class UDPPacket {
public:
    static constexpr int MAX_DATAGRAM = 65535;

    UDPPacket() { Clear(); }
    void Clear();

    char* GetData() { return data; }
    const char* GetData() const { return data; }
    int GetLength() const { return length; }
    // The datagram's source (network order).
    const sockaddr_in& GetSender() const { return sender; }

    char data[MAX_DATAGRAM + 1];
    sockaddr_in sender;
    int length;
};

class UDPServerMgr;
using UDPPacketHandler = int (*)(UDPServerMgr& server, UDPPacket& packet, int socket);
using UDPServerHook = int (*)(UDPServerMgr& server);

class UDPServerMgr : public ServerMgrBase {
public:
    UDPServerMgr(const char* applicationName, const char* displayName, int port);
    ~UDPServerMgr() override;

    using ServerMgrBase::Run;
    // Stores the hooks (init and fini may be null) and runs the server.
    int Run(UDPPacketHandler handler, UDPServerHook init, UDPServerHook fini);
    // Called in a serving process after its server and catalogue logs were opened anew
    // (SIGHUP): the application's own logs.
    void SetLogReopenHook(UDPServerHook reopen) { reopen_ = reopen; }

    int InitializeConfiguration() override;
    int RunDemandForked() override;
    int BecomeADaemon() override;
    int StartServer() override;
    void CloseListener() override;
    // Binds the socket and, when asked for, starts a serving process once to see that it can.
    int PrepareToServe() override;
    // With trial on, PrepareToServe runs the init hook in a forked process that serves
    // nothing; its non-zero result stops the start (the data files, the store).
    void SetTrialStart(bool on) { trialStart_ = on; }
    // Called each time a serving process has waited STOP_LOOK_MS without a datagram.
    void SetIdleHook(UDPServerHook idle) { idle_ = idle; }
    // Answers the handler held back (until what they promise is on the disk): while mayWait
    // says some are held and may wait, the next datagram is taken only when one is queued; when
    // none is, before any blocking wait and before the process ends, release(socket) sends them.
    void SetAnswerHoldHooks(bool (*mayWait)(), void (*release)(int socket)) {
        mayWait_ = mayWait;
        release_ = release;
    }
    bool ReleasesHeldAnswers() const { return release_ != nullptr; }
    // The datagram being served was taken without a wait while answers were held, or with
    // another queued behind it: the load.
    bool TookQueued() const { return tookQueued_; }
    int TrialServe(const char* consequence, bool* warned) override;
    // In the trial process, or the single run (which serves nothing either): the init hook
    // then also fails on what would fail every request of a kind later.
    bool Checking() const { return inTrial_ || runMode_ == RunSingleMode; }

    // The socket is bound once: a reload cannot move it.
    std::vector<std::string> FixedKeys() const override;
    std::string StillServing() override;
    void ReopenHook() override;
    int CheckAddress() override;

    // Logs the failing call with errno's text; gives minus errno (never 0).
    int OSErr(const char* function);
    // A bound UDP socket, or minus errno. address null, "" or "INADDR_ANY": all addresses.
    int UDPListen(int port, const char* address);
    // Receive buffer asked for on the listening socket, in bytes.
    static constexpr int RECEIVE_BUFFER = 4 * 1024 * 1024;
    // How often a process blocked in UDPReceive without a time limit looks whether it was
    // asked to stop (the socket's receive timeout), in milliseconds.
    static constexpr int STOP_LOOK_MS = 500;
    // Octets received into packet; -EINTR when a signal ended the wait (or a stop request was
    // seen), -ETIMEDOUT after timeout seconds without a datagram (timeout 0: no limit), else
    // minus errno.
    int UDPReceive(UDPPacket& packet, int timeout);

    int GetPort() const { return port_; }
    // The port the socket is bound to (the system's pick for port 0), else "port".
    int BoundPort() const;
    int GetSocket() const { return socket_; }
    UDPPacket& GetPacket() { return packet_; }

private:
    // s with a larger receive buffer (possibly a fresh, unbound socket in place of s).
    int widenReceiveBuffer(int s);
    // Sets the receive timeout that bounds a blocking wait's blindness to a stop request.
    void boundBlockingWait(int s);
    int waitReadable(int timeoutSeconds, const struct timespec* deadline);
    // A datagram already queued (octets), -EAGAIN when none is, else as UDPReceive.
    int receiveQueued(UDPPacket& packet);
    // The next datagram of a serving process: see SetAnswerHoldHooks.
    int receiveNext(UDPPacket& packet);
    void releaseHeld(int socket) {
        if (release_) release_(socket);
    }
    // Binds "port" on "ip-address" into socket_; announce: log "Binding to" first.
    int Listen(bool announce);
    void AnnounceBinding(int port, const char* address);
    int BindSocket(int port, const char* address);

    int port_;
    int socket_ = -1;
    UDPPacket packet_;
    UDPPacketHandler handler_ = nullptr;
    UDPServerHook init_ = nullptr;
    UDPServerHook fini_ = nullptr;
    UDPServerHook reopen_ = nullptr;
    UDPServerHook idle_ = nullptr;
    bool (*mayWait_)() = nullptr;
    void (*release_)(int socket) = nullptr;
    bool tookQueued_ = false;
    bool trialStart_ = false;
    bool inTrial_ = false;
};

#endif
