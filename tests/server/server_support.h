// Helpers of the server tests: the test daemon (this test program run again with
// RAD_TEST_DAEMON set), temporary directories, loopback UDP clients and /proc lookups.
#ifndef TESTS_SERVER_SUPPORT_H
#define TESTS_SERVER_SUPPORT_H

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "argv.h"
#include "free_port.h"
#include "suite_labels.h"
#include "temp_dir.h"
#include "text.h"
#include "wait_for.h"

namespace srvtest {

// argc/argv/envp of this process as main got them.
int mainArgc();
char** mainArgv();
char** mainEnvp();
// The test daemon's entry; gives its exit code.
int runTestDaemon(const char* mode, int argc, char** argv, char** envp);

// Checks that need a freshly started process (unit_test.cpp), run as the test daemon in
// modes "title", "servertitle" and "reload"; gives the exit code.
int processTitleCheck(const std::string& mode, int argc, char** argv, char** envp);

// Runs this program in a test-daemon mode with args and extra environment entries; its exit
// code, or -1 when it did not end normally within 20 seconds.
int runSelf(const std::string& mode, const std::vector<std::string>& args,
            const std::vector<std::string>& env);

using testsupport::Argv;
using testsupport::countOf;
using testsupport::freeUdpPort;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::writeFile;
bool fileExists(const std::string& path);

// 127.0.0.1 at port (0: any port).
sockaddr_in loopback(int port);
// The port the socket is bound to.
int boundPort(int s);
// Sends payload from socket s to port on 127.0.0.1; gives what sendto gives.
ssize_t sendToLoopback(int s, int port, const std::string& payload);

// Processes whose parent is pid, from /proc; the state letter of a process ('?' when gone).
std::vector<pid_t> childrenOf(pid_t pid);
char processState(pid_t pid);
// The first string of /proc/PID/cmdline (the process title).
std::string processTitle(pid_t pid);

// waitpid with a deadline; on timeout the process gets SIGKILL and false is given.
bool waitExit(pid_t pid, int* status, std::chrono::milliseconds timeout);

// The pid in the server log prefix ("testd [PID]:[") of the first line holding text; 0 when
// there is none.
pid_t writerOf(const std::string& log, const std::string& text);

// A started test daemon. Its processes are killed and reaped at destruction.
class Daemon {
public:
    // mode: the daemon's hooks; args: its command line after the common options (logOption
    // false: no -o, the log file then comes from the configuration file).
    // output: a descriptor for the daemon's standard output and error (-1: stdoutFile()).
    Daemon(const TempDir& dir, const std::string& mode, std::vector<std::string> args,
           std::vector<std::string> env = {}, bool logOption = true, int output = -1);
    ~Daemon();

    pid_t pid() const { return pid_; }  // the process started (supervisor or launcher)
    int port() const { return port_; }
    std::string logFile() const { return dir_.file("server.log"); }
    std::string pidFile() const { return dir_.file("testd.pid"); }
    std::string stdoutFile() const { return dir_.file("stdout.txt"); }
    std::string log() const { return readFile(logFile()); }
    // Waits until the log holds needle (count times); gives whether it did.
    bool waitLog(const std::string& needle, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // Waits until pid has n children in the title "testd-session: waiting for packet...".
    bool waitIdleChildren(pid_t supervisor, size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // Waits for the started process to end; its wait status.
    bool waitExit(int* status, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void also(pid_t group) { groups_.push_back(group); }

private:
    const TempDir& dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool reaped_ = false;
    std::vector<pid_t> groups_;
};

// Sends each payload from its own port-0 socket set (a few sockets, at most 32 outstanding)
// and collects the answers until all came or timeout passed: answer text -> times seen.
std::map<std::string, int> exchange(int port, const std::vector<std::string>& payloads,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
// One request, one answer (empty on timeout).
std::string ask(int port, const std::string& payload,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace srvtest

#endif
