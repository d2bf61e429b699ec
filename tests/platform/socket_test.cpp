// Socket classes against real loopback peers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "socket.h"

namespace {

int localPort(int fd) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return -1;
    return ntohs(sin.sin_port);
}

std::unique_ptr<ServerSocket> listener(int backlog = 8) {
    auto s = std::make_unique<ServerSocket>(0, backlog, AF_INET, SOCK_STREAM, 0, 1);
    EXPECT_TRUE(s->is_bound());
    EXPECT_TRUE(s->is_listening());
    return s;
}

// A port that refuses: bound, never listening, held open for the test.
struct RefusingPort {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = -1;
    RefusingPort() {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) port = localPort(fd);
    }
    ~RefusingPort() { ::close(fd); }
};

std::string tempDir() {
    const char* base = getenv("RAD_TEST_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sockXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

}  // namespace

TEST(Socket, ConnectsToLoopbackListenerTimedAndBlocking) {
    auto server = listener();
    int port = localPort(server->handle());
    struct Case {
        int timeout;
        int blockingAfter;
    } cases[] = {{500000, 0}, {-1, 1}, {2500000, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        nmSocket client(AF_INET, SOCK_STREAM, 16384, 1);
        int rc = client.connect("127.0.0.1", port, c.timeout);
        // A zero time-out may run out before the handshake ends; then it is not connected.
        if (c.timeout == 0 && !client.is_connected()) {
            EXPECT_EQ(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(client.is_connected());
        EXPECT_EQ(client.is_blocking(), c.blockingAfter);
        std::unique_ptr<nmSocket> peer(server->accept());
        ASSERT_NE(peer, nullptr);
        EXPECT_TRUE(peer->is_connected());
        char msg[] = "ping";
        EXPECT_EQ(client.writen(msg, 4), 4);
        char got[4];
        EXPECT_EQ(peer->readn(got, 4), 4);
        EXPECT_EQ(std::string(got, 4), "ping");
    }
}

TEST(Socket, ClientSocketConnectsByName) {
    auto server = listener();
    ClientSocket client("localhost", localPort(server->handle()), AF_INET, SOCK_STREAM, 16384, 0,
                        500000);
    EXPECT_TRUE(client.is_connected());
}

TEST(Socket, RefusedConnectIsNotConnected) {
    RefusingPort closed;
    ASSERT_GT(closed.port, 0);
    for (int timeout : {-1, 500000}) {
        SCOPED_TRACE(timeout);
        nmSocket client(AF_INET, SOCK_STREAM, 0, 1);
        errno = 0;
        // With a time-out the refusal shows as a writable socket with a pending error.
        EXPECT_EQ(client.connect("127.0.0.1", closed.port, timeout), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        EXPECT_FALSE(client.is_connected());
    }
}

TEST(Socket, UnusableHostOrSocketGivesMinusOne) {
    auto server = listener();
    int port = localPort(server->handle());
    nmSocket client(AF_INET, SOCK_STREAM, 0, 1);
    EXPECT_EQ(client.connect(nullptr, port, 100000), -1);
    EXPECT_EQ(client.connect("", port, 100000), -1);
    EXPECT_EQ(client.connect("127.0.0.1", 70000, 100000), -1);
    // Nothing was attempted, so the socket was not even switched to non-blocking.
    EXPECT_TRUE(client.is_blocking());
    EXPECT_FALSE(client.is_connected());

    nmSocket local(AF_UNIX, SOCK_STREAM, 0, 1);
    EXPECT_EQ(local.connect("127.0.0.1", port, 100000), -1);

    nmSocket broken(12345, SOCK_STREAM, 0, 1);  // no such family: creation fails
    EXPECT_EQ(broken.handle(), -1);
    EXPECT_EQ(broken.connect("127.0.0.1", port, 100000), -1);
    EXPECT_EQ(broken.bind(0), -1);
    char b[1] = {'x'};
    EXPECT_EQ(broken.writen(b, 1), -1);
    EXPECT_EQ(broken.accept(), nullptr);
}

TEST(Socket, TimedConnectToFullBacklogRunsOut) {
    auto server = listener(0);
    int port = localPort(server->handle());
    std::vector<std::unique_ptr<nmSocket>> held;
    bool timedOut = false;
    for (int i = 0; i < 32 && !timedOut; ++i) {
        auto c = std::make_unique<nmSocket>(AF_INET, SOCK_STREAM, 0, 1);
        errno = 0;
        int rc = c->connect("127.0.0.1", port, 200000);
        if (!c->is_connected()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(errno, ETIMEDOUT);
            timedOut = true;
        }
        held.push_back(std::move(c));
    }
    EXPECT_TRUE(timedOut);
}

TEST(Socket, WritenDeliversOneMebibyteToSlowReader) {
    auto server = listener();
    ClientSocket client("127.0.0.1", localPort(server->handle()), AF_INET, SOCK_STREAM, 4096, 1,
                        500000);
    ASSERT_TRUE(client.is_connected());
    ASSERT_FALSE(client.is_blocking());
    std::unique_ptr<nmSocket> peer(server->accept());
    ASSERT_NE(peer, nullptr);

    const int total = 1 << 20;
    std::vector<char> data(total);
    for (int i = 0; i < total; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    std::vector<char> received;
    std::thread reader([&] {
        char chunk[8192];
        while (received.size() < static_cast<size_t>(total)) {
            usleep(2000);
            ssize_t n = read(peer->handle(), chunk, sizeof chunk);
            if (n <= 0) break;
            received.insert(received.end(), chunk, chunk + n);
        }
    });
    EXPECT_EQ(client.writen(data.data(), total), total);
    reader.join();
    EXPECT_TRUE(received == data);
}

TEST(Socket, WritenToClosedPeerFailsWithoutSignal) {
    signal(SIGPIPE, SIG_DFL);  // a signal would end the test program
    auto server = listener();
    ClientSocket client("127.0.0.1", localPort(server->handle()), AF_INET, SOCK_STREAM, 0, 1,
                        500000);
    ASSERT_TRUE(client.is_connected());
    delete server->accept();
    char buf[512] = {};
    int rc = 0;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 100 && rc >= 0; ++i) {
        rc = client.writen(buf, sizeof buf);
        if (rc >= 0) usleep(10000);
    }
    int e = errno;
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, -1);
    EXPECT_TRUE(e == EPIPE || e == ECONNRESET) << e;
    EXPECT_EQ(out, "writen: received errno " + std::to_string(e) + " instead of EINTR\n");
}

TEST(Socket, WritenOfNothing) {
    auto server = listener();
    ClientSocket client("127.0.0.1", localPort(server->handle()), AF_INET, SOCK_STREAM, 0, 1, -1);
    EXPECT_EQ(client.writen(nullptr, 0), 0);
    EXPECT_EQ(client.writen(nullptr, 5), -1);
    EXPECT_EQ(client.writen("x", -1), -1);
    std::unique_ptr<nmSocket> peer(server->accept());
    ASSERT_NE(peer, nullptr);
    char c;
    EXPECT_EQ(recv(peer->handle(), &c, 1, MSG_DONTWAIT), -1);  // nothing was sent
}

TEST(Socket, BlockingModeKeepsOtherStatusFlags) {
    nmSocket s(AF_INET, SOCK_STREAM, 0, 1);
    ASSERT_GE(s.handle(), 0);
    ASSERT_EQ(fcntl(s.handle(), F_SETFL, fcntl(s.handle(), F_GETFL) | O_APPEND), 0);
    ASSERT_EQ(s.make_non_blocking(), 0);
    EXPECT_FALSE(s.is_blocking());
    int flags = fcntl(s.handle(), F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(flags & O_APPEND);
    ASSERT_EQ(s.make_blocking(), 0);
    EXPECT_TRUE(s.is_blocking());
    flags = fcntl(s.handle(), F_GETFL);
    EXPECT_FALSE(flags & O_NONBLOCK);
    EXPECT_TRUE(flags & O_APPEND);
}

TEST(Socket, OptionsFromConstruction) {
    nmSocket abortive(AF_INET, SOCK_STREAM, 8192, 0);
    linger l{};
    socklen_t len = sizeof l;
    ASSERT_EQ(getsockopt(abortive.handle(), SOL_SOCKET, SO_LINGER, &l, &len), 0);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 0);
    int size = 0;
    len = sizeof size;
    ASSERT_EQ(getsockopt(abortive.handle(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    EXPECT_GE(size, 8192);  // the system doubles it

    nmSocket graceful(AF_INET, SOCK_STREAM, 0, 1);
    len = sizeof l;
    ASSERT_EQ(getsockopt(graceful.handle(), SOL_SOCKET, SO_LINGER, &l, &len), 0);
    EXPECT_EQ(l.l_onoff, 0);
    EXPECT_FALSE(graceful.is_bound() || graceful.is_listening() || graceful.is_connected());
    EXPECT_TRUE(graceful.is_blocking());
}

TEST(Socket, PeekReadnAndVerifyConn) {
    auto server = listener();
    ClientSocket client("127.0.0.1", localPort(server->handle()), AF_INET, SOCK_STREAM, 0, 1, -1);
    ASSERT_TRUE(client.is_connected());
    std::unique_ptr<nmSocket> peer(server->accept());
    ASSERT_NE(peer, nullptr);

    EXPECT_EQ(client.verifyConn(), 0);  // nothing to read: still connected
    EXPECT_TRUE(client.is_connected());

    ASSERT_EQ(client.writen("hello", 5), 5);
    char buf[16] = {};
    // Blocking peek waits for the first bytes and leaves them queued.
    ASSERT_GT(peer->peek(buf, 5), 0);
    EXPECT_EQ(buf[0], 'h');
    EXPECT_EQ(peer->readn(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // End of stream ends readn early with what arrived.
    ASSERT_EQ(client.writen("abc", 3), 3);
    shutdown(client.handle(), SHUT_WR);
    EXPECT_EQ(peer->readn(buf, 10), 3);
    EXPECT_EQ(peer->readn(buf, 10), 0);

    // A peer that went away makes the socket readable: no longer connected.
    peer.reset();
    pollfd p{client.handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(client.verifyConn(), 1);
    EXPECT_FALSE(client.is_connected());
    EXPECT_EQ(client.verifyConn(), -1);
}

TEST(Socket, CopySharesTheConnection) {
    auto server = listener();
    ClientSocket client("127.0.0.1", localPort(server->handle()), AF_INET, SOCK_STREAM, 0, 1, -1);
    ASSERT_TRUE(client.is_connected());
    std::unique_ptr<nmSocket> peer(server->accept());
    ASSERT_NE(peer, nullptr);
    {
        nmSocket copy(client);
        EXPECT_NE(copy.handle(), client.handle());
        EXPECT_GE(copy.handle(), 0);
        EXPECT_TRUE(copy.is_connected());
        EXPECT_EQ(copy.writen("dup", 3), 3);
    }
    // Closing the copy leaves the original open.
    EXPECT_EQ(client.writen("!", 1), 1);
    char buf[4];
    EXPECT_EQ(peer->readn(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "dup!");
}

TEST(Socket, LocalDomainByPath) {
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/s";
    {
        ServerSocket server(path.c_str(), 4, AF_UNIX, SOCK_STREAM, 0, 1);
        ASSERT_TRUE(server.is_bound());
        ASSERT_TRUE(server.is_listening());
        ClientSocket client(nullptr, path.c_str(), AF_UNIX, SOCK_STREAM, 0, 1);
        ASSERT_TRUE(client.is_connected());
        std::unique_ptr<nmSocket> peer(server.accept());
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(client.writen("local", 5), 5);
        char buf[5];
        EXPECT_EQ(peer->readn(buf, 5), 5);
        EXPECT_EQ(std::string(buf, 5), "local");

        ClientSocket nobody(nullptr, (dir + "/none").c_str(), AF_UNIX, SOCK_STREAM, 0, 1);
        EXPECT_FALSE(nobody.is_connected());
        std::string longPath = dir + "/" + std::string(200, 'p');
        ServerSocket tooLong(longPath.c_str(), 4, AF_UNIX, SOCK_STREAM, 0, 1);
        EXPECT_FALSE(tooLong.is_bound());
        EXPECT_FALSE(tooLong.is_listening());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(Socket, UnknownServiceNamesFail) {
    nmSocket s(AF_INET, SOCK_STREAM, 0, 1);
    EXPECT_EQ(s.bind("no-such-service-here"), -1);
    EXPECT_FALSE(s.is_bound());
    EXPECT_EQ(s.connect("127.0.0.1", "no-such-service-here"), -1);
    EXPECT_FALSE(s.is_connected());
    ServerSocket server("no-such-service-here", 4, AF_INET, SOCK_STREAM, 0, 1);
    EXPECT_FALSE(server.is_bound());
    EXPECT_FALSE(server.is_listening());  // not listening on a port of the system's choosing
}

TEST(Socket, ServerSocketOnBusyPortDoesNotListen) {
    auto first = listener();
    int port = localPort(first->handle());
    ServerSocket second(port, 4, AF_INET, SOCK_STREAM, 0, 1);
    EXPECT_FALSE(second.is_bound());
    EXPECT_FALSE(second.is_listening());
    EXPECT_EQ(localPort(second.handle()), 0);
}

TEST(Socket, DatagramServerBindsWithoutListening) {
    ServerSocket udp(0, 4, AF_INET, SOCK_DGRAM, 0, 1);
    EXPECT_TRUE(udp.is_bound());
    EXPECT_FALSE(udp.is_listening());  // datagram sockets do not listen
}
