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
// How many requests the window is sure to hold (about 1 090 a second). The table has four
// times as many entries, in sets of 32 by a keyed hash of the key, each set with its own lock;
// a new request takes the entry of its set that was taken longest ago. With that room a set
// overflows within the window about once in millions of windows at this rate.
constexpr size_t RECENT_ENTRIES = 65536;
// Octets kept for answers (each at most 4096, taking a multiple of 64), in one ring all
// processes write, oldest first over: a copy is answered again while less than this was
// answered after its original.
constexpr size_t RECENT_ANSWER_OCTETS = size_t(16) << 20;
// A request that a living serving process has held longer than this is taken as lost (the
// process is wedged); one whose process has died (see SharedState.h) is lost at once.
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
        New,         // process it; then answered() with the reply sent, if any
        InProgress,  // another process is serving the original now: drop the copy
        Answered,    // answered lately: answer() holds the reply to send again
    };

    RecentRequest() = default;
    ~RecentRequest();
    RecentRequest(const RecentRequest&) = delete;
    RecentRequest& operator=(const RecentRequest&) = delete;
    // The claim handed on (an answer held back until it may be sent): other holds none after.
    RecentRequest(RecentRequest&& other) noexcept;
    RecentRequest& operator=(RecentRequest&&) = delete;

    // Takes the datagram's key (a request of at least 20 octets) and starts fetching its part
    // of the table, so that other work hides the wait for memory. With content (16 octets of
    // its content, as for an Accounting-Request, whose retries differ in Identifier and
    // authenticator) the key is the sender and code with content instead.
    void prepare(const sockaddr_in& from, const char* datagram, size_t length,
                 const unsigned char* content = nullptr);
    // Looks the prepared datagram up and, when it is new, claims it for this process.
    Seen begin();
    // The reply sent for the claimed request (at most 4096 octets; a longer one is not kept).
    void answered(const char* reply, size_t length);

    const char* answer() const { return answer_; }
    size_t answerLength() const { return answerLength_; }

private:
    void release();

    uint8_t key_[24] = {};
    bool prepared_ = false;
    uint32_t set_ = 0;     // the set the key belongs to
    uint16_t tag_ = 0;     // the key's tag there
    uint32_t entry_ = 0;   // way + 1 of the claimed entry there; 0: none
    uint64_t ticket_ = 0;  // the claim's, unique among all claims
    char answer_[4096];
    size_t answerLength_ = 0;
};

#endif
