// Answers held back until the commit they promise is on the disk (DurableCommits.h). A serving
// process does not wait out the sync of each request: it holds the answer with its ticket, goes
// on with the next datagram that is queued, and syncs (or waits for another process's sync) once
// none is, or once it holds too many or the oldest too long; then it sends every answer the
// sync covers. Under light load that is one request, one sync. The request's claim on the table
// of recent requests is held with its answer, and the answer enters the table only when it is
// sent: a copy coming meanwhile is dropped as one in progress, never answered earlier than the
// original. A process that dies holding answers sends none; its claims are freed, and the NAS's
// retransmission finds the request recorded and is answered after a sync of its own.
#ifndef CORE_HELD_ANSWERS_H
#define CORE_HELD_ANSWERS_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>

class RecentRequest;

namespace heldanswers {

// At most this many answers are held, the oldest at most this long.
constexpr size_t MAX_HELD = 64;
constexpr int MAX_HOLD_MS = 20;

using Sender = void (*)(int socket, const char* data, uint32_t length, const sockaddr_in& to);
// Told, once, whether a held answer was sent or dropped.
using Done = std::function<void(bool sent)>;

// Holds the answer (at most 4096 octets) until ticket is synced, and with inBatch until the
// store's open batch is committed too, taking over recent's claim; false when it cannot be
// held (then nothing was taken: send it now). Holding the last free place releases what is
// held first. done is told what became of it.
bool hold(uint64_t ticket, bool inBatch, RecentRequest& recent, const char* answer, size_t length,
          const sockaddr_in& to, int socket, Sender send, Done done = nullptr);
// How the store's batch ended: committed, its answers wait only for the sync of the commit;
// not, its answers are dropped and their claims freed (the NAS's retransmissions find nothing
// recorded and are processed again).
void batchEnded(bool committed);
// Commits the store's open batch (which tells batchEnded); set by the daemon.
extern bool (*endBatch)();
// Makes the commits up to ticket durable (true when they are); set by the daemon for a store
// of its own tickets, else the shared sync of the SQLite log.
extern bool (*syncTo)(uint64_t ticket);
// How many are held.
size_t held();
// Whether the held answers may wait for the next queued datagram (some held, none too long).
bool mayWait();
// Ends the open batch, syncs what the held answers promise and sends them; the answers of a
// batch that failed are not sent. When the sync failed, none is sent and
// their claims are freed (the NAS's retransmission is answered once a sync succeeds). False
// then.
bool release(int socket, Sender send);

}  // namespace heldanswers

#endif
