// radiusd-password: prints the stored form of a subscriber's password for "encrypt: yes".
//
//   echo 'wonderland' | radiusd-password 1001
//
// The clear password is read from the first line of standard input (never from the command
// line, where other users could see it in the process list). The output is the DES cipher
// text, as the daemon decrypts it, written as hexadecimal digits for an SQL binary literal.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "RadiusStorage.h"
#include "ospa.h"

namespace {

constexpr size_t MAX_PASSWORD = 128;   // the daemon reads at most this many stored bytes
constexpr size_t MAX_USER_ID = 18;

int usage(const char* message) {
    std::cerr << "radiusd-password: " << message << "\n"
              << "usage: radiusd-password USER_ID < file-with-the-password\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return usage("one argument expected: the subscriber's USER_ID");
    const std::string userId = argv[1];
    if (userId.empty() || userId.size() > MAX_USER_ID ||
        userId.find_first_not_of("0123456789") != std::string::npos)
        return usage("USER_ID must be 1 to 18 decimal digits");

    std::string clear;
    if (!std::getline(std::cin, clear) && !std::cin.eof()) return usage("cannot read standard input");
    if (!clear.empty() && clear.back() == '\r') clear.pop_back();
    if (clear.find('\0') != std::string::npos) return usage("a password cannot hold a NUL byte");
    if (clear.size() > MAX_PASSWORD) return usage("a password has at most 128 bytes");

    // Zero bytes pad the text to whole blocks; the daemon's clear text ends at the first one.
    const size_t padded = (clear.size() + 7) / 8 * 8;
    unsigned char in[MAX_PASSWORD] = {};
    unsigned char out[MAX_PASSWORD] = {};
    std::memcpy(in, clear.data(), clear.size());

    unsigned char key[8];
    digits2key(key, userId.c_str());
    void* keyObject = nullptr;
    const bool ok = Ospa_desKey(&keyObject, nullptr, 0, key, 8) >= 0 &&
                    (padded == 0 || Ospa_des(keyObject, 0, nullptr, in, out, unsigned(padded)) >= 0);
    Ospa_dispose(&keyObject);
    if (!ok) {
        std::cerr << "radiusd-password: the cipher library failed\n";
        return 1;
    }
    for (size_t i = 0; i < padded; ++i) std::printf("%02x", out[i]);
    std::printf("\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
