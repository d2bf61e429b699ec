/* Test exit that rewrites both packets and asks for the reply to be sent as it stands. */
#include <string.h>

#include "radius_exit.h"

/* Every Reply-Message (18) and User-Name (1) letter becomes 'Z'; the header is scrambled. */
static void mark(ExitBuffer *b) {
    int at = 20;
    if (b->length >= 20) {
        b->data[1] = (char)(b->data[1] + 1);
        memset(b->data + 4, 0x11, 16);
    }
    while (at + 2 <= b->length) {
        unsigned char type = (unsigned char)b->data[at];
        unsigned char len = (unsigned char)b->data[at + 1];
        if (len < 2 || at + len > b->length) break;
        if (type == 18 || type == 1) memset(b->data + at + 2, 'Z', (size_t)(len - 2));
        at += len;
    }
}

void stopExit(ExitParameterBlock *block) {
    mark(&block->responsePacket);
    mark(&block->receivedPacket);
    block->returnCode = RADIUS_EXIT_STOP;
}
