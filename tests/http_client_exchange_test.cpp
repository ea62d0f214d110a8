/*
** The client against a library server on a free loopback port, and
** against raw peers where the test must decide when and how each
** connection ends.
*/
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_server_testloop.h"
#include "http_socket_testutil.h"
#include "src/client.h"
#include "src/socket_raw.h"

namespace {

// Copies the bytes, so the result stays usable after the response or request that owned them is
// gone. A null pointer is swapped for an empty literal, because std::string must not be built from
// null.
std::string str(HTTP_String s)
{
    return std::string(s.ptr ? s.ptr : "", (size_t)s.len);
}
// Only borrows the bytes of s. The tests therefore keep each URL in a named string that outlives
// the calls that take the view.
HTTP_String view(const std::string &s)
{
    return HTTP_String{s.data(), (int)s.size()};
}

std::string header(HTTP_Response *res, const char *name)
{
    int i = http_find_header(res->headers, res->num_headers, HTTP_String{name, (int)strlen(name)});
    return i < 0 ? "<none>" : str(res->headers[i].value);
}

/* What the library server saw of each request. */
struct Seen {
    std::string method_path, x_a, body;
};

// Runs a library server behind the tests. The handler given to the loop records each request in
// seen and echoes its body after "got:", so a test can compare what the client sent, what the
// server understood and what came back. The handler and the test thread share seen, so both go
// through mu.
struct ClientTest : ::testing::Test {
    HTTP_Server *server = nullptr;
    uint16_t port = 0;
    ServerLoop loop;
    std::mutex mu;
    std::vector<Seen> seen;

    void SetUp() override
    {
        watchdog(60);
        // The default action of SIGPIPE ends the process, so a write to a closed peer that lets
        // the signal through fails loudly here and cannot pass unnoticed.
        signal(SIGPIPE, SIG_DFL);
        port = free_port();
        server = http_server_init(HTTP_STR("127.0.0.1"), port);
        ASSERT_NE(server, nullptr);
        loop.start(server, [this](HTTP_Request *req, HTTP_ResponseBuilder b) {
            Seen s;
            s.method_path =
                std::to_string((int)req->method) + " " + str(req->url.path) + str(req->url.query);
            int i = http_find_header(req->headers, req->num_headers, HTTP_STR("x-a"));
            s.x_a = i < 0 ? "<none>" : str(req->headers[i].value);
            s.body = str(req->body);
            {
                // The record is stored before the response is completed below. Once a client has
                // its answer, the matching entry is therefore already in seen and no test has to
                // wait for it. The inner scope drops the lock before the response is built.
                std::lock_guard<std::mutex> g(mu);
                seen.push_back(s);
            }
            http_response_builder_status(b, 200);
            http_response_builder_header(b, HTTP_STR("X-Reply: r"));
            http_response_builder_body(b, HTTP_STR("got:"));
            http_response_builder_body(b, req->body);
            http_response_builder_done(b);
        });
    }
    void TearDown() override
    {
        // The loop works on the server, so it has to be finished before the server is freed.
        // alarm(0) then cancels a pending alarm, which would otherwise go off in a later test.
        loop.finish();
        http_server_free(server);
        alarm(0);
    }
    std::string url(const std::string &path)
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the server loop may
    // still append.
    std::vector<Seen> seen_copy()
    {
        std::lock_guard<std::mutex> g(mu);
        return seen;
    }
};

TEST_F(ClientTest, GetWithHeadersThroughABuilder)
{
    HTTP_Client *client = http_client_init();
    ASSERT_NE(client, nullptr);
    HTTP_RequestBuilder b;
    ASSERT_EQ(http_client_get_builder(client, &b), 0);
    int tag;
    http_request_builder_user_data(b, &tag);
    std::string u = url("/path?q=1#frag");
    http_request_builder_line(b, HTTP_METHOD_GET, view(u));
    http_request_builder_header(b, HTTP_STR("X-A: 1"));
    http_request_builder_submit(b);

    HTTP_Response *res = nullptr;
    void *ud = nullptr;
    ASSERT_EQ(http_client_wait(client, &res, &ud), 0);
    ASSERT_NE(res, nullptr);
    // Only the address of tag matters: the pointer must come back as it was given, and tag itself
    // is never read or written.
    EXPECT_EQ(ud, &tag);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(header(res, "X-Reply"), "r");
    EXPECT_EQ(str(res->body), "got:");
    http_response_free(res);

    std::vector<Seen> s = seen_copy();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].method_path, "0 /path?q=1") << "fragment is not sent";
    EXPECT_EQ(s[0].x_a, "1");

    /* Nothing left in flight. */
    EXPECT_EQ(http_client_wait(client, &res, nullptr), -1);
    http_client_free(client);
}

TEST_F(ClientTest, OneCallGetAndPost)
{
    // Each header is passed as one whole "Name: value" string, and the count is given separately
    // as 2.
    HTTP_String headers[] = {HTTP_STR("X-A: two"), HTTP_STR("Content-Type: text/plain")};
    std::string u = url("/form");
    HTTP_Response *res = http_post(view(u), headers, 2, HTTP_STR("a=1&b=2"));
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(str(res->body), "got:a=1&b=2");
    http_response_free(res);

    u = url(""); /* no path: "/" is sent */
    res = http_get(view(u), nullptr, 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(str(res->body), "got:");
    http_response_free(res);

    std::vector<Seen> s = seen_copy();
    ASSERT_EQ(s.size(), 2u);
    // The number in front is the method: 2 for the POST, 0 for the GET that follows.
    EXPECT_EQ(s[0].method_path, "2 /form");
    EXPECT_EQ(s[0].x_a, "two");
    EXPECT_EQ(s[0].body, "a=1&b=2");
    EXPECT_EQ(s[1].method_path, "0 /");
}

TEST_F(ClientTest, RefusedAndUnusableUrlsGiveNoResponse)
{
    /* A listener that must never see a connection. */
    uint16_t quiet = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), quiet, true, 8);
    ASSERT_GE(listener, 0);
    std::string p = std::to_string(quiet);
    const std::string urls[] = {
        "https://127.0.0.1:" + p + "/",   "ftp://127.0.0.1:" + p + "/",
        "http:/127.0.0.1:" + p + "/", /* no authority: no host */
        "127.0.0.1:" + p + "/",           "http://127.0.0.1:" + p + "/ x",
        "http://127.0.0.1:" + p + "/%20", "",
    };
    // These URLs must fail while being prepared. They carry the port of the quiet listener, apart
    // from the empty one, so a client that tried to connect anyway could be caught by the accept
    // further down.
    for (const std::string &u : urls) EXPECT_EQ(http_get(view(u), nullptr, 0), nullptr) << u;

    /* HEAD, to a good URL, is refused before any connection is made. */
    HTTP_Client *client = http_client_init();
    ASSERT_NE(client, nullptr);
    HTTP_RequestBuilder b;
    ASSERT_EQ(http_client_get_builder(client, &b), 0);
    std::string good = "http://127.0.0.1:" + p + "/";
    http_request_builder_line(b, HTTP_METHOD_HEAD, view(good));
    http_request_builder_submit(b);
    // res starts out pointing at a real object, so the null check after the wait proves that the
    // wait stored null itself. The return value 0 means a request was handed back, even though it
    // has no response.
    HTTP_Response none;
    HTTP_Response *res = &none;
    EXPECT_EQ(http_client_wait(client, &res, nullptr), 0);
    EXPECT_EQ(res, nullptr);
    http_client_free(client);

    // The listener is not switched to blocking as in the raw peer tests, so accept reports -1 when
    // no connection is queued. A connection attempted by the loop or the HEAD request would be
    // waiting here.
    EXPECT_EQ(accept(listener, nullptr, nullptr), -1) << "no network activity";
    close(listener);

    /* Refused. */
    std::string dead = "http://127.0.0.1:" + std::to_string(free_port()) + "/";
    EXPECT_EQ(http_get(view(dead), nullptr, 0), nullptr);
    EXPECT_EQ(seen_copy().size(), 0u);
}

TEST_F(ClientTest, StaleBuildersChangeNothing)
{
    HTTP_Client *client = http_client_init();
    ASSERT_NE(client, nullptr);
    HTTP_RequestBuilder b;
    ASSERT_EQ(http_client_get_builder(client, &b), 0);
    std::string u = url("/first");
    http_request_builder_line(b, HTTP_METHOD_GET, view(u));
    http_request_builder_submit(b);
    /* After submit. */
    http_request_builder_header(b, HTTP_STR("X-A: stale"));
    http_request_builder_body(b, HTTP_STR("stale"));
    // A second submit through the used builder must not queue the request again; the size check of
    // 2 at the end of the test would see an extra one.
    http_request_builder_submit(b);
    HTTP_Response *res;
    ASSERT_EQ(http_client_wait(client, &res, nullptr), 0);
    ASSERT_NE(res, nullptr);
    http_response_free(res);

    /* After the slot was taken again. */
    HTTP_RequestBuilder b2;
    ASSERT_EQ(http_client_get_builder(client, &b2), 0);
    // The new builder has the same data1 but a different data2. That difference is what sets the
    // old handle b apart from b2, although both refer to the same slot.
    EXPECT_EQ(b2.data1, b.data1);
    EXPECT_NE(b2.data2, b.data2);
    u = url("/second");
    http_request_builder_line(b2, HTTP_METHOD_PUT, view(u));
    // From here calls through b and b2 are interleaved. Had one of the stale calls reached the
    // slot, the second request would show an X-A field, a user pointer to u or "stale" in its
    // body.
    http_request_builder_header(b, HTTP_STR("X-A: stale"));
    http_request_builder_user_data(b, &u);
    http_request_builder_body(b2, HTTP_STR("fresh"));
    http_request_builder_body(b, HTTP_STR("stale"));
    http_request_builder_submit(b2);
    // Starts as a non-null value, so the null expected below has to be written by the wait: b2
    // never set user data, and the pointer set through b must not leak into it.
    void *ud = &ud;
    ASSERT_EQ(http_client_wait(client, &res, &ud), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(ud, nullptr);
    EXPECT_EQ(str(res->body), "got:fresh");
    http_response_free(res);

    std::vector<Seen> s = seen_copy();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].x_a, "<none>");
    EXPECT_EQ(s[0].body, "");
    EXPECT_EQ(s[1].method_path, "3 /second");
    EXPECT_EQ(s[1].x_a, "<none>");
    EXPECT_EQ(s[1].body, "fresh");
    http_client_free(client);
}

TEST_F(ClientTest, SlotsRunOutAndRequestsWithoutALineComeBackEmpty)
{
    HTTP_Client *client = http_client_init();
    ASSERT_NE(client, nullptr);
    // A client hands out 256 builders at a time. They stay taken until their requests are
    // submitted and collected, so the next one is refused with -1.
    std::vector<HTTP_RequestBuilder> all(256);
    for (HTTP_RequestBuilder &b : all) ASSERT_EQ(http_client_get_builder(client, &b), 0);
    HTTP_RequestBuilder extra;
    EXPECT_EQ(http_client_get_builder(client, &extra), -1);
    for (size_t i = 0; i < all.size(); i++) {
        // The tags run from 1 to 256 and not from 0, so that none of them equals the null that ud
        // is reset to before each wait.
        http_request_builder_user_data(all[i], (void *)(i + 1));
        http_request_builder_submit(all[i]);
    }
    for (size_t i = 0; i < all.size(); i++) {
        // Any non-null value would do; its own address is at hand. The wait must overwrite it with
        // null, as a request without a line gets no response.
        HTTP_Response *res = (HTTP_Response *)&res;
        void *ud = nullptr;
        ASSERT_EQ(http_client_wait(client, &res, &ud), 0);
        EXPECT_EQ(res, nullptr);
        EXPECT_EQ(ud, (void *)(i + 1)) << "handed back in submission order";
    }
    ASSERT_EQ(http_client_get_builder(client, &extra), 0) << "every slot was released";
    http_client_free(client);
}

TEST_F(ClientTest, TraceDumpsOnlyTheTracedConnection)
{
    HTTP_Client *client = http_client_init();
    ASSERT_NE(client, nullptr);
    testing::internal::CaptureStdout();
    const char *paths[] = {"/traced", "/quiet"};
    for (int i = 0; i < 2; i++) {
        HTTP_RequestBuilder b;
        ASSERT_EQ(http_client_get_builder(client, &b), 0);
        // Tracing is switched on for the first request and off for the second. The requests run
        // one after the other, so output of the second can only come from a trace setting that
        // leaked.
        http_request_builder_trace(b, i == 0);
        std::string u = url(paths[i]);
        http_request_builder_line(b, HTTP_METHOD_GET, view(u));
        http_request_builder_submit(b);
        HTTP_Response *res;
        ASSERT_EQ(http_client_wait(client, &res, nullptr), 0);
        http_response_free(res);
    }
    std::string out = testing::internal::GetCapturedStdout();
    // In the dump "<<" marks bytes the client sent and ">>" bytes it received. The line ending
    // appears as visible \r\n text followed by a real newline.
    EXPECT_NE(out.find("<< GET /traced HTTP/1.1\\r\\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find(">> HTTP/1.1 200 OK\\r\\n\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("/quiet"), std::string::npos) << out;
    size_t first = out.find(">> HTTP/1.1 200 OK");
    EXPECT_EQ(out.find(">> HTTP/1.1 200 OK", first + 1), std::string::npos)
        << "one response dumped";
    http_client_free(client);
}

/* A raw peer: answers the connections in the order the test asks. */
TEST(ClientRawPeer, ExchangesComeBackInTheOrderTheyEnd)
{
    watchdog(30);
    uint16_t port = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), port, true, 8);
    ASSERT_GE(listener, 0);
    set_socket_blocking(listener, true);
    // Accepts both connections first and answers the second one before the first, with 100 ms in
    // between. The client must therefore hand back B before A, the reverse of the submission
    // order.
    std::thread peer([listener] {
        int a = accept(listener, nullptr, nullptr);
        int b = accept(listener, nullptr, nullptr);
        recv_some(a, 1, 3000);
        recv_some(b, 1, 3000);
        send_all(b, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nB");
        usleep(100000);
        send_all(a, "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nA");
        recv_until_close(a, 2000);
        recv_until_close(b, 2000);
        close(a);
        close(b);
    });
    HTTP_Client *client = http_client_init();
    ASSERT_NE(client, nullptr);
    std::string u = "http://127.0.0.1:" + std::to_string(port) + "/";
    int tag_a, tag_b;
    int *tags[] = {&tag_a, &tag_b};
    for (int *tag : tags) {
        HTTP_RequestBuilder bld;
        ASSERT_EQ(http_client_get_builder(client, &bld), 0);
        http_request_builder_user_data(bld, tag);
        http_request_builder_line(bld, HTTP_METHOD_GET, view(u));
        http_request_builder_submit(bld);
        usleep(20000); /* so that the peer accepts them in this order */
    }
    HTTP_Response *res;
    void *ud;
    ASSERT_EQ(http_client_wait(client, &res, &ud), 0);
    EXPECT_EQ(ud, &tag_b);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(str(res->body), "B");
    // The first response is kept across the second wait, then read and freed after it, which shows
    // that a response does not share storage with the next one.
    HTTP_Response *first = res;
    ASSERT_EQ(http_client_wait(client, &res, &ud), 0);
    EXPECT_EQ(ud, &tag_a);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(str(first->body), "B") << "the first response is still readable";
    http_response_free(first);
    http_response_free(res);
    peer.join();
    http_client_free(client);
    close(listener);
    alarm(0);
}

TEST(ClientRawPeer, PeerThatClosesEarlyGivesNoResponse)
{
    watchdog(30);
    uint16_t port = free_port();
    int listener = listen_socket(HTTP_STR("127.0.0.1"), port, true, 8);
    ASSERT_GE(listener, 0);
    set_socket_blocking(listener, true);
    const char *replies[] = {"", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
                             "garbage\r\n\r\n"};
    // The peer serves one connection per reply: no bytes at all, a body of 5 bytes where 10 were
    // announced, and a malformed head. It reads replies by reference, so it must be joined before
    // the array goes out of scope.
    std::thread peer([listener, &replies] {
        for (const char *reply : replies) {
            int c = accept(listener, nullptr, nullptr);
            recv_some(c, 1, 3000);
            send_all(c, reply);
            close(c);
        }
    });
    std::string u = "http://127.0.0.1:" + std::to_string(port) + "/";
    // Each call returns before the next one connects, so this loop and the peer's loop stay on the
    // same reply.
    for (const char *reply : replies) EXPECT_EQ(http_get(view(u), nullptr, 0), nullptr) << reply;
    peer.join();
    close(listener);
    alarm(0);
}

}  // namespace
