/*
** Every page at the most rows and the longest texts the forum allows,
** against the real forum binary over HTTP: an account with its 16
** sessions, and a forum on a database file filled with SQL beside the
** running forum (write-ahead logging lets both at it) until each list has
** pages past the third: threads, replies, a member's posts, search
** results, notifications, open reports, members and the moderation log,
** with names of 32 four-byte characters, titles of 200, posts of 3,000
** characters and report reasons of 500. Each view must answer 200 with
** every row it pages shown: the template machine's stacks are fixed (128
** values), so a page whose rows waited on them together would fail with
** "Stack limit reached" only once a list grew long enough. The middle
** page of each list also shows its pager at its widest.
**
** The forums run with --quiet, which tells every page that fails to
** render on standard error: that stays empty.
*/
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "forum_process.h"

static const std::string PASSWORD = "password123";

static int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

static std::string repeated(const std::string &unit, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += unit;
    return out;
}

/* Text as a form field: every byte but letters and digits escaped. */
static std::string form_field(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c)) out += (char)c;
        else out += std::string{'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

static std::string signup(const std::string &name, const std::string &mailbox)
{
    HttpReply r = forum_post("/api/signup", "username=" + form_field(name) + "&email=" + mailbox +
                                                "%40example.org&password1=" + PASSWORD +
                                                "&password2=" + PASSWORD);
    EXPECT_EQ(r.status, 303) << r.body;
    return session_cookie_header(r);
}

static std::string login(const std::string &name)
{
    HttpReply r =
        forum_post("/api/login", "username=" + form_field(name) + "&password=" + PASSWORD);
    EXPECT_EQ(r.status, 303) << r.body;
    return session_cookie_header(r);
}

static const char SESSION_ROW[] = "<li><div class=\"meta\"><span>logged in <time";

/* The settings page lists all 16 sessions an account may hold, the one
** viewing marked, in memory and on a file; a 17th log-in ends one of the
** others, and the list stays at 16. */
TEST(Fullest, EverySessionOfAnAccountIsListed)
{
    const int per_account = 16;
    struct Mode {
        const char *what;
        std::vector<std::string> args;
    } modes[] = {
        {"in memory", {"--quiet"}},
        {"on a file", {"--quiet", "--database", "forum.db"}},
    };
    for (const Mode &mode : modes) {
        SCOPED_TRACE(mode.what);
        std::string dir = make_shipped_site_dir_with_upgrades();
        ASSERT_NE(dir, "");
        ForumProcess forum;
        ASSERT_TRUE(forum_start(forum, dir, mode.args)) << forum.err();
        const std::string name = repeated("\xF0\x9F\x98\x80", 32);
        std::string cookies[per_account + 1];
        cookies[0] = signup(name, "many");
        for (int i = 1; i < per_account; i++) cookies[i] = login(name);
        for (int sessions : {per_account, per_account + 1}) {
            if (sessions > per_account) cookies[per_account] = login(name);
            /* The newest session views: it outlives the 17th log-in. */
            HttpReply r = forum_get("/settings", cookies[sessions - 1]);
            EXPECT_EQ(r.status, 200) << sessions << " log-ins: " << r.body.substr(0, 200);
            EXPECT_EQ(count_of(r.body, SESSION_ROW), per_account) << sessions << " log-ins";
            EXPECT_EQ(count_of(r.body, "<strong>this session</strong>"), 1);
            EXPECT_NE(r.body.find("Log out everywhere else"), std::string::npos);
            EXPECT_NE(r.body.find("</html>"), std::string::npos);
        }
        int ended = 0;
        for (int i = 0; i < per_account; i++)
            ended += forum_get("/settings", cookies[i]).status != 200;
        EXPECT_EQ(ended, 1) << "the 17th log-in ends one of the 16 before it";
        EXPECT_TRUE(forum_running(forum));
        forum_stop(forum);
        EXPECT_EQ(forum.err(), "");
        remove_dir(dir);
    }
}

/* n characters of one four-byte character, in SQL. */
static std::string sql_chars(int n, const char *unit)
{
    return "replace(hex(zeroblob(" + std::to_string(n) + ")), '00', '" + unit + "')";
}

/* SQL rows 1 to n of a counter i, as a common table expression. */
static std::string counted(int n)
{
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(n) + ") ";
}

static const char SMILE[] = "\xF0\x9F\x98\x80"; /* U+1F600 */
static const char CAT[] = "\xF0\x9F\x98\xBA";   /* U+1F63A */

/* 110 members after the two that log in (names of 32 four-byte characters,
** addresses of 254 bytes), 110 threads (titles of 200 characters, posts of
** 3,000, each with the word "needle"), one more thread, the admin's, with
** 110 replies by the first of those members, each a notification of the
** admin's (one row on the notifications page), 110 mentions of the admin
** in the others' opening posts (a row each), 110 open reports of those replies (reasons of 500 characters)
** and 110 lines of the moderation log. now is the forum's clock, so that
** every post is in the past. */
static std::string fill_sql(int admin_id)
{
    const std::string admin = std::to_string(admin_id);
    const std::string now = "CAST(strftime('%s', 'now') AS INTEGER)";
    const std::string post = "'needle ' || " + sql_chars(2993, SMILE);
    const std::string first = "(SELECT min(id) FROM Users WHERE password = '!' AND id > 1)";
    const std::string thread = "(SELECT max(id) FROM Threads)";
    return "BEGIN;" + counted(110) +
           "INSERT INTO Users (username, email, password, joined) SELECT " + sql_chars(30, SMILE) +
           " || char(0x1F300 + i / 64) || char(0x1F600 + i % 64), printf('%03d', i) || " +
           "replace(hex(zeroblob(239)), '00', 'x') || '@example.org', '!', " + now +
           " - 100000 FROM n;" + counted(110) +
           "INSERT INTO Threads (author, title, content, created) SELECT " + first +
           " + i % 110, " + sql_chars(199, SMILE) + " || char(0x1F600 + i % 64), " + post + ", " +
           now + " - 20000 + i FROM n;" +
           "INSERT INTO Threads (author, title, content, created) VALUES (" + admin + ", " +
           sql_chars(200, CAT) + ", " + post + ", " + now + " - 10000);" + counted(110) +
           "INSERT INTO Replies (thread, author, content, created) SELECT " + thread + ", " +
           first + ", " + post + ", " + now + " - 5000 + i FROM n;" +
           "INSERT INTO Notifications (user_id, thread, reply, actor, kind, created) SELECT " +
           admin + ", thread, id, author, 'reply', created FROM Replies WHERE thread = " + thread +
           ";" +
           "INSERT INTO Notifications (user_id, thread, reply, actor, kind, created) SELECT " +
           admin + ", id, 0, author, 'mention', created FROM Threads WHERE author != " + admin +
           ";" +
           "INSERT INTO Reports (thread, reply, author, reporter, reason, created) SELECT thread, "
           "id, author, " +
           first + " + 1 + id % 100, " + sql_chars(500, SMILE) + ", created FROM Replies " +
           "WHERE thread = " + thread + ";" + counted(110) +
           "INSERT INTO ModerationLog (actor, action, thread, reply, member, created) SELECT " +
           admin +
           ", CASE i % 4 WHEN 0 THEN 'delete_reply' WHEN 1 THEN 'edit_reply' WHEN 2 THEN "
           "'suspend' ELSE 'grant' END, " +
           thread +
           ", CASE WHEN i % 4 < 2 THEN (SELECT min(id) FROM Replies WHERE thread = " + thread +
           ") + i END, " + first + " + i % 110, " + now + " - 1000 + i FROM n;" +
           "UPDATE Users SET moderator = 1, admin = 1 WHERE id = " + admin + ";COMMIT;";
}

static std::string sql_text(sqlite3 *db, const std::string &query)
{
    sqlite3_stmt *stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
        out = (const char *)sqlite3_column_text(stmt, 0);
    sqlite3_finalize(stmt);
    return out;
}

TEST(Fullest, EveryPageShowsEveryRowOfAFullForum)
{
    std::string dir = make_shipped_site_dir_with_upgrades();
    ASSERT_NE(dir, "");
    ForumProcess forum;
    ASSERT_TRUE(forum_start(forum, dir, {"--quiet", "--database", "forum.db"})) << forum.err();
    const std::string admin_name = repeated(CAT, 32), member_name = repeated(SMILE, 32);
    std::string admin = signup(admin_name, "admin");
    for (int i = 1; i < 16; i++) login(admin_name);
    std::string member = signup(member_name, "member");

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/forum.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    int admin_id = atoi(sql_text(db, "SELECT id FROM Users WHERE email LIKE 'admin@%'").c_str());
    ASSERT_GT(admin_id, 0);
    char *error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, fill_sql(admin_id).c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    const std::string thread = sql_text(db, "SELECT max(id) FROM Threads");
    const std::string poster =
        sql_text(db, "SELECT min(id) FROM Users WHERE password = '!' AND id > 1");
    const std::string busy_user = "/user?id=" + poster;
    sqlite3_close(db);

    /* A row's mark, found once in each row of the list and nowhere else. */
    struct Rows {
        const char *mark;
        int count;
    };
    const Rows threads = {"<a class=\"title\" dir=\"auto\" href=\"/thread?id=", 20};
    const Rows replies = {"<li class=\"reply\" id=\"reply-", 20};
    const Rows posts = {"<p class=\"excerpt\" dir=\"auto\">", 20};
    const Rows results = {"<p class=\"snippet\" dir=\"auto\">", 20};
    const Rows notes = {"<p class=\"excerpt\" dir=\"auto\">", 20};
    const Rows reports = {"<strong>Reason:</strong>", 20};
    const Rows members = {"<span>joined <time", 20};
    const Rows log = {"<li><div class=\"meta\"><span><time", 20};
    const Rows entries = {"<entry>", 20};
    const Rows sessions = {SESSION_ROW, 16};
    const std::string visitor = "";
    struct View {
        std::string path;
        std::string cookie;
        std::vector<Rows> rows;
        const char *end;
    } views[] = {
        {"/index", admin, {threads}, "</html>"},
        {"/index?page=3", member, {threads}, "</html>"},
        {"/index?page=3", visitor, {threads}, "</html>"},
        {"/hot", admin, {threads}, "</html>"},
        {"/hot?page=3", member, {threads}, "</html>"},
        {"/thread?id=" + thread + "&page=3", admin, {replies}, "</html>"},
        {"/thread?id=" + thread + "&page=3", member, {replies}, "</html>"},
        {"/thread?id=" + thread + "&page=3", visitor, {replies}, "</html>"},
        {busy_user + "&page=3", admin, {posts}, "</html>"},
        {busy_user + "&page=3", visitor, {posts}, "</html>"},
        {"/search?q=needle&page=3", member, {results}, "</html>"},
        {"/notifications?page=3", admin, {notes}, "</html>"},
        {"/moderation?reports=3&members=3&log=3", admin, {reports, members, log}, "</html>"},
        {"/feed", visitor, {entries}, "</feed>\n"},
        {"/feed?thread=" + thread, visitor, {entries}, "</feed>\n"},
        {"/settings", admin, {sessions}, "</html>"},
    };
    for (const View &v : views) {
        SCOPED_TRACE(v.path + (v.cookie == admin    ? " as the admin"
                               : v.cookie == member ? " as a member"
                                                    : " as a visitor"));
        HttpReply r = forum_get(v.path, v.cookie);
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        for (const Rows &rows : v.rows)
            EXPECT_EQ(count_of(r.body, rows.mark), rows.count) << rows.mark;
        EXPECT_EQ(r.body.substr(r.body.size() - std::min(r.body.size(), strlen(v.end))), v.end);
    }
    /* The longest names and titles are shown whole. */
    HttpReply index = forum_get("/index", admin);
    EXPECT_NE(index.body.find(repeated(CAT, 200)), std::string::npos) << "the longest title";
    EXPECT_NE(index.body.find(admin_name), std::string::npos) << "the longest name";
    EXPECT_TRUE(forum_running(forum));
    forum_stop(forum);
    EXPECT_EQ(forum.err(), "") << "a page failed to render";
    remove_dir(dir);
}
