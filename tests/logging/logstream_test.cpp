#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_fixture.h"
#include "logstream.h"

namespace {

using logtest::RecordingSink;

TEST(Logstream, MessageWithoutSinkIsDiscarded) {
    logstream log;
    log.level(200) << "lost" << std::endl;
    RecordingSink sink(0, 0, 1000);
    log.manage(&sink);
    EXPECT_EQ(sink.manages, 1);
    EXPECT_EQ(sink.getOwner(), &log);
    log.level(200) << "kept" << std::endl;
    EXPECT_EQ(sink.messages, (std::vector<std::string>{"kept\n"}));
    log.resetLogLists();
}

TEST(Logstream, LastAttachedSinkIsServedFirst) {
    logstream log;
    std::vector<std::string> order;
    RecordingSink a(0, 0, 1000), b(0, 0, 1000), c(0, 0, 1000);
    a.name = "a", b.name = "b", c.name = "c";
    a.order = b.order = c.order = &order;
    log.manage(&a);
    log.manage(&b);
    log.manage(&c);
    log.level(200) << "x" << std::endl;
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
    log.resetLogLists();
}

TEST(Logstream, LevelRangeBroadcastAndMasks) {
    struct Case {
        unsigned level;
        int flags;
        int mask;  // set after level(); -1 leaves it
        bool ignoreBroadcast;
        bool delivered;
    } cases[] = {
        {400, -1, -1, false, false},  // below the range
        {500, -1, -1, false, true},
        {599, -1, -1, false, true},
        {600, -1, -1, false, false},
        {LOG_BROADCAST_LEVEL, -1, -1, false, true},
        {LOG_BROADCAST_LEVEL, -1, -1, true, false},
        {500, 0, -1, false, false},  // debug flags 0: nothing goes out
        {500, 0x0f, 0x10, false, false},
        {500, 0x0f, 0x11, false, true},
        {LOG_BROADCAST_LEVEL, 0, -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " flags " << c.flags << " mask " << c.mask);
        logstream log;
        RecordingSink sink(0, 500, 599);
        sink.setIgnoreBroadcast(c.ignoreBroadcast);
        log.manage(&sink);
        log.setFlags(c.flags);
        log.level(c.level);
        if (c.mask != -1) log.setMask(c.mask);
        log << "m" << std::endl;
        EXPECT_EQ(sink.messages.size(), c.delivered ? 1u : 0u);
        log.resetLogLists();
    }
}

TEST(Logstream, DisabledSinkGetsNothing) {
    logstream log;
    RecordingSink sink(0, 0, 1000);
    log.manage(&sink);
    sink.setEnabled(0);
    log.level(200) << "x" << std::endl;
    log.level(LOG_BROADCAST_LEVEL) << "y" << std::endl;
    EXPECT_TRUE(sink.messages.empty());
    log.resetLogLists();
}

TEST(Logstream, LongMessagesArriveInPiecesOf4096) {
    struct Case {
        size_t chars;  // characters before endl
        bool endl;
        std::vector<size_t> pieces;
    } cases[] = {
        {4095, true, {4096}},     // with its newline the message is exactly 4096
        {4096, true, {4096, 1}},  // the newline is the 4097th character
        {4097, true, {4096, 2}},
        {4097, false, {4096}},  // the rest waits for the end of the message
        {8192, true, {4096, 4096, 1}},
        {10000, true, {4096, 4096, 1809}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chars);
        logstream log;
        RecordingSink sink(0, 0, 1000);
        log.manage(&sink);
        std::string text;
        for (size_t i = 0; i < c.chars; ++i) text += char('a' + i % 26);
        log.level(300) << text;
        if (c.endl) log << std::endl;
        ASSERT_EQ(sink.messages.size(), c.pieces.size());
        std::string joined;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(sink.messages[i].size(), c.pieces[i]) << i;
            EXPECT_EQ(sink.levels[i], 300u);
            joined += sink.messages[i];
        }
        EXPECT_EQ(joined, c.endl ? text + "\n" : text.substr(0, 4096));
        log.resetLogLists();  // flushes the waiting rest
        if (!c.endl) {
            EXPECT_EQ(sink.messages.back(), text.substr(4096));
        }
    }
}

TEST(Logstream, TextWithoutLevelKeepsThePreviousLevel) {
    logstream log;
    RecordingSink sink(0, 0, 1000);
    log.manage(&sink);
    EXPECT_EQ(log.getLevel(), 0u);
    log.level(400) << "first" << std::endl;
    log << "second" << std::endl;
    log.level(100) << "third" << std::flush;
    EXPECT_EQ(sink.levels, (std::vector<unsigned>{400, 400, 100}));
    EXPECT_EQ(sink.messages[2], "third");
    // An empty flush sends nothing.
    log << std::flush;
    EXPECT_EQ(sink.messages.size(), 3u);
    log.resetLogLists();
}

// With a base level (a serving process sets one for each datagram), a line that names its
// level does not pass it on: the plain lines after it go out at the base level, and the mask a
// line set is gone with it. A message longer than the area keeps its level in every piece.
// Without the base the level stays again.
TEST(Logstream, BaseLevelReturnsAfterEachLine) {
    logstream log;
    RecordingSink sink(0, 0, 1000);
    log.manage(&sink);
    log.setFlags(0x01);
    log.baseLevel(200);
    log << "plain" << std::endl;
    log.level(300) << "warning" << std::endl;
    log << "after the warning" << std::endl;
    log.level(100);
    log.setMask(0x02);
    log << "masked out" << std::endl;
    log << "after the masked line" << std::flush;
    log.level(400) << std::string(5000, 'x') << std::endl;
    log << "after the long line" << std::endl;
    EXPECT_EQ(sink.levels, (std::vector<unsigned>{200, 300, 200, 200, 400, 400, 200}));
    EXPECT_EQ(sink.messages[3], "after the masked line");
    log.noBaseLevel();
    log.level(300) << "warning" << std::endl;
    log << "kept" << std::endl;
    EXPECT_EQ(sink.levels.back(), 300u);
    log.resetLogLists();
}

TEST(Logstream, LevelWords) {
    struct Case {
        unsigned level;
        const char* word;
    } cases[] = {{100, "DIG"},
                 {200, "INF"},
                 {250, nullptr},
                 {300, "WRN"},
                 {400, "ERR"},
                 {500, "SER"},
                 {0, nullptr},
                 {600, nullptr},
                 {LOG_BROADCAST_LEVEL, "BRD"},
                 {LOG_BROADCAST_LEVEL - 1, nullptr}};
    logstream log;
    for (const Case& c : cases) {
        log.level(c.level);
        if (c.word)
            EXPECT_STREQ(log.getMsgLevel(), c.word) << c.level;
        else
            EXPECT_EQ(log.getMsgLevel(), nullptr) << c.level;
    }
}

TEST(Logstream, ResetDeletesOwnedSinksOnly) {
    int destroyed = 0;
    logstream log;
    auto* owned = new RecordingSink(1, 0, 1000, &destroyed);
    auto* ownedDetached = new RecordingSink(1, 0, 1000, &destroyed);
    RecordingSink kept(0, 0, 1000, &destroyed);
    log.manage(owned);
    log.manage(ownedDetached);
    log.manage(&kept);
    log.unmanage(ownedDetached);
    EXPECT_EQ(ownedDetached->unmanages, 1);
    EXPECT_EQ(log.rdbuf()->managedList().NumberOfElements(), 2u);
    EXPECT_EQ(log.rdbuf()->unmanagedList().NumberOfElements(), 1u);
    log.level(200) << "pending";  // flushed before the sinks go
    log.resetLogLists();
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(kept.messages, (std::vector<std::string>{"pending"}));
    EXPECT_EQ(log.rdbuf()->managedList().NumberOfElements(), 0u);
    EXPECT_EQ(log.rdbuf()->unmanagedList().NumberOfElements(), 0u);
    // Managing a detached sink takes it out of the detached list.
    log.manage(&kept);
    log.unmanage(&kept);
    log.manage(&kept);
    EXPECT_EQ(log.rdbuf()->managedList().NumberOfElements(), 1u);
    EXPECT_EQ(log.rdbuf()->unmanagedList().NumberOfElements(), 0u);
    log.resetLogLists();
    EXPECT_EQ(destroyed, 2);
}

TEST(Logstream, DestroyingTheStreamDeletesOwnedSinks) {
    int destroyed = 0;
    {
        logstream log;
        log.manage(new RecordingSink(1, 0, 1000, &destroyed));
        // An owned sink managed twice is deleted once.
        auto* twice = new RecordingSink(1, 0, 1000, &destroyed);
        log.manage(twice);
        log.manage(twice);
        log << "unfinished";
    }
    EXPECT_EQ(destroyed, 2);
}

TEST(Logstream, FirstStreamRegistersItself) {
    logstream log;
    EXPECT_EQ(logstream::isLogstreamIosDefined(), 1);
    EXPECT_GE(logstream::logstream_index, 0);
}

}  // namespace
