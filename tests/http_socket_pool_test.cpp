/*
** The socket pool on real loopback connections: one event per wait, in
** slot order, deaths reported once with their user data, turns that give
** each ready socket its share and let newcomers in first, the full-pool
** guard and the idle socket closed to make room, lingering sockets,
** accepting paused when descriptors run out and capped to leave some to
** the rest of the process, and the secure and error paths.
*/
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "http_socket_testutil.h"
#include "src/socket_pool.h"

namespace {

struct PoolTest : ::testing::Test {
    uint16_t port = 0;
    SocketPool *pool = nullptr;

    void SetUp() override { watchdog(20); }
    void TearDown() override
    {
        if (pool != nullptr) socket_pool_free(pool);
        alarm(0);
    }
    void listen_pool(int max_socks)
    {
        port = free_port();
        pool = socket_pool_init(HTTP_STR("127.0.0.1"), port, 0, max_socks, true, 32, HTTP_String{},
                                HTTP_String{});
        ASSERT_NE(pool, nullptr);
    }
    /* Waits for the next READY and parks the socket until it is readable. */
    SocketHandle accept_and_park(void *tag)
    {
        SocketEvent ev = socket_pool_wait(pool);
        EXPECT_EQ(ev.type, SOCKET_EVENT_READY);
        EXPECT_EQ(ev.user_data, nullptr) << "a new socket carries no user data";
        socket_pool_set_user_data(pool, ev.handle, tag);
        char buf[16];
        EXPECT_EQ(socket_pool_read(pool, ev.handle, buf, sizeof(buf)), 0);
        return ev.handle;
    }
};

HTTP_IPv4 loopback4()
{
    HTTP_IPv4 a;
    inet_pton(AF_INET, "127.0.0.1", &a.data);
    return a;
}

TEST_F(PoolTest, SlotLimit)
{
    EXPECT_EQ(socket_pool_init(HTTP_String{}, 0, 0, 1025, false, 0, HTTP_String{}, HTTP_String{}),
              nullptr);
    pool = socket_pool_init(HTTP_String{}, 0, 0, 1024, false, 0, HTTP_String{}, HTTP_String{});
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->max_socks, 1024);
    EXPECT_EQ(pool->listen_sock, -1);
    EXPECT_EQ(pool->secure_sock, -1);
}

TEST_F(PoolTest, InitFailures)
{
    uint16_t p = free_port();
    int before = count_open_fds();
    /* Secure listening does not exist; the plain listener is closed again. */
    EXPECT_EQ(socket_pool_init(HTTP_STR("127.0.0.1"), p, 4443, 4, true, 8, HTTP_STR("cert.pem"),
                               HTTP_STR("key.pem")),
              nullptr);
    EXPECT_EQ(
        socket_pool_init(HTTP_STR("localhost"), p, 0, 4, true, 8, HTTP_String{}, HTTP_String{}),
        nullptr);
    EXPECT_EQ(count_open_fds(), before);
    listen_pool(4);
    EXPECT_EQ(socket_pool_add_cert(pool, HTTP_STR("a.example"), HTTP_STR("c"), HTTP_STR("k")), -1);
}

TEST_F(PoolTest, AcceptedClientIsReadyInSlotZero)
{
    listen_pool(8);
    int c = connect_loopback(port);
    ASSERT_GE(c, 0);
    SocketEvent ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.type, SOCKET_EVENT_READY);
    EXPECT_EQ(ev.handle, 0);
    EXPECT_EQ(ev.user_data, nullptr);
    EXPECT_EQ(pool->num_socks, 1);
    close(c);
}

TEST_F(PoolTest, LowestReadySlotWinsUntilItBlocks)
{
    listen_pool(8);
    int tag_a, tag_b;
    int a = connect_loopback(port);
    SocketHandle ha = accept_and_park(&tag_a);
    int b = connect_loopback(port);
    SocketHandle hb = accept_and_park(&tag_b);
    ASSERT_EQ(ha, 0);
    ASSERT_EQ(hb, 1);

    send_all(b, "bb");
    send_all(a, "aa");
    usleep(20000);
    /* Both are readable now; slot 0 is reported until its read blocks
    ** (or it has had its share of the turn). */
    for (int i = 0; i < SOCKET_POOL_TURN_SHARE; i++) {
        SocketEvent ev = socket_pool_wait(pool);
        ASSERT_EQ(ev.type, SOCKET_EVENT_READY);
        EXPECT_EQ(ev.handle, ha);
        EXPECT_EQ(ev.user_data, &tag_a);
    }
    char buf[16];
    EXPECT_EQ(socket_pool_read(pool, ha, buf, sizeof(buf)), 2);
    EXPECT_EQ(socket_pool_read(pool, ha, buf, sizeof(buf)), 0);
    SocketEvent ev = socket_pool_wait(pool);
    ASSERT_EQ(ev.type, SOCKET_EVENT_READY);
    EXPECT_EQ(ev.handle, hb);
    EXPECT_EQ(ev.user_data, &tag_b);
    close(a);
    close(b);
}

TEST_F(PoolTest, ClosedSocketDiesExactlyOnceAndFreesItsSlot)
{
    listen_pool(8);
    int tag_a, tag_b;
    int a = connect_loopback(port);
    SocketHandle ha = accept_and_park(&tag_a);
    int b = connect_loopback(port);
    SocketHandle hb = accept_and_park(&tag_b);

    socket_pool_close(pool, ha);
    SocketEvent ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.type, SOCKET_EVENT_DIED);
    EXPECT_EQ(ev.handle, -1);
    EXPECT_EQ(ev.user_data, &tag_a);
    EXPECT_EQ(pool->num_socks, 1);
    EXPECT_EQ(recv_until_close(a, 1000), "") << "the peer sees the close";

    /* Not reported again: the next event is the other socket's data. */
    send_all(b, "x");
    ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.type, SOCKET_EVENT_READY);
    EXPECT_EQ(ev.handle, hb);

    /* The freed slot is the lowest free one again. */
    int c = connect_loopback(port);
    char buf[4];
    EXPECT_EQ(socket_pool_read(pool, hb, buf, sizeof(buf)), 1);
    EXPECT_EQ(socket_pool_read(pool, hb, buf, sizeof(buf)), 0);
    ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.type, SOCKET_EVENT_READY);
    EXPECT_EQ(ev.handle, ha);
    EXPECT_EQ(ev.user_data, nullptr);
    close(a);
    close(b);
    close(c);
}

TEST_F(PoolTest, PeerCloseSurfacesAsDied)
{
    listen_pool(8);
    int tag;
    int a = connect_loopback(port);
    SocketHandle h = accept_and_park(&tag);
    close(a);
    SocketEvent ev = socket_pool_wait(pool);
    ASSERT_EQ(ev.type, SOCKET_EVENT_READY);
    char buf[4];
    EXPECT_EQ(socket_pool_read(pool, h, buf, sizeof(buf)), 0);
    ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.type, SOCKET_EVENT_DIED);
    EXPECT_EQ(ev.user_data, &tag);
    EXPECT_EQ(pool->num_socks, 0);
}

TEST_F(PoolTest, FullPoolStopsAcceptingUntilASocketDies)
{
    listen_pool(1);
    int tag;
    int a = connect_loopback(port);
    SocketHandle h = accept_and_park(&tag);
    int b = connect_loopback(port); /* waits in the backlog */
    ASSERT_GE(b, 0);
    send_all(a, "a");
    SocketEvent ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.type, SOCKET_EVENT_READY);
    EXPECT_EQ(ev.handle, h);
    EXPECT_EQ(ev.user_data, &tag) << "the full pool must not have accepted b";

    socket_pool_close(pool, h);
    ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.type, SOCKET_EVENT_DIED);
    ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.type, SOCKET_EVENT_READY);
    EXPECT_EQ(ev.handle, 0);
    EXPECT_EQ(ev.user_data, nullptr) << "b accepted once a slot was free";
    close(a);
    close(b);
}

TEST_F(PoolTest, OutgoingConnections)
{
    uint16_t lport = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), lport, true, 8);
    ASSERT_GE(listener, 0);
    pool = socket_pool_init(HTTP_String{}, 0, 0, 4, false, 0, HTTP_String{}, HTTP_String{});
    ASSERT_NE(pool, nullptr);

    /* Nothing to wait for. */
    EXPECT_EQ(socket_pool_wait(pool).type, SOCKET_EVENT_ERROR);

    /* Secure connections are refused without using a slot. */
    int tag;
    EXPECT_EQ(socket_pool_connect(pool, true, HTTP_STR("127.0.0.1"), lport, &tag), -1);
    EXPECT_EQ(socket_pool_connect_ipv4(pool, true, loopback4(), lport, &tag), -1);
    EXPECT_EQ(socket_pool_connect_ipv6(pool, true, HTTP_IPv6{}, lport, &tag), -1);
    EXPECT_EQ(pool->num_socks, 0);

    EXPECT_EQ(socket_pool_connect(pool, false, HTTP_STR("nonexistent.invalid"), lport, &tag), -1);
    EXPECT_EQ(pool->num_socks, 0);

    ASSERT_EQ(socket_pool_connect(pool, false, HTTP_STR("localhost"), lport, &tag), 0);
    SocketEvent ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.type, SOCKET_EVENT_READY);
    EXPECT_EQ(ev.user_data, &tag);
    EXPECT_EQ(socket_pool_write(pool, ev.handle, (char *)"ping", 4), 4);
    int peer = accept(listener, nullptr, nullptr);
    EXPECT_EQ(recv_some(peer, 4), "ping");

    /* Refused: either at once, or a DIED event with the user data. */
    int tag2;
    uint16_t dead_port = free_port();
    int r = socket_pool_connect_ipv4(pool, false, loopback4(), dead_port, &tag2);
    if (r == 0) {
        for (;;) {
            ev = socket_pool_wait(pool);
            ASSERT_NE(ev.type, SOCKET_EVENT_ERROR);
            if (ev.type == SOCKET_EVENT_DIED && ev.user_data == &tag2) break;
            if (ev.type == SOCKET_EVENT_READY && ev.user_data == &tag) {
                char buf[8];
                socket_pool_read(pool, ev.handle, buf, sizeof(buf));
            }
            ASSERT_FALSE(ev.type == SOCKET_EVENT_READY && ev.user_data == &tag2);
        }
    } else {
        EXPECT_EQ(r, -1);
    }
    EXPECT_EQ(pool->num_socks, 1) << "only the established connection is left";
    close(peer);
    close(listener);
}

void on_usr1(int) {}

TEST_F(PoolTest, SignalInterruptsTheWait)
{
    listen_pool(4);
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t self = pthread_self();
    std::thread t([self] {
        usleep(100000);
        pthread_kill(self, SIGUSR1);
    });
    SocketEvent ev = socket_pool_wait(pool);
    t.join();
    EXPECT_EQ(ev.type, SOCKET_EVENT_SIGNAL);
    EXPECT_EQ(ev.handle, -1);
    EXPECT_EQ(ev.user_data, nullptr);
}

/* Two sockets whose owner never reads stay ready: each is reported its
** share of a turn in slot order, then the other, then the next turn
** begins. A connection arriving meanwhile is accepted at the start of the
** next turn, before either is reported again, and served in that turn. */
TEST_F(PoolTest, EveryTurnGivesEachReadySocketItsShareAndLetsNewcomersInFirst)
{
    listen_pool(8);
    int tag_a, tag_b;
    int a = connect_loopback(port);
    SocketHandle ha = accept_and_park(&tag_a);
    int b = connect_loopback(port);
    SocketHandle hb = accept_and_park(&tag_b);
    send_all(a, "a");
    send_all(b, "b");
    usleep(20000);

    auto next_turn = [&](size_t reports) {
        std::vector<SocketHandle> order;
        while (order.size() < reports) {
            SocketEvent ev = socket_pool_wait(pool);
            EXPECT_EQ(ev.type, SOCKET_EVENT_READY);
            order.push_back(ev.handle);
        }
        return order;
    };
    std::vector<SocketHandle> turn = next_turn(2 * SOCKET_POOL_TURN_SHARE);
    std::vector<SocketHandle> shares(SOCKET_POOL_TURN_SHARE, ha);
    shares.insert(shares.end(), SOCKET_POOL_TURN_SHARE, hb);
    EXPECT_EQ(turn, shares);

    int c = connect_loopback(port);
    turn = next_turn(1);
    EXPECT_EQ(pool->num_socks, 3) << "accepted before a is served again";
    turn = next_turn(2 * SOCKET_POOL_TURN_SHARE);
    EXPECT_EQ(turn.back(), 2) << "the newcomer is served in the turn that accepted it";
    close(a);
    close(b);
    close(c);
}

/* Drains events until the one for `tag`; the others are read (to park
** them) or, for newcomers, noted in *accepted. */
SocketEvent next_event_of(SocketPool *pool, void *tag, std::vector<SocketHandle> *accepted)
{
    for (int i = 0; i < 100; i++) {
        SocketEvent ev = socket_pool_wait(pool);
        if (ev.type == SOCKET_EVENT_READY && ev.user_data == nullptr) {
            if (accepted != nullptr) accepted->push_back(ev.handle);
            if (tag == nullptr) return ev;
            socket_pool_set_user_data(pool, ev.handle, accepted);
        } else if (ev.user_data == tag || ev.type == SOCKET_EVENT_ERROR) {
            return ev;
        }
        if (ev.type == SOCKET_EVENT_READY) {
            char buf[64];
            while (socket_pool_read(pool, ev.handle, buf, sizeof buf) > 0) {
            }
        }
    }
    return SocketEvent{SOCKET_EVENT_ERROR, -1, nullptr};
}

/* With every slot in use a newcomer takes the slot of the socket idle
** longest: one that lingers before any the owner marked idle, and never
** one poll has just woken, nor one the owner did not mark. */
TEST_F(PoolTest, AFullPoolClosesTheSocketIdleLongestForANewcomer)
{
    listen_pool(2);
    int tag_a, tag_b;
    int a = connect_loopback(port);
    SocketHandle ha = accept_and_park(&tag_a);
    int b = connect_loopback(port);
    SocketHandle hb = accept_and_park(&tag_b);
    socket_pool_set_idle(pool, ha, true);
    socket_pool_set_idle(pool, hb, true);
    send_all(b, "b1"); /* b was active after a */
    SocketEvent ev = next_event_of(pool, &tag_b, nullptr);
    ASSERT_EQ(ev.type, SOCKET_EVENT_READY);
    char buf[8];
    EXPECT_EQ(socket_pool_read(pool, hb, buf, sizeof buf), 2);
    EXPECT_EQ(socket_pool_read(pool, hb, buf, sizeof buf), 0);

    /* a is idle longest, but its peer has just sent something. */
    send_all(a, "a1");
    int c = connect_loopback(port);
    usleep(20000);
    std::vector<SocketHandle> accepted;
    ev = next_event_of(pool, &tag_b, &accepted);
    EXPECT_EQ(ev.type, SOCKET_EVENT_DIED) << "b was the one waiting, idle";
    EXPECT_EQ(recv_until_close(b, 1000), "");
    ev = next_event_of(pool, nullptr, &accepted);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0], hb) << "c took b's slot";
    socket_pool_set_user_data(pool, accepted[0], &accepted);
    EXPECT_EQ(socket_pool_read(pool, accepted[0], buf, sizeof buf), 0);

    /* a (now active, not idle-marked) and c (not marked): d waits. */
    socket_pool_set_idle(pool, ha, false);
    int d = connect_loopback(port);
    send_all(a, "a2");
    ev = next_event_of(pool, &tag_a, nullptr);
    ASSERT_EQ(ev.type, SOCKET_EVENT_READY);
    EXPECT_EQ(pool->num_socks, 2);
    while (socket_pool_read(pool, ha, buf, sizeof buf) > 0) {
    }

    /* c marked idle, a lingering though active since: a goes first. */
    socket_pool_set_idle(pool, accepted[0], true);
    socket_pool_linger(pool, ha);
    ev = next_event_of(pool, &tag_a, &accepted);
    EXPECT_EQ(ev.type, SOCKET_EVENT_DIED);
    ev = next_event_of(pool, nullptr, &accepted);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[1], ha) << "d took the lingering a's slot";
    close(a);
    close(b);
    close(c);
    close(d);
}

/* A lingering socket is reported dead only once its peer has closed. */
TEST_F(PoolTest, ALingeringSocketDiesWhenItsPeerCloses)
{
    listen_pool(4);
    int tag_a, tag_b;
    int a = connect_loopback(port);
    SocketHandle ha = accept_and_park(&tag_a);
    int b = connect_loopback(port);
    accept_and_park(&tag_b);
    send_all(a, "unread request");
    usleep(20000);
    socket_pool_linger(pool, ha);
    EXPECT_EQ(recv_until_close(a, 1000), "") << "the peer sees the end of the stream";

    send_all(b, "x");
    SocketEvent ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.type, SOCKET_EVENT_READY);
    EXPECT_EQ(ev.user_data, &tag_b) << "a still lingers";
    char buf[4];
    socket_pool_read(pool, ev.handle, buf, sizeof buf);
    socket_pool_read(pool, ev.handle, buf, sizeof buf);

    send_all(a, "more, discarded");
    close(a);
    ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.type, SOCKET_EVENT_DIED);
    EXPECT_EQ(ev.user_data, &tag_a);
    EXPECT_EQ(pool->num_socks, 1);
    close(b);
}

/* Seconds of CPU time this thread has used. */
double thread_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* A listening pool made under a low limit on open descriptors accepts no
** more connections than leave SOCKET_POOL_DESCRIPTOR_RESERVE descriptors
** to the rest of the process; beyond that it is full as with no free slot. */
TEST_F(PoolTest, AListenerLeavesDescriptorsToTheRestOfTheProcess)
{
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = SOCKET_POOL_DESCRIPTOR_RESERVE + 3;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    listen_pool(8);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(pool->accept_cap, 3);

    int tags[3];
    std::vector<int> clients;
    std::vector<SocketHandle> handles;
    for (int &tag : tags) {
        clients.push_back(connect_loopback(port));
        handles.push_back(accept_and_park(&tag));
    }
    int extra = connect_loopback(port);
    send_all(clients[1], "x");
    SocketEvent ev = socket_pool_wait(pool);
    EXPECT_EQ(ev.user_data, &tags[1]) << "a fourth connection was accepted";
    EXPECT_EQ(pool->num_socks, 3);
    char buf[4];
    socket_pool_read(pool, handles[1], buf, sizeof buf);
    socket_pool_read(pool, handles[1], buf, sizeof buf);

    socket_pool_set_idle(pool, handles[2], true);
    std::vector<SocketHandle> accepted;
    ev = next_event_of(pool, &tags[2], &accepted);
    EXPECT_EQ(ev.type, SOCKET_EVENT_DIED);
    ev = next_event_of(pool, nullptr, &accepted);
    EXPECT_EQ(accepted.size(), 1u) << "the fourth took the idle one's place";
    for (int c : clients) close(c);
    close(extra);
}

/* The process's descriptors made to run out: the soft limit lowered and
** every descriptor below it but `left` taken. Undone by the destructor. */
struct DescriptorsRunOut {
    rlimit saved;
    std::vector<int> fillers;
    bool ok = false;

    explicit DescriptorsRunOut(int left)
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = (rlim_t)(count_open_fds() + 64);
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
        ok = errno == EMFILE && (int)fillers.size() >= left;
        for (int i = 0; i < left && !fillers.empty(); i++) {
            close(fillers.back());
            fillers.pop_back();
        }
    }
    ~DescriptorsRunOut()
    {
        for (int fd : fillers) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
};

/* A thread that signals the test thread with SIGUSR1 `ms` after fire().
** It is started and ended while descriptors are left: a thread needs
** none, but the sanitizer's checks of its start and end read files. */
struct DelayedSignal {
    std::atomic<int> phase{0}; /* 1 started, 2 fired, 3 ending */
    std::thread thread;

    explicit DelayedSignal(int ms)
    {
        struct sigaction sa = {};
        sa.sa_handler = on_usr1;
        sigaction(SIGUSR1, &sa, nullptr);
        pthread_t target = pthread_self();
        thread = std::thread([this, target, ms] {
            phase = 1;
            while (phase < 2) usleep(1000);
            usleep((useconds_t)ms * 1000);
            pthread_kill(target, SIGUSR1);
            while (phase < 3) usleep(1000);
        });
        while (phase < 1) usleep(1000);
    }
    void fire() { phase = 2; }
    void end()
    {
        phase = 3;
        if (thread.joinable()) thread.join();
    }
    ~DelayedSignal() { end(); }
};

/* Out of descriptors, accepting pauses: the wait sleeps instead of polling
** a listener it cannot serve, and accepts again once a socket is freed.
** What happens is noted while the descriptors are out and checked after,
** since a failure's report needs descriptors too. (A wait that spins may
** also miss the signal and never return; the watchdog then ends it.) */
TEST_F(PoolTest, AcceptPausesWhileDescriptorsRunOut)
{
    listen_pool(8);
    int tag;
    int a = connect_loopback(port);
    int b = connect_loopback(port); /* both wait in the backlog */
    DelayedSignal alarm_clock(300);
    bool exhausted_ok, paused_after_accept, paused_after_death = true;
    double cpu = 0;
    std::vector<SocketEvent> events;
    {
        DescriptorsRunOut exhausted(1);
        exhausted_ok = exhausted.ok;
        SocketEvent ev = socket_pool_wait(pool); /* a accepted, b refused */
        events.push_back(ev);
        socket_pool_set_user_data(pool, ev.handle, &tag);
        char buf[4];
        socket_pool_read(pool, ev.handle, buf, sizeof buf);
        paused_after_accept = pool->accept_paused;

        alarm_clock.fire();
        cpu = thread_cpu_seconds();
        events.push_back(socket_pool_wait(pool)); /* until the signal */
        cpu = thread_cpu_seconds() - cpu;

        close(a);
        events.push_back(socket_pool_wait(pool)); /* a's peer closed */
        socket_pool_read(pool, events.back().handle, buf, sizeof buf);
        events.push_back(socket_pool_wait(pool)); /* its death */
        paused_after_death = pool->accept_paused;
        events.push_back(socket_pool_wait(pool)); /* b accepted */
    }
    alarm_clock.end();
    ASSERT_TRUE(exhausted_ok);
    EXPECT_EQ(events[0].type, SOCKET_EVENT_READY);
    EXPECT_TRUE(paused_after_accept) << "the second accept found no descriptor";
    EXPECT_EQ(events[1].type, SOCKET_EVENT_SIGNAL);
    EXPECT_LT(cpu, 0.15) << "the wait spun";
    EXPECT_EQ(events[2].type, SOCKET_EVENT_READY);
    EXPECT_EQ(events[2].user_data, &tag);
    EXPECT_EQ(events[3].type, SOCKET_EVENT_DIED);
    EXPECT_FALSE(paused_after_death);
    EXPECT_EQ(events[4].type, SOCKET_EVENT_READY);
    EXPECT_EQ(events[4].user_data, nullptr) << "b accepted in the freed descriptor";
    close(b);
}

}  // namespace
