/* The shipped schema and pages, driven over HTTP like a visitor would. */
#include <gtest/gtest.h>

#include <string>

#include "forum_process.h"

static int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

struct ForumSite : testing::Test {
    static ForumProcess forum;

    static void SetUpTestSuite()
    {
        std::string dir = make_shipped_site_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
    }
    static void TearDownTestSuite() { forum_stop(forum); }
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    static HttpReply get(const std::string &path, const std::string &cookie = "")
    {
        return forum_get(path, cookie);
    }
    static HttpReply post(const std::string &path, const std::string &body, const std::string &cookie = "")
    {
        return forum_post(path, body, cookie);
    }
    static std::string signup(const std::string &name)
    {
        HttpReply r = post("/api/signup", "username=" + name + "&email=e%40x&password1=site-pass&password2=site-pass");
        std::string sc = r.header("Set-Cookie");
        return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    }
    /* Starts a thread and returns its id. */
    static int start_thread(const std::string &cookie, const std::string &title, const std::string &content)
    {
        HttpReply r = post("/api/post", "title=" + title + "&content=" + content, cookie);
        EXPECT_EQ(r.status, 303) << title;
        std::string loc = r.header("Location");
        EXPECT_EQ(loc.rfind("/thread?id=", 0), 0u) << loc;
        return atoi(loc.c_str() + 11);
    }
};
ForumProcess ForumSite::forum;

TEST_F(ForumSite, VisitorSeesWelcomeAndForms)
{
    HttpReply index = get("/index");
    ASSERT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("Welcome to the forum"), std::string::npos);
    EXPECT_NE(index.body.find("href=\"/login\""), std::string::npos);
    EXPECT_EQ(index.body.find("action=\"/api/post\""), std::string::npos);

    HttpReply login = get("/login");
    EXPECT_NE(login.body.find("action=\"/api/login\""), std::string::npos);
    EXPECT_NE(login.body.find("name=\"username\""), std::string::npos);
    EXPECT_NE(login.body.find("name=\"password\""), std::string::npos);
    HttpReply signup_page = get("/signup");
    for (const char *field : {"username", "email", "password1", "password2"})
        EXPECT_NE(signup_page.body.find(std::string("name=\"") + field + "\""), std::string::npos) << field;
    EXPECT_NE(get("/nowhere").body.find("Page not found"), std::string::npos);
    for (const char *path : {"/thread", "/thread?id=99999", "/thread?id=abc"}) {
        HttpReply r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_NE(r.body.find("Thread not found"), std::string::npos) << path;
    }
}

TEST_F(ForumSite, PostThreadAndReply)
{
    std::string cookie = signup("Ann+Lee");
    HttpReply index = get("/index", cookie);
    EXPECT_NE(index.body.find("Logged in as <strong>Ann Lee</strong>"), std::string::npos);
    EXPECT_NE(index.body.find("action=\"/api/post\""), std::string::npos);

    int id = start_thread(cookie, "Bikes+%26+trains", "Which+do+you+prefer%3F");
    HttpReply thread = get("/thread?id=" + std::to_string(id), cookie);
    EXPECT_NE(thread.body.find("<h1>Bikes &amp; trains</h1>"), std::string::npos);
    EXPECT_NE(thread.body.find("<title>Bikes &amp; trains</title>"), std::string::npos);
    EXPECT_NE(thread.body.find("Which do you prefer?"), std::string::npos);
    EXPECT_NE(thread.body.find("name=\"thread\" value=\"" + std::to_string(id) + "\""), std::string::npos);

    std::string reply = "thread=" + std::to_string(id) + "&content=Trains%2C+always.";
    HttpReply r = post("/api/post", reply, cookie);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/thread?id=" + std::to_string(id));
    thread = get("/thread?id=" + std::to_string(id));
    EXPECT_NE(thread.body.find("Trains, always."), std::string::npos);
    EXPECT_NE(thread.body.find("Ann Lee wrote on"), std::string::npos);
    EXPECT_NE(thread.body.find("href=\"/login\">Log in</a> or"), std::string::npos);
    EXPECT_NE(get("/index").body.find(", 1 reply</div>"), std::string::npos);
    EXPECT_NE(get("/hot").body.find(", 1 reply</div>"), std::string::npos);
}

TEST_F(ForumSite, NonAsciiNameComesBackDecoded)
{
    std::string cookie = signup("J%C3%B6rg+M%C3%BCller");
    HttpReply index = get("/index", cookie);
    EXPECT_NE(index.body.find("Logged in as <strong>J\xC3\xB6rg M\xC3\xBCller</strong>"), std::string::npos);
    EXPECT_EQ(post("/api/login", "username=J%C3%B6rg%20M%C3%BCller&password=site-pass").status, 303);
}

TEST_F(ForumSite, PostRouteRefusals)
{
    std::string cookie = signup("refusals");
    int id = start_thread(cookie, "Target", "x");
    struct Case { std::string body; int status; } cases[] = {
        {"title=&content=text", 400},
        {"title=+++&content=text", 400},
        {"title=Title&content=", 400},
        {"title=Title", 400},
        {"thread=" + std::to_string(id) + "&content=", 400},
        {"thread=999999&content=hello", 404},
        {"thread=abc&content=hello", 404},
        {"thread=" + std::to_string(id) + "&title=&content=ok", 303},
        {"title=bad%escape&content=x", 400},
    };
    for (const Case &c : cases) EXPECT_EQ(post("/api/post", c.body, cookie).status, c.status) << c.body;
    EXPECT_EQ(post("/api/post", "title=t&content=c").header("Location"), "/login");
    EXPECT_EQ(get("/api/post", cookie).status, 405);
}

TEST_F(ForumSite, MarkupAndSqlAreShownAsTyped)
{
    std::string cookie = signup("%3Cb%3Ebold%3C%2Fb%3E");
    int id = start_thread(cookie, "%3Cscript%3Ealert(1)%3C%2Fscript%3E",
                          "Robert%27%29%3B+DROP+TABLE+Threads%3B--");
    HttpReply index = get("/index", cookie);
    EXPECT_EQ(index.body.find("<script>"), std::string::npos);
    EXPECT_NE(index.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(index.body.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
    HttpReply thread = get("/thread?id=" + std::to_string(id));
    EXPECT_NE(thread.body.find("Robert&#39;); DROP TABLE Threads;--"), std::string::npos);
    EXPECT_NE(get("/index").body.find("Welcome to the forum"), std::string::npos);

    /* The longest post a page shows, 8192 bytes once escaped, is shown
    ** whole; one byte more is refused before anything is stored. */
    std::string many, escaped_run;
    for (int i = 0; i < 2048; i++) many += "%3C", escaped_run += "&lt;";
    int long_id = start_thread(cookie, "long", many);
    HttpReply long_page = get("/thread?id=" + std::to_string(long_id));
    EXPECT_EQ(long_page.status, 200);
    EXPECT_NE(long_page.body.find(">" + escaped_run + "<"), std::string::npos);
    EXPECT_EQ(post("/api/post", "title=longer&content=" + many + "x", cookie).status, 400);
    EXPECT_EQ(post("/api/post", "thread=" + std::to_string(long_id) + "&content=" + many + "x", cookie).status, 400);

    /* A thread page full of the longest posts still renders: 20 replies of
    ** 1365 quotes each (8190 bytes once escaped). */
    std::string quotes;
    for (int i = 0; i < 1365; i++) quotes += "%22";
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(post("/api/post", "thread=" + std::to_string(long_id) + "&content=" + quotes, cookie).status, 303);
    HttpReply full = get("/thread?id=" + std::to_string(long_id));
    EXPECT_EQ(full.status, 200) << full.body.substr(0, 200);
    EXPECT_EQ(count_of(full.body, "wrote on"), 20);
}

TEST_F(ForumSite, PagingThroughFortyFiveThreadsAndHotOrder)
{
    std::string cookie = signup("pager");
    int first = 0, busy = 0;
    for (int i = 0; i < 45; i++) {
        /* Long titles make this the fullest index page. */
        std::string title = "Thread+number+" + std::to_string(i) + "+" + std::string(150, 'x');
        int id = start_thread(cookie, title, "body");
        if (i == 0) first = id;
        if (i == 10) busy = id;
    }
    HttpReply p1 = get("/index");
    ASSERT_EQ(p1.status, 200) << p1.body;
    EXPECT_EQ(count_of(p1.body, "<a class=\"title\""), 20);
    EXPECT_NE(p1.body.find("Thread number 44 "), std::string::npos);
    EXPECT_NE(p1.body.find("href=\"/index?page=2\""), std::string::npos);
    EXPECT_EQ(p1.body.find("Previous page"), std::string::npos);

    HttpReply p2 = get("/index?page=2");
    EXPECT_EQ(count_of(p2.body, "<a class=\"title\""), 20);
    EXPECT_NE(p2.body.find("href=\"/index?page=1\""), std::string::npos);
    EXPECT_NE(p2.body.find("href=\"/index?page=3\""), std::string::npos);

    /* The rest: at least the first of these threads and nothing beyond. */
    HttpReply p3 = get("/index?page=3");
    EXPECT_GE(count_of(p3.body, "<a class=\"title\""), 5);
    EXPECT_NE(p3.body.find("Thread number 0 "), std::string::npos);
    EXPECT_EQ(p3.body.find("Next page"), std::string::npos);
    EXPECT_EQ(count_of(get("/index?page=99").body, "<a class=\"title\""), 0);
    EXPECT_EQ(count_of(get("/index?page=-1").body, "<a class=\"title\""), 20);
    (void)first;

    for (int i = 0; i < 20; i++) {
        /* The fullest thread page: twenty long replies. */
        std::string body = "thread=" + std::to_string(busy) + "&content=reply+" + std::to_string(i) +
                           "+" + std::string(300, 'y');
        ASSERT_EQ(post("/api/post", body, cookie).status, 303);
    }
    post("/api/post", "thread=" + std::to_string(busy) + "&content=the+twenty-first", cookie);
    HttpReply full = get("/thread?id=" + std::to_string(busy));
    ASSERT_EQ(full.status, 200) << full.body;
    EXPECT_EQ(count_of(full.body, "wrote on"), 20);
    EXPECT_EQ(full.body.find("the twenty-first"), std::string::npos);
    HttpReply second = get("/thread?id=" + std::to_string(busy) + "&page=2");
    EXPECT_NE(second.body.find("the twenty-first"), std::string::npos);

    /* Every thread is equally fresh, so the replies decide the order. */
    HttpReply hot = get("/hot");
    ASSERT_EQ(hot.status, 200);
    size_t busy_at = hot.body.find("Thread number 10 ");
    size_t other_at = hot.body.find("<a class=\"title\"");
    ASSERT_NE(busy_at, std::string::npos);
    EXPECT_LT(busy_at - other_at, 250u) << "the thread with replies is not first";
}
