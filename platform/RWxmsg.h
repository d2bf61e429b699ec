// The exception the configuration value model throws.
#ifndef PLATFORM_RWXMSG_H
#define PLATFORM_RWXMSG_H

#include <stdexcept>
#include <string>

class RWxmsg : public std::runtime_error {
public:
    explicit RWxmsg(const std::string& why) : std::runtime_error(why) {}
    const char* why() const { return what(); }
};

#endif
