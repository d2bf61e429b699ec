// The users-file back end and the decryption of stored passwords.
#include <db.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Ascii.h"
#include "RadiusStorage.h"
#include "ospa.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "%d": optional white space, sign, digits. False when there are no digits or the number does
// not fit an int.
bool readInt(std::string_view text, int& out) {
    size_t i = 0;
    while (i < text.size() && ascii::isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    size_t start = i;
    long long value = 0;
    while (i < text.size() && ascii::isDigit(text[i])) {
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) return false;
        ++i;
    }
    if (i == start) return false;
    if (negative) value = -value;
    if (value > 2147483647LL || value < -2147483648LL) return false;
    out = int(value);
    return true;
}

// The next field and where it ended; empty when none is left.
std::string_view nextField(std::string_view text, size_t& pos) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    size_t start = pos;
    while (pos < text.size() && !isBlank(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

// Volatile writes, so the compiler cannot drop the wipe of key material.
void wipe(void* p, size_t n) {
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n--) *b++ = 0;
}

}  // namespace

UsersFileRecord parseUsersFileValue(std::string_view value) {
    UsersFileRecord r;
    value = value.substr(0, std::min<size_t>(value.size(), 1023));
    value = value.substr(0, std::min(value.find('\0'), value.size()));
    size_t pos = 0;
    std::string_view f = nextField(value, pos);
    if (f.empty()) return r;
    r.password = RWCString(f);
    f = nextField(value, pos);
    if (f.empty()) return r;
    int number = 0;
    if (readInt(f, number)) r.actStatus = number;
    f = nextField(value, pos);
    if (f.empty()) return r;
    r.authAttrId = RWCString(f);
    // The rest starts after the blank or tab that ended field 3.
    if (pos + 1 >= value.size()) return r;
    if (readInt(value.substr(pos + 1), number)) r.numConcurrentSessions = number;
    return r;
}

unsigned char* int2key(unsigned char* out, int value) {
    for (int i = 3; i >= 0; --i) {
        unsigned b = unsigned(value) & 0x7Fu;
        unsigned parity = (__builtin_popcount(b) % 2 == 0) ? 1u : 0u;
        out[i] = static_cast<unsigned char>((b << 1) | parity);
        value >>= 7;
    }
    return out;
}

unsigned char* digits2key(unsigned char* key, const char* digits) {
    char high[9] = "00000000";
    char low[9] = "00000000";
    size_t n = std::strlen(digits);
    size_t lowCount = std::min<size_t>(n, 8);
    std::memcpy(low + 8 - lowCount, digits + n - lowCount, lowCount);
    if (n > 8) {
        size_t highCount = std::min<size_t>(n - 8, 8);
        std::memcpy(high + 8 - highCount, digits + n - 8 - highCount, highCount);
    }
    int2key(key, std::atoi(high));
    int2key(key + 4, std::atoi(low));
    return key;
}

void RadiusStorage::closeUsersFile() {
    if (usersDb) {
        usersDb->close(usersDb, 0);
        usersDb = nullptr;
    }
}

int RadiusStorage::LookupUserBerkDB(RWCString& username, const RWCString& realm, RWCString& password,
                                    int& actStatus, RWCString& authAttrId,
                                    int& numConcurrentSessions) {
    if (!usersDb) return 0;
    RWCString keyText = username + "@" + realm;
    DBT key{}, data{};
    key.data = keyText.data();
    key.size = u_int32_t(keyText.size());
    // Only the first 1023 bytes of a value count: they are read into our own buffer.
    char value[1023];
    data.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    data.data = value;
    data.ulen = sizeof value;
    data.doff = 0;
    data.dlen = sizeof value;
    int rc = usersDb->get(usersDb, nullptr, &key, &data, 0);
    if (rc == DB_NOTFOUND || rc == DB_KEYEMPTY) {
        username = "";
        password = "";
        return 1;
    }
    if (rc != 0) return 0;
    // The value carries no terminator: only its stated size is read.
    UsersFileRecord r = parseUsersFileValue(std::string_view(value, std::min<size_t>(data.size, sizeof value)));
    if (r.password) password = *r.password;
    if (r.actStatus) actStatus = *r.actStatus;
    if (r.authAttrId) authAttrId = *r.authAttrId;
    if (r.numConcurrentSessions) numConcurrentSessions = *r.numConcurrentSessions;
    return 1;
}

int RadiusStorage::DecryptPassword(const RWCString& userId, RWCString& password) {
    constexpr size_t MAX_PASSWORD = 128;
    char id[19] = {};
    // User ids have at most 18 characters; the text ends at a NUL as the key derivation reads it.
    std::memcpy(id, userId.data(), std::min<size_t>(userId.size(), 18));

    size_t n = std::min(password.size(), MAX_PASSWORD);
    size_t padded = (n + 7) / 8 * 8;
    unsigned char cipherText[MAX_PASSWORD] = {};
    unsigned char clearText[MAX_PASSWORD + 1] = {};
    std::memcpy(cipherText, password.data(), n);

    unsigned char key[8];
    digits2key(key, id);
    void* keyObject = nullptr;
    int result = 0;
    if (Ospa_desKey(&keyObject, context, 0, key, 8) >= 0 &&
        Ospa_des(keyObject, 1, nullptr, cipherText, clearText, unsigned(padded)) >= 0) {
        password = RWCString(reinterpret_cast<const char*>(clearText));
        result = 1;
    }
    Ospa_dispose(&keyObject);
    wipe(key, sizeof key);
    wipe(clearText, sizeof clearText);
    return result;
}
