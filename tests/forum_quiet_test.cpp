/* The forum under --quiet: nothing at all on standard output, the failure
** notices that go there by default on standard error instead, and the
** same answers as without the option. */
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
