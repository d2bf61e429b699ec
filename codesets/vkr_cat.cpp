// Stand-in until catalogue files can be read: every open fails, so every lookup gives the
// caller's default text.
#include "vkr_cat.h"

vkr_catd vkr_catopen(const char*, int) { return -1; }
const char* vkr_catgets(vkr_catd, int, int, const char* def) { return def; }
int vkr_catclose(vkr_catd) { return -1; }
