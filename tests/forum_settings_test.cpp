/*
** A member's settings against the real forum binary: changing the
** password, changing the e-mail address with its confirmation link, the
** sessions list with "Log out everywhere else", and leaving the forum.
** Most cases run on two forum processes sharing one database file, so a
** session made through one process and ended by the other is seen ended
** there; the rows are read from the file with SQLite beside them, as an
** operator with the sqlite3 command would.
*/
#include <gtest/gtest.h>

#include <sodium.h>
#include <sqlite3.h>

#include <string.h>

#include <string>
#include <vector>

#include "forum_process.h"

static const std::string PASSWORD = "settings-pw1";
static const std::string NEW_PASSWORD = "settings-pw2";

/* One forum process on the shipped site. */
struct Site {
    ForumProcess process;
    int port = 0;
};

static std::string site_dir()
{
    std::string dir = make_shipped_site_dir();
    std::string cmd = "cp -r '" FORUM_SOURCE_DIR "/upgrades' '" + dir + "/'";
    return !dir.empty() && system(cmd.c_str()) == 0 ? dir : "";
}

static bool start(Site &site, const std::string &dir, std::vector<std::string> args)
{
    bool started = forum_start(site.process, dir, args);
    site.port = forum_port;
    return started;
}

/* A second forum of this test process. Its port is looked for 50 above
** the first one's range, not right after it: the next port is where the
** test process of the next pid starts looking, and a forum of that test
** could take it between the look and the bind. */
static bool start_second(Site &site, const std::string &dir, std::vector<std::string> args)
{
    int first = 20000 + (int)(getpid() % 10000) + 50;
    int port = first;
    while (port < first + 50 && !loopback_port_free(port)) port++;
    args.push_back("--port");
    args.push_back(std::to_string(port));
    bool started = forum_start(site.process, dir, args, port);
    site.port = forum_port;
    return started;
}

static HttpReply send(const Site &site, const std::string &method, const std::string &path,
                      const std::string &body = "", const std::string &cookie = "")
{
    std::string headers = cookie.empty() ? "" : "Cookie: sess_id=" + cookie + "\r\n";
    return http_exchange(request_text(method, path, body, headers), site.port);
}

static std::string cookie_of(const HttpReply &r)
{
    std::string sc = r.header("Set-Cookie");
    size_t eq = sc.find('='), semi = sc.find(';');
    return eq == std::string::npos ? "" : sc.substr(eq + 1, semi - eq - 1);
}

static std::string signup(const Site &site, const std::string &name, const std::string &email)
{
    HttpReply r = send(site, "POST", "/api/signup",
                       "username=" + name + "&email=" + email + "&password1=" + PASSWORD +
                           "&password2=" + PASSWORD);
    EXPECT_EQ(r.status, 303) << name << ": " << r.body;
    return cookie_of(r);
}

static HttpReply login(const Site &site, const std::string &name, const std::string &pass)
{
    return send(site, "POST", "/api/login", "username=" + name + "&password=" + pass);
}

/* Whether the cookie names a live session: a member asking for the log-in
** page is sent to /index, a visitor gets the page. */
static bool logged_in(const Site &site, const std::string &cookie)
{
    HttpReply r = send(site, "GET", "/login", "", cookie);
    EXPECT_TRUE(r.status == 303 || r.status == 200) << r.status;
    return r.status == 303;
}

/* The rows sql yields on the file, one line each, columns joined by '|'. */
static std::string rows(const std::string &file, const std::string &sql)
{
    sqlite3 *conn = nullptr;
    std::string out;
    if (sqlite3_open(file.c_str(), &conn) != SQLITE_OK) return "(cannot open)";
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(conn) << ": " << sql;
        sqlite3_close(conn);
        return "(failed)";
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); i++) {
            if (i > 0) out += '|';
            const unsigned char *text = sqlite3_column_text(stmt, i);
            out += text ? (const char *)text : "NULL";
        }
        out += '\n';
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return out;
}

static std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

/* The confirmation token of the newest link queued to address. */
static std::string link_token(const std::string &file, const std::string &address)
{
    std::string body = rows(file, "SELECT body FROM Outbox WHERE address = '" + address +
                                      "' AND subject LIKE 'Confirm%' ORDER BY id DESC LIMIT 1");
    size_t at = body.find("/confirm-email?token=");
    if (at == std::string::npos) return "";
    at += strlen("/confirm-email?token=");
    return body.substr(at, 43);
}

struct ForumSettingsOnOneFile : testing::Test {
    static std::string dir, file;
    static Site a, b;

    static void SetUpTestSuite()
    {
        dir = site_dir();
        ASSERT_FALSE(dir.empty());
        file = dir + "/forum.db";
        std::vector<std::string> args = {"--database", file, "--public-url",
                                         "https://forum.example.org"};
        ASSERT_TRUE(start(a, dir, args)) << a.process.err();
        ASSERT_TRUE(start_second(b, dir, args)) << b.process.err();
        signup(a, "holder", "taken%40example.org");
    }
    static void TearDownTestSuite()
    {
        forum_stop(a.process);
        forum_stop(b.process);
        remove_dir(dir);
    }
};
std::string ForumSettingsOnOneFile::dir, ForumSettingsOnOneFile::file;
Site ForumSettingsOnOneFile::a, ForumSettingsOnOneFile::b;

/* One settings request by a fresh account: the session that asks was made
** through process B, another through process A. What the file holds
** afterwards is rows_sql's answer ($U the account's name, $E its sign-up
** address), and which sessions live on is checked on the other process
** of each. */
struct SettingsCase {
    const char *what;
    const char *route;
    const char *body; /* $P the account's password */
    int status;
    const char *said; /* the reason in the answer's body, or "" */
    const char *rows_sql;
    const char *rows_expected;
    bool password_changes;
    bool asker_lives, other_lives;
};

static const SettingsCase settings_cases[] = {
    {"password, wrong current", "/api/password",
     "password=not-the-pw1&password1=settings-pw2&password2=settings-pw2", 403,
     "The current password is wrong.",
     "SELECT count(*) FROM Outbox WHERE address = '$E' AND subject LIKE '%password%'", "0\n", false,
     true, true},
    {"password, new one too short", "/api/password", "password=$P&password1=short&password2=short",
     400, "", "SELECT count(*) FROM Outbox WHERE address = '$E' AND subject LIKE '%password%'",
     "0\n", false, true, true},
    {"password, new ones differ", "/api/password",
     "password=$P&password1=settings-pw2&password2=settings-pw3", 400, "",
     "SELECT count(*) FROM Outbox WHERE address = '$E'", "0\n", false, true, true},
    {"password, changed", "/api/password",
     "password=$P&password1=settings-pw2&password2=settings-pw2", 303, "",
     "SELECT count(*) FROM Outbox WHERE address = '$E' AND subject = 'Your password was changed'",
     "1\n", true, true, false},
    {"e-mail, wrong current", "/api/email", "password=not-the-pw1&email=fresh-$U%40example.org",
     403, "The current password is wrong.",
     "SELECT email, reset_email, (SELECT count(*) FROM MailTokens t WHERE t.user_id = u.id)"
     " FROM Users u WHERE username = '$U'",
     "$E|NULL|0\n", false, true, true},
    {"e-mail, not an address", "/api/email", "password=$P&email=no-at-sign", 400, "",
     "SELECT email, reset_email FROM Users WHERE username = '$U'", "$E|NULL\n", false, true, true},
    {"e-mail, another account's (case aside)", "/api/email",
     "password=$P&email=TAKEN%40example.org", 409, "This e-mail address already has an account.",
     "SELECT email, reset_email FROM Users WHERE username = '$U'", "$E|NULL\n", false, true, true},
    {"e-mail, changed", "/api/email", "password=$P&email=fresh-$U%40example.org", 303, "",
     "SELECT u.email, u.reset_email, t.purpose, t.address, t.ended IS NULL,"
     " (SELECT group_concat(address || ':' || subject, ';') FROM Outbox WHERE address IN"
     " ('$E', 'fresh-$U@example.org'))"
     " FROM Users u JOIN MailTokens t ON t.user_id = u.id WHERE u.username = '$U'",
     "fresh-$U@example.org|$E|address|fresh-$U@example.org|1|$E:Your e-mail address was "
     "changed;fresh-$U@example.org:Confirm your new e-mail address\n",
     false, true, true},
    /* Sign-up takes a '"' in an address; no message can carry one, so no
    ** link is made and resets keep the old address. */
    {"e-mail, one no message can go to", "/api/email", "password=$P&email=a%22b-$U%40example.org",
     303, "",
     "SELECT u.email, u.reset_email, (SELECT count(*) FROM MailTokens t WHERE t.user_id = u.id),"
     " (SELECT group_concat(address || ':' || subject, ';') FROM Outbox WHERE address LIKE"
     " '%$U@%') FROM Users u WHERE username = '$U'",
     "a\"b-$U@example.org|$E|0|$E:Your e-mail address was changed\n", false, true, true},
    {"leave, wrong current", "/api/leave", "password=not-the-pw1&confirm=yes", 403,
     "The current password is wrong.",
     "SELECT departed IS NULL, email FROM Users WHERE username = '$U'", "1|$E\n", false, true,
     true},
    {"leave, not confirmed", "/api/leave", "password=$P", 400, "",
     "SELECT departed IS NULL, email FROM Users WHERE username = '$U'", "1|$E\n", false, true,
     true},
    {"leave, done", "/api/leave", "password=$P&confirm=yes", 303, "",
     "SELECT departed IS NOT NULL, email, reset_email, password, name_key IS NOT NULL,"
     " (SELECT count(*) FROM Sessions s WHERE s.user_id = u.id)"
     " FROM Users u WHERE username = '$U'",
     "1||NULL|!|1|0\n", true, false, false},
};

TEST_F(ForumSettingsOnOneFile, ChangesAndTheirRowsAndSessions)
{
    int n = 0;
    for (const SettingsCase &c : settings_cases) {
        SCOPED_TRACE(c.what);
        std::string name = "case" + std::to_string(++n);
        std::string email = name + "@example.org";
        std::string other = signup(a, name, name + "%40example.org");
        HttpReply in = login(b, name, PASSWORD);
        ASSERT_EQ(in.status, 303);
        std::string asker = cookie_of(in);
        std::string hash_before =
            rows(file, "SELECT password FROM Users WHERE username = '" + name + "'");

        std::string body = replace_all(replace_all(c.body, "$P", PASSWORD), "$U", name);
        HttpReply r = send(b, "POST", c.route, body, asker);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.said[0]) {
            EXPECT_EQ(r.body, c.said);
        }
        if (c.status == 303) {
            EXPECT_EQ(r.header("Location"),
                      std::string(c.route) == "/api/leave" ? "/index" : "/settings");
        }

        std::string sql = replace_all(replace_all(c.rows_sql, "$U", name), "$E", email);
        std::string expected = replace_all(replace_all(c.rows_expected, "$U", name), "$E", email);
        EXPECT_EQ(rows(file, sql), expected);
        bool changed =
            rows(file, "SELECT password FROM Users WHERE username = '" + name + "'") != hash_before;
        EXPECT_EQ(changed, c.password_changes);
        EXPECT_EQ(logged_in(a, asker), c.asker_lives);
        EXPECT_EQ(logged_in(b, other), c.other_lives);
    }
}

/* After a password change only the new password logs in, through either
** process, and the next page shows the notice once. */
TEST_F(ForumSettingsOnOneFile, ANewPasswordLogsInAndTheOldOneNoLonger)
{
    std::string cookie = signup(a, "renewer", "renewer%40example.org");
    EXPECT_EQ(
        send(a, "POST", "/api/password",
             "password=" + PASSWORD + "&password1=" + NEW_PASSWORD + "&password2=" + NEW_PASSWORD,
             cookie)
            .status,
        303);
    EXPECT_EQ(login(b, "renewer", PASSWORD).status, 404);
    EXPECT_EQ(login(b, "renewer", NEW_PASSWORD).status, 303);
    /* The notice is shown once, on the next page. */
    HttpReply page = send(a, "GET", "/settings", "", cookie);
    EXPECT_NE(page.body.find("Your password is changed"), std::string::npos);
    EXPECT_EQ(send(a, "GET", "/settings", "", cookie).body.find("Your password is changed"),
              std::string::npos);
}

/* The link's page changes nothing; only its POST confirms, once; a newer
** change ends an older link; the file never holds a token in the clear. */
TEST_F(ForumSettingsOnOneFile, TheConfirmationLinkIsSingleUseAndNotStoredInClear)
{
    std::string cookie = signup(a, "mover", "mover%40example.org");
    ASSERT_EQ(
        send(a, "POST", "/api/email", "password=" + PASSWORD + "&email=first%40example.org", cookie)
            .status,
        303);
    std::string first = link_token(file, "first@example.org");
    ASSERT_EQ(first.size(), 43u);
    ASSERT_EQ(send(b, "POST", "/api/email", "password=" + PASSWORD + "&email=second%40example.org",
                   cookie)
                  .status,
              303);
    std::string replaced = link_token(file, "second@example.org");
    ASSERT_EQ(replaced.size(), 43u);
    /* The address entered again sends a new link, which ends the one before. */
    ASSERT_EQ(send(a, "POST", "/api/email", "password=" + PASSWORD + "&email=second%40example.org",
                   cookie)
                  .status,
              303);
    std::string second = link_token(file, "second@example.org");
    ASSERT_EQ(second.size(), 43u);
    EXPECT_NE(second, replaced);
    /* The first change's address stays the one resets go to. */
    EXPECT_EQ(rows(file, "SELECT email, reset_email FROM Users WHERE username = 'mover'"),
              "second@example.org|mover@example.org\n");

    HttpReply page = send(b, "GET", "/confirm-email?token=" + second);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("action=\"/api/confirm-email\""), std::string::npos);
    EXPECT_NE(page.body.find("value=\"" + second + "\""), std::string::npos);
    EXPECT_EQ(rows(file, "SELECT reset_email FROM Users WHERE username = 'mover'"),
              "mover@example.org\n");
    EXPECT_EQ(rows(file, "SELECT count(*) FROM MailTokens WHERE ended IS NULL AND address ="
                         " 'second@example.org'"),
              "1\n");

    std::string bytes = read_file(file) + read_file(file + "-wal");
    for (const std::string &token : {first, replaced, second}) {
        unsigned char raw[32];
        size_t len = 0;
        ASSERT_EQ(sodium_base642bin(raw, sizeof raw, token.data(), token.size(), nullptr, &len,
                                    nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  0);
        EXPECT_EQ(bytes.find(std::string((const char *)raw, len)), std::string::npos);
        /* The outbox holds the link's text until it is sent; the tokens
        ** table only the hash. */
        EXPECT_EQ(rows(file, "SELECT count(*) FROM MailTokens WHERE instr(hash, '" + token +
                                 "') OR instr(address, '" + token + "')"),
                  "0\n");
    }

    /* The first link was replaced by the second change, the second's first
    ** link by the one sent again. */
    for (const std::string &token : {first, replaced}) {
        HttpReply stale = send(a, "POST", "/api/confirm-email", "token=" + token);
        EXPECT_EQ(stale.status, 404);
        EXPECT_NE(stale.body.find("This link has been used"), std::string::npos);
    }
    /* Confirmed from a browser without the account's session. */
    HttpReply used = send(a, "POST", "/api/confirm-email", "token=" + second);
    EXPECT_EQ(used.status, 303);
    EXPECT_EQ(used.header("Location"), "/confirm-email?confirmed=1");
    EXPECT_EQ(rows(file, "SELECT reset_email FROM Users WHERE username = 'mover'"), "NULL\n");
    EXPECT_EQ(send(b, "POST", "/api/confirm-email", "token=" + second).status, 404);
    EXPECT_EQ(send(b, "POST", "/api/confirm-email", "token=not-a-token").status, 404);
    EXPECT_EQ(rows(file, "SELECT count(*) FROM MailTokens WHERE ended IS NULL"), "0\n");
}

/* The sessions list shows each session with the current one marked, and
** "Log out everywhere else" ends the others in the other process too. */
TEST_F(ForumSettingsOnOneFile, LogOutEverywhereElse)
{
    std::string here = signup(a, "roamer", "roamer%40example.org");
    std::string there = cookie_of(login(b, "roamer", PASSWORD));
    std::string third = cookie_of(login(a, "roamer", PASSWORD));
    HttpReply page = send(b, "GET", "/settings", "", here);
    ASSERT_EQ(page.status, 200);
    size_t list = page.body.find("Where you are logged in");
    ASSERT_NE(list, std::string::npos);
    std::string listed = page.body.substr(list, page.body.find("</ul>", list) - list);
    int items = 0;
    for (size_t at = listed.find("<li>"); at != std::string::npos; at = listed.find("<li>", at + 1))
        items++;
    EXPECT_EQ(items, 3);
    /* One of them, and only one, is marked. */
    EXPECT_NE(listed.find("this session"), std::string::npos);
    EXPECT_EQ(listed.find("this session"), listed.rfind("this session"));

    HttpReply done = send(b, "POST", "/api/sessions/others", "", here);
    EXPECT_EQ(done.status, 303);
    EXPECT_TRUE(logged_in(a, here));
    EXPECT_FALSE(logged_in(a, there));
    EXPECT_FALSE(logged_in(b, third));
}

/* A member who left: every page that names posts' authors says "deleted
** member" and never the name, the member page says they left, the name
** cannot be taken again, and log-in fails as a wrong password does. */
TEST_F(ForumSettingsOnOneFile, ADepartedMembersPostsStayUnderDeletedMember)
{
    const std::string name = "Zephyrine";
    std::string leaver = signup(a, name, "zephyrine%40example.org");
    std::string other = signup(a, "stayer", "stayer%40example.org");
    HttpReply thread =
        send(a, "POST", "/api/post", "title=Quokka+sightings&content=Seen+a+quokka+today", leaver);
    ASSERT_EQ(thread.status, 303);
    std::string place = thread.header("Location");
    std::string id = place.substr(place.find('=') + 1);
    ASSERT_EQ(
        send(a, "POST", "/api/post", "thread=" + id + "&content=Another+quokka", other).status,
        303);
    ASSERT_EQ(
        send(a, "POST", "/api/post", "thread=" + id + "&content=Last+quokka+word", leaver).status,
        303);
    ASSERT_EQ(
        send(a, "POST", "/api/post", "report_thread=" + id + "&reason=quokka+spam", other).status,
        303);
    std::string user_id = rows(file, "SELECT id FROM Users WHERE username = '" + name + "'");
    user_id.pop_back();
    rows(file, "UPDATE Users SET moderator = 1 WHERE username = 'stayer'");

    ASSERT_EQ(send(b, "POST", "/api/leave", "password=" + PASSWORD + "&confirm=yes", leaver).status,
              303);
    EXPECT_FALSE(logged_in(a, leaver));

    const std::string pages[] = {"/index",
                                 "/hot",
                                 "/thread?id=" + id,
                                 "/search?q=quokka",
                                 "/user?id=" + user_id,
                                 "/user?name=" + name,
                                 "/moderation",
                                 "/moderation?q=Zeph"};
    for (const std::string &path : pages) {
        SCOPED_TRACE(path);
        HttpReply r = send(b, "GET", path, "", other);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.find(name), std::string::npos);
        EXPECT_NE(r.body.find("deleted member"), std::string::npos);
    }
    HttpReply member = send(a, "GET", "/user?id=" + user_id);
    EXPECT_NE(member.body.find("This member has left the forum"), std::string::npos);
    HttpReply quoted = send(a, "GET", "/thread?id=" + id + "&quote=thread", "", other);
    EXPECT_EQ(quoted.body.find(name), std::string::npos);

    /* The posts stay; the name is kept, and log-in answers as for a wrong
    ** password. */
    EXPECT_EQ(rows(file, "SELECT count(*) FROM Replies WHERE author = " + user_id), "1\n");
    HttpReply again = send(a, "POST", "/api/signup",
                           "username=zephyrine&email=new-z%40example.org&password1=" + PASSWORD +
                               "&password2=" + PASSWORD);
    EXPECT_EQ(again.status, 409);
    HttpReply refused = login(a, name, PASSWORD);
    HttpReply wrong = login(a, "stayer", "wrong-password");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.status, wrong.status);
    EXPECT_EQ(refused.body, wrong.body);
    EXPECT_EQ(refused.header("Set-Cookie"), "");
}

/* Visitors are sent to log in, cross-site posts are refused, and without a
** public address no link can be sent: the old address keeps resets and the
** page says why. In memory the sessions come from the forum's own table. */
TEST(ForumSettings, VisitorsAndAForumWithoutLinks)
{
    std::string dir = site_dir();
    Site mem, file_site;
    ASSERT_TRUE(start(mem, dir, {})) << mem.process.err();
    HttpReply page = send(mem, "GET", "/settings");
    EXPECT_EQ(page.status, 303);
    EXPECT_EQ(page.header("Location"), "/login?next=/settings");
    for (const char *route :
         {"/api/password", "/api/email", "/api/sessions/others", "/api/leave"}) {
        HttpReply r = send(mem, "POST", route, "password=x");
        EXPECT_EQ(r.status, 303) << route;
        EXPECT_EQ(r.header("Location"), "/login?next=/settings") << route;
    }

    std::string cookie = signup(mem, "local", "local%40example.org");
    std::string second = cookie_of(login(mem, "local", PASSWORD));
    HttpReply cross = http_exchange(
        request_text("POST", "/api/sessions/others", "",
                     "Cookie: sess_id=" + cookie + "\r\nSec-Fetch-Site: cross-site\r\n"),
        mem.port);
    EXPECT_EQ(cross.status, 403);
    EXPECT_TRUE(logged_in(mem, second));
    HttpReply mine = send(mem, "GET", "/settings", "", cookie);
    EXPECT_EQ(mine.status, 200);
    EXPECT_NE(mine.body.find("this session"), std::string::npos);
    EXPECT_NE(mine.body.find("href=\"/settings\""), std::string::npos);
    EXPECT_EQ(send(mem, "POST", "/api/email", "password=" + PASSWORD + "&email=moved%40example.org",
                   cookie)
                  .status,
              303);
    mine = send(mem, "GET", "/settings", "", cookie);
    EXPECT_NE(mine.body.find("Password resets still go to <strong>local@example.org</strong>"),
              std::string::npos);
    EXPECT_NE(mine.body.find("once the forum's operator sets its public address"),
              std::string::npos);
    EXPECT_EQ(send(mem, "POST", "/api/sessions/others", "", cookie).status, 303);
    EXPECT_FALSE(logged_in(mem, second));
    EXPECT_TRUE(logged_in(mem, cookie));
    forum_stop(mem.process);

    /* A file without --public-url: the old address is told, no link goes out. */
    ASSERT_TRUE(start(file_site, dir, {"--database", dir + "/forum.db"}))
        << file_site.process.err();
    cookie = signup(file_site, "filed", "filed%40example.org");
    EXPECT_EQ(send(file_site, "POST", "/api/email",
                   "password=" + PASSWORD + "&email=moved%40example.org", cookie)
                  .status,
              303);
    EXPECT_EQ(rows(dir + "/forum.db",
                   "SELECT email, reset_email, (SELECT count(*) FROM MailTokens),"
                   " (SELECT group_concat(address, ';') FROM Outbox) FROM Users"
                   " WHERE username = 'filed'"),
              "moved@example.org|filed@example.org|0|filed@example.org\n");
    forum_stop(file_site.process);
    remove_dir(dir);
}
