#include "HeldAnswers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>

#include "DurableCommits.h"
#include "RecentRequests.h"
#include "SharedState.h"

namespace heldanswers {
namespace {

struct Held {
    uint64_t ticket = 0;
    std::optional<RecentRequest> claim;
    sockaddr_in to{};
    uint32_t length = 0;
    char answer[4096];
};

// Made on first use: most processes never hold an answer.
std::array<Held, MAX_HELD>* slots = nullptr;
size_t count = 0;
int64_t oldestMs = 0;

}  // namespace

size_t held() { return count; }

bool mayWait() { return count > 0 && sharedstate::nowMs() - oldestMs < MAX_HOLD_MS; }

bool hold(uint64_t ticket, RecentRequest& recent, const char* answer, size_t length,
          const sockaddr_in& to, int socket, Sender send) {
    if (ticket == 0 || length == 0 || length > sizeof Held::answer) return false;
    if (!slots) slots = new (std::nothrow) std::array<Held, MAX_HELD>();
    if (!slots) return false;
    if (count == MAX_HELD) release(socket, send);
    Held& h = (*slots)[count];
    h.ticket = ticket;
    h.claim.emplace(std::move(recent));
    h.to = to;
    h.length = uint32_t(length);
    std::memcpy(h.answer, answer, length);
    if (count++ == 0) oldestMs = sharedstate::nowMs();
    return true;
}

bool release(int socket, Sender send) {
    if (count == 0) return true;
    uint64_t last = 0;
    for (size_t i = 0; i < count; ++i) last = std::max(last, (*slots)[i].ticket);
    const bool synced = durablecommits::sync(last);
    for (size_t i = 0; i < count; ++i) {
        Held& h = (*slots)[i];
        if (synced) {
            // Kept before it leaves: a copy sent the moment the NAS sees it gets it again.
            h.claim->answered(h.answer, h.length);
            send(socket, h.answer, h.length, h.to);
        }
        h.claim.reset();
    }
    count = 0;
    return synced;
}

}  // namespace heldanswers
