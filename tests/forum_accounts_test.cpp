/* Sign-up, log-in and log-out over HTTP against the real forum binary. */
#include <gtest/gtest.h>

#include <string>

#include "forum_process.h"

struct ForumAccounts : testing::Test {
    static ForumProcess forum;

    static void SetUpTestSuite()
    {
        std::string dir = make_temp_dir();
        write_file(dir + "/schema.sql", read_file(FORUM_SOURCE_DIR "/schema.sql"));
        ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
    }
    static void TearDownTestSuite() { forum_stop(forum); }
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    static HttpReply request(const std::string &method, const std::string &path,
                             const std::string &body = "", const std::string &headers = "")
    {
        return http_exchange(request_text(method, path, body, headers));
    }
    static std::string cookie_of(const HttpReply &r)
    {
        std::string sc = r.header("Set-Cookie");
        size_t eq = sc.find('='), semi = sc.find(';');
        return sc.substr(eq + 1, semi - eq - 1);
    }
    static std::string signup(const std::string &name, const std::string &pass)
    {
        HttpReply r = request("POST", "/api/signup",
                              "username=" + name + "&email=x%40y&password1=" + pass + "&password2=" + pass);
        EXPECT_EQ(r.status, 303) << name;
        return cookie_of(r);
    }
    /* Whether the request's cookies name a live session: a logged-in POST to
    ** the log-in route is redirected without reading the (empty) form; a
    ** visitor without a session is refused with 404. */
    static bool logged_in(const std::string &cookie_headers)
    {
        HttpReply r = request("POST", "/api/login", "", cookie_headers);
        EXPECT_TRUE(r.status == 303 || r.status == 404) << r.status;
        return r.status == 303;
    }
};
ForumProcess ForumAccounts::forum;

TEST_F(ForumAccounts, FormRoutesRefuseOtherMethods)
{
    std::string cookie = signup("methods", "pw");
    for (const char *path : {"/api/login", "/api/signup", "/api/post"}) {
        for (const char *method : {"GET", "PUT", "DELETE"}) {
            HttpReply r = request(method, path, "", "Cookie: sess_id=" + cookie + "\r\n");
            EXPECT_EQ(r.status, 405) << method << " " << path;
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST_F(ForumAccounts, SignUpLogsInAndSetsCookie)
{
    HttpReply r = request("POST", "/api/signup", "username=alice&email=a%40x&password1=pw&password2=pw");
    ASSERT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/index");
    std::string sc = r.header("Set-Cookie");
    EXPECT_EQ(sc, "sess_id=" + cookie_of(r) + "; Path=/; HttpOnly");
    EXPECT_GT(atoi(cookie_of(r).c_str()), 0);
    EXPECT_TRUE(logged_in("Cookie: sess_id=" + cookie_of(r) + "\r\n"));
    EXPECT_EQ(r.body, "");

    /* Taken name: the schema refuses it. */
    HttpReply again = request("POST", "/api/signup", "username=alice&email=b&password1=x&password2=x");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(request("POST", "/api/login", "username=alice&password=x").status, 404);
}

TEST_F(ForumAccounts, MismatchedPasswordsCreateNothing)
{
    HttpReply r = request("POST", "/api/signup", "username=bob&email=b&password1=one&password2=two");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Set-Cookie"), "");
    EXPECT_EQ(request("POST", "/api/login", "username=bob&password=one").status, 404);
}

TEST_F(ForumAccounts, LogInOutcomes)
{
    signup("carol", "s3cret");
    struct Case { std::string body; int status; } cases[] = {
        {"username=carol&password=s3cret", 303},
        {"username=%20carol%20&password=s3cret", 404},  /* encoded blanks are part of the name */
        {"username=+carol&password=s3cret", 404},
        {"?username=carol&password=s3cret", 303},
        {"password=s3cret&username=carol", 303},
        {"username=carol&password=wrong", 404},
        {"username=nobody&password=s3cret", 404},
        {"username&password=s3cret", 404},
        {"username=carol&password=s3cret%", 400},
        {"username=car%6Fl&password=s3cret", 303},
    };
    for (const Case &c : cases) {
        HttpReply r = request("POST", "/api/login", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, "") << c.body;
        if (c.status == 303) {
            EXPECT_EQ(r.header("Location"), "/index");
            EXPECT_TRUE(logged_in("Cookie: sess_id=" + cookie_of(r) + "\r\n")) << c.body;
        }
    }
    /* The query string is not part of the path. */
    EXPECT_EQ(request("POST", "/api/login?next=/hot", "username=carol&password=s3cret").status, 303);
}

TEST_F(ForumAccounts, LoggedInLogInIsRedirectedWithoutNewSession)
{
    std::string cookie = signup("dave", "pw");
    HttpReply r = request("POST", "/api/login", "username=dave&password=wrong",
                          "Cookie: sess_id=" + cookie + "\r\n");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/index");
    EXPECT_EQ(r.header("Set-Cookie"), "");
    HttpReply s = request("POST", "/api/signup", "username=dave2&email=e&password1=a&password2=a",
                          "Cookie: sess_id=" + cookie + "\r\n");
    EXPECT_EQ(s.status, 303);
    EXPECT_EQ(s.header("Set-Cookie"), "");
    EXPECT_EQ(request("POST", "/api/login", "username=dave2&password=a").status, 404);
}

TEST_F(ForumAccounts, LogOutEndsOnlyThatSession)
{
    HttpReply anon = request("GET", "/api/logout");
    EXPECT_EQ(anon.status, 303);
    EXPECT_EQ(anon.header("Set-Cookie"), "sess_id=; Path=/; HttpOnly");
    EXPECT_EQ(anon.header("Location"), "/index");

    std::string first = signup("erin", "pw");
    HttpReply second_login = request("POST", "/api/login", "username=erin&password=pw");
    ASSERT_EQ(second_login.status, 303);
    std::string second = cookie_of(second_login);
    EXPECT_NE(first, second);

    HttpReply out = request("POST", "/api/logout", "", "Cookie: sess_id=" + first + "\r\n");
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("Set-Cookie"), "sess_id=; Path=/; HttpOnly");
    EXPECT_FALSE(logged_in("Cookie: sess_id=" + first + "\r\n"));
    EXPECT_TRUE(logged_in("Cookie: sess_id=" + second + "\r\n"));
}

TEST_F(ForumAccounts, CookieForms)
{
    std::string id = signup("frank", "pw");
    std::string long_value(600, '1');
    struct Case { std::string headers; bool in; } cases[] = {
        {"Cookie: a=1; sess_id=" + id + "\r\n", true},
        {"Cookie: sess_id =" + id + "\r\n", false},
        {"Cookie: sess_id=00" + id + "\r\n", true},
        {"Cookie: sess_id=" + id + "abc\r\n", true},   /* digits up to the first other byte */
        {"cookie: sess_id=" + id + "\r\n", true},
        {"Cookie: sess_id=-3\r\n", false},
        {"Cookie: sess_id=0\r\n", false},
        {"Cookie: sess_id=x" + id + "\r\n", false},
        {"Cookie: sess_id=99999999999999999999\r\n", false},
        {"Cookie: a=1\r\nCookie: sess_id=" + id + "\r\n", true},
        {"Cookie: sess_id=" + long_value + "\r\n", false},
        {"Cookie: theme=dark\r\n", false},
    };
    for (const Case &c : cases) EXPECT_EQ(logged_in(c.headers), c.in) << c.headers;
}

TEST_F(ForumAccounts, EncodedNamesComeBackDecoded)
{
    /* "Jane Döe" as a browser sends it, and the same name encoded otherwise. */
    std::string cookie = signup("Jane+D%C3%B6e", "p%26ss");
    EXPECT_FALSE(cookie.empty());
    HttpReply r = request("POST", "/api/login", "username=Jane%20D%c3%b6e&password=p%26ss");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(request("POST", "/api/login", "username=Jane+D%C3%B6e&password=p&ss").status, 404);
    EXPECT_EQ(request("POST", "/api/signup", "username=bad%zz&email=&password1=a&password2=a").status, 400);
}

TEST_F(ForumAccounts, PostRouteNeedsSession)
{
    HttpReply r = request("POST", "/api/post", "title=t&content=c");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/login");
}
