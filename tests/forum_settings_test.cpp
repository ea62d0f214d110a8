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

#include <set>
#include <string>
#include <vector>

#include "forum/routes.h"
#include "forum_process.h"

static const std::string PASSWORD = "settings-pw1";
static const std::string NEW_PASSWORD = "settings-pw2";

static bool start(SiteProcess &site, const std::string &dir, std::vector<std::string> args)
{
    bool started = forum_start(site.process, dir, args);
    site.port = forum_port;
    return started;
}

/* A second forum of this test process. Its port is looked for 50 above
** the first one's range, not right after it: the next port is where the
** test process of the next pid starts looking, and a forum of that test
** could take it between the look and the bind. */
static bool start_second(SiteProcess &site, const std::string &dir, std::vector<std::string> args)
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

static std::string signup(const SiteProcess &site, const std::string &name,
                          const std::string &email)
{
    HttpReply r = site_request(site, "POST", "/api/signup",
                               "username=" + name + "&email=" + email + "&password1=" + PASSWORD +
                                   "&password2=" + PASSWORD);
    EXPECT_EQ(r.status, 303) << name << ": " << r.body;
    return session_cookie_value(r);
}

static HttpReply login(const SiteProcess &site, const std::string &name, const std::string &pass)
{
    return site_request(site, "POST", "/api/login", "username=" + name + "&password=" + pass);
}

/* Whether the cookie names a live session: a member asking for the log-in
** page is sent to /index, a visitor gets the page. */
static bool logged_in(const SiteProcess &site, const std::string &cookie)
{
    HttpReply r = site_request(site, "GET", "/login", "", cookie);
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

/* ---- Mail by the real path ---------------------------------------------
** Confirmation links are made only when a --send-mail run sends them, so
** the test obtains them as a member would: the run hands each message to
** msmtp's /usr/sbin/sendmail, which delivers it to a real SMTP server
** (support/smtp_sink.py, aiosmtpd) that this test starts as a child and
** stops by its pid; msmtp finds the server in the .msmtprc of the HOME
** the run is given. The sink writes each message it took to BOX/NNNN.eml,
** its envelope recipient first. */

/* The sending run's public address: another than the forums', so that a
** link shows it was made by the run. */
static const std::string SEND_URL = "https://mail.example.org";
static const std::string CONFIRM_SUBJECT = "Confirm your new e-mail address";

struct MailSink {
    pid_t pid = -1;
    int port = 0;
    std::string site, home, box; /* site: where --send-mail runs */
    ~MailSink()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

/* Points msmtp, for runs with the sink's HOME, at 127.0.0.1:port. */
static void msmtp_to(const MailSink &sink, int port)
{
    std::string rc = sink.home + "/.msmtprc";
    write_file(rc, "defaults\nauth off\ntls off\nsyslog off\naccount default\nhost 127.0.0.1\n"
                   "port " +
                       std::to_string(port) + "\nfrom forum@example.org\n");
    chmod(rc.c_str(), 0600);
}

/* Starts the SMTP sink with its message directory and a HOME under dir.
** Missing tools fail the test (scripts/test.sh installs them): a test
** that skipped here would pass without a link ever being sent. */
static bool mail_sink_start(MailSink &sink, const std::string &dir)
{
    if (access("/usr/sbin/sendmail", X_OK) != 0 || system("command -v msmtp >/dev/null") != 0) {
        ADD_FAILURE() << "msmtp and msmtp-mta's /usr/sbin/sendmail are needed (scripts/test.sh "
                         "installs them)";
        return false;
    }
    sink.site = dir;
    std::string own = dir + "/mail-XXXXXX";
    if (!mkdtemp(own.data())) return false;
    sink.home = own + "/home";
    sink.box = own + "/box";
    if (mkdir(sink.home.c_str(), 0700) != 0 || mkdir(sink.box.c_str(), 0700) != 0) return false;
    /* Debian's python3-aiosmtpd is in the system's python3. */
    sink.pid = fork();
    if (sink.pid == 0) {
        execl("/usr/bin/python3", "python3", FORUM_SOURCE_DIR "/tests/support/smtp_sink.py",
              "--dir", sink.box.c_str(), (char *)nullptr);
        _exit(127);
    }
    double end = now_seconds() + 30;
    while (access((sink.box + "/port").c_str(), F_OK) != 0) {
        int status = 0;
        if (now_seconds() > end || waitpid(sink.pid, &status, WNOHANG) == sink.pid) {
            sink.pid = -1;
            ADD_FAILURE() << "the SMTP sink did not start: /usr/bin/python3 with python3-aiosmtpd "
                             "is needed (scripts/test.sh installs it)";
            return false;
        }
        usleep(20000);
    }
    sink.port = atoi(read_file(sink.box + "/port").c_str());
    msmtp_to(sink, sink.port);
    return true;
}

/* Runs "forum --database file --send-mail" with the sink's HOME; its exit
** status, what it said on standard error in *err. */
static int send_mail(const MailSink &sink, const std::string &file, std::string *err = nullptr)
{
    std::string err_path = sink.home + "/send-mail.err";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(sink.site.c_str()) != 0) _exit(120);
        setenv("HOME", sink.home.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        int errors = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 1);
        dup2(errors, 2);
        execl(FORUM_BINARY, FORUM_BINARY, "--database", file.c_str(), "--send-mail", "--mail-from",
              "forum@example.org", "--public-url", SEND_URL.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    double end = now_seconds() + 120;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (now_seconds() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1000;
        }
        usleep(20000);
    }
    if (err) *err = read_file(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

/* A message the sink took. */
struct Received {
    std::string to, subject, text; /* to: the envelope recipient */
};

/* The value of a header of the message's head, or "". */
static std::string header_line(const std::string &raw, const std::string &name)
{
    std::string head = "\n" + raw.substr(0, raw.find("\r\n\r\n"));
    size_t at = head.find("\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    return head.substr(at, head.find_first_of("\r\n", at) - at);
}

/* The address confirmations the sink took, in the order they came. */
static std::vector<Received> confirmations(const MailSink &sink)
{
    std::vector<Received> got;
    for (int n = 1;; n++) {
        char name[16];
        snprintf(name, sizeof name, "/%04d.eml", n);
        std::string path = sink.box + name;
        if (access(path.c_str(), F_OK) != 0) break;
        std::string raw = read_file(path);
        Received m{header_line(raw, "X-Envelope-To"), header_line(raw, "Subject"), raw};
        if (m.subject == CONFIRM_SUBJECT) got.push_back(m);
    }
    return got;
}

/* The token of the one confirmation link in a message, or "". */
static std::string token_of(const Received &m)
{
    std::string start = SEND_URL + "/confirm-email?token=";
    size_t at = m.text.find(start);
    EXPECT_NE(at, std::string::npos) << m.text;
    if (at == std::string::npos) return "";
    EXPECT_EQ(m.text.find(start, at + 1), std::string::npos) << m.text;
    return m.text.substr(at + start.size(), 43);
}

/* Sends what waits; the tokens of the confirmations it sent to address. */
static std::vector<std::string> links_sent(const MailSink &sink, const std::string &file,
                                           const std::string &address)
{
    size_t seen = confirmations(sink).size();
    std::string err;
    EXPECT_EQ(send_mail(sink, file, &err), 0) << err;
    std::vector<std::string> tokens;
    std::vector<Received> got = confirmations(sink);
    for (size_t i = seen; i < got.size(); i++)
        if (got[i].to == address) tokens.push_back(token_of(got[i]));
    return tokens;
}

struct ForumSettingsOnOneFile : testing::Test {
    static std::string dir, file;
    static SiteProcess a, b;

    static void SetUpTestSuite()
    {
        dir = make_shipped_site_dir_with_upgrades();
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
SiteProcess ForumSettingsOnOneFile::a, ForumSettingsOnOneFile::b;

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
    /* The link waits as a row of kind 'address' without text: its token
    ** is made when the row is sent. */
    {"e-mail, changed", "/api/email", "password=$P&email=fresh-$U%40example.org", 303, "",
     "SELECT u.email, u.reset_email, (SELECT count(*) FROM MailTokens t WHERE t.user_id = u.id),"
     " (SELECT group_concat(address || ':' || kind || ':' || (user_id IS u.id) || ':' || subject"
     " || ':' || (body = ''), ';') FROM Outbox WHERE address IN ('$E', 'fresh-$U@example.org'))"
     " FROM Users u WHERE u.username = '$U'",
     "fresh-$U@example.org|$E|0|$E:message:0:Your e-mail address was changed:0;"
     "fresh-$U@example.org:address:1::1\n",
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
        std::string asker = session_cookie_value(in);
        std::string hash_before =
            rows(file, "SELECT password FROM Users WHERE username = '" + name + "'");

        std::string body = replace_all(replace_all(c.body, "$P", PASSWORD), "$U", name);
        HttpReply r = site_request(b, "POST", c.route, body, asker);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.said[0]) {
            EXPECT_EQ(r.body, c.said);
        }
        if (c.status == 303) {
            EXPECT_EQ(r.header("Location"),
                      std::string(c.route) == "/api/leave" ? "/index?left=1" : "/settings");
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
    EXPECT_EQ(site_request(a, "POST", "/api/password",
                           "password=" + PASSWORD + "&password1=" + NEW_PASSWORD +
                               "&password2=" + NEW_PASSWORD,
                           cookie)
                  .status,
              303);
    EXPECT_EQ(login(b, "renewer", PASSWORD).status, 404);
    EXPECT_EQ(login(b, "renewer", NEW_PASSWORD).status, 303);
    /* The notice is shown once, on the next page. */
    HttpReply page = site_request(a, "GET", "/settings", "", cookie);
    EXPECT_NE(page.body.find("Your password is changed"), std::string::npos);
    EXPECT_EQ(site_request(a, "GET", "/settings", "", cookie).body.find("Your password is changed"),
              std::string::npos);
}

static int change_email(const SiteProcess &site, const std::string &cookie,
                        const std::string &address)
{
    return site_request(site, "POST", "/api/email",
                        "password=" + PASSWORD + "&email=" + replace_all(address, "@", "%40"),
                        cookie)
        .status;
}

/* The token's 32 bytes, or "" for a text that is not one. */
static std::string token_bytes(const std::string &token)
{
    unsigned char raw[32];
    size_t len = 0;
    if (sodium_base642bin(raw, sizeof raw, token.data(), token.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return "";
    return std::string((const char *)raw, len);
}

/* The link is made when the run sends it, from the run's --public-url;
** its page changes nothing; only its POST confirms, once; a newer change
** ends an older link, and so does a link made after it for the same
** address; no token is ever in the file or in an outbox row. */
TEST_F(ForumSettingsOnOneFile, TheConfirmationLinkIsMadeWhenSentAndIsSingleUse)
{
    MailSink sink;
    ASSERT_TRUE(mail_sink_start(sink, dir));
    std::string cookie = signup(a, "mover", "mover%40example.org");
    ASSERT_EQ(change_email(a, cookie, "first@example.org"), 303);
    /* Until the row is sent there is no token. */
    EXPECT_EQ(rows(file, "SELECT o.kind, o.subject, o.body, (SELECT count(*) FROM MailTokens t"
                         " WHERE t.user_id = u.id) FROM Outbox o JOIN Users u ON u.id = o.user_id"
                         " WHERE u.username = 'mover'"),
              "address|||0\n");
    std::vector<std::string> first = links_sent(sink, file, "first@example.org");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(change_email(b, cookie, "second@example.org"), 303);
    std::vector<std::string> replaced = links_sent(sink, file, "second@example.org");
    ASSERT_EQ(replaced.size(), 1u);
    /* The address entered again, twice before a run: each row is sent, and
    ** the link made last ends the one made before it. */
    ASSERT_EQ(change_email(a, cookie, "second@example.org"), 303);
    ASSERT_EQ(change_email(b, cookie, "second@example.org"), 303);
    std::vector<std::string> again = links_sent(sink, file, "second@example.org");
    ASSERT_EQ(again.size(), 2u);
    std::string stale = again[0], second = again[1];
    std::vector<std::string> all = {first[0], replaced[0], stale, second};
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_EQ(all[i].size(), 43u);
        for (size_t j = 0; j < i; j++) EXPECT_NE(all[i], all[j]);
    }
    /* The first change's address stays the one resets go to. */
    EXPECT_EQ(rows(file, "SELECT email, reset_email FROM Users WHERE username = 'mover'"),
              "second@example.org|mover@example.org\n");
    EXPECT_EQ(rows(file, "SELECT group_concat(o.state, ' ') FROM Outbox o JOIN Users u"
                         " ON u.id = o.user_id WHERE u.username = 'mover' AND o.kind = 'address'"),
              "sent sent sent sent\n");

    HttpReply page = site_request(b, "GET", "/confirm-email?token=" + second);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("action=\"/api/confirm-email\""), std::string::npos);
    EXPECT_NE(page.body.find("value=\"" + second + "\""), std::string::npos);
    EXPECT_EQ(rows(file, "SELECT reset_email FROM Users WHERE username = 'mover'"),
              "mover@example.org\n");
    EXPECT_EQ(rows(file, "SELECT count(*) FROM MailTokens WHERE ended IS NULL AND address ="
                         " 'second@example.org'"),
              "1\n");

    /* Neither the file, nor its log, nor any outbox row holds a token, as
    ** text or as its bytes; the tokens table only the hash. */
    std::string bytes = read_file(file) + read_file(file + "-wal");
    std::string outbox = rows(file, "SELECT * FROM Outbox");
    for (const std::string &token : all) {
        std::string raw = token_bytes(token);
        ASSERT_EQ(raw.size(), 32u);
        EXPECT_EQ(bytes.find(token), std::string::npos);
        EXPECT_EQ(bytes.find(raw), std::string::npos);
        EXPECT_EQ(outbox.find(token), std::string::npos);
        EXPECT_EQ(rows(file, "SELECT count(*) FROM MailTokens WHERE instr(hash, '" + token +
                                 "') OR instr(address, '" + token + "')"),
                  "0\n");
    }
    EXPECT_EQ(rows(file, "SELECT count(*) FROM Outbox WHERE instr(body, 'token=')"), "0\n");

    /* The first link was replaced by the second change, the second's first
    ** link by the one sent again, and that one by the link made after it. */
    for (const std::string &token : {first[0], replaced[0], stale}) {
        HttpReply refused = site_request(a, "POST", "/api/confirm-email", "token=" + token);
        EXPECT_EQ(refused.status, 404);
        EXPECT_NE(refused.body.find("This link has been used"), std::string::npos);
    }
    /* Confirmed from a browser without the account's session. */
    HttpReply used = site_request(a, "POST", "/api/confirm-email", "token=" + second);
    EXPECT_EQ(used.status, 303);
    EXPECT_EQ(used.header("Location"), "/confirm-email?confirmed=1");
    EXPECT_EQ(rows(file, "SELECT reset_email FROM Users WHERE username = 'mover'"), "NULL\n");
    EXPECT_EQ(site_request(b, "POST", "/api/confirm-email", "token=" + second).status, 404);
    EXPECT_EQ(site_request(b, "POST", "/api/confirm-email", "token=not-a-token").status, 404);
    EXPECT_EQ(rows(file, "SELECT count(*) FROM MailTokens t JOIN Users u ON u.id = t.user_id"
                         " WHERE u.username = 'mover' AND t.ended IS NULL"),
              "0\n");
}

/* What the rows an account's changes queued become at send time: each is
** sent only while the account still has that address, unconfirmed, and
** has not left; otherwise it is dropped and no token is made. steps are
** the addresses changed to, in order, before any run ($U the account's
** name, $E its sign-up address), or "leave" for leaving the forum, or
** "confirmed" for the address confirmed meanwhile (by the link of a row
** sent before; written in the file as that confirmation writes it). */
struct SendTimeCase {
    const char *what;
    std::vector<std::string> steps;
    const char *rows;   /* address:state of its 'address' rows, in order */
    const char *mailed; /* where its confirmations went */
};

static const SendTimeCase send_time_cases[] = {
    {"sent as queued", {"one-$U@example.org"}, "one-$U@example.org:sent", "one-$U@example.org"},
    {"changed again before it was sent",
     {"one-$U@example.org", "two-$U@example.org"},
     "one-$U@example.org:dropped two-$U@example.org:sent",
     "two-$U@example.org"},
    {"changed back to the address resets go to",
     {"one-$U@example.org", "$E"},
     "one-$U@example.org:dropped",
     ""},
    {"left before it was sent", {"one-$U@example.org", "leave"}, "one-$U@example.org:dropped", ""},
    {"confirmed before it was sent",
     {"one-$U@example.org", "confirmed"},
     "one-$U@example.org:dropped",
     ""},
};

/* A run that cannot hand a link over takes its token back; the next run
** makes a new one. */
TEST_F(ForumSettingsOnOneFile, ARowIsSentOnlyWhileItsAddressWaits)
{
    MailSink sink;
    ASSERT_TRUE(mail_sink_start(sink, dir));
    int n = 0;
    std::vector<std::string> names;
    for (const SendTimeCase &c : send_time_cases) {
        SCOPED_TRACE(c.what);
        std::string name = "drifter" + std::to_string(++n);
        names.push_back(name);
        std::string cookie = signup(a, name, name + "%40example.org");
        for (const std::string &step : c.steps) {
            std::string address =
                replace_all(replace_all(step, "$U", name), "$E", name + "@example.org");
            if (address == "leave")
                EXPECT_EQ(site_request(b, "POST", "/api/leave",
                                       "password=" + PASSWORD + "&confirm=yes", cookie)
                              .status,
                          303);
            else if (address == "confirmed")
                rows(file, "UPDATE Users SET reset_email = NULL WHERE username = '" + name + "'");
            else EXPECT_EQ(change_email(n % 2 ? a : b, cookie, address), 303);
        }
    }
    auto account_rows = [&](const std::string &name) {
        return rows(file, "SELECT group_concat(o.address || ':' || o.state, ' '),"
                          " (SELECT group_concat(t.address, ' ') FROM MailTokens t"
                          " WHERE t.user_id = u.id AND t.ended IS NULL)"
                          " FROM Users u JOIN Outbox o ON o.user_id = u.id"
                          " WHERE u.username = '" +
                              name + "' AND o.kind = 'address'");
    };

    /* No SMTP server listens where msmtp is sent: nothing goes, the rows
    ** wait again without a token, the others are dropped all the same. */
    int closed = 40000;
    while (!loopback_port_free(closed)) closed++;
    msmtp_to(sink, closed);
    std::string err;
    EXPECT_EQ(send_mail(sink, file, &err), 1);
    EXPECT_NE(err.find("sendmail exited with status"), std::string::npos) << err;
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(send_time_cases[i].what);
        std::string waiting =
            replace_all(replace_all(send_time_cases[i].rows, "$U", names[i]), ":sent", ":waiting");
        EXPECT_EQ(account_rows(names[i]), waiting + "|NULL\n");
    }
    EXPECT_EQ(confirmations(sink).size(), 0u);

    msmtp_to(sink, sink.port);
    rows(file, "UPDATE Outbox SET next_try = 0 WHERE state = 'waiting'");
    EXPECT_EQ(send_mail(sink, file, &err), 0) << err;
    std::vector<Received> got = confirmations(sink);
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(send_time_cases[i].what);
        std::string mailed = replace_all(send_time_cases[i].mailed, "$U", names[i]);
        EXPECT_EQ(account_rows(names[i]), replace_all(send_time_cases[i].rows, "$U", names[i]) +
                                              "|" + (mailed.empty() ? "NULL" : mailed) + "\n");
        std::string to;
        for (const Received &m : got)
            if (m.to.find("-" + names[i] + "@") != std::string::npos)
                to += (to.empty() ? "" : " ") + m.to;
        EXPECT_EQ(to, mailed);
    }
}

/* The sessions list shows each session with the current one marked, and
** "Log out everywhere else" ends the others in the other process too. */
TEST_F(ForumSettingsOnOneFile, LogOutEverywhereElse)
{
    std::string here = signup(a, "roamer", "roamer%40example.org");
    std::string there = session_cookie_value(login(b, "roamer", PASSWORD));
    std::string third = session_cookie_value(login(a, "roamer", PASSWORD));
    HttpReply page = site_request(b, "GET", "/settings", "", here);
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

    HttpReply done = site_request(b, "POST", "/api/sessions/others", "", here);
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
    HttpReply thread = site_request(a, "POST", "/api/post",
                                    "title=Quokka+sightings&content=Seen+a+quokka+today", leaver);
    ASSERT_EQ(thread.status, 303);
    std::string place = thread.header("Location");
    std::string id = place.substr(place.find('=') + 1);
    ASSERT_EQ(
        site_request(a, "POST", "/api/post", "thread=" + id + "&content=Another+quokka", other)
            .status,
        303);
    ASSERT_EQ(
        site_request(a, "POST", "/api/post", "thread=" + id + "&content=Last+quokka+word", leaver)
            .status,
        303);
    ASSERT_EQ(
        site_request(a, "POST", "/api/post", "report_thread=" + id + "&reason=quokka+spam", other)
            .status,
        303);
    std::string user_id = rows(file, "SELECT id FROM Users WHERE username = '" + name + "'");
    user_id.pop_back();
    rows(file, "UPDATE Users SET moderator = 1 WHERE username = 'stayer'");

    ASSERT_EQ(site_request(b, "POST", "/api/leave", "password=" + PASSWORD + "&confirm=yes", leaver)
                  .status,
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
        HttpReply r = site_request(b, "GET", path, "", other);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.find(name), std::string::npos);
        EXPECT_NE(r.body.find("deleted member"), std::string::npos);
    }
    HttpReply member = site_request(a, "GET", "/user?id=" + user_id);
    EXPECT_NE(member.body.find("This member has left the forum"), std::string::npos);
    HttpReply quoted = site_request(a, "GET", "/thread?id=" + id + "&quote=thread", "", other);
    EXPECT_EQ(quoted.body.find(name), std::string::npos);

    /* The posts stay; the name is kept, and log-in answers as for a wrong
    ** password. */
    EXPECT_EQ(rows(file, "SELECT count(*) FROM Replies WHERE author = " + user_id), "1\n");
    HttpReply again =
        site_request(a, "POST", "/api/signup",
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
/* The session number a cookie value names (before its dot). */
static std::string session_number(const std::string &cookie)
{
    return cookie.substr(0, cookie.find('.'));
}

/* Each session on /settings says what it was opened from, and one other
** session ends by itself with its button: that cookie is refused, the
** rest stay, and the number of another account's session ends nothing.
** In memory and in the file alike. */
TEST(ForumSettings, EachSessionShowsItsBrowserAndEndsByItself)
{
    std::string dir = make_shipped_site_dir_with_upgrades();
    ASSERT_FALSE(dir.empty());
    const std::string firefox =
        "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";
    const std::string android = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 "
                                "(KHTML, like Gecko) Chrome/124.0.0.0 Mobile Safari/537.36";
    const struct {
        const char *what;
        std::vector<std::string> args;
    } places[] = {{"memory", {}}, {"file", {"--database", dir + "/forum.db"}}};
    for (const auto &place : places) {
        SCOPED_TRACE(place.what);
        SiteProcess site;
        ASSERT_TRUE(start(site, dir, place.args)) << site.process.err();
        std::string other = signup(site, "neighbour", "neighbour%40example.org");
        signup(site, "traveller", "traveller%40example.org");
        auto login_from = [&](const std::string &agent) {
            return session_cookie_value(http_exchange(
                request_text("POST", "/api/login", "username=traveller&password=" + PASSWORD,
                             "User-Agent: " + agent + "\r\n"),
                site.port));
        };
        std::string desk = login_from(firefox), phone = login_from(android);
        ASSERT_FALSE(desk.empty());
        ASSERT_FALSE(phone.empty());

        HttpReply page = site_request(site, "GET", "/settings", "", desk);
        ASSERT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("<span>Firefox on Linux</span>"), std::string::npos);
        EXPECT_NE(page.body.find("<span>Chrome on Android</span>"), std::string::npos);
        EXPECT_EQ(page.body.find("Gecko/20100101"), std::string::npos);
        /* A button for the other session, none for this one. */
        EXPECT_NE(page.body.find("name=\"session\" value=\"" + session_number(phone) + "\""),
                  std::string::npos);
        EXPECT_EQ(page.body.find("name=\"session\" value=\"" + session_number(desk) + "\""),
                  std::string::npos);

        /* Another account's session, this one's own and a malformed number
        ** end nothing. */
        const struct {
            std::string body, notice;
            int status;
        } refused[] = {
            {"session=" + session_number(other), "That session has ended already", 303},
            {"session=" + session_number(desk), "That session has ended already", 303},
            {"session=" + phone, "", 400},
            {"", "", 400},
        };
        for (const auto &r : refused) {
            SCOPED_TRACE(r.body);
            EXPECT_EQ(site_request(site, "POST", "/api/sessions/end", r.body, desk).status,
                      r.status);
            if (!r.notice.empty()) {
                EXPECT_NE(site_request(site, "GET", "/settings", "", desk).body.find(r.notice),
                          std::string::npos);
            }
        }
        EXPECT_TRUE(logged_in(site, other));
        EXPECT_TRUE(logged_in(site, phone));
        EXPECT_TRUE(logged_in(site, desk));

        HttpReply ended = site_request(site, "POST", "/api/sessions/end",
                                       "session=" + session_number(phone), desk);
        EXPECT_EQ(ended.status, 303);
        EXPECT_EQ(ended.header("Location"), "/settings");
        page = site_request(site, "GET", "/settings", "", desk);
        EXPECT_NE(page.body.find("The session is ended"), std::string::npos);
        EXPECT_EQ(page.body.find("Chrome on Android"), std::string::npos);
        EXPECT_FALSE(logged_in(site, phone));
        EXPECT_TRUE(logged_in(site, desk));
        EXPECT_TRUE(logged_in(site, other));
        forum_stop(site.process);
    }
    remove_dir(dir);
}

TEST(ForumSettings, VisitorsAndAForumWithoutLinks)
{
    std::string dir = make_shipped_site_dir_with_upgrades();
    SiteProcess mem, file_site;
    ASSERT_TRUE(start(mem, dir, {})) << mem.process.err();
    HttpReply page = site_request(mem, "GET", "/settings");
    EXPECT_EQ(page.status, 303);
    EXPECT_EQ(page.header("Location"), "/login?next=/settings");
    for (const char *route :
         {"/api/password", "/api/email", "/api/sessions/others", "/api/leave"}) {
        HttpReply r = site_request(mem, "POST", route, "password=x");
        EXPECT_EQ(r.status, 303) << route;
        EXPECT_EQ(r.header("Location"), "/login?next=/settings") << route;
    }

    std::string cookie = signup(mem, "local", "local%40example.org");
    std::string second = session_cookie_value(login(mem, "local", PASSWORD));
    HttpReply cross = http_exchange(
        request_text("POST", "/api/sessions/others", "",
                     "Cookie: sess_id=" + cookie + "\r\nSec-Fetch-Site: cross-site\r\n"),
        mem.port);
    EXPECT_EQ(cross.status, 403);
    EXPECT_TRUE(logged_in(mem, second));
    HttpReply mine = site_request(mem, "GET", "/settings", "", cookie);
    EXPECT_EQ(mine.status, 200);
    EXPECT_NE(mine.body.find("this session"), std::string::npos);
    EXPECT_NE(mine.body.find("href=\"/settings\""), std::string::npos);
    EXPECT_EQ(site_request(mem, "POST", "/api/email",
                           "password=" + PASSWORD + "&email=moved%40example.org", cookie)
                  .status,
              303);
    mine = site_request(mem, "GET", "/settings", "", cookie);
    EXPECT_NE(
        mine.body.find("Password resets still go to <strong><bdi>local@example.org</bdi></strong>"),
        std::string::npos);
    EXPECT_NE(mine.body.find("once the forum's operator sets its public address"),
              std::string::npos);
    EXPECT_EQ(site_request(mem, "POST", "/api/sessions/others", "", cookie).status, 303);
    EXPECT_FALSE(logged_in(mem, second));
    EXPECT_TRUE(logged_in(mem, cookie));
    forum_stop(mem.process);

    /* A file without --public-url: the old address is told, no link goes out. */
    ASSERT_TRUE(start(file_site, dir, {"--database", dir + "/forum.db"}))
        << file_site.process.err();
    cookie = signup(file_site, "filed", "filed%40example.org");
    EXPECT_EQ(site_request(file_site, "POST", "/api/email",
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

/* Who may use each form route, and each change /api/post makes: a visitor
** is sent to log in (or served, on the routes for visitors), a member is
** sent on from the routes for visitors, a session that outlived its
** account's suspension is refused where the route checks the standing
** first and answers as any member where the fields are checked first,
** any other member (the thread's author, another member, a moderator) is
** served, and a cross-site request is refused before anything else. Bodies
** lack a field the route needs, so a served form answers 400 (or 404
** where the route is off) and nothing changes. The cases are looked up
** from the route table and the table of actions: a row without a case
** fails, and so does a case without its row. */
TEST(ForumForms, WhoMayUseTheMembersForms)
{
    std::string dir = make_shipped_site_dir_with_upgrades();
    ASSERT_FALSE(dir.empty());
    std::string file = dir + "/forum.db";
    SiteProcess site;
    ASSERT_TRUE(start(site, dir, {"--database", file})) << site.process.err();
    std::string author = signup(site, "author", "author%40example.org");
    std::string member = signup(site, "member", "member%40example.org");
    std::string fallen = signup(site, "fallen", "fallen%40example.org");
    std::string moderator = signup(site, "moder", "moder%40example.org");
    std::string admin = signup(site, "boss", "boss%40example.org");
    HttpReply started = site_request(site, "POST", "/api/post", "title=Ours&content=Text", author);
    ASSERT_EQ(started.status, 303);
    std::string location = started.header("Location");
    std::string thread = location.substr(location.find("id=") + 3);
    thread = thread.substr(0, thread.find_first_not_of("0123456789"));
    /* Set with SQL, as an operator might: the session stays alive. */
    rows(file, "UPDATE Users SET suspended = 1 WHERE username = 'fallen'");
    rows(file, "UPDATE Users SET moderator = 1 WHERE username = 'moder'");
    rows(file, "UPDATE Users SET moderator = 1, admin = 1 WHERE username = 'boss'");
    const std::string threads = rows(file, "SELECT count(*) FROM Threads");

    enum { VISITOR, AUTHOR, MEMBER, SUSPENDED, MODERATOR, ADMIN, ROLES };
    const std::string cookies[ROLES] = {"", author, member, fallen, moderator, admin};
    struct Case {
        const char *route;
        const char *action; /* the field of a change of /api/post; null for the route's own */
        std::string body;
        int status[ROLES];
        const char *login;  /* where a visitor answered 303 is sent */
        const char *onward; /* where a member answered 303 is sent; null: not looked at */
    };
    const char *settings = "/login?next=/settings";
    /* Run in this order: logout, last, ends the sessions the others use. */
    const Case cases[] = {
        {"/api/login", nullptr, "", {400, 303, 303, 303, 303, 303}, nullptr, "/index"},
        {"/api/signup", nullptr, "", {400, 303, 303, 303, 303, 303}, nullptr, "/index"},
        {"/api/post", nullptr, "", {303, 400, 400, 400, 400, 400}, "/login", nullptr},
        {"/api/preview", nullptr, "", {400, 400, 400, 400, 400, 400}, nullptr, nullptr},
        {"/api/password", nullptr, "password=x", {303, 400, 400, 403, 400, 400}, settings, nullptr},
        {"/api/email", nullptr, "password=x", {303, 400, 400, 403, 400, 400}, settings, nullptr},
        {"/api/confirm-email",
         nullptr,
         "token=x",
         {404, 404, 404, 404, 404, 404},
         nullptr,
         nullptr},
        {"/api/sessions/others", nullptr, "", {303, 303, 303, 403, 303, 303}, settings, nullptr},
        {"/api/sessions/end", nullptr, "", {303, 400, 400, 403, 400, 400}, settings, nullptr},
        {"/api/leave", nullptr, "password=x", {303, 400, 400, 403, 400, 400}, settings, nullptr},
        /* Without --public-url there is no reset by e-mail. */
        {"/api/forgot",
         nullptr,
         "email=a%40example.org",
         {404, 404, 404, 404, 404, 404},
         nullptr,
         nullptr},
        {"/api/reset", nullptr, "token=x", {404, 404, 404, 404, 404, 404}, nullptr, nullptr},
        {"/api/mute", nullptr, "mute=" + thread, {303, 303, 303, 403, 303, 303}, "/login", nullptr},
        {"/api/mute",
         nullptr,
         "unmute=" + thread,
         {303, 303, 303, 403, 303, 303},
         "/login",
         nullptr},
        {"/api/read-all", nullptr, "", {303, 303, 303, 403, 303, 303}, "/login", nullptr},
        /* Each change, its target no id: the standing is the change's to
        ** check, after the fields. */
        {"/api/post",
         "edit_thread",
         "edit_thread=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "edit_reply",
         "edit_reply=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "delete_thread",
         "delete_thread=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "delete_reply",
         "delete_reply=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "report_thread",
         "report_thread=x&reason=spam",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "report_reply",
         "report_reply=x&reason=spam",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "dismiss_report",
         "dismiss_report=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "pin_thread",
         "pin_thread=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "unpin_thread",
         "unpin_thread=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "lock_thread",
         "lock_thread=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "unlock_thread",
         "unlock_thread=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "suspend_user",
         "suspend_user=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "unsuspend_user",
         "unsuspend_user=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "grant_moderator",
         "grant_moderator=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/post",
         "revoke_moderator",
         "revoke_moderator=x",
         {303, 400, 400, 400, 400, 400},
         "/login",
         nullptr},
        {"/api/logout", nullptr, "", {303, 303, 303, 303, 303, 303}, nullptr, "/index"},
    };
    RouteRows table = routes_table();
    ActionRows actions = routes_post_actions();
    auto path_of = [](const Route &route) {
        return std::string(route.path.ptr, (size_t)route.path.len);
    };
    auto has_case = [&](const std::string &route, const char *action) {
        for (const Case &c : cases)
            if (c.route == route &&
                (c.action && action ? strcmp(c.action, action) == 0 : c.action == action))
                return true;
        return false;
    };
    auto form_route = [&](const std::string &path) {
        for (int i = 0; i < table.count; i++)
            if (table.rows[i].kind == ROUTE_FORM && path_of(table.rows[i]) == path) return true;
        return false;
    };
    auto action_row = [&](const char *field) {
        for (int i = 0; i < actions.count; i++)
            if (strcmp(actions.rows[i].field, field) == 0) return true;
        return false;
    };
    /* Every form route and every change has its case, and every case its row. */
    for (int i = 0; i < table.count; i++) {
        if (table.rows[i].kind != ROUTE_FORM) continue;
        EXPECT_TRUE(has_case(path_of(table.rows[i]), nullptr))
            << "no case for " << path_of(table.rows[i]);
    }
    for (int i = 0; i < actions.count; i++)
        EXPECT_TRUE(has_case("/api/post", actions.rows[i].field))
            << "no case for /api/post with " << actions.rows[i].field;
    for (const Case &c : cases)
        EXPECT_TRUE(form_route(c.route) && (!c.action || action_row(c.action)))
            << "no row for the case of " << c.route << " " << (c.action ? c.action : "");

    for (const Case &c : cases) {
        for (int role = 0; role < ROLES; role++) {
            HttpReply r = site_request(site, "POST", c.route, c.body, cookies[role]);
            EXPECT_EQ(r.status, c.status[role]) << c.route << " " << c.body << " as " << role;
            const char *sent = role == VISITOR ? c.login : c.onward;
            if (r.status == 303 && sent) {
                EXPECT_EQ(r.header("Location"), sent) << c.route << " as " << role;
            }
        }
        HttpReply cross = http_exchange(
            request_text("POST", c.route, c.body,
                         "Cookie: sess_id=" + member + "\r\nSec-Fetch-Site: cross-site\r\n"),
            site.port);
        EXPECT_EQ(cross.status, 403) << c.route;
    }
    /* Nothing the refused or incomplete requests sent was written. */
    EXPECT_EQ(rows(file, "SELECT count(*) FROM Mutes"), "0\n");
    EXPECT_EQ(rows(file, "SELECT count(*) FROM Users WHERE departed IS NOT NULL"), "0\n");
    EXPECT_EQ(rows(file, "SELECT username FROM Users WHERE read_horizon IS NOT NULL ORDER BY 1"),
              "author\nboss\nmember\nmoder\n");
    EXPECT_EQ(rows(file, "SELECT count(*) FROM Threads"), threads);
    EXPECT_EQ(rows(file, "SELECT count(*) FROM Reports"), "0\n");
    EXPECT_EQ(rows(file, "SELECT count(*) FROM ModerationLog"), "0\n");
    forum_stop(site.process);
    remove_dir(dir);
}

/* The page script lands a change of a reply at the reply's anchor (an
** answer's address has no fragment): the fields it looks for are the
** changes in the table of actions that land on a reply. */
TEST(ForumForms, ThePageScriptAnchorsEveryChangeOfAReply)
{
    std::string layout = read_file(std::string(FORUM_SOURCE_DIR) + "/pages/layout.tesk");
    size_t at = layout.find("const changed = ");
    ASSERT_NE(at, std::string::npos);
    std::string line = layout.substr(at, layout.find('\n', at) - at);
    std::set<std::string> named;
    const std::string prefix = "fields.";
    for (size_t p = line.find(prefix); p != std::string::npos; p = line.find(prefix, p + 1)) {
        size_t start = p + prefix.size(), end = start;
        while (end < line.size() && (isalnum((unsigned char)line[end]) || line[end] == '_')) end++;
        named.insert(line.substr(start, end - start));
    }
    named.erase("back"); /* a change with a "back" field lands there */
    std::set<std::string> reply_changes;
    ActionRows actions = routes_post_actions();
    for (int i = 0; i < actions.count; i++)
        if (actions.rows[i].target == TARGET_REPLY && actions.rows[i].land == LAND_POST)
            reply_changes.insert(actions.rows[i].field);
    EXPECT_FALSE(reply_changes.empty());
    EXPECT_EQ(named, reply_changes);
}
