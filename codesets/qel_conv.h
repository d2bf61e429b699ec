// Converters between a local code set and Unicode (UTF-8 bytes or UCS-2 values).
//
// Resumable converters share one contract: (cs, &src, srcEnd, &dst, dstEnd) gives 0 when the
// whole source was consumed, 1 when the output is full (src stays at the first character not
// written), 2 when the source ends inside a character (src stays at its first byte). A null
// source ends the conversion: the shift state of that direction is reset (after writing a
// pending SI for EBCDIC double-byte output) and the result is 0.
#ifndef CODESETS_QEL_CONV_H
#define CODESETS_QEL_CONV_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "qel_cs.h"
#include "qel_locale.h"

using qel_byte = unsigned char;

// EBCDIC invariant characters: flags and bytes by UCS value, flags and UCS values by byte.
extern const std::array<unsigned char, 256> invar_ucs_to_eb;
extern const std::array<unsigned char, 256> def_ucs_to_eb;
extern const std::array<unsigned char, 256> invar_eb_to_ucs;
extern const std::array<qel_wchar, 256> def_eb_to_ucs;

#define QEL_FROM_UTF8(fn)                                                              \
    int fn(qel_cs_t* cs, const qel_byte** src, const qel_byte* srcEnd, qel_byte** dst, \
           qel_byte* dstEnd)
#define QEL_FROM_UCS2(fn)                                                                \
    int fn(qel_cs_t* cs, const qel_wchar** src, const qel_wchar* srcEnd, qel_byte** dst, \
           qel_byte* dstEnd)
#define QEL_TO_UTF8(fn)                                                                \
    int fn(qel_cs_t* cs, const qel_byte** src, const qel_byte* srcEnd, qel_byte** dst, \
           qel_byte* dstEnd)
#define QEL_TO_UCS2(fn)                                                                 \
    int fn(qel_cs_t* cs, const qel_byte** src, const qel_byte* srcEnd, qel_wchar** dst, \
           qel_wchar* dstEnd)

QEL_FROM_UTF8(ascii_sbcs_from_utf8_r);
QEL_FROM_UTF8(ascii_dbcs_from_utf8_r);
QEL_FROM_UTF8(ascii_mbcs_from_utf8_r);
QEL_FROM_UTF8(ebcdic_sbcs_from_utf8_r);
QEL_FROM_UTF8(ebcdic_dbcs_from_utf8_r);
QEL_FROM_UTF8(utf8_to_utf8_r);
QEL_FROM_UTF8(os_from_utf8_r);

QEL_FROM_UCS2(ascii_sbcs_from_ucs2_r);
QEL_FROM_UCS2(ascii_dbcs_from_ucs2_r);
QEL_FROM_UCS2(ascii_mbcs_from_ucs2_r);
QEL_FROM_UCS2(ebcdic_sbcs_from_ucs2_r);
QEL_FROM_UCS2(ebcdic_dbcs_from_ucs2_r);
QEL_FROM_UCS2(utf8_from_ucs2_r);
QEL_FROM_UCS2(os_from_ucs2_r);

QEL_TO_UTF8(ascii_sbcs_to_utf8_r);
QEL_TO_UTF8(ascii_dbcs_to_utf8_r);
QEL_TO_UTF8(ascii_mbcs_to_utf8_r);
QEL_TO_UTF8(ebcdic_sbcs_to_utf8_r);
QEL_TO_UTF8(ebcdic_dbcs_to_utf8_r);
QEL_TO_UTF8(os_to_utf8_r);

QEL_TO_UCS2(ascii_sbcs_to_ucs2_r);
QEL_TO_UCS2(ascii_dbcs_to_ucs2_r);
QEL_TO_UCS2(ascii_mbcs_to_ucs2_r);
QEL_TO_UCS2(ebcdic_sbcs_to_ucs2_r);
QEL_TO_UCS2(ebcdic_dbcs_to_ucs2_r);
QEL_TO_UCS2(utf8_to_ucs2_r);
QEL_TO_UCS2(os_to_ucs2_r);

// Dispatchers by kind; a null cs means the default code set. The remaining counts shrink by
// what was consumed and produced (UCS-2 counts in 16-bit units).
int qel_from_utf8_r(qel_cs_t* cs, const char** src, size_t* srcRemaining, char** dst,
                    size_t* dstRemaining);
int qel_to_utf8_r(qel_cs_t* cs, const char** src, size_t* srcRemaining, char** dst,
                  size_t* dstRemaining);
int qel_from_ucs2_r(qel_cs_t* cs, const qel_wchar** src, size_t* srcRemaining, char** dst,
                    size_t* dstRemaining);
int qel_to_ucs2_r(qel_cs_t* cs, const char** src, size_t* srcRemaining, qel_wchar** dst,
                  size_t* dstRemaining);

// Whole strings. srcLen >= 0 converts that many units; srcLen < 0 takes a terminated source,
// keeps one unit of dstSize for the terminator and writes it. The result counts the units
// written, the terminator included.
int qel_from_utf8(qel_cs_t* cs, const char* src, int srcLen, char* dst, int dstSize);
int qel_from_ucs2(qel_cs_t* cs, const qel_wchar* src, int srcLen, char* dst, int dstSize);
int qel_to_utf8(qel_cs_t* cs, const char* src, int srcLen, char* dst, int dstSize);
int qel_to_ucs2(qel_cs_t* cs, const char* src, int srcLen, qel_wchar* dst, int dstSize);

// Allocating forms (srcLen >= 0); the buffer is terminated and freed with qel_free.
char* qel_fromu_alloc(qel_cs_t* cs, const char* src, int srcLen, unsigned* outLen);
char* qel_tou_alloc(qel_cs_t* cs, const char* src, int srcLen, unsigned* outLen);
void qel_free(void* p);

#endif
