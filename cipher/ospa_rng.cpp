// Software context and its random-number generator, seeded from the kernel's randomness and the
// jitter of the process clock, and mixed with SHA-1.
#include "ospa_internal.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

using std::int32_t;
using std::int64_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

std::clock_t realClock() { return std::clock(); }
std::time_t realTime(std::time_t* t) { return std::time(t); }

ssize_t realKernel(void* buf, std::size_t n) { return getrandom(buf, n, 0); }

ospa::ClockFn clockSource = realClock;
ospa::TimeFn timeSource = realTime;
ospa::KernelFn kernelSource = realKernel;

// XORs octets from the kernel into the whole state, so that no two processes start alike even
// when their clocks tick alike. Whatever the kernel cannot give is simply not added.
void addKernelRandomness(ospa::Rng* g) {
    uint8_t octets[sizeof g->state];
    std::size_t got = 0;
    while (got < sizeof octets) {
        const ssize_t n = kernelSource(octets + got, sizeof octets - got);
        if (n > 0)
            got += std::size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    for (std::size_t i = 0; i < got; ++i) g->state[i] ^= octets[i];
    explicit_bzero(octets, sizeof octets);
}

// T[i] = 1000 * log2(1 + i/64), rounded.
constexpr int16_t kLog2Frac[64] = {0,   22,  44,  66,  87,  109, 129, 150, 170, 190, 209, 229, 248,
                                   267, 285, 304, 322, 340, 358, 375, 392, 409, 426, 443, 459, 476,
                                   492, 508, 524, 539, 555, 570, 585, 600, 615, 629, 644, 658, 672,
                                   687, 700, 714, 728, 741, 755, 768, 781, 794, 807, 820, 833, 845,
                                   858, 870, 883, 895, 907, 919, 931, 943, 954, 966, 977, 989};

// XORs the SHA-1 digest of the data into target, digest octet i into target octet i mod m.
void mix(const uint8_t* data, std::size_t n, uint8_t* target, std::size_t m) {
    uint8_t digest[20];
    ospa::sha1(data, n, digest);
    for (std::size_t i = 0; i < 20; ++i) target[i % m] ^= digest[i];
    explicit_bzero(digest, sizeof digest);
}

// The 8 state octets that a gathering pass mixes into. The account can be -1 here (a reseed
// takes it below 1 before the pass adds to it), so the offset is taken without sign.
uint8_t* passTarget(ospa::Rng* g) { return g->state + static_cast<uint32_t>(g->entropy) % 32; }

// Counts the extra clock reads until the clock moves; false when the clock seems stuck or
// moves on every read for too long.
bool takeSample(uint32_t& c) {
    for (uint32_t attempt = 0; attempt < ospa::kMaxSpinCalls; ++attempt) {
        const std::clock_t start = clockSource();
        uint32_t count = 0;
        while (clockSource() == start)
            if (++count >= ospa::kMaxSpinCalls) return false;
        if (count > 0) {
            c = count;
            return true;
        }
    }
    return false;
}

bool isRng(const void* rng) { return ospa::isA(rng, Ospa_T_RNG); }

void destroyContext(void* payload) {
    auto* ctx = static_cast<ospa::SwContext*>(payload);
    Ospa_dispose(&ctx->rng);
}

}  // namespace

namespace ospa {

void setClockSource(ClockFn clockFn) { clockSource = clockFn != nullptr ? clockFn : realClock; }
void setTimeSource(TimeFn timeFn) { timeSource = timeFn != nullptr ? timeFn : realTime; }
void setKernelSource(KernelFn kernelFn) {
    kernelSource = kernelFn != nullptr ? kernelFn : realKernel;
}

int64_t log2Milli(uint64_t x) {
    if (x == 0) return 0;
    int64_t exponent = 6;
    while (x < 64) {
        x *= 2;
        --exponent;
    }
    while (x >= 128) {
        x /= 2;
        ++exponent;
    }
    return exponent * 1000 + kLog2Frac[x % 64];
}

bool updateSampleTarget(Rng* g, const uint32_t histogram[16], uint32_t n) {
    // In 64 bits: 96000 * n overflows 32 bits from n = 44740 on.
    const int64_t ln = log2Milli(n);
    int64_t estimate = 0;  // thousandths of a bit
    int filled = 0;
    for (int i = 0; i < 16; ++i) {
        if (histogram[i] == 0) continue;
        ++filled;
        estimate += int64_t(histogram[i]) * (ln - log2Milli(histogram[i]));
    }
    // Samples that all fall into one counter repeat one another and carry nothing; without
    // this the rounding of the table (n against the n - 1 counted samples) credits them.
    if (filled < 2) estimate = 0;
    uint64_t target = 0;
    if (estimate > 0) {
        target = uint64_t(96000) * n / uint64_t(estimate);
        if (target <= n) {
            g->sampleTarget = uint32_t(target);
            return true;
        }
    }
    const uint64_t next = estimate <= int64_t(n) ? uint64_t(n) + 32 : target + 3;
    g->sampleTarget = next > UINT32_MAX ? UINT32_MAX : uint32_t(next);
    return false;
}

void gatherPass(Rng* g) {
    if (g->sampleTarget == 0) g->sampleTarget = 64;
    uint32_t histogram[16] = {};
    uint8_t buffer[256] = {};
    int position = 255;
    bool secondNibble = false;
    uint32_t reference = 0;
    bool firstSample = true;
    uint32_t n = 0;
    uint32_t c = 0;
    // Only a pass whose samples the estimate found varied enough earns its credit; a stuck
    // clock, or one whose samples all repeat, is mixed in for what it is worth and credited
    // nothing.
    bool estimated = false;
    while (n < kMaxSamplesPerPass && takeSample(c)) {
        ++n;
        buffer[position] = uint8_t((buffer[position] << 4) | (c % 16));
        if (secondNibble) --position;
        secondNibble = !secondNibble;

        const uint32_t diff = c > reference ? c - reference : reference - c;
        if (diff != 1) reference = c;
        if (!firstSample) ++histogram[reference % 16];
        firstSample = false;

        if (position < 0) {
            mix(buffer, sizeof buffer, passTarget(g), 8);
            position = 255;
            firstSample = true;
        }

        if (n >= g->sampleTarget) {
            if (updateSampleTarget(g, histogram, n)) {
                estimated = true;
                break;
            }
            firstSample = true;
        }
    }
    if (estimated) g->entropy += 8;
    mix(buffer, sizeof buffer, passTarget(g), 8);
    explicit_bzero(buffer, sizeof buffer);
    explicit_bzero(histogram, sizeof histogram);
}

}  // namespace ospa

extern "C" int Ospa_newRng(void** rngHandle, void* context, int reseedInterval, int reseedPeriod) {
    if (rngHandle == nullptr || !ospa::isA(context, Ospa_T_SW_CONTEXT)) return OSPA_ERR_ARGUMENT;
    void* payload = Ospa_new(rngHandle, context, Ospa_T_RNG, sizeof(ospa::Rng));
    if (payload == nullptr) return OSPA_ERR_MEMORY;
    auto* g = static_cast<ospa::Rng*>(payload);
    std::memset(g, 0, sizeof *g);
    g->reseedInterval = reseedInterval < 0 ? 0 : reseedInterval;
    g->reseedPeriod = reseedPeriod < 0 ? 0 : reseedPeriod;
    return OSPA_OK;
}

extern "C" int Ospa_getDefaultContext(void** contextHandle) {
    if (contextHandle == nullptr) return OSPA_ERR_ARGUMENT;
    void* payload = Ospa_new(contextHandle, nullptr, Ospa_T_SW_CONTEXT, sizeof(ospa::SwContext));
    if (payload == nullptr) return OSPA_ERR_MEMORY;
    auto* ctx = static_cast<ospa::SwContext*>(payload);
    ctx->rng = nullptr;
    ospa::setDestructor(payload, destroyContext);
    int rc = Ospa_newRng(&ctx->rng, payload, 0, 0);
    if (rc != OSPA_OK) {
        Ospa_dispose(contextHandle);
        return rc;
    }
    Ospa_seed(ctx->rng, nullptr, 32);
    return OSPA_OK;
}

extern "C" int Ospa_seed(void* rng, const unsigned char* data, int length) {
    if (!isRng(rng)) return OSPA_ERR_TYPE;
    auto* g = static_cast<ospa::Rng*>(rng);
    if (data != nullptr) {
        for (int i = length - 1; i >= 0; --i) g->state[i % 52] ^= data[i];
    } else {
        if (length > 32) length = 32;
        g->seedTime = int64_t(timeSource(nullptr));
        addKernelRandomness(g);
        // As many passes as a clock that gives entropy needs, and no more when it gives none.
        const int64_t goal = int64_t(g->entropy) + length;
        for (int passes = 0; int64_t(g->entropy) < goal && passes < (length + 7) / 8; ++passes)
            ospa::gatherPass(g);
    }
    mix(g->state, 52, g->state + 32, 20);
    if (g->counter == 0) g->counter = 1;
    return OSPA_OK;
}

extern "C" int Ospa_random(void* rng, unsigned char* out, int length) {
    if (!isRng(rng)) return OSPA_ERR_TYPE;
    if (length < 0 || (length > 0 && out == nullptr)) return OSPA_ERR_ARGUMENT;
    auto* g = static_cast<ospa::Rng*>(rng);
    if (g->counter == 0) Ospa_seed(rng, nullptr, 32);
    for (int i = length - 1; i >= 0; --i) {
        ++g->counter;
        if (g->reseedInterval > 0 && g->counter % uint32_t(g->reseedInterval) == 0) {
            const int64_t now = int64_t(timeSource(nullptr));
            if (g->entropy > 0 || now - g->seedTime >= g->reseedPeriod) {
                --g->entropy;
                if (g->entropy < 1) {
                    addKernelRandomness(g);
                    ospa::gatherPass(g);
                    // A pass that earned nothing leaves no debt for later passes to repay, and
                    // is tried again a period later rather than at every interval.
                    if (g->entropy < 1) {
                        g->entropy = 0;
                        g->seedTime = now;
                    }
                }
            }
        }
        if (g->counter % 10 == 0) mix(g->state, 52, g->state + 32, 20);
        out[i] = g->state[32 + g->counter % 10];
    }
    return OSPA_OK;
}

extern "C" int Ospa_setRandomParams(void* rng, int reseedInterval, int reseedPeriod) {
    if (!isRng(rng)) return OSPA_ERR_TYPE;
    auto* g = static_cast<ospa::Rng*>(rng);
    if (reseedInterval >= 0) g->reseedInterval = reseedInterval;
    if (reseedPeriod >= 0) g->reseedPeriod = reseedPeriod;
    return OSPA_OK;
}

extern "C" unsigned char Ospa_nextRandomByte(void* rng) {
    unsigned char octet = 0;
    int rc = Ospa_random(rng, &octet, 1);
    if (rc < 0) return static_cast<unsigned char>(rc & 0xff);
    return octet;
}
