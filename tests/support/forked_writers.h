// Several processes writing at once, for tests of what reaches a shared file or pipe.
#ifndef TESTS_SUPPORT_FORKED_WRITERS_H
#define TESTS_SUPPORT_FORKED_WRITERS_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <vector>

namespace testsupport {

// Runs write(k) for k = 0 .. n-1, each in its own forked process, all at once (their pids go
// to pids, in k order); waits for them all, each of which must end with 0.
template <class Write>
void runForkedWriters(int n, std::vector<pid_t>& pids, Write write) {
    std::cout.flush();
    std::fflush(nullptr);
    for (int k = 0; k < n; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            write(k);
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace testsupport

#endif
