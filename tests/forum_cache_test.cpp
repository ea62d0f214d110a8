/* The forum under --cache: a kept page is replaced as soon as one of its
** files changes on disk (size, time, inode; the page's own file or one it
** includes), a page that fails to compile is compiled again at every view,
** the statement table answers as fresh statements do when more texts than
** it holds come by, no kept statement holds the database file between
** requests, and the console says exactly what it says without the option. */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <ctype.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "forum_process.h"

/* Sets the file's modification time to sec seconds and nsec nanoseconds. */
static void set_mtime(const std::string &path, time_t sec, long nsec = 123456789)
{
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

static ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

static size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

struct CacheEdit {
    const char *what;
    /* Changes the site in dir whose files carry the time base. */
    void (*edit)(const std::string &dir, time_t base);
    const char *shown; /* what the next view shows of it */
};

static const CacheEdit cache_edits[] = {
    {"the page grows",
     [](const std::string &dir, time_t) {
         write_file(dir + "/pages/notfound.tesk", "include \"pages/part.tesk\"\n"
                                                  "print part(\"page two!\")\n");
     },
     "<i>page two!</i>"},
    {"the page keeps its size and inode, its time moves on by a nanosecond",
     [](const std::string &dir, time_t base) {
         write_file(dir + "/pages/notfound.tesk", "include \"pages/part.tesk\"\n"
                                                  "print part(\"page six\")\n");
         set_mtime(dir + "/pages/notfound.tesk", base, 123456790);
     },
     "<i>page six</i>"},
    {"a new file of the same size and time replaces the page",
     [](const std::string &dir, time_t base) {
         std::string page = dir + "/pages/notfound.tesk", fresh = dir + "/pages/fresh.tesk";
         write_file(fresh, "include \"pages/part.tesk\"\nprint part(\"page ten\")\n");
         set_mtime(fresh, base);
         ino_t before = inode_of(page);
         ASSERT_EQ(rename(fresh.c_str(), page.c_str()), 0);
         ASSERT_NE(inode_of(page), before);
     },
     "<i>page ten</i>"},
    {"the included file is edited",
     [](const std::string &dir, time_t) {
         write_file(dir + "/pages/part.tesk", "fun part(x) { <b>\\x, edited</b> }\n");
     },
     "<b>page one, edited</b>"},
    /* Control: nothing a view looks at changed, so the kept program is run,
    ** though the text is new. */
    {"the text changes in place with size and time restored",
     [](const std::string &dir, time_t base) {
         write_file(dir + "/pages/notfound.tesk", "include \"pages/part.tesk\"\n"
                                                  "print part(\"page NEW\")\n");
         set_mtime(dir + "/pages/notfound.tesk", base);
     },
     "<i>page one</i>"},
};

TEST(ForumCache, AnEditTakesEffectAtTheNextView)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {"--cache", "--quiet"})) << p.err();
    time_t base = time(nullptr) - 1000;
    for (const CacheEdit &c : cache_edits) {
        SCOPED_TRACE(c.what);
        /* Each case's files carry a time of their own, so that the page the
        ** case before kept never passes for this one's. */
        base += 10;
        write_file(dir + "/pages/notfound.tesk",
                   "include \"pages/part.tesk\"\nprint part(\"page one\")\n");
        write_file(dir + "/pages/part.tesk", "fun part(x) { <i>\\x</i> }\n");
        set_mtime(dir + "/pages/notfound.tesk", base);
        set_mtime(dir + "/pages/part.tesk", base);
        for (int view = 0; view < 2; view++)
            EXPECT_EQ(forum_get("/nowhere").body, "<i>page one</i>");
        c.edit(dir, base);
        EXPECT_EQ(forum_get("/nowhere").body, c.shown);
        EXPECT_EQ(forum_get("/nowhere").body, c.shown);
    }
    /* A page file gone is missed at once, as without the option. */
    ASSERT_EQ(remove((dir + "/pages/part.tesk").c_str()), 0);
    HttpReply gone = forum_get("/nowhere");
    EXPECT_EQ(gone.status, 500);
    EXPECT_EQ(gone.body, "Couldn't find file 'pages/part.tesk'");
    EXPECT_TRUE(forum_running(p));
    forum_stop(p);
    /* The one failure, told as --quiet tells a page that fails to render. */
    EXPECT_EQ(p.err(), "pages/notfound.tesk: Couldn't find file 'pages/part.tesk'\n");
    remove_dir(dir);
}

TEST(ForumCache, APageThatFailsToCompileIsNotKept)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {"--cache", "--quiet"})) << p.err();
    const std::string page = dir + "/pages/notfound.tesk";
    write_file(page, "<p>fine</p>\n");
    EXPECT_EQ(forum_get("/nowhere").body, "<p>fine</p>");
    /* Broken after it was kept, then fixed: each view compiles it again
    ** until it compiles, which the notice of each failure shows. */
    write_file(page, "<p>unclosed\n");
    for (int view = 0; view < 3; view++) {
        HttpReply r = forum_get("/nowhere");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "Couldn't compile the template");
    }
    EXPECT_EQ(count_of(p.err(), "Compilation of 'pages/notfound.tesk' failed\n"), 3u);
    write_file(page, "<p>fixed</p>\n");
    EXPECT_EQ(forum_get("/nowhere").body, "<p>fixed</p>");
    EXPECT_EQ(forum_get("/nowhere").body, "<p>fixed</p>");
    EXPECT_EQ(count_of(p.err(), "failed\n"), 3u);
    EXPECT_TRUE(forum_running(p));
    forum_stop(p);
    remove_dir(dir);
}

/* A page with more distinct SQL texts than the statement table holds, some
** met again and again, some with fewer values than parameters (a kept
** statement must not bind the last use's values), one that fails to
** prepare and one that fails at its step. */
static std::string many_queries_page()
{
    std::string page = "let seen = []\nlet n = $param(\"n\")\n";
    for (int i = 0; i < 70; i++) {
        page += "seen = [seen, $query(\"SELECT " + std::to_string(i) + " AS i, ? AS n\", n)]\n";
        page += "seen = [seen, $query(\"SELECT ? AS a, ? AS b, count(*) AS users FROM Users\"" +
                std::string(i % 2 ? ", n" : ", n, 7") + ")]\n";
    }
    page += "seen = [seen, $query(\"SELECT nonsense FROM nowhere\")]\n";
    page += "seen = [seen, $query(\"SELECT abs(-9223372036854775807 - 1)\")]\n";
    page += "print seen\n";
    return page;
}

TEST(ForumCache, StatementsPastTheTableAnswerAsFreshOnes)
{
    std::string answers[2], errors[2];
    for (int cache = 0; cache < 2; cache++) {
        std::string dir = make_shipped_site_dir();
        ASSERT_NE(dir, "");
        write_file(dir + "/pages/notfound.tesk", many_queries_page());
        ForumProcess p;
        std::vector<std::string> args = {"--quiet"};
        if (cache) args.push_back("--cache");
        ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
        for (const char *n : {"first", "second", "first"}) {
            HttpReply r = forum_get(std::string("/nowhere?n=") + n);
            EXPECT_EQ(r.status, 200) << r.body;
            answers[cache] += r.body + "\n";
        }
        EXPECT_TRUE(forum_running(p));
        forum_stop(p);
        errors[cache] = p.err();
        remove_dir(dir);
    }
    EXPECT_NE(answers[0].find("{ i: 69, n: second }"), std::string::npos);
    EXPECT_NE(answers[0].find("{ a: first, b: , users: "), std::string::npos);
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_EQ(count_of(errors[0], "Failed to prepare statement: no such table: nowhere\n"), 3u);
}

/* The checkpoint's row: busy, frames in the log, frames checkpointed. */
static std::vector<int> checkpoint_truncate(sqlite3 *conn)
{
    std::vector<int> row;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &stmt, nullptr) !=
        SQLITE_OK)
        return row;
    if (sqlite3_step(stmt) == SQLITE_ROW)
        for (int i = 0; i < 3; i++) row.push_back(sqlite3_column_int(stmt, i));
    sqlite3_finalize(stmt);
    return row;
}

TEST(ForumCache, NoStatementHoldsTheFileBetweenRequests)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {"--cache", "--quiet", "--database", dir + "/forum.db"}))
        << p.err();
    HttpReply signup =
        forum_post("/api/signup",
                   "username=kept&email=k%40example.org&password1=pass-word&password2=pass-word");
    ASSERT_EQ(signup.status, 303) << signup.body;
    std::string sc = signup.header("Set-Cookie");
    std::string cookie = "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    ASSERT_EQ(forum_post("/api/post", "title=Kept&content=Statements+kept.", cookie).status, 303);

    sqlite3 *conn = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/forum.db").c_str(), &conn), SQLITE_OK);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        /* Every page with queries, each twice so that the second runs on
        ** kept statements; then another process writes and empties the
        ** log, which a statement left open would keep it from doing. */
        for (const char *path : {"/index", "/thread?id=2", "/hot", "/user?name=kept", "/nowhere"})
            for (int view = 0; view < 2; view++)
                EXPECT_EQ(forum_get(path, cookie).status,
                          std::string(path) == "/nowhere" ? 404 : 200);
        EXPECT_EQ(sqlite3_exec(conn, "UPDATE Threads SET title = title || '!'", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        for (const char *path : {"/index", "/thread?id=2"})
            EXPECT_NE(forum_get(path, cookie).body.find(round ? "Kept!!" : "Kept!"),
                      std::string::npos);
        EXPECT_EQ(checkpoint_truncate(conn), (std::vector<int>{0, 0, 0}));
    }
    sqlite3_close(conn);
    EXPECT_TRUE(forum_running(p));
    forum_stop(p);
    remove_dir(dir);
}

/* The text with every time "YYYY-MM-DD HH:MM:SS" made "T": the two runs
** create the shipped first thread at moments that may differ. */
static std::string without_times(std::string text)
{
    static const char shape[] = "dddd-dd-dd dd:dd:dd";
    const size_t n = sizeof shape - 1;
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t k = 0;
        while (k < n && i + k < text.size() &&
               (shape[k] == 'd' ? isdigit((unsigned char)text[i + k]) : text[i + k] == shape[k]))
            k++;
        if (k == n) {
            out += 'T';
            i += n;
        } else {
            out += text[i++];
        }
    }
    return out;
}

/* Views of every page, twice, with an edit of one page between. */
static std::vector<std::string> views_with_an_edit(const std::string &dir)
{
    std::vector<std::string> seen;
    for (int round = 0; round < 2; round++) {
        for (const char *path :
             {"/index", "/hot", "/login", "/signup", "/thread?id=1", "/nowhere"}) {
            HttpReply r = forum_get(path);
            seen.push_back(std::to_string(r.status) + r.head + without_times(r.body));
        }
        write_file(dir + "/pages/notfound.tesk", "print \"edited\"\n");
    }
    return seen;
}

TEST(ForumCache, TheSameAnswersAndConsoleAsWithout)
{
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "console");
        std::vector<std::string> answers[2];
        std::string out[2], err[2];
        for (int cache = 0; cache < 2; cache++) {
            std::string dir = make_shipped_site_dir();
            ASSERT_NE(dir, "");
            ForumProcess p;
            std::vector<std::string> args;
            if (quiet) args.push_back("--quiet");
            if (cache) args.push_back("--cache");
            ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
            answers[cache] = views_with_an_edit(dir);
            EXPECT_TRUE(forum_running(p));
            forum_stop(p);
            out[cache] = without_times(p.out());
            err[cache] = p.err();
            remove_dir(dir);
        }
        EXPECT_EQ(answers[1], answers[0]);
        EXPECT_EQ(out[1], out[0]);
        EXPECT_EQ(err[1], err[0]);
        EXPECT_EQ(count_of(out[0], "=== PROGRAM ===\n"), quiet ? 0u : 12u);
        EXPECT_EQ(answers[0].back().substr(answers[0].back().size() - 6), "edited");
    }
}
