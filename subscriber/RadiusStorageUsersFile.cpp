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

int RadiusStorage::LookupUserBerkDB(RWCString& username, const RWCString& realm,
                                    RWCString& password, int& actStatus, RWCString& authAttrId,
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
    UsersFileRecord r =
        parseUsersFileValue(std::string_view(value, std::min<size_t>(data.size, sizeof value)));
    if (r.password) password = *r.password;
    if (r.actStatus) actStatus = *r.actStatus;
    if (r.authAttrId) authAttrId = *r.authAttrId;
    if (r.numConcurrentSessions) numConcurrentSessions = *r.numConcurrentSessions;
    return 1;
}

namespace {

// DES over text (its first MAX_STORED_PASSWORD bytes, zero-padded to whole blocks) under the
// key made of userId into out (room for MAX_STORED_PASSWORD bytes); padded gets the padded
// length. False when the cipher failed.
bool passwordCipher(void* context, const RWCString& userId, int decrypt, std::string_view text,
                    unsigned char* out, size_t& padded) {
    constexpr size_t MAX = RadiusStorage::MAX_STORED_PASSWORD;
    char id[RadiusStorage::MAX_USER_ID + 1] = {};
    // The text ends at a NUL as the key derivation reads it.
    std::memcpy(id, userId.data(), std::min(userId.size(), RadiusStorage::MAX_USER_ID));

    const size_t n = std::min(text.size(), MAX);
    padded = (n + 7) / 8 * 8;
    unsigned char in[MAX] = {};
    std::memcpy(in, text.data(), n);

    unsigned char key[8];
    digits2key(key, id);
    void* keyObject = nullptr;
    const bool ok = Ospa_desKey(&keyObject, context, 0, key, 8) >= 0 &&
                    Ospa_des(keyObject, decrypt, nullptr, in, out, unsigned(padded)) >= 0;
    Ospa_dispose(&keyObject);
    wipe(key, sizeof key);
    wipe(in, sizeof in);
    return ok;
}

}  // namespace

int RadiusStorage::DecryptPassword(const RWCString& userId, RWCString& password) {
    unsigned char clearText[MAX_STORED_PASSWORD + 1] = {};
    size_t padded = 0;
    const bool ok = passwordCipher(context, userId, 1, password, clearText, padded);
    // The clear text ends at its first zero byte (the padding, if nothing before it).
    if (ok) password = RWCString(reinterpret_cast<const char*>(clearText));
    wipe(clearText, sizeof clearText);
    return ok ? 1 : 0;
}

int RadiusStorage::EncryptPassword(const RWCString& userId, std::string_view clear,
                                   std::string& stored) {
    unsigned char cipherText[MAX_STORED_PASSWORD] = {};
    size_t padded = 0;
    if (!passwordCipher(context, userId, 0, clear, cipherText, padded)) return 0;
    stored.assign(reinterpret_cast<const char*>(cipherText), padded);
    return 1;
}
