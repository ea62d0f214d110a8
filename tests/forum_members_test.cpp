/*
** Member pages, reports, the moderators' page, pins and locks, the admin
** flag, notices and the "back" field, one account per e-mail address and
** numbers that are never given twice, against the real forum binary over
** HTTP on a real database file. The test reads and sets rows of the file
** with SQLite beside the running forum (write-ahead logging lets both at
** it), as an operator with the sqlite3 command would.
*/
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "forum_process.h"

// Drives one running forum over HTTP as several kinds of viewer, and checks each answer's status,
// Location and page text against the rows then found in the database file. The fixture starts the
// forum and opens a second SQLite connection once for the whole suite; preparation goes partly
// through HTTP helpers and partly through SQL, which reaches states the forms do not offer.
// Accounts, reports and log lines stay behind from test to test, so checks lean on rows made for
// them, on a reset, or on a count taken just before. The last test stands apart from the fixture
// and uses a forum without a database file.
static const std::string PASSWORD = "password123";

// The search resumes one byte after the start of each match, so overlapping matches count too. An
// empty needle would count one more than the length of hay, so callers pass a mark that appears
// once per row.
static int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

/* The rows sql yields on the connection, one line each, columns joined by
** '|', as the sqlite3 command prints them. */
static std::string rows_of(sqlite3 *conn, const std::string &sql)
{
    // A single value comes back with its line end, so a count of none reads "0\n", while a query
    // that yields no row gives the empty string. A NULL column leaves nothing between its bars.
    // Expected strings in the tests follow this form.
    sqlite3_stmt *stmt = nullptr;
    // A failed prepare leaves stmt null, so there is nothing to finalize on this path. The failure
    // is recorded without stopping the test, and the text returned matches no expected row; read
    // through atoi it becomes 0.
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(conn) << ": " << sql;
        return "(failed)";
    }
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); i++) {
            if (i > 0) out += '|';
            // SQLite owns this text and may free it at the next step, so it is copied into out at
            // once.
            const unsigned char *text = sqlite3_column_text(stmt, i);
            if (text) out += (const char *)text;
        }
        out += '\n';
    }
    sqlite3_finalize(stmt);
    return out;
}

// Runs one or more statements whose rows, if any, are dropped. A failure is recorded but does not
// stop the test, so later checks may fail as a consequence: read the first message first.
static void exec_on(sqlite3 *conn, const std::string &sql)
{
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(conn) << ": " << sql;
}

// All state is static because the tests share one forum process, one database file and one set of
// accounts. A test that changes a shared account must either put it back or leave a state that
// later tests set for themselves; gtest runs them in the order they are declared unless told to
// shuffle.
struct Members : testing::Test {
    static std::string dir;
    static ForumProcess forum;
    static sqlite3 *file;
    /* Session cookie headers of the accounts the tests share, and ids. */
    static std::string member, author, fallen, moderator, admin;
    static int member_id, author_id, fallen_id, moderator_id, admin_id;
    /* Accounts only acted on: a member, a moderator and an admin. */
    static int victim_id, mod2_id, chief_id;

    static void SetUpTestSuite()
    {
        dir = make_shipped_site_dir_with_upgrades();
        ASSERT_NE(dir, "");
        ASSERT_TRUE(forum_start(forum, dir, {"--database", "forum.db"})) << forum.err();
        // The forum is started before this open because sqlite3_open would itself create a missing
        // file.
        ASSERT_EQ(sqlite3_open((dir + "/forum.db").c_str(), &file), SQLITE_OK);
        // The forum writes to the same file from another process. With this timeout a statement
        // that meets its lock retries for up to 5 seconds before it fails as busy.
        sqlite3_busy_timeout(file, 5000);
        member = signup("member");
        author = signup("author");
        fallen = signup("fallen");
        moderator = signup("moderator");
        admin = signup("admin");
        signup("victim");
        signup("mod2");
        signup("chief");
        // Ids are looked up by name after the sign-ups, so nothing here depends on which numbers
        // the forum hands out.
        member_id = id_of("member");
        author_id = id_of("author");
        fallen_id = id_of("fallen");
        moderator_id = id_of("moderator");
        admin_id = id_of("admin");
        victim_id = id_of("victim");
        mod2_id = id_of("mod2");
        chief_id = id_of("chief");
        /* The operator's commands of the README; a suspended moderator
        ** whose session the operator's SQL did not end. */
        exec("UPDATE Users SET moderator = 1 WHERE username IN ('moderator', 'mod2', 'fallen')");
        // An admin carries both flags: the table test later expects "admin|1|1|0" for moderator,
        // admin and suspended.
        exec("UPDATE Users SET moderator = 1, admin = 1 WHERE username IN ('admin', 'chief')");
        // This must come after the sign-up that filled the cookie. Only the flag changes, so the
        // session stays, and the SUSPENDED rows of the table meet a refusal with 403 where a
        // visitor would be sent to log in.
        exec("UPDATE Users SET suspended = 1 WHERE username = 'fallen'");
    }
    static void TearDownTestSuite()
    {
        // The test's connection closes first and the directory goes last, since the database file
        // lies inside it.
        sqlite3_close(file);
        forum_stop(forum);
        remove_dir(dir);
    }
    // Checked after each test, so that a crash is reported by the test that caused it and not by a
    // later one.
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    static std::string sql(const std::string &query) { return rows_of(file, query); }
    static void exec(const std::string &query) { exec_on(file, query); }
    // Takes the plain name, not the form-escaped one, and sets it between single quotes, so it
    // must hold no quote itself. An unknown name yields no row, which atoi turns into 0.
    static int id_of(const std::string &name)
    {
        return atoi(sql("SELECT id FROM Users WHERE username = '" + name + "'").c_str());
    }
    /* The name as a form field (percent-escaped when need be), and the
    ** address's part before the '@', the name unless given. */
    static std::string signup(const std::string &name, const std::string &mailbox = "")
    {
        // Both parts go into the body exactly as given. The mailbox must differ between accounts
        // because an address can have one account, which is why the name serves by default.
        HttpReply r = forum_post(
            "/api/signup", "username=" + name + "&email=" + (mailbox.empty() ? name : mailbox) +
                               "%40example.org&password1=" + PASSWORD + "&password2=" + PASSWORD);
        EXPECT_EQ(r.status, 303) << name << ": " << r.body;
        return session_cookie_header(r);
    }
    static HttpReply post(const std::string &cookie, const std::string &body)
    {
        return forum_post("/api/post", body, cookie);
    }
    // Location reads "/thread?id=57" after a new thread; skipping the 11 characters of
    // "/thread?id=" leaves the number 57.
    static int start_thread(const std::string &cookie, const std::string &title)
    {
        HttpReply r = post(cookie, "title=" + title + "&content=Opening+post");
        EXPECT_EQ(r.status, 303) << title;
        return atoi(r.header("Location").c_str() + 11);
    }
    // The new reply is taken to be the row with the highest id. That holds because the tests post
    // one at a time and reply numbers grow without reuse, which NumbersAreNeverGivenTwice checks.
    static int reply(const std::string &cookie, int thread, const std::string &content)
    {
        EXPECT_EQ(post(cookie, "thread=" + std::to_string(thread) + "&content=" + content).status,
                  303);
        return atoi(sql("SELECT max(id) FROM Replies").c_str());
    }
    /* The notice waiting in the sessions of the account. */
    static std::string notice_of(int user_id)
    {
        // Each session with a notice gives one line, so an account with a single session yields
        // "text\n" and, once the notice is shown, the empty string.
        return sql("SELECT notice FROM Sessions WHERE user_id = " + std::to_string(user_id) +
                   " AND notice IS NOT NULL");
    }
};
std::string Members::dir;
ForumProcess Members::forum;
sqlite3 *Members::file;
std::string Members::member, Members::author, Members::fallen, Members::moderator, Members::admin;
int Members::member_id, Members::author_id, Members::fallen_id, Members::moderator_id,
    Members::admin_id, Members::victim_id, Members::mod2_id, Members::chief_id;

/* ---- Who may do what ---------------------------------------------------- */

enum Who { VISITOR, MEMBER, AUTHOR, SUSPENDED, MODERATOR, ADMIN };
// The order is an index: WHAT and FIELD below are read by these values, so a new action needs its
// entry at the same place in both. Who and Target are tied to their arrays in the same way.
enum What {
    REPORT,
    REPORT_REPLY,
    DISMISS,
    PIN,
    UNPIN,
    LOCK,
    UNLOCK,
    SUSPEND,
    REINSTATE,
    GRANT,
    REVOKE,
};
/* EXISTING: a target the action changes; ALREADY: one it already holds
** for; the others name themselves. */
enum Target { EXISTING, MISSING, ALREADY, AN_ADMIN, A_MODERATOR, ONESELF, DELETED };
// Names the page the Location header must point to. NOWHERE goes with the 403 and 404 rows and
// stands for no Location at all; the switch in the test turns the others into paths, some of which
// need the row's own thread or reply number.
enum Lands { NOWHERE, LOGIN, THE_THREAD, THE_REPLY, MODERATION, INDEX, MEMBER_PAGE };

// One rule: this actor doing this to this target gets this status, lands there, and does or does
// not alter the rows. The test builds the starting state from what and target alone.
struct AuthCase {
    Who who;
    What what;
    Target target;
    int status;
    Lands lands;
    // A 303 does not imply a change: a visitor sent to log in and an action on an ALREADY target
    // both answer 303 and must leave the rows as they were.
    bool changes;
};

/* One row per rule. The author wrote the post reported or the thread
** pinned; the suspended actor is a moderator the operator suspended with
** SQL, so its session outlived the suspension. */
static const AuthCase AUTH_CASES[] = {
    {VISITOR, REPORT, EXISTING, 303, LOGIN, false},
    {MEMBER, REPORT, EXISTING, 303, THE_THREAD, true},
    {AUTHOR, REPORT, EXISTING, 403, NOWHERE, false},
    {SUSPENDED, REPORT, EXISTING, 403, NOWHERE, false},
    {MODERATOR, REPORT, EXISTING, 303, THE_THREAD, true},
    {ADMIN, REPORT, EXISTING, 303, THE_THREAD, true},
    {MEMBER, REPORT, MISSING, 404, NOWHERE, false},
    {MEMBER, REPORT, ALREADY, 303, THE_THREAD, false},
    {MEMBER, REPORT_REPLY, EXISTING, 303, THE_REPLY, true},
    {AUTHOR, REPORT_REPLY, EXISTING, 403, NOWHERE, false},
    {MEMBER, REPORT_REPLY, DELETED, 404, NOWHERE, false},

    {VISITOR, DISMISS, EXISTING, 303, LOGIN, false},
    {MEMBER, DISMISS, EXISTING, 403, NOWHERE, false},
    {AUTHOR, DISMISS, EXISTING, 403, NOWHERE, false},
    {SUSPENDED, DISMISS, EXISTING, 403, NOWHERE, false},
    {MODERATOR, DISMISS, EXISTING, 303, MODERATION, true},
    {ADMIN, DISMISS, EXISTING, 303, MODERATION, true},
    {MODERATOR, DISMISS, MISSING, 404, NOWHERE, false},
    {MODERATOR, DISMISS, ALREADY, 303, MODERATION, false},

#define THREAD_MARK_CASES(what)                                                                    \
    {VISITOR, what, EXISTING, 303, LOGIN, false}, {MEMBER, what, EXISTING, 403, NOWHERE, false},   \
        {AUTHOR, what, EXISTING, 403, NOWHERE, false},                                             \
        {SUSPENDED, what, EXISTING, 403, NOWHERE, false},                                          \
        {MODERATOR, what, EXISTING, 303, THE_THREAD, true},                                        \
        {ADMIN, what, EXISTING, 303, THE_THREAD, true},                                            \
        {MODERATOR, what, MISSING, 404, NOWHERE, false},                                           \
    {                                                                                              \
        MODERATOR, what, ALREADY, 303, THE_THREAD, false                                           \
    }
    THREAD_MARK_CASES(PIN),
    THREAD_MARK_CASES(UNPIN),
    THREAD_MARK_CASES(LOCK),
    THREAD_MARK_CASES(UNLOCK),

#define STANDING_CASES(what)                                                                       \
    {VISITOR, what, EXISTING, 303, LOGIN, false}, {MEMBER, what, EXISTING, 403, NOWHERE, false},   \
        {AUTHOR, what, EXISTING, 403, NOWHERE, false},                                             \
        {SUSPENDED, what, EXISTING, 403, NOWHERE, false},                                          \
        {MODERATOR, what, EXISTING, 303, INDEX, true}, {ADMIN, what, EXISTING, 303, INDEX, true},  \
        {MODERATOR, what, MISSING, 404, NOWHERE, false},                                           \
        {MODERATOR, what, ALREADY, 303, INDEX, false},                                             \
        {MODERATOR, what, AN_ADMIN, 403, NOWHERE, false},                                          \
        {ADMIN, what, AN_ADMIN, 403, NOWHERE, false},                                              \
        {MODERATOR, what, A_MODERATOR, 403, NOWHERE, false},                                       \
        {ADMIN, what, A_MODERATOR, 303, INDEX, true},                                              \
    {                                                                                              \
        MODERATOR, what, ONESELF, 403, NOWHERE, false                                              \
    }
    STANDING_CASES(SUSPEND),
    STANDING_CASES(REINSTATE),

#define RIGHT_CASES(what)                                                                          \
    {VISITOR, what, EXISTING, 303, LOGIN, false}, {MEMBER, what, EXISTING, 403, NOWHERE, false},   \
        {AUTHOR, what, EXISTING, 403, NOWHERE, false},                                             \
        {SUSPENDED, what, EXISTING, 403, NOWHERE, false},                                          \
        {MODERATOR, what, EXISTING, 403, NOWHERE, false},                                          \
        {ADMIN, what, EXISTING, 303, MEMBER_PAGE, true},                                           \
        {ADMIN, what, MISSING, 404, NOWHERE, false},                                               \
        {ADMIN, what, ALREADY, 303, MEMBER_PAGE, false},                                           \
    {                                                                                              \
        ADMIN, what, AN_ADMIN, 403, NOWHERE, false                                                 \
    }
    RIGHT_CASES(GRANT),
    RIGHT_CASES(REVOKE),
};

// These three arrays feed the trace of a failing row, which then reads like "moderator / pin /
// already (row 27)".
static const char *const WHO[] = {"visitor", "member", "author", "suspended", "moderator", "admin"};
static const char *const WHAT[] = {"report", "report_reply", "dismiss",   "pin",   "unpin", "lock",
                                   "unlock", "suspend",      "reinstate", "grant", "revoke"};
static const char *const TARGET[] = {"existing",    "missing", "already", "an admin",
                                     "a moderator", "oneself", "deleted"};
// The form field that asks for each action, its value being the number of the target. The same
// route, /api/post, takes them all, so the field name alone selects the action.
static const char *const FIELD[] = {"report_thread",   "report_reply",    "dismiss_report",
                                    "pin_thread",      "unpin_thread",    "lock_thread",
                                    "unlock_thread",   "suspend_user",    "unsuspend_user",
                                    "grant_moderator", "revoke_moderator"};

// Each table row runs in five steps: make a fresh thread and reply, bring the target into its
// starting state with SQL, work out a snapshot query and the text it should give after a change,
// send the form as the actor, then compare status, Location, snapshot and the length of the
// moderation log. Checking the rows as well as the answer catches an action that is refused in its
// reply but still carried out, and the reverse.
TEST_F(Members, WhoMayReportPinLockSuspendAndGrant)
{
    // Both arrays are indexed by Who. A visitor has no cookie and the id 0.
    const std::string cookies[] = {"", member, author, fallen, moderator, admin};
    const int ids[] = {0, member_id, author_id, fallen_id, moderator_id, admin_id};
    int n = 0;
    for (const AuthCase &c : AUTH_CASES) {
        // The row number goes into titles, replies and reasons, so that a stored reason can be
        // traced to the row that sent it.
        std::string tag = std::to_string(++n);
        SCOPED_TRACE(std::string(WHO[c.who]) + " / " + WHAT[c.what] + " / " + TARGET[c.target] +
                     " (row " + tag + ")");
        // A new thread for each row means no pin, lock or report from an earlier row can be
        // mistaken for the effect of this one.
        int thread = start_thread(author, "Row+" + tag);
        int a_reply = reply(author, thread, "Reply+" + tag);
        std::string t = std::to_string(thread), r = std::to_string(a_reply);
        const int actor = ids[c.who];

        /* The target, and the rows that show the action's effect. */
        int target = 2147483647; /* fits 32 bits; no such row */
        std::string snapshot_sql, changed;
        switch (c.what) {
        case REPORT:
        case REPORT_REPLY: {
            // A report of the opening post is stored with reply 0, one of a reply with the reply's
            // number.
            std::string post = c.what == REPORT ? "0" : r;
            if (c.target != MISSING) target = c.what == REPORT ? thread : a_reply;
            // An open report by the same actor is planted first. The forum must then answer as if
            // it had taken the new one while the snapshot still shows the single reason "earlier".
            if (c.target == ALREADY)
                exec("INSERT INTO Reports (thread, reply, author, reporter, reason, created) "
                     "VALUES (" +
                     t + ", " + post + ", " + std::to_string(author_id) + ", " +
                     std::to_string(actor) + ", 'earlier', 0)");
            // A deleted reply keeps its row, emptied and flagged. Reporting it must give 404
            // although the number is found in the table.
            if (c.target == DELETED)
                exec("UPDATE Replies SET content = '', deleted = 1 WHERE id = " + r);
            snapshot_sql =
                "SELECT reporter, reason, closed IS NULL FROM Reports WHERE thread = " + t +
                " AND reply = " + post + " ORDER BY id";
            // The row a successful report adds. For actor 5 in table row 2 it is "5|A reason 2|1":
            // the plus signs sent in the form have become spaces, and the final 1 says the report
            // is open.
            changed = std::to_string(actor) + "|A reason " + tag + "|1\n";
            break;
        }
        case DISMISS: {
            // The report is planted directly, always with the member as reporter, so the actor
            // under test has no part in it. A NULL in closed means open; ALREADY starts closed.
            exec("INSERT INTO Reports (thread, reply, author, reporter, reason, created, closed) "
                 "VALUES (" +
                 t + ", 0, " + std::to_string(author_id) + ", " + std::to_string(member_id) +
                 ", 'spam', 0, " + (c.target == ALREADY ? "1" : "NULL") + ")");
            int report = atoi(sql("SELECT max(id) FROM Reports").c_str());
            if (c.target != MISSING) target = report;
            // A planted closed report has no closed_by, which coalesce shows as 0. Dismissing it
            // again must leave "1|0": the second moderator must not be written in as the one who
            // closed it.
            snapshot_sql = "SELECT closed IS NOT NULL, coalesce(closed_by, 0) FROM Reports WHERE "
                           "id = " +
                           std::to_string(report);
            changed = "1|" + std::to_string(actor) + "\n";
            break;
        }
        case PIN:
        case UNPIN:
        case LOCK:
        case UNLOCK: {
            bool pins = c.what == PIN || c.what == UNPIN;
            // The flag starts on when the action turns it off, and ALREADY flips that. PIN on
            // EXISTING starts off and on ALREADY starts on; UNPIN on EXISTING starts on and on
            // ALREADY starts off.
            bool starts_on = (c.what == UNPIN || c.what == UNLOCK) != (c.target == ALREADY);
            // Any value but 0 in pinned counts as pinned, and the snapshot reduces it to 0 or 1,
            // so the test need not know what number the forum stores.
            if (starts_on)
                exec(std::string("UPDATE Threads SET ") + (pins ? "pinned = 1000" : "locked = 1") +
                     " WHERE id = " + t);
            if (c.target != MISSING) target = thread;
            snapshot_sql = "SELECT pinned != 0, locked FROM Threads WHERE id = " + t;
            // A new thread has neither mark and only one was set above, so the result has at most
            // one 1: removing a mark gives "0|0", pinning "1|0" and locking "0|1". For ALREADY
            // rows this text goes unused.
            changed = pins ? (starts_on ? "0|0\n" : "1|0\n") : (starts_on ? "0|0\n" : "0|1\n");
            break;
        }
        default: {
            /* Accounts: the suspension or the right the action sets, and the
            ** one the account starts with. */
            bool rights = c.what == GRANT || c.what == REVOKE;
            // True for the two actions that turn a flag on; their opposites, REINSTATE and REVOKE,
            // turn it off.
            bool sets = c.what == SUSPEND || c.what == GRANT;
            // EXISTING, ALREADY and also MISSING prepare the victim. For MISSING the form still
            // sends the absent number, so the snapshot shows that the victim was not touched in
            // its place.
            int account = c.target == AN_ADMIN      ? chief_id
                          : c.target == A_MODERATOR ? mod2_id
                          : c.target == ONESELF     ? actor
                                                    : victim_id;
            // Same idea as starts_on above, written as an equality. SUSPEND on EXISTING gives true
            // == false, so the account starts free; REINSTATE on EXISTING gives false == false, so
            // it starts suspended.
            bool starts_set = sets == (c.target == ALREADY);
            std::string a = std::to_string(account);
            // The flag the action does not concern is cleared as well. Otherwise a victim left as
            // moderator by an earlier row would be refused to a moderator, and the row would test
            // another rule.
            if (account == victim_id)
                exec(std::string("UPDATE Users SET ") +
                     (rights ? "suspended = 0, moderator = " : "moderator = 0, suspended = ") +
                     (starts_set ? "1" : "0") + " WHERE id = " + a);
            // These two keep their rights, which are what their rows are about; just the
            // suspension is set. With ONESELF neither branch applies, so the shared account of the
            // actor keeps its flags.
            if (account == mod2_id || account == chief_id)
                exec("UPDATE Users SET suspended = " +
                     std::string(!rights && starts_set ? "1" : "0") + " WHERE id = " + a);
            /* A session of the account, which a suspension ends. */
            exec("DELETE FROM Sessions WHERE user_id = " + a + " AND secret_hash = zeroblob(32)");
            // The snapshot counts this planted session by its hash, apart from the account's real
            // ones. Any left by an earlier row has just been deleted, so the count starts at
            // exactly 1. The id falls between 1 and 2,000,000,000 and so fits a signed 32-bit
            // number.
            exec("INSERT INTO Sessions (id, user_id, secret_hash, created, last_used) VALUES "
                 "(abs(random() % 2000000000) + 1, " +
                 a + ", zeroblob(32), 0, unixepoch())");
            if (c.target != MISSING) target = account;
            snapshot_sql = "SELECT suspended, moderator, admin, (SELECT count(*) FROM Sessions "
                           "WHERE user_id = u.id AND secret_hash = zeroblob(32)) FROM Users u "
                           "WHERE id = " +
                           a;
            // Each flag and the count take one character, so the line has fixed places: suspended
            // at 0, moderator at 2, admin at 4, sessions at 6, with bars between. The expected
            // text is cut together by these places, and another column in the query would shift
            // them.
            std::string flags = rows_of(file, snapshot_sql);
            // GRANT turns "0|0|0|1" into "0|1|0|1", replacing place 2. SUSPEND turns "0|0|0|1"
            // into "1|0|0|0", as it also ends the session, while REINSTATE turns "1|0|0|1" into
            // "0|0|0|1" and keeps the count.
            changed = rights ? flags.substr(0, 2) + (sets ? "1" : "0") + flags.substr(3)
                             : std::string(sets ? "1" : "0") + flags.substr(1, 5) +
                                   (sets ? "0" : flags.substr(6, 1)) + "\n";
            break;
        }
        }
        // Both readings must follow the preparation above, which itself alters the rows, and
        // precede the request.
        std::string before = sql(snapshot_sql);
        std::string log_before = sql("SELECT count(*) FROM ModerationLog");

        std::string body = std::string(FIELD[c.what]) + "=" + std::to_string(target);
        if (c.what == REPORT || c.what == REPORT_REPLY) body += "&reason=A+reason+" + tag;
        HttpReply got = post(cookies[c.who], body);

        EXPECT_EQ(got.status, c.status);
        std::string lands;
        switch (c.lands) {
        case NOWHERE: break;
        case LOGIN: lands = "/login"; break;
        case THE_THREAD: lands = "/thread?id=" + t; break;
        // The reply is the first of its thread, hence page 1.
        case THE_REPLY: lands = "/thread?id=" + t + "&page=1#reply-" + r; break;
        case MODERATION: lands = "/moderation"; break;
        case INDEX: lands = "/index"; break;
        case MEMBER_PAGE: lands = "/user?id=" + std::to_string(target); break;
        }
        EXPECT_EQ(got.header("Location"), lands);
        // The answers of 403 and 404 from this form route carry no text at all.
        if (c.status != 303) {
            EXPECT_EQ(got.body, "");
        }
        /* A report adds its row; the others change the one row. */
        bool reports = c.what == REPORT || c.what == REPORT_REPLY;
        // Three outcomes: nothing changed, a report appended to those before it (the snapshot
        // sorts by id, so the new row is last), or the one row replaced by its new text.
        std::string after = !c.changes ? before : reports ? before + changed : changed;
        /* A suspension that is let through ends the account's sessions even
        ** when the account was already suspended (by the operator's SQL,
        ** which ends none). */
        if (c.what == SUSPEND && c.lands == INDEX) after = after.substr(0, 6) + "0\n";
        // For a moderator suspending an ALREADY suspended victim, before is "1|0|0|1" and the text
        // expected here is "1|0|0|0", although the row counts as no change and adds nothing to the
        // log.
        EXPECT_EQ(sql(snapshot_sql), after) << "before: " << before;
        /* Every moderator's change is logged, and only changes. */
        EXPECT_EQ(atoi(sql("SELECT count(*) FROM ModerationLog").c_str()),
                  atoi(log_before.c_str()) + (c.changes && !reports ? 1 : 0));
    }
    /* The accounts the table acts as are as they were. */
    EXPECT_EQ(sql("SELECT username, moderator, admin, suspended FROM Users WHERE username IN "
                  "('member', 'author', 'fallen', 'moderator', 'admin') ORDER BY id"),
              "member|0|0|0\nauthor|0|0|0\nfallen|1|0|1\nmoderator|1|0|0\nadmin|1|1|0\n");
}

/* ---- Member pages ------------------------------------------------------- */

TEST_F(Members, MemberPagesListPostsNewestFirstPagedAndLinkedToTheirPlace)
{
    // The poet gets 23 posts, 22 replies and a thread, of which one reply is then deleted. The 22
    // left make a full page of 20 and a second page of 2, so one member covers order, paging,
    // links and the totals.
    std::string poet = signup("poet");
    int poet_id = id_of("poet");
    std::string p = std::to_string(poet_id);
    int long_thread = start_thread(author, "Where+poems+go");
    std::vector<int> replies;
    // replies[0] is "Verse 1", the oldest, and replies[21] is "Verse 22"; the checks below name
    // replies by these places.
    for (int i = 1; i <= 22; i++)
        replies.push_back(reply(poet, long_thread, "Verse+" + std::to_string(i)));
    // Longer than the excerpt shown: the page must cut it to 160 characters followed by an
    // ellipsis, the three bytes E2 80 A6.
    std::string opening(300, 'w');
    ASSERT_EQ(post(poet, "title=Poems+%26+%3Cverse%3E&content=" + opening).status, 303);
    int own = atoi(sql("SELECT max(id) FROM Threads").c_str());
    /* Distinct times, the opening post newest; one reply deleted. */
    exec("UPDATE Replies SET created = 1700000000 + id WHERE author = " + p);
    // Posts made within one second would share a time and leave their order open. Adding its id
    // gives each reply a time of its own, and this one lies far above them all.
    exec("UPDATE Threads SET created = 1800000000 WHERE id = " + std::to_string(own));
    // The oldest reply is the one removed, so it would be the last entry of page 2 if deleted
    // posts were still listed.
    exec("UPDATE Replies SET content = '', deleted = 1 WHERE id = " + std::to_string(replies[0]));

    HttpReply page = forum_get("/user?name=poet");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<h1><bdi>poet</bdi></h1>"), std::string::npos);
    EXPECT_NE(page.body.find("<dt>Threads</dt><dd>1</dd>"), std::string::npos);
    EXPECT_NE(page.body.find("<dt>Replies</dt><dd>21</dd>"), std::string::npos);
    EXPECT_NE(page.body.find("<time datetime=\""), std::string::npos);
    // The thread and the 19 replies from replies[21] down to replies[3].
    EXPECT_EQ(count_of(page.body, "<p class=\"excerpt\" dir=\"auto\">"), 20);
    /* The newest first: the thread (escaped, its text cut short), then
    ** the replies from the newest; the deleted one is not listed. */
    size_t first =
        page.body.find("<a class=\"title\" dir=\"auto\" href=\"/thread?id=" + std::to_string(own) +
                       "\">Poems &amp; &lt;verse&gt;</a>\n<p class=\"excerpt\" dir=\"auto\">" +
                       std::string(160, 'w') + "\xE2\x80\xA6</p>");
    // Stops the test here, since the order checks below compare with this position and would say
    // nothing if it were missing.
    ASSERT_NE(first, std::string::npos) << page.body;
    std::string t = std::to_string(long_thread);
    // The title in the link is that of the thread replied to, not of anything the poet wrote.
    size_t newest = page.body.find("#reply-" + std::to_string(replies[21]) + "\">Where poems go");
    EXPECT_NE(page.body.find("href=\"/thread?id=" + t + "&amp;page=2#reply-" +
                             std::to_string(replies[21]) + "\""),
              std::string::npos);
    // Links lead to the page of the thread that holds the reply, at 20 replies a page: replies[21]
    // is the 22nd and lies on page 2, replies[19] is the 20th and still on page 1. The ampersand
    // in the address is escaped as HTML requires.
    EXPECT_NE(page.body.find("href=\"/thread?id=" + t + "&amp;page=1#reply-" +
                             std::to_string(replies[19]) + "\""),
              std::string::npos);
    EXPECT_LT(first, newest);
    // A missing newest would be npos, which is less than nothing, so this check fails in that case
    // where the one above would pass.
    EXPECT_LT(newest, page.body.find("#reply-" + std::to_string(replies[20]) + "\""));
    EXPECT_NE(page.body.find("<span>Page 1 of 2</span>"), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/user?name=poet&amp;page=2\""), std::string::npos);
    // Holds replies[2] and replies[1], in that order; replies[0] would have followed them.
    HttpReply second = forum_get("/user?name=poet&page=2");
    EXPECT_EQ(count_of(second.body, "<p class=\"excerpt\" dir=\"auto\">"), 2);
    EXPECT_LT(second.body.find("#reply-" + std::to_string(replies[2]) + "\""),
              second.body.find("#reply-" + std::to_string(replies[1]) + "\""));
    EXPECT_EQ(second.body.find("#reply-" + std::to_string(replies[0]) + "\""), std::string::npos);
    EXPECT_EQ(forum_get("/user?name=poet&page=3").status, 404);

    /* Found as log-in finds names, or by number; an unknown one is 404. */
    for (const std::string &path : std::vector<std::string>{"/user?name=POET", "/user?id=" + p})
        EXPECT_EQ(forum_get(path).body, page.body) << path;
    // An unknown name, an absent number, a value that is no number and no parameter at all must
    // end on the same page.
    for (const char *path : {"/user?name=nobody", "/user?id=2147483647", "/user?id=x", "/user"}) {
        HttpReply none = forum_get(path);
        EXPECT_EQ(none.status, 404) << path;
        EXPECT_NE(none.body.find("<h1>Member not found</h1>"), std::string::npos) << path;
    }

    /* Every author name links to its page, on every page. */
    std::string link = "<a href=\"/user?name=poet\"><bdi>poet</bdi></a>";
    EXPECT_NE(forum_get("/index").body.find("<span>by " + link + "</span>"), std::string::npos);
    EXPECT_NE(forum_get("/hot").body.find("last post by " + link), std::string::npos);
    EXPECT_EQ(count_of(forum_get("/thread?id=" + t).body, "<strong>" + link + "</strong> wrote"),
              19);

    /* Only moderators see the address, the standing and the open reports,
    ** and Suspend; only admins the moderator right. */
    exec("INSERT INTO Reports (thread, reply, author, reporter, reason, created) VALUES (" +
         std::to_string(own) + ", 0, " + p + ", " + std::to_string(member_id) + ", 'x', 0)");
    // The poet is among the viewers: members do not see the address even on their own page.
    for (const std::string *viewer : {&member, &author, &poet})
        EXPECT_EQ(forum_get("/user?name=poet", *viewer).body.find("poet@example.org"),
                  std::string::npos);
    std::string seen = forum_get("/user?name=poet", moderator).body;
    EXPECT_NE(seen.find("<dd><bdi>poet@example.org</bdi></dd>"), std::string::npos);
    EXPECT_NE(seen.find("<dd>in good standing</dd>"), std::string::npos);
    // The one report planted above, counted although the reported post is a thread and not a
    // reply.
    EXPECT_NE(seen.find("<dt>Open reports</dt><dd>1</dd>"), std::string::npos) << seen;
    // The hidden back field brings the moderator back to this member's page after the suspension.
    // The match includes line breaks and indentation, so a change of the template's layout shows
    // up here too.
    EXPECT_NE(seen.find("<input type=\"hidden\" name=\"suspend_user\" value=\"" + p +
                        "\" />\n"
                        "      <input type=\"hidden\" name=\"back\" value=\"/user?name=poet\" />"),
              std::string::npos);
    EXPECT_EQ(seen.find("grant_moderator"), std::string::npos);
    std::string by_admin = forum_get("/user?name=poet", admin).body;
    EXPECT_NE(by_admin.find("name=\"grant_moderator\" value=\"" + p + "\""), std::string::npos);
    /* An admin's page offers nobody a button. */
    for (const std::string *viewer : {&moderator, &admin}) {
        std::string chief = forum_get("/user?name=chief", *viewer).body;
        EXPECT_NE(chief.find("<h1><bdi>chief</bdi> <span class=\"mod\">admin</span></h1>"),
                  std::string::npos);
        EXPECT_EQ(chief.find("name=\"suspend_user\""), std::string::npos);
        // The shortened needle matches both grant_moderator and revoke_moderator, whichever the
        // page might offer.
        EXPECT_EQ(chief.find("_moderator\""), std::string::npos);
    }
    /* A moderator's page offers a moderator no suspension, an admin one. */
    EXPECT_EQ(forum_get("/user?name=mod2", moderator).body.find("name=\"suspend_user\""),
              std::string::npos);
    EXPECT_NE(forum_get("/user?name=mod2", admin).body.find("name=\"suspend_user\""),
              std::string::npos);
}

/* ---- Reports and the moderators' page ------------------------------------ */

TEST_F(Members, ReportsReachTheModeratorsAndActingOnAPostClosesThem)
{
    // Follows reports from the form to the moderators' page and on to their closing, first by a
    // moderator deleting the post, then the thread, and last by an author deleting their own
    // reply.
    int thread = start_thread(author, "Reported+thread");
    int spam = reply(author, thread, "Spam+reply");
    int other = reply(author, thread, "Another+reply");
    std::string t = std::to_string(thread), s = std::to_string(spam);

    /* Members see Report on the posts of others, never on their own. */
    std::string page = "/thread?id=" + t;
    // The opening post and two replies, all by the author, make three forms for the member. The
    // author has none, and neither has a visitor.
    EXPECT_EQ(count_of(forum_get(page, member).body, "<summary>Report</summary>"), 3);
    EXPECT_EQ(count_of(forum_get(page, author).body, "<summary>Report</summary>"), 0);
    EXPECT_EQ(count_of(forum_get(page).body, "<summary>Report</summary>"), 0);
    EXPECT_NE(forum_get(page, member)
                  .body.find("<input type=\"hidden\" name=\"report_reply\" "
                             "value=\"" +
                             s + "\" />"),
              std::string::npos);

    /* The reason holds to its rule. */
    for (const std::string &reason : {std::string(""), std::string("+++"), std::string(501, 'r'),
                                      std::string("a%01b"), std::string("bad%zz")}) {
        // In turn: an empty reason, one of three spaces, one a character over the limit of 500,
        // one with a control character and one with a broken percent escape.
        HttpReply r = post(member, "report_reply=" + s + "&reason=" + reason);
        EXPECT_EQ(r.status, 400) << reason;
    }
    // Leaving the field out is refused as an empty reason is, and the count after it shows that
    // none of the six attempts stored a row.
    EXPECT_EQ(post(member, "report_reply=" + s).status, 400);
    EXPECT_EQ(sql("SELECT count(*) FROM Reports WHERE thread = " + t), "0\n");

    /* Reported, the member lands on the post and sees so in its place,
    ** with a notice shown once. A second report changes nothing. */
    HttpReply r = post(member, "report_reply=" + s + "&reason=Spam+%3Cb%3E+%26+co");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), page + "&page=1#reply-" + s);
    // Loading the page uses up the notice, so everything about this first view is checked on the
    // one copy kept in seen; the next load must come without it.
    std::string seen = forum_get(page, member).body;
    EXPECT_NE(seen.find("<p class=\"flash\" id=\"notice\" role=\"status\">Thank you: the "
                        "moderators will look at this post</p>"),
              std::string::npos);
    EXPECT_EQ(count_of(seen, "You reported this; the moderators will look at it."), 1);
    // One of the three forms has given way to the sentence saying the post was reported.
    EXPECT_EQ(count_of(seen, "<summary>Report</summary>"), 2);
    EXPECT_EQ(forum_get(page, member).body.find("id=\"notice\""), std::string::npos);
    // The repeated report is answered like the first, so its status alone proves nothing; the list
    // of rows below, with no "Again" in it, shows it was dropped.
    EXPECT_EQ(post(member, "report_reply=" + s + "&reason=Again").status, 303);
    EXPECT_EQ(post(moderator, "report_thread=" + t + "&reason=The+whole+thread").status, 303);
    EXPECT_EQ(post(member, "report_reply=" + std::to_string(other) + "&reason=Also").status, 303);
    // Reasons are stored as typed, with their angle brackets and ampersand, and escaped when a
    // page shows them. The moderator's report is of the opening post and so carries reply 0.
    EXPECT_EQ(
        sql("SELECT reply, reporter, reason FROM Reports WHERE thread = " + t + " ORDER BY id"),
        s + "|" + std::to_string(member_id) + "|Spam <b> & co\n0|" + std::to_string(moderator_id) +
            "|The whole thread\n" + std::to_string(other) + "|" + std::to_string(member_id) +
            "|Also\n");

    /* Moderators see the open reports in the header and on their page,
    ** oldest first and escaped; nobody else may open it. */
    int open = atoi(sql("SELECT count(*) FROM Reports WHERE closed IS NULL").c_str());
    // Earlier tests leave reports open, so the number in the header is taken from the table and
    // not written down. The word follows it in singular or plural.
    std::string count = std::to_string(open) + (open == 1 ? " report" : " reports");
    EXPECT_NE(forum_get("/index", moderator)
                  .body.find("<a href=\"/moderation\">Moderation (" + count + ")</a>"),
              std::string::npos);
    EXPECT_EQ(forum_get("/index", member).body.find("/moderation"), std::string::npos);
    // The suspended moderator is refused like the others: the live session and the moderator flag
    // do not outweigh the suspension.
    for (const std::string &viewer : std::vector<std::string>{"", member, author, fallen}) {
        HttpReply refused = forum_get("/moderation", viewer);
        EXPECT_EQ(refused.status, 403);
        EXPECT_NE(refused.body.find("<h1>For moderators only</h1>"), std::string::npos);
        EXPECT_EQ(refused.body.find("Spam"), std::string::npos);
    }
    std::string mod = forum_get("/moderation", moderator).body;
    // The list is oldest first and shows 20 to a page. In declaration order the table test leaves
    // 10 open reports and the member page test 1, so those made here still fall on the first page;
    // tests added earlier that leave more could push them off it.
    size_t first = mod.find("<strong>Reason:</strong> <bdi>Spam &lt;b&gt; &amp; co</bdi></p>");
    size_t second = mod.find("<strong>Reason:</strong> <bdi>The whole thread</bdi></p>");
    ASSERT_NE(first, std::string::npos) << mod;
    EXPECT_LT(first, second);
    EXPECT_NE(mod.find("<div class=\"post\" dir=\"auto\"><p>Spam reply</p></div>"),
              std::string::npos);
    /* A reported post shows formatted, as in its thread. */
    int marked = reply(author, thread, "%23%23+Heading%0A%0A-+item+*em*+%3Cb%3E");
    ASSERT_EQ(post(member, "report_reply=" + std::to_string(marked) + "&reason=Marked").status,
              303);
    const std::string formatted = "<div class=\"post\" dir=\"auto\"><h4>Heading</h4><ul><li>item "
                                  "<em>em</em> &lt;b&gt;</li></ul></div>";
    EXPECT_NE(forum_get(page, member).body.find(formatted), std::string::npos);
    EXPECT_NE(forum_get("/moderation", moderator).body.find(formatted), std::string::npos);
    // This looks at the copy fetched before the formatted reply was reported, which is enough, as
    // the first report already names its reporter.
    EXPECT_NE(mod.find("reported by <a href=\"/user?name=member\"><bdi>member</bdi></a>"),
              std::string::npos);
    EXPECT_NE(mod.find("<input type=\"hidden\" name=\"delete_reply\" value=\"" + s +
                       "\" />\n          <input type=\"hidden\" name=\"back\" "
                       "value=\"/moderation\" />"),
              std::string::npos);

    /* Deleting from there lands back with a notice and closes the reports
    ** of the post; deleting the thread closes those of all its posts. */
    r = post(moderator, "delete_reply=" + s + "&back=/moderation");
    // Without a back field a moderator's deletion may land elsewhere; here it must return to the
    // page the form was on.
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/moderation");
    // One load serves three checks: the notice, the report gone from the list, and the new line in
    // the log. A second load would no longer show the notice.
    mod = forum_get("/moderation", moderator).body;
    EXPECT_NE(mod.find("id=\"notice\" role=\"status\">The reply is deleted</p>"),
              std::string::npos);
    EXPECT_EQ(mod.find("Spam &lt;b&gt;"), std::string::npos);
    EXPECT_NE(mod.find("<a href=\"/user?name=moderator\"><bdi>moderator</bdi></a> deleted <a "
                       "href=\"/thread?id=" +
                       t + "&amp;page=1#reply-" + s + "\">reply " + s + " in thread " + t +
                       "</a> by <a href=\"/user?name=author\"><bdi>author</bdi></a>"),
              std::string::npos)
        << mod;
    // One row is expected because the member's second report of this reply was not stored.
    EXPECT_EQ(sql("SELECT closed IS NOT NULL, closed_by FROM Reports WHERE reply = " + s),
              "1|" + std::to_string(moderator_id) + "\n");
    EXPECT_EQ(post(moderator, "delete_thread=" + t + "&back=/moderation").header("Location"),
              "/moderation");
    // Still open until now were the reports of the thread itself, of the other reply and of the
    // formatted one; each hangs on a different post of the same thread.
    EXPECT_EQ(sql("SELECT count(*) FROM Reports WHERE thread = " + t + " AND closed IS NULL"),
              "0\n");

    /* An author deleting their own reported post closes its reports too,
    ** and is no moderation to log. */
    int own = start_thread(author, "Own+thread");
    int mine = reply(author, own, "Regretted");
    ASSERT_EQ(post(member, "report_reply=" + std::to_string(mine) + "&reason=Rude").status, 303);
    // Kept as text and compared as text below, since all that matters is that it does not change.
    std::string log = sql("SELECT count(*) FROM ModerationLog");
    EXPECT_EQ(post(author, "delete_reply=" + std::to_string(mine)).status, 303);
    EXPECT_EQ(sql("SELECT closed_by FROM Reports WHERE reply = " + std::to_string(mine)),
              std::to_string(author_id) + "\n");
    EXPECT_EQ(sql("SELECT count(*) FROM ModerationLog"), log);
}

// Covers the member search with its paging and order, then the paging of the moderation log. Each
// list on the page has a page parameter of its own, members and log here.
TEST_F(Members, TheModeratorsPageSearchesMembersAndPagesTheLog)
{
    /* Accounts made with SQL, as an operator's import would. */
    for (int i = 1; i <= 21; i++) {
        char name[16];
        // The two-digit form makes the order of names that of the numbers: without the zero,
        // page10 would sort before page2.
        snprintf(name, sizeof name, "page%02d", i);
        exec(std::string("INSERT INTO Users (username, email, password, suspended) VALUES ('") +
             name + "', '" + name + "@example.org', '!', " + (i == 17 ? "1" : "0") + ")");
    }
    std::string first = forum_get("/moderation?q=page", moderator).body;
    // The mark begins with the list item, so links to the same members elsewhere on the page are
    // not counted.
    EXPECT_EQ(count_of(first, "<li><a href=\"/user?name=page"), 20);
    EXPECT_NE(first.find("<span>Page 1 of 2</span>"), std::string::npos);
    EXPECT_LT(first.find(">page01</bdi></a>"), first.find(">page02</bdi></a>"));
    // The 21st name is the one left for page 2. The suspended field is sent empty, as a form with
    // the box unticked may send it.
    std::string second = forum_get("/moderation?q=page&suspended=&members=2", moderator).body;
    EXPECT_EQ(count_of(second, "<li><a href=\"/user?name=page"), 1);
    EXPECT_NE(second.find(">page21</bdi></a>"), std::string::npos);
    /* The suspended first when asked; the box stays ticked. */
    std::string asked = forum_get("/moderation?q=page&suspended=1", moderator).body;
    // By name alone page17 would stand sixteen places behind page01, so its lead can come only
    // from the suspension.
    EXPECT_LT(asked.find(">page17</bdi></a>"), asked.find(">page01</bdi></a>"));
    EXPECT_NE(asked.find("value=\"1\" checked />Suspended members first"), std::string::npos);
    EXPECT_NE(asked.find("<span>suspended</span>"), std::string::npos);
    /* The name's start, ASCII case aside; "_" is no wildcard. */
    std::string mods = forum_get("/moderation?q=MOD", moderator).body;
    /* The members list alone: the reports and the log name members too. */
    size_t list = mods.find("<h2 id=\"members\">");
    // Cut from the heading of the members list up to that of the log. The second argument of
    // substr is a length, hence the subtraction.
    mods = mods.substr(list, mods.find("<h2 id=\"log\">") - list);
    EXPECT_NE(mods.find(">mod2</bdi></a>"), std::string::npos);
    EXPECT_NE(mods.find(">moderator</bdi></a>"), std::string::npos);
    EXPECT_EQ(mods.find(">member</bdi></a>"), std::string::npos);
    // Read as an SQL LIKE pattern, "pag_" would match all 21 names made above; taken literally it
    // matches none.
    EXPECT_NE(forum_get("/moderation?q=pag_", moderator).body.find("No member's name starts so."),
              std::string::npos);

    /* The log, newest first, 20 a page. */
    exec("DELETE FROM ModerationLog");
    // The log is emptied first, so these 21 lines are all it holds: 20 on the first page and the
    // oldest on the second.
    for (int i = 1; i <= 21; i++)
        exec("INSERT INTO ModerationLog (actor, action, member, created) VALUES (" +
             std::to_string(moderator_id) + ", 'suspend', " + std::to_string(victim_id) + ", " +
             std::to_string(1700000000 + i) + ")");
    std::string log = forum_get("/moderation", moderator).body;
    EXPECT_EQ(count_of(log, "> suspended <a href=\"/user?name=victim\"><bdi>victim</bdi></a></li>"),
              20);
    // 1700000000 is 22:13:20 UTC on 14 November 2023, so the newest line, 21 seconds on, reads
    // 22:13:41, and the oldest, 1 second on, reads 22:13:21 and belongs to page 2.
    EXPECT_NE(log.find("<time datetime=\"2023-11-14 22:13:41Z\">"), std::string::npos);
    EXPECT_EQ(log.find("<time datetime=\"2023-11-14 22:13:21Z\">"), std::string::npos);
    EXPECT_NE(log.find("href=\"/moderation?log=2\""), std::string::npos);
    EXPECT_NE(forum_get("/moderation?log=2", moderator).body.find("22:13:21Z"), std::string::npos);
}

/* ---- Notices and where actions land -------------------------------------- */

TEST_F(Members, ActionsLandBackWithANoticeShownOnce)
{
    // Follows a notice through its life: stored in the session by the action, shown by the next
    // page, then gone. The tests of the back field in between rely on the same form route.
    std::string v = std::to_string(victim_id);
    // Earlier tests may have left the victim suspended or a moderator, either of which would
    // change the outcome.
    exec("UPDATE Users SET suspended = 0, moderator = 0 WHERE id = " + v);
    HttpReply r = post(moderator, "suspend_user=" + v + "&back=/user?name=victim");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/user?name=victim");
    // Read from the table before any page is loaded, since the load that follows clears it.
    EXPECT_EQ(notice_of(moderator_id), "victim is suspended\n");
    std::string page = forum_get("/user?name=victim", moderator).body;
    EXPECT_NE(page.find("</nav><p class=\"flash\" id=\"notice\" role=\"status\">victim is "
                        "suspended</p></header>"),
              std::string::npos);
    EXPECT_NE(page.find("<dd>suspended</dd>"), std::string::npos);
    EXPECT_EQ(notice_of(moderator_id), "");
    EXPECT_EQ(forum_get("/user?name=victim", moderator).body.find("id=\"notice\""),
              std::string::npos);

    /* A "back" that the rule of next refuses lands where it would without. */
    for (const char *back : {"%2F%2Fevil.example%2F", "https%3A%2F%2Fevil.example%2F",
                             "%2F%5Cevil.example", "%2Fapi%2Flogout", "index", "%2Fa%0D%0Ab"}) {
        // Decoded, the values are an address that begins with two slashes, a full URL, a slash
        // with a backslash, the path of a form route, a path without its leading slash and one
        // holding a line break. The answer is still 303 each time, though after the first pass the
        // member is already reinstated.
        r = post(moderator, "unsuspend_user=" + v + "&back=" + back);
        EXPECT_EQ(r.status, 303) << back;
        EXPECT_EQ(r.header("Location"), "/index") << back;
    }
    /* Each notice takes the place of the one before; what it names is
    ** escaped. */
    exec("UPDATE Users SET username = 'v<b>' WHERE id = " + v);
    // No page is loaded between this and the next action, so two notices fall due in the same
    // session and the later one must win.
    EXPECT_EQ(post(admin, "grant_moderator=" + v + "&back=/moderation%3Fq%3Dv").header("Location"),
              "/moderation?q=v");
    // Without a back field, the right's actions land on the member's page, addressed by number.
    EXPECT_EQ(post(admin, "revoke_moderator=" + v).header("Location"), "/user?id=" + v);
    EXPECT_NE(forum_get("/index", admin).body.find(">v&lt;b&gt; is no longer a moderator</p>"),
              std::string::npos);
    // The account is shared, and its name appears in links and notices that tests look for.
    exec("UPDATE Users SET username = 'victim' WHERE id = " + v);
    /* A refused action leaves no notice. */
    forum_get("/index", moderator);
    // The page load just before used up the notice left by the last unsuspend_user, so whatever is
    // found after the refusal below could come from that alone.
    EXPECT_EQ(notice_of(moderator_id), "");
    EXPECT_EQ(post(moderator, "suspend_user=" + std::to_string(chief_id)).status, 403);
    EXPECT_EQ(notice_of(moderator_id), "");
}

/* ---- Pins and locks ------------------------------------------------------ */

TEST_F(Members, PinnedThreadsLeadTheNewestAndLockedOnesTakeOnlyModerators)
{
    // The four threads are made in this order so that age and pins disagree: newest would lead the
    // index by age, while the two pinned ones are older.
    int first = start_thread(author, "First+pinned");
    int plain = start_thread(author, "Plain+thread");
    int second = start_thread(author, "Second+pinned");
    int newest = start_thread(author, "Newest+thread");
    // Gives the place of a thread's title link on a list page. A thread that is absent yields
    // npos, which fails any comparison where it stands on the left.
    auto at = [](const std::string &page, int id) {
        return page.find("<a class=\"title\" dir=\"auto\" href=\"/thread?id=" + std::to_string(id) +
                         "\">");
    };
    ASSERT_EQ(post(moderator, "pin_thread=" + std::to_string(first)).status, 303);
    ASSERT_EQ(post(moderator, "pin_thread=" + std::to_string(second)).status, 303);
    // A fresh reply to the thread pinned first, to show that activity does not carry it past the
    // one pinned after it.
    reply(member, first, "Activity+does+not+reorder+pins");
    std::string index = forum_get("/index").body;
    // The whole order expected is second, first, newest, plain: pinned threads by the time of the
    // pin, then the others by age.
    EXPECT_LT(at(index, second), at(index, first)) << "the latest pinned first";
    EXPECT_LT(at(index, first), at(index, newest));
    EXPECT_LT(at(index, newest), at(index, plain));
    EXPECT_NE(index.find("Second pinned</a> <span class=\"mark\">Pinned</span>\n"),
              std::string::npos);
    /* /hot ranks as it always does and shows no pins. */
    for (int i = 0; i < 3; i++) reply(member, plain, "Hot");
    std::string hot = forum_get("/hot").body;
    // Three replies put plain ahead of second, which has none and whose pin would lead if it
    // counted here.
    EXPECT_LT(at(hot, plain), at(hot, second));
    EXPECT_EQ(hot.find(">Pinned</span>"), std::string::npos);
    ASSERT_EQ(post(moderator, "unpin_thread=" + std::to_string(second)).status, 303);
    // Once unpinned, second falls back among the others, behind newest, which was made after it;
    // first keeps its lead.
    index = forum_get("/index").body;
    EXPECT_LT(at(index, first), at(index, newest));
    EXPECT_LT(at(index, newest), at(index, second));

    /* A locked thread takes replies from moderators only, and no edits
    ** from its authors; its page says so in place of the reply form. */
    int locked = start_thread(author, "Locked+thread");
    // Made before the lock so that there is a reply to try to edit, and later to delete, while the
    // thread is locked.
    int earlier = reply(author, locked, "Before+the+lock");
    std::string l = std::to_string(locked), e = std::to_string(earlier);
    ASSERT_EQ(post(moderator, "lock_thread=" + l).status, 303);
    EXPECT_EQ(post(member, "thread=" + l + "&content=Too+late").status, 403);
    EXPECT_EQ(post(author, "thread=" + l + "&content=Mine+too").status, 403);
    EXPECT_EQ(post(author, "edit_reply=" + e + "&content=Changed").status, 403);
    EXPECT_EQ(post(author, "edit_thread=" + l + "&title=T&content=C").status, 403);
    // Only the reply from before the lock is there: neither refused post left a row.
    EXPECT_EQ(sql("SELECT count(*) FROM Replies WHERE thread = " + l), "1\n");
    EXPECT_EQ(post(moderator, "thread=" + l + "&content=Closing+words").status, 303);
    EXPECT_EQ(post(moderator, "edit_reply=" + e + "&content=Tidied").status, 303);
    const char *note = "<p class=\"card\">This thread is locked: it takes no more replies.</p>";
    for (const std::string &viewer : std::vector<std::string>{"", member, author}) {
        std::string seen = forum_get("/thread?id=" + l, viewer).body;
        EXPECT_NE(seen.find(note), std::string::npos);
        // The reply form carries a field named thread, so its absence means there is no form, not
        // merely a note above one.
        EXPECT_EQ(seen.find("name=\"thread\""), std::string::npos);
        EXPECT_EQ(seen.find(">Edit</a>"), std::string::npos);
        EXPECT_NE(
            seen.find("<h1 dir=\"auto\">Locked thread <span class=\"mark\">Locked</span></h1>"),
            std::string::npos);
    }
    // The moderator's view is the counterpart: the form is there, with a hint of its own in place
    // of the members' note, and a button to undo the lock.
    std::string by_mod = forum_get("/thread?id=" + l, moderator).body;
    EXPECT_EQ(by_mod.find(note), std::string::npos);
    EXPECT_NE(by_mod.find("name=\"thread\""), std::string::npos);
    EXPECT_NE(by_mod.find("as a moderator you may still reply"), std::string::npos);
    EXPECT_NE(by_mod.find("<button type=\"submit\" name=\"unlock_thread\" value=\"" + l +
                          "\">Unlock</button>"),
              std::string::npos);
    EXPECT_NE(forum_get("/hot").body.find("Locked thread</a> <span class=\"mark\">Locked</span>"),
              std::string::npos);
    /* Its author may still delete what they wrote. */
    EXPECT_EQ(post(author, "delete_reply=" + e).status, 303);
    // The member who was refused above can post again, so it was the lock that refused and nothing
    // about the account.
    ASSERT_EQ(post(moderator, "unlock_thread=" + l).status, 303);
    EXPECT_EQ(post(member, "thread=" + l + "&content=Open+again").status, 303);
}

/* ---- One account per address, numbers never given twice ------------------- */

TEST_F(Members, OneAccountPerAddressWithoutRegardToAsciiCase)
{
    // Posted directly because the fixture's helper fixes the domain in lower case, and the address
    // needs capitals on both sides of the sign.
    ASSERT_EQ(forum_post("/api/signup", "username=first&email=Same%40Example.org&password1=" +
                                            PASSWORD + "&password2=" + PASSWORD)
                  .status,
              303);
    // Two spellings of the address just taken, differing in ASCII case, and one that belongs to a
    // fixture account.
    for (const char *email : {"same%40example.org", "SAME%40EXAMPLE.ORG", "victim%40example.org"}) {
        HttpReply r =
            forum_post("/api/signup", std::string("username=second&email=") + email +
                                          "&password1=" + PASSWORD + "&password2=" + PASSWORD);
        EXPECT_EQ(r.status, 409) << email;
        EXPECT_EQ(r.body, "This e-mail address already has an account.") << email;
        // No cookie means the refused sign-up did not log anyone in to the account that holds the
        // address.
        EXPECT_EQ(r.header("Set-Cookie"), "") << email;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM Users WHERE username = 'second'"), "0\n");
    /* A suspended member's address cannot sign up again. */
    exec("UPDATE Users SET suspended = 1 WHERE id = " + std::to_string(victim_id));
    // The spelling in capitals shows that suspension and case together open no way round. The
    // victim stays suspended after this test, so later ones must set its standing themselves if
    // they need it.
    EXPECT_EQ(forum_post("/api/signup", "username=again&email=VICTIM%40example.org&password1=" +
                                            PASSWORD + "&password2=" + PASSWORD)
                  .status,
              409);
}

// Deletes the newest thread and later the newest account. Those are the cases that matter: SQLite
// by default gives a new row one more than the highest id in use, so removing the highest would
// hand its number out again.
TEST_F(Members, NumbersAreNeverGivenTwice)
{
    int gone = start_thread(author, "Newest+then+gone");
    int last_reply = reply(member, gone, "The+newest+reply");
    ASSERT_EQ(post(author, "delete_thread=" + std::to_string(gone)).status, 303);
    int next = start_thread(author, "After+it");
    // Under that default, next would equal gone, and old links to the deleted thread would open
    // the new one.
    EXPECT_GT(next, gone);
    EXPECT_GT(reply(member, next, "A+new+reply"), last_reply);

    /* The deleted thread's address says so; a number never given, or no
    ** number, is not found. */
    HttpReply deleted = forum_get("/thread?id=" + std::to_string(gone));
    // 410 and not 404, which requires the forum to tell a number once given from one that was not.
    EXPECT_EQ(deleted.status, 410);
    EXPECT_NE(deleted.body.find("<title>Thread deleted &middot; Forum</title>"), std::string::npos);
    EXPECT_NE(deleted.body.find("<h1>This thread was deleted</h1>"), std::string::npos);
    // A number beyond any given so far, zero, the deleted thread's number with a letter after it,
    // and a negative one. The third must not be read as the number it starts with, or it would
    // answer 410.
    for (const std::string &id : {std::to_string(next + 1000), std::string("0"),
                                  std::to_string(gone) + "x", std::string("-1")}) {
        HttpReply missing = forum_get("/thread?id=" + id);
        EXPECT_EQ(missing.status, 404) << id;
        EXPECT_NE(missing.body.find("<h1>Thread not found</h1>"), std::string::npos) << id;
    }
    // Leading zeros do not change the number, so this is the deleted thread again.
    EXPECT_EQ(forum_get("/thread?id=00" + std::to_string(gone)).status, 410);

    /* An account removed with SQL keeps its number: the next sign-up takes
    ** another, and the removed account's live cookie is nobody's. */
    std::string doomed = signup("doomed");
    // Read now, since the row is gone after the next statement. It is the newest account, as with
    // the thread above.
    int doomed_id = id_of("doomed");
    exec("DELETE FROM Users WHERE id = " + std::to_string(doomed_id));
    std::string heir = signup("heir");
    EXPECT_GT(id_of("heir"), doomed_id);
    // If heir had received the removed number, a session still tied to it would show the page as
    // heir.
    EXPECT_EQ(
        forum_get("/index", doomed).body.find("Logged in as <strong><bdi>heir</bdi></strong>"),
        std::string::npos);
    EXPECT_EQ(post(doomed, "title=As+heir&content=No").status, 403);
    // The same text does appear for heir's own cookie, so the check above could have failed.
    EXPECT_NE(forum_get("/index", heir).body.find("Logged in as <strong><bdi>heir</bdi></strong>"),
              std::string::npos);
}

TEST_F(Members, DeletedRepliesShowTheirAuthorToModeratorsOnly)
{
    // The reply is deleted by the member who wrote it, so the name in the moderators' note is that
    // of its author as well as its deleter.
    int thread = start_thread(author, "Who+wrote+it");
    int gone = reply(member, thread, "Soon+gone");
    ASSERT_EQ(post(member, "delete_reply=" + std::to_string(gone)).status, 303);
    std::string page = "/thread?id=" + std::to_string(thread);
    const std::string told = "<p class=\"post deleted\">This reply was deleted. It was by <a "
                             "href=\"/user?name=member\"><bdi>member</bdi></a>.</p>";
    EXPECT_NE(forum_get(page, moderator).body.find(told), std::string::npos);
    EXPECT_NE(forum_get(page, admin).body.find(told), std::string::npos);
    // The member is among them: whoever wrote the reply gets the same bare note as a visitor.
    for (const std::string &viewer : std::vector<std::string>{"", member, author}) {
        std::string seen = forum_get(page, viewer).body;
        EXPECT_NE(seen.find("<p class=\"post deleted\">This reply was deleted.</p>"),
                  std::string::npos);
        EXPECT_EQ(seen.find("It was by"), std::string::npos);
    }
}

/* Names beyond the unreserved characters reach their page through the
** escaped link the pages make of them, and the member search takes them
** too. */
TEST_F(Members, NamesWithEscapesReachTheirPage)
{
    // The first name starts with a capital A umlaut, bytes C3 84. The second holds a space and
    // angle brackets, so it needs a mailbox given apart from the name.
    std::string arger = signup("%C3%84rger");
    std::string bob = signup("bob+%3Cb%3E", "bob.b");
    ASSERT_EQ(post(bob, "title=By+bob&content=Hello").status, 303);
    std::string index = forum_get("/index").body;
    // The name is escaped in two ways in one link: percent escapes in the address, HTML entities
    // in the text.
    EXPECT_NE(index.find("<a href=\"/user?name=bob%20%3Cb%3E\"><bdi>bob &lt;b&gt;</bdi></a>"),
              std::string::npos);
    HttpReply page = forum_get("/user?name=bob%20%3Cb%3E");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<h1><bdi>bob &lt;b&gt;</bdi></h1>"), std::string::npos);
    page = forum_get("/user?name=%C3%84rger");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<h1><bdi>\xC3\x84rger</bdi></h1>"), std::string::npos);
    // C3 A4 is the small letter of the same umlaut. The lookup treats the two as different names,
    // unlike poet and POET earlier.
    EXPECT_EQ(forum_get("/user?name=%C3%A4rger").status, 404) << "NOCASE folds ASCII only";
    EXPECT_NE(forum_get("/moderation?q=%C3%84", moderator).body.find(">\xC3\x84rger</bdi></a>"),
              std::string::npos);
    // The back value is escaped twice: reading the form turns %2520 into %20 and %253C into %3C,
    // which leaves the address as a link would write it. Escaped once, the Location would hold a
    // bare space.
    EXPECT_EQ(post(moderator, "suspend_user=" + std::to_string(id_of("bob <b>")) +
                                  "&back=%2Fuser%3Fname%3Dbob%2520%253Cb%253E")
                  .header("Location"),
              "/user?name=bob%20%3Cb%3E");
}

/* ---- Without a database file ---------------------------------------------- */

/* In memory the notice is a field of the session's slot. The test reaches
** the database through a page of its own, the working directory's
** pages/notfound.tesk, which runs the SQL of its "sql" parameter. */
TEST(MembersInMemory, TheNoticeLivesInTheSessionsSlot)
{
    // Repeats the life of a notice on a forum started without --database, where no second
    // connection can look into the rows. It builds its own site directory and accounts since it is
    // outside the fixture.
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    // Written before the start, so the forum finds it in place of the shipped page. A path that
    // matches no route, such as /sql, then renders it, and it prints the column values alone,
    // without markup.
    write_file(dir + "/pages/notfound.tesk", "let rows = $query($param(\"sql\"))\n"
                                             "for r in rows: for k in r: print r[k]\n");
    ForumProcess forum;
    ASSERT_TRUE(forum_start(forum, dir)) << forum.err();
    // The fixture's helper talks to the same routes but is a member of Members, so this test
    // brings its own.
    auto signup = [](const std::string &name) {
        return session_cookie_header(forum_post(
            "/api/signup", "username=" + name + "&email=" + name +
                               "%40example.org&password1=" + PASSWORD + "&password2=" + PASSWORD));
    };
    std::string mod = signup("keeper"), other = signup("spammer");
    // The account is made a moderator after its session began; the suspension below works, so the
    // right is read from the account's row and not kept from log-in.
    forum_get("/sql?sql=UPDATE+Users+SET+moderator=1+WHERE+username='keeper'");
    std::string id = forum_get("/sql?sql=SELECT+id+FROM+Users+WHERE+username='spammer'").body;
    HttpReply r = forum_post("/api/post", "suspend_user=" + id + "&back=/hot", mod);
    EXPECT_EQ(r.header("Location"), "/hot");
    /* Another session of the same account has no notice of its own. */
    std::string again =
        session_cookie_header(forum_post("/api/login", "username=keeper&password=" + PASSWORD));
    // Must run before keeper's first session loads a page. It shows the notice belongs to the
    // session that acted, not to the account.
    EXPECT_EQ(forum_get("/hot", again).body.find("id=\"notice\""), std::string::npos);
    EXPECT_NE(
        forum_get("/hot", mod)
            .body.find("<p class=\"flash\" id=\"notice\" role=\"status\">spammer is suspended</p>"),
        std::string::npos);
    // The load just before showed the notice and cleared it from the slot.
    EXPECT_EQ(forum_get("/hot", mod).body.find("id=\"notice\""), std::string::npos);
    /* A page that does not show it leaves it: a form route's answer. */
    ASSERT_EQ(forum_post("/api/post", "unsuspend_user=" + id, mod).status, 303);
    // Starting a thread answers with a redirect and shows no page, so the notice from the
    // reinstatement must still be waiting when the index is loaded next.
    EXPECT_EQ(forum_post("/api/post", "title=Kept&content=For+later", mod).status, 303);
    EXPECT_NE(forum_get("/index", mod).body.find(">spammer is reinstated</p>"), std::string::npos);
    forum_stop(forum);
    remove_dir(dir);
}
