// Recent requests and their answers, so that a NAS's retransmission of a request (the identical
// datagram: same source address and port, code, Identifier and Request Authenticator) gets the
// answer the original got and records nothing a second time (RFC 5080 section 2.2.2). The table
// lives in memory the supervisor shares with every serving process, so whichever process
// receives the copy knows the original; it outlives a reload, not a restart.
#ifndef CORE_RECENT_REQUESTS_H
#define CORE_RECENT_REQUESTS_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// How long an answer is kept for a retransmission: NAS retry spans are 30 s and more.
constexpr int RECENT_WINDOW_SECONDS = 60;
// How many requests the table holds; beyond that the oldest entry is reused first.
constexpr size_t RECENT_ENTRIES = 65536;
// Octets kept for answers (each at most 4096), reused oldest first as well.
constexpr size_t RECENT_ANSWER_OCTETS = size_t(16) << 20;
// A request that a living serving process has held longer than this is taken as lost (the
// process is wedged); one whose process has died is lost at once.
constexpr int RECENT_IN_PROGRESS_SECONDS = 30;

// Puts the table into memory shared with the processes forked after this call. Without it
// each process knows only the requests it served itself.
void shareRecentRequests();

// One datagram's claim on the table, from its arrival to its answer. A claim that ends
// without answered() (the request was forwarded, dropped, or not answered because it could not
// be recorded) leaves no entry: a retransmission is then processed in full again.
class RecentRequest {
public:
    enum class Seen {
        New,          // process it; then answered() with the reply sent, if any
        InProgress,   // another process is serving the original now: drop the copy
        Answered,     // answered lately: answer() holds the reply to send again
    };

    RecentRequest() = default;
    ~RecentRequest();
    RecentRequest(const RecentRequest&) = delete;
    RecentRequest& operator=(const RecentRequest&) = delete;

    // Looks the datagram (a request of a known client, at least 20 octets) up and, when it is
    // new, claims it for this process.
    Seen begin(const sockaddr_in& from, const char* datagram, size_t length);
    // The reply sent for the claimed request (at most 4096 octets; a longer one is not kept).
    void answered(const char* reply, size_t length);

    const char* answer() const { return answer_; }
    size_t answerLength() const { return answerLength_; }

private:
    void release();

    uint8_t key_[24] = {};
    uint32_t entry_ = 0;        // index + 1 of the claimed entry; 0: none
    uint32_t generation_ = 0;   // the claim's, to tell a reused entry
    char answer_[4096];
    size_t answerLength_ = 0;
};

#endif
