/*
** What is new for a member, against the real forum binary over HTTP: how
** far each thread is read (across its pages and past deleted replies),
** the lists' "N new" links and jump links, the horizon of "Mark all
** read", and which posts notify whom (authors, repliers, mentions of real
** and unknown names, self-mentions, muted threads, suspended and departed
** authors, deletions, edits), and how /notifications shows them: a
** thread's replies in one row and its mentions in another, seen apart
** from new, paged by rows, every one marked seen once shown, excerpts as
** the posts' plain text.
**
** The database lives inside the forum's process, so the tests read it
** through a page of their own: the working directory's
** pages/notfound.tesk (served for every path without a page) is replaced
** by one that runs the SQL of its "sql" parameter and prints the rows, one
** per line, columns separated by tabs.
*/
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "forum_process.h"

static const std::string PASSWORD = "password123";

/* SQL as a query string field: blanks become '+'; the server's URL parser
** takes no percent escapes in a query. */
static std::string as_query_field(const std::string &sql)
{
    std::string out;
    for (char c : sql) {
        if (c == ' ') out += '+';
        else if (isalnum((unsigned char)c) || strchr("-._~!$'()*,;=:@/?", c)) out += c;
        else ADD_FAILURE() << "the test's SQL cannot carry '" << c << "': " << sql;
    }
    return out;
}

/* Text as a form field: blanks '+', letters, digits and "@-._" as they
** are, every other byte percent-encoded. */
static std::string as_form_field(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == ' ') out += '+';
        else if (isalnum((unsigned char)c) || strchr("@-._", c)) out += c;
        else
            out += "%" + std::string{"0123456789ABCDEF"[(unsigned char)c >> 4],
                                     "0123456789ABCDEF"[c & 15]};
    }
    return out;
}

static std::string between(const std::string &s, const std::string &from, const std::string &to)
{
    size_t at = s.find(from);
    if (at == std::string::npos) return "(no " + from + ")";
    at += from.size();
    return s.substr(at, s.find(to, at) - at);
}

static std::string without_tags(const std::string &html)
{
    std::string out;
    bool in_tag = false;
    for (char c : html) {
        if (c == '<' || c == '>') in_tag = c == '<';
        else if (!in_tag) out += c;
    }
    return out;
}

/* The rows of a /notifications page, each "new: " or "seen: ", then what
** the row says (its tags taken out), its link and its excerpt. */
static std::vector<std::string> note_rows(const std::string &page)
{
    std::vector<std::string> rows;
    const std::string open = "<li class=\"note";
    for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
        std::string li = page.substr(at, page.find("</li>", at) - at);
        bool unread = li.compare(open.size(), 8, " unread\"") == 0;
        rows.push_back(std::string(unread ? "new: " : "seen: ") +
                       without_tags(between(li, "<span>", "</span><span><time")) + " | " +
                       between(li, "<a class=\"title\" dir=\"auto\" href=\"", "\"") + " | " +
                       between(li, "<p class=\"excerpt\" dir=\"auto\">", "</p>"));
    }
    return rows;
}

/* A reply's address as the pages write it, at its page of the thread. */
static std::string reply_at(int thread, int reply, int page = 1)
{
    return "/thread?id=" + std::to_string(thread) + "&amp;page=" + std::to_string(page) +
           "#reply-" + std::to_string(reply);
}

struct ForumNews : testing::Test {
    static ForumProcess forum;
    static std::string dir;

    static void SetUpTestSuite()
    {
        dir = make_shipped_site_dir();
        ASSERT_NE(dir, "");
        write_file(dir + "/pages/notfound.tesk", FORUM_SQL_PAGE);
        ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
    }
    static void TearDownTestSuite()
    {
        forum_stop(forum);
        remove_dir(dir);
    }
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    static std::string sql(const std::string &query)
    {
        HttpReply r = forum_get("/sql?sql=" + as_query_field(query));
        EXPECT_EQ(r.status, 200) << query;
        return r.body;
    }
    static int number(const std::string &query) { return atoi(sql(query).c_str()); }
    static int user_id(const std::string &name)
    {
        return number("SELECT id FROM Users WHERE username = '" + name + "'");
    }
    /* A new member whose horizon lies a minute back, as if they had signed
    ** up earlier: what is posted from now on is new to them. */
    static std::string signup(const std::string &name)
    {
        std::string mailbox = name;
        for (char &c : mailbox)
            if (c == ' ') c = '_';
        HttpReply r =
            forum_post("/api/signup", "username=" + as_form_field(name) + "&email=" + mailbox +
                                          "%40example.org" + "&password1=" + PASSWORD +
                                          "&password2=" + PASSWORD);
        EXPECT_EQ(r.status, 303) << name;
        sql("UPDATE Users SET joined = joined - 60 WHERE username = '" + name + "'");
        std::string sc = r.header("Set-Cookie");
        return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    }
    static HttpReply post(const std::string &cookie, const std::string &body)
    {
        return forum_post("/api/post", body, cookie);
    }
    static int start_thread(const std::string &cookie, const std::string &content)
    {
        HttpReply r = post(cookie, "title=News&content=" + as_form_field(content));
        EXPECT_EQ(r.status, 303);
        std::string loc = r.header("Location");
        EXPECT_EQ(loc.rfind("/thread?id=", 0), 0u) << loc;
        return atoi(loc.c_str() + 11);
    }
    static int reply(const std::string &cookie, int thread, const std::string &content)
    {
        HttpReply r =
            post(cookie, "thread=" + std::to_string(thread) + "&content=" + as_form_field(content));
        EXPECT_EQ(r.status, 303) << content;
        std::string loc = r.header("Location");
        size_t at = loc.find("#reply-");
        return at == std::string::npos ? -1 : atoi(loc.c_str() + at + 7);
    }
    /* Who a post notified, "name kind" sorted by name, one per line. */
    static std::string notified(int thread, int reply)
    {
        std::string rows =
            sql("SELECT u.username, n.kind FROM Notifications n JOIN Users u ON u.id ="
                " n.user_id WHERE n.thread = " +
                std::to_string(thread) + " AND n.reply = " + std::to_string(reply) +
                " ORDER BY u.username");
        for (char &c : rows)
            if (c == '\t') c = ' ';
        return rows;
    }
    /* The "N new" link of the thread's row on /index as the member sees
    ** it ("" for none). */
    static std::string news_of(const std::string &cookie, int thread)
    {
        std::string page = forum_get("/index", cookie).body;
        std::string row = "href=\"/thread?id=" + std::to_string(thread) + "\">";
        size_t at = page.find(row);
        if (at == std::string::npos) return "no row";
        size_t end = page.find("<div class=\"meta\">", at);
        std::string head = page.substr(at, end - at);
        size_t link = head.find("<a class=\"new\" href=\"");
        if (link == std::string::npos) return "";
        return head.substr(link + 21, head.find("</a>", link) - link - 21);
    }
};
ForumProcess ForumNews::forum;
std::string ForumNews::dir;

/* Read positions across a thread of three pages: what the reader's list
** shows after each step, where its link leads, and the row kept. */
TEST_F(ForumNews, ReadPositionsFollowPagesAndDeletedReplies)
{
    std::string writer = signup("rp_writer"), reader = signup("rp_reader");
    int reader_id = user_id("rp_reader");
    int t = start_thread(writer, "Forty-five replies follow");
    /* The reader's own reply comes first and never counts as new. */
    std::vector<int> r(47);
    for (int i = 1; i <= 45; i++) r[i] = reply(writer, t, "reply " + std::to_string(i));
    r[46] = reply(reader, t, "the reader answers");
    std::string base = "/thread?id=" + std::to_string(t);
    auto at = [&](int page, int n) {
        return base + "&amp;page=" + std::to_string(page) + "#reply-" + std::to_string(r[n]);
    };
    auto position = [&]() {
        return sql("SELECT reply FROM ReadPositions WHERE user_id = " + std::to_string(reader_id) +
                   " AND thread = " + std::to_string(t));
    };

    struct Step {
        const char *what;
        std::string request; /* a page to view, or a form to post as the writer */
        bool writes;         /* a post by the writer instead of the reader's view */
        std::string news;    /* the reader's "N new" link afterwards */
        std::string kept;    /* the reader's read position afterwards */
    };
    const Step steps[] = {
        {"never read: every reply is new", "", false, at(1, 1) + "\">45 new", ""},
        {"page 1 read", base, false, at(2, 21) + "\">25 new", std::to_string(r[20]) + "\n"},
        {"page 1 again writes nothing new", base + "&page=1", false, at(2, 21) + "\">25 new",
         std::to_string(r[20]) + "\n"},
        {"the first unread reply deleted: the next one, on the same page",
         "delete_reply=" + std::to_string(r[21]), true, at(2, 22) + "\">24 new",
         std::to_string(r[20]) + "\n"},
        {"page 2 read past the deleted reply", base + "&page=2", false, at(3, 41) + "\">5 new",
         std::to_string(r[40]) + "\n"},
        {"page 3 read: nothing new", base + "&page=3", false, "", std::to_string(r[46]) + "\n"},
        {"a reply deleted: still nothing new", "delete_reply=" + std::to_string(r[45]), true, "",
         std::to_string(r[46]) + "\n"},
        {"page 1 read again: the row keeps the furthest", base, false, "",
         std::to_string(r[46]) + "\n"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        int status = s.writes            ? post(writer, s.request).status
                     : s.request.empty() ? 200
                                         : forum_get(s.request, reader).status;
        EXPECT_EQ(status, s.writes ? 303 : 200);
        EXPECT_EQ(news_of(reader, t), s.news);
        EXPECT_EQ(position(), s.kept);
    }
    /* One row for the one thread read. */
    EXPECT_EQ(
        number("SELECT count(*) FROM ReadPositions WHERE user_id = " + std::to_string(reader_id)),
        1);

    /* A visitor sees no mark, and viewing writes no row for anyone. */
    int rows = number("SELECT count(*) FROM ReadPositions");
    std::string visitor_page = forum_get("/index").body;
    EXPECT_EQ(visitor_page.find("class=\"new\""), std::string::npos);
    EXPECT_EQ(forum_get(base + "&page=2").status, 200);
    EXPECT_EQ(number("SELECT count(*) FROM ReadPositions"), rows);
    /* Everyone's list links the newest post's time to it, and shows the
    ** pages of a long thread: the newest reply is the reader's, on page 3. */
    EXPECT_NE(visitor_page.find("<a href=\"" + at(3, 46) + "\"><time"), std::string::npos);
    EXPECT_NE(visitor_page.find("<span class=\"pages\"><a href=\"" + base +
                                "&amp;page=1\">1</a> <a href=\"" + base +
                                "&amp;page=2\">2</a> <a href=\"" + base + "&amp;page=3\">3</a>"),
              std::string::npos);
}

/* The horizon: a new member sees nothing from before they joined as new,
** and "Mark all read" makes everything so far read and empties the rows. */
TEST_F(ForumNews, MarkAllReadMovesTheHorizon)
{
    std::string writer = signup("hz_writer"), reader = signup("hz_reader");
    int reader_id = user_id("hz_reader");
    int t = start_thread(writer, "Before the horizon");
    reply(writer, t, "one");
    int u = start_thread(writer, "Also before");
    EXPECT_EQ(forum_get("/thread?id=" + std::to_string(t), reader).status, 200);
    EXPECT_EQ(news_of(reader, u), "/thread?id=" + std::to_string(u) + "\">new");

    /* A member who signs up now has everything so far behind the horizon. */
    HttpReply late = forum_post("/api/signup", "username=hz_late&email=hz_late%40example.org"
                                               "&password1=" +
                                                   PASSWORD + "&password2=" + PASSWORD);
    ASSERT_EQ(late.status, 303);
    std::string late_cookie =
        "Cookie: " + late.header("Set-Cookie").substr(0, late.header("Set-Cookie").find(';')) +
        "\r\n";
    EXPECT_EQ(news_of(late_cookie, t), "");
    EXPECT_EQ(news_of(late_cookie, u), "");
    EXPECT_EQ(forum_get("/thread?id=" + std::to_string(t), late_cookie).status, 200);
    EXPECT_EQ(number("SELECT count(*) FROM ReadPositions WHERE user_id = " +
                     std::to_string(user_id("hz_late"))),
              0);

    HttpReply r = forum_post("/api/read-all", "", reader);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/index");
    EXPECT_EQ(
        number("SELECT count(*) FROM ReadPositions WHERE user_id = " + std::to_string(reader_id)),
        0);
    EXPECT_EQ(news_of(reader, t), "");
    EXPECT_EQ(news_of(reader, u), "");
    /* Times have whole seconds: the next reply comes in a later one. */
    usleep(1100 * 1000);
    int next = reply(writer, u, "after the horizon");
    EXPECT_EQ(news_of(reader, u), "/thread?id=" + std::to_string(u) + "&amp;page=1#reply-" +
                                      std::to_string(next) + "\">1 new");
    /* The writer's member page marks the thread of each post likewise. */
    std::string posts = forum_get("/user?name=hz_writer", reader).body;
    EXPECT_NE(posts.find("<a class=\"new\" href=\"/thread?id=" + std::to_string(u) +
                         "&amp;page=1#reply-" + std::to_string(next) + "\">1 new</a>"),
              std::string::npos);
    EXPECT_EQ(forum_get("/user?name=hz_writer").body.find("class=\"new\""), std::string::npos);
    EXPECT_EQ(forum_post("/api/read-all", "").header("Location"), "/login");
}

struct NotifyCase {
    const char *what;
    const char *by;     /* who posts: a member of the fixture's thread */
    const char *text;   /* the reply's text */
    const char *expect; /* who is notified, "name kind" lines by name */
};

/* Who a reply notifies, on a thread started by nt_alice where nt_bob has
** replied; nt_ann and "nt_ann lee" make the longest-name rule visible. */
TEST_F(ForumNews, RepliesAndMentionsNotify)
{
    std::string alice = signup("nt_alice"), bob = signup("nt_bob"), carol = signup("nt_carol");
    signup("nt_ann");
    signup("nt_ann lee");
    std::string gone = signup("nt_gone");
    std::string cookies[] = {alice, bob, carol, gone};
    const char *names[] = {"nt_alice", "nt_bob", "nt_carol", "nt_gone"};
    const NotifyCase cases[] = {
        {"a reply notifies the author and earlier repliers", "nt_carol", "me too",
         "nt_alice reply\nnt_bob reply\n"},
        {"nobody is notified of their own reply", "nt_alice", "thanks", "nt_bob reply\n"},
        {"a mention notifies once, as a mention", "nt_carol", "@nt_alice look",
         "nt_alice mention\nnt_bob reply\n"},
        {"an unknown name notifies nobody", "nt_carol", "@nt_nobody and @",
         "nt_alice reply\nnt_bob reply\n"},
        {"a self-mention notifies nobody", "nt_bob", "@nt_bob said so", "nt_alice reply\n"},
        {"case aside, at a word's end", "nt_bob", "(@NT_CAROL)! and x@nt_ann",
         "nt_alice reply\nnt_carol mention\n"},
        {"the longest name that ends at a word boundary", "nt_bob",
         "@nt_ann lee, and @nt_ann leeway", "nt_alice reply\nnt_ann mention\nnt_ann lee mention\n"},
        {"the shorter name when the longer runs on", "nt_bob", "@nt_ann leeway",
         "nt_alice reply\nnt_ann mention\n"},
        {"a departed author notifies nobody", "nt_gone", "@nt_alice bye", ""},
    };
    sql("UPDATE Users SET departed = 1 WHERE username = 'nt_gone'");
    for (const NotifyCase &c : cases) {
        SCOPED_TRACE(c.what);
        int t = start_thread(alice, "A thread");
        reply(bob, t, "first");
        std::string cookie;
        for (int i = 0; i < 4; i++)
            if (strcmp(names[i], c.by) == 0) cookie = cookies[i];
        int r = reply(cookie, t, c.text);
        ASSERT_GT(r, 0);
        EXPECT_EQ(notified(t, r), c.expect);
    }

    /* The opening post's mentions notify (reply 0). */
    int t = start_thread(carol, "hello @nt_bob and @nt_alice");
    EXPECT_EQ(notified(t, 0), "nt_alice mention\nnt_bob mention\n");

    /* A suspended member posts nothing, so notifies nobody. */
    sql("UPDATE Users SET suspended = 1 WHERE username = 'nt_carol'");
    EXPECT_EQ(post(carol, "thread=" + std::to_string(t) + "&content=%40nt_bob").status, 403);
    EXPECT_EQ(number("SELECT count(*) FROM Notifications WHERE thread = " + std::to_string(t) +
                     " AND reply != 0"),
              0);
    sql("UPDATE Users SET suspended = 0 WHERE username = 'nt_carol'");
}

/* At most ten members are notified by one post's mentions, the first ten. */
TEST_F(ForumNews, TenMentionsAtMost)
{
    std::string author = signup("tm_author");
    std::string text;
    for (int i = 0; i < 12; i++) {
        signup("tm_m" + std::to_string(i));
        text += "@tm_m" + std::to_string(i) + " ";
    }
    int t = start_thread(author, text);
    EXPECT_EQ(number("SELECT count(*) FROM Notifications WHERE thread = " + std::to_string(t)), 10);
    EXPECT_EQ(number("SELECT count(*) FROM Notifications n JOIN Users u ON u.id = n.user_id"
                     " WHERE u.username IN ('tm_m10', 'tm_m11')"),
              0);
}

/* Muting, edits, deletions, and the /notifications page. */
TEST_F(ForumNews, MutesEditsDeletionsAndThePage)
{
    std::string alice = signup("np_alice"), bob = signup("np_bob"), carol = signup("np_carol");
    int t = start_thread(alice, "Muted soon");

    /* Muted: neither replies nor mentions notify; unmuted, they do again. */
    HttpReply m = forum_post("/api/mute", "mute=" + std::to_string(t), alice);
    EXPECT_EQ(m.status, 303);
    EXPECT_EQ(m.header("Location"), "/thread?id=" + std::to_string(t));
    EXPECT_NE(
        forum_get("/thread?id=" + std::to_string(t), alice).body.find("Notify me of replies again"),
        std::string::npos);
    int r1 = reply(bob, t, "@np_alice are you there");
    EXPECT_EQ(notified(t, r1), "");
    EXPECT_EQ(forum_post("/api/mute", "unmute=" + std::to_string(t), alice).status, 303);
    int r2 = reply(bob, t, "hello?");
    EXPECT_EQ(notified(t, r2), "np_alice reply\n");
    EXPECT_EQ(forum_post("/api/mute", "mute=999999", alice).status, 404);
    EXPECT_EQ(
        forum_post("/api/mute", "mute=" + std::to_string(t) + "&unmute=" + std::to_string(t), alice)
            .status,
        400);

    /* An edit notifies only the members it newly mentions. */
    int r3 = reply(carol, t, "cc @np_bob");
    EXPECT_EQ(notified(t, r3), "np_alice reply\nnp_bob mention\n");
    sql("DELETE FROM Notifications WHERE thread = " + std::to_string(t) + " AND reply = " +
        std::to_string(r3) + " AND user_id = " + std::to_string(user_id("np_bob")));
    EXPECT_EQ(post(carol, "edit_reply=" + std::to_string(r3) +
                              "&content=" + as_form_field("cc @np_bob and @np_alice, @np_carol"))
                  .status,
              303);
    /* np_bob was mentioned before (his row deleted above stays deleted);
    ** np_alice already had the reply's notification; np_carol wrote it. */
    EXPECT_EQ(notified(t, r3), "np_alice reply\n");
    std::string dave = signup("np_dave");
    EXPECT_EQ(post(carol, "edit_reply=" + std::to_string(r3) +
                              "&content=" + as_form_field("cc @np_bob and @np_dave"))
                  .status,
              303);
    EXPECT_EQ(notified(t, r3), "np_alice reply\nnp_dave mention\n");

    /* The page: the thread's replies in one row, who and where, linking to
    ** the first not seen; the header counts the unseen ones until the page
    ** is seen. */
    reply(bob, t, "<b>bold</b> & more");
    std::string index = forum_get("/index", alice).body;
    EXPECT_NE(index.find("Notifications (3)"), std::string::npos);
    std::string page = forum_get("/notifications", alice).body;
    EXPECT_EQ(note_rows(page), std::vector<std::string>{"new: 3 new replies from np_bob and "
                                                        "np_carol | " +
                                                        reply_at(t, r2) + " | hello?"});
    EXPECT_EQ(page.find("<b>bold</b>"), std::string::npos);
    EXPECT_EQ(page.find("Notifications ("), std::string::npos);
    EXPECT_EQ(forum_get("/index", alice).body.find("Notifications ("), std::string::npos);
    EXPECT_EQ(forum_get("/notifications").body.find("<li class=\"note"), std::string::npos);

    /* Reading the thread past a post sees its notification too. */
    int r5 = reply(bob, t, "one more");
    EXPECT_NE(forum_get("/index", alice).body.find("Notifications (1)"), std::string::npos);
    EXPECT_EQ(forum_get("/thread?id=" + std::to_string(t), alice).body.find("Notifications ("),
              std::string::npos);
    EXPECT_EQ(number("SELECT seen FROM Notifications WHERE reply = " + std::to_string(r5)), 1);

    /* A deleted reply withdraws its unseen notifications, not the seen
    ** ones; a deleted thread takes all of them. */
    int r6 = reply(bob, t, "@np_carol soon deleted");
    EXPECT_EQ(notified(t, r6), "np_alice reply\nnp_carol mention\n");
    EXPECT_EQ(forum_get("/notifications", carol).status, 200);
    EXPECT_EQ(post(bob, "delete_reply=" + std::to_string(r6)).status, 303);
    EXPECT_EQ(notified(t, r6), "np_carol mention\n");
    EXPECT_EQ(forum_get("/notifications", carol).body.find("#reply-" + std::to_string(r6)),
              std::string::npos);
    EXPECT_EQ(post(alice, "delete_thread=" + std::to_string(t)).status, 303);
    EXPECT_EQ(number("SELECT count(*) FROM Notifications WHERE thread = " + std::to_string(t)), 0);
    EXPECT_EQ(number("SELECT count(*) FROM ReadPositions WHERE thread = " + std::to_string(t)), 0);
}

/* A thread's notifications make one row of its replies and one of its
** mentions, new ones apart from seen ones, the newest row first. The
** header counts the notifications; the page marks every one seen. */
TEST_F(ForumNews, AThreadsNotificationsMakeOneRow)
{
    std::string alice = signup("gr_alice"), carol = signup("gr_carol");
    std::string b[5];
    for (int i = 0; i < 5; i++) b[i] = signup("gr_b" + std::to_string(i + 1));
    int busy = start_thread(alice, "Busy"), quiet = start_thread(alice, "Quiet");
    int three = start_thread(alice, "Three");
    int first = reply(b[0], busy, "first of six"), last = 0;
    for (int i : {1, 0, 2, 3, 4}) last = reply(b[i], busy, "reply " + std::to_string(i));
    int mention = reply(carol, busy, "@gr_alice look");
    int mention2 = reply(b[4], busy, "@gr_alice here too");
    int three_first = reply(b[0], three, "three 0"), three_last = 0;
    for (int i : {1, 2}) three_last = reply(b[i], three, "three " + std::to_string(i));
    int lone = reply(b[1], quiet, "just one");
    const std::string alice_id = std::to_string(user_id("gr_alice"));

    EXPECT_NE(forum_get("/index", alice).body.find("Notifications (12)"), std::string::npos);
    const std::vector<std::string> fresh = {
        "new: gr_b2 replied | " + reply_at(quiet, lone) + " | just one",
        "new: 3 new replies from gr_b1, gr_b2 and gr_b3 | " + reply_at(three, three_first) +
            " | three 0",
        "new: 2 new mentions of you from gr_carol and gr_b5 | " + reply_at(busy, mention) +
            " | @gr_alice look",
        "new: 6 new replies from gr_b1, gr_b2 and 3 others | " + reply_at(busy, first) +
            " | first of six",
    };
    EXPECT_EQ(note_rows(forum_get("/notifications", alice).body), fresh);
    EXPECT_EQ(number("SELECT count(*) FROM Notifications WHERE NOT seen AND user_id = " + alice_id),
              0);
    EXPECT_EQ(forum_get("/index", alice).body.find("Notifications ("), std::string::npos);

    /* Seen, a row links to its latest post; a new reply makes a row of its
    ** own until it is seen too. */
    int late = reply(b[2], busy, "late");
    EXPECT_NE(forum_get("/index", alice).body.find("Notifications (1)"), std::string::npos);
    const std::vector<std::string> later = {
        "new: gr_b3 replied | " + reply_at(busy, late) + " | late",
        "seen: gr_b2 replied | " + reply_at(quiet, lone) + " | just one",
        "seen: 3 replies from gr_b1, gr_b2 and gr_b3 | " + reply_at(three, three_last) +
            " | three 2",
        "seen: 2 mentions of you from gr_carol and gr_b5 | " + reply_at(busy, mention2) +
            " | @gr_alice here too",
        "seen: 6 replies from gr_b1, gr_b2 and 3 others | " + reply_at(busy, last) + " | reply 4",
    };
    EXPECT_EQ(note_rows(forum_get("/notifications", alice).body), later);
    EXPECT_EQ(number("SELECT count(*) FROM Notifications WHERE NOT seen AND user_id = " + alice_id),
              0);
}

/* Pages count rows, 20 to a page: 47 notifications from 23 threads make
** two pages. Viewing either marks them all seen, those of the other page
** too, as the header counted them. */
TEST_F(ForumNews, NotificationPagesHoldTwentyRows)
{
    std::string alice = signup("pg_alice"), bob = signup("pg_bob");
    int busy = start_thread(alice, "Long");
    std::vector<int> replies;
    for (int i = 0; i < 25; i++) replies.push_back(reply(bob, busy, "reply " + std::to_string(i)));
    /* Each short thread a row, newest first; the first page ends with the
    ** third, and the second holds two and the long thread's row. */
    std::vector<std::string> shorts;
    for (int i = 0; i < 22; i++) {
        int t = start_thread(alice, "Short");
        int r = reply(bob, t, "only " + std::to_string(i));
        shorts.insert(shorts.begin(),
                      "pg_bob replied | " + reply_at(t, r) + " | only " + std::to_string(i));
    }
    EXPECT_NE(forum_get("/index", alice).body.find("Notifications (47)"), std::string::npos);
    std::string second = forum_get("/notifications?page=2", alice).body;
    EXPECT_NE(second.find("<span>Page 2 of 2</span>"), std::string::npos);
    EXPECT_EQ(note_rows(second),
              (std::vector<std::string>{"new: " + shorts[20], "new: " + shorts[21],
                                        "new: 25 new replies from pg_bob | " +
                                            reply_at(busy, replies[0]) + " | reply 0"}));
    EXPECT_EQ(number("SELECT count(*) FROM Notifications WHERE NOT seen AND user_id = " +
                     std::to_string(user_id("pg_alice"))),
              0);
    EXPECT_EQ(forum_get("/index", alice).body.find("Notifications ("), std::string::npos);
    std::vector<std::string> first;
    for (int i = 0; i < 20; i++) first.push_back("seen: " + shorts[i]);
    EXPECT_EQ(note_rows(forum_get("/notifications", alice).body), first);
    EXPECT_EQ(note_rows(forum_get("/notifications?page=2", alice).body),
              (std::vector<std::string>{"seen: " + shorts[20], "seen: " + shorts[21],
                                        "seen: 25 replies from pg_bob | " +
                                            reply_at(busy, replies[24], 2) + " | reply 24"}));
    EXPECT_EQ(forum_get("/notifications?page=3", alice).status, 404);
}

/* An excerpt is the post's text as it reads, without its Markdown marks,
** cut after a whole character, and escaped by the page. */
TEST_F(ForumNews, ExcerptsArePlainText)
{
    std::string alice = signup("px_alice"), bob = signup("px_bob");
    auto repeated = [](const std::string &unit, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += unit;
        return out;
    };
    const std::string ae = "\xC3\xA4", ellipsis = "\xE2\x80\xA6";
    struct Excerpt {
        const char *what;
        std::string markdown, shown;
    } cases[] = {
        {"a heading and its paragraph", "## A heading\n\nand text", "A heading and text"},
        {"a code fence, its text escaped", "```\nint x = a < b;\n```\nafter",
         "int x = a &lt; b; after"},
        {"inline code", "run `make -j6` there", "run make -j6 there"},
        {"links leave their text, bare addresses stay",
         "[the guide](https://example.org/g) or https://example.org/x",
         "the guide or https://example.org/x"},
        {"an image its description", "see ![a cat](https://example.org/c.png)", "see a cat"},
        {"emphasis", "*em*, **strong** and ~~gone~~", "em, strong and gone"},
        {"quotes", "> quoted\n> more\n\nreply", "quoted more reply"},
        {"lists", "- one\n- two\n\n3. three", "one two three"},
        {"a table", "| a | b |\n|---|---|\n| 1 | 2 |", "a b 1 2"},
        {"HTML-looking text stays escaped", "<b>bold</b> & <script>x</script>",
         "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;script&gt;x&lt;/script&gt;"},
        {"escapes and entities", "\\*not em\\* &amp; &#65; &copy;", "*not em* &amp; A &amp;copy;"},
        {"line breaks and blanks", "one  \ntwo\t\tthree\n\n\n---\nfour", "one two three four"},
        {"a long text cut after a whole character", "a" + repeated(ae, 100),
         "a" + repeated(ae, 79) + ellipsis},
        {"the blank before the cut dropped", repeated("w", 159) + " next",
         repeated("w", 159) + ellipsis},
        {"a text at the bound kept whole", repeated("w", 160), repeated("w", 160)},
    };
    std::vector<std::pair<std::string, std::string>> expected;
    for (const Excerpt &c : cases) {
        int t = start_thread(alice, "plain");
        int r = reply(bob, t, c.markdown);
        expected.push_back({reply_at(t, r), c.shown});
    }
    std::vector<std::string> rows = note_rows(forum_get("/notifications", alice).body);
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        const auto &[link, shown] = expected[expected.size() - 1 - i];
        SCOPED_TRACE(cases[expected.size() - 1 - i].what);
        EXPECT_EQ(rows[i], "new: px_bob replied | " + link + " | " + shown);
    }
}

/* With --database the same tables live in the file: a reply is new to the
** thread's author and notifies them, and reading it is kept in the file. */
TEST(ForumNewsFile, ReadPositionsAndNotificationsInTheFile)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    int shared_port = forum_port;
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
    auto signup = [](const std::string &name) {
        HttpReply r = forum_post("/api/signup", "username=" + name + "&email=" + name +
                                                    "%40example.org&password1=" + PASSWORD +
                                                    "&password2=" + PASSWORD);
        EXPECT_EQ(r.status, 303);
        std::string sc = r.header("Set-Cookie");
        return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    };
    std::string ann = signup("ann"), ben = signup("ben");
    HttpReply t = forum_post("/api/post", "title=Filed&content=hello", ann);
    ASSERT_EQ(t.status, 303);
    std::string thread = t.header("Location").substr(11);
    /* Times have whole seconds: the reply comes after ann's horizon. */
    usleep(1100 * 1000);
    HttpReply r = forum_post("/api/post", "thread=" + thread + "&content=hi+%40ann", ben);
    ASSERT_EQ(r.status, 303);
    std::string anchor = r.header("Location").substr(r.header("Location").find('#'));
    std::string index = forum_get("/index", ann).body;
    EXPECT_NE(index.find("&amp;page=1" + anchor + "\">1 new</a>"), std::string::npos);
    EXPECT_NE(index.find("Notifications (1)"), std::string::npos);
    EXPECT_EQ(forum_get("/thread?id=" + thread, ann).status, 200);
    EXPECT_EQ(forum_get("/index", ann).body.find("Notifications ("), std::string::npos);
    forum_stop(p);
    forum_port = shared_port;

    sqlite3 *file = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/forum.db").c_str(), &file), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(file,
                                 "SELECT (SELECT count(*) FROM ReadPositions), (SELECT kind || seen"
                                 " FROM Notifications)",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    EXPECT_STREQ((const char *)sqlite3_column_text(stmt, 1), "mention1");
    sqlite3_finalize(stmt);
    sqlite3_close(file);
    remove_dir(dir);
}
