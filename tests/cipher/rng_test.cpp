// Software context, random-number generator and clock-jitter seeding.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "libcrypto_oracle.h"
#include "ospa.h"
#include "ospa_internal.h"
#include "test_util.h"

namespace {

// A clock whose value stays put for a pseudo-random 1..12 reads, then ticks: deterministic
// jitter.
std::uint32_t jitterSeed = 1;
std::clock_t jitterNow = 0;
std::uint32_t jitterLeft = 0;
long clockReads = 0;
std::clock_t jitterClock() {
    ++clockReads;
    if (jitterLeft == 0) {
        ++jitterNow;
        jitterSeed = jitterSeed * 1103515245u + 12345u;
        jitterLeft = 1 + (jitterSeed >> 16) % 12;
    }
    --jitterLeft;
    return jitterNow;
}
void resetJitter() {
    jitterSeed = 1;
    jitterNow = 0;
    jitterLeft = 0;
    clockReads = 0;
}

std::clock_t stuckClock() {
    ++clockReads;
    return 42;
}
std::clock_t racingClock() {
    ++clockReads;
    return std::clock_t(clockReads);
}
// Ticks on every fourth read: every sample counts 3, the same as the last.
std::clock_t steadyClock() {
    ++clockReads;
    return std::clock_t(clockReads / 4);
}
// A kernel that has nothing to give, so a test sees the clock's part alone.
ssize_t noKernel(void*, std::size_t) {
    errno = ENOSYS;
    return -1;
}
std::time_t fixedTime(std::time_t* t) {
    if (t != nullptr) *t = 1000000;
    return 1000000;
}

std::vector<std::size_t> released;
void recordRelease(const void*, std::size_t size) { released.push_back(size); }

class RngTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetJitter();
        released.clear();
        ospa::setClockSource(jitterClock);
        ospa::setTimeSource(fixedTime);
        ospa::setKernelSource(noKernel);
        // A bare software context, without the seeding of the default one.
        ASSERT_NE(Ospa_new(&context_, nullptr, Ospa_T_SW_CONTEXT, sizeof(ospa::SwContext)),
                  nullptr);
        static_cast<ospa::SwContext*>(context_)->rng = nullptr;
    }
    void TearDown() override {
        ospa::setClockSource(nullptr);
        ospa::setTimeSource(nullptr);
        ospa::setKernelSource(nullptr);
        ospa::setReleaseHook(nullptr);
        Ospa_dispose(&context_);
    }
    void* newRng(int interval = 0, int period = 0) {
        void* g = nullptr;
        EXPECT_EQ(Ospa_newRng(&g, context_, interval, period), 0);
        return g;
    }
    static ospa::Rng* state(void* g) { return static_cast<ospa::Rng*>(g); }

    void* context_ = nullptr;
};

TEST(Log2Milli, TableValues) {
    struct {
        std::uint64_t x;
        std::int64_t l;
    } cases[] = {{0, 0},      {1, 0},     {2, 1000},   {3, 1585},   {64, 6000},
                 {100, 6644}, {65, 6022}, {127, 6989}, {128, 7000}, {96000, 16539}};
    for (const auto& c : cases) EXPECT_EQ(ospa::log2Milli(c.x), c.l) << c.x;
}

TEST_F(RngTest, NewRngZeroesStateAndClampsNegativeParameters) {
    void* g = newRng(-3, -9);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(ospa::headerOf(g)->type, Ospa_T_RNG);
    EXPECT_EQ(ospa::headerOf(g)->context, context_);
    EXPECT_EQ(state(g)->reseedInterval, 0);
    EXPECT_EQ(state(g)->reseedPeriod, 0);
    EXPECT_EQ(state(g)->counter, 0u);
    for (unsigned char o : state(g)->state) EXPECT_EQ(o, 0);
    Ospa_dispose(&g);

    g = newRng(100, 3600);
    EXPECT_EQ(state(g)->reseedInterval, 100);
    EXPECT_EQ(state(g)->reseedPeriod, 3600);
    Ospa_dispose(&g);
}

TEST_F(RngTest, NewRngRefusesAnotherContextTypeAndCreatesNothing) {
    void* notContext = Ospa_new(nullptr, nullptr, Ospa_T_BLOB, 8);
    void* g = nullptr;
    EXPECT_EQ(Ospa_newRng(&g, notContext, 0, 0), -4);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(Ospa_newRng(&g, nullptr, 0, 0), -4);
    EXPECT_EQ(g, nullptr);
    Ospa_dispose(&notContext);
}

TEST_F(RngTest, SeedWithDataXorsCyclicallyThenMixesThePool) {
    const LibCrypto& ssl = LibCrypto::get();
    ASSERT_TRUE(ssl.ok());
    void* g = newRng();
    unsigned char data[60];
    for (int i = 0; i < 60; ++i) data[i] = static_cast<unsigned char>(0x10 + 7 * i);
    ASSERT_EQ(Ospa_seed(g, data, 60), 0);

    unsigned char expected[52];
    for (int i = 0; i < 52; ++i) expected[i] = data[i];
    for (int i = 52; i < 60; ++i) expected[i - 52] ^= data[i];  // octets 52..59 wrap to 0..7
    unsigned char digest[20];
    ssl.sha1(expected, 52, digest);
    for (int i = 0; i < 20; ++i) expected[32 + i] ^= digest[i];
    EXPECT_EQ(toHex(state(g)->state, 52), toHex(expected, 52));
    EXPECT_EQ(state(g)->counter, 1u);
    EXPECT_EQ(state(g)->entropy, 0) << "data seeding gathers nothing";
    EXPECT_EQ(clockReads, 0);
    Ospa_dispose(&g);
}

TEST_F(RngTest, SeedWithoutDataRunsFourPassesAndCapsTheLengthAt32) {
    void* a = newRng();
    ASSERT_EQ(Ospa_seed(a, nullptr, 32), 0);
    EXPECT_EQ(state(a)->entropy, 32) << "four passes of 8";
    EXPECT_EQ(state(a)->seedTime, 1000000);
    EXPECT_EQ(state(a)->counter, 1u);
    EXPECT_GT(clockReads, 0);

    resetJitter();
    void* b = newRng();
    ASSERT_EQ(Ospa_seed(b, nullptr, 100), 0);
    EXPECT_EQ(state(b)->entropy, 32);
    EXPECT_EQ(toHex(state(b)->state, 52), toHex(state(a)->state, 52))
        << "same clock, same passes, same state";
    EXPECT_EQ(state(b)->sampleTarget, state(a)->sampleTarget);

    bool anyNonZero = false;
    for (unsigned char o : state(a)->state) anyNonZero |= o != 0;
    EXPECT_TRUE(anyNonZero);
    Ospa_dispose(&a);
    Ospa_dispose(&b);
}

TEST_F(RngTest, GatheringEndsWithAStuckOrRacingClock) {
    for (ospa::ClockFn clock : {stuckClock, racingClock}) {
        ospa::setClockSource(clock);
        clockReads = 0;
        void* g = newRng();
        ASSERT_EQ(Ospa_seed(g, nullptr, 32), 0);
        EXPECT_EQ(state(g)->entropy, 0) << "a clock that gives no samples earns no credit";
        EXPECT_LT(clockReads, 4L * 2 * (long(ospa::kMaxSpinCalls) + 1));
        Ospa_dispose(&g);
    }
}

TEST_F(RngTest, SampleTargetFromTheEntropyEstimate) {
    void* g = newRng();
    ospa::Rng* r = state(g);
    auto L = ospa::log2Milli;

    // 60000 samples spread evenly: 4 bits each, far beyond 96 bits. 96000 * 60000 does not fit
    // in 32 bits.
    std::uint32_t even[16];
    for (auto& h : even) h = 3750;
    const std::int64_t e = 16 * 3750 * (L(60000) - L(3750));
    EXPECT_TRUE(ospa::updateSampleTarget(r, even, 60000));
    EXPECT_EQ(r->sampleTarget, std::uint32_t(std::uint64_t(96000) * 60000 / e));
    EXPECT_EQ(r->sampleTarget, 24u);

    // All samples alike: no entropy, ask for 32 more.
    std::uint32_t flat[16] = {64};
    EXPECT_FALSE(ospa::updateSampleTarget(r, flat, 64));
    EXPECT_EQ(r->sampleTarget, 96u);

    // Some entropy, not yet 96 bits: the projected count plus 3.
    std::uint32_t two[16] = {32, 32};  // 64 bits over 64 samples
    EXPECT_FALSE(ospa::updateSampleTarget(r, two, 64));
    EXPECT_EQ(r->sampleTarget, 96000u * 64 / 64000 + 3);
    Ospa_dispose(&g);
}

TEST_F(RngTest, PassWithNegativeAccountMixesInsideTheState) {
    // A reseed can leave the account at -1 before a pass; the buffer-full mix must still land
    // inside the state, not in the object header in front of it.
    void* g = newRng();
    ospa::Rng* r = state(g);
    r->entropy = -1;
    r->sampleTarget = 5000;  // enough samples to fill the 256-octet buffer several times
    const ospa::ObjectHeader before = *ospa::headerOf(g);
    ospa::gatherPass(r);
    const ospa::ObjectHeader* after = ospa::headerOf(g);
    EXPECT_EQ(after->type, before.type);
    EXPECT_EQ(after->context, before.context);
    EXPECT_EQ(after->capacity, before.capacity);
    EXPECT_EQ(after->refCount, before.refCount);
    EXPECT_EQ(r->entropy, 7);
    for (int i = 0; i < 52; ++i) {
        const bool touched = (i >= 31 && i < 39) || (i >= 7 && i < 15);
        if (!touched) {
            EXPECT_EQ(r->state[i], 0) << "octet " << i;
        }
    }
    Ospa_dispose(&g);
}

TEST_F(RngTest, RandomSeedsFirstAndProducesFromLastToFirst) {
    void* a = newRng();
    unsigned char out[3];
    ASSERT_EQ(Ospa_random(a, out, 3), 0);
    EXPECT_EQ(state(a)->entropy, 32) << "an unseeded generator seeds itself";
    EXPECT_EQ(state(a)->counter, 4u);

    resetJitter();
    void* b = newRng();
    const unsigned char b0 = Ospa_nextRandomByte(b);
    const unsigned char b1 = Ospa_nextRandomByte(b);
    const unsigned char b2 = Ospa_nextRandomByte(b);
    EXPECT_EQ(out[2], b0);
    EXPECT_EQ(out[1], b1);
    EXPECT_EQ(out[0], b2);
    Ospa_dispose(&a);
    Ospa_dispose(&b);
}

TEST_F(RngTest, OutputOctetsComeFromThePoolRefreshedEveryTenth) {
    const LibCrypto& ssl = LibCrypto::get();
    ASSERT_TRUE(ssl.ok());
    void* g = newRng();
    const unsigned char seed[4] = {1, 2, 3, 4};
    ASSERT_EQ(Ospa_seed(g, seed, 4), 0);
    ospa::Rng* r = state(g);
    unsigned char snapshot[52];
    std::memcpy(snapshot, r->state, 52);

    unsigned char out[8];
    ASSERT_EQ(Ospa_random(g, out, 8), 0);  // counters 2..9, no refresh
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[7 - i], snapshot[32 + 2 + i]) << i;

    unsigned char tenth;
    ASSERT_EQ(Ospa_random(g, &tenth, 1), 0);  // counter 10 refreshes the pool
    unsigned char digest[20];
    ssl.sha1(snapshot, 52, digest);
    EXPECT_EQ(tenth, snapshot[32] ^ digest[0]);
    Ospa_dispose(&g);
}

TEST_F(RngTest, ReseedIntervalDrawsOnTheEntropyAccount) {
    void* g = newRng(5, 0);
    const unsigned char seed[1] = {9};
    ASSERT_EQ(Ospa_seed(g, seed, 1), 0);  // counter 1, account 0, seed time 0
    unsigned char out[4];
    ASSERT_EQ(Ospa_random(g, out, 4), 0);  // counter 5: period 0 has passed, account -1, pass
    EXPECT_EQ(state(g)->entropy, 7);
    ASSERT_EQ(Ospa_random(g, out, 4), 0);
    ASSERT_EQ(Ospa_random(g, out, 1), 0);  // counter 10: account positive, drawn to 6
    EXPECT_EQ(state(g)->entropy, 6);

    // A period that has not passed and an empty account: no reseed.
    ASSERT_EQ(Ospa_setRandomParams(g, -1, 3600), 0);
    EXPECT_EQ(state(g)->reseedInterval, 5);
    EXPECT_EQ(state(g)->reseedPeriod, 3600);
    state(g)->entropy = 0;
    state(g)->seedTime = 1000000;
    const long reads = clockReads;
    unsigned char more[20];
    ASSERT_EQ(Ospa_random(g, more, 20), 0);
    EXPECT_EQ(state(g)->entropy, 0);
    EXPECT_EQ(clockReads, reads);
    Ospa_dispose(&g);
}

// Reseeds while the clock gives nothing: the account stays at 0, so one good pass later
// fills it again, and a period has to pass before the next attempt.
TEST_F(RngTest, ReseedThatEarnsNothingLeavesNoDebt) {
    ospa::setClockSource(stuckClock);
    void* g = newRng(1, 0);  // a reseed check on every octet, the period always passed
    const unsigned char seed[1] = {9};
    ASSERT_EQ(Ospa_seed(g, seed, 1), 0);
    unsigned char out[16];
    ASSERT_EQ(Ospa_random(g, out, sizeof out), 0);
    EXPECT_EQ(state(g)->entropy, 0) << "sixteen passes that earned nothing";
    ospa::setClockSource(jitterClock);
    ASSERT_EQ(Ospa_random(g, out, 1), 0);
    EXPECT_EQ(state(g)->entropy, 7) << "the first good pass is credited in full";

    // With a period: a failed reseed waits for the next period, not the next interval.
    ospa::setClockSource(stuckClock);
    ASSERT_EQ(Ospa_setRandomParams(g, 1, 3600), 0);
    state(g)->entropy = 0;
    state(g)->seedTime = 0;
    clockReads = 0;
    ASSERT_EQ(Ospa_random(g, out, 1), 0);
    EXPECT_GT(clockReads, 0) << "the period had passed: one pass";
    EXPECT_EQ(state(g)->seedTime, 1000000);
    const long reads = clockReads;
    ASSERT_EQ(Ospa_random(g, out, sizeof out), 0);
    EXPECT_EQ(clockReads, reads) << "no pass again within the period";
    EXPECT_EQ(state(g)->entropy, 0);
    Ospa_dispose(&g);
}

TEST_F(RngTest, GeneratorOperationsRefuseOtherObjects) {
    void* notRng = Ospa_new(nullptr, nullptr, Ospa_T_SHA, 100);
    unsigned char out[4];
    EXPECT_EQ(Ospa_seed(notRng, out, 4), -5);
    EXPECT_EQ(Ospa_random(notRng, out, 4), -5);
    EXPECT_EQ(Ospa_setRandomParams(notRng, 1, 1), -5);
    EXPECT_EQ(Ospa_nextRandomByte(notRng), 0xfb) << "low octet of -5";
    Ospa_dispose(&notRng);

    void* g = newRng();
    EXPECT_EQ(Ospa_random(g, nullptr, 4), -4);
    EXPECT_EQ(Ospa_random(g, out, -1), -4);
    EXPECT_EQ(Ospa_random(g, nullptr, 0), 0);
    Ospa_dispose(&g);
}

// The first octets drawn from a new default context, as hex ("" when it could not be made).
std::string firstDraw(size_t octets = 16) {
    void* ctx = nullptr;
    if (Ospa_getDefaultContext(&ctx) != 0) return "";
    std::vector<unsigned char> out(octets);
    const int rc = Ospa_random(static_cast<ospa::SwContext*>(ctx)->rng, out.data(), int(octets));
    Ospa_dispose(&ctx);
    return rc == 0 ? toHex(out.data(), octets) : "";
}

// The same, drawn in a fresh child process after prepare() ran there; on failure a text
// saying what failed, which the caller's length check shows.
std::string drawInChild(const std::function<void()>& prepare, size_t octets) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        prepare();
        const std::string hex = firstDraw(octets);
        _exit(!hex.empty() && write(fds[1], hex.data(), hex.size()) == ssize_t(hex.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string hex;
    char buf[64];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) hex.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? hex : "child failed";
}

TEST(DefaultContext, SeedsFromTheRealClockAndDisposesItsGenerator) {
    void* ctx = nullptr;
    ASSERT_EQ(Ospa_getDefaultContext(&ctx), 0);
    ASSERT_TRUE(ospa::isA(ctx, Ospa_T_SW_CONTEXT));
    void* g = static_cast<ospa::SwContext*>(ctx)->rng;
    ASSERT_TRUE(ospa::isA(g, Ospa_T_RNG));
    EXPECT_EQ(ospa::headerOf(g)->context, ctx);
    const auto* r = static_cast<ospa::Rng*>(g);
    EXPECT_EQ(r->counter, 1u);
    // The real clock earns what its samples vary by, at most a full seeding's 32 (the kernel's
    // randomness is mixed in whatever it earns); the crediting is pinned with test clocks.
    EXPECT_GE(r->entropy, 0);
    EXPECT_LE(r->entropy, 32);
    EXPECT_EQ(r->entropy % 8, 0) << "whole passes only";
    EXPECT_EQ(r->reseedInterval, 0);

    // A second default context into the same handle releases the first generator (the
    // sanitizer build reports a leak otherwise).
    released.clear();
    ospa::setReleaseHook(recordRelease);
    ASSERT_EQ(Ospa_getDefaultContext(&ctx), 0);
    EXPECT_EQ(released.size(), 1u) << "old generator released, context block reused";
    released.clear();
    Ospa_dispose(&ctx);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(released.size(), 2u) << "context and generator";
    ospa::setReleaseHook(nullptr);

    unsigned char a[16], b[16];
    ASSERT_EQ(Ospa_getDefaultContext(&ctx), 0);
    void* rng = static_cast<ospa::SwContext*>(ctx)->rng;
    ASSERT_EQ(Ospa_random(rng, a, 16), 0);
    ASSERT_EQ(Ospa_random(rng, b, 16), 0);
    EXPECT_NE(toHex(a, 16), toHex(b, 16));
    Ospa_dispose(&ctx);

    // Two generators, in one process or in two, start from different states.
    const std::string one = firstDraw(), two = firstDraw();
    ASSERT_EQ(one.size(), 32u);
    EXPECT_NE(one, two) << "two default contexts of one process";
    const std::string child1 = drawInChild([] {}, 16), child2 = drawInChild([] {}, 16);
    ASSERT_EQ(child1.size(), 32u);
    ASSERT_EQ(child2.size(), 32u);
    EXPECT_NE(child1, child2) << "the default contexts of two processes";
}

TEST_F(RngTest, PassesCreditOnlySamplesThatVary) {
    struct Case {
        const char* name;
        ospa::ClockFn clock;
        std::int32_t credit;
    } cases[] = {
        {"stuck", stuckClock, 0},
        {"racing", racingClock, 0},
        {"steady", steadyClock, 0},
        {"jitter", jitterClock, 8},
    };
    for (const Case& c : cases) {
        resetJitter();
        ospa::setClockSource(c.clock);
        void* g = newRng();
        ospa::gatherPass(state(g));
        EXPECT_EQ(state(g)->entropy, c.credit) << c.name;
        bool mixed = false;
        for (unsigned char o : state(g)->state) mixed |= o != 0;
        EXPECT_TRUE(mixed) << c.name << ": the pass is mixed in all the same";

        // Seeding runs the passes a good clock would need, and stops there.
        void* h = newRng();
        ASSERT_EQ(Ospa_seed(h, nullptr, 32), 0);
        EXPECT_EQ(state(h)->entropy, 4 * c.credit) << c.name;
        EXPECT_EQ(state(h)->counter, 1u) << c.name;
        Ospa_dispose(&g);
        Ospa_dispose(&h);
    }

    // All samples in one counter (two fewer than n, as the first-sample rule leaves them):
    // the rounding of L alone would make that 96 bits.
    void* g = newRng();
    std::uint32_t one[16] = {};
    one[3] = 65534;
    EXPECT_FALSE(ospa::updateSampleTarget(state(g), one, 65536));
    EXPECT_EQ(state(g)->sampleTarget, 65536u + 32);
    Ospa_dispose(&g);
}

// The first 8 octets of a default context made in a fresh child process whose clock is stuck.
std::string childDraw(ospa::KernelFn kernel) {
    return drawInChild(
        [kernel] {
            ospa::setClockSource(stuckClock);
            ospa::setKernelSource(kernel);
        },
        8);
}

// Two processes whose clocks tell them nothing still draw different octets: the kernel's
// randomness is in the pool. Without it they would draw the same.
TEST(DefaultContext, TwoProcessesDrawDifferentOctets) {
    const std::string a = childDraw(nullptr);
    const std::string b = childDraw(nullptr);
    ASSERT_EQ(a.size(), 16u) << a;
    ASSERT_EQ(b.size(), 16u) << b;
    EXPECT_NE(a, b);

    const std::string clockOnlyA = childDraw(noKernel);
    const std::string clockOnlyB = childDraw(noKernel);
    ASSERT_EQ(clockOnlyA.size(), 16u) << clockOnlyA;
    EXPECT_EQ(clockOnlyA, clockOnlyB) << "the clock alone gives nothing to tell them apart";
}

}  // namespace
