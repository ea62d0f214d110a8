/*
** Reports, pins, locks, suspensions, the moderator right and the log (see
** moderation.h). Like posts.cpp, each request takes the write lock with
** BEGIN IMMEDIATE before its checks read anything, so what was checked is
** what gets changed.
*/
#include "forum/moderation.h"

#include <string.h>

#include "forum/accounts.h"
#include "forum/database.h"
#include "forum/sqlite3utils.h"

// Carries out one moderation request as a single transaction on db. moderation_apply opens it,
// apply_checked tests the actor and picks a handler by action, and the handler reads the present
// state, then writes and logs only what differs. Handlers report trouble through the outcome
// alone: anything but OUTCOME_OK makes moderation_apply roll back, so they leave their half-done
// writes to it. moderation_log and moderation_close_reports open no transaction and count on the
// caller's.
static ModResult refused(Outcome o)
{
    return ModResult{o, false, 0, 0, 0};
}

/* Runs a prepared statement that yields at most one row of integers, into
** cols[0..n-1]. 1 a row, 0 none, -1 failed. The statement is passed by
** its place, which the prepare call among the arguments fills. */
static int read_row(int prepared, sqlite3_stmt **stmt, long long *cols, int n)
{
    // *stmt is first read below this test, when all arguments have been evaluated, so it does not
    // matter whether the caller's prepare ran before or after &stmt was taken.
    if (prepared != SQLITE_OK) return -1;
    int code = database_step(*stmt);
    // Columns must be read before the finalize below. Without a row, cols keeps what the caller
    // put there.
    if (code == SQLITE_ROW)
        for (int i = 0; i < n; i++) cols[i] = sqlite3_column_int64(*stmt, i);
    sqlite3_finalize(*stmt);
    // Anything but a row or a normal end, a busy database included, counts as failed and not as
    // "none".
    return code == SQLITE_ROW ? 1 : code == SQLITE_DONE ? 0 : -1;
}

bool moderation_log(int actor, const char *action, int thread, int reply, int member)
{
    sqlite3_stmt *stmt = nullptr;
    HTTP_String name = {action, (int)strlen(action)};
    // nullif stores NULL for an id of 0: a pinned thread 12 is logged with thread 12 and with
    // reply and member NULL.
    int prepared = sqlite3utils_prepare(
        db, &stmt,
        "INSERT INTO ModerationLog (actor, action, thread, reply, member, created)"
        " VALUES (?, ?, nullif(?, 0), nullif(?, 0), nullif(?, 0),"
        " CAST(strftime('%s', 'now') AS INTEGER))",
        actor, name, thread, reply, member);
    return database_change_rows(prepared, &stmt) == 1;
}

bool moderation_close_reports(int actor, int thread, int reply)
{
    sqlite3_stmt *stmt = nullptr;
    // A negative reply drops the reply condition and so takes in the whole thread. Reply 0 needs
    // no case of its own, because report() stores 0 for an opening post. Reports already closed
    // are passed over, which keeps their first closer and time.
    int prepared =
        reply < 0 ? sqlite3utils_prepare(db, &stmt,
                                         "UPDATE Reports SET closed = CAST(strftime('%s', 'now')"
                                         " AS INTEGER), closed_by = ?"
                                         " WHERE thread = ? AND closed IS NULL",
                                         actor, thread)
                  : sqlite3utils_prepare(db, &stmt,
                                         "UPDATE Reports SET closed = CAST(strftime('%s', 'now')"
                                         " AS INTEGER), closed_by = ?"
                                         " WHERE thread = ? AND reply = ? AND closed IS NULL",
                                         actor, thread, reply);
    // No row changed is a success here, since the post may have no open report; only a negative
    // count is a failure.
    return database_change_rows(prepared, &stmt) >= 0;
}

/* ---- Reports ---------------------------------------------------------- */

static ModResult report(int actor, const ModRequest *request)
{
    bool of_reply = request->action == MOD_REPORT_REPLY;
    long long post[2] = {0, 0}; /* author, thread */
    sqlite3_stmt *stmt = nullptr;
    // Both queries yield the author and then the thread, so the code below need not know which
    // kind was reported. A deleted reply is answered as not found.
    int prepared =
        of_reply ? sqlite3utils_prepare(db, &stmt,
                                        "SELECT author, thread FROM Replies"
                                        " WHERE id = ? AND NOT deleted",
                                        request->target)
                 : sqlite3utils_prepare(db, &stmt, "SELECT author, id FROM Threads WHERE id = ?",
                                        request->target);
    int found = read_row(prepared, &stmt, post, 2);
    if (found < 0) return refused(OUTCOME_FAILED);
    if (found == 0) return refused(OUTCOME_NOT_FOUND);
    if (post[0] == actor) return refused(OUTCOME_FORBIDDEN);
    int thread = (int)post[1], reply = of_reply ? request->target : 0;
    /* The partial unique index keeps one open report per member and post:
    ** a second one is ignored. */
    prepared =
        sqlite3utils_prepare(db, &stmt,
                             "INSERT OR IGNORE INTO Reports"
                             " (thread, reply, author, reporter, reason, created)"
                             " VALUES (?, ?, ?, ?, ?, CAST(strftime('%s', 'now') AS INTEGER))",
                             thread, reply, (int)post[0], actor, request->reason);
    int n = database_change_rows(prepared, &stmt);
    if (n < 0) return refused(OUTCOME_FAILED);
    // n is 0 when the index made the insert a no-op: the member's second open report of a post is
    // OUTCOME_OK with changed false.
    return ModResult{OUTCOME_OK, n == 1, thread, reply, 0};
}

static ModResult dismiss(int actor, const ModRequest *request)
{
    long long row[3] = {0, 0, 0}; /* thread, reply, closed */
    sqlite3_stmt *stmt = nullptr;
    // The time of closing is reduced to 0 or 1 in SQL, because read_row takes integers only and
    // the time itself is not needed.
    int found = read_row(sqlite3utils_prepare(db, &stmt,
                                              "SELECT thread, reply, closed IS NOT NULL"
                                              " FROM Reports WHERE id = ?",
                                              request->target),
                         &stmt, row, 3);
    if (found < 0) return refused(OUTCOME_FAILED);
    if (found == 0) return refused(OUTCOME_NOT_FOUND);
    ModResult done = {OUTCOME_OK, row[2] == 0, (int)row[0], (int)row[1], 0};
    if (!done.changed) return done;
    // The update need not repeat that the report is open: the write lock has been held since
    // before the row was read. The log line is written only after exactly one row changed, and if
    // either write fails the refusal rolls back both.
    if (database_change_rows(
            sqlite3utils_prepare(db, &stmt,
                                 "UPDATE Reports SET closed = CAST(strftime('%s', 'now')"
                                 " AS INTEGER), closed_by = ? WHERE id = ?",
                                 actor, request->target),
            &stmt) != 1 ||
        !moderation_log(actor, request->log, done.thread, done.reply, 0))
        return refused(OUTCOME_FAILED);
    return done;
}

/* ---- Pins and locks --------------------------------------------------- */

static ModResult thread_mark(int actor, const ModRequest *request)
{
    long long row[2] = {0, 0}; /* pinned, locked */
    sqlite3_stmt *stmt = nullptr;
    int found =
        read_row(sqlite3utils_prepare(db, &stmt, "SELECT pinned, locked FROM Threads WHERE id = ?",
                                      request->target),
                 &stmt, row, 2);
    if (found < 0) return refused(OUTCOME_FAILED);
    if (found == 0) return refused(OUTCOME_NOT_FOUND);
    ModAction a = request->action;
    // pins picks the column and on the wanted state. MOD_UNLOCK gives false and false, so row[1]
    // is compared with off: a locked thread changes, an unlocked one is returned untouched.
    bool pins = a == MOD_PIN || a == MOD_UNPIN, on = a == MOD_PIN || a == MOD_LOCK;
    bool now_on = (pins ? row[0] : row[1]) != 0;
    ModResult done = {OUTCOME_OK, now_on != on, request->target, 0, 0};
    if (!done.changed) return done;
    // pinned is a rank and not just a flag: with pins 1 and 3 in the table the next one gets 4, so
    // the latest pin has the highest number. The last arm stands for MOD_UNLOCK, which holds only
    // while apply_checked sends no other action here.
    const char *sql = a == MOD_PIN     ? "UPDATE Threads SET pinned ="
                                         " (SELECT max(pinned) FROM Threads) + 1 WHERE id = ?"
                      : a == MOD_UNPIN ? "UPDATE Threads SET pinned = 0 WHERE id = ?"
                      : a == MOD_LOCK  ? "UPDATE Threads SET locked = 1 WHERE id = ?"
                                       : "UPDATE Threads SET locked = 0 WHERE id = ?";
    if (database_change_rows(sqlite3utils_prepare(db, &stmt, sql, request->target), &stmt) != 1 ||
        !moderation_log(actor, request->log, request->target, 0, 0))
        return refused(OUTCOME_FAILED);
    return done;
}

/* ---- Accounts --------------------------------------------------------- */

enum {
    FLAG_MODERATOR = ACCOUNT_MODERATOR,
    FLAG_ADMIN = ACCOUNT_ADMIN,
    FLAG_SUSPENDED = ACCOUNT_SUSPENDED
};

/* The FLAG_* bits of the account (its standing, read as accounts_init
** found the columns); -404 when there is none, -500 when the database
** fails. */
static int account_flags(const Database *database, int user_id)
{
    return account_standing(database, user_id);
}

/* Whether an actor of the given flags may suspend or reinstate the target
** of the given flags. */
static bool may_suspend(int actor, int actor_flags, int target, int target_flags)
{
    // The moderator bit is asked of an admin too, and an admin target is refused whoever asks.
    if (!(actor_flags & FLAG_MODERATOR) || actor == target || (target_flags & FLAG_ADMIN))
        return false;
    // A moderator may suspend a plain member, but another moderator only with the admin bit as
    // well.
    return !(target_flags & FLAG_MODERATOR) || (actor_flags & FLAG_ADMIN);
}

static ModResult account_change(const Database *database, int actor, const ModRequest *request)
{
    int actor_flags = account_flags(database, actor);
    // The sign must be tested before any flag: a negative code such as -404 has bits set and would
    // pass for rights. An actor without an account is forbidden, not "not found", which is kept
    // for the target.
    if (actor_flags < 0) return refused(actor_flags == -404 ? OUTCOME_FORBIDDEN : OUTCOME_FAILED);
    ModAction a = request->action;
    bool rights = a == MOD_GRANT || a == MOD_REVOKE;
    /* The actor's right first: without it the target is not looked up. */
    if (rights ? !(actor_flags & FLAG_ADMIN) : !(actor_flags & FLAG_MODERATOR))
        return refused(OUTCOME_FORBIDDEN);
    int target_flags = account_flags(database, request->target);
    if (target_flags == -404) return refused(OUTCOME_NOT_FOUND);
    if (target_flags < 0) return refused(OUTCOME_FAILED);
    // For grant and revoke this also keeps admins from acting on themselves, since the actor was
    // just found to have the admin bit.
    if (rights ? (target_flags & FLAG_ADMIN) != 0
               : !may_suspend(actor, actor_flags, request->target, target_flags))
        return refused(OUTCOME_FORBIDDEN);

    bool on = a == MOD_SUSPEND || a == MOD_GRANT;
    int bit = rights ? FLAG_MODERATOR : FLAG_SUSPENDED;
    // Suspending an account whose suspended bit is set compares true with true, so changed is
    // false and nothing is written or logged. Reinstating it compares true with false and goes on.
    ModResult done = {OUTCOME_OK, ((target_flags & bit) != 0) != on, 0, 0, request->target};
    if (!done.changed) return done;
    sqlite3_stmt *stmt = nullptr;
    int prepared =
        rights ? sqlite3utils_prepare(db, &stmt, "UPDATE Users SET moderator = ? WHERE id = ?",
                                      on ? 1 : 0, request->target)
               : sqlite3utils_prepare(db, &stmt, "UPDATE Users SET suspended = ? WHERE id = ?",
                                      on ? 1 : 0, request->target);
    if (database_change_rows(prepared, &stmt) != 1 ||
        !moderation_log(actor, request->log, 0, 0, request->target))
        return refused(OUTCOME_FAILED);
    return done;
}

/* ---- One request ------------------------------------------------------ */

static ModResult apply_checked(const Database *database, int actor, const ModRequest *request)
{
    /* A session whose account is suspended or gone may do nothing. */
    int standing = 0;
    // Runs before any action is looked at, so it holds for reports as well. It also fills
    // standing, which the moderator test below uses.
    Outcome acting = accounts_acting(database, actor, &standing);
    if (acting != OUTCOME_OK) return refused(acting);
    switch (request->action) {
    case MOD_REPORT_THREAD:
    case MOD_REPORT_REPLY: return report(actor, request);
    // These four leave before the moderator test because account_change checks rights itself:
    // grant and revoke need an admin, the other two a moderator.
    case MOD_SUSPEND:
    case MOD_REINSTATE:
    case MOD_GRANT:
    case MOD_REVOKE: return account_change(database, actor, request);
    default: break;
    }
    if (!(standing & ACCOUNT_MODERATOR)) return refused(OUTCOME_FORBIDDEN);
    if (request->action == MOD_DISMISS) return dismiss(actor, request);
    // Only pin, unpin, lock and unlock get this far. A new ModAction needs its own case above, or
    // thread_mark would treat it as an unlock.
    return thread_mark(actor, request);
}

ModResult moderation_apply(const Database *database, int actor, const ModRequest *request)
{
    // No transaction is open if this fails, so there is nothing to roll back.
    if (!database_exec("BEGIN IMMEDIATE")) return refused(database_outcome(sqlite3_errcode(db)));
    ModResult r = apply_checked(database, actor, request);
    if (r.outcome != OUTCOME_OK) {
        database_exec("ROLLBACK");
        return r;
    }
    // SQLite can leave the transaction open when COMMIT fails, for example when busy. Without the
    // ROLLBACK the next BEGIN on this shared connection would fail.
    if (!database_exec("COMMIT")) {
        database_exec("ROLLBACK");
        return refused(OUTCOME_FAILED);
    }
    return r;
}
