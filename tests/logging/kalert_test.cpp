// Alert packets and the alert sink against a fake monitoring server: a real loopback TCP
// listener that reads what arrives and checks it octet by octet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "KOVALog.h"
#include "etc.h"
#include "kalert.h"
#include "logstream.h"
#include "socket.h"

namespace {

// The first four octets of each header; header() follows them with version, type, address and body
// length.
const std::string kMagic = "\xD2\xD6\xE5\xC1";  // KOVA in EBCDIC

// The fake monitoring server.
class FakeKova {
public:
    // The port is read back from the bound socket, not fixed, so tests can run side by side.
    FakeKova() : server_(0, 16, AF_INET, SOCK_STREAM, 0, 1) {
        sockaddr_in sin{};
        socklen_t len = sizeof sin;
        getsockname(server_.handle(), reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
    }
    int port() const { return port_; }
    // False if the socket is not listening or getsockname gave no port.
    bool listening() const { return server_.is_listening() && port_ > 0; }

    // Accepts the next connection (waiting at most 5 s).
    std::unique_ptr<nmSocket> accept() {
        // A timeout returns nullptr, so a missing connection fails an ASSERT_NE instead of
        // hanging.
        pollfd p{server_.handle(), POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return nullptr;
        return std::unique_ptr<nmSocket>(server_.accept());
    }
    bool pending() {
        // A zero timeout only checks whether a connection is already waiting; it is not accepted.
        pollfd p{server_.handle(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    // Everything the peer sends until it closes (at most 5 s of silence, 64 KiB).
    static std::string readAll(nmSocket& conn) {
        std::string out;
        char buf[4096];
        // The loop stops on a poll timeout, end of file, a read error or the 64 KiB cap.
        while (out.size() < 65536) {
            pollfd p{conn.handle(), POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            ssize_t n = read(conn.handle(), buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // One packet: the header, then as many octets as its body length says.
    static std::string readPacket(nmSocket& conn) {
        std::string out;
        char buf[4096];
        // Example: body length 37 raises want from KOVA_HEADER_SIZE to KOVA_HEADER_SIZE + 37 once
        // the header is complete.
        size_t want = KOVA_HEADER_SIZE;
        while (out.size() < want) {
            pollfd p{conn.handle(), POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            // Reading at most the missing octets leaves the next packet's octets in the socket.
            ssize_t n = read(conn.handle(), buf, want - out.size());
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            // The want == KOVA_HEADER_SIZE guard adds the body length only once.
            if (out.size() == KOVA_HEADER_SIZE && want == KOVA_HEADER_SIZE) want += bodyLength(out);
        }
        return out;
    }
    static uint32_t bodyLength(const std::string& pkt) {
        // Offset 12 skips magic 4, version 2, type 2 and address 4; the four octets there are read
        // big-endian.
        const auto* b = reinterpret_cast<const unsigned char*>(pkt.data()) + 12;
        return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    }

private:
    ServerSocket server_;
    int port_ = -1;
};

std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// This host's name and its first IPv4 address as four octets ("\0\0\0\0" without one).
std::string hostName() {
    // The buffer is zeroed and one octet is held back, so the name stays terminated even if
    // gethostname cuts it.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}
// Resolves hostName() for IPv4 only and copies the first result; freeaddrinfo runs only when the
// lookup succeeded.
std::string hostAddr() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    std::string out(4, '\0');
    if (getaddrinfo(hostName().c_str(), nullptr, &hints, &res) == 0 && res) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
        memcpy(out.data(), &sin->sin_addr, 4);
        freeaddrinfo(res);
    }
    return out;
}

std::string header(unsigned type, const std::string& addr, uint32_t bodyLen) {
    // 4 + 2 + 2 + 4 + 4 = 16 octets; the version field is 1 in every expected header here.
    return kMagic + be16(1) + be16(type) + addr + be32(bodyLen);
}

sKOVAMSG alertMsg(const char* host, const char* text) {
    // m{} zeroes every field not set below. strncpy copies at most 8 characters of the host.
    sKOVAMSG m{};
    strncpy(m.hostName, host, 8);
    m.severity = 'W';
    m.type = KOVA_TYPE_ALERT;
    // The length excludes the terminator; it is the count of text octets to send.
    m.length = static_cast<int32_t>(strlen(text));
    m.data = text;
    return m;
}

}  // namespace

TEST(KovaAlert, ExamplePacketByteForByte) {
    // Expected body 37 = 6 preamble octets + 22 head + "disk full" (9). The head is the name
    // padded to 9, the host padded to 8, the severity and " 000".
    FakeKova kova;
    ASSERT_TRUE(kova.listening());
    KovaServer client("srv", "127.0.0.1", kova.port(), 500000);
    ASSERT_TRUE(client.is_connected());
    sKOVAMSG m = alertMsg("alpha", "disk full");
    EXPECT_EQ(client.sendKovaMsg(&m), 0);
    // Accepting after the send still works: the kernel completes the connection and keeps its data
    // in the listen queue.
    auto conn = kova.accept();
    ASSERT_NE(conn, nullptr);
    std::string pkt = FakeKova::readPacket(*conn);
    // The header address is this host's own address, not the loopback address connected to.
    std::string expected = header(10, hostAddr(), 37) + std::string("\x06\x09\x03\x01\x90\x1f", 6) +
                           "srv      alpha   W 000disk full";
    EXPECT_EQ(pkt.size(), 16u + 6 + 22 + 9);
    EXPECT_EQ(pkt, expected);
}

TEST(KovaAlert, LongTextIsCutToOnePacket) {
    FakeKova kova;
    KovaServer client("srv", "127.0.0.1", kova.port(), 500000);
    ASSERT_TRUE(client.is_connected());
    std::string text(5000, 'x');
    sKOVAMSG m = alertMsg("alpha", text.c_str());
    // 5000 octets cannot fit; the packet must be cut to exactly KOVA_PACKET_SIZE.
    EXPECT_EQ(client.sendKovaMsg(&m), 0);
    // Then a short one on the same connection, so the first one's end is plain to see.
    sKOVAMSG m2 = alertMsg("alpha", "ok");
    EXPECT_EQ(client.sendKovaMsg(&m2), 0);
    auto conn = kova.accept();
    ASSERT_NE(conn, nullptr);
    std::string pkt = FakeKova::readPacket(*conn);
    ASSERT_EQ(pkt.size(), KOVA_PACKET_SIZE);
    EXPECT_EQ(FakeKova::bodyLength(pkt), KOVA_PACKET_SIZE - 16);
    // The last preamble octet holds the low eight bits of the length from offset 22 to the end of
    // the packet.
    EXPECT_EQ(static_cast<unsigned char>(pkt[21]), (KOVA_PACKET_SIZE - 22) & 0xff);
    EXPECT_EQ(pkt.substr(22, 22), "srv      alpha   W 000");
    // Text starts at 44 = 16 header + 6 preamble + 22 head.
    EXPECT_EQ(pkt.substr(44), std::string(KOVA_PACKET_SIZE - 44, 'x'));
    // The second packet is read right after the first, so any surplus octets of the cut text would
    // show up here.
    std::string second = FakeKova::readPacket(*conn);
    EXPECT_EQ(second.substr(16),
              std::string("\x06\x09\x03\x01\x90\x18", 6) + "srv      alpha   W 000ok");
}

TEST(KovaAlert, StatisticPacketAndItsAddress) {
    FakeKova kova;
    KovaServer client("srv", "127.0.0.1", kova.port(), 500000);
    ASSERT_TRUE(client.is_connected());
    const char data[] = {'\x01', '\x02', '\0', '\x03'};
    sKOVAMSG s{};
    s.type = KOVA_TYPE_STATISTIC;
    s.length = 4;
    const unsigned char addr[4] = {192, 0, 2, 7};
    memcpy(s.addr, addr, 4);
    s.data = data;
    // Statistic data is sent by its length, so the embedded '\0' goes out; its body is 6 + 4 = 10.
    EXPECT_EQ(client.sendKovaMsg(&s), 0);
    // The statistic's address stays in the header for the next alert.
    sKOVAMSG a = alertMsg("alpha", "up");
    // The alert carries the statistic's address in its header, not hostAddr().
    EXPECT_EQ(client.sendKovaMsg(&a), 0);
    // Data longer than a packet is cut; a negative length sends none.
    std::string big(6000, 's');
    s.data = big.data();
    s.length = 6000;
    EXPECT_EQ(client.sendKovaMsg(&s), 0);
    s.length = -5;
    // A negative length sends a preamble only: body 6.
    EXPECT_EQ(client.sendKovaMsg(&s), 0);
    // An unknown type goes out as a bare header.
    sKOVAMSG odd{};
    odd.type = 20;
    // Type 20 gives a header with body length 0.
    EXPECT_EQ(client.sendKovaMsg(&odd), 0);

    // All five packets share one connection and are read in the order they were sent.
    auto conn = kova.accept();
    ASSERT_NE(conn, nullptr);
    std::string ip("\xC0\x00\x02\x07", 4);
    EXPECT_EQ(FakeKova::readPacket(*conn), header(30, ip, 10) +
                                               std::string("\x06\x09\x02\x01\x00\x04", 6) +
                                               std::string(data, 4));
    EXPECT_EQ(FakeKova::readPacket(*conn), header(10, ip, 30) +
                                               std::string("\x06\x09\x03\x01\x90\x18", 6) +
                                               "srv      alpha   W 000up");
    std::string cut = FakeKova::readPacket(*conn);
    EXPECT_EQ(cut.size(), KOVA_PACKET_SIZE);
    // A cut statistic has no head: the data fills everything from offset 22.
    EXPECT_EQ(cut.substr(22), std::string(KOVA_PACKET_SIZE - 22, 's'));
    EXPECT_EQ(FakeKova::readPacket(*conn),
              header(30, ip, 6) + std::string("\x06\x09\x02\x01\x00\x00", 6));
    EXPECT_EQ(FakeKova::readPacket(*conn), header(20, ip, 0));
}

TEST(KovaAlert, LongApplicationNameAndUnconnectedClient) {
    FakeKova kova;
    KovaServer client("application1", "127.0.0.1", kova.port(), 500000);
    // The application name is cut to 8 characters, and the head pads it to 9 with a space.
    EXPECT_STREQ(client.getName(), "applicat");
    sKOVAMSG m = alertMsg("alpha", "x");
    ASSERT_EQ(client.sendKovaMsg(&m), 0);
    auto conn = kova.accept();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(FakeKova::readPacket(*conn).substr(22), "applicat alpha   W 000x");

    // An empty host gives an unconnected client, and its send returns -1, as does a null message.
    KovaServer nowhere("srv", "", kova.port(), 500000);
    EXPECT_FALSE(nowhere.is_connected());
    EXPECT_EQ(nowhere.sendKovaMsg(&m), -1);
    EXPECT_EQ(client.sendKovaMsg(nullptr), -1);
}

// The sink as the server manager builds it: levels 500 to 599, one connection per message.
TEST(KovaLogSink, ForwardsSevereMessagesOnePerConnection) {
    FakeKova kova;
    logstream ls;
    // Range 500..599. With the seventh argument 1, the sink connects for each message and closes
    // after sending it, as the unconnected state before and after shows.
    auto* sink = new KOVALog(1, "127.0.0.1", "application1", kova.port(), 500, 599, 1, 50000);
    ls.manage(sink);
    EXPECT_FALSE(sink->isConnected());  // the first message connects
    EXPECT_FALSE(kova.pending());
    ls.level(499) << "not severe" << std::endl;
    ls.level(600) << "beyond" << std::endl;
    // Levels 499 and 600 fall outside the range, so neither message opened a connection.
    EXPECT_FALSE(kova.pending());
    ls.level(500) << "disk full" << std::endl;
    EXPECT_TRUE(sink->getLastSendOk());
    EXPECT_FALSE(sink->isConnected());
    // The text is sent as it stands; "%s" and "%n" are not treated as format directives.
    ls.level(599) << "50% of %s %n" << std::endl;

    std::string host = hostName().substr(0, 8);
    // The host name is cut or padded with spaces to exactly 8 characters in the head.
    host.resize(8, ' ');
    std::string head = "applicat " + host + "W 000";
    for (const char* text : {"disk full\n", "50% of %s %n\n"}) {
        auto conn = kova.accept();
        ASSERT_NE(conn, nullptr);
        std::string body = head + text;
        // The sender closed after the packet: all that arrives is the one packet.
        EXPECT_EQ(FakeKova::readAll(*conn),
                  header(10, hostAddr(), static_cast<uint32_t>(6 + body.size())) +
                      std::string("\x06\x09\x03\x01\x90", 5) + static_cast<char>(body.size()) +
                      body);
    }
    // Exactly two connections were made, one for each forwarded message.
    EXPECT_FALSE(kova.pending());
}

TEST(KovaLogSink, HexDumpGoesWithTheNextMessage) {
    FakeKova kova;
    logstream ls;
    auto* sink = new KOVALog(1, "127.0.0.1", "srv", kova.port(), 500, 599, 1, 500000);
    ls.manage(sink);
    sink->dump("AB\x01", 3, "lbl", 16);
    ls.level(500) << "after" << std::endl;
    std::ostringstream dump;
    // The expected dump comes from hexDump with the same arguments, and it precedes "after" right
    // after the 44-octet prefix.
    hexDump(dump, "AB\x01", 3, "lbl", 16);
    auto conn = kova.accept();
    ASSERT_NE(conn, nullptr);
    std::string pkt = FakeKova::readAll(*conn);
    ASSERT_GT(pkt.size(), 44u);
    EXPECT_EQ(pkt.substr(44), dump.str() + "after\n");
}

TEST(KovaLogSink, UnreachableServerDropsTheMessageAndGoesOn) {
    // With SIGPIPE at its default, a write to a dead socket would kill the test process rather
    // than pass unnoticed.
    signal(SIGPIPE, SIG_DFL);
    // A bound port where nothing listens: connections to it are refused.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(holder, reinterpret_cast<sockaddr*>(&sin), &len);
    int port = ntohs(sin.sin_port);
    logstream ls;
    auto* sink = new KOVALog(1, "127.0.0.1", "srv", port, 500, 599, 1, 50000);
    ls.manage(sink);
    testing::internal::CaptureStderr();
    ls.level(500) << "lost" << std::endl;
    ls.level(500) << "lost again" << std::endl;
    std::string err = testing::internal::GetCapturedStderr();
    std::string line = "Connection failed, errno: " + std::to_string(ECONNREFUSED) + " (" +
                       strerror(ECONNREFUSED) + ")\n";
    // Unlike FLog's once-per-run report, each failed message is reported again.
    EXPECT_EQ(err, line + line);
    EXPECT_FALSE(sink->isConnected());
    EXPECT_FALSE(sink->getLastSendOk());
    close(holder);
}

TEST(KovaLogSink, MissingHostIsReported) {
    logstream ls;
    // No host and a kept connection (seventh argument 0): the connect at manage fails and reports,
    // and the message's attempt reports a second time.
    auto* sink = new KOVALog(1, nullptr, "srv", 8517, 500, 599, 0, 50000);
    testing::internal::CaptureStderr();
    ls.manage(sink);  // a kept connection is opened when managed
    ls.level(500) << "x" << std::endl;
    std::string err = testing::internal::GetCapturedStderr();
    std::string line = "Kova hostname was not specified, connection failed\n";
    EXPECT_EQ(err, line + line);
    EXPECT_FALSE(sink->getLastSendOk());
}

TEST(KovaLogSink, KeptConnectionReconnectsAfterFailedSend) {
    signal(SIGPIPE, SIG_DFL);
    FakeKova kova;
    logstream ls;
    auto* sink = new KOVALog(1, "127.0.0.1", "srv", kova.port(), 500, 599, 0, 500000);
    ls.manage(sink);
    // A kept connection is opened at manage, before any message.
    ASSERT_TRUE(sink->isConnected());
    ls.level(500) << "one" << std::endl;
    ls.level(500) << "two" << std::endl;
    EXPECT_TRUE(sink->isConnected());
    {
        // Both messages arrive on one connection; the fake closes it at the end of this block.
        auto conn = kova.accept();
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(FakeKova::readPacket(*conn).substr(44), "one\n");
        EXPECT_EQ(FakeKova::readPacket(*conn).substr(44), "two\n");
    }  // the server drops the connection

    testing::internal::CaptureStderr();
    // Standard output is captured too and thrown away, keeping the test log clean while sends
    // fail.
    testing::internal::CaptureStdout();
    int sent = 0;
    // A send right after the peer closes can still succeed locally, so messages go on, up to 100
    // with 10 ms pauses, until the sink notices and drops the connection.
    for (; sent < 100 && sink->isConnected(); ++sent) {
        ls.level(500) << "into the void" << std::endl;
        if (sink->isConnected()) usleep(10000);
    }
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(sink->isConnected());
    EXPECT_FALSE(sink->getLastSendOk());
    EXPECT_NE(err.find("sendKovaMsg failed \n"), std::string::npos);

    // The next message after a failed send reconnects, and the fake accepts a new connection.
    ls.level(500) << "back" << std::endl;
    EXPECT_TRUE(sink->isConnected());
    EXPECT_TRUE(sink->getLastSendOk());
    auto conn = kova.accept();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(FakeKova::readPacket(*conn).substr(44), "back\n");

    // unmanage closes the kept connection.
    ls.unmanage(sink);
    EXPECT_FALSE(sink->isConnected());
}

// A host whose name is long and does not resolve: 8 characters of it in the head, and a zero
// address. The name is set in a private namespace of a child process.
TEST(KovaLogSink, LongUnresolvableHostName) {
    FakeKova kova;
    const char* name = "unresolvable_host_name_for_alerts";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit code 77 means no private host name namespace was available; the parent then skips
        // the test.
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, strlen(name)) != 0) _exit(77);
        KOVALog sink(0, "127.0.0.1", "srv", kova.port(), 500, 599, 1, 500000);
        sink.open();
        // processBuffer is called directly, so no newline is added: body 32 = 6 + 22 + 4.
        sink.processBuffer("text", 4, KOVA_TYPE_ALERT);
        _exit(sink.getLastSendOk() ? 0 : 1);
    }
    int status = 0;
    // WNOHANG polls for about 10 s so a stuck child cannot hang the test; after that it is killed.
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "child did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private host name namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The child has exited, but its connection and packet are still queued, and readAll ends at
    // the end of file its exit left.
    auto conn = kova.accept();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(FakeKova::readAll(*conn), header(10, std::string(4, '\0'), 32) +
                                            std::string("\x06\x09\x03\x01\x90\x1a", 6) +
                                            "srv      unresolvW 000text");
}
