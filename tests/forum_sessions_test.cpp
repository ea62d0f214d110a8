/* Log-in sessions against the real forum binary: cookies nobody can guess
** or forge, in memory and in a database file; sessions that outlast a
** restart and are shared by two processes on one file; expiry; and a file
** that never holds a cookie's secret. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sodium.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "forum_process.h"

/* Starts the forum on a port of its own, in memory or on dir/forum.db. */
static bool start(SiteProcess &site, const std::string &dir, bool file)
{
    site.dir = dir;
    std::vector<std::string> args;
    if (file) args = {"--database", dir + "/forum.db"};
    bool started = forum_start(site.process, dir, args);
    site.port = forum_port;
    return started;
}

static std::string signup(const SiteProcess &site, const std::string &name)
{
    /* One account per address: each sign-up brings its own. */
    static int accounts = 0;
    HttpReply r = site_request(site, "POST", "/api/signup",
                               "username=" + name + "&email=s" + std::to_string(++accounts) +
                                   "%40y&password1=sessions-pw&password2=sessions-pw");
    EXPECT_EQ(r.status, 303) << name;
    return session_cookie_value(r);
}

static std::string login(const SiteProcess &site, const std::string &name)
{
    HttpReply r =
        site_request(site, "POST", "/api/login", "username=" + name + "&password=sessions-pw");
    EXPECT_EQ(r.status, 303) << name;
    return session_cookie_value(r);
}

/* Whether the cookie names a live session: a member's POST to the log-in
** route is sent on without reading the (empty) form; a visitor's is
** refused with 400 for the empty name. */
static bool logged_in(const SiteProcess &site, const std::string &cookie)
{
    HttpReply r = site_request(site, "POST", "/api/login", "", cookie);
    EXPECT_TRUE(r.status == 303 || r.status == 400) << r.status;
    return r.status == 303;
}

static long long sql_int(const std::string &file, const std::string &sql)
{
    sqlite3 *conn = nullptr;
    long long v = -1;
    if (sqlite3_open(file.c_str(), &conn) == SQLITE_OK) {
        sqlite3_busy_timeout(conn, 5000);
        sqlite3_stmt *stmt;
        if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            int code = sqlite3_step(stmt);
            v = code == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : code == SQLITE_DONE ? 0 : -1;
            sqlite3_finalize(stmt);
        }
    }
    sqlite3_close(conn);
    return v;
}

/* The secret part of a cookie value "N.SECRET", decoded. */
static std::string secret_bytes(const std::string &cookie)
{
    std::string text = cookie.substr(cookie.find('.') + 1);
    unsigned char bin[64];
    size_t len = 0;
    if (sodium_base642bin(bin, sizeof bin, text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return "";
    return std::string((const char *)bin, len);
}

static std::string encode(const std::string &bytes)
{
    char out[128];
    sodium_bin2base64(out, sizeof out, (const unsigned char *)bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

/* Every way a cookie can be forged from a live one and another session's:
** none of them is anyone's session, and trying one changes nothing. */
static void expect_forgeries_refused(SiteProcess &site, bool file)
{
    ASSERT_GE(sodium_init(), 0);
    std::string mine = signup(site, file ? "forger_f" : "forger_m");
    std::string other = signup(site, file ? "other_f" : "other_m");
    std::string number = mine.substr(0, mine.find('.'));
    std::string secret = mine.substr(mine.find('.') + 1);
    ASSERT_EQ(secret.size(), 43u) << mine;
    std::string flipped = secret_bytes(mine);
    ASSERT_EQ(flipped.size(), 32u);
    flipped[31] ^= 1;
    std::string standard = secret;
    standard[0] = '+'; /* a character of the standard alphabet, not of the URL-safe one */
    std::string padded = mine + std::string(511 - mine.size(), 'A');
    const std::string forged[] = {
        number,
        number + "." + encode(flipped),
        mine.substr(0, mine.size() - 1),
        mine + "A",
        number + "." + standard,
        number + ".",
        number + ".." + secret,
        mine + ".",
        other.substr(0, other.find('.')) + "." + secret,
        "0" + mine,
        "+" + mine,
        " " + mine,
        padded,
        mine + std::string(600 - mine.size(), 'A'),
        "",
    };
    std::string db = site.dir + "/forum.db";
    long long rows = file ? sql_int(db, "SELECT count(*) FROM Sessions") : 0;
    size_t err_before = site.process.err().size();
    for (const std::string &f : forged) {
        EXPECT_FALSE(logged_in(site, f)) << f;
        HttpReply page = site_request(site, "GET", "/index", "", f);
        EXPECT_EQ(page.header("Set-Cookie"), "") << f;
        EXPECT_EQ(page.body.find("Logged in as"), std::string::npos) << f;
    }
    EXPECT_TRUE(logged_in(site, mine));
    EXPECT_TRUE(logged_in(site, other));
    if (file) {
        EXPECT_EQ(sql_int(db, "SELECT count(*) FROM Sessions"), rows);
    }
    EXPECT_EQ(site.process.err().size(), err_before) << site.process.err();
}

TEST(ForumSessions, ForgedCookiesAreNoSessionInMemory)
{
    SiteProcess site;
    ASSERT_TRUE(start(site, make_shipped_site_dir_with_upgrades(), false)) << site.process.err();
    expect_forgeries_refused(site, false);
    forum_stop(site.process);
}

TEST(ForumSessions, ForgedCookiesAreNoSessionInAFile)
{
    SiteProcess site;
    ASSERT_TRUE(start(site, make_shipped_site_dir_with_upgrades(), true)) << site.process.err();
    expect_forgeries_refused(site, true);
    forum_stop(site.process);
}

/* The cookie of a memory session is the specified one in form; that of a
** file's session lasts 30 days in the browser too. */
TEST(ForumSessions, CookieLinesInBothModes)
{
    for (bool file : {false, true}) {
        SiteProcess site;
        ASSERT_TRUE(start(site, make_shipped_site_dir_with_upgrades(), file)) << site.process.err();
        HttpReply r =
            site_request(site, "POST", "/api/signup",
                         "username=lines&email=x%40y&password1=sessions-pw&password2=sessions-pw");
        std::string value = session_cookie_value(r);
        std::string attrs = file ? "; Path=/; HttpOnly; Max-Age=2592000" : "; Path=/; HttpOnly";
        EXPECT_EQ(r.header("Set-Cookie"), "sess_id=" + value + attrs);
        HttpReply out = site_request(site, "POST", "/api/logout", "", value);
        EXPECT_EQ(out.header("Set-Cookie"), "sess_id=; Path=/; HttpOnly");
        EXPECT_FALSE(logged_in(site, value));
        forum_stop(site.process);
    }
}

TEST(ForumSessions, AFileKeepsSessionsAcrossRestartsUntilThirtyDaysUnused)
{
    SiteProcess site;
    std::string dir = make_shipped_site_dir_with_upgrades();
    ASSERT_TRUE(start(site, dir, true)) << site.process.err();
    std::string cookie = signup(site, "stays");
    for (int sig : {SIGKILL, SIGTERM}) {
        kill(site.process.pid, sig);
        forum_wait_exit(site.process);
        ASSERT_TRUE(start(site, dir, true)) << site.process.err();
        EXPECT_TRUE(logged_in(site, cookie)) << "after signal " << sig;
    }
    /* Used two minutes ago: a page view writes the use and sends the
    ** cookie again; the next view within the minute writes nothing. */
    std::string db = dir + "/forum.db";
    ASSERT_EQ(sql_int(db, "UPDATE Sessions SET last_used = last_used - 120"), 0);
    long long before = sql_int(db, "SELECT last_used FROM Sessions");
    HttpReply page = site_request(site, "GET", "/index", "", cookie);
    EXPECT_EQ(page.header("Set-Cookie"),
              "sess_id=" + cookie + "; Path=/; HttpOnly; Max-Age=2592000");
    EXPECT_GE(sql_int(db, "SELECT last_used FROM Sessions"), before + 120);
    EXPECT_EQ(site_request(site, "GET", "/index", "", cookie).header("Set-Cookie"), "");

    ASSERT_EQ(sql_int(db, "UPDATE Sessions SET last_used = last_used - 31 * 86400"), 0);
    EXPECT_FALSE(logged_in(site, cookie));
    HttpReply stale = site_request(site, "GET", "/login", "", cookie);
    EXPECT_NE(stale.body.find("Your session has ended; log in again."), std::string::npos);
    EXPECT_EQ(site_request(site, "GET", "/login").body.find("Your session has ended"),
              std::string::npos);
    forum_stop(site.process);
}

TEST(ForumSessions, TwoProcessesOnOneFileShareSessions)
{
    std::string dir = make_shipped_site_dir_with_upgrades();
    SiteProcess a, b;
    ASSERT_TRUE(start(a, dir, true)) << a.process.err();
    ASSERT_TRUE(start(b, dir, true)) << b.process.err();
    std::string cookie = signup(a, "shared");
    EXPECT_TRUE(logged_in(b, cookie));
    EXPECT_EQ(site_request(b, "POST", "/api/logout", "", cookie).status, 303);
    EXPECT_FALSE(logged_in(a, cookie));

    /* A moderator on one suspends; the member's session ends on the other. */
    std::string member = login(b, "shared");
    signup(a, "warden");
    ASSERT_EQ(
        sql_int(dir + "/forum.db", "UPDATE Users SET moderator = 1 WHERE username = 'warden'"), 0);
    std::string warden = login(a, "warden");
    long long id = sql_int(dir + "/forum.db", "SELECT id FROM Users WHERE username = 'shared'");
    EXPECT_TRUE(logged_in(b, member));
    EXPECT_EQ(
        site_request(a, "POST", "/api/post", "suspend_user=" + std::to_string(id), warden).status,
        303);
    EXPECT_FALSE(logged_in(b, member));
    EXPECT_TRUE(logged_in(b, warden));
    forum_stop(a.process);
    forum_stop(b.process);
}

/* Neither the file nor its log holds any cookie's secret, in either of
** its spellings. */
TEST(ForumSessions, TheFileHoldsNoSecret)
{
    SiteProcess site;
    std::string dir = make_shipped_site_dir_with_upgrades();
    ASSERT_TRUE(start(site, dir, true)) << site.process.err();
    std::vector<std::string> cookies = {signup(site, "s1"), signup(site, "s2"), login(site, "s1")};
    std::string bytes = read_file(dir + "/forum.db") + read_file(dir + "/forum.db-wal");
    ASSERT_GT(bytes.size(), 0u);
    for (const std::string &c : cookies) {
        std::string text = c.substr(c.find('.') + 1);
        EXPECT_EQ(bytes.find(text), std::string::npos) << c;
        EXPECT_EQ(bytes.find(secret_bytes(c)), std::string::npos) << c;
        EXPECT_TRUE(logged_in(site, c));
    }
    forum_stop(site.process);
}

/* No table-wide cap: log-ins of 1,025 other sessions leave an earlier
** member logged in; one account still holds at most 16. */
TEST(ForumSessions, ManyLogInsPushNobodyOutOfAFile)
{
    SiteProcess site;
    std::string dir = make_shipped_site_dir_with_upgrades();
    ASSERT_TRUE(start(site, dir, true)) << site.process.err();
    std::string alice = signup(site, "alice");
    const int accounts = 65, per_account = 16;
    for (int a = 0; a < accounts; a++) {
        std::string name = "flood" + std::to_string(a);
        signup(site, name);
        for (int k = 1; k < per_account; k++) ASSERT_FALSE(login(site, name).empty());
    }
    EXPECT_TRUE(logged_in(site, alice));
    std::string db = dir + "/forum.db";
    EXPECT_EQ(sql_int(db, "SELECT count(*) FROM Sessions"), 1 + accounts * per_account);
    std::string oldest = login(site, "flood0"); /* the 17th: the account's oldest goes */
    EXPECT_EQ(sql_int(db, "SELECT count(*) FROM Sessions s JOIN Users u ON u.id = s.user_id"
                          " WHERE u.username = 'flood0'"),
              per_account);
    EXPECT_TRUE(logged_in(site, oldest));
    EXPECT_TRUE(logged_in(site, alice));
    forum_stop(site.process);
}
