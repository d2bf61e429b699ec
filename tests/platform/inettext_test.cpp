#include <gtest/gtest.h>

#include "InetText.h"

TEST(InetText, RoundTripKeepsOctetOrder) {
    uint32_t a = 0;
    ASSERT_TRUE(inet::ipv4FromText("192.0.2.7", a));
    EXPECT_EQ(a, 0xC0000207u);
    EXPECT_EQ(inet::ipv4ToText(a), "192.0.2.7");
    EXPECT_EQ(inet::ipv4ToText(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_EQ(inet::ipv4ToText(0), "0.0.0.0");
}

TEST(InetText, RejectsJunk) {
    for (const char* bad : {"", "192.0.2", "192.0.2.256", "192.0.2.7 ", "1.2.3.4.5", "0x7f.0.0.1",
                            "abc", "255.255.255.255.255"}) {
        uint32_t a = 42;
        EXPECT_FALSE(inet::ipv4FromText(bad, a)) << bad;
        EXPECT_EQ(a, 42u) << bad;
    }
    uint32_t a = 0;
    std::string withNul("1.2.3.4\0junk", 12);
    EXPECT_FALSE(inet::ipv4FromText(withNul, a));
}
