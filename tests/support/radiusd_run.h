// One run of the built radiusd to its end, with what it printed.
#ifndef TESTS_SUPPORT_RADIUSD_RUN_H
#define TESTS_SUPPORT_RADIUSD_RUN_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "argv.h"
#include "suite_labels.h"
#include "temp_dir.h"

namespace testsupport {

inline std::string radiusdPath() { return std::string(RAD_BINARY_DIR) + "/core/radiusd"; }

struct RadiusdRun {
    bool ended = false;  // by itself, before the deadline
    int status = -1;     // exit code; -1 when killed or ended by a signal
    std::string out, err;
    long maxRssKb = 0;
};

// Runs radiusd with the words in dir (its working directory, where stdout.txt and stderr.txt
// keep its output) and waits for its end; past timeout it is killed. env is set on top of this
// process's environment; the two master files default to /dev/null so that the machine's own
// files play no part.
inline RadiusdRun runRadiusd(const std::string& dir, const std::vector<std::string>& words,
                             std::map<std::string, std::string> env = {},
                             std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
    requireLabel("daemon");
    env.try_emplace("ZAD_MASTER_CF", "/dev/null");
    env.try_emplace("ZAD_MASTER_DEFAULTS", "/dev/null");
    const std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        Argv argv("radiusd", words);
        execv(radiusdPath().c_str(), argv.argv());
        _exit(127);
    }
    RadiusdRun run;
    if (pid < 0) return run;
    int status = 0;
    rusage usage{};
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!run.ended && std::chrono::steady_clock::now() < end) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid)
            run.ended = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!run.ended) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
    }
    run.status = run.ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.maxRssKb = usage.ru_maxrss;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

}  // namespace testsupport

#endif
