/* Test exit that takes far longer than any timeout the tests give it (at most a minute). */
#include <time.h>

#include "radius_exit.h"

void sleepExit(ExitParameterBlock *block) {
    for (int i = 0; i < 600; ++i) {
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, 0);
    }
    block->returnCode = 0;
}
