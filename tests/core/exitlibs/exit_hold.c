/* Test exit that notes each call (the calling process's id, one line per call) on the file
 * named by RAD_TEST_EXIT_CALLS and then, while the file named by RAD_TEST_EXIT_HOLD exists,
 * waits (at most a minute): a test sees how often requests were processed and can catch one
 * in progress. Leaves the server's own decision standing. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "radius_exit.h"

void holdExit(ExitParameterBlock *block) {
    const char *calls = getenv("RAD_TEST_EXIT_CALLS");
    const char *hold = getenv("RAD_TEST_EXIT_HOLD");
    if (calls) {
        FILE *f = fopen(calls, "a");
        if (f) {
            fprintf(f, "%ld\n", (long)getpid());
            fclose(f);
        }
    }
    for (int i = 0; hold && i < 600 && access(hold, F_OK) == 0; ++i) {
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, 0);
    }
    block->returnCode = RADIUS_EXIT_CONTINUE;
}
