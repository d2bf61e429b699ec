/* Test exit that writes through a null pointer. */
#include "radius_exit.h"

void crashExit(ExitParameterBlock *block) {
    /* Both volatile, so no compiler can drop or replace the store. */
    volatile int *volatile nowhere = 0;
    *nowhere = block->returnCode;
    block->returnCode = 0;
}
