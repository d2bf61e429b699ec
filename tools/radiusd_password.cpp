// radiusd-password: prints the stored form of a subscriber's password for "encrypt: yes".
//
//   echo 'wonderland' | radiusd-password 1001
//
// The clear password is read from the first line of standard input (never from the command
// line, where other users could see it in the process list). The output is the DES cipher
// text, as the daemon decrypts it, written as hexadecimal digits for an SQL binary literal.
#include <cstdio>
#include <iostream>
#include <string>

#include "RadiusStorage.h"

namespace {

int usage(const char* message) {
    std::cerr << "radiusd-password: " << message << "\n"
              << "usage: radiusd-password USER_ID < file-with-the-password\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return usage("one argument expected: the subscriber's USER_ID");
    const std::string userId = argv[1];
    if (userId.empty() || userId.size() > RadiusStorage::MAX_USER_ID ||
        userId.find_first_not_of("0123456789") != std::string::npos)
        return usage("USER_ID must be 1 to 18 decimal digits");

    std::string clear;
    if (!std::getline(std::cin, clear) && !std::cin.eof())
        return usage("cannot read standard input");
    if (!clear.empty() && clear.back() == '\r') clear.pop_back();
    if (clear.find('\0') != std::string::npos) return usage("a password cannot hold a NUL byte");
    if (clear.size() > RadiusStorage::MAX_STORED_PASSWORD)
        return usage("a password has at most 128 bytes");

    // Zero bytes pad the text to whole blocks; the daemon's clear text ends at the first one.
    std::string stored;
    if (!RadiusStorage::EncryptPassword(RWCString(userId), clear, stored)) {
        std::cerr << "radiusd-password: the cipher library failed\n";
        return 1;
    }
    for (unsigned char c : stored) std::printf("%02x", c);
    std::printf("\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
