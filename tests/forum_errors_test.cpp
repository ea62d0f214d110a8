/*
** What the forum writes on standard error while it serves: nothing for an
** outcome its routes answer by design (a taken name or address, a wrong
** password, a link that was used), and one line saying what failed, and
** why, for a failure (a statement the database refused, a lock another
** process held too long). The forum runs on a file, so that the test can
** make the database fail beside it as another program would: a trigger
** that refuses a change, or a write lock held through a request.
*/
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "forum_process.h"

static const std::string PASSWORD = "errors-pw-1";

/* Runs sql on the file from a connection of the test's own. */
static bool file_exec(sqlite3 *conn, const std::string &sql)
{
    return sql.empty() || sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

static std::string signup(const std::string &name, const std::string &email)
{
    HttpReply r = forum_post("/api/signup", "username=" + name + "&email=" + email + "&password1=" +
                                                PASSWORD + "&password2=" + PASSWORD);
    EXPECT_EQ(r.status, 303) << name << ": " << r.body;
    return session_cookie_header(r);
}

TEST(Errors, ExpectedOutcomesSayNothingAndFailuresOneLine)
{
    std::string dir = make_shipped_site_dir_with_upgrades();
    ASSERT_NE(dir, "");
    ForumProcess p;
    ASSERT_TRUE(forum_start(
        p, dir, {"--quiet", "--database", "forum.db", "--public-url", "https://forum.example.org"}))
        << p.err();
    std::string ann = signup("ann", "ann%40example.org");
    signup("bob", "bob%40example.org");
    ASSERT_EQ(forum_post("/api/post", "title=First&content=The+first+thread", ann).status, 303);
    sqlite3 *conn = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/forum.db").c_str(), &conn), SQLITE_OK);
    sqlite3_busy_timeout(conn, 5000);

    enum Who { VISITOR, ANN };
    struct Case {
        const char *name;
        Who who;
        std::string path, body;
        std::string before, after; /* SQL on the file around the request */
        bool locked;               /* the file's write lock held through the request */
        int status;
        std::string err; /* what the request adds to standard error */
    } cases[] = {
        {"a taken name", VISITOR, "/api/signup",
         "username=ANN&email=c%40example.org&password1=" + PASSWORD + "&password2=" + PASSWORD, "",
         "", false, 409, ""},
        {"a name that looks like a taken one", VISITOR, "/api/signup",
         "username=%D0%B0nn&email=c%40example.org&password1=" + PASSWORD + "&password2=" + PASSWORD,
         "", "", false, 409, ""},
        {"a taken address at sign-up", VISITOR, "/api/signup",
         "username=carol&email=BOB%40example.org&password1=" + PASSWORD + "&password2=" + PASSWORD,
         "", "", false, 409, ""},
        {"a wrong password", VISITOR, "/api/login", "username=ann&password=not-the-password", "",
         "", false, 404, ""},
        {"a taken address", ANN, "/api/email", "email=bob%40example.org&password=" + PASSWORD, "",
         "", false, 409, ""},
        {"a taken address in other case", ANN, "/api/email",
         "email=Bob%40Example.org&password=" + PASSWORD, "", "", false, 409, ""},
        {"a wrong current password", ANN, "/api/email",
         "email=new%40example.org&password=not-the-password", "", "", false, 403, ""},
        {"a reply to a thread that is not there", ANN, "/api/post", "thread=999&content=Hello", "",
         "", false, 404, ""},
        {"a reset for an address no account has", VISITOR, "/api/forgot",
         "email=nobody%40example.org", "", "", false, 303, ""},
        {"a reset link that is not one", VISITOR, "/api/reset",
         "token=" + std::string(43, 'x') + "&password1=" + PASSWORD + "&password2=" + PASSWORD, "",
         "", false, 410, ""},
        {"a confirmation link that is not one", VISITOR, "/api/confirm-email",
         "token=" + std::string(43, 'x'), "", "", false, 404, ""},
        {"a change the database refuses", ANN, "/api/email",
         "email=new%40example.org&password=" + PASSWORD,
         "CREATE TRIGGER Refuse BEFORE UPDATE OF email ON Users"
         " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
         "DROP TRIGGER Refuse", false, 500,
         "Failed to run \"UPDATE Users SET email = ?1, reset_email = CASE WHEN lower(?2) = "
         "lower(?...\": refused by the test\n"},
        {"a write lock held too long", ANN, "/api/post", "title=Second&content=Held", "", "", true,
         503, "Failed to run \"BEGIN IMMEDIATE\": database is locked\n"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(file_exec(conn, c.before)) << c.name << ": " << sqlite3_errmsg(conn);
        ASSERT_TRUE(!c.locked || file_exec(conn, "BEGIN IMMEDIATE")) << c.name;
        size_t err_before = p.err().size();
        HttpReply r = forum_post(c.path, c.body, c.who == ANN ? ann : "");
        if (c.locked) file_exec(conn, "ROLLBACK");
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(p.err().substr(err_before), c.err) << c.name;
        ASSERT_TRUE(file_exec(conn, c.after)) << c.name << ": " << sqlite3_errmsg(conn);
    }
    sqlite3_close(conn);
    EXPECT_TRUE(forum_running(p));
    forum_stop(p);
    remove_dir(dir);
}
