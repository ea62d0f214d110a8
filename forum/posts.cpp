/*
** Posting, editing, deleting and suspending (see posts.h). Each change of
** an existing post or account is one transaction: BEGIN IMMEDIATE takes
** the write lock before the checks read anything, so what was checked is
** what gets changed, and any failure rolls everything back.
**
** A deleted reply keeps its row with its text replaced by '' and
** deleted = 1. The connection runs with secure_delete on, so the freed
** bytes are overwritten in the database file as well.
*/
#include "forum/posts.h"

#include "forum/accounts.h"
#include "forum/database.h"
#include "forum/sqlite3utils.h"

const char *const post_action_fields[POST_ACTION_COUNT] = {
    "edit_thread", "edit_reply", "delete_thread", "delete_reply", "suspend_user", "unsuspend_user",
};

static PostResult outcome(PostOutcome o)
{
    return PostResult{o, PostPlace{0, 0, 0}};
}

static PostResult shown_at(int thread, int reply, int page)
{
    return PostResult{POST_OK, PostPlace{thread, reply, page}};
}

/* The outcome of a failed write: busy when another process held the lock. */
static PostResult write_failed()
{
    return outcome(database_busy(sqlite3_errcode(db)) ? POST_BUSY : POST_FAILED);
}

bool posts_may_change(int actor, int standing, int author)
{
    return actor == author || (standing & ACCOUNT_MODERATOR);
}

/* The thread page that shows a reply: its place among the thread's
** replies (deleted ones keep their places), counted in pages. -1 when the
** lookup fails. */
static int reply_page(int thread, int reply)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT count(*) FROM Replies WHERE thread = ? AND id < ?",
                             thread, reply) != SQLITE_OK)
        return -1;
    int code = database_step(stmt);
    long long before = code == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    if (before < 0) return -1;
    return (int)(before / POSTS_PER_PAGE + 1);
}

/* A reply at its anchor; should its page not be found, the thread's first
** page still shows the visitor where they were. */
static PostResult reply_shown(int thread, int reply)
{
    int page = reply_page(thread, reply);
    return page < 0 ? shown_at(thread, 0, 0) : shown_at(thread, reply, page);
}

/* Runs an INSERT, UPDATE or DELETE already prepared; the number of rows it
** changed, or -1 on failure. */
static int change_rows(int prepared, sqlite3_stmt **stmt)
{
    if (prepared != SQLITE_OK) return -1;
    int code = database_step(*stmt);
    sqlite3_finalize(*stmt);
    return code == SQLITE_DONE ? sqlite3_changes(db) : -1;
}

/* ---- New posts ------------------------------------------------------- */

/* Whether the thread is there: 1 yes, 0 no, -1 the lookup failed. */
static int thread_exists(int thread)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT 1 FROM Threads WHERE id = ?", thread) != SQLITE_OK)
        return -1;
    int code = database_step(stmt);
    sqlite3_finalize(stmt);
    return code == SQLITE_ROW ? 1 : code == SQLITE_DONE ? 0 : -1;
}

/* Stores the post; yields the new row's id (the thread's or the reply's),
** or -1. */
static int store_post(int author, int thread, HTTP_String title, HTTP_String content)
{
    sqlite3_stmt *stmt;
    int code =
        thread < 0
            ? sqlite3utils_prepare(db, &stmt,
                                   "INSERT INTO Threads (author, title, content, created)"
                                   " VALUES (?, ?, ?, CAST(strftime('%s', 'now') AS INTEGER))",
                                   author, title, content)
            : sqlite3utils_prepare(db, &stmt,
                                   "INSERT INTO Replies (thread, author, content, created)"
                                   " VALUES (?, ?, ?, CAST(strftime('%s', 'now') AS INTEGER))",
                                   thread, author, content);
    if (change_rows(code, &stmt) < 0) return -1;
    sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    return (id > 0 && id <= 2147483647) ? (int)id : -1;
}

PostResult posts_create(int author, int thread, HTTP_String title, HTTP_String content)
{
    if (thread >= 0) {
        int exists = thread > 0 ? thread_exists(thread) : 0;
        if (exists < 0) return outcome(POST_FAILED);
        if (exists == 0) return outcome(POST_NOT_FOUND);
    }
    /* A suspended account posts nothing (its sessions end with the
    ** suspension; this covers a session that outlived its account). */
    int standing = account_standing(author);
    if (standing == -500) return outcome(POST_FAILED);
    if (standing < 0 || (standing & ACCOUNT_SUSPENDED)) return outcome(POST_FORBIDDEN);
    int id = store_post(author, thread, title, content);
    if (id < 0) return write_failed();
    return thread < 0 ? shown_at(id, 0, 0) : reply_shown(thread, id);
}

/* ---- Changes of existing posts and accounts --------------------------- */

/* The post a change is aimed at, looked up: its author and thread. */
static PostOutcome find_post(const PostChange *change, int *author, int *thread)
{
    bool is_thread = change->action == POST_EDIT_THREAD || change->action == POST_DELETE_THREAD;
    sqlite3_stmt *stmt;
    int prepared =
        is_thread ? sqlite3utils_prepare(db, &stmt, "SELECT author, id FROM Threads WHERE id = ?",
                                         change->target)
                  : sqlite3utils_prepare(db, &stmt,
                                         "SELECT author, thread FROM Replies"
                                         " WHERE id = ? AND NOT deleted",
                                         change->target);
    if (prepared != SQLITE_OK) return POST_FAILED;
    int code = database_step(stmt);
    if (code == SQLITE_ROW) {
        *author = sqlite3_column_int(stmt, 0);
        *thread = sqlite3_column_int(stmt, 1);
    }
    sqlite3_finalize(stmt);
    if (code == SQLITE_DONE) return POST_NOT_FOUND;
    return code == SQLITE_ROW ? POST_OK : POST_FAILED;
}

/* The post actions, inside the open transaction. */
static PostResult change_post(int actor, int standing, const PostChange *change)
{
    int author = 0, thread = 0;
    PostOutcome found = find_post(change, &author, &thread);
    if (found != POST_OK) return outcome(found);
    if (!posts_may_change(actor, standing, author)) return outcome(POST_FORBIDDEN);

    sqlite3_stmt *stmt = nullptr;
    int id = change->target;
    switch (change->action) {
    case POST_EDIT_THREAD:
        if (change_rows(sqlite3utils_prepare(
                            db, &stmt,
                            "UPDATE Threads SET title = ?, content = ?,"
                            " edited = CAST(strftime('%s', 'now') AS INTEGER) WHERE id = ?",
                            change->title, change->content, id),
                        &stmt) != 1)
            return outcome(POST_FAILED);
        return shown_at(id, 0, 0);
    case POST_EDIT_REPLY:
        if (change_rows(sqlite3utils_prepare(
                            db, &stmt,
                            "UPDATE Replies SET content = ?,"
                            " edited = CAST(strftime('%s', 'now') AS INTEGER) WHERE id = ?",
                            change->content, id),
                        &stmt) != 1)
            return outcome(POST_FAILED);
        return reply_shown(thread, id);
    case POST_DELETE_THREAD:
        if (change_rows(sqlite3utils_prepare(db, &stmt, "DELETE FROM Replies WHERE thread = ?", id),
                        &stmt) < 0 ||
            change_rows(sqlite3utils_prepare(db, &stmt, "DELETE FROM Threads WHERE id = ?", id),
                        &stmt) != 1)
            return outcome(POST_FAILED);
        return shown_at(0, 0, 0);
    case POST_DELETE_REPLY:
        if (change_rows(
                sqlite3utils_prepare(db, &stmt,
                                     "UPDATE Replies SET content = '', edited = NULL, deleted = 1"
                                     " WHERE id = ?",
                                     id),
                &stmt) != 1)
            return outcome(POST_FAILED);
        return reply_shown(thread, id);
    default: return outcome(POST_FAILED);
    }
}

/* Suspending and reinstating, inside the open transaction. Suspending an
** account that is already suspended (or reinstating one that is not)
** changes nothing and succeeds. */
static PostResult change_account(int standing, const PostChange *change)
{
    if (!(standing & ACCOUNT_MODERATOR)) return outcome(POST_FORBIDDEN);
    int suspended = change->action == POST_SUSPEND_USER ? 1 : 0;
    sqlite3_stmt *stmt = nullptr;
    int prepared = sqlite3utils_prepare(db, &stmt, "UPDATE Users SET suspended = ? WHERE id = ?",
                                        suspended, change->target);
    int n = change_rows(prepared, &stmt);
    if (n < 0) return outcome(POST_FAILED);
    if (n == 0) return outcome(POST_NOT_FOUND);
    return shown_at(0, 0, 0);
}

/* Whether a deletion's log still waits to be emptied. A process ended
** while it waited leaves it to the next one, so each start empties the
** log once too: the first request after start does. */
static bool scrub_pending = true;

/* A deletion's old pages may still sit in the write-ahead log of a
** database file, and until the log is folded in, the file's own copies of
** the pages too: fold the log into the file and empty it. Nothing to do,
** and harmless, for a database in memory. A process outside the forum
** that reads the file (a shell, a backup) keeps the log from being folded
** past what it reads; the checkpoint does not wait for it (no busy
** handler), it leaves the work pending for posts_retry_scrub. */
static void scrub_log()
{
    sqlite3_busy_timeout(db, 0);
    int code = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, DATABASE_BUSY_MS);
    scrub_pending = code != SQLITE_OK;
}

bool posts_retry_scrub(void)
{
    if (scrub_pending) scrub_log();
    return scrub_pending;
}

static PostResult change_checked(int actor, const PostChange *change)
{
    int standing = account_standing(actor);
    /* A session whose account is gone may do nothing. */
    if (standing == -404) return outcome(POST_FORBIDDEN);
    if (standing < 0) return outcome(POST_FAILED);
    if (standing & ACCOUNT_SUSPENDED) return outcome(POST_FORBIDDEN);
    if (change->action == POST_SUSPEND_USER || change->action == POST_UNSUSPEND_USER)
        return change_account(standing, change);
    return change_post(actor, standing, change);
}

PostResult posts_change(int actor, const PostChange *change)
{
    if (!database_exec("BEGIN IMMEDIATE")) return write_failed();
    PostResult r = change_checked(actor, change);
    if (r.outcome != POST_OK) {
        database_exec("ROLLBACK");
        return r;
    }
    if (!database_exec("COMMIT")) {
        database_exec("ROLLBACK");
        return outcome(POST_FAILED);
    }
    if (change->action == POST_DELETE_THREAD || change->action == POST_DELETE_REPLY) scrub_log();
    return r;
}

/* ---- The rule in the pages' SQL --------------------------------------- */

static void may_change_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_int(ctx, 0);
    int standing = sqlite3_value_int(argv[2]) ? ACCOUNT_MODERATOR : 0;
    int may = posts_may_change(sqlite3_value_int(argv[1]), standing, sqlite3_value_int(argv[0]));
    sqlite3_result_int(ctx, may);
}

int posts_register_sql(sqlite3 *conn)
{
    return sqlite3_create_function(conn, "may_change", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   nullptr, may_change_sql, nullptr, nullptr);
}
