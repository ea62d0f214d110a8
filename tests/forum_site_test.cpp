/* The shipped schema and pages, driven over HTTP like a visitor would. */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdio.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "format_check.h"
#include "forum_process.h"
#include "forum/search.h"
#include "forum/text.h"
#include "forum/tokens.h"

// Drives the shipped forum over HTTP and checks status codes, headers and HTML with plain string
// searches. Each fixture starts one forum process for its whole suite, on a freshly made site
// directory, and stops it after the last test. The tests sign up through the form route, carry the
// returned cookie into later requests, start threads and replies, then fetch the pages that should
// show them. Threads and accounts pile up within a suite, so tests look for their own titles or
// allow for extra rows. A second fixture starts with the thread table emptied.
static int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

/* The <li> of the thread list whose title reads title. */
static std::string row_of(const std::string &page, const std::string &title)
{
    // The title has to be given as it stands in the HTML, already escaped. The surrounding > and
    // </a> make it match the whole link text, so "Older" does not find a link reading "Older
    // bikes". With several such links the first one wins.
    size_t at = page.find(">" + title + "</a>");
    if (at == std::string::npos) return "";
    // Searches backwards for the opening tag and forwards for the closing one, so the row holds
    // the text on both sides of the title. The closing </li> itself is left out.
    size_t start = page.rfind("<li>", at), end = page.find("</li>", at);
    return page.substr(start, end - start);
}

/* A forum running the shipped schema and pages, with extra SQL run after
** the schema. */
static bool start_shipped(ForumProcess &forum, const std::string &extra_sql = "")
{
    std::string dir = make_shipped_site_dir();
    // An empty directory name means the site could not be set up. Stopping here keeps the next
    // line from reading and writing /schema.sql at the file system root.
    if (dir.empty()) return false;
    // The schema is read in full before the same file is written again, and the extra SQL lands
    // behind it, where the tables it names already exist.
    write_file(dir + "/schema.sql", read_file(dir + "/schema.sql") + extra_sql);
    return forum_start(forum, dir);
}

// The process is static because gtest builds a new fixture object for each test, while the forum
// and its database have to last for the suite. The request helpers take no process argument, so
// the two suites depend on gtest tearing one down before it sets up the next.
struct ForumSite : testing::Test {
    static ForumProcess forum;

    static void SetUpTestSuite() { ASSERT_TRUE(start_shipped(forum)) << forum.err(); }
    static void TearDownTestSuite() { forum_stop(forum); }
    // Runs after each test, so a crash of the forum is reported against the test that caused it
    // and not against a later one.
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
    // Signs up an account and returns a complete request header line, ending in CRLF, that get and
    // post take as their cookie argument. The name goes into the form body as given, so callers
    // must form-encode it: "Ann+Lee" becomes Ann Lee.
    static std::string signup(const std::string &name)
    {
        /* One account per address: each sign-up brings its own. */
        static int accounts = 0;
        // The counter is raised before use, so the first account gets s1%40x, which decodes to
        // s1@x. Both passwords are the same fixed text, which a test can use to log in again.
        HttpReply r =
            post("/api/signup", "username=" + name + "&email=s" + std::to_string(++accounts) +
                                    "%40x&password1=site-pass&password2=site-pass");
        // Only the name=value pair in front of the first semicolon goes back to the server; the
        // attributes after it are meant for the browser. Without a semicolon, find gives npos and
        // the whole value is kept.
        std::string sc = r.header("Set-Cookie");
        return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    }
    /* Starts a thread and returns its id. */
    static int start_thread(const std::string &cookie, const std::string &title,
                            const std::string &content)
    {
        // Title and content are pasted into the body unchanged, so callers pass them form-encoded.
        // No thread field is sent, which is what makes this a new thread and not a reply.
        HttpReply r = post("/api/post", "title=" + title + "&content=" + content, cookie);
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so do
        // not compile in a function that returns an int.
        EXPECT_EQ(r.status, 303) << title;
        std::string loc = r.header("Location");
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // same idiom is used for the other redirects below.
        EXPECT_EQ(loc.rfind("/thread?id=", 0), 0u) << loc;
        // The prefix "/thread?id=" is 11 characters long, so "/thread?id=42" leaves "42" for atoi.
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
    // Without a cookie the front page must not offer the form for posting.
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
    // A missing id, an unknown one and one that is no number must all end in the same friendly
    // page.
    for (const char *path : {"/thread", "/thread?id=99999", "/thread?id=abc"}) {
        HttpReply r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_NE(r.body.find("Thread not found"), std::string::npos) << path;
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
    // The title was sent as "Bikes+%26+trains": form decoding turns it into "Bikes & trains", and
    // the page must escape the ampersand again, in the heading and in the title element alike.
    EXPECT_NE(thread.body.find("<h1 dir=\"auto\">Bikes &amp; trains</h1>"), std::string::npos);
    EXPECT_NE(thread.body.find("<title>Bikes &amp; trains &middot; Forum</title>"),
              std::string::npos);
    EXPECT_NE(thread.body.find("Which do you prefer?"), std::string::npos);
    // The reply form carries the thread's id in this hidden field; the post route tells a reply
    // from a new thread by it.
    EXPECT_NE(thread.body.find("name=\"thread\" value=\"" + std::to_string(id) + "\""),
              std::string::npos);

    std::string reply = "thread=" + std::to_string(id) + "&content=Trains%2C+always.";
    HttpReply r = post("/api/post", reply, cookie);
    EXPECT_EQ(r.status, 303);
    std::string loc = r.header("Location");
    EXPECT_EQ(loc.rfind("/thread?id=" + std::to_string(id) + "&page=1#reply-", 0), 0u) << loc;
    // Fetched without the cookie on purpose: the reply must be visible to visitors, and the login
    // link checked below is what they see in place of the form.
    thread = get("/thread?id=" + std::to_string(id));
    EXPECT_NE(thread.body.find("Trains, always."), std::string::npos);
    // Whatever follows the # in the redirect must exist as an id in the page, or the browser would
    // not scroll to the new reply.
    EXPECT_NE(thread.body.find("id=\"" + loc.substr(loc.find('#') + 1) + "\""), std::string::npos)
        << loc;
    EXPECT_NE(
        thread.body.find(
            "<strong><a href=\"/user?name=Ann%20Lee\"><bdi>Ann Lee</bdi></a></strong> wrote <time"),
        std::string::npos);
    EXPECT_NE(thread.body.find("href=\"/login\">Log in</a> or"), std::string::npos);
    // Guards the singular: one reply must not read "1 replies".
    EXPECT_NE(get("/index").body.find("<span>1 reply</span>"), std::string::npos);
    EXPECT_NE(get("/hot").body.find("<span>1 reply</span>"), std::string::npos);
}

TEST_F(ForumSite, NonAsciiNameComesBackDecoded)
{
    std::string cookie = signup("J%C3%B6rg+M%C3%BCller");
    HttpReply index = get("/index", cookie);
    // The name was sent as percent-encoded UTF-8 and must come back as the raw bytes, C3 B6 for
    // the first umlaut. In these literals a hex escape ends at the first character that is no hex
    // digit, here the r and the l.
    EXPECT_NE(index.body.find("Logged in as <strong><bdi>J\xC3\xB6rg M\xC3\xBCller</bdi></strong>"),
              std::string::npos);
    // Logs in with %20 where the sign-up used +. Both decode to a space, so they must name the
    // same account.
    EXPECT_EQ(post("/api/login", "username=J%C3%B6rg%20M%C3%BCller&password=site-pass").status,
              303);
}

TEST_F(ForumSite, PostRouteRefusals)
{
    std::string cookie = signup("refusals");
    int id = start_thread(cookie, "Target", "x");
    // "+++" decodes to three spaces and counts as no title. A thread that does not exist, or is no
    // number, is 404 and not 400. An empty title next to a thread id is still a reply. In
    // "bad%escape" the s is no hex digit, so the body cannot be decoded.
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
    // Without a session the post is answered with a redirect to the login page.
    EXPECT_EQ(post("/api/post", "title=t&content=c").header("Location"), "/login");
    EXPECT_EQ(get("/api/post", cookie).status, 405);
}

TEST_F(ForumSite, MarkupAndSqlAreShownAsTyped)
{
    std::string cookie = signup("%3Cb%3Ebold%3C%2Fb%3E");
    int id = start_thread(cookie, "%3Cscript%3Ealert(1)%3C%2Fscript%3E",
                          "Robert%27%29%3B+DROP+TABLE+Threads%3B--");
    HttpReply index = get("/index", cookie);
    // The title contains a script tag too, so a count of 2 or more would mean that it reached the
    // page unescaped.
    EXPECT_EQ(count_of(index.body, "<script>"), 1) << "only the page's own script";
    EXPECT_EQ(index.body.find("<script>alert"), std::string::npos);
    EXPECT_NE(index.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(index.body.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
    HttpReply thread = get("/thread?id=" + std::to_string(id));
    EXPECT_NE(thread.body.find("Robert&#39;); DROP TABLE Threads;--"), std::string::npos);
    // The list can still be read after the post with DROP TABLE in it, so that text was stored as
    // data and not run.
    EXPECT_NE(get("/index").body.find("Welcome to the forum"), std::string::npos);

    /* The longest post, 3000 characters whatever they become written out,
    ** is shown whole; one character more is refused before anything is
    ** stored. */
    std::string many, escaped_run;
    // Each round adds one character: three bytes in the request, four in the page. At 3000
    // characters that makes 9000 bytes sent and 12,000 shown. The comma joins both appends into
    // one loop body.
    for (int i = 0; i < TEXT_CONTENT_MAX; i++) many += "%3C", escaped_run += "&lt;";
    int long_id = start_thread(cookie, "long", many);
    HttpReply long_page = get("/thread?id=" + std::to_string(long_id));
    EXPECT_EQ(long_page.status, 200);
    EXPECT_NE(long_page.body.find("<p>" + escaped_run + "</p>"), std::string::npos);
    // The added x is character 3001. The limit has to hold for a new thread here and for a reply
    // in the next check.
    EXPECT_EQ(post("/api/post", "title=longer&content=" + many + "x", cookie).status, 400);
    EXPECT_EQ(
        post("/api/post", "thread=" + std::to_string(long_id) + "&content=" + many + "x", cookie)
            .status,
        400);

    /* A thread page full of the longest posts still renders: 20 replies of
    ** 3000 quotes each (18,000 bytes once escaped). */
    std::string quotes;
    for (int i = 0; i < TEXT_CONTENT_MAX; i++) quotes += "%22";
    // Twenty replies fill one page, so all of them are rendered together with the long opening
    // post: about 360,000 bytes of quotes on top of its 12,000.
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
        // Newest first, thread 10 belongs on the second index page, which runs from 24 down to 5.
        // If it leads the hot list later, its replies put it there and not its age.
        if (i == 10) busy = id;
    }
    HttpReply p1 = get("/index");
    ASSERT_EQ(p1.status, 200) << p1.body;
    // With 45 threads and 20 to a page, the first two pages are full and at least 5 threads are
    // left for the third. Threads of earlier tests in this suite may add to that, so the third
    // page is checked with a lower bound.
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
    // A page past the end lists nothing, while a negative number falls back to the full first
    // page.
    EXPECT_EQ(count_of(get("/index?page=99").body, "<a class=\"title\""), 0);
    EXPECT_EQ(count_of(get("/index?page=-1").body, "<a class=\"title\""), 20);
    (void)first;

    for (int i = 0; i < 20; i++) {
        /* The fullest thread page: twenty long replies. */
        std::string body = "thread=" + std::to_string(busy) + "&content=reply+" +
                           std::to_string(i) + "+" + std::string(300, 'y');
        ASSERT_EQ(post("/api/post", body, cookie).status, 303);
    }
    // The twenty replies above fill page 1, so this one has to open page 2.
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
    // Measures from the first title link to the busy thread's title, with room for little more
    // than the link's own tag. Were the title to come before that link, the unsigned subtraction
    // would wrap to a huge number and fail as well.
    EXPECT_LT(busy_at - other_at, 250u) << "the thread with replies is not first";
}

TEST_F(ForumSite, FrontPageNotFoundAndPageNumbers)
{
    // These pages are the yardsticks for the table below. Nothing is posted between here and the
    // loop, so the bodies can be compared byte for byte.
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
    // Page numbers that are zero, negative, empty or no number mean the first page, but one past
    // the end is 404, even with twenty digits, more than 64 bits can hold. A bad thread id has no
    // such fallback. Paths are exact: a trailing slash or a capital letter makes another, unknown
    // page.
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
    // Two accounts, so that the author of a thread and the writer of its last post can be told
    // apart in the row.
    std::string ann = signup("ann"), bob = signup("bob");
    int older = start_thread(ann, "Older", "first");
    start_thread(bob, "Newer", "second");
    std::string before = get("/index").body;
    ASSERT_NE(row_of(before, "Older"), "");
    // A smaller offset means higher up in the list. If "Newer" were missing, find would return
    // npos, the largest size_t, and the check would fail.
    EXPECT_LT(before.find(">Newer</a>"), before.find(">Older</a>"));
    // Without replies the opening post counts as the last one: its author is named, and the link
    // goes to the thread with no page or anchor.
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
    // Both lists must show the same row: ann still the author, two replies, bob as the last
    // writer, and a link straight to his reply.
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
        // The first group is the datetime value without its Z, the second the visible text before
        // " UTC"; they must agree to the second. The match refers into row and does not copy it,
        // so row must stay unchanged until here.
        EXPECT_EQ(m[1], m[2]);
        // Only the index is checked for order here; for the hot list the row's contents are
        // enough.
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
        // Replies 1 to 20 belong on page 1 and the 21st on page 2, so the redirect has to name the
        // page that the new reply falls on.
        std::string want = thread + "&page=" + (i <= 20 ? "1" : "2") + "#reply-";
        ASSERT_EQ(loc.rfind(want, 0), 0u) << i << ": " << loc;
        // Steps back over "reply-", 6 characters, but not over the #. A redirect ending in
        // "#reply-57" leaves "reply-57", the id the page must carry.
        last_anchor = loc.substr(want.size() - 6);
    }
    HttpReply p1 = get(thread), p2 = get(thread + "&page=2");
    ASSERT_EQ(p2.status, 200);
    // The last reply must be absent from page 1 as well, or the page number in its redirect would
    // prove nothing.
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
    // The full stop after the address stays outside the link, the ampersand is escaped in both the
    // href and the text, and the javascript address remains plain text.
    EXPECT_NE(
        page.find("See <a href=\"https://example.org/a?b=1&amp;c=2\" rel=\"nofollow ugc noopener\">"
                  "https://example.org/a?b=1&amp;c=2</a>. Or javascript:alert(1)</p>"),
        std::string::npos);

    /* A thread page of 21 posts at the limit, each as many links as fit:
    ** it still fits its rendering arena. */
    std::string text;
    int links = 0;
    // chars counts the text as decoded, while text collects it form-encoded, with %26 for & and +
    // for the space. A chunk is 80 characters with a one-digit number and 81 with two, so 3000
    // characters take 10 + 27 = 37 links, 2987 characters in all.
    for (int chars = 0;; links++) {
        std::string chunk =
            "http://a.example/" + std::string(60, 'b') + "&" + std::to_string(links) + " ";
        // Leaving by break skips links++, so links equals the number of chunks added.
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
    // The opening post and twenty replies make 21 posts; at 37 links each the page must hold 777.
    EXPECT_EQ(count_of(r.body, "rel=\"nofollow ugc noopener\""), 21 * links);
}

/* The compounds of a CSS selector, each with the combinator before it
** (' ' for a descendant, '>', '+' or '~', 0 for the first):
** ".post > :last-child" is {".post", 0}, {":last-child", '>'}. */
struct Compound {
    std::string text;
    char combinator;
};
static std::vector<Compound> compounds_of(const std::string &selector)
{
    std::vector<Compound> out;
    char combinator = 0;
    for (size_t i = 0; i < selector.size();) {
        char c = selector[i];
        if (c == ' ' || c == '\n' || c == '>' || c == '+' || c == '~') {
            if (!out.empty() && (combinator == 0 || combinator == ' '))
                combinator = c == '\n' ? ' ' : c;
            i++;
            continue;
        }
        size_t end = selector.find_first_of(" \n>+~", i);
        if (end == std::string::npos) end = selector.size();
        out.push_back({selector.substr(i, end - i), out.empty() ? (char)0 : combinator});
        combinator = 0;
        i = end;
    }
    return out;
}

/* Every selector of a style sheet, @media blocks included. */
static std::vector<std::string> selectors_of(const std::string &css)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < css.size();) {
        size_t brace = css.find_first_of("{}", i);
        if (brace == std::string::npos) break;
        std::string prelude = css.substr(i, brace - i);
        i = brace + 1;
        if (css[brace] == '}' || prelude.find('@') != std::string::npos) continue;
        i = css.find('}', brace) + 1;
        std::istringstream list(prelude);
        for (std::string one; std::getline(list, one, ',');)
            if (one.find_first_not_of(" \n") != std::string::npos) out.push_back(one);
    }
    return out;
}

/* Whether a compound selector can match an element the formatter writes:
** one of its tags, or any, with no class or id (it writes none) and no
** attribute but those it writes. */
static bool may_match_post_content(const std::string &compound)
{
    size_t end = compound.find_first_of(".#[:");
    std::string type = compound.substr(0, end);
    if (!type.empty() && type != "*" && !format_check::is_allowed_tag(type)) return false;
    if (compound.find_first_of(".#") != std::string::npos) return false;
    if (compound.find(":root") != std::string::npos) return false; /* the <html> only */
    for (size_t at = compound.find('['); at != std::string::npos; at = compound.find('[', at + 1)) {
        std::string name = compound.substr(at + 1, compound.find_first_of("=]", at) - at - 1);
        if (name != "href" && name != "rel" && name != "start") return false;
    }
    return true;
}

/* A post's formatted HTML is styled only through the class of its own
** box, .post: no rule of the page around it reaches into it (a reply's
** Markdown list is no thread row, though replies are rows of
** <ul class="threads">). Rules without a combinator that any element of
** its kind gets anywhere, the universal one and links, are the base the
** posts share with the page. */
TEST_F(ForumSite, OnlyThePostClassStylesWhatPostsHold)
{
    std::string page = get("/index").body;
    size_t open = page.find("<style>"), close = page.find("</style>");
    ASSERT_NE(close, std::string::npos);
    std::vector<std::string> selectors = selectors_of(page.substr(open + 7, close - open - 7));
    EXPECT_GT(selectors.size(), 60u);
    static const std::regex post_class(R"(\.post($|[^A-Za-z0-9_-]))");
    for (const std::string &selector : selectors) {
        std::vector<Compound> parts = compounds_of(selector);
        SCOPED_TRACE(selector);
        ASSERT_FALSE(parts.empty());
        /* From the subject outwards, while each element may be one of a
        ** post's: a child or sibling ties the next to it too; a descendant
        ** lets the rest be anywhere, so a rule that goes on so far reaches
        ** into posts unless .post is among the rest. */
        size_t k = parts.size() - 1;
        while (may_match_post_content(parts[k].text) && parts[k].combinator != 0 &&
               parts[k].combinator != ' ')
            k--;
        if (!may_match_post_content(parts[k].text)) continue; /* tied to the page's own */
        if (parts[k].combinator == 0) {
            const std::string &only = parts[0].text;
            EXPECT_TRUE(only == "*" || only == "a" || only == "a:hover")
                << "a base rule for an element posts hold";
            continue;
        }
        bool scoped = false;
        for (size_t j = 0; j < k; j++) scoped |= std::regex_search(parts[j].text, post_class);
        EXPECT_TRUE(scoped) << "a rule of the page that reaches into posts";
    }
}

/* Browsers ask every site for /favicon.ico: the forum's icon, as shipped,
** kept by the browser for weeks. */
TEST_F(ForumSite, TheIconIsServedAndKept)
{
    HttpReply icon = get("/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.header("Content-Type"), "image/x-icon");
    EXPECT_EQ(icon.header("Cache-Control"), "public, max-age=2592000");
    EXPECT_EQ(icon.body, read_file(FORUM_SOURCE_DIR "/pages/favicon.ico"));
    EXPECT_EQ(icon.body.compare(0, 4, std::string("\0\0\1\0", 4)), 0) << "an icon file";
    EXPECT_EQ(post("/favicon.ico", "").status, 405);
}

/* Leaving ends the session, so the page it lands on says what happened:
** to the visitor just left, and to nobody else. */
TEST_F(ForumSite, LeavingLandsOnAPageThatSaysSo)
{
    std::string leaver = signup("leaver"), stayer = signup("stayer");
    HttpReply left = post("/api/leave", "password=site-pass&confirm=yes", leaver);
    ASSERT_EQ(left.status, 303);
    EXPECT_EQ(left.header("Location"), "/index?left=1");
    const std::string said = "<p class=\"flash\" id=\"notice\" role=\"status\">You have left the "
                             "forum: your account is gone, and your posts stay under the name "
                             "&quot;deleted member&quot;.</p>";
    EXPECT_NE(get("/index?left=1").body.find(said), std::string::npos);
    EXPECT_EQ(get("/index?left=1", stayer).body.find("You have left"), std::string::npos);
    EXPECT_EQ(get("/index").body.find("You have left"), std::string::npos);
}

struct ForumEmpty : testing::Test {
    static ForumProcess forum;
    static void SetUpTestSuite()
    {
        // Deletes whatever threads the schema itself inserts. The newline in front starts the
        // statement on a line of its own, however the schema file ends.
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
        // With nothing to page through, the pager must be left out altogether.
        EXPECT_EQ(r.body.find("class=\"pager\""), std::string::npos) << path;
    }
    HttpReply hot = forum_get("/hot");
    EXPECT_EQ(hot.status, 200);
    EXPECT_NE(hot.body.find("No threads yet"), std::string::npos);
    // Page 1 exists even when it is empty, but page 2 is past the end and gets the usual 404.
    EXPECT_EQ(forum_get("/index?page=2").status, 404);
    EXPECT_EQ(forum_get("/hot?page=2").status, 404);
}

/* ---- Every page as each kind of viewer sees it ---------------------- */

/* A statement run on the forum's file beside it; the first column of its
** first row, if any. */
static std::string on_file(const std::string &file, const std::string &sql)
{
    sqlite3 *conn = nullptr;
    std::string out;
    if (sqlite3_open(file.c_str(), &conn) != SQLITE_OK) return "(cannot open)";
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        ADD_FAILURE() << sqlite3_errmsg(conn) << ": " << sql;
    else if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
        out = (const char *)sqlite3_column_text(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return out;
}

static std::string hex_of(const uint8_t *bytes, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) {
        char two[3];
        snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

/* The value of the attribute name in a start tag; none is -1 (as a
** number) or "" (as text). */
static std::string attribute_text(const std::string &tag, const std::string &name)
{
    size_t at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    return tag.substr(at, tag.find('"', at) - at);
}
static int attribute_number(const std::string &tag, const std::string &name)
{
    std::string text = attribute_text(tag, name);
    return text.empty() ? -1 : atoi(text.c_str());
}

/* A forum on a file with reset links on, and the people and posts that
** bring out every form and every place that shows what people wrote:
** ann's thread with bob's reply and her own, a moderator, an open reset
** link, and "Ali" (in Arabic, with an Arabic address) who starts a thread,
** replies to ann and is reported, all in Arabic with digits. */
struct ForumEveryPage : testing::Test {
    static ForumProcess forum;
    static std::string dir, ann, bob, mod, ali, thread, own_reply, ali_thread, token;

    static void SetUpTestSuite()
    {
        dir = make_shipped_site_dir_with_upgrades();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(forum_start(
            forum, dir,
            {"--database", dir + "/forum.db", "--public-url", "https://forum.example.org"}))
            << forum.err();
        ann = signup("ann", "ann%40example.org");
        bob = signup("bob", "bob%40example.org");
        mod = signup("mod", "mod%40example.org");
        ali = signup(ALI_TYPED, "%D8%B9%D9%84%D9%8A%40example.org");
        on_file(dir + "/forum.db", "UPDATE Users SET moderator = 1 WHERE username = 'mod'");
        thread = place_of(forum_post("/api/post", "title=Every+form&content=Hello", ann));
        std::string id = thread.substr(thread.find('=') + 1);
        place_of(forum_post("/api/post", "thread=" + id + "&content=Bob+replies", bob));
        std::string mine = place_of(forum_post("/api/post", "thread=" + id + "&content=Mine", ann));
        own_reply = mine.substr(mine.find("#reply-") + 7);
        std::string arabic = "%D9%86%D8%B5+123+%D9%86%D8%B5";
        ali_thread =
            place_of(forum_post("/api/post", "title=" + arabic + "&content=" + arabic, ali));
        std::string ali_reply =
            place_of(forum_post("/api/post", "thread=" + id + "&content=" + arabic, ali));
        std::string ali_id = ali_thread.substr(ali_thread.find('=') + 1);
        forum_post("/api/post", "report_thread=" + ali_id + "&reason=" + arabic, ann);
        forum_post("/api/post",
                   "report_reply=" + ali_reply.substr(ali_reply.find("#reply-") + 7) +
                       "&reason=" + arabic,
                   ann);
        MailToken reset;
        token_new(&reset);
        token = reset.text;
        on_file(dir + "/forum.db",
                "INSERT INTO MailTokens (user_id, purpose, hash, address, created) SELECT id, "
                "'reset', X'" +
                    hex_of(reset.hash, TOKEN_HASH_BYTES) +
                    "', 'ann@example.org', CAST(strftime('%s', 'now') AS INTEGER) FROM Users "
                    "WHERE username = 'ann'");
    }
    static void TearDownTestSuite()
    {
        forum_stop(forum);
        remove_dir(dir);
    }
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    static constexpr const char *ALI_TYPED = "%D8%B9%D9%84%D9%8A";
    static std::string signup(const std::string &name, const std::string &email)
    {
        HttpReply r = forum_post("/api/signup", "username=" + name + "&email=" + email +
                                                    "&password1=site-pass&password2=site-pass");
        EXPECT_EQ(r.status, 303) << name;
        return session_cookie_header(r);
    }
    /* Where a post's answer sends its author: "/thread?id=N..." */
    static std::string place_of(const HttpReply &r)
    {
        EXPECT_EQ(r.status, 303) << r.body;
        return r.header("Location");
    }

    /* Every page, with the viewer it is asked for, its status and title. */
    struct View {
        std::string path;
        const std::string *viewer; /* a cookie header, or null for a visitor */
        int status;
        std::string title;
    };
    static std::vector<View> views()
    {
        return {
            {"/index", nullptr, 200, "Newest threads"},
            {"/index", &ann, 200, "Newest threads"},
            {"/hot", nullptr, 200, "Hot threads"},
            {"/login", nullptr, 200, "Log in"},
            {"/signup", nullptr, 200, "Sign up"},
            {"/forgot", nullptr, 200, "Forgot your password?"},
            {"/reset?token=" + token, nullptr, 200, "Choose a new password"},
            {"/confirm-email?token=x", nullptr, 200, "Confirm your e-mail address"},
            {thread, nullptr, 200, "Every form"},
            {thread, &ann, 200, "Every form"},
            {thread + "&edit=thread", &ann, 200, "Every form"},
            {thread + "&edit=" + own_reply, &ann, 200, "Every form"},
            {thread, &mod, 200, "Every form"},
            {ali_thread, &ali, 200, "\xD9\x86\xD8\xB5 123 \xD9\x86\xD8\xB5"},
            {ali_thread + "&edit=thread", &ali, 200, "\xD9\x86\xD8\xB5 123 \xD9\x86\xD8\xB5"},
            {ali_thread, &mod, 200, "\xD9\x86\xD8\xB5 123 \xD9\x86\xD8\xB5"},
            {"/user?name=bob", nullptr, 200, "bob"},
            {std::string("/user?name=") + ALI_TYPED, &mod, 200, "\xD8\xB9\xD9\x84\xD9\x8A"},
            {"/user?name=nobody", nullptr, 404, "Member not found"},
            {"/search", nullptr, 200, "Search"},
            {"/search?q=%D9%86%D8%B5", nullptr, 200, "Search: \xD9\x86\xD8\xB5"},
            {"/settings", &ann, 200, "Settings"},
            {"/settings", &ali, 200, "Settings"},
            {"/notifications", &ann, 200, "Notifications"},
            {"/moderation", &mod, 200, "Moderation"},
            {"/moderation?q=%D8%B9", &mod, 200, "Moderation"},
            {"/thread?id=99999", nullptr, 404, "Thread not found"},
            {"/nowhere", nullptr, 404, "Not found"},
        };
    }
    static HttpReply get(const View &v) { return forum_get(v.path, v.viewer ? *v.viewer : ""); }
};
ForumProcess ForumEveryPage::forum;
std::string ForumEveryPage::dir, ForumEveryPage::ann, ForumEveryPage::bob, ForumEveryPage::mod,
    ForumEveryPage::ali, ForumEveryPage::thread, ForumEveryPage::own_reply,
    ForumEveryPage::ali_thread, ForumEveryPage::token;

/* A page's title names the page, then the site once: "bob · Forum". */
TEST_F(ForumEveryPage, TitlesNameThePageThenTheSite)
{
    for (const View &v : views()) {
        HttpReply r = get(v);
        SCOPED_TRACE(v.path);
        EXPECT_EQ(r.status, v.status);
        size_t open = r.body.find("<title>"), close = r.body.find("</title>");
        ASSERT_NE(close, std::string::npos);
        EXPECT_EQ(r.body.substr(open + 7, close - open - 7), v.title + " &middot; Forum");
    }
}

/* Only UTF-8 lead bytes of the Arabic block stand for what Ali wrote:
** nothing else on the pages is Arabic. */
static bool holds_arabic(const std::string &text)
{
    for (unsigned char c : text)
        if (c >= 0xD8 && c <= 0xDB) return true;
    return false;
}

/* Where a page shows something a person wrote (a name, a title, a post,
** an excerpt, a reason, an address), the text is isolated from the page's
** own: inside a <bdi> or an element with dir="auto", so that a
** right-to-left text with digits reads in its own order; a field showing
** it is dir="auto" too. The <title> cannot hold markup. What breaks this,
** or null. */
static std::string first_unisolated(const std::string &page)
{
    std::vector<std::pair<std::string, bool>> open; /* element, isolates */
    static const char *const voids[] = {"input", "br", "hr", "meta", "link", "img"};
    for (size_t i = 0; i < page.size();) {
        if (page[i] != '<') {
            size_t end = page.find('<', i);
            std::string text = page.substr(i, end - i);
            bool isolated = false;
            for (const auto &e : open) isolated |= e.second || e.first == "title";
            if (holds_arabic(text) && !isolated)
                return "text \"" + text + "\" in <" + open.back().first + ">";
            i = end;
            continue;
        }
        size_t close = page.find('>', i);
        std::string tag = page.substr(i, close + 1 - i);
        i = close + 1;
        if (tag.compare(0, 4, "<!--") == 0) {
            i = page.find("-->", i - tag.size()) + 3;
            continue;
        }
        if (tag[1] == '!') continue;
        std::string name = tag.substr(tag[1] == '/' ? 2 : 1);
        name = name.substr(0, name.find_first_of(" />"));
        if (tag[1] == '/') {
            while (!open.empty() && open.back().first != name) open.pop_back();
            if (!open.empty()) open.pop_back();
            continue;
        }
        bool isolates = name == "bdi" || tag.find(" dir=\"auto\"") != std::string::npos;
        if (holds_arabic(attribute_text(tag, "value")) && !isolates) return "the field " + tag;
        if (name == "script" || name == "style") {
            i = page.find("</" + name + ">", i);
            continue;
        }
        bool is_void = tag[tag.size() - 2] == '/';
        for (const char *v : voids) is_void |= name == v;
        if (!is_void) open.push_back({name, isolates});
    }
    return "";
}

TEST_F(ForumEveryPage, WhatPeopleWroteIsIsolatedFromThePage)
{
    int shown = 0;
    for (const View &v : views()) {
        HttpReply r = get(v);
        SCOPED_TRACE(v.path);
        EXPECT_EQ(first_unisolated(r.body), "");
        shown += holds_arabic(r.body.substr(r.body.find("</title>")));
    }
    /* Ali's name, thread, reply, reports, address and search results. */
    EXPECT_GE(shown, 9);
}

/* What the forum takes whole of a search: its first SEARCH_QUERY_MAX
** bytes. */
static bool search_taken_whole(HTTP_String typed)
{
    return typed.len <= SEARCH_QUERY_MAX;
}

/* Each field of every form, in every page as served, carries the bounds of
** the rule the forum checks it by, found at the rule's edge, and its label
** says the limit in the unit the rule counts: the browser then stops a bad
** field before it is sent and never cuts a good one. A limit in
** characters has twice it as maxlength (UTF-16 units, up to two a
** character: the widest characters at the limit still fit). A limit in
** bytes is its own maxlength (a unit is one byte at least), and a least
** number of bytes is a minlength of a third of it rounded up (a unit is
** three bytes at most: the widest units at the minlength pass, one fewer
** fails). Every field the pages show has a row, and every row a field. */
TEST_F(ForumEveryPage, FormsCarryTheValidatorsBounds)
{
    enum Count { CHARACTERS, BYTES };
    struct Field {
        const char *action, *name;
        bool (*valid)(HTTP_String);
        Count count;
        const char *prefix; /* of every text tried, so that it can pass */
        bool required;
        int seen;
    } fields[] = {
        {"/api/signup", "username", valid_name, CHARACTERS, "", true, 0},
        {"/api/login", "username", valid_name, CHARACTERS, "", true, 0},
        {"/api/signup", "email", valid_email, BYTES, "a@", true, 0},
        {"/api/email", "email", valid_email, BYTES, "a@", true, 0},
        /* What it looks for is an account's address. */
        {"/api/forgot", "email", valid_email, BYTES, "a@", true, 0},
        {"/api/signup", "password1", valid_pass, BYTES, "", true, 0},
        {"/api/signup", "password2", valid_pass, BYTES, "", true, 0},
        {"/api/login", "password", valid_pass, BYTES, "", true, 0},
        {"/api/password", "password", valid_pass, BYTES, "", true, 0},
        {"/api/password", "password1", valid_pass, BYTES, "", true, 0},
        {"/api/password", "password2", valid_pass, BYTES, "", true, 0},
        {"/api/email", "password", valid_pass, BYTES, "", true, 0},
        {"/api/leave", "password", valid_pass, BYTES, "", true, 0},
        {"/api/reset", "password1", valid_pass, BYTES, "", true, 0},
        {"/api/reset", "password2", valid_pass, BYTES, "", true, 0},
        {"/api/post", "title", valid_post_title, CHARACTERS, "", true, 0},
        {"/api/post", "content", valid_post_content, CHARACTERS, "", true, 0},
        {"/api/post", "reason", valid_report_reason, CHARACTERS, "", true, 0},
        {"/search", "q", search_taken_whole, BYTES, "", false, 0},
        {"/search", "author", valid_name, CHARACTERS, "", false, 0},
        {"/moderation", "q", valid_name, CHARACTERS, "", false, 0},
    };
    auto valid = [](const Field &f, const std::string &unit, int n) {
        std::string s = std::string(f.prefix).substr(0, (size_t)n);
        while ((int)s.size() < n * (int)unit.size()) s += unit;
        return f.valid(HTTP_String{s.data(), (int)s.size()});
    };
    const std::string widest_character = "\xF0\x9F\x98\x80"; /* 2 units */
    const std::string widest_unit = "\xE4\xB8\x80";          /* 3 bytes */

    for (const View &v : views()) {
        std::string page = get(v).body;
        for (size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
            if (page.compare(at, 6, "<input") != 0 && page.compare(at, 9, "<textarea") != 0)
                continue;
            std::string tag = page.substr(at, page.find('>', at) + 1 - at);
            std::string type = attribute_text(tag, "type");
            if (type == "hidden" || type == "checkbox") continue;
            size_t form_at = page.rfind("<form", at);
            std::string form = page.substr(form_at, page.find('>', form_at) - form_at);
            std::string action = attribute_text(form, "action"), name = attribute_text(tag, "name");
            SCOPED_TRACE(v.path + ", " + action + ": " + tag);
            Field *f = nullptr;
            for (Field &row : fields)
                if (action == row.action && name == row.name) f = &row;
            ASSERT_NE(f, nullptr) << "a field with no row";
            f->seen++;
            EXPECT_EQ(tag.find(" required") != std::string::npos, f->required);

            int max = attribute_number(tag, "maxlength"),
                min_units = attribute_number(tag, "minlength");
            if (f->count == CHARACTERS) max /= 2;
            ASSERT_GT(max, 0);
            EXPECT_TRUE(valid(*f, "n", max));
            EXPECT_FALSE(valid(*f, "n", max + 1));
            if (f->count == CHARACTERS) {
                EXPECT_TRUE(valid(*f, widest_character, max));
            }
            int least = 0;
            while (least < 16 && !valid(*f, "n", least)) least++;
            int units = f->count == BYTES ? (least + 2) / 3 : least;
            if (units > 1) {
                EXPECT_EQ(min_units, units);
                EXPECT_TRUE(valid(*f, widest_unit, units));
                EXPECT_FALSE(valid(*f, widest_unit, units - 1));
            } else {
                EXPECT_EQ(min_units, -1);
            }

            size_t label_at = page.rfind("<label>", at),
                   limit_at = page.find("class=\"limit\"", label_at);
            if (label_at == std::string::npos || label_at < form_at || limit_at > at) continue;
            std::string said = page.substr(limit_at, page.find("</span>", limit_at) - limit_at);
            if (said.find_first_of("0123456789") == std::string::npos) continue;
            std::string unit = f->count == BYTES ? " bytes)" : " characters)";
            EXPECT_TRUE(said.find(" " + std::to_string(max) + unit) != std::string::npos ||
                        said.find("at least " + std::to_string(least) + unit) != std::string::npos)
                << said;
        }
    }
    for (const Field &f : fields)
        EXPECT_GT(f.seen, 0) << f.action << " " << f.name << ": no page shows it";
}
