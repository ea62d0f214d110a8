/* The shipped schema and pages, driven over HTTP like a visitor would. */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "forum_process.h"
#include "forum/text.h"

static int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

/* The <li> of the thread list whose title reads title. */
static std::string row_of(const std::string &page, const std::string &title)
{
    size_t at = page.find(">" + title + "</a>");
    if (at == std::string::npos) return "";
    size_t start = page.rfind("<li>", at), end = page.find("</li>", at);
    return page.substr(start, end - start);
}

/* A forum running the shipped schema and pages, with extra SQL run after
** the schema. */
static bool start_shipped(ForumProcess &forum, const std::string &extra_sql = "")
{
    std::string dir = make_shipped_site_dir();
    if (dir.empty()) return false;
    write_file(dir + "/schema.sql", read_file(dir + "/schema.sql") + extra_sql);
    return forum_start(forum, dir);
}

struct ForumSite : testing::Test {
    static ForumProcess forum;

    static void SetUpTestSuite() { ASSERT_TRUE(start_shipped(forum)) << forum.err(); }
    static void TearDownTestSuite() { forum_stop(forum); }
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    static HttpReply get(const std::string &path, const std::string &cookie = "")
    {
        return forum_get(path, cookie);
    }
    static HttpReply post(const std::string &path, const std::string &body,
                          const std::string &cookie = "")
    {
        return forum_post(path, body, cookie);
    }
    static std::string signup(const std::string &name)
    {
        /* One account per address: each sign-up brings its own. */
        static int accounts = 0;
        HttpReply r =
            post("/api/signup", "username=" + name + "&email=s" + std::to_string(++accounts) +
                                    "%40x&password1=site-pass&password2=site-pass");
        std::string sc = r.header("Set-Cookie");
        return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    }
    /* Starts a thread and returns its id. */
    static int start_thread(const std::string &cookie, const std::string &title,
                            const std::string &content)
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
        EXPECT_NE(signup_page.body.find(std::string("name=\"") + field + "\""), std::string::npos)
            << field;
    EXPECT_NE(get("/nowhere").body.find("Page not found"), std::string::npos);
    for (const char *path : {"/thread", "/thread?id=99999", "/thread?id=abc"}) {
        HttpReply r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_NE(r.body.find("Thread not found"), std::string::npos) << path;
    }
}

/* The shipped forms let a browser stop a bad field before it is sent: each
** field's bounds in the page as served are the validator's, found at the
** edge. */
TEST_F(ForumSite, FormsCarryTheValidatorsBounds)
{
    std::string cookie = signup("bounds");
    int thread = start_thread(cookie, "Bounds", "Limits");
    std::string thread_path = "/thread?id=" + std::to_string(thread);
    /* The start tag of the named field. */
    auto field_tag = [](const std::string &text, const std::string &name) {
        size_t at = text.find("name=\"" + name + "\"");
        if (at == std::string::npos) return std::string();
        size_t open = text.rfind('<', at), close = text.find('>', at);
        return text.substr(open, close - open + 1);
    };
    auto attribute = [](const std::string &tag, const std::string &name) {
        size_t at = tag.find(" " + name + "=\"");
        if (at == std::string::npos) return -1;
        return atoi(tag.c_str() + at + name.size() + 3);
    };
    auto rep = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += s;
        return out;
    };
    struct Field {
        std::string path;
        const char *name;
        bool (*valid)(HTTP_String);
        std::string unit; /* one character or byte of a valid text */
        std::string prefix;
        bool member; /* the form is shown to members only */
        /* A limit in characters is said in the label, and maxlength, which
        ** counts UTF-16 units, is twice it, so that no text within the
        ** limit is cut; the page script counts the characters. */
        bool characters;
    } fields[] = {
        {"/signup", "username", valid_name, "n", "", false, true},
        {"/login", "username", valid_name, "n", "", false, true},
        {"/signup", "email", valid_email, "e", "a@", false, false},
        {"/signup", "password1", valid_pass, "p", "", false, false},
        {"/signup", "password2", valid_pass, "p", "", false, false},
        {"/login", "password", valid_pass, "p", "", false, false},
        {"/index", "title", valid_post_title, "t", "", true, true},
        {"/index", "content", valid_post_content, "c", "", true, true},
        {thread_path, "content", valid_post_content, "c", "", true, true},
    };
    for (const Field &f : fields) {
        std::string page = get(f.path, f.member ? cookie : "").body;
        std::string tag = field_tag(page, f.name);
        SCOPED_TRACE(f.path + " " + f.name + ": " + tag);
        ASSERT_FALSE(tag.empty());
        EXPECT_NE(tag.find(" required"), std::string::npos);
        auto text = [&](int n) { return f.prefix + rep(f.unit, n - (int)f.prefix.size()); };
        auto valid = [&](int n) {
            std::string s = text(n);
            return f.valid(HTTP_String{s.data(), (int)s.size()});
        };
        int max = attribute(tag, "maxlength"), min = attribute(tag, "minlength");
        ASSERT_GT(max, 0);
        if (f.characters) {
            max /= 2;
            std::string label = page.substr(0, page.find(tag));
            label = label.substr(label.rfind("<label>"));
            EXPECT_NE(label.find(" " + std::to_string(max) + " characters)"), std::string::npos)
                << label;
        }
        EXPECT_TRUE(valid(max));
        EXPECT_FALSE(valid(max + 1));
        if (min > 0) {
            EXPECT_TRUE(valid(min));
            EXPECT_FALSE(valid(min - 1));
        }
    }
}

TEST_F(ForumSite, PostThreadAndReply)
{
    std::string cookie = signup("Ann+Lee");
    HttpReply index = get("/index", cookie);
    EXPECT_NE(index.body.find("Logged in as <strong><bdi>Ann Lee</bdi></strong>"),
              std::string::npos);
    EXPECT_NE(index.body.find("action=\"/api/post\""), std::string::npos);

    int id = start_thread(cookie, "Bikes+%26+trains", "Which+do+you+prefer%3F");
    HttpReply thread = get("/thread?id=" + std::to_string(id), cookie);
    EXPECT_NE(thread.body.find("<h1 dir=\"auto\">Bikes &amp; trains</h1>"), std::string::npos);
    EXPECT_NE(thread.body.find("<title>Bikes &amp; trains &middot; Forum</title>"),
              std::string::npos);
    EXPECT_NE(thread.body.find("Which do you prefer?"), std::string::npos);
    EXPECT_NE(thread.body.find("name=\"thread\" value=\"" + std::to_string(id) + "\""),
              std::string::npos);

    std::string reply = "thread=" + std::to_string(id) + "&content=Trains%2C+always.";
    HttpReply r = post("/api/post", reply, cookie);
    EXPECT_EQ(r.status, 303);
    std::string loc = r.header("Location");
    EXPECT_EQ(loc.rfind("/thread?id=" + std::to_string(id) + "&page=1#reply-", 0), 0u) << loc;
    thread = get("/thread?id=" + std::to_string(id));
    EXPECT_NE(thread.body.find("Trains, always."), std::string::npos);
    EXPECT_NE(thread.body.find("id=\"" + loc.substr(loc.find('#') + 1) + "\""), std::string::npos)
        << loc;
    EXPECT_NE(
        thread.body.find(
            "<strong><a href=\"/user?name=Ann%20Lee\"><bdi>Ann Lee</bdi></a></strong> wrote <time"),
        std::string::npos);
    EXPECT_NE(thread.body.find("href=\"/login\">Log in</a> or"), std::string::npos);
    EXPECT_NE(get("/index").body.find("<span>1 reply</span>"), std::string::npos);
    EXPECT_NE(get("/hot").body.find("<span>1 reply</span>"), std::string::npos);
}

TEST_F(ForumSite, NonAsciiNameComesBackDecoded)
{
    std::string cookie = signup("J%C3%B6rg+M%C3%BCller");
    HttpReply index = get("/index", cookie);
    EXPECT_NE(index.body.find("Logged in as <strong><bdi>J\xC3\xB6rg M\xC3\xBCller</bdi></strong>"),
              std::string::npos);
    EXPECT_EQ(post("/api/login", "username=J%C3%B6rg%20M%C3%BCller&password=site-pass").status,
              303);
}

TEST_F(ForumSite, PostRouteRefusals)
{
    std::string cookie = signup("refusals");
    int id = start_thread(cookie, "Target", "x");
    struct Case {
        std::string body;
        int status;
    } cases[] = {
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
    for (const Case &c : cases)
        EXPECT_EQ(post("/api/post", c.body, cookie).status, c.status) << c.body;
    EXPECT_EQ(post("/api/post", "title=t&content=c").header("Location"), "/login");
    EXPECT_EQ(get("/api/post", cookie).status, 405);
}

TEST_F(ForumSite, MarkupAndSqlAreShownAsTyped)
{
    std::string cookie = signup("%3Cb%3Ebold%3C%2Fb%3E");
    int id = start_thread(cookie, "%3Cscript%3Ealert(1)%3C%2Fscript%3E",
                          "Robert%27%29%3B+DROP+TABLE+Threads%3B--");
    HttpReply index = get("/index", cookie);
    EXPECT_EQ(count_of(index.body, "<script>"), 1) << "only the page's own script";
    EXPECT_EQ(index.body.find("<script>alert"), std::string::npos);
    EXPECT_NE(index.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(index.body.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
    HttpReply thread = get("/thread?id=" + std::to_string(id));
    EXPECT_NE(thread.body.find("Robert&#39;); DROP TABLE Threads;--"), std::string::npos);
    EXPECT_NE(get("/index").body.find("Welcome to the forum"), std::string::npos);

    /* The longest post, 3000 characters whatever they become written out,
    ** is shown whole; one character more is refused before anything is
    ** stored. */
    std::string many, escaped_run;
    for (int i = 0; i < TEXT_CONTENT_MAX; i++) many += "%3C", escaped_run += "&lt;";
    int long_id = start_thread(cookie, "long", many);
    HttpReply long_page = get("/thread?id=" + std::to_string(long_id));
    EXPECT_EQ(long_page.status, 200);
    EXPECT_NE(long_page.body.find("<p>" + escaped_run + "</p>"), std::string::npos);
    EXPECT_EQ(post("/api/post", "title=longer&content=" + many + "x", cookie).status, 400);
    EXPECT_EQ(
        post("/api/post", "thread=" + std::to_string(long_id) + "&content=" + many + "x", cookie)
            .status,
        400);

    /* A thread page full of the longest posts still renders: 20 replies of
    ** 3000 quotes each (18,000 bytes once escaped). */
    std::string quotes;
    for (int i = 0; i < TEXT_CONTENT_MAX; i++) quotes += "%22";
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(
            post("/api/post", "thread=" + std::to_string(long_id) + "&content=" + quotes, cookie)
                .status,
            303);
    HttpReply full = get("/thread?id=" + std::to_string(long_id));
    EXPECT_EQ(full.status, 200) << full.body.substr(0, 200);
    EXPECT_EQ(count_of(full.body, " wrote <time"), 20);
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
    EXPECT_EQ(p1.body.find("rel=\"prev\""), std::string::npos);

    HttpReply p2 = get("/index?page=2");
    EXPECT_EQ(count_of(p2.body, "<a class=\"title\""), 20);
    EXPECT_NE(p2.body.find("href=\"/index?page=1\""), std::string::npos);
    EXPECT_NE(p2.body.find("href=\"/index?page=3\""), std::string::npos);

    /* The rest: at least the first of these threads and nothing beyond. */
    HttpReply p3 = get("/index?page=3");
    EXPECT_GE(count_of(p3.body, "<a class=\"title\""), 5);
    EXPECT_NE(p3.body.find("Thread number 0 "), std::string::npos);
    EXPECT_EQ(p3.body.find("rel=\"next\""), std::string::npos);
    EXPECT_EQ(count_of(get("/index?page=99").body, "<a class=\"title\""), 0);
    EXPECT_EQ(count_of(get("/index?page=-1").body, "<a class=\"title\""), 20);
    (void)first;

    for (int i = 0; i < 20; i++) {
        /* The fullest thread page: twenty long replies. */
        std::string body = "thread=" + std::to_string(busy) + "&content=reply+" +
                           std::to_string(i) + "+" + std::string(300, 'y');
        ASSERT_EQ(post("/api/post", body, cookie).status, 303);
    }
    post("/api/post", "thread=" + std::to_string(busy) + "&content=the+twenty-first", cookie);
    HttpReply full = get("/thread?id=" + std::to_string(busy));
    ASSERT_EQ(full.status, 200) << full.body;
    EXPECT_EQ(count_of(full.body, " wrote <time"), 20);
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

TEST_F(ForumSite, FrontPageNotFoundAndPageNumbers)
{
    std::string index = get("/index").body;
    ASSERT_NE(index.find("<h1>Newest threads</h1>"), std::string::npos);
    std::string hot = get("/hot").body;
    std::string welcome = get("/thread?id=1").body;
    /* same: the answer's body equals that page; else it holds the text. */
    struct Case {
        std::string path;
        int status;
        std::string same, text;
    } cases[] = {
        {"/", 200, index, ""},
        {"/?page=1", 200, index, ""},
        {"/index?page=1", 200, index, ""},
        {"/index?page=0", 200, index, ""},
        {"/index?page=-3", 200, index, ""},
        {"/index?page=abc", 200, index, ""},
        {"/index?page=", 200, index, ""},
        {"/hot?page=0", 200, hot, ""},
        {"/thread?id=1&page=0", 200, welcome, ""},
        {"/thread?id=1&page=-1", 200, welcome, ""},
        {"/index?page=999", 404, "", "<h1>No such page</h1>"},
        {"/?page=999", 404, "", "<h1>No such page</h1>"},
        {"/index?page=99999999999999999999", 404, "", "<h1>No such page</h1>"},
        {"/hot?page=999", 404, "", "<h1>No such page</h1>"},
        {"/thread?id=1&page=2", 404, "", "<a href=\"/thread?id=1\">Go to its first page</a>"},
        {"/thread?id=99999", 404, "", "<h1>Thread not found</h1>"},
        {"/thread?id=0", 404, "", "<h1>Thread not found</h1>"},
        {"/thread?id=", 404, "", "<h1>Thread not found</h1>"},
        {"/nowhere", 404, "", "<h1>Page not found</h1>"},
        {"/index/", 404, "", "<h1>Page not found</h1>"},
        {"/Index", 404, "", "<h1>Page not found</h1>"},
    };
    for (const Case &c : cases) {
        HttpReply r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.header("Content-Type"), "text/html") << c.path;
        if (!c.same.empty()) EXPECT_EQ(r.body, c.same) << c.path;
        else EXPECT_NE(r.body.find(c.text), std::string::npos) << c.path;
        /* Every page, the friendly 404s too, is a whole page with a way on. */
        EXPECT_NE(r.body.find("<a class=\"brand\" href=\"/index\">Forum</a>"), std::string::npos)
            << c.path;
        EXPECT_NE(r.body.find("</footer></body></html>"), std::string::npos) << c.path;
    }
}

TEST_F(ForumSite, ReplyBringsItsThreadUpWithCountsAndLastPost)
{
    std::string ann = signup("ann"), bob = signup("bob");
    int older = start_thread(ann, "Older", "first");
    start_thread(bob, "Newer", "second");
    std::string before = get("/index").body;
    ASSERT_NE(row_of(before, "Older"), "");
    EXPECT_LT(before.find(">Newer</a>"), before.find(">Older</a>"));
    EXPECT_NE(row_of(before, "Older")
                  .find("<span>by <a href=\"/user?name=ann\"><bdi>ann</bdi></a></span><span>0 "
                        "replies</span>"
                        "<span>last post by <a href=\"/user?name=ann\"><bdi>ann</bdi></a> "
                        "<a href=\"/thread?id=" +
                        std::to_string(older) + "\"><time"),
              std::string::npos)
        << row_of(before, "Older");

    for (int i = 0; i < 2; i++)
        ASSERT_EQ(
            post("/api/post", "thread=" + std::to_string(older) + "&content=reply", bob).status,
            303);
    for (const char *list : {"/index", "/hot"}) {
        std::string after = get(list).body;
        std::string row = row_of(after, "Older");
        EXPECT_NE(row.find("<span>by <a href=\"/user?name=ann\"><bdi>ann</bdi></a></span><span>2 "
                           "replies</span>"
                           "<span>last post by <a href=\"/user?name=bob\"><bdi>bob</bdi></a> "
                           "<a href=\"/thread?id=" +
                           std::to_string(older) + "&amp;page=1#reply-"),
                  std::string::npos)
            << list << ": " << row;
        /* The exact time in UTC, machine-readable and labelled. */
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(row, m,
                              std::regex("<time datetime=\"(\\d{4}-\\d\\d-\\d\\d "
                                         "\\d\\d:\\d\\d:\\d\\d)Z\">(\\d{4}-[^<]*) UTC</time>")))
            << row;
        EXPECT_EQ(m[1], m[2]);
        if (std::string(list) == "/index") {
            EXPECT_LT(after.find(">Older</a>"), after.find(">Newer</a>"))
                << "the reply did not bring its thread up";
        }
    }
    std::string thread = get("/thread?id=" + std::to_string(older)).body;
    EXPECT_EQ(count_of(thread, "<strong><a href=\"/user?name=bob\"><bdi>bob</bdi></a></strong> "
                               "wrote <time datetime=\""),
              2);
}

TEST_F(ForumSite, EachReplyLandsOnThePageThatShowsIt)
{
    std::string cookie = signup("lander");
    int id = start_thread(cookie, "Long", "many replies");
    std::string thread = "/thread?id=" + std::to_string(id);
    std::string last_anchor;
    for (int i = 1; i <= 21; i++) {
        HttpReply r =
            post("/api/post",
                 "thread=" + std::to_string(id) + "&content=reply+" + std::to_string(i), cookie);
        std::string loc = r.header("Location");
        std::string want = thread + "&page=" + (i <= 20 ? "1" : "2") + "#reply-";
        ASSERT_EQ(loc.rfind(want, 0), 0u) << i << ": " << loc;
        last_anchor = loc.substr(want.size() - 6);
    }
    HttpReply p1 = get(thread), p2 = get(thread + "&page=2");
    ASSERT_EQ(p2.status, 200);
    EXPECT_EQ(p1.body.find("id=\"" + last_anchor + "\""), std::string::npos);
    EXPECT_NE(p2.body.find("<li class=\"reply\" id=\"" + last_anchor + "\">"), std::string::npos)
        << last_anchor;
    EXPECT_NE(p2.body.find("reply 21</p>"), std::string::npos);
    /* The pager of a thread: first, previous, nearby numbers. */
    EXPECT_NE(p2.body.find("<span>Page 2 of 2</span>\n    <a href=\"" + thread +
                           "\">First</a><a href=\"" + thread +
                           "&amp;page=1\" rel=\"prev\">Previous</a><a href=\"" + thread +
                           "&amp;page=1\">1</a><span aria-current=\"page\">2</span>\n  </nav>"),
              std::string::npos);
    EXPECT_EQ(get(thread + "&page=3").status, 404);
}

TEST_F(ForumSite, LogInAndSignUpTakeOnlyPathsOfThisSiteAsNext)
{
    /* kept: the hidden "next" field's value, "" for none; a request the
    ** forum cannot parse (a backslash, a quote) answers 400. An escaped
    ** next is judged as it decodes, a '%' that starts no escape as typed. */
    struct Case {
        std::string next;
        int status;
        std::string kept;
    } cases[] = {
        {"/thread?id=7", 200, "/thread?id=7"},
        {"/thread?id=7;page=2", 200, "/thread?id=7&amp;page=2"},
        {"/", 200, "/"},
        {"/index?page=2", 200, "/index?page=2"},
        {"/a:b@c/d.e~f_g-h", 200, "/a:b@c/d.e~f_g-h"},
        {"//evil.example", 200, ""},
        {"///evil.example", 200, ""},
        {"//evil.example/path", 200, ""},
        {"https://evil.example/", 200, ""},
        {"http:evil.example", 200, ""},
        {"javascript:alert(1)", 200, ""},
        {"evil.example", 200, ""},
        {"", 200, ""},
        {"/api/logout", 200, ""},
        {"/./api/logout", 200, ""},
        {"/x/../api/logout", 200, ""},
        {"/x/..//evil.example", 200, ""},
        {"/a/./b/../c", 200, "/a/c"},
        {"/a'b", 200, ""},
        {"/" + std::string(1100, 'a'), 200, ""},
        {"/\\evil.example", 400, ""},
        {"/%2Fevil.example", 200, ""},
        {"%2F%2Fevil.example", 200, ""},
        {"/%5Cevil.example", 200, ""},
        {"%2F%5Cevil.example", 200, ""},
        {"%2Fthread%3Fid%3D7%26page%3D2", 200, "/thread?id=7&amp;page=2"},
        {"/thread?id=7%", 200, "/thread?id=7%"},
        {"/a\"onfocus=\"x", 400, ""},
    };
    for (const char *form : {"/login", "/signup"}) {
        for (const Case &c : cases) {
            HttpReply r = get(std::string(form) + "?next=" + c.next);
            EXPECT_EQ(r.status, c.status) << form << " " << c.next;
            if (r.status != 200) continue;
            const std::string field = "<input type=\"hidden\" name=\"next\" value=\"";
            size_t at = r.body.find(field);
            std::string kept;
            if (at != std::string::npos) {
                at += field.size();
                kept = r.body.substr(at, r.body.find('"', at) - at);
            }
            EXPECT_EQ(kept, c.kept) << form << " " << c.next;
        }
        EXPECT_EQ(get(form).body.find("name=\"next\""), std::string::npos) << form;
    }
}

TEST_F(ForumSite, LinksInPostsAndTheLongestLinkedPosts)
{
    std::string cookie = signup("linker");
    int id =
        start_thread(cookie, "Links",
                     "See+https%3A%2F%2Fexample.org%2Fa%3Fb%3D1%26c%3D2.+Or+javascript%3Aalert(1)");
    std::string page = get("/thread?id=" + std::to_string(id)).body;
    EXPECT_NE(
        page.find("See <a href=\"https://example.org/a?b=1&amp;c=2\" rel=\"nofollow ugc noopener\">"
                  "https://example.org/a?b=1&amp;c=2</a>. Or javascript:alert(1)</p>"),
        std::string::npos);

    /* A thread page of 21 posts at the limit, each as many links as fit:
    ** it still fits its rendering arena. */
    std::string text;
    int links = 0;
    for (int chars = 0;; links++) {
        std::string chunk =
            "http://a.example/" + std::string(60, 'b') + "&" + std::to_string(links) + " ";
        if (chars + (int)chunk.size() > TEXT_CONTENT_MAX) break;
        chars += (int)chunk.size();
        text += "http://a.example/" + std::string(60, 'b') + "%26" + std::to_string(links) + "+";
    }
    int full = start_thread(cookie, "Full", text);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(
            post("/api/post", "thread=" + std::to_string(full) + "&content=" + text, cookie).status,
            303);
    HttpReply r = get("/thread?id=" + std::to_string(full));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(count_of(r.body, "rel=\"nofollow ugc noopener\""), 21 * links);
}

struct ForumEmpty : testing::Test {
    static ForumProcess forum;
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(start_shipped(forum, "\nDELETE FROM Threads;\n")) << forum.err();
    }
    static void TearDownTestSuite() { forum_stop(forum); }
};
ForumProcess ForumEmpty::forum;

TEST_F(ForumEmpty, FirstPageSaysThereAreNoThreadsYet)
{
    for (const char *path : {"/", "/index", "/index?page=0"}) {
        HttpReply r = forum_get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_NE(r.body.find("No threads yet"), std::string::npos) << path;
        EXPECT_EQ(r.body.find("class=\"pager\""), std::string::npos) << path;
    }
    HttpReply hot = forum_get("/hot");
    EXPECT_EQ(hot.status, 200);
    EXPECT_NE(hot.body.find("No threads yet"), std::string::npos);
    EXPECT_EQ(forum_get("/index?page=2").status, 404);
    EXPECT_EQ(forum_get("/hot?page=2").status, 404);
}
