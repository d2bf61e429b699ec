// Shared pieces of the logging tests: a fixed clock and pid, a temporary directory, a sink
// that records what it receives, and whole-file reading.
#ifndef TESTS_LOGGING_LOG_FIXTURE_H
#define TESTS_LOGGING_LOG_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Log.h"
#include "LogClock.h"
#include "forked_writers.h"
#include "logstream.h"
#include "temp_dir.h"

namespace logtest {

// 15 March 2001, 14:02:07 UTC.
inline time_t fixedTime = 984664927;
inline time_t fixedNow() { return fixedTime; }
inline pid_t fixedPid() { return 4711; }

// Fixed clock and pid in UTC; a private temporary directory.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        fixedTime = 984664927;
        oldNow_ = logclock::setNow(fixedNow);
        oldPid_ = logclock::setPid(fixedPid);
    }
    void TearDown() override {
        logclock::setNow(oldNow_);
        logclock::setPid(oldPid_);
    }
    std::string path(const std::string& name) const { return tmp_.file(name); }

    testsupport::TempDir tmp_;

private:
    logclock::NowFn oldNow_ = nullptr;
    logclock::PidFn oldPid_ = nullptr;
};

using testsupport::readFile;

using testsupport::runForkedWriters;

// A sink that keeps every message it is given, with the level current at the time.
class RecordingSink : public Log {
public:
    RecordingSink(int owned, int minLevel, int maxLevel, int* destroyed = nullptr)
        : Log(owned, minLevel, maxLevel, nullptr, nullptr, nullptr), destroyed_(destroyed) {}
    ~RecordingSink() override {
        if (destroyed_) ++*destroyed_;
    }
    void open() override {}
    void close() override {}
    void manage() override { ++manages; }
    void unmanage() override { ++unmanages; }
    Log& dump(const char*, const int, const char*, const int) override { return *this; }
    void write() override {
        messages.emplace_back(messageText(), messageLength());
        levels.push_back(getOwner() ? getOwner()->getLevel() : 0);
        if (order) order->push_back(name);
    }

    std::vector<std::string> messages;
    std::vector<unsigned> levels;
    int manages = 0;
    int unmanages = 0;
    std::vector<std::string>* order = nullptr;
    std::string name;

private:
    int* destroyed_;
};

}  // namespace logtest

#endif
