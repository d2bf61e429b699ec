// A storm of malformed datagrams from the known client, mixed with a steady load of valid
// Access-Requests: no child dies, nothing malformed at the packet level is answered, and
// every valid request is.
#include <gtest/gtest.h>

#include "fault_support.h"

using namespace faults;

namespace {

enum Kind { Random, Truncated, Oversized, BadLength, BadVsa, Padded, KindCount };
const char* kKindNames[KindCount] = {"random bytes",        "truncated",
                                     "oversized",           "bad Length",
                                     "bad Vendor-Specific", "valid with octets past Length"};

// A well-formed Access-Request of a subscriber of the load (it would be accepted).
std::string goodRequest(std::mt19937& rng, uint8_t id) {
    const int user = int(rng() % 50);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", user);
    Datagram d;
    d.id = id;
    for (char& c : d.authenticator) c = char(rng());
    d.attr(1, std::string("user") + digits).password(std::string("pw") + digits, kSecret);
    d.attrIp(4, "192.0.2.7").attrInt(5, 9);
    return d.bytes();
}

std::string randomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

void setLength(std::string& p, size_t len) {
    p[2] = char(len >> 8);
    p[3] = char(len);
}

// One Vendor-Specific attribute broken in one of several ways; `rest` is the rest of a
// packet that follows it (the container may claim to run into it or past the end).
std::string brokenVsa(std::mt19937& rng) {
    const std::string vendor = {0, 0, 0x09, 0x30};  // 2352
    switch (rng() % 7) {
    case 0: return std::string{26, 2};                               // no vendor id
    case 1: return std::string{26, 5, 0, 0, 9};                      // short vendor id
    case 2: return std::string{26, 8} + vendor + std::string{1, 0};  // sub-attribute length 0
    case 3: return std::string{26, 8} + vendor + std::string{1, 1};  // sub-attribute length 1
    case 4:
        return std::string{26, 9} + vendor + std::string{1, 40, 'x'};  // runs past its container
    case 5: return std::string{26, 12} + vendor + std::string{1, 3, 'a'} + std::string{2, 9, 'b'};
    default: return std::string{26, char(200)} + vendor + randomBytes(rng, 6);  // past the packet
    }
}

std::string malformed(Kind kind, std::mt19937& rng, uint8_t id) {
    switch (kind) {
    case Random: {
        for (;;) {
            std::string s = randomBytes(rng, rng() % 300);
            // A datagram that happens to be a well-formed Access-Request deserves an answer.
            if (s.size() >= 20 && s[0] == 1) {
                const size_t len = size_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
                if (len >= 20 && len <= 4096 && len <= s.size()) continue;
            }
            return s;
        }
    }
    case Truncated: {
        std::string p = goodRequest(rng, id);
        return p.substr(0, rng() % p.size());
    }
    case Oversized: {
        // Length says what was sent, beyond the 4096 octets a RADIUS packet may have.
        std::string p = goodRequest(rng, id);
        const size_t n = rng() % 10 == 0 ? 65507 : 4097 + rng() % 8000;
        p += randomBytes(rng, n - p.size());
        setLength(p, n > 65535 ? 65535 : n);
        return p;
    }
    case BadLength: {
        std::string p = goodRequest(rng, id);
        const size_t lens[] = {0, 1, 19, p.size() + 1, p.size() + 100, 4097, 0xffff};
        setLength(p, lens[rng() % 7]);
        return p;
    }
    case BadVsa: {
        Datagram d;
        d.id = id;
        for (char& c : d.authenticator) c = char(rng());
        const std::string vsa = brokenVsa(rng);
        const int where = int(rng() % 3);
        if (where == 0) d.attrs += vsa;
        d.attr(1, "nobody" + std::to_string(rng() % 1000));
        if (where == 1) d.attrs += vsa;
        d.password("secret", kSecret).attrIp(4, "192.0.2.7");
        if (where == 2) d.attrs += vsa;
        return d.bytes();
    }
    case Padded:
    default: {
        std::string p = goodRequest(rng, id);
        return p + randomBytes(rng, 1 + rng() % 64);
    }
    }
}

struct KindFigures {
    long sent = 0, answers = 0, accepts = 0, rejects = 0, other = 0;
};

}  // namespace

RAD_SUITE_LABELS(Storm, "daemon");

TEST(Storm, MalformedDatagramsAmongValidRequests) {
    Daemon d("faults-storm");
    d.usersFile(loadUsers(50));
    d.set("kids", "2");
    d.set("trace-reply", "no");  // keeps the server log of the storm small
    ASSERT_TRUE(d.start()) << radtest::readFile(d.dir() + "/stdout.log") << d.serverLog();
    ASSERT_TRUE(waitFor([&] { return childrenOf(d.pid()).size() == 2; }, 10000));
    const std::set<pid_t> children = childrenOf(d.pid());
    const long dropsBefore = socketDrops(d.port());

    // One socket per kind, so an answer tells which kind it was for.
    std::vector<int> fds;
    for (int k = 0; k < KindCount; ++k) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(d.port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        int big = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        fds.push_back(fd);
    }

    Load::Options o;
    o.port = d.port();
    o.seconds = 5;
    Load load(o);
    load.start();

    // The storm: paced over the same seconds as the load, kinds drawn at random (the big
    // oversized datagrams rarely).
    const long total = kSlow ? 1200 : 5000;
    std::mt19937 rng(0x570e3u);
    std::vector<KindFigures> byKind(KindCount);
    // The authenticators sent under each identifier of each kind, to check a reply's signature.
    std::vector<std::vector<std::string>> sentAuth(KindCount * 256);
    // Answers are read as they come, so the sockets' queues never overflow.
    auto drain = [&] {
        static char buf[65536];
        for (int k = 0; k < KindCount; ++k) {
            for (ssize_t n; (n = recv(fds[size_t(k)], buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
                KindFigures& f = byKind[size_t(k)];
                ++f.answers;
                const std::string reply(buf, size_t(n));
                bool signedOk = false;
                if (reply.size() >= 20)
                    for (const std::string& auth : sentAuth[size_t(k) * 256 + uint8_t(reply[1])])
                        signedOk = signedOk || coretest::replySigned(reply, auth, kSecret);
                if (signedOk && reply[0] == 2)
                    ++f.accepts;
                else if (signedOk && reply[0] == 3)
                    ++f.rejects;
                else
                    ++f.other;
            }
        }
    };
    const Clock::time_point t0 = Clock::now();
    for (long i = 0; i < total; ++i) {
        const auto due = t0 + std::chrono::microseconds(long(o.seconds * 1e6) * i / total);
        std::this_thread::sleep_until(due);
        const unsigned draw = rng() % 100;
        const Kind kind = draw < 20   ? Random
                          : draw < 35 ? Truncated
                          : draw < 38 ? Oversized
                          : draw < 58 ? BadLength
                          : draw < 85 ? BadVsa
                                      : Padded;
        const uint8_t id = uint8_t(i);
        const std::string datagram = malformed(kind, rng, id);
        if (datagram.size() >= 20)
            sentAuth[size_t(kind) * 256 + id].push_back(datagram.substr(4, 16));
        send(fds[size_t(kind)], datagram.data(), datagram.size(), 0);
        ++byKind[size_t(kind)].sent;
        if (i % 32 == 0) drain();
    }
    load.join();  // the load's retries give the daemon time to answer the storm's last
    const long drops = socketDrops(d.port()) - dropsBefore;

    drain();
    for (int fd : fds) close(fd);

    const Load::Figures f = load.figures();
    std::string storm;
    for (int k = 0; k < KindCount; ++k) {
        const KindFigures& s = byKind[size_t(k)];
        storm += std::string(k ? ", " : "") + kKindNames[k] + " " + std::to_string(s.sent) +
                 " sent/" + std::to_string(s.answers) + " answered (" + std::to_string(s.accepts) +
                 " accepts, " + std::to_string(s.rejects) + " rejects)";
    }
    report("malformed storm, valid load", f,
           std::to_string(f.lost) + " lost; " + std::to_string(drops) +
               " datagrams dropped by the full socket queue",
           "storm: " + storm);

    EXPECT_EQ(childrenOf(d.pid()), children) << "a child died during the storm";
    const std::string log = d.serverLog();
    EXPECT_EQ(countOf(log, "exited because of signal"), 0u) << log.substr(0, 20000);
    EXPECT_EQ(f.lost, 0);
    EXPECT_EQ(f.badSignature, 0);
    EXPECT_EQ(f.rejects, 0);
    EXPECT_EQ(load.unsentForLackOfIds(), 0);
    // Broken at the packet level: silently discarded (RFC 2865 section 3).
    for (Kind k : {Random, Truncated, Oversized, BadLength}) {
        EXPECT_GT(byKind[k].sent, 0) << kKindNames[k];
        EXPECT_EQ(byKind[k].answers, 0) << kKindNames[k];
    }
    // A whole packet with a broken attribute is still an Access-Request: an answer, if any,
    // is a signed Access-Reject (these carry no subscriber), never an Access-Accept.
    EXPECT_EQ(byKind[BadVsa].accepts, 0);
    EXPECT_EQ(byKind[BadVsa].other, 0);
    // Octets past Length are ignored (RFC 2865 section 3): these are valid requests, each
    // answered unless the full socket queue dropped it (the storm's 64 KB datagrams fill it).
    EXPECT_GE(byKind[Padded].accepts, byKind[Padded].sent - drops);
    EXPECT_GT(byKind[Padded].accepts, 0);
    EXPECT_EQ(byKind[Padded].other, 0);
}

// An attribute whose Length octet is broken (0, 1, or running past the packet) ends decoding;
// the request must not be decided on the attributes before it, so valid credentials followed
// by a broken attribute get an Access-Reject (RFC 2865 section 5), never an Accept.
TEST(Storm, BrokenAttributeLengthAfterCredentialsIsRejected) {
    Daemon d("faults-attrlen");
    d.usersFile(loadUsers(50));
    ASSERT_TRUE(d.start()) << d.serverLog();
    const std::pair<const char*, std::string> broken[] = {
        {"Length 0", std::string{30, 0, 0, 0}},
        {"Length 1", std::string{30, 1}},
        {"past the packet", std::string{30, 40, 'x'}},
        {"Vendor-Specific past the packet", std::string{26, char(200), 0, 0, 9, 48, 1, 3, 'a'}},
    };
    std::mt19937 rng(7);
    uint8_t id = 0;
    for (const auto& [what, attr] : broken) {
        std::string p = goodRequest(rng, ++id);
        const std::string auth = p.substr(4, 16);
        p += attr;
        setLength(p, p.size());
        const auto reply = coretest::exchange(d.port(), p, kSlow ? 6000 : 2000);
        if (reply) {
            EXPECT_NE(uint8_t((*reply)[0]), 2) << what << ": accepted";
        }
        if (std::string_view(what).rfind("Vendor", 0) != 0) {
            ASSERT_TRUE(reply) << what << ": no answer";
            EXPECT_EQ(uint8_t((*reply)[0]), 3) << what;
        }
    }
    // The same credentials without the broken attribute are accepted.
    const auto good = coretest::exchange(d.port(), goodRequest(rng, ++id), kSlow ? 6000 : 2000);
    ASSERT_TRUE(good);
    EXPECT_EQ(uint8_t((*good)[0]), 2);
}
