/* Sign-up, log-in and log-out over HTTP against the real forum binary. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forum_process.h"

// Drives the forum as a separate process and judges its account handling by what comes back over
// HTTP: status, Location, Set-Cookie and body. The ForumAccounts tests share one process and its
// database, so accounts outlive the test that made them and each test signs up names of its own.
// The signup helper creates an account and returns its session cookie value, which logged_in later
// sends back to see whether the session is still alive. ForumSignUpFailure and FourColumnUsers
// each start a process of their own, because they need a different schema.
struct ForumAccounts : testing::Test {
    static ForumProcess forum;

    static void SetUpTestSuite()
    {
        std::string dir = make_temp_dir();
        write_file(dir + "/schema.sql", read_file(FORUM_SOURCE_DIR "/schema.sql"));
        // A fatal assertion returns from the function it stands in, so it can only be used where
        // the return type is void, as here. The process's error output goes into the message to
        // show why the start failed.
        ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
    }
    static void TearDownTestSuite() { forum_stop(forum); }
    // Runs after each test, so a crash is reported against the test that caused it and not against
    // a later one.
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    // The body is sent as given and must already be form-encoded. Extra headers are raw text, and
    // each one must bring its own closing CRLF.
    static HttpReply request(const std::string &method, const std::string &path,
                             const std::string &body = "", const std::string &headers = "")
    {
        return http_exchange(request_text(method, path, body, headers));
    }
    // Name and password go into the form unencoded, so callers pass them encoded, as in
    // "Jane+D%C3%B6e". The result is the value of the session cookie alone, without its name or
    // attributes.
    static std::string signup(const std::string &name, const std::string &pass)
    {
        /* One account per address: each sign-up brings its own. */
        static int accounts = 0;
        // The counter is raised before use, so the first call sends a1%40y, which is a1@y. The
        // domain y keeps these addresses apart from those at x that the tests write out
        // themselves.
        std::string email = "a" + std::to_string(++accounts) + "%40y";
        HttpReply r = request("POST", "/api/signup",
                              "username=" + name + "&email=" + email + "&password1=" + pass +
                                  "&password2=" + pass);
        // Not an ASSERT, since the function returns a string. After a failure it goes on, and the
        // caller works with whatever cookie value the reply gave.
        EXPECT_EQ(r.status, 303) << name;
        return session_cookie_value(r);
    }
    /* Whether the request's cookies name a live session: a logged-in POST to
    ** the log-in route is redirected without reading the (empty) form; a
    ** visitor without a session is refused with 400, for the empty name. */
    static bool logged_in(const std::string &cookie_headers)
    {
        // The empty body also keeps the probe from changing anything it measures: without a
        // session it cannot log anyone in, so no new session appears.
        HttpReply r = request("POST", "/api/login", "", cookie_headers);
        // Some other status must fail here. Returned simply as false, it would satisfy a caller
        // that expects the session to be gone.
        EXPECT_TRUE(r.status == 303 || r.status == 400) << r.status;
        return r.status == 303;
    }
};
ForumProcess ForumAccounts::forum;

TEST_F(ForumAccounts, FormRoutesRefuseOtherMethods)
{
    // The requests carry a live session because /api/post redirects visitors without one. With it,
    // a 405 can only be about the method.
    std::string cookie = signup("methods", "methods-pw");
    for (const char *path : {"/api/login", "/api/signup", "/api/post"}) {
        for (const char *method : {"GET", "PUT", "DELETE"}) {
            HttpReply r = request(method, path, "", "Cookie: sess_id=" + cookie + "\r\n");
            EXPECT_EQ(r.status, 405) << method << " " << path;
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST_F(ForumAccounts, SignUpLogsInAndSetsCookie)
{
    HttpReply r = request("POST", "/api/signup",
                          "username=amy&email=a%40x&password1=amys-pass&password2=amys-pass");
    ASSERT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/index");
    std::string sc = r.header("Set-Cookie");
    // The whole header is compared, so a changed, added or reordered attribute shows up here.
    EXPECT_EQ(sc, "sess_id=" + session_cookie_value(r) + "; Path=/; HttpOnly");
    // atoi stops at the first character that is not a digit, so this looks only at the number that
    // opens the value and wants it above zero.
    EXPECT_GT(atoi(session_cookie_value(r).c_str()), 0);
    EXPECT_TRUE(logged_in("Cookie: sess_id=" + session_cookie_value(r) + "\r\n"));
    EXPECT_EQ(r.body, "");

    /* Taken name: the schema refuses it, and the visitor is told so, in a
    ** line a browser without the page script shows as it is. */
    HttpReply again = request("POST", "/api/signup",
                              "username=amy&email=b%40x&password1=other-pass&password2=other-pass");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.header("Set-Cookie"), "");
    EXPECT_EQ(again.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(again.body,
              "This user name is taken, or looks like one that is. Please choose another.");
    // The password of the refused sign-up must not open amy's account: a 303 here would mean that
    // the second form had replaced her password.
    EXPECT_EQ(request("POST", "/api/login", "username=amy&password=other-pass").status, 404);
    // SQLite words this failure as "UNIQUE constraint failed". A taken name is an ordinary outcome
    // and must not be logged as a database error.
    EXPECT_EQ(forum.err().find("UNIQUE"), std::string::npos) << forum.err();
}

TEST_F(ForumAccounts, MismatchedPasswordsCreateNothing)
{
    HttpReply r = request("POST", "/api/signup",
                          "username=bob&email=b%40x&password1=password-one&password2=password-two");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Set-Cookie"), "");
    // password-one is long enough to pass the log-in rules, so the answer is 404 for no match, not
    // 400. Had the account been stored with the first of the two passwords, this would be 303.
    EXPECT_EQ(request("POST", "/api/login", "username=bob&password=password-one").status, 404);
}

TEST_F(ForumAccounts, LogInOutcomes)
{
    signup("carol", "s3cret-pw");
    // The bodies are sent exactly as written. 303 means logged in, 404 a well-formed form that
    // matches no account, and 400 a form that is malformed or breaks a rule. In the last row %6F
    // decodes to "o", which makes the name carol again.
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {"username=carol&password=s3cret-pw", 303},
        {"username=%20carol%20&password=s3cret-pw", 303}, /* encoded blanks at the edges go */
        {"username=+carol+&password=s3cret-pw", 303},
        {"username=carol&password=+s3cret-pw", 404}, /* a password is taken as typed */
        {"username=CAROL&password=s3cret-pw", 303},
        {"?username=carol&password=s3cret-pw", 303},
        {"password=s3cret-pw&username=carol", 303},
        {"username=carol&password=wrong-password", 404},
        {"username=carol&password=S3CRET-PW", 404},
        {"username=nobody&password=s3cret-pw", 404},
        {"username&password=s3cret-pw", 400},
        {"username=carol&password=s3cret", 400}, /* too short to be anyone's */
        {"username=carol&password=s3cret-pw%", 400},
        {"username=car%6Fl&password=s3cret-pw", 303},
    };
    for (const Case &c : cases) {
        HttpReply r = request("POST", "/api/login", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, "") << c.body;
        if (c.status == 303) {
            EXPECT_EQ(r.header("Location"), "/index");
            // The redirect alone does not show that a session exists, so the cookie just handed
            // out is tried as well.
            EXPECT_TRUE(logged_in("Cookie: sess_id=" + session_cookie_value(r) + "\r\n")) << c.body;
        }
    }
    /* The query string is not part of the path. */
    EXPECT_EQ(request("POST", "/api/login?next=/hot", "username=carol&password=s3cret-pw").status,
              303);
}

TEST_F(ForumAccounts, LoggedInLogInIsRedirectedWithoutNewSession)
{
    std::string cookie = signup("dave", "daves-pass");
    // This form would be refused on its own merits, as the password is wrong and, at five
    // characters, too short. The 303 can therefore only come from the session in the cookie.
    HttpReply r = request("POST", "/api/login", "username=dave&password=wrong",
                          "Cookie: sess_id=" + cookie + "\r\n");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/index");
    EXPECT_EQ(r.header("Set-Cookie"), "");
    HttpReply s = request("POST", "/api/signup",
                          "username=dave2&email=e%40x&password1=dave2-pass&password2=dave2-pass",
                          "Cookie: sess_id=" + cookie + "\r\n");
    EXPECT_EQ(s.status, 303);
    EXPECT_EQ(s.header("Set-Cookie"), "");
    // The sign-up above was answered with 303, just as a successful one is. Only this log-in shows
    // that dave2 was never created.
    EXPECT_EQ(request("POST", "/api/login", "username=dave2&password=dave2-pass").status, 404);
}

TEST_F(ForumAccounts, LogOutEndsOnlyThatSession)
{
    // Logging out without a session is no error: the reply still empties the cookie and redirects.
    HttpReply anon = request("GET", "/api/logout");
    EXPECT_EQ(anon.status, 303);
    EXPECT_EQ(anon.header("Set-Cookie"), "sess_id=; Path=/; HttpOnly");
    EXPECT_EQ(anon.header("Location"), "/index");

    std::string first = signup("erin", "erins-pass");
    // Sent without a cookie, so it opens a second session for erin; with the first cookie it would
    // only be redirected.
    HttpReply second_login = request("POST", "/api/login", "username=erin&password=erins-pass");
    ASSERT_EQ(second_login.status, 303);
    std::string second = session_cookie_value(second_login);
    EXPECT_NE(first, second);

    HttpReply out = request("POST", "/api/logout", "", "Cookie: sess_id=" + first + "\r\n");
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("Set-Cookie"), "sess_id=; Path=/; HttpOnly");
    // The old value is sent again on purpose: the session must be gone on the server, not merely
    // emptied in the browser's cookie.
    EXPECT_FALSE(logged_in("Cookie: sess_id=" + first + "\r\n"));
    EXPECT_TRUE(logged_in("Cookie: sess_id=" + second + "\r\n"));
}

/* Where the cookie may stand among the request's cookies; its value must
** be exactly the one handed out (forum_sessions_test forges the rest). */
TEST_F(ForumAccounts, CookieForms)
{
    std::string id = signup("frank", "franks-pass");
    // A blank before "=" makes a different cookie name, while the header's own name may be in
    // either case. Leading zeros leave the number the same but not the text, so that row is
    // refused. The substr row sends only what stands before the first dot.
    struct Case {
        std::string headers;
        bool in;
    } cases[] = {
        {"Cookie: a=1; sess_id=" + id + "\r\n", true},
        {"Cookie: sess_id =" + id + "\r\n", false},
        {"Cookie: sess_id=00" + id + "\r\n", false},
        {"Cookie: sess_id=" + id + "abc\r\n", false},
        {"cookie: sess_id=" + id + "\r\n", true},
        {"Cookie: sess_id=" + id.substr(0, id.find('.')) + "\r\n", false},
        {"Cookie: a=1\r\nCookie: sess_id=" + id + "\r\n", true},
        {"Cookie: theme=dark\r\n", false},
    };
    for (const Case &c : cases) EXPECT_EQ(logged_in(c.headers), c.in) << c.headers;
}

TEST_F(ForumAccounts, EncodedNamesComeBackDecoded)
{
    /* "Jane Döe" as a browser sends it, and the same name encoded otherwise. */
    std::string cookie = signup("Jane+D%C3%B6e", "password%26more");
    EXPECT_FALSE(cookie.empty());
    HttpReply r =
        request("POST", "/api/login", "username=Jane%20D%c3%b6e&password=password%26more");
    EXPECT_EQ(r.status, 303);
    // The bare "&" ends the field, so the password arrives as "password". Its eight characters
    // satisfy the length rule, hence 404 for a wrong password and not 400.
    EXPECT_EQ(request("POST", "/api/login", "username=Jane+D%C3%B6e&password=password&more").status,
              404);
    // "zz" are not hexadecimal digits, so the escape cannot be decoded and the form is refused as
    // a whole.
    EXPECT_EQ(request("POST", "/api/signup",
                      "username=bad%zz&email=e%40x&password1=password&password2=password")
                  .status,
              400);
}

TEST_F(ForumAccounts, PostRouteNeedsSession)
{
    HttpReply r = request("POST", "/api/post", "title=t&content=c");
    EXPECT_EQ(r.status, 303);
    // A post that succeeds is answered with 303 too, so only the target tells the two apart.
    EXPECT_EQ(r.header("Location"), "/login");
}

TEST_F(ForumAccounts, NamesAreUniqueWithoutRegardToCase)
{
    std::string cookie = signup("alice", "alices-pass");
    HttpReply taken =
        request("POST", "/api/signup",
                "username=ALICE&email=other%40x&password1=another-pass&password2=another-pass");
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.header("Set-Cookie"), "");
    for (const char *name : {"ALICE", "alice", "Alice"}) {
        // The refused sign-up's password must fail under each spelling, which shows that it
        // neither made a second account nor changed alice's.
        EXPECT_EQ(request("POST", "/api/login",
                          std::string("username=") + name + "&password=another-pass")
                      .status,
                  404)
            << name;
        HttpReply in = request("POST", "/api/login",
                               std::string("username=") + name + "&password=alices-pass");
        EXPECT_EQ(in.status, 303) << name;
        EXPECT_TRUE(logged_in("Cookie: sess_id=" + session_cookie_value(in) + "\r\n")) << name;
    }
    /* Beyond ASCII, log-in keeps to SQLite's NOCASE, but a name whose
    ** letters differ from another's only in case looks like it: taken. */
    signup("%C3%84rger", "aerger-pass");
    EXPECT_EQ(request("POST", "/api/signup",
                      "username=%C3%A4rger&email=a%40x&password1=aerger-pass&password2=aerger-pass")
                  .status,
              409);
}

/* Each field that breaks its rule: a bare 400, and no account. */
TEST_F(ForumAccounts, SignUpAndLogInApplyTheRules)
{
    // Each row breaks one rule and keeps the other fields valid, so the 400 has one cause. Sign-up
    // refuses blanks at a name's edges, whereas log-in drops them. %C2%A0 is a no-break space, %07
    // a control character, and %FF cannot occur in UTF-8. The lengths lie one past the limits: 33
    // characters for a name, 7 and 1025 for a password.
    struct Case {
        std::string name, email, pass;
    } cases[] = {
        {"+spaced", "s%40x", "password"},
        {"spaced+", "s%40x", "password"},
        {"%C2%A0nbsp", "s%40x", "password"},
        {"ctl%07name", "s%40x", "password"},
        {"bad%FFutf8", "s%40x", "password"},
        {std::string(33, 'n'), "s%40x", "password"},
        {"", "s%40x", "password"},
        {"+++", "s%40x", "password"},
        {"noemail", "", "password"},
        {"twoats", "a%40b%40c", "password"},
        {"spacemail", "a+b%40c", "password"},
        {"shortpass", "s%40x", "1234567"},
        {"longpass", "s%40x", std::string(1025, 'p')},
    };
    for (const Case &c : cases) {
        HttpReply r = request("POST", "/api/signup",
                              "username=" + c.name + "&email=" + c.email + "&password1=" + c.pass +
                                  "&password2=" + c.pass);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(r.header("Set-Cookie"), "") << c.name;
        int login =
            request("POST", "/api/login", "username=" + c.name + "&password=" + c.pass).status;
        // Either answer means no account. "+spaced" loses its blank at log-in and is merely
        // unknown, 404, while the password "1234567" breaks a log-in rule as well, 400.
        EXPECT_TRUE(login == 404 || login == 400) << c.name << ": " << login;
    }
    /* The longest name and password that the rules allow. */
    std::string name32 = "%C3%A9" + std::string(31, 'n'), pass1024(1024, 'p');
    // The name is one "é" and 31 letters: 32 characters but 33 bytes in UTF-8. It passes where 33
    // plain letters were refused, so the limit counts characters.
    EXPECT_FALSE(signup(name32, pass1024).empty());
    EXPECT_EQ(request("POST", "/api/login", "username=" + name32 + "&password=" + pass1024).status,
              303);
}

/* An account's 17th session ends its least recently used one; a request
** that finds a session counts as a use. */
TEST_F(ForumAccounts, SeventeenthLogInEndsTheAccountsOwnOldest)
{
    // Opened before busy's sessions and not used until the end, so a limit counted across accounts
    // would end this one first.
    std::string bystander = signup("bystander", "bystander-pw");
    std::vector<std::string> own = {signup("busy", "busy-pass")};
    // The sign-up gave the first session and these 15 log-ins bring the account to 16, the most it
    // may hold, so nothing has been ended yet.
    for (int i = 1; i < 16; i++)
        own.push_back(session_cookie_value(
            request("POST", "/api/login", "username=busy&password=busy-pass")));
    EXPECT_TRUE(logged_in("Cookie: sess_id=" + own[0] + "\r\n")); /* own[1] is now the oldest */
    HttpReply r = request("POST", "/api/login", "username=busy&password=busy-pass");
    ASSERT_EQ(r.status, 303);
    own.push_back(session_cookie_value(r));
    // Of the 17 sessions only own[1] may be gone. Had the probe of own[0] not counted as a use,
    // own[0] would be missing instead.
    for (size_t i = 0; i < own.size(); i++)
        EXPECT_EQ(logged_in("Cookie: sess_id=" + own[i] + "\r\n"), i != 1) << i;
    EXPECT_TRUE(logged_in("Cookie: sess_id=" + bystander + "\r\n"));
}

/* A sign-up whose transaction cannot commit: the schema defers a foreign
** key that the names "doomed..." break, so the row is inserted and only
** the commit fails. */
struct ForumSignUpFailure : testing::Test {
    static ForumProcess forum;
    static void SetUpTestSuite()
    {
        std::string dir = make_temp_dir();
        write_file(
            dir + "/schema.sql",
            read_file(FORUM_SOURCE_DIR "/schema.sql") +
                "PRAGMA foreign_keys = ON;\n"
                "CREATE TABLE Teams (id INTEGER PRIMARY KEY);\n"
                "ALTER TABLE Users ADD COLUMN team INTEGER REFERENCES Teams(id) DEFERRABLE "
                "INITIALLY DEFERRED;\n"
                "CREATE TRIGGER doomed AFTER INSERT ON Users WHEN NEW.username LIKE 'doomed%'\n"
                "BEGIN UPDATE Users SET team = 99 WHERE id = NEW.id; END;\n");
        ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
    }
    static void TearDownTestSuite() { forum_stop(forum); }
};
ForumProcess ForumSignUpFailure::forum;

TEST_F(ForumSignUpFailure, LeavesNoAccountAndNoSession)
{
    // The sign-ups share the address d@x, so a row left behind by a failed one would still hold it
    // when survivor signs up.
    auto signup = [](const std::string &name) {
        return forum_post("/api/signup", "username=" + name +
                                             "&email=d%40x&password1=password&password2=password");
    };
    // The second round repeats the same name: a row surviving the first would turn its 500 into a
    // 409.
    for (int round = 0; round < 2; round++) {
        HttpReply r = signup("doomed");
        EXPECT_EQ(r.status, 500) << round; /* not 409: the name was never taken */
        EXPECT_EQ(r.header("Set-Cookie"), "");
        EXPECT_EQ(forum_post("/api/login", "username=doomed&password=password").status, 404);
    }
    // Ties the 500 to the deferred key, so that an unrelated failure cannot pass for it.
    EXPECT_NE(forum.err().find("FOREIGN KEY constraint failed"), std::string::npos) << forum.err();
    /* The failed transaction is over: the next sign-up is committed. */
    HttpReply ok = signup("survivor");
    ASSERT_EQ(ok.status, 303) << forum.err();
    // Cuts the header at its first semicolon: "sess_id=X; Path=/; HttpOnly" becomes "sess_id=X",
    // the form in which a browser returns it.
    std::string cookie =
        "Cookie: " + ok.header("Set-Cookie").substr(0, ok.header("Set-Cookie").find(';')) + "\r\n";
    EXPECT_EQ(forum_post("/api/post", "title=still&content=writable", cookie).status, 303);
    EXPECT_EQ(forum_post("/api/login", "username=survivor&password=password").status, 303);
    // This fixture has no TearDown that checks the process after each test, so the test does it
    // itself.
    EXPECT_TRUE(forum_running(forum));
}

/* A schema whose Users has only id, username, email and password: every
** account is a member in good standing, and nobody is a moderator. */
TEST(FourColumnUsers, LogInPostChangeAndLogOut)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/schema.sql",
               FORUM_SCHEMA_VERSION_1 +
                   "ALTER TABLE Threads ADD COLUMN edited INTEGER;\n"
                   "ALTER TABLE Replies ADD COLUMN edited INTEGER;\n"
                   "ALTER TABLE Replies ADD COLUMN deleted INTEGER NOT NULL "
                   "DEFAULT 0;\n"
                   /* replies and edits read a thread's lock; a
                                        ** deletion closes the post's reports */
                   "ALTER TABLE Threads ADD COLUMN locked INTEGER NOT NULL "
                   "DEFAULT 0;\n"
                   "CREATE TABLE Reports (id INTEGER PRIMARY KEY, thread, reply,"
                   " author, reporter, reason, created, closed, closed_by);\n"
                   "CREATE TABLE ModerationLog (id INTEGER PRIMARY KEY, actor,"
                   " action, thread, reply, member, created);\n");
    ForumProcess forum;
    ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
    auto cookie = [](const HttpReply &r) {
        std::string sc = r.header("Set-Cookie");
        return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    };
    // Both accounts are signed up with the one address x@y, and under this schema both are
    // expected to succeed.
    const std::string form = "&email=x%40y&password1=password&password2=password";
    ASSERT_EQ(forum_post("/api/signup", "username=ann" + form).status, 303) << forum.err();
    HttpReply bob_in = forum_post("/api/signup", "username=bob" + form);
    ASSERT_EQ(bob_in.status, 303);
    std::string bob = cookie(bob_in);

    // The cookie from ann's sign-up is not used. Her session comes from a log-in, so that route
    // too has to work with the four columns.
    HttpReply in = forum_post("/api/login", "username=ann&password=password");
    ASSERT_EQ(in.status, 303) << forum.err();
    std::string ann = cookie(in);
    HttpReply thread = forum_post("/api/post", "title=Plain&content=Four+columns", ann);
    ASSERT_EQ(thread.status, 303) << forum.err();
    // The database is new, so the first thread and the first reply both get id 1. The request
    // bodies below rely on these numbers.
    EXPECT_EQ(thread.header("Location"), "/thread?id=1");
    HttpReply reply = forum_post("/api/post", "thread=1&content=A+reply", ann);
    ASSERT_EQ(reply.status, 303);
    EXPECT_EQ(reply.header("Location"), "/thread?id=1&page=1#reply-1");

    /* Nobody is a moderator: bob changes nothing of ann's. */
    struct Case {
        std::string body;
        const std::string *actor;
        int status;
    } cases[] = {
        {"edit_reply=1&content=Taken+over", &bob, 403},
        {"delete_thread=1", &bob, 403},
        {"suspend_user=1", &bob, 403},
        {"edit_reply=1&content=Edited", &ann, 303},
        {"delete_reply=1", &ann, 303},
    };
    for (const Case &c : cases)
        EXPECT_EQ(forum_post("/api/post", c.body, *c.actor).status, c.status) << c.body;

    EXPECT_EQ(forum_post("/api/logout", "", ann).status, 303);
    HttpReply after = forum_post("/api/post", "title=Late&content=Logged+out", ann);
    EXPECT_EQ(after.status, 303);
    // The cookie of the ended session is treated like none at all. The status matches that of a
    // successful post, so the target decides.
    EXPECT_EQ(after.header("Location"), "/login");
    // SQLite reports "no such column" when a statement names a column the table lacks, so this
    // catches a query that expects more of Users than the four.
    EXPECT_EQ(forum.err().find("no such column"), std::string::npos) << forum.err();
    EXPECT_TRUE(forum_running(forum));
    // The process is local to this test, so no suite teardown stops it. It is stopped before the
    // directory it was started with is removed.
    forum_stop(forum);
    remove_dir(dir);
}
