// Process titles: the text ps and /proc/PID/cmdline show for the process, written over the
// memory that held the command line and the environment.
#ifndef SERVER_SETPROCTITLE_H
#define SERVER_SETPROCTITLE_H

#include <cstddef>

// Moves the environment to the heap so that the argument and environment area can be reused.
// The first call in a process does the work; later calls change nothing. envp null: environ.
void initsetproctitle(int argc, char** argv, char** envp);

// Formats the title (at most 2047 characters), cuts it to the reusable area and writes it
// there; the rest of the area is cleared. Nothing happens before initsetproctitle.
void setproctitle(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with the title as it stands (length octets, at most 2047 taken): no formatting.
void setproctitletext(const char* title, size_t length);

// The number of octets a title may have in this process (0 before initsetproctitle).
int proctitlecapacity();

#endif
