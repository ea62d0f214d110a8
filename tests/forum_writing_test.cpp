/* Writing and finding, through the forum binary on a database file:
** formatted posts, the preview route, quotes, the search page, names that
** look alike, text direction, and the pages' titles. */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "forum_process.h"

// Drives a running forum over HTTP and checks its statuses, redirects and pages, reading the
// database file where a page would not tell. The ForumWriting tests share one process, one file
// and the accounts ann and bob, so what one test posts is still there for the next; the search
// tests therefore look for words of their own. Helpers send the forms and hand back the cookies
// and ids that later requests are built from. The last test stands apart and starts its own forum
// twice on one file, to take old posts through an upgrade. Counting resumes one byte after each
// match, so overlapping matches count too.
static int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// Works byte by byte, so UTF-8 needs no special care: 0xF0 gives hex[15] and hex[0], "%F0". The
// loop variable must be unsigned, since a negative char is no valid argument to isalnum and would
// index before the table. A space becomes %20, a line feed %0A, and '&' or '=' in a text cannot
// split the form's fields.
static std::string form_encode(const std::string &s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The members are static because googletest makes a new fixture object for each test, while the
// process, its directory and the two sessions must outlast them all. A query over a whole table
// therefore sees the rows of tests that ran earlier too.
struct ForumWriting : testing::Test {
    static ForumProcess forum;
    static std::string dir, ann, bob;

    static void SetUpTestSuite()
    {
        dir = make_shipped_site_dir();
        ASSERT_NE(dir, "");
        // The forum reads its step files as upgrades/N.sql from the site directory while it
        // starts, so they have to be there before forum_start.
        ASSERT_EQ(system(("cp -r '" FORUM_SOURCE_DIR "/upgrades' '" + dir + "/'").c_str()), 0);
        // The database name is relative to the site directory; sql() opens dir + "/forum.db" and
        // has to be changed together with it.
        ASSERT_TRUE(forum_start(forum, dir, {"--database", "forum.db"})) << forum.err();
        ann = signup("ann");
        bob = signup("bob");
    }
    static void TearDownTestSuite()
    {
        forum_stop(forum);
        remove_dir(dir);
    }
    // Runs after each test, so a crash is charged to the test that caused it and not to a later
    // one whose requests fail.
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    static inline int signups = 0; /* each account its own e-mail address */
    // Creates an account and returns its session as a complete request header line, ready to pass
    // to post() or forum_get(). The name goes into the body as it is, so a caller with non-ASCII
    // letters passes it percent-encoded already. The counter makes the addresses 1@x, 2@x and so
    // on.
    static std::string signup(const std::string &name)
    {
        HttpReply r =
            forum_post("/api/signup", "username=" + name + "&email=" + std::to_string(++signups) +
                                          "%40x&password1=pass-word&password2=pass-word");
        EXPECT_EQ(r.status, 303) << name;
        std::string sc = r.header("Set-Cookie");
        // Only the name=value pair before the first ';' goes back to the server; the attributes
        // after it are meant for the browser. The closing CR LF is part of the result because the
        // string is used as a raw header.
        return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    }
    static HttpReply post(const std::string &cookie, const std::string &body)
    {
        return forum_post("/api/post", body, cookie);
    }
    // Title and content are given as plain text and encoded here, unlike the name in signup(). The
    // id comes from the redirect to the new thread.
    static int start_thread(const std::string &cookie, const std::string &title,
                            const std::string &content)
    {
        HttpReply r =
            post(cookie, "title=" + form_encode(title) + "&content=" + form_encode(content));
        EXPECT_EQ(r.status, 303) << title;
        // "/thread?id=" is 11 characters long, so atoi starts at the id's first digit and stops at
        // whatever follows: "/thread?id=12" gives 12.
        return atoi(r.header("Location").c_str() + 11);
    }
    // Posts to an existing thread: the field "thread" in place of "title" is what makes the post a
    // reply. The returned number is the reply's own id, not the thread's, and serves for quoting,
    // deleting and linking.
    static int reply(const std::string &cookie, int thread, const std::string &content)
    {
        HttpReply r =
            post(cookie, "thread=" + std::to_string(thread) + "&content=" + form_encode(content));
        EXPECT_EQ(r.status, 303);
        std::string loc = r.header("Location");
        // The id follows the 7 characters of "#reply-"; the digits of the thread and page earlier
        // in the address must not be taken for it.
        return atoi(loc.c_str() + loc.find("#reply-") + 7);
    }
    /* Runs SQL on the forum's file beside it, as the operator's sqlite3
    ** would; the first column of the first row, or "". */
    static std::string sql(const std::string &query)
    {
        sqlite3 *file = nullptr;
        std::string out;
        if (sqlite3_open((dir + "/forum.db").c_str(), &file) == SQLITE_OK) {
            // The running forum may hold a lock on the same file; waiting up to 5 seconds keeps a
            // brief overlap from failing the statement.
            sqlite3_busy_timeout(file, 5000);
            sqlite3_stmt *stmt = nullptr;
            // Only the first statement of the text is prepared, and it is stepped once. That
            // suffices for an UPDATE or INSERT, which does all its work in that step and returns
            // no row, so the result is "". An SQL error and a NULL column give "" as well, so a
            // caller cannot tell these apart.
            if (sqlite3_prepare_v2(file, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
                out = (const char *)sqlite3_column_text(stmt, 0);
            // The text of a column lives only as long as its statement, which is why it is copied
            // into out before this. Finalizing a null statement, left by a failed prepare, does
            // nothing.
            sqlite3_finalize(stmt);
        }
        sqlite3_close(file);
        return out;
    }
};
ForumProcess ForumWriting::forum;
std::string ForumWriting::dir, ForumWriting::ann, ForumWriting::bob;

TEST_F(ForumWriting, PostsAreFormattedSafely)
{
    // One post mixes wanted markup with hostile input. Typed HTML must come out escaped, a
    // javascript: link must shrink to its label "bad", and an image must become a plain link with
    // its alt text, so that reading a thread loads nothing from another host.
    int id = start_thread(ann, "Formatting",
                          "Some *emphasis*, `code` and\n> a quote\n\n- one\n- two\n\n"
                          "<script>alert(1)</script> [bad](javascript:alert(1)) "
                          "[good](https://example.org/?a=1&b=2) ![cat](https://img.example/c.png)");
    std::string page = forum_get("/thread?id=" + std::to_string(id)).body;
    EXPECT_NE(page.find("<div class=\"post\" dir=\"auto\"><p>Some <em>emphasis</em>, "
                        "<code>code</code> and</p><blockquote><p>a quote</p></blockquote>"
                        "<ul><li>one</li><li>two</li></ul>"),
              std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; bad <a "
                        "href=\"https://example.org/?a=1&amp;b=2\" rel=\"nofollow ugc "
                        "noopener\">good</a> <a href=\"https://img.example/c.png\" rel=\"nofollow "
                        "ugc noopener\">cat</a>"),
              std::string::npos);
    EXPECT_EQ(count_of(page, "<script>"), 1) << "only the page's own";
    // The closing quote in the needle is the point: it would match the address at the end of an
    // attribute, as in href="javascript:alert(1)".
    EXPECT_EQ(page.find("javascript:alert(1)\""), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
}

TEST_F(ForumWriting, LimitsCountCharactersAndTheBoundOnFormatting)
{
    int id = start_thread(ann, "Limits", "x");
    std::string t = "thread=" + std::to_string(id) + "&content=";
    // The limit is 3000 characters, not bytes: 3000 emoji are 12000 bytes and pass. A CR LF counts
    // as one, so 1499 lines of "a" and a line end make 2998, and "ab" fills up to 3000; 1500 such
    // lines and an "a" make 3001 and fail. The last two texts are short enough but grow when
    // formatted: 2000 quotes need 2000 pairs of blockquote tags, and 400 one-cell rows are padded
    // to 128 cells each, 51200 in all.
    struct Case {
        const char *what;
        std::string text;
        int status;
    } cases[] = {
        {"3000 emoji",
         std::string() +
             [] {
                 std::string s;
                 for (int i = 0; i < 3000; i++) s += "\xF0\x9F\x98\x80";
                 return s;
             }(),
         303},
        {"3001 characters", std::string(3001, 'a'), 400},
        {"1500 lines sent as CR LF: 3000 characters",
         [] {
             std::string s;
             for (int i = 0; i < 1499; i++) s += "a\r\n";
             return s + "ab";
         }(),
         303},
        {"one more",
         [] {
             std::string s;
             for (int i = 0; i < 1500; i++) s += "a\r\n";
             return s + "a";
         }(),
         400},
        {"2000 nested quotes", std::string(2000, '>') + " x", 422},
        {"a table padded into 400 rows of 128 cells",
         [] {
             std::string s;
             for (int i = 0; i < 128; i++) s += "|a";
             s += "|\n";
             for (int i = 0; i < 128; i++) s += "|---";
             s += "|\n";
             for (int i = 0; i < 400; i++) s += "x\n";
             return s;
         }(),
         422},
    };
    for (const Case &c : cases) {
        HttpReply r = post(ann, t + form_encode(c.text));
        EXPECT_EQ(r.status, c.status) << c.what;
        // Status 422 sets a text that is within the length limit but too large once formatted
        // apart from the 400 of one that is too long, and the page has to name the bound.
        if (c.status == 422) {
            EXPECT_NE(r.body.find("formatting would make more than 18432 bytes"),
                      std::string::npos);
        }
    }
    /* Stored with LF, as counted. */
    EXPECT_EQ(sql("SELECT count(*) FROM Replies WHERE instr(content, char(13)) > 0"), "0");
    // length() counts characters of a text value, so the emoji reply measures 3000 here. The query
    // covers the replies of the whole suite; a longer one from another test would break it.
    EXPECT_EQ(sql("SELECT max(length(content)) FROM Replies"), "3000");
}

TEST_F(ForumWriting, PreviewAnswersThePostsHtmlWithoutPostingIt)
{
    // The two counts are joined as text and compared with the same pair at the end, after both the
    // accepted and the refused previews.
    std::string before = sql("SELECT count(*) FROM Replies") + sql("SELECT count(*) FROM Threads");
    HttpReply r =
        forum_post("/api/preview", "content=" + form_encode("**Bold** <b>typed</b>"), ann);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, "<p><strong>Bold</strong> &lt;b&gt;typed&lt;/b&gt;</p>");
    // These requests carry no cookie and still get the answer of the length and formatting checks,
    // so those do not depend on a login.
    EXPECT_EQ(forum_post("/api/preview", "content=" + std::string(3001, 'a')).status, 400);
    EXPECT_EQ(forum_post("/api/preview", "content=").status, 400);
    EXPECT_EQ(forum_post("/api/preview", "content=" + std::string(2000, '>') + "+x").status, 422);
    EXPECT_EQ(forum_get("/api/preview").status, 405);
    EXPECT_EQ(forum_post("/api/preview", "content=x", "Sec-Fetch-Site: cross-site\r\n").status,
              403);
    EXPECT_EQ(sql("SELECT count(*) FROM Replies") + sql("SELECT count(*) FROM Threads"), before);
}

TEST_F(ForumWriting, QuoteFillsTheReplyFormWithALinkBack)
{
    // The quote passes through the whole cycle here: the link on the page, the reply form filled
    // from it, and the answer as it is shown once sent. Bob's text has a blank line in it so that
    // the quoting of empty lines is covered.
    int id = start_thread(ann, "Quoting", "Opening *words*");
    int first = reply(bob, id, "line one\nline two\n\nlast");
    std::string base = "/thread?id=" + std::to_string(id);
    std::string page = forum_get(base, ann).body;
    EXPECT_NE(page.find("<a href=\"" + base + "&amp;page=1&amp;quote=" + std::to_string(first) +
                        "#reply-form\">Quote</a>"),
              std::string::npos);
    EXPECT_NE(page.find("<a href=\"" + base + "&amp;quote=thread#reply-form\">Quote</a>"),
              std::string::npos);
    EXPECT_EQ(forum_get(base).body.find(">Quote</a>"), std::string::npos) << "visitors reply not";

    std::string quoted = forum_get(base + "&page=1&quote=" + std::to_string(first), ann).body;
    // Inside the textarea the text is HTML-escaped, hence &amp; and &gt;. Each quoted line gets ">
    // ", an empty one a bare ">", which keeps both paragraphs in one quote. The blank line at the
    // end separates the quote from the answer typed below it.
    std::string expect = "[bob wrote:](" + base + "&amp;page=1#reply-" + std::to_string(first) +
                         ")\n&gt; line one\n&gt; line two\n&gt;\n&gt; last\n\n</textarea>";
    EXPECT_NE(quoted.find(expect), std::string::npos)
        << quoted.substr(quoted.find("<textarea"), 300);
    EXPECT_NE(forum_get(base + "&quote=thread", ann)
                  .body.find("[ann wrote:](" + base + ")\n&gt; Opening *words*\n"),
              std::string::npos);
    /* A deleted reply or one of another thread gives no quote. */
    EXPECT_NE(forum_get(base + "&quote=999999", ann).body.find("required></textarea>"),
              std::string::npos);

    /* Sent, the quote shows as a quote under a link to the post. */
    int answer = reply(ann, id,
                       "[bob wrote:](" + base + "&page=1#reply-" + std::to_string(first) +
                           ")\n> line one\n\nIndeed.");
    page = forum_get(base).body;
    EXPECT_NE(page.find("<p><a href=\"" + base + "&amp;page=1#reply-" + std::to_string(first) +
                        "\" rel=\"nofollow ugc noopener\">bob wrote:</a></p><blockquote><p>line "
                        "one</p></blockquote><p>Indeed.</p>"),
              std::string::npos);
    (void)answer;
}

TEST_F(ForumWriting, SearchFindsRanksMarksAndPages)
{
    std::string carol = signup("carol");
    int titled = start_thread(carol, "Velocipede repairs", "Spokes and chains.");
    int other = start_thread(carol, "Other", "x");
    reply(carol, other, "My velocipede has a <script>bell</script>.");
    int gone = reply(carol, other, "velocipede deleted");
    ASSERT_EQ(post(carol, "delete_reply=" + std::to_string(gone)).status, 303);
    // 24 replies with one invented word fill a first page of 20 and leave 4 for the second, so the
    // third page is the first past the end.
    for (int i = 0; i < 24; i++) reply(bob, other, "bulk zyxwords " + std::to_string(i));

    HttpReply r = forum_get("/search?q=velocipede");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>Search: velocipede &middot; Forum</title>"), std::string::npos);
    // The two positions in the page stand for the rank. The thread has the word in its title, the
    // reply has it only in its content, and the thread's link must come first.
    size_t first = r.body.find("href=\"/thread?id=" + std::to_string(titled) + "\"");
    size_t second =
        r.body.find("href=\"/thread?id=" + std::to_string(other) + "&amp;page=1#reply-");
    ASSERT_NE(first, std::string::npos) << r.body;
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second) << "a title match weighs more";
    EXPECT_NE(r.body.find("My <mark>velocipede</mark> has a &lt;script&gt;bell&lt;/script&gt;."),
              std::string::npos);
    EXPECT_EQ(r.body.find("deleted</p>"), std::string::npos) << "deleted replies are not found";
    // The beginning of a word is enough to match, and the mark covers the whole word found, not
    // just the typed part.
    EXPECT_NE(forum_get("/search?q=veloc").body.find("<mark>velocipede</mark>"), std::string::npos);

    /* 20 a page, then the rest; past the end, 404. */
    std::string page1 = forum_get("/search?q=zyxwords").body;
    EXPECT_EQ(count_of(page1, "class=\"snippet\""), 20);
    EXPECT_NE(page1.find("href=\"/search?q=zyxwords&amp;page=2\" rel=\"next\""), std::string::npos);
    EXPECT_EQ(count_of(forum_get("/search?q=zyxwords&page=2").body, "class=\"snippet\""), 4);
    EXPECT_EQ(forum_get("/search?q=zyxwords&page=3").status, 404);
    /* By one author. */
    EXPECT_EQ(count_of(forum_get("/search?q=velocipede&author=carol").body, "class=\"snippet\""),
              2);
    EXPECT_EQ(count_of(forum_get("/search?q=velocipede&author=bob").body, "class=\"snippet\""), 0);
    EXPECT_EQ(count_of(forum_get("/search?q=zyxwords&author=nobody").body, "class=\"snippet\""), 0);

    /* A suspended author's posts are left out, and back when reinstated. */
    sql("UPDATE Users SET suspended = 1 WHERE username = 'carol'");
    EXPECT_EQ(count_of(forum_get("/search?q=velocipede").body, "class=\"snippet\""), 0);
    sql("UPDATE Users SET suspended = 0 WHERE username = 'carol'");
    // Two again: the thread by its title and the reply in the other thread. The deleted reply must
    // not return with the reinstated author.
    EXPECT_EQ(count_of(forum_get("/search?q=velocipede").body, "class=\"snippet\""), 2);
    /* An edit is found by its new words only. */
    ASSERT_EQ(post(carol, "edit_thread=" + std::to_string(titled) +
                              "&title=Bicycle+repairs&content=Spokes.")
                  .status,
              303);
    // The edited thread no longer holds the word in title or content, so of the two results only
    // the reply is left.
    EXPECT_EQ(count_of(forum_get("/search?q=velocipede").body, "class=\"snippet\""), 1);
    EXPECT_EQ(count_of(forum_get("/search?q=bicycle").body, "class=\"snippet\""), 1);
}

TEST_F(ForumWriting, NoSearchInputMakesAFailure)
{
    // The strings are already percent-encoded. They hold operators and unbalanced quotes of the
    // full-text query language, punctuation without a word, a NUL byte, and broken UTF-8 such as
    // "caf%C3", where the second byte of a letter is absent. Each has to give the search page with
    // status 200, not a query error.
    for (const char *q : {"", "%22", "%22unbalanced", "*", "-", "NEAR(a+b)", "title%3Ax", "a+OR+b",
                          "%5E", "(((", "%00", "caf%C3", "%FF%FE", "%E2%80%AE", "a%22b%22c%22",
                          "col%3A*%22%22", "AND", "%2B%2B%2B", "%C2%AB%C2%BB"}) {
        HttpReply r = forum_get(std::string("/search?q=") + q);
        EXPECT_EQ(r.status, 200) << q;
        EXPECT_NE(r.body.find("<form class=\"card\" method=\"get\" action=\"/search\""),
                  std::string::npos)
            << q;
    }
    std::string long_query;
    for (int i = 0; i < 300; i++) long_query += "w" + std::to_string(i) + "+";
    EXPECT_EQ(forum_get("/search?q=" + long_query).status, 200);
    /* Escaped in the form it is shown in again. */
    EXPECT_NE(
        forum_get("/search?q=%22%3E%3Cscript%3E").body.find("value=\"&quot;&gt;&lt;script&gt;\""),
        std::string::npos);
    /* The search box is in every page's header. */
    for (const char *path : {"/index", "/hot", "/login", "/signup", "/thread?id=1", "/nowhere"})
        EXPECT_NE(
            forum_get(path).body.find("<form class=\"search\" method=\"get\" action=\"/search\""),
            std::string::npos)
            << path;
}

/* Through the page: words in quotes are a phrase, a leading '-' leaves
** out, and the page says how many posts it found, counted among those it
** ranks; a '%' that starts no escape, as an address bar sends one typed,
** is read as typed. */
TEST_F(ForumWriting, SearchTakesPhrasesAndExclusionsAndSaysHowMany)
{
    // Four posts hold "gearing": dora's two have "gearing ratio" in that order, bob's first has
    // the words reversed, and his second lacks "ratio". The counts below follow from that: both
    // words 3, the phrase 2, the reversed phrase 1, "gearing" without "ratio" 1. Another post with
    // these words in this suite would shift them.
    std::string dora = signup("dora");
    int thread = start_thread(dora, "Drivetrain", "Which gearing ratio climbs?");
    reply(dora, thread, "A low gearing ratio, on every hill.");
    reply(bob, thread, "Ratio gearing backwards is no phrase.");
    reply(bob, thread, "Gearing without the other word.");
    // NOT is an ordinary word here, which none of the four posts contains, hence no result. An
    // unclosed quote runs to the end of the query. Exclusions alone select nothing, and the page
    // explains that instead of saying "No results."
    struct Case {
        std::string query; /* as the address bar sends it */
        int results;
        std::string says;
    } cases[] = {
        {"q=gearing", 4, "<p class=\"meta\">4 results</p><ul class=\"threads\">"},
        {"q=%22gearing+ratio%22", 2, "<p class=\"meta\">2 results</p>"},
        {"q=%22ratio+gearing%22", 1, "<p class=\"meta\">1 result</p>"},
        {"q=gearing+ratio", 3, "<p class=\"meta\">3 results</p>"},
        {"q=gearing+-ratio", 1, "<p class=\"meta\">1 result</p>"},
        {"q=gearing+-%22gearing+ratio%22", 2, "<p class=\"meta\">2 results</p>"},
        {"q=%22gearing+ratio", 2, "<p class=\"meta\">2 results</p>"},
        {"q=gearing&author=dora", 2, "<p class=\"meta\">2 results</p>"},
        {"q=gearing+-hill&author=dora", 1, "<p class=\"meta\">1 result</p>"},
        {"q=gearing+NOT+ratio", 0, "<p class=\"empty\">No results.</p>"},
        {"q=-gearing+-ratio", 0, "<p class=\"empty\">Every word here has a &#8220;-&#8221;"},
        {"q=zzyzx", 0, "<p class=\"empty\">No results.</p>"},
        {"q=gearing%", 4, "value=\"gearing%\" />"},
        {"q=%22gearing+ratio%&page=1%", 2, "<p class=\"meta\">2 results</p>"},
        {"q%", 0, "value=\"\" />"},
    };
    for (const Case &c : cases) {
        HttpReply r = forum_get("/search?" + c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(count_of(r.body, "class=\"snippet\""), c.results) << c.query;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.query;
    }
    EXPECT_EQ(forum_get("/search?q%").body.find("<p class=\"empty\">"), std::string::npos)
        << "no word typed: the form alone";

    /* Past the ranked bound: every match counted, the best among the
    ** newest shown; one member's, of the newest only, at least that many. */
    int bulk = start_thread(dora, "Bulk", "x");
    // The recursion yields i from 1 to 1001. Even numbers go to dora, 500 of them, and odd ones to
    // bob, 501. The rows are written past the forum, straight into its file, and the search has to
    // find them all the same.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
        "INSERT INTO Replies (thread, author, content, created) SELECT " +
        std::to_string(bulk) +
        ", (SELECT id FROM Users WHERE username = CASE i % 2 WHEN 0 THEN 'dora' ELSE 'bob' END), "
        "'quagga ' || i, unixepoch() FROM n");
    std::string all = forum_get("/search?q=quagga").body;
    EXPECT_NE(all.find("<p class=\"meta\">1001 results: these are the best among the newest.</p>"),
              std::string::npos);
    EXPECT_EQ(count_of(all, "class=\"snippet\""), 20);
    std::string hers = forum_get("/search?q=quagga&author=dora").body;
    EXPECT_NE(hers.find("<p class=\"meta\">At least 500 results: these are the best among the "
                        "newest.</p>"),
              std::string::npos);
    EXPECT_EQ(count_of(hers, "class=\"snippet\""), 20);
}

TEST_F(ForumWriting, NamesThatLookAlikeAreTakenAndInvisibleOnesRefused)
{
    signup("alice");
    struct Case {
        const char *name;
        int status;
    } cases[] = {
        {"ALICE", 409},
        {"%D0%B0lice", 409},                            /* a Cyrillic a */
        {"a1ice", 409},                                 /* a digit one */
        {"al%E2%80%8Dice", 409},                        /* a joiner between Latin letters */
        {"alice%E2%80%8B", 400},                        /* a zero-width space */
        {"alice%EF%BB%BF", 400},                        /* a byte-order mark */
        {"alice%E2%81%A0", 400},                        /* a word joiner */
        {"won%E2%80%AEgnp.exe", 400},                   /* a right-to-left override */
        {"a%CC%81%CC%81%CC%81%CC%81%CC%81%CC%81", 400}, /* á and five marks more, in NFC */
        {"a%CC%81lice", 303},                           /* stored in NFC */
    };
    for (const Case &c : cases)
        EXPECT_EQ(
            forum_post("/api/signup", std::string("username=") + c.name +
                                          "&email=e%40x&password1=pass-word&password2=pass-word")
                .status,
            c.status)
            << c.name;
    // The hex digits are the UTF-8 of the composed letter, C3 A1, followed by "lice". The account
    // was sent as "a" and a combining accent, 61 CC 81, so this proves the composition; the
    // highest id picks the account just made.
    EXPECT_EQ(sql("SELECT hex(username) FROM Users WHERE username LIKE '%lice' AND id = (SELECT "
                  "max(id) FROM Users)"),
              "C3A16C696365");
    // Login has to compose the name in the same way, or the accented spelling would work in one
    // form and fail in the other.
    EXPECT_EQ(forum_post("/api/login", "username=%C3%A1lice&password=pass-word").status, 303);
    EXPECT_EQ(forum_post("/api/login", "username=a%CC%81lice&password=pass-word").status, 303);

    /* Titles refuse the bidi controls, and take the rest. */
    EXPECT_EQ(post(ann, "title=a%E2%80%AEb&content=x").status, 400);
    EXPECT_EQ(post(ann, "title=a%E2%81%A6b&content=x").status, 400);
    EXPECT_EQ(post(ann, "title=%D8%B9%D9%84%D9%8A+%F0%9F%98%80&content=x").status, 303);
}

TEST_F(ForumWriting, NamesAndTitlesAreIsolatedAndTitlesNameTheSite)
{
    std::string arabic = signup("%D8%B9%D9%84%D9%8A");
    int id = start_thread(arabic, "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", "\xD9\x86\xD8\xB5");
    // 21 replies are enough to give the thread a second page, whose title must carry the page
    // number.
    for (int i = 0; i < 21; i++) reply(ann, id, "r");
    std::string index = forum_get("/index").body;
    EXPECT_NE(index.find("<a class=\"title\" dir=\"auto\" href=\"/thread?id=" + std::to_string(id) +
                         "\">\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7</a>"),
              std::string::npos);
    // The bdi element keeps the direction of the Arabic name from spilling over to the reply count
    // right after it.
    EXPECT_NE(index.find("\"><bdi>\xD8\xB9\xD9\x84\xD9\x8A</bdi></a></span><span>21 replies"),
              std::string::npos);
    std::string second = forum_get("/thread?id=" + std::to_string(id) + "&page=2").body;
    EXPECT_NE(
        second.find("<title>\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 &middot; page 2 &middot; "
                    "Forum</title>"),
        std::string::npos);
    EXPECT_NE(second.find("<div class=\"post\" dir=\"auto\">"), std::string::npos);
    EXPECT_NE(forum_get("/nowhere").body.find("<title>Not found &middot; Forum</title>"),
              std::string::npos);
    EXPECT_NE(forum_get("/index").body.find("<title>Newest threads &middot; Forum</title>"),
              std::string::npos);
}

/* A file from before the search index and the name keys: the steps build
** the index from the posts it holds, and the forum fills the keys,
** naming the look-alike it finds and deleting nothing. */
TEST(WritingUpgrade, OldPostsAreFoundAndOldLookAlikesReported)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    ASSERT_EQ(system(("mkdir '" + dir + "/upgrades'").c_str()), 0);
    // Steps 7 and 8 are held back until the second start, so that they are still to be run on a
    // file that already has posts.
    for (int n = 2; n <= 6; n++)
        write_file(dir + "/upgrades/" + std::to_string(n) + ".sql",
                   read_file(FORUM_SOURCE_DIR "/upgrades/" + std::to_string(n) + ".sql"));
    /* A file of version 6: no index, no keys; made by an older schema. */
    std::string old_schema = read_file(FORUM_SOURCE_DIR "/schema.sql");
    size_t search = old_schema.find("-- The full-text index of the search page");
    size_t welcome = old_schema.find("-- The welcome thread");
    ASSERT_NE(search, std::string::npos);
    // Each position is looked up only after the erase before it, because erasing moves everything
    // behind. This one removes the text from the search index's heading up to the welcome
    // thread's.
    old_schema.erase(search, welcome - search);
    /* Only the key's column goes: what later steps added (the tables and
    ** columns of step 9) stays, as the pages read it. */
    size_t key = old_schema.find("\n    name_key");
    // The match begins at the line break before the column and the erase stops at the next one, so
    // exactly one line goes, its comma included.
    old_schema.erase(key, old_schema.find("\n", key + 1) - key);
    size_t index = old_schema.find("-- No two accounts have names that look alike");
    // The end is the first ';' after CREATE, not after the heading, so a semicolon within the
    // comment cannot cut the erase short.
    old_schema.erase(index, old_schema.find(";", old_schema.find("CREATE", index)) + 1 - index);
    write_file(dir + "/schema.sql", old_schema);
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
    // The second name begins with a Cyrillic letter. Both signups can succeed only while the file
    // has no name keys.
    for (const char *name : {"alice", "%D0%B0lice"})
        ASSERT_EQ(forum_post("/api/signup", std::string("username=") + name + "&email=" + name +
                                                "%40x&password1=pass-word&password2=pass-word")
                      .status,
                  303);
    HttpReply in = forum_post("/api/login", "username=alice&password=pass-word");
    std::string cookie =
        "Cookie: " + in.header("Set-Cookie").substr(0, in.header("Set-Cookie").find(';')) + "\r\n";
    ASSERT_EQ(forum_post("/api/post", "title=Ancient+lore&content=Forgotten+wisdom", cookie).status,
              303)
        << p.err();
    // The first run has to end before the schema and the steps are replaced; the second start then
    // opens the same forum.db.
    forum_stop(p);

    write_file(dir + "/schema.sql", read_file(FORUM_SOURCE_DIR "/schema.sql"));
    for (int n = 7; n <= 8; n++)
        write_file(dir + "/upgrades/" + std::to_string(n) + ".sql",
                   read_file(FORUM_SOURCE_DIR "/upgrades/" + std::to_string(n) + ".sql"));
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
    // The post was written when there was no index, so finding its content, and its title below,
    // shows that the upgrade indexed the existing rows.
    EXPECT_NE(forum_get("/search?q=wisdom").body.find("Forgotten <mark>wisdom</mark>"),
              std::string::npos);
    EXPECT_NE(forum_get("/search?q=lore").body.find(">Ancient lore</a>"), std::string::npos);
    EXPECT_NE(
        p.err().find("Names alike: '\xD0\xB0lice' (account 3) looks like 'alice' (account 2)"),
        std::string::npos)
        << p.err();
    /* Both keep their accounts; a third look-alike is refused. */
    EXPECT_EQ(forum_post("/api/login", "username=%D0%B0lice&password=pass-word").status, 303);
    // With the keys filled, a new look-alike meets the same refusal as in a fresh forum, although
    // two old ones remain.
    EXPECT_EQ(forum_post("/api/signup",
                         "username=ALICE&email=e%40x&password1=pass-word&password2=pass-word")
                  .status,
              409);
    forum_stop(p);
    remove_dir(dir);
}
