/* Requests that another site's page makes a visitor's browser send to the
** form routes, against the real forum binary with the shipped schema and
** pages: each is refused with a bare 403 and changes nothing, while the
** forum's own pages, typed addresses and clients without browser headers
** are served as before. */
#include <gtest/gtest.h>

#include <string>

#include "forum_process.h"

/* Where a request says it comes from: the Host it names and the browser
** headers it carries. */
struct Site {
    // Printed with each failed check, since one loop runs through the whole table and the test
    // name alone would not tell which row failed.
    const char *what;
    // headers holds complete lines, each ending in CRLF, because send pastes it straight after the
    // Host line. An empty string adds nothing.
    std::string host, headers;
    bool refused;
};

// The expected results put Sec-Fetch-Site ahead of Origin: cross-site is refused even beside a
// matching Origin, and same-origin is served even beside a foreign one. Without it, Origin must
// name the same host and port as Host, with case ignored and a missing port read as the scheme's
// default, 80 for http and 443 for https.
static const Site kSites[] = {
    {"neither header (command-line client)", "127.0.0.1:8080", "", false},
    {"Sec-Fetch-Site same-origin", "127.0.0.1:8080", "Sec-Fetch-Site: same-origin\r\n", false},
    {"Sec-Fetch-Site none (typed by the visitor)", "127.0.0.1:8080", "Sec-Fetch-Site: none\r\n",
     false},
    {"Sec-Fetch-Site same-site", "127.0.0.1:8080", "Sec-Fetch-Site: same-site\r\n", true},
    {"Sec-Fetch-Site cross-site", "127.0.0.1:8080", "Sec-Fetch-Site: cross-site\r\n", true},
    {"cross-site beside a matching Origin", "127.0.0.1:8080",
     "Sec-Fetch-Site: cross-site\r\nOrigin: http://127.0.0.1:8080\r\n", true},
    {"same-origin beside another Origin", "127.0.0.1:8080",
     "Sec-Fetch-Site: same-origin\r\nOrigin: http://elsewhere.example\r\n", false},
    {"Origin matching Host", "127.0.0.1:8080", "Origin: http://127.0.0.1:8080\r\n", false},
    {"Origin of another host", "127.0.0.1:8080", "Origin: http://elsewhere.example:8080\r\n", true},
    {"Origin of another port", "127.0.0.1:8080", "Origin: http://127.0.0.1:8081\r\n", true},
    {"Origin without the Host's port", "127.0.0.1:8080", "Origin: http://127.0.0.1\r\n", true},
    {"Origin null", "127.0.0.1:8080", "Origin: null\r\n", true},
    {"Origin that is no origin", "127.0.0.1:8080", "Origin: 127.0.0.1:8080\r\n", true},
    {"Origin port 80, Host without a port", "forum.example", "Origin: http://forum.example:80\r\n",
     false},
    {"Origin without a port, Host port 443", "forum.example:443",
     "Origin: https://forum.example\r\n", false},
    {"Origin and Host differing in case", "Forum.Example", "Origin: http://forum.example\r\n",
     false},
};

// One forum process serves the whole suite, so accounts, sessions and threads made by one test are
// still there in the next. New tests need user names other than poster, leaver, visitor and the
// siteN names of SignUp.
struct ForumCrossSite : testing::Test {
    static ForumProcess forum;
    static std::string poster; /* a Cookie header line */

    static void SetUpTestSuite()
    {
        std::string dir = make_temp_dir();
        std::string cmd =
            "cp -r '" FORUM_SOURCE_DIR "/schema.sql' '" FORUM_SOURCE_DIR "/pages' '" + dir + "/'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
        // cookie_header gives an empty string when the reply sets no session cookie, so the next
        // check also catches a failed sign-up.
        poster = cookie_header(forum_post("/api/signup", signup_body("poster")));
        ASSERT_FALSE(poster.empty());
        ASSERT_EQ(forum_post("/api/signup", signup_body("leaver")).status, 303);
        ASSERT_EQ(forum_post("/api/signup", signup_body("visitor")).status, 303);
    }
    static void TearDownTestSuite() { forum_stop(forum); }
    // Checked after each test, so a crash is reported by the test that caused it.
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    // The name goes in without form encoding, so it must be plain letters and digits. The password
    // is always the name plus "-pass", which login_body relies on.
    static std::string signup_body(const std::string &name)
    {
        return "username=" + name + "&email=" + name + "%40x&password1=" + name +
               "-pass&password2=" + name + "-pass";
    }
    static std::string login_body(const std::string &name)
    {
        return "username=" + name + "&password=" + name + "-pass";
    }
    // Turns "sess_id=abc; Path=/; HttpOnly" into the request line "Cookie: sess_id=abc" with its
    // CRLF, ready for send to append.
    static std::string cookie_header(const HttpReply &r)
    {
        std::string sc = r.header("Set-Cookie");
        return sc.rfind("sess_id=", 0) == 0 ? "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n" : "";
    }
    static HttpReply send(const std::string &method, const std::string &path, const Site &site,
                          const std::string &body, const std::string &cookie = "")
    {
        std::string raw = method + " " + path + " HTTP/1.1\r\nHost: " + site.host + "\r\n" +
                          site.headers + cookie;
        // Only a POST announces its body, so callers using other methods pass an empty one.
        if (method == "POST")
            raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
        return http_exchange(raw + "\r\n" + body);
    }
    /* Whether the cookie names a live session: a logged-in visitor's
    ** log-in is redirected without reading the empty form. */
    static bool logged_in(const std::string &cookie)
    {
        return forum_post("/api/login", "", cookie).status == 303;
    }
    // Uses EXPECT rather than ASSERT, so the caller's loop goes on to the remaining rows after a
    // mismatch.
    static void expect_bare_403(const HttpReply &r, const Site &site)
    {
        EXPECT_EQ(r.status, 403) << site.what;
        EXPECT_EQ(r.body, "") << site.what;
        EXPECT_EQ(r.header("Set-Cookie"), "") << site.what;
        EXPECT_EQ(r.header("Location"), "") << site.what;
    }
};
ForumProcess ForumCrossSite::forum;
std::string ForumCrossSite::poster;

TEST_F(ForumCrossSite, LogIn)
{
    for (const Site &site : kSites) {
        HttpReply r = send("POST", "/api/login", site, login_body("visitor"));
        if (site.refused) {
            expect_bare_403(r, site);
            continue;
        }
        EXPECT_EQ(r.status, 303) << site.what;
        std::string sc = r.header("Set-Cookie");
        // The session value differs each time, so the expected text is rebuilt from the part
        // before the first semicolon. This pins the attributes exactly, and an empty header fails
        // too.
        EXPECT_EQ(sc, sc.substr(0, sc.find(';')) + "; Path=/; HttpOnly") << site.what;
        EXPECT_TRUE(logged_in(cookie_header(r))) << site.what;
    }
}

TEST_F(ForumCrossSite, SignUp)
{
    int row = 0;
    for (const Site &site : kSites) {
        // A fresh name per row keeps an accepted sign-up from colliding with an earlier one.
        std::string name = "site" + std::to_string(row++);
        HttpReply r = send("POST", "/api/signup", site, signup_body(name));
        if (site.refused) {
            expect_bare_403(r, site);
            // This log-in carries none of the row's headers and uses the password the sign-up
            // would have set, so it would succeed if the account existed.
            EXPECT_EQ(forum_post("/api/login", login_body(name)).status, 404)
                << site.what << ": account made";
        } else {
            EXPECT_EQ(r.status, 303) << site.what;
            EXPECT_TRUE(logged_in(cookie_header(r))) << site.what;
        }
    }
}

/* Log-out answers any method, so an image on another site's page would
** end the visitor's session with a GET. */
TEST_F(ForumCrossSite, LogOut)
{
    for (const Site &site : kSites) {
        // Each row needs its own session, because an accepted log-out ends it.
        std::string cookie = cookie_header(forum_post("/api/login", login_body("leaver")));
        ASSERT_TRUE(logged_in(cookie));
        HttpReply r = send("GET", "/api/logout", site, "", cookie);
        if (site.refused) {
            expect_bare_403(r, site);
            EXPECT_TRUE(logged_in(cookie)) << site.what << ": session ended";
            forum_get("/api/logout", cookie);
        } else {
            EXPECT_EQ(r.status, 303) << site.what;
            EXPECT_EQ(r.header("Set-Cookie"), "sess_id=; Path=/; HttpOnly") << site.what;
            // Clearing the browser's cookie is not enough: the old value, sent again, must no
            // longer name a session.
            EXPECT_FALSE(logged_in(cookie)) << site.what;
        }
    }
}

TEST_F(ForumCrossSite, Post)
{
    int row = 0;
    for (const Site &site : kSites) {
        std::string title = "Cross+site+row+" + std::to_string(row++);
        HttpReply r = send("POST", "/api/post", site, "title=" + title + "&content=text", poster);
        std::string shown = title;
        for (char &c : shown) c = c == '+' ? ' ' : c;
        // The enclosing > and < make the match exact: without the closing one, row 1 would also be
        // found in "Cross site row 10".
        bool listed = forum_get("/index").body.find(">" + shown + "<") != std::string::npos;
        if (site.refused) {
            expect_bare_403(r, site);
            EXPECT_FALSE(listed) << site.what << ": thread stored";
        } else {
            EXPECT_EQ(r.status, 303) << site.what;
            EXPECT_EQ(r.header("Location").rfind("/thread?id=", 0), 0u) << site.what;
            EXPECT_TRUE(listed) << site.what;
        }
    }
    // The poster's session must also outlast the refused posts.
    EXPECT_TRUE(logged_in(poster));
}

/* A method that a route refuses is answered 405 before the site counts. */
TEST_F(ForumCrossSite, MethodChecksComeFirst)
{
    // These headers would earn a 403 on an allowed method, so a 405 shows which check ran first.
    const Site cross = {"cross-site", "127.0.0.1:8080", "Sec-Fetch-Site: cross-site\r\n", true};
    for (const char *path : {"/api/login", "/api/signup", "/api/post"}) {
        HttpReply r = send("GET", path, cross, "", poster);
        EXPECT_EQ(r.status, 405) << path;
        EXPECT_EQ(r.body, "") << path;
    }
    // HEAD is refused here although the same route answers GET, as LogOut shows.
    EXPECT_EQ(send("HEAD", "/api/logout", cross, "", poster).status, 405);
    /* Pages are not form routes: another site may link to them. */
    HttpReply page = send("GET", "/index", cross, "", poster);
    EXPECT_EQ(page.status, 200);
    // Finding the poster's name shows that the cookie still counts on a cross-site page request,
    // and that the refused HEAD did not end the session.
    EXPECT_NE(page.body.find("Logged in as <strong><bdi>poster</bdi></strong>"), std::string::npos);
}
