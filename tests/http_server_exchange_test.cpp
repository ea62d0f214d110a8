/*
** The server on real loopback connections: requests handed out with
** builders, keep-alive and pipelining, HTTP/1.0, unfinished responses,
** stale builders, peers that reset, tracing, closes that deliver every
** answer sent, a pipeline served between other connections, and the slot
** limit with the idle connection that makes room. The test thread is the
** client.
*/
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "http_socket_testutil.h"
#include "http_server_testloop.h"
#include "src/server.h"
#include "src/socket_pool.h"

namespace {

std::string str(HTTP_String s)
{
    return std::string(s.ptr ? s.ptr : "", (size_t)s.len);
}

void answer(HTTP_ResponseBuilder b, int status, const char *body)
{
    http_response_builder_status(b, status);
    http_response_builder_body(b, HTTP_String{body, (int)strlen(body)});
    http_response_builder_done(b);
}

struct ServerTest : ::testing::Test {
    HTTP_Server *server = nullptr;
    uint16_t port = 0;
    ServerLoop loop;

    void SetUp() override
    {
        watchdog(60);
        signal(SIGPIPE, SIG_DFL); /* a SIGPIPE would end the test */
        /* Before the server is made: it leaves some descriptors of the
        ** limit in force then to the rest of the process. */
        http_raise_descriptor_limit();
        ASSERT_EQ(http_global_init(), 0);
        port = free_port();
        server = http_server_init(HTTP_STR("127.0.0.1"), port);
        ASSERT_NE(server, nullptr);
    }
    void TearDown() override
    {
        loop.finish();
        if (server != nullptr) http_server_free(server);
        http_global_free();
        alarm(0);
    }
    void start(ServerHandler h) { loop.start(server, std::move(h)); }
    void stop_loop() { loop.finish(); }
};

TEST_F(ServerTest, KeepAliveConnectionServesRequestsInTurn)
{
    std::mutex mu;
    std::vector<std::string> paths;
    std::vector<HTTP_ResponseBuilder> builders;
    start([&](HTTP_Request *req, HTTP_ResponseBuilder b) {
        {
            std::lock_guard<std::mutex> g(mu);
            paths.push_back(str(req->url.path));
            builders.push_back(b);
        }
        http_response_builder_status(b, 200);
        http_response_builder_header(b, HTTP_STR("X-Path: yes"));
        http_response_builder_body(b, req->url.path);
        http_response_builder_done(b);
    });
    int c = connect_loopback(port);
    send_all(c, "GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(read_response(c), "HTTP/1.1 200 OK\r\nX-Path: yes\r\nConnection: Keep-Alive\r\n"
                                "Content-Length: 4         \r\n\r\n/one");
    send_all(c, "GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(body_of(read_response(c)), "/two");
    /* Pipelined: both in one send, answered in order. */
    send_all(c, "GET /p1 HTTP/1.1\r\nHost: h\r\n\r\nGET /p2 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(body_of(read_response(c)), "/p1");
    EXPECT_EQ(body_of(read_response(c)), "/p2");
    close(c);
    stop_loop();

    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[3], "/p2");
    for (size_t i = 1; i < builders.size(); i++) {
        EXPECT_EQ(builders[i].data1, builders[0].data1) << "same connection, same slot";
        EXPECT_NE(builders[i].data2, builders[i - 1].data2)
            << "each exchange has its own generation";
    }
}

TEST_F(ServerTest, ClosingRequestsAreAnsweredThenClosed)
{
    start([](HTTP_Request *, HTTP_ResponseBuilder b) { answer(b, 200, "bye"); });
    const char *requests[] = {
        "GET / HTTP/1.0\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
    };
    for (const char *r : requests) {
        int c = connect_loopback(port);
        send_all(c, r);
        std::string res = recv_until_close(c);
        EXPECT_EQ(res,
                  "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 3         \r\n\r\nbye")
            << r;
        close(c);
    }
    /* Malformed: the engine's fixed 400, then the close, no handler call. */
    int c = connect_loopback(port);
    send_all(c, "BREW / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(recv_until_close(c),
              "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n");
    close(c);
}

TEST_F(ServerTest, UnfinishedResponseHandsTheSameRequestOutAgain)
{
    std::atomic<int> calls{0};
    HTTP_Request *first_req = nullptr;
    HTTP_ResponseBuilder first = {};
    start([&](HTTP_Request *req, HTTP_ResponseBuilder b) {
        if (calls++ == 0) {
            first_req = req;
            first = b;
            http_response_builder_status(b, 500);
            http_response_builder_undo(b); /* back to the empty start */
            return;
        }
        EXPECT_EQ(req, first_req);
        EXPECT_EQ(b.data1, first.data1);
        EXPECT_EQ(b.data2, first.data2);
        answer(b, 201, str(req->url.path).c_str());
    });
    int c = connect_loopback(port);
    send_all(c, "GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string res = read_response(c);
    EXPECT_EQ(res.substr(0, 21), "HTTP/1.1 201 Created\r");
    EXPECT_EQ(body_of(res), "/again");
    EXPECT_EQ(calls, 2);
    close(c);
}

TEST_F(ServerTest, StaleBuildersChangeNothing)
{
    std::atomic<int> calls{0};
    HTTP_ResponseBuilder old = {};
    start([&](HTTP_Request *, HTTP_ResponseBuilder b) {
        int n = calls++;
        if (n == 0) {
            answer(b, 200, "first");
            /* Stale after done. */
            http_response_builder_status(b, 500);
            http_response_builder_header(b, HTTP_STR("X-Bad: 1"));
            http_response_builder_body(b, HTTP_STR("junk"));
            int cap = 123;
            EXPECT_EQ(http_response_builder_bodybuf(b, &cap), nullptr);
            EXPECT_EQ(cap, 0);
            http_response_builder_done(b);
            old = b;
            return;
        }
        /* A new connection in the same slot: the old builder must not
        ** touch it. */
        EXPECT_EQ(b.data1, old.data1);
        answer(old, 500, "wrong");
        http_response_builder_undo(old);
        HTTP_ResponseBuilder forged = b;
        forged.data1 = 5000;
        answer(forged, 500, "forged");
        answer(b, 200, "second");
    });
    int c = connect_loopback(port);
    send_all(c, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(body_of(read_response(c)), "first");
    send_all(c, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string res = read_response(c);
    EXPECT_EQ(
        res,
        "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 6         \r\n\r\nsecond")
        << "the stale builder of the previous exchange wrote nothing";
    close(c);

    /* Let the server see the close and free the slot, then reconnect. */
    calls = 1;
    usleep(50000);
    c = connect_loopback(port);
    send_all(c, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    res = read_response(c);
    EXPECT_EQ(body_of(res), "second");
    EXPECT_EQ(res.find("X-Bad"), std::string::npos);
    close(c);
}

TEST_F(ServerTest, PeersThatResetDoNotDisturbTheServer)
{
    std::string big(512 * 1024, 'b');
    start([&](HTTP_Request *req, HTTP_ResponseBuilder b) {
        if (str(req->url.path) == "/big") {
            http_response_builder_status(b, 200);
            http_response_builder_body(b, HTTP_String{big.data(), (int)big.size()});
            http_response_builder_done(b);
        } else {
            answer(b, 200, "ok");
        }
    });
    /* Mid-request. */
    int a = connect_loopback(port);
    send_all(a, "GET /half HTTP/1.1\r\nHost:");
    usleep(20000);
    close_with_reset(a);
    /* Mid-response: read a little of a large body, then reset. */
    int r = connect_loopback(port);
    send_all(r, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_FALSE(recv_some(r, 1000).empty());
    close_with_reset(r);
    usleep(50000);

    int c = connect_loopback(port);
    send_all(c, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(body_of(read_response(c)), "ok");
    close(c);
    stop_loop();
    EXPECT_EQ(loop.last_result, 1) << "the loop only ended because it was signalled";
}

TEST_F(ServerTest, TraceDumpsBothDirections)
{
    start([](HTTP_Request *, HTTP_ResponseBuilder b) { answer(b, 200, "t"); });
    int c = connect_loopback(port);
    testing::internal::CaptureStdout();
    send_all(c, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    read_response(c);
    std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet, "");

    http_server_set_trace(server, true);
    testing::internal::CaptureStdout();
    send_all(c, "GET /t HTTP/1.1\r\nHost: h\r\n\r\n");
    read_response(c);
    usleep(20000);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(">> GET /t HTTP/1.1\\r\\n\n>> Host: h\\r\\n\n>> \\r\\n\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<< HTTP/1.1 200 OK\\r\\n\n<< Connection: Keep-Alive\\r\\n\n"),
              std::string::npos)
        << out;
    close(c);
}

/* Reads until the peer ends the connection: the bytes, and whether it
** ended with the end of the stream (not a reset or a silence). */
std::string read_until_end(int fd, bool *clean_end)
{
    std::string got;
    char buf[65536];
    *clean_end = false;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return got;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) return got;
        if (n == 0) {
            *clean_end = true;
            return got;
        }
        got.append(buf, (size_t)n);
    }
}

/* The whole replies at the front of bytes, in order. */
std::vector<std::string> split_replies(std::string bytes)
{
    std::vector<std::string> replies;
    for (size_t len; (len = http_reply_length(bytes)) != std::string::npos;) {
        replies.push_back(bytes.substr(0, len));
        bytes.erase(0, len);
    }
    if (!bytes.empty()) replies.push_back("partial: " + bytes);
    return replies;
}

/* A connection closed by the server with requests of the peer still
** unread (behind the exchange limit, behind a malformed request) delivers
** every answer it sent, whole, and then ends the stream, even when the
** peer reads only after the close. */
TEST_F(ServerTest, ClosingWithUnreadRequestsDeliversEveryAnswerSent)
{
    start([](HTTP_Request *req, HTTP_ResponseBuilder b) {
        answer(b, 200, (str(req->url.path) + std::string(2000, '.')).c_str());
    });
    std::string get = "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string many;
    for (int i = 0; i < 150; i++) many += get;
    struct Case {
        const char *name;
        std::string pipeline;
        size_t answers; /* the last one ends the connection */
        int last_status;
    };
    const Case cases[] = {
        {"150 requests, 100 answered", many, 100, 200},
        {"a malformed one after 20",
         many.substr(0, 20 * get.size()) + "BREW / HTTP/1.1\r\n\r\n" +
             many.substr(0, 50 * get.size()),
         21, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_loopback(port);
        ASSERT_TRUE(send_all(fd, c.pipeline));
        usleep(200000); /* the server answers and closes before a byte is read */
        bool clean_end;
        std::vector<std::string> replies = split_replies(read_until_end(fd, &clean_end));
        EXPECT_TRUE(clean_end) << "reset instead of the end of the stream";
        ASSERT_EQ(replies.size(), c.answers);
        for (size_t i = 0; i + 1 < replies.size(); i++) {
            EXPECT_EQ(replies[i].substr(0, 15), "HTTP/1.1 200 OK") << i;
            EXPECT_EQ(body_of(replies[i]), "/n" + std::string(2000, '.')) << i;
        }
        EXPECT_EQ(atoi(replies.back().c_str() + 9), c.last_status);
        EXPECT_EQ(http_header_value(replies.back(), "Connection"), "Close");
        close(fd);
    }
}

/* A connection pipelining 100 requests is served a few of them per turn: a
** newcomer that connects while the pipeline is being answered is served
** within the next turns, not after the whole pipeline. */
TEST_F(ServerTest, APipelineDoesNotKeepANewcomerWaiting)
{
    std::mutex mu;
    std::condition_variable cv;
    bool newcomer_sent = false;
    std::vector<std::string> order;
    start([&](HTTP_Request *req, HTTP_ResponseBuilder b) {
        std::unique_lock<std::mutex> g(mu);
        order.push_back(str(req->url.path));
        /* The pipeline's first answer waits until the newcomer's request
        ** is on its way, so both are there while the pipeline is served. */
        if (order.size() == 1) cv.wait(g, [&] { return newcomer_sent; });
        g.unlock();
        answer(b, 200, "x");
    });
    std::string pipeline;
    for (int i = 0; i < 100; i++) pipeline += "GET /pipelined HTTP/1.1\r\nHost: h\r\n\r\n";
    int busy = connect_loopback(port);
    ASSERT_TRUE(send_all(busy, pipeline));
    while (true) {
        std::lock_guard<std::mutex> g(mu);
        if (!order.empty()) break;
    }
    int newcomer = connect_loopback(port);
    ASSERT_TRUE(send_all(newcomer, "GET /newcomer HTTP/1.1\r\nHost: h\r\n\r\n"));
    {
        std::lock_guard<std::mutex> g(mu);
        newcomer_sent = true;
    }
    cv.notify_all();
    EXPECT_EQ(body_of(read_response(newcomer)), "x");
    bool clean_end;
    EXPECT_EQ(split_replies(read_until_end(busy, &clean_end)).size(), 100u);
    stop_loop();

    size_t at = 0;
    while (at < order.size() && order[at] != "/newcomer") at++;
    ASSERT_LT(at, order.size());
    EXPECT_LE(at, (size_t)(3 * SOCKET_POOL_TURN_SHARE))
        << "the newcomer came after " << at << " pipelined requests";
    close(busy);
    close(newcomer);
}

TEST(ServerInit, RaisesTheDescriptorLimitToTheHardOne)
{
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    if (saved.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
    rlimit low = {256, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    long raised = http_raise_descriptor_limit();
    rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(raised, (long)saved.rlim_max);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ServerInit, RefusesWhatCannotBeServed)
{
    uint16_t port = free_port();
    EXPECT_EQ(http_server_init_ex(HTTP_STR("127.0.0.1"), port, 8443, HTTP_STR("c.pem"),
                                  HTTP_STR("k.pem")),
              nullptr);
    EXPECT_EQ(http_server_init(HTTP_STR("localhost"), port), nullptr);
    HTTP_Server *s = http_server_init(HTTP_STR("127.0.0.1"), port);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(http_server_init(HTTP_STR("127.0.0.1"), port), nullptr) << "port taken";
    EXPECT_EQ(http_server_add_website(s, HTTP_STR("a.example"), HTTP_STR("c"), HTTP_STR("k")), -1);
    EXPECT_EQ(http_create_test_certificate(HTTP_STR("C"), HTTP_STR("O"), HTTP_STR("CN"),
                                           HTTP_STR("c"), HTTP_STR("k")),
              -1);
    http_server_free(s);
}

/* Every one of the 1024 slots serves. With all of them in use a newcomer
** takes the slot of the connection idle longest, which the server closes;
** a connection with a request in progress is never taken, so when every
** slot holds one the newcomer waits until a slot frees. */
TEST_F(ServerTest, EveryOneOfTheSlotsServesAndANewcomerTakesTheIdlestOne)
{
    const int N = 1024;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2 * N + 64) GTEST_SKIP() << "descriptor limit too low";

    start([](HTTP_Request *, HTTP_ResponseBuilder b) { answer(b, 200, "ok"); });
    std::vector<int> clients;
    for (int i = 0; i < N; i++) {
        int c = connect_loopback(port);
        ASSERT_GE(c, 0) << "client " << i;
        clients.push_back(c);
        send_all(c, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_EQ(body_of(read_response(c)), "ok") << "client " << i;
    }
    /* All slots hold an idle keep-alive connection: the first answered
    ** has been idle longest and makes room. */
    int extra = connect_loopback(port);
    ASSERT_GE(extra, 0);
    send_all(extra, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(body_of(read_response(extra)), "ok");
    EXPECT_EQ(recv_until_close(clients[0], 1000), "") << "the idlest connection was closed";
    close(clients[0]);
    for (int i = 1; i < N; i++) {
        send_all(clients[(size_t)i], "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_EQ(body_of(read_response(clients[(size_t)i])), "ok") << "client " << i;
    }

    /* Now every slot holds half a request: the next newcomer waits. */
    clients[0] = extra;
    for (int c : clients) send_all(c, "GET / HTTP/1.1\r\n");
    usleep(100000);
    int waiting = connect_loopback(port);
    ASSERT_GE(waiting, 0);
    send_all(waiting, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(read_response(waiting, 300), "");
    close(clients[5]);
    EXPECT_EQ(body_of(read_response(waiting)), "ok");
    close(waiting);
    for (int i = 0; i < N; i++)
        if (i != 5) close(clients[(size_t)i]);
}

}  // namespace
