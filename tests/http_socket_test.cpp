/*
** The listening socket and the Socket state machine on real loopback
** connections.
*/
#include <gtest/gtest.h>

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
        uint16_t port = free_port();
        int fd = listen_socket(view(c.addr), port, true, 8);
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

}  // namespace
