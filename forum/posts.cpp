/*
** Editing and deleting posts, suspending accounts. Each change is one
** transaction: BEGIN IMMEDIATE takes the write lock before the checks read
** anything, so what was checked is what gets changed, and any failure
** rolls everything back.
**
** A deleted reply keeps its row (so later replies keep their page and
** anchor) with its text replaced by '' and deleted = 1; a deleted thread
** and its replies are removed. The connection runs with secure_delete on,
** so the freed bytes are overwritten in the database file as well.
*/
#include "moderation.h"

#include <stdio.h>

#include "main.h"
#include "sqlite3utils.h"

const char *const moderation_fields[MODERATION_ACTION_COUNT] = {
    "edit_thread", "edit_reply", "delete_thread", "delete_reply", "suspend_user", "unsuspend_user",
};

static bool run_sql(const char *sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
    return false;
}

/* Steps a prepared statement once and finalizes it. Returns SQLITE_ROW or
** SQLITE_DONE, with up to three integer columns of the row in cols; any
** other result is a failure that has been reported. */
static int step_and_finish(sqlite3_stmt *stmt, int *cols, int ncols)
{
    int code = sqlite3_step(stmt);
    if (code == SQLITE_ROW)
        for (int i = 0; i < ncols; i++) cols[i] = sqlite3_column_int(stmt, i);
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return code;
}

/* Runs an UPDATE or DELETE already prepared; the number of rows it changed,
** or -1 on failure. */
static int change_rows(int prepared, sqlite3_stmt **stmt)
{
    if (prepared != SQLITE_OK) return -1;
    if (step_and_finish(*stmt, nullptr, 0) != SQLITE_DONE) return -1;
    return sqlite3_changes(db);
}

int moderation_standing(int user_id)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT moderator, suspended FROM Users WHERE id = ?",
                             user_id) != SQLITE_OK)
        return -500;
    int cols[2];
    int code = step_and_finish(stmt, cols, 2);
    if (code == SQLITE_DONE) return -404;
    if (code != SQLITE_ROW) return -500;
    return (cols[0] ? ACCOUNT_MODERATOR : 0) | (cols[1] ? ACCOUNT_SUSPENDED : 0);
}

/* The post a change is aimed at: its author and thread, and for a reply
** the number of replies before it in its thread, deleted ones included
** (they keep their places). */
struct Target {
    int author;
    int thread;
    int replies_before;
};

/* Looks the target post up: 200 found, 404 not there, 500 failure. */
static int find_post(const ModerationChange *change, Target *t)
{
    bool is_thread =
        change->action == MODERATION_EDIT_THREAD || change->action == MODERATION_DELETE_THREAD;
    sqlite3_stmt *stmt;
    int prepared =
        is_thread
            ? sqlite3utils_prepare(db, &stmt, "SELECT author, id, 0 FROM Threads WHERE id = ?",
                                   change->target)
            : sqlite3utils_prepare(db, &stmt,
                                   "SELECT r.author, r.thread, (SELECT count(*) FROM Replies p"
                                   " WHERE p.thread = r.thread AND p.id < r.id)"
                                   " FROM Replies r WHERE r.id = ? AND NOT r.deleted",
                                   change->target);
    if (prepared != SQLITE_OK) return 500;
    int cols[3];
    int code = step_and_finish(stmt, cols, 3);
    if (code == SQLITE_DONE) return 404;
    if (code != SQLITE_ROW) return 500;
    *t = Target{cols[0], cols[1], cols[2]};
    return 200;
}

static int write_location(char *location, int cap, const char *fmt, int a, int b, int c)
{
    int n = snprintf(location, (size_t)cap, fmt, a, b, c);
    return (n < 0 || n >= cap) ? 500 : 303;
}

/* Where a reply is shown: its thread's page that holds it, at its anchor. */
static int reply_location(const ModerationChange *change, const Target &t, char *location, int cap)
{
    int page = t.replies_before / MODERATION_REPLIES_PER_PAGE + 1;
    return write_location(location, cap, "/thread?id=%d&page=%d#reply-%d", t.thread, page,
                          change->target);
}

/* The post actions, inside the open transaction. */
static int change_post(int actor, int standing, const ModerationChange *change, char *location,
                       int cap)
{
    Target t;
    int found = find_post(change, &t);
    if (found != 200) return found;
    if (t.author != actor && !(standing & ACCOUNT_MODERATOR)) return 403;

    sqlite3_stmt *stmt;
    int id = change->target;
    switch (change->action) {
    case MODERATION_EDIT_THREAD:
        if (change_rows(sqlite3utils_prepare(
                            db, &stmt,
                            "UPDATE Threads SET title = ?, content = ?,"
                            " edited = CAST(strftime('%s', 'now') AS INTEGER) WHERE id = ?",
                            change->title, change->content, id),
                        &stmt) != 1)
            return 500;
        return write_location(location, cap, "/thread?id=%d", id, 0, 0);
    case MODERATION_EDIT_REPLY:
        if (change_rows(sqlite3utils_prepare(
                            db, &stmt,
                            "UPDATE Replies SET content = ?,"
                            " edited = CAST(strftime('%s', 'now') AS INTEGER) WHERE id = ?",
                            change->content, id),
                        &stmt) != 1)
            return 500;
        return reply_location(change, t, location, cap);
    case MODERATION_DELETE_THREAD:
        if (change_rows(sqlite3utils_prepare(db, &stmt, "DELETE FROM Replies WHERE thread = ?", id),
                        &stmt) < 0 ||
            change_rows(sqlite3utils_prepare(db, &stmt, "DELETE FROM Threads WHERE id = ?", id),
                        &stmt) != 1)
            return 500;
        return write_location(location, cap, "/index", 0, 0, 0);
    case MODERATION_DELETE_REPLY:
        if (change_rows(
                sqlite3utils_prepare(
                    db, &stmt,
                    "UPDATE Replies SET content = '', edited = NULL, deleted = 1 WHERE id = ?", id),
                &stmt) != 1)
            return 500;
        return reply_location(change, t, location, cap);
    default: return 500;
    }
}

/* Suspending and reinstating, inside the open transaction. Suspending an
** account that is already suspended (or reinstating one that is not)
** changes nothing and succeeds. */
static int change_account(int standing, const ModerationChange *change, char *location, int cap)
{
    if (!(standing & ACCOUNT_MODERATOR)) return 403;
    int suspended = change->action == MODERATION_SUSPEND_USER ? 1 : 0;
    sqlite3_stmt *stmt;
    int prepared = sqlite3utils_prepare(db, &stmt, "UPDATE Users SET suspended = ? WHERE id = ?",
                                        suspended, change->target);
    int n = change_rows(prepared, &stmt);
    if (n < 0) return 500;
    if (n == 0) return 404;
    return write_location(location, cap, "/index", 0, 0, 0);
}

/* A deletion's old pages may still sit in the write-ahead log of a
** database file: fold the log into the file and empty it. Nothing to do,
** and harmless, for a database in memory. A reader outside the forum (a
** backup) makes this wait, up to the connection's busy timeout; if it
** still holds the log then, the log is emptied at a later deletion. */
static void scrub_log()
{
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

int moderation_apply(int actor, const ModerationChange *change, char *location, int cap)
{
    if (!run_sql("BEGIN IMMEDIATE")) return 500;
    int standing = moderation_standing(actor);
    int status;
    if (standing < 0) {
        /* A session whose account is gone may do nothing. */
        status = standing == -404 ? 403 : 500;
    } else if (standing & ACCOUNT_SUSPENDED) {
        status = 403;
    } else if (change->action == MODERATION_SUSPEND_USER ||
               change->action == MODERATION_UNSUSPEND_USER) {
        status = change_account(standing, change, location, cap);
    } else {
        status = change_post(actor, standing, change, location, cap);
    }
    if (status != 303) {
        run_sql("ROLLBACK");
        return status;
    }
    if (!run_sql("COMMIT")) {
        run_sql("ROLLBACK");
        return 500;
    }
    if (change->action == MODERATION_DELETE_THREAD || change->action == MODERATION_DELETE_REPLY)
        scrub_log();
    return 303;
}
