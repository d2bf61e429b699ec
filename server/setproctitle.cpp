#include "setproctitle.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {
char* titleStart = nullptr;  // argv[0] as the process was started
char* titleEnd = nullptr;    // one past the last NUL of the contiguous area
char** titleArgv = nullptr;
int titleArgc = 0;
bool titleReady = false;
size_t titleDirty = 0;  // octets that may hold text of earlier titles or the old area
char** volatile movedEnvironment = nullptr;  // kept for good; setenv may replace environ

char* heapCopy(const char* s) {
    size_t n = strlen(s) + 1;
    char* copy = new char[n];
    memcpy(copy, s, n);
    return copy;
}
}  // namespace

void initsetproctitle(int argc, char** argv, char** envp) {
    if (titleReady || argc < 1 || !argv || !argv[0]) return;
    if (!envp) envp = environ;

    // The area runs from argv[0] over every string that directly follows the one before it;
    // the first gap ends it, so nothing beyond the kernel's copy is ever overwritten.
    char* end = argv[0] + strlen(argv[0]) + 1;
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (argv[i] != end) break;
        end = argv[i] + strlen(argv[i]) + 1;
    }
    for (int i = 0; envp && envp[i]; ++i) {
        if (envp[i] != end) break;
        end = envp[i] + strlen(envp[i]) + 1;
    }

    // The environment moves to the heap before its old memory can be overwritten.
    size_t count = 0;
    while (environ && environ[count]) ++count;
    char** moved = new char*[count + 1];
    for (size_t i = 0; i < count; ++i) moved[i] = heapCopy(environ[i]);
    moved[count] = nullptr;
    movedEnvironment = moved;
    environ = moved;

    // The C library's own name of the program points into argv[0] as well.
    program_invocation_name = heapCopy(program_invocation_name);
    const char* slash = strrchr(program_invocation_name, '/');
    program_invocation_short_name = slash ? const_cast<char*>(slash + 1) : program_invocation_name;

    titleStart = argv[0];
    titleEnd = end;
    titleArgv = argv;
    titleArgc = argc;
    titleDirty = static_cast<size_t>(end - argv[0]);
    titleReady = true;
}

int proctitlecapacity() { return titleReady ? static_cast<int>(titleEnd - titleStart) - 1 : 0; }

void setproctitle(const char* format, ...) {
    if (!titleReady) return;
    int savedErrno = errno;  // callers log errno right after a title change
    char title[2048];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(title, sizeof title, format, ap);
    va_end(ap);
    if (n < 0) n = 0;
    setproctitletext(title, static_cast<size_t>(n));
    errno = savedErrno;
}

void setproctitletext(const char* title, size_t length) {
    if (!titleReady) return;
    size_t len = length < 2048 ? length : 2047;
    size_t room = static_cast<size_t>(proctitlecapacity());
    if (len > room) len = room;
    memcpy(titleStart, title, len);
    // Only what an earlier title (or the old command line) left behind needs clearing.
    if (titleDirty > len) memset(titleStart + len, 0, titleDirty - len);
    titleDirty = len + 1;
    if (titleArgc > 1) titleArgv[1] = nullptr;
}
