// The object model: creation, reuse, reference counts, disposal and the type descriptors.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ospa.h"
#include "ospa_internal.h"

namespace {

// These globals record calls to the destructor installed with ospa::setDestructor; SetUp clears
// them so each test counts only its own calls.
int destructorCalls = 0;
void* destroyedPayload = nullptr;
void countingDestructor(void* payload) {
    ++destructorCalls;
    destroyedPayload = payload;
}

std::vector<std::size_t> releasedSizes;
bool releasedAllZero = true;
// Installed as the release hook, this records the size of every released block and clears
// releasedAllZero if any octet is still non-zero, so a test can check that a block was wiped
// before release.
void recordRelease(const void* block, std::size_t size) {
    releasedSizes.push_back(size);
    const auto* p = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != 0) releasedAllZero = false;
}

class ObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        destructorCalls = 0;
        destroyedPayload = nullptr;
        releasedSizes.clear();
        releasedAllZero = true;
    }
    // Removing the hook keeps later tests from recording into these vectors.
    void TearDown() override { ospa::setReleaseHook(nullptr); }
};

TEST_F(ObjectTest, NewRecordsHeaderAndKeepsPayloadAligned) {
    int contextStandIn = 0;
    void* h = nullptr;
    // Given a handle pointer, Ospa_new stores the payload address in it and also returns it; the
    // header lives in front of the payload.
    void* p = Ospa_new(&h, &contextStandIn, Ospa_T_BLOB, 13);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h, p);
    // The payload keeps max_align_t alignment even with the header in front of it and an odd
    // capacity of 13.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    const ospa::ObjectHeader* hdr = ospa::headerOf(p);
    EXPECT_EQ(hdr->type, Ospa_T_BLOB);
    EXPECT_EQ(hdr->context, &contextStandIn) << "a full 64-bit pointer survives in the header";
    EXPECT_EQ(hdr->capacity, 13u);
    EXPECT_EQ(hdr->refCount, 1);
    EXPECT_EQ(hdr->destructor, nullptr);
    Ospa_dispose(&h);
    EXPECT_EQ(h, nullptr);

    // Without a handle pointer the caller holds the payload alone.
    void* loose = Ospa_new(nullptr, nullptr, Ospa_T_OBJECT, 0);
    ASSERT_NE(loose, nullptr);
    Ospa_dispose(&loose);
    EXPECT_EQ(loose, nullptr);
}

TEST_F(ObjectTest, DisposeWipesHeaderAndPayloadBeforeFreeing) {
    ospa::setReleaseHook(recordRelease);
    void* h = Ospa_new(nullptr, nullptr, Ospa_T_DES, 100);
    ASSERT_NE(h, nullptr);
    // Filling with 0xa5 means any octet left unwiped would clear releasedAllZero.
    std::memset(h, 0xa5, 100);
    Ospa_dispose(&h);
    ASSERT_EQ(releasedSizes.size(), 1u);
    // One block is released, sized header plus capacity: sizeof(ObjectHeader) + 100, so header and
    // payload share a single allocation.
    EXPECT_EQ(releasedSizes[0], sizeof(ospa::ObjectHeader) + 100);
    EXPECT_TRUE(releasedAllZero);
}

TEST_F(ObjectTest, SharedObjectSurvivesUntilTheLastReference) {
    void* h = Ospa_new(nullptr, nullptr, Ospa_T_BLOB, 8);
    ASSERT_NE(h, nullptr);
    ospa::setDestructor(h, countingDestructor);
    // Linking raises refCount to 2; the first dispose only drops it to 1, and the second runs the
    // destructor once and nulls the handle.
    ASSERT_EQ(Ospa_link(h), 0);
    void* second = h;
    Ospa_dispose(&h);
    EXPECT_EQ(h, second) << "references remain, the handle keeps its value";
    EXPECT_EQ(destructorCalls, 0);
    EXPECT_EQ(ospa::headerOf(second)->refCount, 1);
    Ospa_dispose(&second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(destructorCalls, 1);
}

TEST_F(ObjectTest, DisposeOfNullIsHarmless) {
    Ospa_dispose(nullptr);
    void* h = nullptr;
    Ospa_dispose(&h);
    EXPECT_EQ(h, nullptr);
    Ospa_illegalDispose();
}

TEST_F(ObjectTest, NewReusesAnUnsharedBlockThatFitsAfterRunningItsDestructor) {
    int ctx = 0;
    void* h = nullptr;
    void* p = Ospa_new(&h, &ctx, Ospa_T_BLOB, 64);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x3c, 64);
    ospa::setDestructor(p, countingDestructor);

    // The block is unshared and its capacity of 64 covers the requested 32, so the same address
    // comes back retyped, with capacity still 64: the recorded capacity is the block's, not the
    // latest request's.
    void* again = Ospa_new(&h, nullptr, Ospa_T_SHA, 32);
    EXPECT_EQ(again, p);
    EXPECT_EQ(h, p);
    EXPECT_EQ(destructorCalls, 1) << "the old object's resources are released";
    EXPECT_EQ(destroyedPayload, p);
    const ospa::ObjectHeader* hdr = ospa::headerOf(p);
    EXPECT_EQ(hdr->type, Ospa_T_SHA);
    EXPECT_EQ(hdr->context, &ctx) << "a null context keeps the existing one";
    EXPECT_EQ(hdr->capacity, 64u);
    EXPECT_EQ(hdr->refCount, 1);
    EXPECT_EQ(hdr->destructor, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(p)[63], 0x3c) << "payload left as it was";

    // Too small: a new block; the old one is released.
    ospa::setReleaseHook(recordRelease);
    // 65 exceeds the capacity of 64, so a new block is made and the old one released; the null
    // context still inherits the previous one.
    void* bigger = Ospa_new(&h, nullptr, Ospa_T_SHA, 65);
    ASSERT_NE(bigger, nullptr);
    EXPECT_EQ(h, bigger);
    EXPECT_EQ(releasedSizes.size(), 1u);
    EXPECT_EQ(ospa::headerOf(bigger)->context, &ctx);
    Ospa_dispose(&h);
}

TEST_F(ObjectTest, NewOnASharedHandleLeavesTheOtherReferenceAlive) {
    void* h = Ospa_new(nullptr, nullptr, Ospa_T_BLOB, 16);
    ASSERT_NE(h, nullptr);
    std::memset(h, 0x77, 16);
    ospa::setDestructor(h, countingDestructor);
    ASSERT_EQ(Ospa_link(h), 0);
    void* other = h;
    // With refCount 2 the block is neither reused nor destroyed: h's reference is dropped (other
    // falls to 1) and h gets a fresh block.
    void* fresh = Ospa_new(&h, nullptr, Ospa_T_BLOB, 16);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, other);
    EXPECT_EQ(destructorCalls, 0);
    EXPECT_EQ(static_cast<unsigned char*>(other)[15], 0x77);
    EXPECT_EQ(ospa::headerOf(other)->refCount, 1);
    Ospa_dispose(&h);
    Ospa_dispose(&other);
    EXPECT_EQ(destructorCalls, 1);
}

TEST_F(ObjectTest, NullObjectsAreRefused) {
    // The codes as the tests show them: object, hash and cipher calls return -4 for a null object,
    // while seed, random and setRandomParams return -5.
    EXPECT_EQ(Ospa_link(nullptr), -4);
    EXPECT_EQ(Ospa_getSize(nullptr), -4);
    EXPECT_EQ(Ospa_des(nullptr, 0, nullptr, nullptr, nullptr, 0), -4);
    EXPECT_EQ(Ospa_seed(nullptr, nullptr, 0), -5);
    EXPECT_EQ(Ospa_random(nullptr, nullptr, 0), -5);
    EXPECT_EQ(Ospa_setRandomParams(nullptr, 1, 1), -5);
    EXPECT_EQ(Ospa_newRng(nullptr, nullptr, 0, 0), -4);
    EXPECT_EQ(Ospa_getDefaultContext(nullptr), -4);
    EXPECT_EQ(Ospa_shaInit(nullptr, nullptr), -4);
}

TEST_F(ObjectTest, GetSizeByType) {
    struct Case {
        const Ospa_Type* type;
        int expected;
    } cases[] = {
        {Ospa_T_SHA, 64},
        {Ospa_T_SHA256, 64},
        {Ospa_T_MD5, 64},
        {Ospa_T_MD2, 16},
        {Ospa_T_RSA_PRIVATE_KEY, 1024},
        {Ospa_T_RSA_PUBLIC_KEY, 1024},
        {Ospa_T_DSA_PRIVATE_KEY, 1024},
        {Ospa_T_DSA_PUBLIC_KEY, 1024},
        {Ospa_T_DSA_PARAMS, 1024},
        {Ospa_T_DH_PRIVATE_KEY, 1024},
        {Ospa_T_DH_PUBLIC_KEY, 1024},
        {Ospa_T_DH_PARAMS, 1024},
        {Ospa_T_DES, -4},
        {Ospa_T_RNG, -4},
        {Ospa_T_SHA384, -4},
        {Ospa_T_RSA, -4},
        {Ospa_T_BLOB, -4},
    };
    // Each object holds the int32 1024 in its first four octets: key and parameter types report
    // that value, digest types report their fixed block size (64, or 16 for MD2), and the rest
    // return -4.
    for (const Case& c : cases) {
        void* h = Ospa_new(nullptr, nullptr, c.type, 8);
        ASSERT_NE(h, nullptr);
        const std::int32_t bits = 1024;
        // memcpy writes the int without relying on the payload's type or alignment.
        std::memcpy(h, &bits, sizeof bits);
        EXPECT_EQ(Ospa_getSize(h), c.expected);
        Ospa_dispose(&h);
    }
}

TEST_F(ObjectTest, TypeDescriptorsFormTheDeclaredTree) {
    EXPECT_EQ(Ospa_T_OBJECT->parent, nullptr);
    for (const Ospa_Type* t :
         {Ospa_T_SW_CONTEXT, Ospa_T_DES,    Ospa_T_RNG,  Ospa_T_SHA,  Ospa_T_SHA256, Ospa_T_SHA384,
          Ospa_T_SHA512,     Ospa_T_MD5,    Ospa_T_MD2,  Ospa_T_AES,  Ospa_T_RC2,    Ospa_T_RC4,
          Ospa_T_RC5W32,     Ospa_T_RC5W64, Ospa_T_KEY,  Ospa_T_CERT, Ospa_T_BLOB,   Ospa_T_RSA,
          Ospa_T_DSA,        Ospa_T_DH,     Ospa_T_TOKEN})
        EXPECT_EQ(t->parent, Ospa_T_OBJECT);
    EXPECT_EQ(Ospa_T_RSA_PRIVATE_KEY->parent, Ospa_T_RSA);
    EXPECT_EQ(Ospa_T_RSA_PUBLIC_KEY->parent, Ospa_T_RSA);
    EXPECT_EQ(Ospa_T_DSA_PARAMS->parent, Ospa_T_DSA);
    EXPECT_EQ(Ospa_T_DH_PARAMS->parent, Ospa_T_DH);
    EXPECT_EQ(Ospa_T_P12->parent, Ospa_T_TOKEN);
    // A type check is exact: a child is not its parent.
    void* h = Ospa_new(nullptr, nullptr, Ospa_T_RSA_PRIVATE_KEY, 4);
    // isA matches the type exactly, so an RSA private key is not accepted where Ospa_T_RSA is
    // asked for.
    EXPECT_FALSE(ospa::isA(h, Ospa_T_RSA));
    EXPECT_TRUE(ospa::isA(h, Ospa_T_RSA_PRIVATE_KEY));
    Ospa_dispose(&h);
}

}  // namespace
