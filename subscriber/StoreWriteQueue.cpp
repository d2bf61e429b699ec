/*
 * Keeps the one process-shared mutex that orders the daemon's SQLite writers. share() places it in
 * the shared region once, and take() and end() lock and unlock it. Both do nothing when no queue
 * was mapped.
 */
#include "StoreWriteQueue.h"

#include "SharedState.h"

namespace storewritequeue {
namespace {

sharedstate::SharedMutex* queue = nullptr;

}  // namespace

void share() {
    if (queue) return;
    sharedstate::share();
    if (!sharedstate::shared()) return;
    auto* mutex =
        static_cast<sharedstate::SharedMutex*>(sharedstate::part(sizeof(sharedstate::SharedMutex)));
    if (mutex && mutex->init()) queue = mutex;
}

Turn take(int waitMs) {
    if (!queue) return Turn::NotQueued;
    switch (queue->lock(waitMs)) {
    case sharedstate::SharedMutex::Got::Held:
    // A lock whose holder died is taken like a free one, since SQLite has already rolled that
    // holder's work back.
    case sharedstate::SharedMutex::Got::Recovered: return Turn::Taken;
    case sharedstate::SharedMutex::Got::TimedOut: return Turn::TimedOut;
    case sharedstate::SharedMutex::Got::Failed: break;
    }
    return Turn::NotQueued;
}

void end() {
    if (queue) queue->unlock();
}

}  // namespace storewritequeue
