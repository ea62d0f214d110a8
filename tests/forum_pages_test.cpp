/* Page routes and template rendering, against the real forum binary with
** small fixture templates in a temporary working directory. */
#include <gtest/gtest.h>

#include <string>

#include "forum_process.h"

// Starts one forum process for the whole suite, then lets tests overwrite templates in its
// directory, fetch them over HTTP and compare status, headers and body. Written templates stay for
// the tests that follow: RouteTable expects them as SetUpTestSuite left them, and later tests
// write their own before relying on them. The forum's output also accumulates, so some tests note
// its size first and search only what was added. Table T holds one row with a value of each kind
// for the query tests.
static const char *kSchema =
    "CREATE TABLE Users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE,"
    " email TEXT NOT NULL, password TEXT NOT NULL);"
    "CREATE TABLE T (i INTEGER, f REAL, s TEXT, b BLOB, n);"
    "INSERT INTO T VALUES (7, 0.1, 'text', x'414243', NULL);";

// gtest builds a new fixture object for each test, so the process and its directory are static:
// one forum outlives the individual tests.
struct ForumPages : testing::Test {
    static ForumProcess forum;
    static std::string dir;

    static void SetUpTestSuite()
    {
        dir = make_temp_dir();
        write_file(dir + "/schema.sql", kSchema);
        const char *names[] = {"index", "hot", "login", "signup", "thread", "notfound"};
        // The newline after the closing tag is not part of the page: the file for index ends in
        // one, yet the tests expect exactly <p>page index</p>.
        for (const char *n : names)
            write_file(dir + "/pages/" + n + ".tesk", std::string("<p>page ") + n + "</p>\n");
        // The schema and the templates have to be on disk before this call, since the forum runs
        // on this directory.
        ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
    }
    static void TearDownTestSuite() { forum_stop(forum); }
    // Runs after each test, so a crash is reported against the test whose requests caused it.
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    /* Templates are read at every view, so a test can swap one in. */
    static void page(const std::string &name, const std::string &text)
    {
        write_file(dir + "/pages/" + name + ".tesk", text);
    }
    static HttpReply get(const std::string &path, const std::string &headers = "")
    {
        return forum_get(path, headers);
    }
    // Signs up a new account and turns the session cookie of the reply into a request header line.
    // Usernames are UNIQUE in the schema, so each caller needs a name of its own; the shared email
    // is allowed. The name goes into the form body unencoded, so it must be plain letters or
    // digits.
    static std::string login_cookie(const std::string &name)
    {
        std::string body =
            "username=" + name + "&email=e%40x&password1=pages-pass&password2=pages-pass";
        HttpReply r = forum_post("/api/signup", body);
        std::string sc = r.header("Set-Cookie");
        // Keeps only what precedes the first semicolon: a value of a=1; b becomes Cookie: a=1. The
        // line end is included because callers pass the result as raw header text.
        return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    }
};
ForumProcess ForumPages::forum;
std::string ForumPages::dir;

TEST_F(ForumPages, RouteTable)
{
    // The query plays no part in choosing a page, while case and a trailing slash do: /Index and
    // /index/ both fall to notfound.
    struct Case {
        std::string path;
        std::string body;
    } cases[] = {
        {"/index", "<p>page index</p>"},     {"/index?page=3", "<p>page index</p>"},
        {"/hot", "<p>page hot</p>"},         {"/login", "<p>page login</p>"},
        {"/signup", "<p>page signup</p>"},   {"/thread?id=1", "<p>page thread</p>"},
        {"/", "<p>page notfound</p>"},       {"/Index", "<p>page notfound</p>"},
        {"/index/", "<p>page notfound</p>"}, {"/api", "<p>page notfound</p>"},
    };
    for (const Case &c : cases) {
        HttpReply r = get(c.path);
        // Unmatched paths give 200 too, because the fixture's notfound template does not call
        // $status.
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.header("Content-Type"), "text/html") << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    /* The method is not looked at. */
    HttpReply post = http_exchange("POST /hot HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(post.body, "<p>page hot</p>");
}

TEST_F(ForumPages, LoggedInVisitorSkipsLogInAndSignUpPages)
{
    std::string cookie = login_cookie("paula");
    for (const char *path : {"/login", "/signup"}) {
        HttpReply r = get(path, cookie);
        EXPECT_EQ(r.status, 303) << path;
        EXPECT_EQ(r.header("Location"), "/index");
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Type"), "");
    }
    // The same cookie still gets the index page, so the redirect belongs to the two account pages
    // and not to being logged in.
    EXPECT_EQ(get("/index", cookie).body, "<p>page index</p>");
}

TEST_F(ForumPages, LoginUserId)
{
    page("hot", "<p>[\\$login_user_id]</p>\n");
    EXPECT_EQ(get("/hot").body, "<p>[]</p>");
    std::string cookie = login_cookie("quinn");
    std::string body = get("/hot", cookie).body;
    EXPECT_EQ(body.substr(0, 4), "<p>[");
    // Skips the four characters <p>[ and lets atoi stop at the bracket, so <p>[1]</p> gives 1. The
    // exact id depends on earlier signups, hence a lower bound.
    EXPECT_GE(atoi(body.c_str() + 4), 1) << body;
    // A session id that was never issued counts as not logged in, with no error.
    EXPECT_EQ(get("/hot", "Cookie: sess_id=12345\r\n").body, "<p>[]</p>");
}

TEST_F(ForumPages, QueryValues)
{
    // A row prints as name and value pairs: 0.1 gets six decimals, the blob 414243 prints as ABC,
    // and NULL prints nothing, which leaves two spaces. With two columns named a, the first one
    // wins. A list cannot be bound: it and the parameter after it stay NULL, so c is 1 although 3
    // was passed.
    struct Case {
        std::string expr, out;
    } cases[] = {
        {"$query(\"SELECT i, f, s, b, n FROM T\")[0]",
         "{ i: 7, f: 0.100000, s: text, b: ABC, n:  }"},
        {"$query(\"SELECT ? + 1 AS v, ? AS w, ? AS x, ? AS y\", 41, \"two\", 2.5, none)[0]",
         "{ v: 42, w: two, x: 2.500000, y:  }"},
        {"$query(\"SELECT i AS a, s AS a FROM T\")[0].a", "7"},
        {"$query(\"SELECT 1 WHERE 0\") == none", "true"},
        {"$query(\"SELECT 1 AS k UNION ALL SELECT 2\")", "{ k: 1 }{ k: 2 }"},
        {"$query(\"SELECT ? AS a, ? IS NULL AS b, ? IS NULL AS c\", 1, [1], 3)[0]",
         "{ a: 1, b: 1, c: 1 }"},
        {"$query(\"SELECT nonsense FROM nowhere\") == none", "true"},
        {"$query() == none", "true"},
        {"$query(5) == none", "true"},
        {"$nosuchvar == none", "true"},
    };
    for (const Case &c : cases) {
        // An expected true marks a comparison, which is tested through \if so that a failure shows
        // as false; other expressions are printed directly.
        bool truth = c.out == "true";
        page("hot", truth ? "<p>\\if " + c.expr + ": \"true\" else \"false\"</p>\n"
                          : "<p>\\" + c.expr + "</p>\n");
        HttpReply r = get("/hot");
        EXPECT_EQ(r.status, 200) << c.expr;
        EXPECT_EQ(r.body, "<p>" + c.out + "</p>") << c.expr;
    }
    // The template sees a failed query only as none; SQLite's message goes to standard error.
    EXPECT_NE(forum.err().find("no such table: nowhere"), std::string::npos);
}

TEST_F(ForumPages, HostCallsParamAndEscape)
{
    // The third part prints only when id is none, which tells a missing parameter from an empty
    // one; both print as empty brackets.
    page("thread",
         "<p>[\\$param(\"id\")][\\$param(\"q\")]\\if $param(\"id\") == none: \"[absent]\"</p>\n");
    EXPECT_EQ(get("/thread?id=7&q=a+b").body, "<p>[7][a b]</p>");
    EXPECT_EQ(get("/thread?q=&id=").body, "<p>[][]</p>");
    // A bare id without an equals sign counts as present and empty.
    EXPECT_EQ(get("/thread?q=1&id&x=2").body, "<p>[][1]</p>");
    EXPECT_EQ(get("/thread?idx=3").body, "<p>[][][absent]</p>");
    EXPECT_EQ(get("/thread").body, "<p>[][][absent]</p>");

    // Escaping does not spare existing entities: &amp; turns into &amp;amp;. A number passes
    // through as text, and an unknown host call prints nothing.
    page("thread",
         "<p>\\$escape(\"<b class='x'>&amp;\\\"</b>\") \\$escape(42) \\$unknown(1)</p>\n");
    EXPECT_EQ(get("/thread").body,
              "<p>&lt;b class=&#39;x&#39;&gt;&amp;amp;&quot;&lt;/b&gt; 42 </p>");
}

TEST_F(ForumPages, HostCallsPathAndStatus)
{
    /* $path is the request's path, without its query. */
    page("notfound", "<p>[\\$path]</p>\n");
    page("index", "<p>[\\$path]</p>\n");
    struct PathCase {
        std::string path, body;
    } paths[] = {
        {"/", "<p>[/]</p>"},
        {"/?page=2", "<p>[/]</p>"},
        {"/nowhere", "<p>[/nowhere]</p>"},
        {"/a/b.c?x=1&y=2", "<p>[/a/b.c]</p>"},
        {"/index?page=3", "<p>[/index]</p>"},
    };
    for (const PathCase &c : paths) {
        HttpReply r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }

    /* $status sets the page's status until the first output; it gives no
    ** value. */
    struct StatusCase {
        // The last valid call before output wins, so 201 then 503 gives 503. The 410 inside the
        // paragraph still counts, as the element is not output until its contents are evaluated.
        // Numbers outside 100 to 599, a string and a missing argument leave 200.
        std::string tesk;
        int status;
        std::string body;
    } cases[] = {
        {"<p>plain</p>\n", 200, "<p>plain</p>"},
        {"$status(404)\nprint <p>gone</p>\n", 404, "<p>gone</p>"},
        {"<p>late \\$status(410)</p>\n", 410, "<p>late </p>"},
        {"$status(201)\n$status(503)\nprint <p>x</p>\n", 503, "<p>x</p>"},
        {"$status(100)\nprint <p>x</p>\n", 100, "<p>x</p>"},
        {"$status(599)\nprint <p>x</p>\n", 599, "<p>x</p>"},
        {"$status(404)\n", 404, ""},
        {"let v = $status(418)\nprint <p>[\\v]</p>\n", 418, "<p>[]</p>"},
        {"$status(99)\nprint <p>x</p>\n", 200, "<p>x</p>"},
        {"$status(600)\nprint <p>x</p>\n", 200, "<p>x</p>"},
        {"$status(\"404\")\nprint <p>x</p>\n", 200, "<p>x</p>"},
        {"$status()\nprint <p>x</p>\n", 200, "<p>x</p>"},
        {"print <p>x</p>\n$status(404)\n", 200, "<p>x</p>"},
        {"$status(404)\nprint <p>x</p>\n$status(200)\n", 404, "<p>x</p>"},
    };
    // Remembers where standard error ends now, so messages from earlier tests cannot satisfy the
    // searches below.
    size_t err_before = forum.err().size();
    for (const StatusCase &c : cases) {
        page("hot", c.tesk);
        HttpReply r = get("/hot");
        EXPECT_EQ(r.status, c.status) << c.tesk;
        EXPECT_EQ(r.body, c.body) << c.tesk;
        EXPECT_EQ(r.header("Content-Type"), "text/html") << c.tesk;
    }
    std::string err = forum.err().substr(err_before);
    EXPECT_NE(err.find("$status(404) after the page's first output: it stays 200"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("$status wants a status code from 100 to 599"), std::string::npos) << err;

    /* A failing page is a 500 whatever it asked for. */
    page("hot", "$status(404)\nlet x = 1 + \"a\"\n");
    HttpReply failed = get("/hot");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Error: Invalid operation on non-numeric value");
    // Puts the fixture pages back, since the forum and its directory are shared with the other
    // tests.
    page("hot", "<p>page hot</p>\n");
    page("index", "<p>page index</p>\n");
    page("notfound", "<p>page notfound</p>\n");
}

/* $content_type sets the response's Content-Type as $status sets the
** status: until the page's first output, with a media type that cannot
** end the header line; otherwise it stays text/html. */
TEST_F(ForumPages, HostCallContentType)
{
    struct TypeCase {
        std::string tesk;
        int status;
        std::string type;
        std::string body;
    } cases[] = {
        {"$content_type(\"application/atom+xml; charset=utf-8\")\nprint \"<feed/>\"\n", 200,
         "application/atom+xml; charset=utf-8", "<feed/>"},
        {"$status(404)\n$content_type(\"text/plain\")\n", 404, "text/plain", ""},
        {"$content_type(\"text/plain\")\n$content_type(\"text/css\")\nprint \"x\"\n", 200,
         "text/css", "x"},
        {"let v = $content_type(\"text/plain\")\nprint [\"[\", v, \"]\"]\n", 200, "text/plain",
         "[]"},
        {"print \"x\"\n$content_type(\"text/plain\")\n", 200, "text/html", "x"},
        {"$content_type(\"text/plain\\r\\nSet-Cookie: a=b\")\nprint \"x\"\n", 200, "text/html",
         "x"},
        {"$content_type(\"plain\")\nprint \"x\"\n", 200, "text/html", "x"},
        {"$content_type(\"\")\nprint \"x\"\n", 200, "text/html", "x"},
        {"$content_type(42)\nprint \"x\"\n", 200, "text/html", "x"},
        {"$content_type()\nprint \"x\"\n", 200, "text/html", "x"},
        {"$content_type(\" text/plain\")\nprint \"x\"\n", 200, "text/html", "x"},
    };
    size_t err_before = forum.err().size();
    for (const TypeCase &c : cases) {
        page("hot", c.tesk);
        HttpReply r = get("/hot");
        EXPECT_EQ(r.status, c.status) << c.tesk;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.tesk;
        // Checked for each case, but aimed at the value with a line break in it: it must be
        // refused whole and not add a second header.
        EXPECT_EQ(r.header("Set-Cookie"), "") << c.tesk;
        EXPECT_EQ(r.body, c.body) << c.tesk;
    }
    std::string err = forum.err().substr(err_before);
    EXPECT_NE(err.find("$content_type(\"text/plain\") after the page's first output: it stays "
                       "text/html"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("$content_type wants a media type"), std::string::npos) << err;
    page("hot", "<p>page hot</p>\n");
}

TEST_F(ForumPages, Failures)
{
    /* A missing include is named as the template wrote it. */
    page("index", "include \"pages/missing.tesk\"\n<p>x</p>\n");
    HttpReply missing = get("/index");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "Couldn't find file 'pages/missing.tesk'");
    EXPECT_EQ(missing.header("Content-Type"), "");

    // The long name has to come back complete in the error, not cut to some buffer's length.
    std::string long_path(1100, 'a');
    page("index", "include \"" + long_path + "\"\n");
    HttpReply too_long = get("/index");
    EXPECT_EQ(too_long.status, 500);
    EXPECT_EQ(too_long.body, "Couldn't find file '" + long_path + "'");

    page("index", "<p>unclosed\n");
    HttpReply bad = get("/index");
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.body, "Couldn't compile the template");
    EXPECT_EQ(bad.header("Content-Type"), "");
    std::string out = forum.out();
    EXPECT_NE(
        out.find(
            "Error (line 2): Missing closing HTML tag\nCompilation of 'pages/index.tesk' failed\n"),
        std::string::npos);

    // Two pieces of output come before the failing addition, yet the reply holds the error alone:
    // output of a failed page is dropped.
    page("index", "<p>before</p>\nprint \"early\"\nlet x = 1 + \"a\"\n");
    HttpReply run = get("/index");
    EXPECT_EQ(run.status, 500);
    EXPECT_EQ(run.body, "Error: Invalid operation on non-numeric value");
    EXPECT_EQ(run.header("Content-Type"), "");

    remove((dir + "/pages/index.tesk").c_str());
    HttpReply gone = get("/index");
    EXPECT_EQ(gone.status, 500);
    EXPECT_EQ(gone.body, "Couldn't find file 'pages/index.tesk'");
    // Recreates the template deleted above for later tests.
    page("index", "<p>page index</p>\n");
}

TEST_F(ForumPages, ListingAndTracePerView)
{
    // The addition gives the program an ADD for the last check to find.
    page("hot", "<p>\\1 + 2</p>\n");
    size_t before = forum.out().size();
    EXPECT_EQ(get("/hot").body, "<p>3</p>");
    std::string out = forum.out().substr(before);
    // Searching backwards from position 0 makes this a prefix test: the view's output must begin
    // with its path and the listing's heading.
    EXPECT_EQ(out.rfind("/hot\n=== PROGRAM ===\n", 0), 0u) << out;
    EXPECT_NE(out.find("\n===============\n"), std::string::npos);
    EXPECT_NE(out.find("ADD"), std::string::npos) << out;
}
