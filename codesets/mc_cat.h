// The catalogue file format and the reader's inner operations.
//
// A catalogue file is big-endian: a 28-byte header ("*nazgul*", major version 1, minor,
// flags, number of sets, offset of the first set), a chain of 28-byte set records (id, next,
// messages offset, string block offset and length, number of messages, invalid) and per set
// an array of 12-byte message records (id, text offset in the string block, invalid).
#ifndef CODESETS_MC_CAT_H
#define CODESETS_MC_CAT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vkr_cat.h"

constexpr char MC_MAGIC[8] = {'*', 'n', 'a', 'z', 'g', 'u', 'l', '*'};
constexpr int32_t MC_MAJOR_VERSION = 1;
constexpr size_t MC_HEADER_SIZE = 28;
constexpr size_t MC_SET_SIZE = 28;
constexpr size_t MC_MSG_SIZE = 12;
constexpr int MC_LOAD_ALL = 2;  // open flag: load every set at open time
constexpr int MC_CACHE_SLOTS = 10;
constexpr size_t MC_PATH_MAX = 1024;  // expanded template path, terminator included

struct MCHeaderT {
    char magic[8];
    int32_t majorVer;
    int32_t minorVer;
    int32_t flags;
    int32_t numSets;
    int32_t firstSet;
};

struct MCMsgT {
    int32_t msgId;
    int32_t textOff;  // in the file: offset within the set's string block
    int32_t invalid;
    const char* text = nullptr;  // once loaded: the converted text, null when unusable
};

struct MCSetT {
    int32_t setId;
    int32_t nextSet;
    int32_t msgsOff;
    int32_t stringsOff;
    int32_t stringsLen;
    int32_t numMsgs;
    int32_t invalid;         // in memory: -1 not loaded, 0 loaded
    MCMsgT* msgs = nullptr;  // once loaded: numMsgs valid records in id order
    char* texts = nullptr;   // once loaded: the block of converted texts
    size_t textsLen = 0;     // its size, twice the file's string block
};

struct MCCatT {
    int32_t loadType;
    int32_t fd;  // -1 once every set is loaded
    int32_t numSets;
    MCSetT* sets;
    uint64_t fileSize;  // for checking every offset read from the file
};

struct MCCacheEntry {
    char* path;
    vkr_catd catd;
    uint32_t lru;
    uint32_t inUse;
};

extern MCCacheEntry* MCCache[MC_CACHE_SLOTS];
extern uint32_t MCCacheClock;
extern std::string MCAppPath;

// Big-endian file records to and from host order; the magic is copied as it is.
void ntoh_MCHeaderT(const unsigned char* raw, MCHeaderT* h);
void hton_MCHeaderT(const MCHeaderT* h, unsigned char* raw);
void ntoh_MCSetT(const unsigned char* raw, MCSetT* s);
void hton_MCSetT(const MCSetT* s, unsigned char* raw);
void ntoh_MCMsgT(const unsigned char* raw, MCMsgT* m);
void hton_MCMsgT(const MCMsgT* m, unsigned char* raw);
// In place, for the integer fields of the in-memory catalogue.
void ntoh_MCCatT(MCCatT* c);
void hton_MCCatT(MCCatT* c);

vkr_catd catopen2(const char* name, int oflag, const char* templates, const char* lang);
// Expands one template element; false when it does not fit outSize.
bool MCExpandPath(const char* elem, size_t elemLen, const char* lang, const char* name, char* out,
                  size_t outSize);
vkr_catd MCOpenCatalog(const char* path, int oflag);
MCCacheEntry* MCCacheLookup(const char* path);
int MCCacheInsert(const char* path, vkr_catd catd);
int MCLoadSet(MCCatT* cat, MCSetT* set);
MCSetT* MCGetSet(MCCatT* cat, int setId);
MCMsgT* MCGetMsg(MCSetT* set, int msgId);
void real_catclose(vkr_catd catd);

#endif
