// Polling for a condition with a deadline.
#ifndef TESTS_SUPPORT_WAIT_FOR_H
#define TESTS_SUPPORT_WAIT_FOR_H

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls cond every step until it holds or timeout has passed; gives its last value.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(step);
    }
}

}  // namespace testsupport

#endif
