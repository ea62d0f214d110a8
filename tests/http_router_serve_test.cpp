/*
** The router behind a real server: a table of request paths against a
** temporary directory tree, with the status and the body each must get.
*/
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "http_server_testloop.h"
#include "http_socket_testutil.h"
#include "src/router.h"

namespace {

// Binary mode keeps the bytes exactly as given. The temporary stream closes at the end of the
// statement, so the file is complete when this returns.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Handler shared by the dynamic routes. ptr is the user pointer given to http_router_func and must
// be a NUL-terminated string, since the body length comes from strlen; each test passes a literal,
// which outlives the server.
void say(HTTP_Request *, HTTP_ResponseBuilder res, void *ptr)
{
    const char *text = (const char *)ptr;
    http_response_builder_status(res, 200);
    http_response_builder_body(res, HTTP_String{text, (int)strlen(text)});
    http_response_builder_done(res);
}

// n components named "a": 2 gives "/a/a", 0 gives an empty string.
std::string deep_path(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) s += "/a";
    return s;
}

// Appended after deep_path(n), this climbs back to where that path started.
std::string up_path(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) s += "/..";
    return s;
}

// What get() makes of a response; status is -1 when too little arrived to hold a status code, and
// body then has the raw bytes.
struct Answer {
    int status;
    std::string body;
};

struct RouterServeTest : ::testing::Test {
    char old_cwd[PATH_MAX];
    std::string dir;
    HTTP_Server *server = nullptr;
    HTTP_Router *router = nullptr;
    uint16_t port = 0;
    ServerLoop loop;

    // The chdir must come before the directories and files are made, because their paths are
    // relative, as is the "public" the tests hand to the router.
    void SetUp() override
    {
        watchdog(60);
        ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
        char tmpl[] = "/tmp/router-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(tmpl), 0);
        mkdir("public", 0755);
        mkdir("public/css", 0755);
        mkdir("public/sub", 0755);
        mkdir("public/noindex", 0755);
        mkdir("var", 0755);
        mkdir("var/www", 0755);
        write_file("public/index.html", "root index");
        write_file("public/b.txt", "bee");
        write_file("public/x", "ex");
        write_file("public/.hidden", "dot");
        write_file("public/css/site.css", "css");
        write_file("public/sub/index.html", "sub index");
        write_file("public/big.bin", std::string(65536, 'z'));
        write_file("var/www/v.txt", "var");
        // Lies beside public, not in it, so a request can only get "secret" by climbing out of the
        // served directory.
        write_file("secret.txt", "secret");
        // An entry that exists but is not a regular file, for the 500 case of the table.
        mkfifo("public/fifo", 0644);

        port = free_port();
        server = http_server_init(HTTP_STR("127.0.0.1"), port);
        ASSERT_NE(server, nullptr);
        router = http_router_init();
        ASSERT_NE(router, nullptr);
    }
    // The loop ends first because its handler uses both the server and the router. The null checks
    // matter because gtest runs TearDown even after a fatal failure in SetUp.
    void TearDown() override
    {
        loop.finish();
        if (server != nullptr) http_server_free(server);
        if (router != nullptr) http_router_free(router);
        // Leaves the temporary tree before it is deleted; dir is absolute, so the rm works from
        // the old directory.
        EXPECT_EQ(chdir(old_cwd), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        alarm(0);
    }
    // Called once the routes are added. The lambda copies the router pointer because it runs after
    // this function has returned.
    void serve()
    {
        HTTP_Router *r = router;
        loop.start(server, [r](HTTP_Request *req, HTTP_ResponseBuilder b) {
            http_router_resolve(r, req, b);
        });
    }
    // Opens a new connection for each request and sends the path verbatim, so dot segments and
    // escapes reach the server unresolved.
    Answer get(const std::string &path)
    {
        int c = connect_loopback(port);
        send_all(c, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string res = read_response(c);
        close(c);
        // "HTTP/1.1 200" is 12 characters with the code starting at offset 9; atoi stops at the
        // space behind it.
        if (res.size() < 12) return Answer{-1, res};
        return Answer{atoi(res.c_str() + 9), body_of(res)};
    }
};

TEST_F(RouterServeTest, RequestPathTable)
{
    http_router_dir(router, HTTP_STR("/static"), HTTP_STR("public"));
    http_router_func(router, HTTP_METHOD_GET, HTTP_STR("hello"), say, (void *)"hi");
    // Same path as an existing file, but for POST; the table sends only GETs, which must yield
    // "bee" and not "dyn-b".
    http_router_func(router, HTTP_METHOD_POST, HTTP_STR("static/b.txt"), say, (void *)"dyn-b");
    http_router_func(router, HTTP_METHOD_GET, HTTP_STR("static/noindex"), say,
                     (void *)"dyn-noindex");
    http_router_dir(router, HTTP_STR("/var"), HTTP_STR("/var/www"));
    serve();

    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // The body tells the two kinds of 400 apart: "Invalid path" or empty. Climbing is counted from
    // the root: "/static/../../secret.txt" goes above it and is a 400, while
    // "/static/../secret.txt" becomes "/secret.txt", which matches no route and is a 404. In the
    // 32-component case, static, sub and 30 "a" are followed by 30 "..", leaving "/static/sub" and
    // its index.
    const Case cases[] = {
        {"/static/css/site.css", 200, "css"},
        {"/static/b.txt", 200, "bee"}, /* the static route comes first */
        {"/static/a/../b.txt", 200, "bee"},
        {"/static/./b.txt", 200, "bee"},
        {"/static/.hidden", 200, "dot"},
        {"/static/x/", 200, "ex"},
        {"/static/x", 200, "ex"},
        {"/static", 200, "root index"},
        {"/static/", 200, "root index"},
        {"/static/sub", 200, "sub index"},
        {"/static/sub/", 200, "sub index"},
        {"/static/noindex", 200, "dyn-noindex"}, /* no index.html: later routes */
        {"/static/noindex/", 200, "dyn-noindex"},
        {"/static/big.bin", 200, std::string(65536, 'z')},
        {"/var/v.txt", 200, "var"}, /* "/var/www" is below the cwd */
        {"/hello", 200, "hi"},
        {"/hello/", 200, "hi"},
        {"/./hello", 200, "hi"},
        {"/static//x", 400, "Invalid path"},
        {"/../x", 400, "Invalid path"},
        {"/static/../../secret.txt", 400, "Invalid path"},
        {"/static/a~b", 400, "Invalid path"},
        {"/static/a:b", 400, "Invalid path"},
        {"/static" + deep_path(32), 400, "Invalid path"},                /* 33 components */
        {"/static/sub" + deep_path(30) + up_path(30), 200, "sub index"}, /* 32 at most */
        {"/static/a%20b", 400, ""}, /* malformed: the engine's own 400 */
        /* Escapes in the path are malformed however they decode... */
        {"/static/%2E%2E/secret.txt", 400, ""},
        {"/static/%2e%2e%2fsecret.txt", 400, ""},
        {"/static/%2F%2Fsecret.txt", 400, ""},
        {"/static/..%5Csecret.txt", 400, ""},
        {"/static/b.txt%00.html", 400, ""},
        /* ...while in the query they never reach the path, nor does a '%'
        ** without two hex digits after it. */
        {"/static/b.txt?f=%2E%2E%2F%2E%2E%2Fsecret.txt%00", 200, "bee"},
        {"/hello?x=%5C%2F%2F+y", 200, "hi"},
        {"/static/b.txt?f=%2", 200, "bee"},
        {"/static/../x", 404, ""}, /* is "/x": not below "/static" */
        {"/static/../secret.txt", 404, ""},
        {"/static/missing.txt", 404, ""},
        {"/static/b.txt/x", 404, ""},
        {"/static/fifo", 500, ""}, /* not a regular file */
        {"/nothing", 404, ""},
        {"/", 404, ""},
    };
    // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, and the path names
    // the failing row.
    for (const Case &c : cases) {
        Answer a = get(c.path);
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
    }
}

/* A HEAD gets the head of the same GET and no body; the GET pipelined
** behind it on the same connection gets its whole answer. */
TEST_F(RouterServeTest, HeadGetsTheHeadOfTheSameGet)
{
    http_router_dir(router, HTTP_STR("/static"), HTTP_STR("public"));
    http_router_func(router, HTTP_METHOD_GET, HTTP_STR("hello"), say, (void *)"hi");
    serve();
    // Covers a large and a small file, a directory index, a dynamic route, a 404 and a 400.
    for (const char *path : {"/static/big.bin", "/static/b.txt", "/static/sub", "/hello",
                             "/static/missing.txt", "/static/a~b"}) {
        SCOPED_TRACE(path);
        int c = connect_loopback(port);
        send_all(c, std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string full = read_response(c);
        close(c);
        size_t head_end = full.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        // The 4 keeps the blank line, so head is everything a HEAD may return.
        std::string head = full.substr(0, head_end + 4);

        c = connect_loopback(port);
        send_all(c, std::string("HEAD ") + path + " HTTP/1.1\r\nHost: h\r\n\r\nGET " + path +
                        " HTTP/1.1\r\nHost: h\r\n\r\n");
        // Compares the exact bytes. For "/hello" that is the head, then the head again with "hi";
        // a body sent for the HEAD would shift the second answer and fail here.
        EXPECT_EQ(recv_some(c, head.size() + full.size()), head + full);
        EXPECT_EQ(recv_some(c, 1, 200), "") << "nothing after the GET's answer";
        close(c);
    }
}

TEST_F(RouterServeTest, DynamicEndpointWithLeadingSlashNeverMatches)
{
    // The other tests register "hello" without the slash and reach it as "/hello"; with the slash
    // the same request finds nothing.
    http_router_func(router, HTTP_METHOD_GET, HTTP_STR("/hello"), say, (void *)"hi");
    serve();
    EXPECT_EQ(get("/hello").status, 404);
}

TEST_F(RouterServeTest, InsertionOrderDecidesBetweenRoutes)
{
    /* The dynamic route comes first here, so it wins over the file. */
    http_router_func(router, HTTP_METHOD_GET, HTTP_STR("static/b.txt"), say, (void *)"dyn-b");
    http_router_dir(router, HTTP_STR("/static"), HTTP_STR("public"));
    serve();
    EXPECT_EQ(get("/static/b.txt").body, "dyn-b");
    // The dynamic route takes only its own path; other files below "/static" still come from the
    // directory.
    EXPECT_EQ(get("/static/x").body, "ex");
}

TEST_F(RouterServeTest, ServeFailsWhenThePortIsTaken)
{
    /* The port is held by the fixture's server; http_serve frees the
    ** router it was given. */
    HTTP_Router *r = http_router_init();
    ASSERT_NE(r, nullptr);
    char addr[] = "127.0.0.1";
    // The router r is not freed here, since a second free would follow the one in http_serve;
    // TearDown frees only the fixture's own router.
    EXPECT_EQ(http_serve(addr, port, r), -1);
}

}  // namespace
