/*
** The listening socket and the Socket state machine on real loopback
** connections, and the two ways to end one: at once, or lingering.
*/
#include <gtest/gtest.h>

#include <errno.h>

#include <thread>

#include "http_socket_testutil.h"
#include "src/socket.h"

namespace {

struct SocketTest : ::testing::Test {
    void SetUp() override { watchdog(20); }
    void TearDown() override { alarm(0); }
};

HTTP_String view(const std::string &s)
{
    return HTTP_String{s.data(), (int)s.size()};
}

HTTP_IPv4 ipv4(const char *text)
{
    HTTP_IPv4 a;
    inet_pton(AF_INET, text, &a.data);
    return a;
}

/* Polls a connecting socket until it is established or dead. */
void drive(Socket *s)
{
    for (int i = 0; i < 100 && s->state == SOCKET_STATE_CONNECTING; i++) {
        struct pollfd p = {s->raw, (short)s->events, 0};
        if (poll(&p, 1, 100) > 0) socket_update(s);
    }
}

/* An accepted Socket and the blocking peer at the other end. */
struct Pair {
    Socket sock;
    int peer;
};

Pair accepted_pair(int listener, uint16_t port)
{
    Pair p;
    p.peer = connect_loopback(port);
    int raw = -1;
    for (int i = 0; i < 100 && raw < 0; i++) {
        raw = accept(listener, nullptr, nullptr);
        if (raw < 0) usleep(10000);
    }
    socket_accept(&p.sock, nullptr, raw);
    return p;
}

TEST_F(SocketTest, ListenSocketAcceptsOnlyDottedIPv4)
{
    struct Case {
        std::string addr;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"127.0.0.1", true},
        {"localhost", false},
        {"1.2.3", false},
        {"256.0.0.1", false},
        {"::1", false},
        {std::string(99, '1'), false},
        {"127.0.0.1" + std::string(91, ' '), false}, /* 100 bytes */
    };
    for (const Case &c : cases) {
        /* A free port can be taken by a test running beside this one
        ** before the bind: an address that should work gets a few tries. */
        uint16_t port = free_port();
        int fd = listen_socket(view(c.addr), port, true, 8);
        for (int tries = 0; fd < 0 && c.ok && tries < 5; tries++)
            fd = listen_socket(view(c.addr), port = free_port(), true, 8);
        EXPECT_EQ(fd >= 0, c.ok) << "addr '" << c.addr << "'";
        if (fd < 0) continue;
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "listener must not block";
        struct sockaddr_in sa;
        socklen_t len = sizeof(sa);
        getsockname(fd, (struct sockaddr *)&sa, &len);
        EXPECT_EQ(ntohs(sa.sin_port), port);
        uint32_t want = c.addr.empty() ? INADDR_ANY : INADDR_LOOPBACK;
        EXPECT_EQ(ntohl(sa.sin_addr.s_addr), want) << "addr '" << c.addr << "'";
        close(fd);
    }
}

TEST_F(SocketTest, ListenSocketFailsOnTakenPortWithoutLeaking)
{
    uint16_t port = free_port();
    int a = listen_socket(HTTP_STR("127.0.0.1"), port, false, 8);
    ASSERT_GE(a, 0);
    int before = count_open_fds();
    EXPECT_EQ(listen_socket(HTTP_STR("127.0.0.1"), port, false, 8), -1);
    EXPECT_EQ(count_open_fds(), before);
    close(a);
}

TEST_F(SocketTest, ReadWriteFollowTheConnection)
{
    uint16_t port = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), port, true, 8);
    ASSERT_GE(listener, 0);
    Pair p = accepted_pair(listener, port);
    ASSERT_TRUE(socket_ready(&p.sock));
    EXPECT_EQ(p.sock.user_data, nullptr);

    /* Nothing to read yet: parked until readable. */
    char buf[64];
    EXPECT_EQ(socket_read(&p.sock, buf, sizeof(buf)), 0);
    EXPECT_EQ(p.sock.state, SOCKET_STATE_ESTABLISHED_WAIT);
    EXPECT_EQ(p.sock.events, POLLIN);

    /* Writing while not ready is a broken use: the socket dies. */
    EXPECT_EQ(socket_write(&p.sock, (char *)"x", 1), 0);
    EXPECT_TRUE(socket_died(&p.sock));
    socket_free(&p.sock);
    EXPECT_EQ(p.sock.state, SOCKET_STATE_FREE);
    EXPECT_EQ(p.sock.raw, -1);
    close(p.peer);

    /* Data flows both ways; the peer closing ends in DIED with 0. */
    p = accepted_pair(listener, port);
    send_all(p.peer, "hello");
    int n = 0;
    for (int i = 0; i < 100 && n == 0; i++) {
        n = socket_read(&p.sock, buf, sizeof(buf));
        if (n == 0) {
            ASSERT_EQ(p.sock.state, SOCKET_STATE_ESTABLISHED_WAIT);
            struct pollfd pf = {p.sock.raw, POLLIN, 0};
            poll(&pf, 1, 100);
            socket_update(&p.sock);
        }
    }
    EXPECT_EQ(std::string(buf, n), "hello");
    EXPECT_EQ(socket_write(&p.sock, (char *)"world", 5), 5);
    EXPECT_EQ(recv_some(p.peer, 5), "world");

    close(p.peer);
    struct pollfd pf = {p.sock.raw, POLLIN, 0};
    poll(&pf, 1, 1000);
    EXPECT_EQ(socket_read(&p.sock, buf, sizeof(buf)), 0);
    EXPECT_TRUE(socket_died(&p.sock));
    EXPECT_EQ(p.sock.events, 0);
    socket_free(&p.sock);
    close(listener);
}

TEST_F(SocketTest, WritingToAResetPeerDiesWithoutSigpipe)
{
    /* With the default action SIGPIPE would end the test process. */
    signal(SIGPIPE, SIG_DFL);
    uint16_t port = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), port, true, 8);
    ASSERT_GE(listener, 0);
    Pair p = accepted_pair(listener, port);
    close_with_reset(p.peer);
    std::string big(1 << 16, 'x');
    for (int i = 0; i < 100 && !socket_died(&p.sock); i++) {
        int n = socket_write(&p.sock, big.data(), (int)big.size());
        EXPECT_GE(n, 0);
        if (p.sock.state == SOCKET_STATE_ESTABLISHED_WAIT) {
            struct pollfd pf = {p.sock.raw, POLLOUT, 0};
            poll(&pf, 1, 100);
            socket_update(&p.sock);
        }
    }
    EXPECT_TRUE(socket_died(&p.sock));
    socket_free(&p.sock);

    /* A socket that can no longer send fails with EPIPE at once. */
    p = accepted_pair(listener, port);
    shutdown(p.sock.raw, SHUT_WR);
    EXPECT_EQ(socket_write(&p.sock, big.data(), 10), 0);
    EXPECT_TRUE(socket_died(&p.sock));
    socket_free(&p.sock);
    close(p.peer);
    close(listener);
}

TEST_F(SocketTest, ConnectIPv4ReachesAListener)
{
    uint16_t port = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), port, true, 8);
    ASSERT_GE(listener, 0);
    Socket s;
    int tag;
    socket_connect_ipv4(&s, nullptr, ipv4("127.0.0.1"), port, &tag);
    drive(&s);
    EXPECT_TRUE(socket_ready(&s));
    EXPECT_EQ(s.pending_connect, nullptr) << "released once established";
    EXPECT_EQ(socket_get_user_data(&s), &tag);
    EXPECT_FALSE(socket_secure(&s));
    socket_free(&s);
    close(listener);
}

TEST_F(SocketTest, ConnectWithNoListenerDies)
{
    uint16_t port = free_port();
    int before = count_open_fds();
    Socket s;
    socket_connect_ipv4(&s, nullptr, ipv4("127.0.0.1"), port, nullptr);
    drive(&s);
    EXPECT_TRUE(socket_died(&s));
    socket_free(&s);
    EXPECT_EQ(count_open_fds(), before);

    HTTP_IPv6 any6 = {};
    any6.data[7] = htons(1); /* ::1 */
    socket_connect_ipv6(&s, nullptr, any6, port, nullptr);
    drive(&s);
    EXPECT_TRUE(socket_died(&s));
    socket_free(&s);
    EXPECT_EQ(count_open_fds(), before);
}

TEST_F(SocketTest, RefusedAddressFallsThroughToTheNextOne)
{
    /* The listener is on 127.0.0.1 only, so 127.0.0.2 refuses. */
    uint16_t port = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), port, true, 8);
    ASSERT_GE(listener, 0);
    int before = count_open_fds();

    Socket s = {};
    s.state = SOCKET_STATE_PENDING;
    s.raw = -1;
    s.pending_connect = pending_connect_init(HTTP_String{nullptr, 0}, port, 2);
    ASSERT_NE(s.pending_connect, nullptr);
    PendingConnect *pc = s.pending_connect;
    pc->addrs[0].is_ipv4 = true;
    pc->addrs[0].ipv4 = ipv4("127.0.0.2");
    pc->addrs[1].is_ipv4 = true;
    pc->addrs[1].ipv4 = ipv4("127.0.0.1");
    pc->num_addrs = 2;
    socket_update(&s);
    drive(&s);

    ASSERT_TRUE(socket_ready(&s));
    EXPECT_EQ(count_open_fds(), before + 1) << "only the connected descriptor stays open";
    struct sockaddr_in peer;
    socklen_t len = sizeof(peer);
    getpeername(s.raw, (struct sockaddr *)&peer, &len);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    socket_free(&s);
    close(listener);
}

TEST_F(SocketTest, ConnectByHostName)
{
    uint16_t port = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), port, true, 8);
    ASSERT_GE(listener, 0);
    Socket s;
    socket_connect(&s, nullptr, HTTP_STR("localhost"), port, nullptr);
    drive(&s);
    EXPECT_TRUE(socket_ready(&s));
    socket_free(&s);
    close(listener);

    socket_connect(&s, nullptr, HTTP_STR("nonexistent.invalid"), port, nullptr);
    EXPECT_TRUE(socket_died(&s));
    EXPECT_EQ(s.pending_connect, nullptr);
    socket_free(&s);
}

TEST_F(SocketTest, CloseEndsInDiedAndKeepsTheDescriptorUntilFree)
{
    uint16_t port = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), port, true, 8);
    ASSERT_GE(listener, 0);
    Pair p = accepted_pair(listener, port);
    int raw = p.sock.raw;
    socket_close(&p.sock);
    EXPECT_TRUE(socket_died(&p.sock));
    EXPECT_EQ(p.sock.raw, raw);
    EXPECT_GE(fcntl(raw, F_GETFD), 0) << "descriptor closed too early";
    socket_free(&p.sock);
    EXPECT_EQ(recv_until_close(p.peer, 1000), "") << "peer sees the close";
    close(p.peer);
    close(listener);
}

/* Writes to an accepted socket until the kernel takes no more; the bytes
** written. */
size_t fill_until_blocked(Socket *s)
{
    std::string chunk(16384, 'r');
    size_t total = 0;
    for (;;) {
        int n = socket_write(s, chunk.data(), (int)chunk.size());
        total += (size_t)n;
        if (n == 0) return total;
    }
}

/* Polls a lingering socket until it dies; false if it is still lingering
** after `ms`. */
bool drive_linger(Socket *s, int ms)
{
    for (int waited = 0; s->state == SOCKET_STATE_LINGER && waited < ms; waited += 10) {
        EXPECT_EQ(s->events, POLLIN);
        struct pollfd p = {s->raw, (short)s->events, 0};
        if (poll(&p, 1, 10) > 0) socket_update(s);
    }
    return socket_died(s);
}

/* The peer pipelined bytes the socket never reads, and has not yet read
** what the socket wrote. Closed at once, the kernel answers the unread
** bytes with a reset that destroys what is still on its way; lingering,
** everything written arrives, then the end, and the socket dies once the
** peer has closed. */
TEST_F(SocketTest, LingerDeliversWhatWasWrittenWhereCloseResets)
{
    signal(SIGPIPE, SIG_DFL);
    uint16_t port = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), port, true, 8);
    ASSERT_GE(listener, 0);
    for (bool linger : {false, true}) {
        SCOPED_TRACE(linger ? "linger" : "close");
        Pair p = accepted_pair(listener, port);
        ASSERT_TRUE(send_all(p.peer, std::string(3000, 'q'))); /* never read */
        usleep(20000);
        size_t written = fill_until_blocked(&p.sock);
        ASSERT_GT(written, 0u);
        if (linger) {
            socket_linger(&p.sock);
        } else {
            socket_close(&p.sock);
            socket_free(&p.sock); /* the descriptor is closed here */
        }

        std::string got;
        char buf[65536];
        ssize_t n;
        errno = 0;
        while ((n = recv(p.peer, buf, sizeof buf, 0)) > 0) got.append(buf, (size_t)n);
        if (linger) {
            EXPECT_EQ(got.size(), written);
            EXPECT_EQ(n, 0) << "the end, not a reset: " << strerror(errno);
            EXPECT_EQ(p.sock.state, SOCKET_STATE_LINGER) << "the peer has not closed yet";
            close(p.peer);
            EXPECT_TRUE(drive_linger(&p.sock, 2000));
        } else {
            EXPECT_LT(got.size(), written);
            EXPECT_EQ(errno, ECONNRESET);
            close(p.peer);
        }
        socket_free(&p.sock);
    }
    close(listener);
}

/* Lingering ends without the peer's close too: on a peer that already
** closed, at once; on one that keeps sending, after SOCKET_LINGER_LIMIT
** bytes. One that neither sends nor closes keeps it waiting for input. */
TEST_F(SocketTest, LingerEndsAtThePeersCloseOrTheDrainLimit)
{
    uint16_t port = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), port, true, 8);
    ASSERT_GE(listener, 0);

    Pair p = accepted_pair(listener, port);
    send_all(p.peer, "left over");
    close(p.peer);
    usleep(20000);
    socket_linger(&p.sock);
    EXPECT_TRUE(socket_died(&p.sock)) << "the peer's end was already queued";
    socket_free(&p.sock);

    p = accepted_pair(listener, port);
    socket_linger(&p.sock);
    EXPECT_EQ(p.sock.state, SOCKET_STATE_LINGER);
    EXPECT_FALSE(drive_linger(&p.sock, 100)) << "a silent peer is waited for";
    EXPECT_EQ(recv_until_close(p.peer, 1000), "") << "the peer sees the end of the stream";
    /* It keeps sending and never closes: the drain stops at the limit. */
    std::string flood(SOCKET_LINGER_LIMIT + 40000, 'f');
    std::thread sender([&] { send_all(p.peer, flood); });
    EXPECT_TRUE(drive_linger(&p.sock, 5000));
    EXPECT_EQ(p.sock.drained, SOCKET_LINGER_LIMIT);
    socket_free(&p.sock);
    sender.join();
    close(p.peer);

    /* A socket that is not established has nothing to wait for. */
    Socket never = {};
    socket_accept(&never, nullptr, socket(AF_INET, SOCK_STREAM, 0));
    socket_linger(&never);
    EXPECT_TRUE(socket_died(&never));
    socket_free(&never);
    close(listener);
}

}  // namespace
