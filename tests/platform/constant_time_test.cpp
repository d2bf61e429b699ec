// The one comparison of secrets: every octet decides, and the lengths too.
#include <gtest/gtest.h>

#include <string>

#include "ConstantTime.h"

namespace {

struct Case {
    const char* name;
    std::string expected;
    std::string received;
    bool equal;
};

// A 16-octet value such as a digest, and copies of it with one octet changed.
const std::string kDigest("\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10", 16);

std::string changedAt(size_t i, char bit = 0x01) {
    std::string s = kDigest;
    s[i] = char(s[i] ^ bit);
    return s;
}

TEST(ConstantTimeEqual, EveryOctetAndTheLengthDecide) {
    const Case cases[] = {
        {"equal", kDigest, kDigest, true},
        {"first octet", kDigest, changedAt(0), false},
        {"middle octet", kDigest, changedAt(7), false},
        {"last octet", kDigest, changedAt(15), false},
        {"last octet, high bit only", kDigest, changedAt(15, char(0x80)), false},
        {"every octet", kDigest, std::string(16, '\0'), false},
        {"received shorter, a prefix", kDigest, kDigest.substr(0, 15), false},
        {"received longer, a prefix appended to", kDigest, kDigest + '\0', false},
        {"empty against a value", kDigest, "", false},
        {"a value against empty", "", kDigest, false},
        {"both empty", "", "", true},
        {"text, case differs", "Arctangent", "arctangent", false},
        {"text with a NUL inside", std::string("ab\0c", 4), std::string("ab\0d", 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(constantTimeEqual(c.expected.data(), c.expected.size(), c.received.data(),
                                    c.received.size()),
                  c.equal);
    }
}

// A difference anywhere in a long value is found, not only in its first octets.
TEST(ConstantTimeEqual, DifferenceAtAnyPositionOfALongValue) {
    std::string expected(253, 'x');
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = char(i * 7 + 3);
    for (size_t i = 0; i < expected.size(); ++i) {
        std::string received = expected;
        received[i] = char(received[i] + 1);
        ASSERT_FALSE(
            constantTimeEqual(expected.data(), expected.size(), received.data(), received.size()))
            << "position " << i;
    }
    EXPECT_TRUE(constantTimeEqual(expected.data(), expected.size(), std::string(expected).data(),
                                  expected.size()));
}

// Without the lengths being equal nothing of the expected value is read: a null pointer for it
// is never touched.
TEST(ConstantTimeEqual, LengthMismatchReadsNothingOfTheExpectedValue) {
    EXPECT_FALSE(constantTimeEqual(nullptr, 16, kDigest.data(), 15));
    EXPECT_FALSE(constantTimeEqual(nullptr, 0, kDigest.data(), kDigest.size()));
    EXPECT_TRUE(constantTimeEqual(nullptr, 0, nullptr, 0));
}

}  // namespace
