// Code-set objects: one local character encoding and the table that maps it to and from
// UCS-2. "UTF8" is built in; any other name is a table file found through "QELDIR", "BINDIR"
// or the working directory. The default code set is the one of the process's locale.
#ifndef CODESETS_QEL_CS_H
#define CODESETS_QEL_CS_H

#include <cstddef>
#include <cstdint>

enum qel_cs_kind : uint16_t {
    QEL_ASCII_SBCS = 1,
    QEL_ASCII_DBCS = 2,
    QEL_ASCII_MBCS = 3,
    QEL_EBCDIC_DBCS = 4,
    QEL_UTF8 = 6,
    QEL_EBCDIC_SBCS = 8,
    QEL_OS = 9,  // and any other value: bytes pass through unchanged
};

struct qel_cs_t {
    unsigned char* table = nullptr;  // owned image of the table file
    uint16_t kind = QEL_OS;
    uint16_t tableBased = 0;  // 1 for objects made from a table file
    uint16_t hdr62 = 0;       // header fields carried for the tables' own use
    uint16_t hdr56 = 0;
    unsigned char hdr64[16] = {};
    uint8_t outShift = 0;  // 1 while UCS-to-local output is shifted out
    uint8_t inShift = 0;   // 1 while local-to-UCS input is shifted out
    uint32_t tableSize = 0;
};

// Fixed layout of a table file (little-endian unless noted).
namespace qel_table {
constexpr size_t kAreaOffset = 0;  // u32: offset of the mapping area
constexpr size_t kMagic = 8;       // "ucv"
constexpr size_t kKind = 48;
constexpr size_t kEbcdicMark = 50;  // 0x1100 makes the kind EBCDIC single-byte
constexpr size_t kHdr56 = 56;
constexpr size_t kSubValue = 58;  // u16 big-endian: what the substitution byte stands for
constexpr size_t kSubByte = 60;
constexpr size_t kHdr62 = 62;
constexpr size_t kHdr64 = 64;
constexpr size_t kPages = 224;     // 256 u16 page indexes, UCS-2 to local
constexpr size_t kToUcs = 736;     // 256 u16 entries, local to UCS-2
constexpr size_t kClasses = 1248;  // 256 byte classes
constexpr size_t kFixedSize = 1760;
constexpr uint16_t kEbcdicMarker = 0x1100;
}  // namespace qel_table

extern qel_cs_t* def_cs;         // default code set
extern qel_cs_t* os_loc_cs;      // code set of the process's locale
extern qel_cs_t* const utf8_cs;  // static UTF-8 object, never freed
extern qel_cs_t* const os_cs;    // static pass-through object, never freed
extern unsigned char qel_initialized;

qel_cs_t* qel_cs_new(const char* name);
// An object over a table image already in memory (copied); null when it is not a table.
qel_cs_t* qel_cs_from_image(const unsigned char* image, size_t size);
void qel_cs_free(qel_cs_t* cs);
void qel_init();
void qel_uninit();
void qel_set_def_cs(qel_cs_t* cs);
qel_cs_t* qel_get_def_cs();
const unsigned char* qel_cs_table(qel_cs_t* cs, unsigned* size);
int qel_os_cs_name(char* out, int size);
int get_cs_name(char* out, int size);
int get_table_name(const char* name, char* out, int size);
int get_alias(char* name, int size);

#endif
