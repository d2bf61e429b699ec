// Message catalogue reader: open a catalogue, fetch a message by set and number (or the
// caller's default text), close it.
#ifndef CODESETS_VKR_CAT_H
#define CODESETS_VKR_CAT_H

#include <cstdint>

// A catalogue descriptor. -1: the open failed; 0: not a valid catalogue. Both give defaults.
using vkr_catd = intptr_t;

vkr_catd vkr_catopen(const char* name, int oflag);
const char* vkr_catgets(vkr_catd catd, int setId, int msgId, const char* def);
int vkr_catclose(vkr_catd catd);

#endif
