// The packet print form, as log-all-packets, trace-reply and the catalogue messages write it:
// values that give a password away show their name and length only.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "RadiusPacket.h"
#include "protocol_support.h"

namespace {

std::string attr(uint8_t type, const std::string& value) {
    return std::string(1, char(type)) + char(value.size() + 2) + value;
}

std::string printedDatagram(prot::ProjectDictionary& d, const std::string& attrs) {
    const size_t n = 20 + attrs.size();
    std::string bytes =
        std::string(1, '\x01') + '\x07' + char(n >> 8) + char(n) + std::string(16, '\x42') + attrs;
    prot::Datagram g(bytes);
    RadiusPacket p(g.mem.get(), g.size, 0, 0);
    std::ostringstream log;
    EXPECT_EQ(p.unpackAttributes(d.dict, log, 0), 1);
    std::ostringstream os;
    os << p;
    return os.str();
}

TEST(PacketPrint, PasswordAndChapValuesShowNameAndLengthOnly) {
    prot::ProjectDictionary d;
    ASSERT_EQ(d.loaded, 1);
    struct Case {
        const char* name;
        uint8_t type;
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {"hidden User-Password", 2,
         std::string("\x0D\xBEp\x8D\x93\xD4\x13\xCE"
                     "1\x96\xE4?x*\x0A\xEE",
                     16),
         "User-Password=********(16 octets)"},
        {"User-Password in plain text", 2, "arctangent", "User-Password=********(10 octets)"},
        {"CHAP-Password", 3, std::string("\x2a") + std::string(16, '\x99'),
         "CHAP-Password=********(17 octets)"},
        {"CHAP-Challenge", 60, "challenge-octets", "CHAP-Challenge=********(16 octets)"},
        {"other values as they are", 1, "nemo", "User-Name=\"nemo\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out =
            printedDatagram(d, attr(c.type, c.value) + attr(5, std::string("\0\0\0\3", 4)));
        EXPECT_EQ(out, "Packet-Type=Access-Request(1) Packet-Length=" +
                           std::to_string(20 + c.value.size() + 2 + 6) + " " + c.shown +
                           " NAS-Port=3");
    }
}

}  // namespace
