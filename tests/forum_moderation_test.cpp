/*
** Editing and deleting posts, moderators and suspended accounts, against
** the real forum binary over HTTP.
**
** The database lives inside the forum's process, so the tests reach it
** through a page of their own: the working directory's pages/notfound.tesk
** (served for every path without a page) is replaced by one that runs the
** SQL of its "sql" parameter and prints the rows, one per line, columns
** separated by tabs. Moderator rights are granted through it with the
** same statement the README gives the operator. The tests at the end run
** the forum on a database file instead, where the sqlite3 command itself
** grants the rights and the file's bytes can be searched.
*/
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <string.h>

#include <string>
#include <vector>

#include "forum_process.h"

// Both signup helpers and both log-in paths paste this into a form body as it stands, so it must
// stay free of bytes that a form would need escaped, such as '&', '+' or '%'.
static const std::string PASSWORD = "password123";

// Counts every position where the needle starts. The search resumes one byte after the last hit,
// so overlapping hits count too: "aa" is found twice in "aaa". The page tests use it to count
// buttons, notes and badges.
static int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

/* SQL as a query string field: blanks become '+'. The server's URL parser
** takes no percent escapes in a query, so the SQL the tests send keeps to
** the bytes a query may hold as they are (no '|', '%', '"', '<' or '>'). */
static std::string as_query_field(const std::string &sql)
{
    // The SQL travels as part of a URL, so "SELECT id FROM Users" leaves here as
    // "SELECT+id+FROM+Users". A literal '+' in the SQL is refused below, since it could not be
    // told from a blank.
    std::string out;
    for (char c : sql) {
        if (c == ' ') {
            out += '+';
        } else if (isalnum((unsigned char)c) || strchr("-._~!$'()*,;=:@/?", c)) {
            out += c;
        } else {
            // The failure marks the running test as failed but does not stop it. The offending
            // byte is left out of the result, so the statement that reaches the forum is not the
            // one the test wrote.
            ADD_FAILURE() << "the test's SQL cannot carry '" << c << "': " << sql;
        }
    }
    return out;
}

struct ForumModeration : testing::Test {
    // One forum process serves the whole suite, so its database keeps growing from test to test.
    // Tests therefore create their own threads and accounts and look at rows by id instead of
    // assuming empty tables.
    static ForumProcess forum;
    /* Session cookie headers of the accounts every test shares. */
    static std::string author, other, mod, suspended;
    static int author_id, other_id, suspended_id;

    static void SetUpTestSuite()
    {
        std::string dir = make_shipped_site_dir();
        ASSERT_NE(dir, "");
        // This must be in place before any call of sql(), because that helper works only through
        // this page. Without it neither the moderator's right below nor any of the ids could be
        // obtained.
        write_file(dir + "/pages/notfound.tesk", FORUM_SQL_PAGE);
        ASSERT_TRUE(forum_start(forum, dir)) << forum.err();

        author = signup("author");
        other = signup("other");
        mod = signup("mod");
        suspended = signup("suspended");
        // The session in mod was opened before this update, so the suspension at the end of this
        // function already needs the new right to reach a session that exists.
        sql("UPDATE Users SET moderator = 1 WHERE username = 'mod'");
        author_id = user_id("author");
        other_id = user_id("other");
        suspended_id = user_id("suspended");
        // The suspension comes last, after the cookie and the id of the account were taken. The
        // cookie in suspended thus belongs to a session that has been ended, which is what the
        // table's SUSPENDED rows send.
        ASSERT_EQ(post(mod, "suspend_user=" + std::to_string(suspended_id)).status, 303);
    }
    static void TearDownTestSuite() { forum_stop(forum); }
    // Runs after each test of the suite, so a crash of the shared process is reported by the test
    // that caused it and not only by the ones that follow.
    void TearDown() override { EXPECT_TRUE(forum_running(forum)) << "the forum died"; }

    /* The rows the SQL yields, as the test page prints them. */
    static std::string sql(const std::string &query)
    {
        // No page has the name /sql, so the replaced page for unknown paths answers. A wrong
        // status is recorded as a failure, yet the body is still returned, and callers go on with
        // whatever it holds.
        HttpReply r = forum_get("/sql?sql=" + as_query_field(query));
        EXPECT_EQ(r.status, 200) << query;
        return r.body;
    }
    static int user_id(const std::string &name)
    {
        // The page prints the id followed by a newline, where atoi stops. When no account has the
        // name, the text holds no number and the result is 0.
        return atoi(sql("SELECT id FROM Users WHERE username = '" + name + "'").c_str());
    }
    static std::string signup(const std::string &name)
    {
        // The name goes into the form unescaped, both as user name and as local part of the
        // address, so callers pass plain letters and digits. Signing up also logs in: the reply
        // carries the session cookie that is returned.
        HttpReply r = forum_post("/api/signup", "username=" + name + "&email=" + name +
                                                    "%40example.org&password1=" + PASSWORD +
                                                    "&password2=" + PASSWORD);
        EXPECT_EQ(r.status, 303) << name;
        return session_cookie_header(r);
    }
    static HttpReply login(const std::string &name)
    {
        // Hands back the whole reply without checking it, because callers expect different
        // outcomes: 303 for a good log-in, 403 for a suspended account and 404 for a wrong
        // password.
        return forum_post("/api/login", "username=" + name + "&password=" + PASSWORD);
    }
    static HttpReply post(const std::string &cookie, const std::string &body)
    {
        // The cookie argument is a complete header line with its line end, or "" for a visitor.
        // That is why the cross-site test can append further header lines to it.
        return forum_post("/api/post", body, cookie);
    }
    static bool logged_in(const std::string &cookie)
    {
        // Judges a session by what the index page shows, not by the cookie itself, so a cookie
        // whose session has ended on the server counts as logged out.
        return forum_get("/index", cookie).body.find("Logged in as") != std::string::npos;
    }
    /* Starts a thread and answers its id, from the Location. */
    static int start_thread(const std::string &cookie, const std::string &title,
                            const std::string &content)
    {
        // Title and content are put into the form as given, so callers encode them themselves:
        // "Long+thread" is stored as "Long thread", and "%27" as an apostrophe.
        HttpReply r = post(cookie, "title=" + title + "&content=" + content);
        EXPECT_EQ(r.status, 303) << title;
        std::string loc = r.header("Location");
        EXPECT_EQ(loc.rfind("/thread?id=", 0), 0u) << loc;
        // Skips the 11 characters of "/thread?id=", so "/thread?id=42" yields 42.
        return atoi(loc.c_str() + 11);
    }
    /* Adds a reply and answers its id (the newest reply of the thread). */
    static int reply(const std::string &cookie, int thread, const std::string &content)
    {
        // The id is read back from the database as the highest one in the thread. That is right
        // only while nobody else posts there, which holds because the tests send their requests
        // one after the other.
        EXPECT_EQ(post(cookie, "thread=" + std::to_string(thread) + "&content=" + content).status,
                  303);
        return atoi(
            sql("SELECT max(id) FROM Replies WHERE thread = " + std::to_string(thread)).c_str());
    }
};
ForumProcess ForumModeration::forum;
std::string ForumModeration::author, ForumModeration::other, ForumModeration::mod,
    ForumModeration::suspended;
int ForumModeration::author_id, ForumModeration::other_id, ForumModeration::suspended_id;

// The values index actor_names and cookies in the table test. A new actor or another order here
// must be repeated in both arrays, or a case would run with someone else's session.
enum Actor { AUTHOR, OTHER, MODERATOR, SUSPENDED, VISITOR };
// The values index action_names and fields in the table test. A shift between this list and fields
// would send a different action from the one the row names.
enum Action { EDIT_THREAD, EDIT_REPLY, DELETE_THREAD, DELETE_REPLY, SUSPEND };
// The values index target_names in the table test, so the two must keep the same order.
enum Target { EXISTING, MISSING, ALREADY_DELETED };
/* Where a 303 leads. */
enum Goes { NOWHERE, TO_THREAD, TO_REPLY, TO_INDEX, TO_LOGIN };
/* What the database holds afterwards, beside what it held before. */
enum Effect {
    UNCHANGED,
    THREAD_EDITED,
    REPLY_EDITED,
    THREAD_AND_REPLIES_GONE,
    // Deleting one reply keeps its row, with empty content and the deleted flag set, whereas
    // deleting a thread removes the thread's row and all its reply rows.
    REPLY_BLANKED,
    ACCOUNT_SUSPENDED
};

// The first three fields choose the request, the last three state the outcome. Every status but
// 303 goes with NOWHERE. The rows also fix which check wins: without a session the answer is the
// log-in page whatever the target, a plain member gets 403 for suspending even an account that
// does not exist, but 404 rather than 403 for a missing post.
struct ActionCase {
    Actor actor;
    Action action;
    Target target;
    int status;
    Goes goes;
    Effect effect;
};

/* Every actor against every action on an existing, a missing and an
** already deleted target. The author wrote the thread and reply A; the
** other member wrote reply B, which must survive everything done to A. A
** suspended member's sessions have ended, so it is a visitor now. An
** already deleted account target is an account already suspended. */
static const ActionCase ACTION_CASES[] = {
    {AUTHOR, EDIT_THREAD, EXISTING, 303, TO_THREAD, THREAD_EDITED},
    {AUTHOR, EDIT_THREAD, MISSING, 404, NOWHERE, UNCHANGED},
    {AUTHOR, EDIT_THREAD, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {AUTHOR, EDIT_REPLY, EXISTING, 303, TO_REPLY, REPLY_EDITED},
    {AUTHOR, EDIT_REPLY, MISSING, 404, NOWHERE, UNCHANGED},
    {AUTHOR, EDIT_REPLY, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {AUTHOR, DELETE_THREAD, EXISTING, 303, TO_INDEX, THREAD_AND_REPLIES_GONE},
    {AUTHOR, DELETE_THREAD, MISSING, 404, NOWHERE, UNCHANGED},
    {AUTHOR, DELETE_THREAD, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {AUTHOR, DELETE_REPLY, EXISTING, 303, TO_REPLY, REPLY_BLANKED},
    {AUTHOR, DELETE_REPLY, MISSING, 404, NOWHERE, UNCHANGED},
    {AUTHOR, DELETE_REPLY, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {AUTHOR, SUSPEND, EXISTING, 403, NOWHERE, UNCHANGED},
    {AUTHOR, SUSPEND, MISSING, 403, NOWHERE, UNCHANGED},
    {AUTHOR, SUSPEND, ALREADY_DELETED, 403, NOWHERE, UNCHANGED},

    {OTHER, EDIT_THREAD, EXISTING, 403, NOWHERE, UNCHANGED},
    {OTHER, EDIT_THREAD, MISSING, 404, NOWHERE, UNCHANGED},
    {OTHER, EDIT_THREAD, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {OTHER, EDIT_REPLY, EXISTING, 403, NOWHERE, UNCHANGED},
    {OTHER, EDIT_REPLY, MISSING, 404, NOWHERE, UNCHANGED},
    {OTHER, EDIT_REPLY, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {OTHER, DELETE_THREAD, EXISTING, 403, NOWHERE, UNCHANGED},
    {OTHER, DELETE_THREAD, MISSING, 404, NOWHERE, UNCHANGED},
    {OTHER, DELETE_THREAD, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {OTHER, DELETE_REPLY, EXISTING, 403, NOWHERE, UNCHANGED},
    {OTHER, DELETE_REPLY, MISSING, 404, NOWHERE, UNCHANGED},
    {OTHER, DELETE_REPLY, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {OTHER, SUSPEND, EXISTING, 403, NOWHERE, UNCHANGED},
    {OTHER, SUSPEND, MISSING, 403, NOWHERE, UNCHANGED},
    {OTHER, SUSPEND, ALREADY_DELETED, 403, NOWHERE, UNCHANGED},

    {MODERATOR, EDIT_THREAD, EXISTING, 303, TO_THREAD, THREAD_EDITED},
    {MODERATOR, EDIT_THREAD, MISSING, 404, NOWHERE, UNCHANGED},
    {MODERATOR, EDIT_THREAD, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {MODERATOR, EDIT_REPLY, EXISTING, 303, TO_REPLY, REPLY_EDITED},
    {MODERATOR, EDIT_REPLY, MISSING, 404, NOWHERE, UNCHANGED},
    {MODERATOR, EDIT_REPLY, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {MODERATOR, DELETE_THREAD, EXISTING, 303, TO_INDEX, THREAD_AND_REPLIES_GONE},
    {MODERATOR, DELETE_THREAD, MISSING, 404, NOWHERE, UNCHANGED},
    {MODERATOR, DELETE_THREAD, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {MODERATOR, DELETE_REPLY, EXISTING, 303, TO_REPLY, REPLY_BLANKED},
    {MODERATOR, DELETE_REPLY, MISSING, 404, NOWHERE, UNCHANGED},
    {MODERATOR, DELETE_REPLY, ALREADY_DELETED, 404, NOWHERE, UNCHANGED},
    {MODERATOR, SUSPEND, EXISTING, 303, TO_INDEX, ACCOUNT_SUSPENDED},
    {MODERATOR, SUSPEND, MISSING, 404, NOWHERE, UNCHANGED},
    {MODERATOR, SUSPEND, ALREADY_DELETED, 303, TO_INDEX, UNCHANGED},

    {SUSPENDED, EDIT_THREAD, EXISTING, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, EDIT_THREAD, MISSING, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, EDIT_THREAD, ALREADY_DELETED, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, EDIT_REPLY, EXISTING, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, EDIT_REPLY, MISSING, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, EDIT_REPLY, ALREADY_DELETED, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, DELETE_THREAD, EXISTING, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, DELETE_THREAD, MISSING, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, DELETE_THREAD, ALREADY_DELETED, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, DELETE_REPLY, EXISTING, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, DELETE_REPLY, MISSING, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, DELETE_REPLY, ALREADY_DELETED, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, SUSPEND, EXISTING, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, SUSPEND, MISSING, 303, TO_LOGIN, UNCHANGED},
    {SUSPENDED, SUSPEND, ALREADY_DELETED, 303, TO_LOGIN, UNCHANGED},

    {VISITOR, EDIT_THREAD, EXISTING, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, EDIT_THREAD, MISSING, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, EDIT_THREAD, ALREADY_DELETED, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, EDIT_REPLY, EXISTING, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, EDIT_REPLY, MISSING, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, EDIT_REPLY, ALREADY_DELETED, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, DELETE_THREAD, EXISTING, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, DELETE_THREAD, MISSING, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, DELETE_THREAD, ALREADY_DELETED, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, DELETE_REPLY, EXISTING, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, DELETE_REPLY, MISSING, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, DELETE_REPLY, ALREADY_DELETED, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, SUSPEND, EXISTING, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, SUSPEND, MISSING, 303, TO_LOGIN, UNCHANGED},
    {VISITOR, SUSPEND, ALREADY_DELETED, 303, TO_LOGIN, UNCHANGED},
};

/* A fresh thread with reply A by the author and reply B by the other
** member, and what the database holds of them. */
struct Fixture {
    // The account to suspend has the id -1 when the case suspends nobody or aims at a missing
    // account. No row has that id, so the snapshot then has no line for an account.
    int thread, a, b, victim;
    std::string victim_name;
};

// Single words without blanks, so the same text serves both in the form body and in the expected
// database row. They differ from the text the posts start with, so an edit cannot pass unnoticed.
static const char *const NEW_TITLE = "Retitled";
static const char *const NEW_CONTENT = "Rewritten";

// Each row of the table builds fresh posts, makes the target missing or deleted if asked, takes a
// snapshot, sends one request and compares reply and snapshot with the row. Nothing is cleaned up
// between cases; they stay apart through their own ids and numbered texts.
TEST_F(ForumModeration, EveryActorAgainstEveryActionAndTarget)
{
    const char *actor_names[] = {"author", "other member", "moderator", "suspended member",
                                 "visitor"};
    const char *action_names[] = {"edit thread", "edit reply", "delete thread", "delete reply",
                                  "suspend"};
    const char *target_names[] = {"existing", "missing", "already deleted"};
    int n = 0;
    for (const ActionCase &c : ACTION_CASES) {
        // The running number goes into titles, contents and account names, which keeps "victim1"
        // and "victim2" distinct in the shared database. The name of a suspended account could not
        // be signed up anew for the next case.
        n++;
        std::string what = std::string(actor_names[c.actor]) + " / " + action_names[c.action] +
                           " / " + target_names[c.target];
        // Adds the case in words to every failure inside this turn of the loop, since the line
        // number alone would be the same for all rows.
        SCOPED_TRACE(what);
        std::string tag = std::to_string(n);
        Fixture f;
        f.thread = start_thread(author, "Thread+" + tag, "Opening+" + tag);
        f.a = reply(author, f.thread, "Reply+A+" + tag);
        f.b = reply(other, f.thread, "Reply+B+" + tag);
        f.victim_name = "victim" + tag;
        f.victim = -1;
        // Only cases that need an account pay for a sign-up. A suspension of a missing account
        // leaves the id at -1 and takes the unused number below as its target.
        if (c.action == SUSPEND && c.target != MISSING) {
            signup(f.victim_name);
            f.victim = user_id(f.victim_name);
        }

        int target = 2147483647; /* fits 32 bits; no such row */
        if (c.target != MISSING) {
            switch (c.action) {
            case EDIT_THREAD:
            case DELETE_THREAD: target = f.thread; break;
            case EDIT_REPLY:
            // Reply actions aim at the author's own reply, never at the other member's. That makes
            // the author the owner of every post under test and leaves the second reply as a
            // witness.
            case DELETE_REPLY: target = f.a; break;
            case SUSPEND: target = f.victim; break;
            }
        }
        if (c.target == ALREADY_DELETED) {
            // An edit of a deleted post needs that post deleted first, so edits and deletions
            // share the same preparation: edit_thread is preceded by delete_thread, edit_reply by
            // delete_reply.
            const char *field = c.action == SUSPEND ? "suspend_user"
                                : (c.action == EDIT_THREAD || c.action == DELETE_THREAD)
                                    ? "delete_thread"
                                    : "delete_reply";
            // The author may delete the author's own posts, but only the moderator may suspend, so
            // the preparation is sent by whoever has the right to it.
            const std::string &by = c.action == SUSPEND ? mod : author;
            // Stops the whole test if the preparation fails, because the rest of the case would
            // then run against a target in the wrong state.
            ASSERT_EQ(post(by, std::string(field) + "=" + std::to_string(target)).status, 303);
        }

        std::string ids = std::to_string(f.thread);
        // One statement reads the thread, its replies and the account, with a letter in front to
        // tell them apart. All three parts must yield five columns for UNION ALL, hence the two
        // zeros for the account. The time of an edit cannot be known beforehand, so only whether
        // there is one is compared.
        std::string snapshot_sql =
            "SELECT 'T', id, title, content, edited IS NOT NULL FROM Threads WHERE id = " + ids +
            " UNION ALL SELECT 'R', id, content, deleted, edited IS NOT NULL FROM Replies WHERE "
            "thread = " +
            ids + " UNION ALL SELECT 'V', id, suspended, 0, 0 FROM Users WHERE id = " +
            std::to_string(f.victim);
        std::string before = sql(snapshot_sql);

        const char *fields[] = {"edit_thread", "edit_reply", "delete_thread", "delete_reply",
                                "suspend_user"};
        std::string body = std::string(fields[c.action]) + "=" + std::to_string(target);
        // Only edits carry text. A deletion or suspension is sent with its one field alone.
        if (c.action == EDIT_THREAD)
            body += std::string("&title=") + NEW_TITLE + "&content=" + NEW_CONTENT;
        if (c.action == EDIT_REPLY) body += std::string("&content=") + NEW_CONTENT;
        // The order is that of Actor. The visitor's empty string sends no cookie header, and the
        // suspended member sends one whose session has ended.
        const std::string cookies[] = {author, other, mod, suspended, ""};
        HttpReply r = post(cookies[c.actor], body);

        EXPECT_EQ(r.status, c.status);
        std::string where;
        // For NOWHERE the expected address stays empty, so the comparison below also fails when a
        // refusal redirects somewhere.
        switch (c.goes) {
        case NOWHERE: break;
        case TO_THREAD: where = "/thread?id=" + ids; break;
        // Reply A is the first reply of its thread, so its page is 1 in every case.
        case TO_REPLY: where = "/thread?id=" + ids + "&page=1#reply-" + std::to_string(f.a); break;
        case TO_INDEX: where = "/index"; break;
        case TO_LOGIN: where = "/login"; break;
        }
        EXPECT_EQ(r.header("Location"), where);
        // Refusals are expected to have no body at all, so nothing about the target can be read
        // from them.
        if (c.status != 303) {
            EXPECT_EQ(r.body, "");
        }

        // The expected rows are written out in full and not taken from the first snapshot. For
        // case 1 and a thread with id 5 the first row reads T, 5, "Thread 1", "Opening 1" and 0,
        // separated by tabs; the '+' signs of the form have become blanks.
        std::string t = "T\t" + ids, a = "R\t" + std::to_string(f.a),
                    b = "R\t" + std::to_string(f.b);
        std::string v = "V\t" + std::to_string(f.victim);
        std::string thread_row = t + "\tThread " + tag + "\tOpening " + tag + "\t0\n";
        std::string a_row = a + "\tReply A " + tag + "\t0\t0\n";
        std::string b_row = b + "\tReply B " + tag + "\t0\t0\n";
        std::string victim_row = f.victim < 0 ? "" : v + "\t0\t0\t0\n";
        // The preparation has already changed the rows before the request is sent. A deleted
        // thread took both replies with it, reply B included; a deleted reply is still there,
        // empty and with deleted at 1.
        if (c.target == ALREADY_DELETED) {
            if (c.action == EDIT_THREAD || c.action == DELETE_THREAD)
                thread_row = a_row = b_row = "";
            if (c.action == EDIT_REPLY || c.action == DELETE_REPLY) a_row = a + "\t\t1\t0\n";
            if (c.action == SUSPEND) victim_row = v + "\t1\t0\t0\n";
        }
        // Checks the starting point too. Without it an UNCHANGED case could pass although the
        // posts had never been stored or the preparation had done nothing.
        EXPECT_EQ(before, thread_row + a_row + b_row + victim_row);
        // Only the rows the action may touch are replaced. All others keep their earlier text, so
        // damage to reply B, or to the thread when a reply is the target, shows up in the
        // comparison that follows.
        switch (c.effect) {
        case UNCHANGED: break;
        case THREAD_EDITED: thread_row = t + "\t" + NEW_TITLE + "\t" + NEW_CONTENT + "\t1\n"; break;
        case REPLY_EDITED: a_row = a + "\t" + NEW_CONTENT + "\t0\t1\n"; break;
        case THREAD_AND_REPLIES_GONE: thread_row = a_row = b_row = ""; break;
        case REPLY_BLANKED: a_row = a + "\t\t1\t0\n"; break;
        case ACCOUNT_SUSPENDED: victim_row = v + "\t1\t0\t0\n"; break;
        }
        EXPECT_EQ(sql(snapshot_sql), thread_row + a_row + b_row + victim_row);
        /* Other replies anywhere, and the accounts the table uses, stay. */
        EXPECT_EQ(sql("SELECT suspended FROM Users WHERE id IN (" + std::to_string(author_id) +
                      ", " + std::to_string(other_id) + ") ORDER BY id"),
                  "0\n0\n");
    }
}

// Sends every malformed body as the moderator, whose rights cover all these actions, so a 400 can
// only come from the form itself. The posts are compared once at the end, which covers all the
// refused requests together.
TEST_F(ForumModeration, MalformedIdsAndFieldMixesAreRefusedAndChangeNothing)
{
    int thread = start_thread(author, "Fields", "Opening");
    int a = reply(author, thread, "Reply");
    std::string t = std::to_string(thread), r = std::to_string(a);
    std::string snapshot_sql =
        "SELECT title, content, edited FROM Threads WHERE id = " + t +
        " UNION ALL SELECT content, deleted, edited FROM Replies WHERE id = " + r;
    std::string before = sql(snapshot_sql);
    // A title of 201 bytes is one longer than the title of 200 that TheFullestModeratorPageRenders
    // posts with success.
    std::string long_text(4001, 'x'), long_title(201, 'x');

    std::vector<std::string> bodies;
    // Six fields with nine bad ids each give 54 bodies. 2147483648 is one more than a signed
    // 32-bit number holds, "+1" arrives as a blank and a 1, and "%zz" is a broken escape. A valid
    // title and content go along, so that an edit has nothing else wrong with its text.
    for (const char *field : {"edit_thread", "edit_reply", "delete_thread", "delete_reply",
                              "suspend_user", "unsuspend_user"})
        for (const char *bad :
             {"0", "-1", "abc", "99999999999", "2147483648", "", "1.5", "+1", "%zz"})
            bodies.push_back(std::string(field) + "=" + bad + "&title=T&content=C");
    // Each body is a valid deletion plus a second field that names another action or a thread. The
    // empty "&thread=" is among them: the mere presence of the field must be enough for a refusal.
    for (const std::string &extra :
         std::vector<std::string>{"&delete_reply=" + r, "&edit_reply=" + r, "&thread=" + t,
                                  "&thread=", "&suspend_user=" + std::to_string(other_id)})
        bodies.push_back("delete_thread=" + t + extra);
    bodies.push_back("edit_reply=" + r + "&delete_reply=" + r + "&content=C");
    bodies.push_back("edit_thread=" + t + "&title=&content=C");
    // Three '+' signs decode to three blanks, so this checks that a title of nothing but blanks is
    // refused like an empty one. The next but one leaves the title out altogether.
    bodies.push_back("edit_thread=" + t + "&title=+++&content=C");
    bodies.push_back("edit_thread=" + t + "&title=T&content=");
    bodies.push_back("edit_thread=" + t + "&content=C");
    bodies.push_back("edit_thread=" + t + "&title=" + long_title + "&content=C");
    bodies.push_back("edit_thread=" + t + "&title=T&content=" + long_text);
    bodies.push_back("edit_reply=" + r + "&content=");
    bodies.push_back("edit_reply=" + r + "&content=+++");
    bodies.push_back("edit_reply=" + r + "&content=" + long_text);
    bodies.push_back("edit_reply=" + r + "&content=bad%escape");
    for (const std::string &body : bodies) {
        HttpReply reply = post(mod, body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.header("Location"), "") << body;
    }
    EXPECT_EQ(sql(snapshot_sql), before);
    EXPECT_EQ(sql("SELECT suspended FROM Users WHERE id = " + std::to_string(other_id)), "0\n");

    /* The largest id that fits is an id: there is no such post. */
    EXPECT_EQ(post(mod, "delete_reply=2147483647").status, 404);
    // The same reply with one well-formed field is deleted. This shows that the refusals above
    // were due to the forms and not to the post or the session.
    EXPECT_EQ(post(mod, "delete_reply=" + r).status, 303);
    // The action is sent as a GET with a valid id and a moderator's cookie, and must be refused
    // for its method alone; otherwise merely following a link could delete a thread.
    EXPECT_EQ(forum_get("/api/post?delete_thread=" + t, mod).status, 405);
}

/* Another site's page cannot make a moderator's browser delete or
** suspend: the form route refuses it before it reads the form. */
TEST_F(ForumModeration, CrossSiteActionsAreRefused)
{
    int thread = start_thread(author, "Cross+site", "Opening");
    int a = reply(other, thread, "Reply");
    std::string t = std::to_string(thread);
    for (const char *site : {"Sec-Fetch-Site: cross-site\r\n", "Sec-Fetch-Site: same-site\r\n",
                             "Origin: http://elsewhere.example\r\n", "Origin: null\r\n"}) {
        for (const std::string &body :
             {"delete_thread=" + t, "delete_reply=" + std::to_string(a),
              "edit_thread=" + t + "&title=Defaced&content=Defaced",
              "suspend_user=" + std::to_string(other_id), "pin_thread=" + t, "lock_thread=" + t,
              "report_reply=" + std::to_string(a) + "&reason=Forged",
              "grant_moderator=" + std::to_string(other_id), std::string("dismiss_report=1")}) {
            // The cookie string already ends its header line, so the site header can simply follow
            // it.
            HttpReply r = post(mod + site, body);
            EXPECT_EQ(r.status, 403) << site << body;
            EXPECT_EQ(r.header("Location"), "") << site << body;
        }
    }
    // One row answers for four of the refused actions: the old title shows that neither the edit
    // nor the deletion happened, and the two zeros that the thread was neither pinned nor locked.
    EXPECT_EQ(sql("SELECT title, pinned, locked FROM Threads WHERE id = " + t),
              "Cross site\t0\t0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM Reports WHERE reason = 'Forged'"), "0\n");
    EXPECT_EQ(sql("SELECT deleted FROM Replies WHERE id = " + std::to_string(a)), "0\n");
    // A suspension would have ended this member's session, so still being logged in shows that
    // none took place.
    EXPECT_TRUE(logged_in(other));
    // The counter-check: the same deletion with the same cookie goes through once the header names
    // the forum's own site.
    EXPECT_EQ(
        post(mod + "Sec-Fetch-Site: same-origin\r\n", "delete_reply=" + std::to_string(a)).status,
        303);
}

/* A thread whose removal the database refuses halfway, after its replies
** went: the whole deletion is undone and the forum answers 500. */
TEST_F(ForumModeration, AHalfDoneDeletionIsUndone)
{
    int thread = start_thread(author, "Undeletable", "Opening");
    int a = reply(other, thread, "First");
    reply(author, thread, "Second");
    std::string t = std::to_string(thread);
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the surrounding
    // transaction open. The replies come back only if the forum itself rolls back. The WHEN clause
    // limits the trigger to this title, since other tests share the database.
    sql("CREATE TRIGGER refuse_undeletable BEFORE DELETE ON Threads WHEN OLD.title = 'Undeletable' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Covers the thread and its replies, with ids and texts, so a reply that was lost or blanked
    // on the way would change the comparison.
    std::string snapshot_sql = "SELECT id, content, deleted FROM Replies WHERE thread = " + t +
                               " UNION ALL SELECT id, title, content FROM Threads WHERE id = " + t;
    std::string before = sql(snapshot_sql);
    EXPECT_EQ(post(author, "delete_thread=" + t).status, 500);
    EXPECT_EQ(sql(snapshot_sql), before);
    EXPECT_NE(forum_get("/thread?id=" + t).body.find("Second"), std::string::npos);
    /* The failed transaction left nothing open: the next change commits. */
    EXPECT_EQ(post(other, "delete_reply=" + std::to_string(a)).status, 303);
    EXPECT_EQ(sql("SELECT deleted FROM Replies WHERE id = " + std::to_string(a)), "1\n");
    // With the trigger gone the very same request succeeds, which shows that only the trigger had
    // stopped it. Left in place it would stay in the database shared with the other tests.
    sql("DROP TRIGGER refuse_undeletable");
    EXPECT_EQ(post(author, "delete_thread=" + t).status, 303);
    EXPECT_EQ(sql("SELECT count(*) FROM Replies WHERE thread = " + t), "0\n");
}

// A page holds 20 replies, so 41 of them fill two pages and put one on the third. Indexes count
// from 0: index 19 is the last on page 1, 20 and 39 are the first and last on page 2, and 40
// stands alone on page 3.
TEST_F(ForumModeration, RepliesAreFoundOnTheirPageAndKeepItWhenOthersAreDeleted)
{
    int thread = start_thread(author, "Long+thread", "Opening");
    std::vector<int> ids;
    for (int i = 1; i <= 41; i++)
        ids.push_back(reply(i % 2 ? author : other, thread, "Reply+" + std::to_string(i)));
    std::string t = std::to_string(thread);
    // An edit serves as a probe here: its redirect names the page on which the forum places the
    // reply. It also overwrites the reply's text with "Edited".
    auto location_after_edit = [&](int index) {
        return post(mod, "edit_reply=" + std::to_string(ids[index]) + "&content=Edited")
            .header("Location");
    };
    auto at = [&](int page, int index) {
        return "/thread?id=" + t + "&page=" + std::to_string(page) + "#reply-" +
               std::to_string(ids[index]);
    };
    EXPECT_EQ(location_after_edit(0), at(1, 0));
    EXPECT_EQ(location_after_edit(19), at(1, 19));
    EXPECT_EQ(location_after_edit(20), at(2, 20));
    EXPECT_EQ(location_after_edit(39), at(2, 39));
    EXPECT_EQ(location_after_edit(40), at(3, 40));

    /* Deleted replies keep their places: the 21st is still on page 2. */
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(post(mod, "delete_reply=" + std::to_string(ids[i])).header("Location"), at(1, i));
    // If deleted replies were left out of the paging, five fewer in front would move this one to
    // the 16th place and so to page 1.
    EXPECT_EQ(location_after_edit(20), at(2, 20));
    HttpReply page1 = forum_get("/thread?id=" + t);
    EXPECT_EQ(count_of(page1.body, "This reply was deleted."), 5);
    // The first page still lists 20 entries although five of them are only notes.
    EXPECT_EQ(count_of(page1.body, "<li class=\"reply\" id=\"reply-"), 20);
    // The note must follow directly on the opening of the list entry, so no author, time or button
    // may stand between them.
    EXPECT_NE(page1.body.find("id=\"reply-" + std::to_string(ids[0]) +
                              "\">\n    <p class=\"post deleted\">"
                              "This reply was deleted.</p>"),
              std::string::npos);
    HttpReply page2 = forum_get("/thread?id=" + t + "&page=2");
    EXPECT_NE(page2.body.find("id=\"reply-" + std::to_string(ids[20]) + "\""), std::string::npos);
    EXPECT_EQ(page2.body.find("This reply was deleted."), std::string::npos);
    // The count leaves deleted replies out, 41 - 5 = 36, even though the paging above still
    // reckons with them. Both lists must agree on it.
    EXPECT_NE(forum_get("/index").body.find("<span>36 replies</span>"), std::string::npos);
    EXPECT_NE(forum_get("/hot").body.find("<span>36 replies</span>"), std::string::npos);
}

// Follows one account through suspension and back. Two sessions are opened first, one by signing
// up and one by logging in, because ending only the session last used would otherwise go
// unnoticed.
TEST_F(ForumModeration, SuspensionEndsEverySessionRefusesLogInAndKeepsThePosts)
{
    std::string first = signup("carol");
    int carol = user_id("carol");
    int thread = start_thread(first, "Carol%27s+thread", "By+carol");
    std::string second = session_cookie_header(login("carol"));
    // Both sessions must work beforehand, or finding them ended later would prove nothing.
    ASSERT_TRUE(logged_in(first) && logged_in(second));

    EXPECT_EQ(post(author, "suspend_user=" + std::to_string(carol)).status, 403);
    EXPECT_TRUE(logged_in(first)) << "a member cannot suspend";

    HttpReply s = post(mod, "suspend_user=" + std::to_string(carol));
    EXPECT_EQ(s.status, 303);
    EXPECT_EQ(s.header("Location"), "/index");
    // Each old cookie is tried both for reading and for posting. A post is answered like a
    // visitor's, with the way to the log-in page.
    for (const std::string &cookie : {first, second}) {
        EXPECT_FALSE(logged_in(cookie));
        EXPECT_EQ(post(cookie, "thread=" + std::to_string(thread) + "&content=still+here")
                      .header("Location"),
                  "/login");
    }
    // Ending the sessions must hit only the suspended account, not those of the moderator or of
    // other members.
    EXPECT_TRUE(logged_in(mod) && logged_in(author) && logged_in(other));
    HttpReply refused = login("carol");
    EXPECT_EQ(refused.status, 403);
    // The refusal must not hand out a cookie, or the account would hold a session in spite of the
    // 403.
    EXPECT_EQ(refused.header("Set-Cookie"), "");
    EXPECT_EQ(login("carol").status, 403);
    EXPECT_EQ(forum_post("/api/login", "username=carol&password=wrong-password").status, 404)
        << "a wrong password says nothing about the suspension";
    HttpReply page = forum_get("/thread?id=" + std::to_string(thread));
    EXPECT_NE(page.body.find("By carol"), std::string::npos);
    // The two posts sent with the ended sessions were redirected; this makes sure that neither was
    // stored all the same.
    EXPECT_EQ(sql("SELECT count(*) FROM Replies WHERE content = 'still here'"), "0\n");

    // Lifting a suspension needs the same right as imposing one. The log-in that follows shows
    // that the refused attempt left the account suspended.
    EXPECT_EQ(post(other, "unsuspend_user=" + std::to_string(carol)).status, 403);
    EXPECT_EQ(login("carol").status, 403);
    HttpReply lifted = post(mod, "unsuspend_user=" + std::to_string(carol));
    EXPECT_EQ(lifted.status, 303);
    EXPECT_EQ(lifted.header("Location"), "/index");
    EXPECT_EQ(post(mod, "unsuspend_user=2147483647").status, 404);
    HttpReply back = login("carol");
    EXPECT_EQ(back.status, 303);
    EXPECT_TRUE(logged_in(session_cookie_header(back)));
    EXPECT_FALSE(logged_in(first)) << "lifting a suspension brings no old session back";
}

TEST_F(ForumModeration, DeletedTextIsNowhereInTheDatabase)
{
    // One unbroken word, so encoding blanks as '+' cannot split it and a plain search finds it in
    // any column. It goes into a reply, a title, an opening post and another member's reply to the
    // thread that is deleted.
    const std::string secret = "SecretWordOnlyHere";
    int thread = start_thread(author, "Keep", "Opening");
    int keep = reply(other, thread, "Kept+reply");
    int gone = reply(author, thread, secret + "+in+a+reply");
    int gone_thread = start_thread(author, secret + "+title", secret + "+opening");
    reply(other, gone_thread, secret + "+reply+to+a+deleted+thread");
    ASSERT_EQ(post(author, "delete_reply=" + std::to_string(gone)).status, 303);
    ASSERT_EQ(post(mod, "delete_thread=" + std::to_string(gone_thread)).status, 303);

    /* Every column of every row of every table. */
    std::string tables = sql("SELECT name FROM sqlite_master WHERE type = 'table'");
    // Guards the loop below: if the list of tables came back empty, nothing would be searched and
    // the test would pass for no reason.
    ASSERT_NE(tables.find("Replies"), std::string::npos);
    int scanned = 0;
    // Takes one table name per line. Each row the page prints ends in a newline, so the last name
    // is handled too, and the loop ends when no newline is left.
    for (size_t start = 0, end; (end = tables.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string rows = sql("SELECT * FROM " + tables.substr(start, end - start));
        EXPECT_EQ(rows.find(secret), std::string::npos) << tables.substr(start, end - start) << "\n"
                                                        << rows;
        scanned++;
    }
    EXPECT_GE(scanned, 3);
    // The row remains with empty content, printed as nothing before the tab, and with the deleted
    // flag at 1.
    EXPECT_EQ(sql("SELECT content, deleted FROM Replies WHERE id = " + std::to_string(gone)),
              "\t1\n");
    EXPECT_EQ(sql("SELECT content FROM Replies WHERE id = " + std::to_string(keep)),
              "Kept reply\n");
    // The statement runs inside the forum's process, so it reports the setting of the forum's own
    // connection. With it on, SQLite overwrites deleted content with zeros instead of only marking
    // the space as free.
    EXPECT_EQ(sql("PRAGMA secure_delete"), "1\n");
}

// One thread holds an opening post and a reply by the author, a reply by the other member and one
// by the moderator. The expected counts follow from that: no edit links for a visitor, two for the
// author, one for the other member and four for the moderator.
TEST_F(ForumModeration, PagesShowEditAndDeleteToWhoMayUseThem)
{
    // The markup in the opening post and in the first reply is there for the edit forms further
    // down, which must show it escaped and not as tags.
    int thread = start_thread(author, "Who+may+edit", "Opening+%3Cb%3Ebold%3C%2Fb%3E");
    int a = reply(author, thread, "Author%27s+%3Ci%3Ereply%3C%2Fi%3E");
    int b = reply(other, thread, "Other%27s+reply");
    reply(mod, thread, "Moderator%27s+reply");
    std::string t = std::to_string(thread);
    auto page = [&](const std::string &cookie, const std::string &query = "") {
        return forum_get("/thread?id=" + t + query, cookie).body;
    };
    // Matches the name and value of a form field, so a hit means that the button for exactly this
    // id is on the page. It serves for suspend_user with an account's id as well.
    auto delete_form = [](const char *field, int id) {
        return std::string("name=\"") + field + "\" value=\"" + std::to_string(id) + "\"";
    };

    std::string visitor_view = page("");
    EXPECT_EQ(count_of(visitor_view, ">Edit</a>"), 0);
    EXPECT_EQ(count_of(visitor_view, "<summary>Delete</summary>"), 0);

    std::string author_view = page(author);
    EXPECT_EQ(count_of(author_view, ">Edit</a>"), 2);
    EXPECT_NE(author_view.find("href=\"/thread?id=" + t + "&amp;edit=thread\">Edit</a>"),
              std::string::npos);
    // The link carries the page and an anchor, so the edit form opens where the reply stands. The
    // '&' signs are written as entities because the address sits in an attribute.
    EXPECT_NE(author_view.find("href=\"/thread?id=" + t + "&amp;page=1&amp;edit=" +
                               std::to_string(a) + "#reply-" + std::to_string(a) + "\">Edit</a>"),
              std::string::npos);
    EXPECT_NE(author_view.find(delete_form("delete_thread", thread)), std::string::npos);
    EXPECT_NE(author_view.find(delete_form("delete_reply", a)), std::string::npos);
    EXPECT_EQ(author_view.find(delete_form("delete_reply", b)), std::string::npos);
    EXPECT_EQ(author_view.find("suspend_user"), std::string::npos);

    std::string other_view = page(other);
    EXPECT_EQ(count_of(other_view, ">Edit</a>"), 1);
    EXPECT_NE(other_view.find(delete_form("delete_reply", b)), std::string::npos);
    EXPECT_EQ(other_view.find(delete_form("delete_thread", thread)), std::string::npos);

    /* A moderator may change every post and suspend every author but
    ** moderators; the delete buttons sit inside <details>, one step away. */
    std::string mod_view = page(mod);
    EXPECT_EQ(count_of(mod_view, ">Edit</a>"), 4);
    EXPECT_EQ(count_of(mod_view, "<details>\n    <summary>Delete</summary>"), 4);
    // The button appears once for each post: the author wrote the opening post and one reply, the
    // other member one reply.
    EXPECT_EQ(count_of(mod_view, delete_form("suspend_user", author_id)), 2);
    EXPECT_EQ(count_of(mod_view, delete_form("suspend_user", other_id)), 1);
    EXPECT_EQ(count_of(mod_view, "<span class=\"mod\">moderator</span>"), 1);
    EXPECT_NE(mod_view.find("<strong><a href=\"/user?name=mod\"><bdi>mod</bdi></a></strong> <span "
                            "class=\"mod\">moderator</span> wrote <time"),
              std::string::npos);
    // The badge is not reserved for moderators' eyes; a visitor must find it beside the name too.
    EXPECT_NE(
        visitor_view.find("<strong><a href=\"/user?name=mod\"><bdi>mod</bdi></a></strong> <span "
                          "class=\"mod\">moderator</span> wrote <time"),
        std::string::npos);
    EXPECT_NE(visitor_view.find(
                  "<strong><a href=\"/user?name=other\"><bdi>other</bdi></a></strong> wrote <time"),
              std::string::npos);

    /* The edit forms come filled in, escaped, with the limits of a new post. */
    std::string edit_reply = page(author, "&edit=" + std::to_string(a));
    EXPECT_NE(edit_reply.find("<input type=\"hidden\" name=\"edit_reply\" value=\"" +
                              std::to_string(a) + "\" />"),
              std::string::npos);
    EXPECT_NE(edit_reply.find("<textarea name=\"content\" dir=\"auto\" maxlength=\"6000\" required>"
                              "Author&#39;s &lt;i&gt;reply&lt;/i&gt;</textarea>"),
              std::string::npos);
    // Leaving out the link is not enough. Another member who types the address of the edit form
    // must not be given the form either.
    EXPECT_EQ(page(other, "&edit=" + std::to_string(a)).find("name=\"edit_reply\""),
              std::string::npos);
    EXPECT_NE(page(mod, "&edit=" + std::to_string(a)).find("name=\"edit_reply\""),
              std::string::npos);
    std::string edit_thread = page(author, "&edit=thread");
    EXPECT_NE(edit_thread.find("<input name=\"title\" dir=\"auto\" maxlength=\"400\" required "
                               "value=\"Who may edit\" />"),
              std::string::npos);
    EXPECT_NE(
        edit_thread.find("maxlength=\"6000\" required>Opening &lt;b&gt;bold&lt;/b&gt;</textarea>"),
        std::string::npos);
    EXPECT_EQ(page(other, "&edit=thread").find("name=\"edit_thread\""), std::string::npos);

    /* Edited posts say so with the exact time. */
    EXPECT_EQ(visitor_view.find(", edited <time"), std::string::npos);
    ASSERT_EQ(post(author, "edit_reply=" + std::to_string(a) + "&content=Fixed+typo").status, 303);
    ASSERT_EQ(post(mod, "edit_thread=" + t + "&title=Who+may+edit&content=Cleaned+up").status, 303);
    std::string edited = page("");
    EXPECT_EQ(count_of(edited, ", edited <time datetime=\""), 2);
    /* "YYYY-MM-DD HH:MM:SS" of the edit, in UTC, shown to the second. */
    std::string when =
        sql("SELECT datetime(edited, 'unixepoch') FROM Replies WHERE id = " + std::to_string(a));
    // The date and time take 19 characters and the row ends in a newline, which makes 20. An empty
    // or NULL time would be shorter and stops the test before substr is used on it.
    ASSERT_EQ(when.size(), 20u) << when;
    // Joins the end of the time element's attribute to the text shown after it, so one search
    // checks that both give the same second, the first with a 'Z' and the second with " UTC".
    std::string stamp = when.substr(0, 19) + "Z\">" + when.substr(0, 19) + " UTC";
    EXPECT_NE(edited.find("Fixed typo"), std::string::npos);
    EXPECT_NE(edited.find(", edited <time datetime=\"" + stamp +
                          "</time></div>\n    <div class=\"post\" dir=\"auto\"><p>Fixed typo"),
              std::string::npos)
        << stamp;

    /* A deleted reply leaves a note and no buttons, for anyone. */
    ASSERT_EQ(post(author, "delete_reply=" + std::to_string(a)).status, 303);
    std::string after = page(mod);
    EXPECT_EQ(count_of(after, "This reply was deleted."), 1);
    EXPECT_EQ(after.find("Fixed typo"), std::string::npos);
    // The moderator had four edit links and loses the one of the deleted reply. This view is used
    // because it would show the most buttons.
    EXPECT_EQ(count_of(after, ">Edit</a>"), 3);
    EXPECT_EQ(after.find(delete_form("delete_reply", a)), std::string::npos);
}

/* The fullest page a moderator sees: the longest opening post and twenty
** longest replies (8190 bytes each once escaped), every one with its
** buttons, one of them open in the edit form, which shows its text twice
** over. It must fit the rendering arena as the visitor's page does. */
TEST_F(ForumModeration, TheFullestModeratorPageRenders)
{
    std::string quotes;
    // Builds 1365 quotation marks, which take 1365 * 3 = 4095 bytes in the form and 1365 * 6 =
    // 8190 once escaped for the page. No plain text of that length would grow as much.
    for (int i = 0; i < 1365; i++) quotes += "%22";
    int thread = start_thread(author, std::string(200, 'T'), quotes);
    int last = 0;
    for (int i = 0; i < 20; i++) last = reply(i % 2 ? author : other, thread, quotes);
    std::string t = std::to_string(thread);
    for (const std::string &query :
         std::vector<std::string>{"", "&edit=thread", "&edit=" + std::to_string(last)}) {
        HttpReply r = forum_get("/thread?id=" + t + query, mod);
        // Only the first 200 bytes go into the message, as a whole page of this size would bury
        // it.
        EXPECT_EQ(r.status, 200) << query << ": " << r.body.substr(0, 200);
        // The opening post and 20 replies make 21 deletion buttons. The post that is open in the
        // edit form shows none, which leaves 20.
        EXPECT_EQ(count_of(r.body, "<summary>Delete</summary>"), query.empty() ? 21 : 20) << query;
        // All 21 posts are by members who may be suspended. The lower bound leaves open whether
        // the post in the edit form keeps its button.
        EXPECT_GE(count_of(r.body, "<summary>Suspend author</summary>"), 20) << query;
    }
}

TEST_F(ForumModeration, DeletedThreadsLeaveEveryListAndEditsMoveNoThread)
{
    int older = start_thread(author, "Older+thread", "Opening");
    int newer = start_thread(other, "Newer+thread", "Opening");
    int gone = start_thread(author, "Doomed+thread", "Opening");
    for (int i = 0; i < 5; i++) reply(other, gone, "A+reply"); /* the hottest thread */
    std::string index = forum_get("/index").body, hot = forum_get("/hot").body;
    // The thread must be on both lists before it is deleted, or its absence afterwards would say
    // nothing about the deletion.
    ASSERT_NE(index.find("Doomed thread"), std::string::npos);
    ASSERT_NE(hot.find("Doomed thread"), std::string::npos);
    EXPECT_EQ(post(mod, "delete_thread=" + std::to_string(gone)).status, 303);
    EXPECT_EQ(forum_get("/index").body.find("Doomed thread"), std::string::npos);
    EXPECT_EQ(forum_get("/hot").body.find("Doomed thread"), std::string::npos);
    /* Its number stays its own: the address says it was deleted. */
    HttpReply gone_page = forum_get("/thread?id=" + std::to_string(gone));
    // A deleted thread answers 410 and not 404, so its address can be told from one that never
    // existed. Posting a reply to it is still refused with 404.
    EXPECT_EQ(gone_page.status, 410);
    EXPECT_NE(gone_page.body.find("<h1>This thread was deleted</h1>"), std::string::npos);
    EXPECT_EQ(post(author, "thread=" + std::to_string(gone) + "&content=late").status, 404);

    /* Everything else two hours old, the newer thread half an hour and the
    ** older one an hour: edited now, the older one stays below. */
    std::string o = std::to_string(older), n = std::to_string(newer);
    // Sets the ages wide apart, at least 7200 seconds for all other threads, 3600 for the older
    // one and 1800 for the newer. Threads made within the same second would otherwise have no
    // certain order.
    sql("UPDATE Threads SET created = created - 7200 WHERE NOT id IN (" + o + ", " + n + ")");
    sql("UPDATE Threads SET created = created - 1800 WHERE id = " + n);
    sql("UPDATE Threads SET created = created - 3600 WHERE id = " + o);
    std::string created = sql("SELECT created FROM Threads WHERE id = " + o);
    ASSERT_EQ(post(author, "edit_thread=" + o + "&title=Older+thread&content=Edited").status, 303);
    EXPECT_EQ(sql("SELECT created FROM Threads WHERE id = " + o), created);
    index = forum_get("/index").body;
    ASSERT_NE(index.find("Older thread"), std::string::npos);
    // The one nearer the top has the smaller position. Should the newer thread be absent, find
    // yields npos, the largest value there is, and the comparison fails as well.
    EXPECT_LT(index.find("Newer thread"), index.find("Older thread"));
}

/* ---- On a database file ----------------------------------------------- */

/* The forum on a database file (--database), where the operator grants
** moderator rights with the sqlite3 command the README gives, and where
** deleted text must be gone from the bytes of the file and its log. */
struct ModerationOnAFile : testing::Test {
    std::string dir;
    // Unlike in the suite above this is not static: every test gets its own directory, database
    // file and process, and may stop and restart it freely.
    ForumProcess forum;

    void SetUp() override
    {
        dir = make_shipped_site_dir();
        ASSERT_NE(dir, "");
        // The forum is started in this directory and needs the upgrade scripts there to bring an
        // old file up to date. The quotes keep a path with blanks together in the shell.
        std::string cmd = "cp -r '" FORUM_SOURCE_DIR "/upgrades' '" + dir + "/'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void TearDown() override
    {
        // The process is stopped first, so that it no longer writes to the directory while that is
        // being removed.
        forum_stop(forum);
        remove_dir(dir);
    }
    // Kept out of SetUp so that a test can put a database file in place beforehand, and can start
    // the forum a second time on the file it left behind.
    void start()
    {
        ASSERT_TRUE(forum_start(forum, dir, {"--database", "forum.db"})) << forum.err();
    }
    /* Runs the sqlite3 command on the forum's file, as the operator would. */
    std::string sqlite3_command(const std::string &sql)
    {
        // The SQL stands between double quotes in a shell command, so it may hold single quotes
        // and '%' but no double quotes, '$' or backquotes. The command separates columns with '|',
        // not with tabs as the test page does. Its error output lands in the same file and so in
        // the failure message.
        std::string out = dir + "/sqlite3.out";
        std::string cmd =
            "cd '" + dir + "' && sqlite3 forum.db \"" + sql + "\" > '" + out + "' 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0) << read_file(out);
        return read_file(out);
    }
    static std::string signup(const std::string &name)
    {
        HttpReply r = forum_post("/api/signup", "username=" + name + "&email=" + name +
                                                    "%40example.org&password1=" + PASSWORD +
                                                    "&password2=" + PASSWORD);
        EXPECT_EQ(r.status, 303) << name;
        std::string sc = r.header("Set-Cookie");
        // Turns the reply's cookie into a request header: everything from the first ';' on is an
        // attribute for the browser and is cut off.
        return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    }
    /* The database file and its write-ahead log, as bytes. */
    std::string file_bytes()
    {
        // A change may so far stand only in the log while the older page is still in the main
        // file, so a search for leftover text has to cover both.
        return read_file(dir + "/forum.db") + read_file(dir + "/forum.db-wal");
    }
};

// Here the bytes on disk are searched, not the rows. Text that no query returns any more may still
// lie in free space of the file or in older frames of the log.
TEST_F(ModerationOnAFile, DeletedTextIsOverwrittenInTheFileAndItsLog)
{
    start();
    std::string alice = signup("alice"), bob = signup("bob");
    /* The README's command, while the forum runs. */
    sqlite3_command("UPDATE Users SET moderator = 1 WHERE username = 'alice'");
    EXPECT_EQ(sqlite3_command("SELECT username FROM Users WHERE moderator = 1"), "alice\n");

    const std::string secret = "SecretWordOnlyHere";
    HttpReply t = forum_post("/api/post", "title=Kept&content=Opening", bob);
    // Drops the 11 characters of "/thread?id=" and keeps the id as text, ready to be put into the
    // next form.
    std::string thread = t.header("Location").substr(11);
    ASSERT_EQ(
        forum_post("/api/post", "thread=" + thread + "&content=" + secret + "+in+a+reply", bob)
            .status,
        303);
    ASSERT_EQ(forum_post("/api/post", "thread=" + thread + "&content=Kept+reply", bob).status, 303);
    HttpReply gone =
        forum_post("/api/post", "title=" + secret + "+title&content=" + secret + "+opening", bob);
    std::string gone_thread = gone.header("Location").substr(11);
    ASSERT_EQ(
        forum_post("/api/post", "thread=" + gone_thread + "&content=" + secret + "+reply", bob)
            .status,
        303);
    // Makes sure that the search can find the word at all before its absence is taken as a success
    // further down.
    ASSERT_NE(file_bytes().find(secret), std::string::npos) << "the posts never reached the file";

    // The word also stands in a reply of the other thread, so the condition on the thread is
    // needed to get exactly one id.
    std::string reply_id = sqlite3_command(
        "SELECT id FROM Replies WHERE content LIKE 'Secret%' AND thread = " + thread);
    // Removes the newline that the command prints after the row; it would otherwise end up inside
    // the form field and the expected address.
    reply_id.pop_back();
    HttpReply d = forum_post("/api/post", "delete_reply=" + reply_id, alice);
    EXPECT_EQ(d.status, 303);
    EXPECT_EQ(d.header("Location"), "/thread?id=" + thread + "&page=1#reply-" + reply_id);
    EXPECT_EQ(forum_post("/api/post", "delete_thread=" + gone_thread, alice).status, 303);

    // Searched while the forum still runs, so the text must be gone by the deletions themselves
    // and not only through the tidying done when the database is closed.
    EXPECT_EQ(file_bytes().find(secret), std::string::npos);
    EXPECT_EQ(sqlite3_command("SELECT content, deleted FROM Replies WHERE id = " + reply_id),
              "|1\n");
    EXPECT_EQ(sqlite3_command("SELECT count(*) FROM Replies WHERE thread = " + gone_thread), "0\n");
    /* And the forum still holds the rest after a restart. */
    forum_stop(forum);
    // Searched once more, because closing the database can copy the log into the main file and so
    // change the bytes of both.
    EXPECT_EQ(file_bytes().find(secret), std::string::npos);
    start();
    std::string page = forum_get("/thread?id=" + thread).body;
    EXPECT_NE(page.find("This reply was deleted."), std::string::npos);
    EXPECT_NE(page.find("Kept reply"), std::string::npos);

    /* Taking the right back holds from the next request on. */
    alice = "Cookie: " +
            forum_post("/api/login", "username=alice&password=" + PASSWORD).header("Set-Cookie");
    // Opens the session while the account still has the right, then ends the header at the first
    // ';'. The right is withdrawn only after that, so the 403 below is met by a session that began
    // as a moderator's.
    alice = alice.substr(0, alice.find(';')) + "\r\n";
    sqlite3_command("UPDATE Users SET moderator = 0 WHERE username = 'alice'");
    EXPECT_EQ(forum_post("/api/post", "delete_thread=" + thread, alice).status, 403);
}

/* A file made before posts could be edited or deleted (schema version 1)
** is upgraded at start: its posts stay, and every action works on them. */
TEST_F(ModerationOnAFile, AVersionOneFileIsUpgraded)
{
    // The rows are inserted without column names, so the number of values must match the tables of
    // version 1, which have no columns yet for rights, edits or deletions. The mark of the version
    // comes after the rows.
    static const std::string VERSION_1 = FORUM_SCHEMA_VERSION_1 + R"(
INSERT INTO Users VALUES (1, 'forum', '', '!');
INSERT INTO Threads VALUES (1, 1, 'Old thread', 'From before', 1700000000);
INSERT INTO Replies VALUES (1, 1, 1, 'Old reply', 1700000060);
INSERT INTO Replies VALUES (2, 1, 1, 'Another old reply', 1700000120);
)" + FORUM_VERSION_1_MARK;
    sqlite3 *file = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/forum.db").c_str(), &file), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(file, VERSION_1.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(file);
    // The file is complete and closed before the forum opens it, so the upgrade at start finds it
    // as an older forum would have left it.
    sqlite3_close(file);

    start();
    /* Taken through every step to the newest version. */
    EXPECT_EQ(sqlite3_command("PRAGMA user_version"),
              std::to_string(forum_newest_schema_version()) + "\n");
    // The account from the old file receives the new columns with 0 in both: the upgrade makes
    // nobody a moderator and suspends nobody.
    EXPECT_EQ(sqlite3_command("SELECT moderator, suspended FROM Users WHERE id = 1"), "0|0\n");
    std::string page = forum_get("/thread?id=1").body;
    EXPECT_NE(page.find("Old reply"), std::string::npos);
    // The word must be absent from the whole page, so posts that were upgraded do not pass for
    // edited ones.
    EXPECT_EQ(page.find("edited"), std::string::npos);

    std::string alice = signup("alice");
    sqlite3_command("UPDATE Users SET moderator = 1 WHERE username = 'alice'");
    EXPECT_EQ(forum_post("/api/post", "edit_reply=2&content=Tidied", alice).header("Location"),
              "/thread?id=1&page=1#reply-2");
    EXPECT_EQ(forum_post("/api/post", "delete_reply=1", alice).status, 303);
    page = forum_get("/thread?id=1").body;
    EXPECT_NE(page.find("This reply was deleted."), std::string::npos);
    EXPECT_NE(page.find("Tidied</p>"), std::string::npos);
    EXPECT_NE(page.find(", edited <time"), std::string::npos);
    EXPECT_EQ(forum_post("/api/post", "delete_thread=1", alice).header("Location"), "/index");
    // The table ends up empty: the old file had this one thread only, and deleting it removes the
    // edited reply as well as the one that was already blanked.
    EXPECT_EQ(sqlite3_command("SELECT count(*) FROM Replies"), "0\n");
}
