#include "SharedState.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sharedstate {

void (*testHook)(Step) = nullptr;

namespace {

// The area's size is what its parts need with room to spare; pages never touched cost nothing.
constexpr size_t AREA_OCTETS = size_t(64) << 20;

struct Header {
    std::atomic<size_t> used;
    uint64_t key[2];
    std::atomic<uint32_t> generation[PROCESS_SLOTS];  // odd: the slot is in use
};

Header* area = nullptr;
Identity mine = 0;  // slot 0, generation 0: a process the supervisor did not fork
uint64_t ownKey[2] = {0, 0};
bool ownKeySet = false;
void (*hooks[8])(Identity) = {};

size_t roundUp(size_t n) { return (n + 63) & ~size_t(63); }

void fillRandom(void* out, size_t length) {
    auto* p = static_cast<unsigned char*>(out);
    size_t got = 0;
    while (got < length) {
        const ssize_t n = getrandom(p + got, length - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (errno != EINTR) {
            // No randomness from the kernel: the clock and the pid, which an outsider cannot
            // choose.
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            uint64_t mix = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 32) ^ uint64_t(getpid());
            for (; got < length; ++got, mix = mix * 6364136223846793005ULL + 1442695040888963407ULL)
                p[got] = static_cast<unsigned char>(mix >> 56);
        }
    }
}

const uint64_t* key() {
    if (area) return area->key;
    if (!ownKeySet) {
        fillRandom(ownKey, sizeof ownKey);
        ownKeySet = true;
    }
    return ownKey;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

void share() {
    if (area) return;
    void* memory = mmap(nullptr, AREA_OCTETS, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return;
    auto* h = static_cast<Header*>(memory);
    h->used.store(roundUp(sizeof(Header)), std::memory_order_relaxed);
    fillRandom(h->key, sizeof h->key);
    area = h;
}

bool shared() { return area != nullptr; }

void* part(size_t size) {
    size = roundUp(size);
    if (area) {
        const size_t at = area->used.fetch_add(size, std::memory_order_relaxed);
        if (at + size <= AREA_OCTETS) return reinterpret_cast<char*>(area) + at;
    }
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

bool SharedMutex::init() {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutex_init(&mutex_, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

SharedMutex::Got SharedMutex::lock(int waitMs) {
    int rc = pthread_mutex_trylock(&mutex_);
    if (rc == EBUSY) {
        if (waitMs < 0) {
            rc = pthread_mutex_lock(&mutex_);
        } else {
            timespec until{};
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_sec += waitMs / 1000;
            until.tv_nsec += long(waitMs % 1000) * 1000000L;
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000L;
            }
            do rc = pthread_mutex_clocklock(&mutex_, CLOCK_MONOTONIC, &until);
            while (rc == EINTR);
        }
    }
    if (rc == 0) return Got::Held;
    if (rc == ETIMEDOUT) return Got::TimedOut;
    if (rc == EOWNERDEAD) {
        if (pthread_mutex_consistent(&mutex_) == 0) return Got::Recovered;
        pthread_mutex_unlock(&mutex_);
    }
    return Got::Failed;
}

void SharedMutex::unlock() { pthread_mutex_unlock(&mutex_); }

unsigned openSlot() {
    if (!area) return 0;
    for (unsigned s = 1; s < PROCESS_SLOTS; ++s) {
        uint32_t g = area->generation[s].load(std::memory_order_relaxed);
        if ((g & 1) == 0 &&
            area->generation[s].compare_exchange_strong(g, g + 1, std::memory_order_acq_rel))
            return s;
    }
    return 0;
}

void adoptSlot(unsigned slot) {
    if (!area || slot == 0 || slot >= PROCESS_SLOTS) {
        mine = 0;
        return;
    }
    mine = (Identity(slot) << 32) | area->generation[slot].load(std::memory_order_acquire);
}

void closeSlot(unsigned slot) {
    if (!area || slot == 0 || slot >= PROCESS_SLOTS) return;
    const uint32_t g = area->generation[slot].load(std::memory_order_relaxed);
    if ((g & 1) == 0) return;
    const Identity dead = (Identity(slot) << 32) | g;
    area->generation[slot].store(g + 1, std::memory_order_release);
    for (auto* hook : hooks)
        if (hook) hook(dead);
}

Identity self() { return mine; }

bool alive(Identity who) {
    const unsigned slot = unsigned(who >> 32);
    if (slot == 0 || !area || slot >= PROCESS_SLOTS) return true;
    return area->generation[slot].load(std::memory_order_acquire) == uint32_t(who);
}

void onRelease(void (*hook)(Identity)) {
    for (auto& h : hooks) {
        if (h == hook) return;
        if (!h) {
            h = hook;
            return;
        }
    }
}

uint64_t randomKey() {
    uint64_t k = 0;
    fillRandom(&k, sizeof k);
    return k;
}

// SipHash-1-3 (the rounds hash tables use) under the area's key (or this process's own),
// with seed folded into the key.
uint64_t keyedHash(const void* data, size_t length, uint64_t seed) {
    const uint64_t* k = key();
    const uint64_t k0 = k[0] ^ seed, k1 = k[1];
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL,
             v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    const auto* p = static_cast<const unsigned char*>(data);
    size_t left = length;
    for (; left >= 8; left -= 8, p += 8) {
        uint64_t m;
        std::memcpy(&m, p, 8);
        v3 ^= m;
        sipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t last = uint64_t(length) << 56;
    for (size_t i = 0; i < left; ++i) last |= uint64_t(p[i]) << (8 * i);
    v3 ^= last;
    sipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) sipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace sharedstate
