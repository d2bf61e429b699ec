/* Test exit that recurses without end until its stack runs out. */
#include "radius_exit.h"

/* Not a tail call, and each frame holds a buffer the next one reads: no compiler can turn
   this into a loop. */
static int deeper(volatile char *above, int depth) {
    volatile char frame[512];
    frame[0] = (char)depth;
    frame[511] = above[0];
    return deeper(frame, depth + 1) + frame[depth & 511];
}

void recurseExit(ExitParameterBlock *block) {
    volatile char start[1] = {0};
    block->returnCode = deeper(start, 0);
}
