// Message catalogue reader: open a catalogue, fetch a message by set and number (or the
// caller's default text), close it. Texts come converted into the default code set.
#ifndef CODESETS_VKR_CAT_H
#define CODESETS_VKR_CAT_H

#include <cstdint>

// A catalogue descriptor. -1: the open failed; 0: not a valid catalogue. Both give defaults.
using vkr_catd = intptr_t;

// oflag 0 takes the language from "LANG"; otherwise bit 1 must be set and "LC_ALL", then
// "LC_MESSAGES" win. Bit 2 loads every set at open time. A name with "/" is a path;
// otherwise the catalogue is looked for through "NLSPATH".
vkr_catd vkr_catopen(const char* name, int oflag);
// The text of message msgId of set setId, or def. The text stays valid while the catalogue
// is loaded.
const char* vkr_catgets(vkr_catd catd, int setId, int msgId, const char* def);
// Marks the catalogue not in use (it stays cached). 0, or -1 when it was not in use.
int vkr_catclose(vkr_catd catd);

#endif
