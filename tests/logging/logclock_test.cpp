#include <gtest/gtest.h>

#include <ctime>

#include "LogClock.h"
#include "log_fixture.h"

namespace {

using logtest::LogTest;

TEST_F(LogTest, TimeStampForms) {
    logclock::setNow([]() -> time_t { return 978310861 + 3600 * 9 + 5; });  // 2001-01-01 09:01:06
    EXPECT_STREQ(timeStamp(1), "01/01/2001 10:01:06");
    EXPECT_STREQ(timeStamp(2), "100106");
    EXPECT_STREQ(timeStamp(3), "20010101");
    EXPECT_STREQ(timeStamp(4), "20010101100106");
    EXPECT_STREQ(timeStamp(0), "20010101100106");  // unknown form: previous text
    EXPECT_STREQ(timeStamp(5), "20010101100106");
    logclock::setNow(logtest::fixedNow);
    EXPECT_STREQ(timeStamp(1), "03/15/2001 14:02:07");
}

}  // namespace
