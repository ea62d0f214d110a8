/*
** Refused forms as a browser and as every other client sees them, against
** the real forum binary on a database file with password reset on. A
** request whose Accept names text/html (a browser's form) is answered
** with the refusal's status and the forum's page: the header, the message
** in a role="alert" line, the form again with what was typed (escaped)
** but passwords and tokens; the same request with Accept "*" "/" "*",
** with no Accept, or with text/html at weight 0 gets the bare answer,
** the same bytes all three ways. One table row per refusal of each form
** route; the host calls that build those pages have a test of their own.
*/
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "forum/tokens.h"
#include "forum_process.h"

static const std::string PASSWORD = "correct-horse-7";
/* U+202E RIGHT-TO-LEFT OVERRIDE, which no name or title may hold. */
static const std::string RLO = "\xE2\x80\xAE";
/* Every password a case types holds this, and no page may show it. */
static const std::string SECRET = "SECRETP";
/* Typed markup, sent encoded, and as a page must show it. */
static const std::string MARKUP = "%3Cb%3EBold%3C%2Fb%3E+%26+%22q%22+%27a%27";
static const std::string MARKUP_SHOWN = "&lt;b&gt;Bold&lt;/b&gt; &amp; &quot;q&quot; &#39;a&#39;";

static const char BROWSER[] =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";

static std::string rows_of(sqlite3 *conn, const std::string &sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(conn) << ": " << sql;
        return "";
    }
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        out += text ? (const char *)text : "";
    }
    sqlite3_finalize(stmt);
    return out;
}

/* Each occurrence of from in text replaced by to. */
static std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

enum Who { VISITOR, MEMBER, SUSPENDED };

/* Where a page is shown: the form's own page, or the refusal page. */
static const char LOGIN_PAGE[] = "<h1>Log in</h1>";
static const char SIGNUP_PAGE[] = "<h1>Sign up</h1>";
static const char SETTINGS_PAGE[] = "<h1>Settings</h1>";
static const char INDEX_PAGE[] = "<h1>Newest threads</h1>";
static const char REFUSED_PAGE[] = "<h1>Not done</h1>";

static std::vector<std::string> texts(std::initializer_list<std::string> list)
{
    return std::vector<std::string>(list);
}
static const std::vector<std::string> NOTHING;

struct RefusalCase {
    const char *what;
    Who who;
    const char *method;
    const char *path;
    std::string body;
    std::string headers;
    int status;
    std::vector<std::string> shows; /* on the page: its heading, the form, the typed text */
    std::string message;            /* in the page's role="alert" line; "" for none */
    bool says;                      /* the bare answer is the message as text */
    std::vector<std::string> hides; /* never on the page */
};

struct Refusals : testing::Test {
    static std::string dir;
    static ForumProcess forum;
    static sqlite3 *file;
    static std::string member, suspended;
    /* The member's thread of 22 replies, its 21st (page 2, by another
    ** member) and 22nd (page 2, the member's own); a locked thread of the
    ** other member; an open reset link's token for the member. */
    static std::string thread, others_reply, own_reply, locked, token;

    static void SetUpTestSuite()
    {
        dir = make_shipped_site_dir_with_upgrades();
        ASSERT_NE(dir, "");
        ASSERT_TRUE(forum_start(forum, dir,
                                {"--database", "forum.db", "--public-url", "http://forum.example"}))
            << forum.err();
        ASSERT_EQ(sqlite3_open((dir + "/forum.db").c_str(), &file), SQLITE_OK);
        sqlite3_busy_timeout(file, 5000);
        member = signup("alice");
        std::string other = signup("bob");
        suspended = signup("susp");
        exec("UPDATE Users SET suspended = 1 WHERE username = 'susp'");
        thread = start(member, "Tabs");
        for (int i = 0; i < 20; i++) reply(member, thread, "Reply");
        others_reply = reply(other, thread, "Other");
        own_reply = reply(member, thread, "Own");
        locked = start(other, "Closed");
        exec("UPDATE Threads SET locked = 1 WHERE id = " + locked);
        MailToken t;
        token_new(&t);
        token = t.text;
        sqlite3_stmt *stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(file,
                                     "INSERT INTO MailTokens (user_id, purpose, hash, address, "
                                     "created) SELECT id, 'reset', ?, email, "
                                     "CAST(strftime('%s', 'now') AS INTEGER) FROM Users "
                                     "WHERE username = 'alice'",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_blob(stmt, 1, t.hash, sizeof t.hash, SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }
    static void TearDownTestSuite()
    {
        sqlite3_close(file);
        forum_stop(forum);
        remove_dir(dir);
    }
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    static void exec(const std::string &sql)
    {
        EXPECT_EQ(sqlite3_exec(file, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    static std::string signup(const std::string &name)
    {
        HttpReply r = forum_post("/api/signup", "username=" + name + "&email=" + name +
                                                    "%40example.org&password1=" + PASSWORD +
                                                    "&password2=" + PASSWORD);
        EXPECT_EQ(r.status, 303) << name;
        return session_cookie_header(r);
    }
    static std::string start(const std::string &cookie, const std::string &title)
    {
        HttpReply r = forum_post("/api/post", "title=" + title + "&content=Opening", cookie);
        EXPECT_EQ(r.status, 303) << title;
        return std::to_string(atoi(r.header("Location").c_str() + 11));
    }
    static std::string reply(const std::string &cookie, const std::string &to,
                             const std::string &text)
    {
        EXPECT_EQ(forum_post("/api/post", "thread=" + to + "&content=" + text, cookie).status, 303);
        return rows_of(file, "SELECT max(id) FROM Replies");
    }
    /* The text with the setup's numbers and token in place of {T}, {BR},
    ** {AR}, {L} and {TOKEN}. */
    static std::string filled(std::string text)
    {
        text = replaced(text, "{TOKEN}", token);
        text = replaced(text, "{BR}", others_reply);
        text = replaced(text, "{AR}", own_reply);
        text = replaced(text, "{L}", locked);
        return replaced(text, "{T}", thread);
    }
    static HttpReply ask(const RefusalCase &c, const std::string &accept)
    {
        std::string cookie = c.who == MEMBER ? member : c.who == SUSPENDED ? suspended : "";
        return http_exchange(request_text(c.method, filled(c.path), filled(c.body),
                                          accept + cookie + filled(c.headers)));
    }
};
std::string Refusals::dir;
ForumProcess Refusals::forum;
sqlite3 *Refusals::file;
std::string Refusals::member, Refusals::suspended, Refusals::thread, Refusals::others_reply,
    Refusals::own_reply, Refusals::locked, Refusals::token;

static const std::string FIELD_WORDS =
    "The forum did not accept one of the fields. Please check them.";
static const std::string REFUSED_WORDS =
    "The forum refused this. Your account may be suspended, or this is not yours to change.";
static const std::string WRONG_LOGIN = "Wrong user name or password.";
static const std::string DIFFER = "Password again: the two passwords differ.";
static const std::string SHORT = "Password: 8 to 1024 bytes.";
static const std::string NO_TEXT = "Text: please write something.";
static const std::string LONG_TEXT =
    "Text: at most 3000 characters, no control characters but tabs and line breaks.";
static const std::string WRONG_PASSWORD = "The current password is wrong.";
static const std::string NAME_TAKEN =
    "This user name is taken, or looks like one that is. Please choose another.";
static const std::string EMAIL_TAKEN = "This e-mail address already has an account.";
static const std::string TOO_LONG = "%3Cb%3EBold%3C%2Fb%3E+%26+" + std::string(3000, 'a');
static const std::string TOO_LONG_SHOWN = "&lt;b&gt;Bold&lt;/b&gt; &amp; aaaaaaaaaa";
static const std::string FORMATTED = std::string(2000, '>') + "+x";
static const std::string OVERFORMATTED =
    "This text's formatting would make more than 18432 bytes of HTML (deep quotes, long lists or "
    "big tables). Please simplify it.\n";
static const std::string PASSWORDS = "&password1=" + SECRET + "W1&password2=" + SECRET + "W2";
static const std::string ON_THE_THREAD = "Referer: http://127.0.0.1/thread?id={T}&page=2#x\r\n";

static const RefusalCase CASES[] = {
    /* Log-in: the name kept, and where to go after it. */
    {"log-in, a malformed field", VISITOR, "POST", "/api/login", "username=%&password=" + SECRET,
     "", 400, texts({LOGIN_PAGE}), FIELD_WORDS, false, NOTHING},
    {"log-in, a wrong password", VISITOR, "POST", "/api/login",
     "username=alice&password=" + SECRET + "x&next=%2Fthread%3Fid%3D{T}", "", 404,
     texts({LOGIN_PAGE, "value=\"alice\"", "name=\"next\" value=\"/thread?id={T}\""}), WRONG_LOGIN,
     false, NOTHING},
    {"log-in, a name no account can have", VISITOR, "POST", "/api/login",
     "username=" + std::string(33, 'n') + "&password=" + SECRET + "x", "", 400,
     texts({LOGIN_PAGE, "value=\"" + std::string(33, 'n') + "\""}), WRONG_LOGIN, false, NOTHING},
    {"log-in, a suspended account", VISITOR, "POST", "/api/login",
     "username=susp&password=" + PASSWORD, "", 403, texts({LOGIN_PAGE, "value=\"susp\""}),
     "This account may not log in.", false, texts({PASSWORD})},
    /* Sign-up: each rule, the name and address kept. */
    {"sign-up, U+202E in the name", VISITOR, "POST", "/api/signup",
     "username=a%E2%80%AEb&email=new%40example.org" + PASSWORDS, "", 400,
     texts({SIGNUP_PAGE, "value=\"a" + RLO + "b\"", "value=\"new@example.org\""}),
     "User name: 1 to 32 characters, no spaces at its start or end, nothing invisible or "
     "direction-changing.",
     false, NOTHING},
    {"sign-up, an address without @", VISITOR, "POST", "/api/signup",
     "username=newbie&email=" + MARKUP + PASSWORDS, "", 400,
     texts({SIGNUP_PAGE, "value=\"newbie\"", "value=\"" + MARKUP_SHOWN + "\""}),
     "E-mail: one @ with something before and after it, no spaces or control characters, at "
     "most 254 bytes.",
     false, NOTHING},
    {"sign-up, a short password", VISITOR, "POST", "/api/signup",
     "username=newbie&email=new%40example.org&password1=" + SECRET + "&password2=" + SECRET, "",
     400, texts({SIGNUP_PAGE, "value=\"newbie\""}), SHORT, false, NOTHING},
    {"sign-up, passwords that differ", VISITOR, "POST", "/api/signup",
     "username=" + MARKUP + "&email=new%40example.org&next=%2Fhot" + PASSWORDS, "", 400,
     texts({SIGNUP_PAGE, "value=\"" + MARKUP_SHOWN + "\"", "name=\"next\" value=\"/hot\""}), DIFFER,
     false, NOTHING},
    {"sign-up, a taken name", VISITOR, "POST", "/api/signup",
     "username=ALICE&email=new%40example.org&password1=" + SECRET + "W1&password2=" + SECRET + "W1",
     "", 409, texts({SIGNUP_PAGE, "value=\"ALICE\""}), NAME_TAKEN, true, NOTHING},
    {"sign-up, a taken address", VISITOR, "POST", "/api/signup",
     "username=newbie&email=Alice%40example.org&password1=" + SECRET + "W1&password2=" + SECRET +
         "W1",
     "", 409, texts({SIGNUP_PAGE, "value=\"Alice@example.org\""}), EMAIL_TAKEN, true, NOTHING},
    /* A new thread on the newest threads' form. */
    {"new thread, a blank title", MEMBER, "POST", "/api/post", "title=+++&content=" + MARKUP, "",
     400, texts({INDEX_PAGE, "value=\"   \"", MARKUP_SHOWN + "</textarea>"}),
     "Title: please give the thread a title.", false, NOTHING},
    {"new thread, U+202E in the title", MEMBER, "POST", "/api/post",
     "title=Evil%E2%80%AEtitle&content=x", "", 400,
     texts({INDEX_PAGE, "value=\"Evil" + RLO + "title\""}),
     "Title: at most 200 characters, no control or direction-changing characters.", false, NOTHING},
    {"new thread, a blank post", MEMBER, "POST", "/api/post",
     "title=" + MARKUP + "&content=+%0D%0A+", "", 400,
     texts({INDEX_PAGE, "value=\"" + MARKUP_SHOWN + "\""}), NO_TEXT, false, NOTHING},
    {"new thread, formatting past its bound", MEMBER, "POST", "/api/post",
     "title=Deep&content=" + FORMATTED, "", 422,
     texts({INDEX_PAGE, "value=\"Deep\"", "&gt;&gt;&gt;&gt; x"}), OVERFORMATTED, true, NOTHING},
    {"new thread, a suspended member", SUSPENDED, "POST", "/api/post",
     "title=" + MARKUP + "&content=Kept", "", 403,
     texts({REFUSED_PAGE, "Your title <textarea name=\"title\" readonly>" + MARKUP_SHOWN}),
     REFUSED_WORDS, false, NOTHING},
    /* Replies, edits and reports on the thread page. */
    {"reply, blank", MEMBER, "POST", "/api/post", "thread={T}&content=+", "", 400,
     texts({"id=\"reply-form\"", "name=\"thread\" value=\"{T}\"", "Page 1 of 2"}), NO_TEXT, false,
     NOTHING},
    {"reply, too long", MEMBER, "POST", "/api/post", "thread={T}&content=" + TOO_LONG, "", 400,
     texts({"id=\"reply-form\"", TOO_LONG_SHOWN}), LONG_TEXT, false, NOTHING},
    {"reply, to a locked thread", MEMBER, "POST", "/api/post", "thread={L}&content=" + MARKUP,
     ON_THE_THREAD, 403,
     texts({REFUSED_PAGE, "Your text <textarea name=\"content\" readonly>" + MARKUP_SHOWN,
            "href=\"/thread?id={T}&amp;page=2\""}),
     REFUSED_WORDS, false, NOTHING},
    {"reply, to no thread", MEMBER, "POST", "/api/post", "thread=999999&content=" + MARKUP, "", 404,
     texts({REFUSED_PAGE, MARKUP_SHOWN, "href=\"/index\""}),
     "This thread or post no longer exists.", false, NOTHING},
    {"reply, to a thread number that is none", MEMBER, "POST", "/api/post",
     "thread=abc&content=Lost", "", 404, texts({REFUSED_PAGE, ">Lost</textarea>"}),
     "This thread or post no longer exists.", false, NOTHING},
    {"thread edit, a blank title", MEMBER, "POST", "/api/post",
     "edit_thread={T}&title=&content=" + MARKUP, "", 400,
     texts({"name=\"edit_thread\" value=\"{T}\"",
            "name=\"title\" dir=\"auto\" maxlength=\"400\" required value=\"\"",
            MARKUP_SHOWN + "</textarea>"}),
     "Title: please give the thread a title.", false, NOTHING},
    {"reply edit, too long, on page 2", MEMBER, "POST", "/api/post",
     "edit_reply={AR}&content=" + TOO_LONG, "", 400,
     texts({"name=\"edit_reply\" value=\"{AR}\"", "Page 2 of 2", TOO_LONG_SHOWN}), LONG_TEXT, false,
     NOTHING},
    {"reply edit of another's reply", MEMBER, "POST", "/api/post",
     "edit_reply={BR}&content=" + MARKUP, "", 403, texts({REFUSED_PAGE, MARKUP_SHOWN}),
     REFUSED_WORDS, false, NOTHING},
    {"report, a blank reason", MEMBER, "POST", "/api/post", "report_reply={BR}&reason=+", "", 400,
     texts({"<details open>", "name=\"report_reply\" value=\"{BR}\"", "Page 2 of 2"}),
     "Reason: please say what is wrong, in up to 500 characters, no control characters but tabs "
     "and line breaks.",
     false, NOTHING},
    {"report, too long", MEMBER, "POST", "/api/post",
     "report_thread={L}&reason=" + MARKUP + std::string(500, 'r'), "", 400,
     texts({"<details open>", "name=\"report_thread\" value=\"{L}\"", MARKUP_SHOWN + "rrrr"}),
     "Reason: please say what is wrong, in up to 500 characters, no control characters but tabs "
     "and line breaks.",
     false, NOTHING},
    {"report of one's own post", MEMBER, "POST", "/api/post", "report_reply={AR}&reason=" + MARKUP,
     "", 403,
     texts({REFUSED_PAGE, "Your reason <textarea name=\"reason\" readonly>" + MARKUP_SHOWN}),
     REFUSED_WORDS, false, NOTHING},
    /* Buttons: the refusal page, back to where the form was. */
    {"delete of no reply", MEMBER, "POST", "/api/post", "delete_reply=999999", ON_THE_THREAD, 404,
     texts({REFUSED_PAGE, "href=\"/thread?id={T}&amp;page=2\""}),
     "This thread or post no longer exists.", false, NOTHING},
    {"pin by a member", MEMBER, "POST", "/api/post", "pin_thread={T}&back=%2Fuser%3Fname%3Dalice",
     ON_THE_THREAD, 403, texts({REFUSED_PAGE, "href=\"/user?name=alice\""}), REFUSED_WORDS, false,
     NOTHING},
    {"two actions at once", MEMBER, "POST", "/api/post", "pin_thread={T}&lock_thread={T}", "", 400,
     texts({REFUSED_PAGE}), FIELD_WORDS, false, NOTHING},
    {"preview of nothing", MEMBER, "POST", "/api/preview", "content=", "", 400,
     texts({REFUSED_PAGE}), NO_TEXT, false, NOTHING},
    {"mute without a thread", MEMBER, "POST", "/api/mute", "", "", 400, texts({REFUSED_PAGE}),
     FIELD_WORDS, false, NOTHING},
    {"mute of no thread", MEMBER, "POST", "/api/mute", "mute=999999", "", 404,
     texts({REFUSED_PAGE}), "This thread or post no longer exists.", false, NOTHING},
    {"mute by a suspended member", SUSPENDED, "POST", "/api/mute", "mute={T}", "", 403,
     texts({REFUSED_PAGE}), REFUSED_WORDS, false, NOTHING},
    {"read-all by a suspended member", SUSPENDED, "POST", "/api/read-all", "", "", 403,
     texts({REFUSED_PAGE}), REFUSED_WORDS, false, NOTHING},
    /* Settings: the page again, the message in the form that was sent. */
    {"password, two that differ", MEMBER, "POST", "/api/password",
     "password=" + SECRET + "x" + PASSWORDS, "", 400, texts({SETTINGS_PAGE}), DIFFER, false,
     NOTHING},
    {"password, too short", MEMBER, "POST", "/api/password",
     "password=" + SECRET + "x&password1=" + SECRET + "&password2=" + SECRET, "", 400,
     texts({SETTINGS_PAGE}), SHORT, false, NOTHING},
    {"password, a wrong current one", MEMBER, "POST", "/api/password",
     "password=" + SECRET + "x&password1=" + SECRET + "W1&password2=" + SECRET + "W1", "", 403,
     texts({SETTINGS_PAGE}), WRONG_PASSWORD, true, NOTHING},
    {"password, a suspended member", SUSPENDED, "POST", "/api/password",
     "password=" + PASSWORD + PASSWORDS, "", 403, texts({REFUSED_PAGE}), REFUSED_WORDS, false,
     NOTHING},
    {"address, without @", MEMBER, "POST", "/api/email", "password=" + SECRET + "x&email=" + MARKUP,
     "", 400, texts({SETTINGS_PAGE, "value=\"" + MARKUP_SHOWN + "\""}),
     "E-mail: one @ with something before and after it, no spaces or control characters, at "
     "most 254 bytes.",
     false, NOTHING},
    {"address, a wrong current password", MEMBER, "POST", "/api/email",
     "password=" + SECRET + "x&email=new%40example.org", "", 403,
     texts({SETTINGS_PAGE, "value=\"new@example.org\""}), WRONG_PASSWORD, true, NOTHING},
    {"address, taken", MEMBER, "POST", "/api/email",
     "password=" + PASSWORD + "&email=BOB%40example.org", "", 409,
     texts({SETTINGS_PAGE, "value=\"BOB@example.org\""}), EMAIL_TAKEN, true, texts({PASSWORD})},
    {"log out elsewhere, a suspended member", SUSPENDED, "POST", "/api/sessions/others", "", "",
     403, texts({REFUSED_PAGE}), REFUSED_WORDS, false, NOTHING},
    {"end a session, no number", MEMBER, "POST", "/api/sessions/end", "session=x", "", 400,
     texts({SETTINGS_PAGE}), FIELD_WORDS, false, NOTHING},
    {"leave, not ticked", MEMBER, "POST", "/api/leave", "password=" + SECRET + "x", "", 400,
     texts({SETTINGS_PAGE}), "Please tick \"I want to leave the forum\" to leave it.", false,
     NOTHING},
    {"leave, a wrong password", MEMBER, "POST", "/api/leave",
     "password=" + SECRET + "x&confirm=yes", "", 403, texts({SETTINGS_PAGE}), WRONG_PASSWORD, true,
     NOTHING},
    /* Links sent by mail: the page again for the same token. */
    {"confirmation, a malformed token", VISITOR, "POST", "/api/confirm-email", "token=%", "", 400,
     texts({"<h1>Confirm your e-mail address</h1>"}), FIELD_WORDS, false, NOTHING},
    {"confirmation, no such link", VISITOR, "POST", "/api/confirm-email",
     "token=" + std::string(43, 'A'), "", 404,
     texts({"<h1>Confirm your e-mail address</h1>",
            "name=\"token\" value=\"" + std::string(43, 'A')}),
     "This link has been used, has expired or was replaced by a newer one.", true, NOTHING},
    {"forgotten password, a malformed address", VISITOR, "POST", "/api/forgot", "email=%", "", 400,
     texts({"<h1>Forgot your password?</h1>"}), FIELD_WORDS, false, NOTHING},
    {"reset, passwords that differ", VISITOR, "POST", "/api/reset", "token={TOKEN}" + PASSWORDS, "",
     400, texts({"<h1>Choose a new password</h1>", "name=\"token\" value=\"{TOKEN}\""}), DIFFER,
     false, NOTHING},
    {"reset, a short password", VISITOR, "POST", "/api/reset",
     "token={TOKEN}&password1=" + SECRET + "&password2=" + SECRET, "", 400,
     texts({"name=\"token\" value=\"{TOKEN}\""}), SHORT, false, NOTHING},
    {"reset, a link no longer open", VISITOR, "POST", "/api/reset",
     "token=" + std::string(43, 'B') + "&password1=" + SECRET + "W1&password2=" + SECRET + "W1", "",
     410, texts({"<h1>Choose a new password</h1>", "href=\"/forgot\""}),
     "This link has expired or was already used. Please ask for a new one.", true,
     texts({std::string(43, 'B')})},
    /* Before any route: a form route's address opened as a page, and a ** form another site sent (a visitor's page, without what it carried). */
    {"a form route opened as a page", VISITOR, "GET", "/api/login", "", "", 405,
     texts({REFUSED_PAGE, "href=\"/login\""}), "This address only takes what a form sends.", false,
     NOTHING},
    {"a form sent from another site", MEMBER, "POST", "/api/post", "title=Cross&content=" + MARKUP,
     "Sec-Fetch-Site: cross-site\r\n", 403, texts({REFUSED_PAGE, ">Log in</a>"}),
     "This form was sent from another site, so the forum did not act on it.", false,
     texts({"Logged in as", "Cross", MARKUP_SHOWN})},
};

TEST_F(Refusals, ABrowserSeesTheFormsPageAndEveryOtherClientTheBareAnswer)
{
    for (const RefusalCase &c : CASES) {
        SCOPED_TRACE(c.what);
        HttpReply page = ask(c, BROWSER);
        EXPECT_EQ(page.status, c.status);
        EXPECT_EQ(page.header("Content-Type"), "text/html");
        EXPECT_EQ(page.header("Retry-After"), "");
        EXPECT_NE(
            page.body.find("<header class=\"bar\"><a class=\"brand\" href=\"/index\">Forum</a>"),
            std::string::npos)
            << page.body;
        EXPECT_NE(page.body.find("</html>"), std::string::npos);
        for (const std::string &shown : c.shows)
            EXPECT_NE(page.body.find(filled(shown)), std::string::npos) << shown << "\n"
                                                                        << page.body;
        if (!c.message.empty()) {
            EXPECT_NE(page.body.find("role=\"alert\">" + html_escaped(c.message) + "</p>"),
                      std::string::npos)
                << page.body;
        }
        /* Never what was typed unescaped, never a password. */
        EXPECT_EQ(page.body.find("<b>Bold"), std::string::npos);
        EXPECT_EQ(page.body.find(SECRET), std::string::npos);
        for (const std::string &hidden : c.hides)
            EXPECT_EQ(page.body.find(filled(hidden)), std::string::npos) << hidden;

        /* The page script's fetch, an API client, and a client that takes
        ** anything but HTML: the same bare answer. */
        HttpReply any = ask(c, "Accept: */*\r\n");
        HttpReply none = ask(c, "");
        HttpReply no_html = ask(c, "Accept: text/html;q=0, application/json\r\n");
        for (const HttpReply *bare : {&any, &none, &no_html}) {
            EXPECT_EQ(bare->status, c.status);
            EXPECT_EQ(bare->header("Content-Type"), c.says ? "text/plain; charset=utf-8" : "");
            EXPECT_EQ(bare->body, c.says ? c.message : "");
            EXPECT_EQ(bare->head, any.head);
        }
    }
}

/* The host calls of a refusal's page, through a refusal page of its own:
** $refusal() names the refused form only when asked for it, $typed()
** gives its fields as typed but never a password or token, and neither
** gives anything on another page. */
TEST(RefusalHostCalls, TheRefusedFormItsMessageAndItsFields)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    write_file(
        dir + "/pages/refused.tesk",
        "let calls = [$refusal(), $refusal(\"/api/mute\"), $refusal(\"/api/post\"),\n"
        "  $refusal(\"/api/mute\", \"mute\"), $refusal(\"/api/mute\", \"unmute\"),\n"
        "  $refusal(\"/api/mute\", \"mute\", \"x y\"), $refusal(\"/api/mute\", \"mute\", 7),\n"
        "  $refusal(\"/api/mute\", \"n\", 7), $refusal(\"/api/mute\", \"n\", 8),\n"
        "  $typed(\"mute\"), $typed(\"n\"), $typed(\"empty\"), $typed(\"missing\"),\n"
        "  $typed(\"password\"), $typed(\"password2\"), $typed(\"Password\"), $typed(\"token\"),\n"
        "  $typed(\"bad\"), $typed(), $typed(3), $param(\"back\")]\n"
        "for v in calls: print [\"[\", v, \"]\"]\n");
    write_file(dir + "/pages/notfound.tesk",
               "print [\"[\", $refusal(), \"][\", $typed(\"q\"), \"]\"]\n");
    ForumProcess forum;
    ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
    std::string cookie = session_cookie_header(
        forum_post("/api/signup", "username=carol&email=carol%40example.org&password1=" + PASSWORD +
                                      "&password2=" + PASSWORD));
    HttpReply r = forum_post(
        "/api/mute", "mute=x+y&n=7&empty=&password=p1&password2=p2&Password=p3&token=t&bad=%",
        std::string(BROWSER) + cookie + "Referer: http://h/hot\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "[" + FIELD_WORDS + "][" + FIELD_WORDS + "][][" + FIELD_WORDS + "][][" +
                          FIELD_WORDS + "][][" + FIELD_WORDS +
                          "][][x y][7][][][][][][][][][][/hot]");
    /* Another page: nothing was refused. */
    HttpReply other = forum_get("/nowhere?q=1", std::string(BROWSER) + cookie);
    EXPECT_EQ(other.body, "[][]");
    forum_stop(forum);
    remove_dir(dir);
}
