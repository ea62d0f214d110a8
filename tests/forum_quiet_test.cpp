/* The forum under --quiet: nothing at all on standard output, the failure
** notices that go there by default on standard error instead, pages that
** fail to render told there too, and the same answers as without the
** option. */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "forum_process.h"

/* A page with the times of its posts written as "<time>": the two runs
** post at moments that may fall in different seconds. */
static std::string without_times(const std::string &body)
{
    static const std::regex time("<time datetime=\"[^\"]*\">[^<]*</time>");
    return std::regex_replace(body, time, "<time>");
}

/* A visit: sign-up, a thread, a reply, every page, log-out and log-in.
** Returns the status line and body of each answer; pages carry no
** session, so that two runs answer byte for byte alike but for times. */
static std::vector<std::string> visit()
{
    std::vector<std::string> seen;
    HttpReply signup =
        forum_post("/api/signup",
                   "username=quiet&email=q%40example.org&password1=pass-word&password2=pass-word");
    seen.push_back(std::to_string(signup.status));
    std::string sc = signup.header("Set-Cookie");
    std::string cookie = "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    HttpReply post = forum_post("/api/post", "title=Hush&content=Not+a+word.", cookie);
    seen.push_back(std::to_string(post.status) + " " + post.header("Location"));
    seen.push_back(std::to_string(forum_post("/api/post", "thread=2&content=Shh.", cookie).status));
    for (const char *path : {"/index", "/hot", "/login", "/signup", "/thread?id=2", "/nowhere"}) {
        HttpReply r = forum_get(path);
        seen.push_back(std::string(path) + " " + std::to_string(r.status) + "\n" +
                       without_times(r.body));
    }
    seen.push_back(std::to_string(forum_post("/api/logout", "", cookie).status));
    seen.push_back(
        std::to_string(forum_post("/api/login", "username=quiet&password=pass-word").status));
    return seen;
}

TEST(Quiet, NothingOnStandardOutputAndTheSameAnswers)
{
    std::vector<std::string> answers[2];
    for (int quiet = 0; quiet < 2; quiet++) {
        std::string dir = make_shipped_site_dir();
        ASSERT_NE(dir, "");
        ForumProcess p;
        std::vector<std::string> args;
        if (quiet) args = {"--quiet"};
        ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
        answers[quiet] = visit();
        /* Loops, includes and a failing template, whose messages are
        ** notices of failure. */
        write_file(dir + "/pages/hot.tesk", "<p>unclosed\n");
        EXPECT_EQ(forum_get("/hot").body, "Couldn't compile the template");
        EXPECT_TRUE(forum_running(p));
        forum_stop(p);
        std::string out = p.out(), err = p.err();
        const std::string notice =
            "Error (line 2): Missing closing HTML tag\nCompilation of 'pages/hot.tesk' failed\n";
        if (quiet) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, notice);
        } else {
            EXPECT_NE(out.find("/thread\n=== PROGRAM ===\n"), std::string::npos);
            EXPECT_NE(out.find("for end "), std::string::npos);
            EXPECT_NE(out.find(notice), std::string::npos);
            EXPECT_EQ(err, "");
        }
        remove_dir(dir);
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[1][1], "303 /thread?id=2");
}

TEST(Quiet, StartUpFailureNoticesGoToStandardError)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--quiet"}, "Couldn't load schema\n"},
        {{"--quiet", "--database", "forum.db"}, "Couldn't load schema\n"},
        {{"--quiet", "--database", "missing/forum.db"},
         "Cannot open database 'missing/forum.db': unable to open database file (No such file or "
         "directory)\n"},
    };
    for (const Case &c : cases) {
        std::string dir = make_temp_dir(); /* no schema.sql */
        ForumProcess p = forum_spawn(dir, c.args);
        int status = forum_wait_exit(p, 20);
        if (status == -1000) forum_stop(p);
        EXPECT_EQ(status, 255) << c.err;
        EXPECT_EQ(p.out(), "") << c.err;
        EXPECT_EQ(p.err(), c.err);
        remove_dir(dir);
    }
}

/* A page that fails to render: under --quiet the page and the reason on
** standard error, once for each page and reason, whichever path showed
** the page; without it the console keeps the machine's own output (its
** trace), and standard error stays empty. */
TEST(Quiet, APageThatFailsToRenderIsToldOnceOnStandardError)
{
    struct View {
        const char *path;
        int status;
        const char *body;
    } views[] = {
        {"/nowhere?fail=sum", 500, "Error: Invalid operation on non-numeric value"},
        {"/elsewhere?fail=sum", 500, "Error: Invalid operation on non-numeric value"},
        {"/nowhere?fail=index", 500, "Error: Index out of range"},
        {"/nowhere", 200, "fine"},
        {"/hot", 500, "Couldn't find file 'pages/missing.tesk'"},
        {"/hot", 500, "Couldn't find file 'pages/missing.tesk'"},
        {"/nowhere?fail=index", 500, "Error: Index out of range"},
    };
    const std::string told = "pages/notfound.tesk: Error: Invalid operation on non-numeric value\n"
                             "pages/notfound.tesk: Error: Index out of range\n"
                             "pages/hot.tesk: Couldn't find file 'pages/missing.tesk'\n";
    for (bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "--quiet" : "without options");
        std::string dir = make_shipped_site_dir();
        ASSERT_NE(dir, "");
        write_file(dir + "/pages/notfound.tesk", "let f = $param(\"fail\")\n"
                                                 "if f == \"sum\": print 1 + \"a\"\n"
                                                 "if f == \"index\": print [1][5]\n"
                                                 "print \"fine\"\n");
        write_file(dir + "/pages/hot.tesk", "include \"pages/missing.tesk\"\n");
        ForumProcess p;
        ASSERT_TRUE(forum_start(
            p, dir, quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{}))
            << p.err();
        for (const View &v : views) {
            HttpReply r = forum_get(v.path);
            EXPECT_EQ(r.status, v.status) << v.path;
            EXPECT_EQ(r.body, v.body) << v.path;
        }
        forum_stop(p);
        std::string out = p.out();
        if (quiet) {
            EXPECT_EQ(p.err(), told);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(p.err(), "");
            EXPECT_EQ(out.find("Error"), std::string::npos) << "the machine prints no message";
            EXPECT_NE(out.find("/elsewhere\n=== PROGRAM ===\n"), std::string::npos);
        }
        remove_dir(dir);
    }
}

/* What was told is kept in a table of 64 pages and reasons: one line more
** says it is full, and the failures after it go untold, so a forum whose
** templates keep failing in new ways cannot fill its log or its memory. */
TEST(Quiet, TheFailuresToldAreBounded)
{
    const int kept = 64;
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {"--quiet"})) << p.err();
    std::string told;
    for (int i = 0; i < kept + 6; i++) {
        std::string missing = "pages/missing-" + std::to_string(i) + ".tesk";
        write_file(dir + "/pages/notfound.tesk", "include \"" + missing + "\"\n");
        for (int twice = 0; twice < 2; twice++) {
            HttpReply r = forum_get("/nowhere");
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, "Couldn't find file '" + missing + "'");
        }
        if (i < kept) told += "pages/notfound.tesk: Couldn't find file '" + missing + "'\n";
    }
    told += "forum: 64 different page failures told; new ones go untold until the forum "
            "restarts\n";
    write_file(dir + "/pages/notfound.tesk", "include \"pages/missing-0.tesk\"\n");
    EXPECT_EQ(forum_get("/nowhere").status, 500);
    EXPECT_TRUE(forum_running(p));
    forum_stop(p);
    EXPECT_EQ(p.err(), told);
    remove_dir(dir);
}
