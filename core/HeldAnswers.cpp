#include "HeldAnswers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "DurableCommits.h"
#include "RecentRequests.h"
#include "SharedState.h"

namespace heldanswers {
namespace {

struct Held {
    uint64_t ticket = 0;
    bool inBatch = false;
    std::optional<RecentRequest> claim;
    Done done;  // told whether the answer left
    sockaddr_in to{};
    uint32_t length = 0;
    char answer[4096];
};

// Made on first use: most processes never hold an answer.
std::array<Held, MAX_HELD>* slots = nullptr;
size_t count = 0;
int64_t oldestMs = 0;
// How many batches ended, and how the last one did.
uint64_t batchesEnded = 0;
bool lastCommitted = false;

}  // namespace

bool (*endBatch)() = nullptr;
bool (*syncTo)(uint64_t) = nullptr;

size_t held() { return count; }

bool mayWait() { return count > 0 && sharedstate::nowMs() - oldestMs < MAX_HOLD_MS; }

bool hold(uint64_t ticket, bool inBatch, RecentRequest& recent, const char* answer, size_t length,
          const sockaddr_in& to, int socket, Sender send, Done done) {
    if ((ticket == 0 && !inBatch) || length == 0 || length > sizeof Held::answer) return false;
    if (!slots) slots = new (std::nothrow) std::array<Held, MAX_HELD>();
    if (!slots) return false;
    if (count == MAX_HELD) {
        const uint64_t before = batchesEnded;
        release(socket, send);
        if (inBatch && batchesEnded != before) {
            // The release ended this answer's batch too.
            inBatch = false;
            if (!lastCommitted) {
                // Not recorded: not sent, and a copy is processed anew.
                RecentRequest dropped(std::move(recent));
                if (done) done(false);
                return true;
            }
            ticket = std::max(ticket, durablecommits::ticket(true));
        }
    }
    Held& h = (*slots)[count];
    h.ticket = ticket;
    h.inBatch = inBatch;
    h.claim.emplace(std::move(recent));
    h.done = std::move(done);
    h.to = to;
    h.length = uint32_t(length);
    std::memcpy(h.answer, answer, length);
    if (count++ == 0) oldestMs = sharedstate::nowMs();
    return true;
}

void batchEnded(bool committed) {
    ++batchesEnded;
    lastCommitted = committed;
    // Taken after the commit: the sync that covers it starts later.
    uint64_t after = 0;
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        Held& h = (*slots)[i];
        if (h.inBatch && !committed) {
            h.claim.reset();
            if (h.done) std::exchange(h.done, nullptr)(false);
            continue;
        }
        if (h.inBatch) {
            if (after == 0) after = durablecommits::ticket(true);
            h.ticket = std::max(h.ticket, after);
            h.inBatch = false;
        }
        if (kept != i) {
            Held& to = (*slots)[kept];
            to.ticket = h.ticket;
            to.inBatch = false;
            to.claim.reset();
            if (h.claim) to.claim.emplace(std::move(*h.claim));
            h.claim.reset();
            to.done = std::exchange(h.done, nullptr);
            to.to = h.to;
            to.length = h.length;
            std::memcpy(to.answer, h.answer, h.length);
        }
        ++kept;
    }
    count = kept;
}

bool release(int socket, Sender send) {
    if (count == 0) return true;
    bool batchWaits = false;
    for (size_t i = 0; i < count; ++i) batchWaits = batchWaits || (*slots)[i].inBatch;
    if (batchWaits && endBatch) endBatch();
    if (count == 0) return false;
    uint64_t last = 0;
    for (size_t i = 0; i < count; ++i) last = std::max(last, (*slots)[i].ticket);
    const bool synced = syncTo ? syncTo(last) : durablecommits::sync(last);
    for (size_t i = 0; i < count; ++i) {
        Held& h = (*slots)[i];
        // An answer whose batch was never committed is not sent.
        const bool sent = synced && !h.inBatch;
        if (sent) {
            // Kept before it leaves: a copy sent the moment the NAS sees it gets it again.
            h.claim->answered(h.answer, h.length);
            send(socket, h.answer, h.length, h.to);
        }
        h.claim.reset();
        if (h.done) std::exchange(h.done, nullptr)(sent);
    }
    count = 0;
    return synced;
}

}  // namespace heldanswers
