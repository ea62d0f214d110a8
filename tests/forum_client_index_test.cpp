/*
** The library client against the real forum: http_get of "/index" on
** 127.0.0.1 and the forum's port returns the page, exactly as a raw exchange sees it, and
** each response stays readable until it is freed.
*/
#include <gtest/gtest.h>

#include <string>

#include "forum_process.h"
#include "src/client.h"

namespace {

std::string str(HTTP_String s)
{
    return std::string(s.ptr ? s.ptr : "", (size_t)s.len);
}

/* http://HOST:PORT/PATH with the port of the forum under test. */
std::string forum_url(const std::string &host, const std::string &path)
{
    return "http://" + host + ":" + std::to_string(forum_port) + path;
}

HTTP_String view(const std::string &s)
{
    return HTTP_String{s.data(), (int)s.size()};
}

struct ForumClient : testing::Test {
    ForumProcess forum;
    std::string dir;

    void SetUp() override
    {
        alarm(120); /* a stuck exchange fails the test instead of hanging it */
        dir = make_shipped_site_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
    }
    void TearDown() override
    {
        forum_stop(forum);
        EXPECT_TRUE(remove_dir(dir));
        alarm(0);
    }
};

TEST_F(ForumClient, GetIndexReturnsThePage)
{
    HttpReply raw = http_exchange("GET /index HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(raw.status, 200);
    ASSERT_FALSE(raw.body.empty());

    HTTP_String headers[] = {HTTP_STR("Accept: text/html")};
    std::string index_url = forum_url("127.0.0.1", "/index");
    HTTP_Response *res = http_get(view(index_url), headers, 1);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, 200);
    int ct = http_find_header(res->headers, res->num_headers, HTTP_STR("content-type"));
    ASSERT_GE(ct, 0);
    EXPECT_EQ(str(res->headers[ct].value), "text/html");
    std::string body = str(res->body);
    EXPECT_EQ(body, raw.body);

    /* A second response (the not-found page, a 404) does not disturb the
    ** first one. */
    std::string missing_url = forum_url("localhost", "/no-such-page");
    HTTP_Response *other = http_get(view(missing_url), nullptr, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->status, 404);
    EXPECT_NE(str(other->body), body);
    EXPECT_EQ(str(res->body), body);
    http_response_free(other);
    http_response_free(res);
    EXPECT_TRUE(forum_running(forum));
}

}  // namespace
