/* HEAD and the other bodiless methods against the forum binary with the
** shipped schema and pages: a HEAD gets the head of the same GET and no
** body, leaves the connection usable, and changes nothing on a form route. */
#include <gtest/gtest.h>

#include <string>

#include "forum_process.h"

struct ForumHead : testing::Test {
    static ForumProcess forum;

    static void SetUpTestSuite()
    {
        std::string dir = make_shipped_site_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
    }
    static void TearDownTestSuite() { forum_stop(forum); }
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    /* The head bytes of a reply read by read_reply, empty line included. */
    static std::string head_bytes(const HttpReply &r) { return r.head + "\r\n"; }

    /* Everything that arrives until the bytes hold an empty line. */
    static std::string read_head(int fd)
    {
        std::string got;
        double end = now_seconds() + 10;
        char buf[65536];
        while (got.find("\r\n\r\n") == std::string::npos && now_seconds() < end) {
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        return got;
    }

    /* Bytes that still arrive within a short silence: none is expected. */
    static std::string late_bytes(int fd)
    {
        bool eof;
        return recv_some(fd, 0.3, &eof);
    }

    static std::string head_request(const std::string &path, const std::string &headers = "")
    {
        return "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    }

    /* A HEAD carrying a form body, which the form routes must not act on. */
    static std::string head_with_form(const std::string &path, const std::string &body,
                                      const std::string &headers = "")
    {
        return "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    /* One HEAD on a fresh connection: its head, and whatever follows it. */
    static std::string head_exchange(const std::string &raw, std::string *after)
    {
        int fd = connect_loopback(forum_port);
        if (fd < 0) return "";
        send_all(fd, raw);
        std::string head = read_head(fd);
        *after = late_bytes(fd);
        close(fd);
        return head;
    }

    static std::string signup(const std::string &name)
    {
        /* One account per address: each sign-up brings its own. */
        static int accounts = 0;
        HttpReply r =
            forum_post("/api/signup", "username=" + name + "&email=h" + std::to_string(++accounts) +
                                          "%40x&password1=head-pass&password2=head-pass");
        EXPECT_EQ(r.status, 303) << name;
        std::string sc = r.header("Set-Cookie");
        return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    }

    static bool logged_in(const std::string &cookie)
    {
        return forum_get("/index", cookie).body.find("action=\"/api/post\"") != std::string::npos;
    }
};
ForumProcess ForumHead::forum;

TEST_F(ForumHead, HeadEqualsTheGetHeadAndTheConnectionGoesOn)
{
    struct Case {
        const char *path;
        int status;
    } cases[] = {
        {"/index", 200}, {"/thread?id=1", 200}, {"/no-such-page", 404}, {"/thread?id=999", 404}};
    for (const Case &c : cases) {
        const char *path = c.path;
        SCOPED_TRACE(path);
        HttpReply get = forum_get(path);
        ASSERT_EQ(get.status, c.status);
        ASSERT_FALSE(get.body.empty());

        int fd = connect_loopback(forum_port);
        ASSERT_GE(fd, 0);
        send_all(fd, head_request(path));
        EXPECT_EQ(read_head(fd), head_bytes(get)) << "the same head, Content-Length included";
        EXPECT_EQ(late_bytes(fd), "") << "no body after the head";

        /* The same connection serves the GET afterwards. */
        send_all(fd, request_text("GET", path));
        HttpReply again = read_reply(fd);
        EXPECT_EQ(head_bytes(again), head_bytes(get));
        EXPECT_EQ(again.body, get.body);
        close(fd);
    }
}

TEST_F(ForumHead, GetPipelinedBehindAHead)
{
    HttpReply index = forum_get("/index");
    HttpReply thread = forum_get("/thread?id=1");
    ASSERT_EQ(index.status, 200);
    ASSERT_EQ(thread.status, 200);
    std::string want = head_bytes(index) + head_bytes(thread) + thread.body;

    int fd = connect_loopback(forum_port);
    ASSERT_GE(fd, 0);
    send_all(fd, head_request("/index") + request_text("GET", "/thread?id=1"));
    std::string got;
    double end = now_seconds() + 10;
    while (got.size() < want.size() && now_seconds() < end) {
        bool eof;
        got += recv_some(fd, 0.2, &eof);
        if (eof) break;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(late_bytes(fd), "");
    close(fd);
}

TEST_F(ForumHead, OptionsAndTraceWithoutABodyAreServed)
{
    HttpReply get = forum_get("/index");
    for (const char *method : {"OPTIONS", "TRACE"}) {
        SCOPED_TRACE(method);
        HttpReply r = http_exchange(request_text(method, "/index"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, get.body);
        EXPECT_FALSE(r.closed);
    }
}

TEST_F(ForumHead, HeadToAFormRouteChangesNothing)
{
    std::string cookie = signup("henrietta");
    ASSERT_TRUE(logged_in(cookie));

    std::string after;
    std::string head = head_exchange(head_request("/api/logout", cookie), &after);
    EXPECT_EQ(head.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << head;
    EXPECT_EQ(after, "");
    EXPECT_TRUE(logged_in(cookie)) << "the session survives a HEAD";

    /* Form bodies on a HEAD are not acted upon either. */
    head = head_exchange(
        head_with_form("/api/signup",
                       "username=headless&email=e%40x&password1=head-pass&password2=head-pass"),
        &after);
    EXPECT_EQ(head.rfind("HTTP/1.1 405 ", 0), 0u) << head;
    EXPECT_EQ(after, "");
    EXPECT_EQ(forum_post("/api/login", "username=headless&password=head-pass").header("Set-Cookie"),
              "")
        << "no account was made";

    head = head_exchange(head_with_form("/api/login", "username=henrietta&password=head-pass"),
                         &after);
    EXPECT_EQ(head.rfind("HTTP/1.1 405 ", 0), 0u) << head;
    EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << head;

    head = head_exchange(head_with_form("/api/post", "title=HeadTitle&content=c&thread=", cookie),
                         &after);
    EXPECT_EQ(head.rfind("HTTP/1.1 405 ", 0), 0u) << head;
    EXPECT_EQ(forum_get("/index").body.find("HeadTitle"), std::string::npos)
        << "no thread was made";

    /* The same requests as GET or POST do act: the checks above can fail. */
    HttpReply posted = forum_post("/api/post", "title=HeadTitle&content=c&thread=", cookie);
    EXPECT_EQ(posted.status, 303);
    EXPECT_NE(forum_get("/index").body.find("HeadTitle"), std::string::npos);
    EXPECT_EQ(forum_get("/api/logout", cookie).status, 303);
    EXPECT_FALSE(logged_in(cookie));
}
