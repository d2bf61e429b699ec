/* Test exit that refuses every request. */
#include "radius_exit.h"

void rejectExit(ExitParameterBlock *block) {
    block->errorText = "subscriber barred by exit";
    block->returnCode = RADIUS_EXIT_FAILURE;
}

/* Refuses without saying why. */
void rejectSilently(ExitParameterBlock *block) { block->returnCode = RADIUS_EXIT_FAILURE; }
