/* Test exit that rewrites packets in place, and routines that hand back bad lengths. */
#include <string.h>

#include "radius_exit.h"

static char userIdText[] = "4711";

/* Scrambles identifier and authenticator (the server must restore them). */
static void scrambleHeader(ExitBuffer *b) {
    if (b->length < 20) return;
    b->data[1] = (char)(b->data[1] ^ 0x5a);
    memset(b->data + 4, 0xee, 16);
}

/* Session-Timeout (27) becomes 3600, Reply-Message (18) is upper-cased. */
static void rewriteAttributes(ExitBuffer *b) {
    int at = 20;
    while (at + 2 <= b->length) {
        unsigned char type = (unsigned char)b->data[at];
        unsigned char len = (unsigned char)b->data[at + 1];
        if (len < 2 || at + len > b->length) break;
        if (type == 27 && len == 6) {
            b->data[at + 2] = 0;
            b->data[at + 3] = 0;
            b->data[at + 4] = 0x0e;
            b->data[at + 5] = 0x10;
        } else if (type == 18) {
            for (int i = at + 2; i < at + len; ++i)
                if (b->data[i] >= 'a' && b->data[i] <= 'z') b->data[i] = (char)(b->data[i] - 32);
        }
        at += len;
    }
}

/* Drops the last attribute of a packet, shortening it. */
static void dropLastAttribute(ExitBuffer *b) {
    int at = 20, last = -1;
    while (at + 2 <= b->length) {
        unsigned char len = (unsigned char)b->data[at + 1];
        if (len < 2 || at + len > b->length) break;
        last = at;
        at += len;
    }
    if (last < 0) return;
    b->length = last;
    b->data[2] = (char)((last >> 8) & 0xff);
    b->data[3] = (char)(last & 0xff);
}

/* The reply: attributes rewritten, header scrambled; the user id is the exit's own. */
void rewriteReply(ExitParameterBlock *block) {
    rewriteAttributes(&block->responsePacket);
    scrambleHeader(&block->responsePacket);
    block->userID = userIdText;
    block->returnCode = 0;
}

/* Both packets shortened by their last attribute. */
void shortenBoth(ExitParameterBlock *block) {
    dropLastAttribute(&block->receivedPacket);
    scrambleHeader(&block->receivedPacket);
    dropLastAttribute(&block->responsePacket);
    block->returnCode = 0;
}

/* Lengths the server must refuse: below a header, and beyond the buffer it handed out. */
void tooShortReply(ExitParameterBlock *block) {
    block->responsePacket.length = 10;
    block->returnCode = 0;
}

void tooLongReply(ExitParameterBlock *block) {
    block->responsePacket.length += 1;
    block->returnCode = 0;
}

/* A routine that points the reply at a buffer of its own, longer than the one it was given. */
static char foreign[4096];
void foreignReply(ExitParameterBlock *block) {
    memcpy(foreign, block->responsePacket.data, (size_t)block->responsePacket.length);
    foreign[20] = 18;
    foreign[21] = 5;
    memcpy(foreign + 22, "abc", 3);
    block->responsePacket.data = foreign;
    block->responsePacket.length += 5;
    block->returnCode = 0;
}

/* A code the server does not know: treated like "carry on". */
void unknownCode(ExitParameterBlock *block) { block->returnCode = 7; }
