// Private layouts and helpers of the cipher library, shared by its sources and its tests.
#pragma once

#include "ospa.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/types.h>

namespace ospa {

using Destructor = void (*)(void* payload);

// Pointer-sized fields, padded so that the payload behind it keeps malloc's alignment.
struct alignas(alignof(std::max_align_t)) ObjectHeader {
    const Ospa_Type* type;
    void* context;
    std::size_t capacity;
    std::intptr_t refCount;
    Destructor destructor;
};

// Header of a payload, or null for a null payload.
ObjectHeader* headerOf(const void* payload);
// True when the object is non-null and its type is exactly `type`.
bool isA(const void* payload, const Ospa_Type* type);
void setDestructor(void* payload, Destructor destructor);

// Called with each block (header and payload, already wiped) just before it is freed; lets the
// tests check the wipe. Null restores the default (nothing).
using ReleaseHook = void (*)(const void* block, std::size_t size);
void setReleaseHook(ReleaseHook hook);

// Big-endian 32-bit words, as DES and SHA-1 read and write their blocks.
inline std::uint32_t loadBe(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

inline void storeBe(unsigned char* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// DES key payload: word 0 holds the key count n, then 32 subkey words per key.
constexpr unsigned desKeyWords(unsigned n) { return 32 * n + 1; }

struct SwContext {
    void* rng;  // handle of the context's generator
};

struct Rng {
    std::uint8_t state[52];  // octets 32..51 are the output pool
    std::uint32_t counter;
    std::int32_t reseedInterval;
    std::int64_t seedTime;
    std::int32_t reseedPeriod;
    std::uint32_t sampleTarget;
    std::int32_t entropy;
};

struct Sha {
    std::uint32_t h[5];
    std::uint64_t count;  // octets absorbed
};

// SHA-1 compression of one 64-octet block into the chaining words.
void sha1Block(std::uint32_t h[5], const std::uint8_t* block);
void sha1(const std::uint8_t* data, std::size_t length, std::uint8_t digest[20]);

// 1000 * log2(x) from a 64-entry table; 0 for x = 0.
std::int64_t log2Milli(std::uint64_t x);

// After n samples of a pass: estimates the entropy of the histogram and sets the generator's
// next sample target; true when at least 96 bits are estimated and the pass may end.
bool updateSampleTarget(Rng* rng, const std::uint32_t histogram[16], std::uint32_t n);

// One entropy-gathering pass into the generator (see ospa_rng.cpp).
void gatherPass(Rng* rng);

// Clock sources used by the gathering pass and the seed time; null restores clock()/time().
using ClockFn = std::clock_t (*)();
using TimeFn = std::time_t (*)(std::time_t*);
void setClockSource(ClockFn clockFn);
void setTimeSource(TimeFn timeFn);
// The kernel's randomness added when seeding (getrandom underneath): fills up to n octets,
// gives the count, or -1 with errno. Null restores getrandom.
using KernelFn = ssize_t (*)(void* buf, std::size_t n);
void setKernelSource(KernelFn kernelFn);

// Bounds that keep a gathering pass finite even with a stuck or erratic clock.
constexpr std::uint32_t kMaxSpinCalls = 1u << 20;       // clock() calls waiting for one tick
constexpr std::uint32_t kMaxSamplesPerPass = 1u << 16;  // samples in one pass

}  // namespace ospa
