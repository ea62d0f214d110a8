/*
** Posting, editing and deleting (see posts.h). Each new post and each
** change of an existing post is one transaction: BEGIN IMMEDIATE takes the
** write lock before the checks read anything, so what was checked is what
** gets changed (also against other forum processes on the file), and any
** failure rolls everything back.
**
** A deleted reply keeps its row with its text replaced by '' and
** deleted = 1. The connection runs with secure_delete on, so the freed
** bytes are overwritten in the database file as well.
*/
#include "forum/posts.h"

#include "forum/accounts.h"
#include "forum/database.h"
#include "forum/moderation.h"
#include "forum/news.h"
#include "forum/sqlite3utils.h"

#include <stdlib.h>
#include <string.h>

static PostResult outcome(Outcome o)
{
    return PostResult{o, PostPlace{0, 0, 0}};
}

static PostResult shown_at(int thread, int reply, int page)
{
    return PostResult{OUTCOME_OK, PostPlace{thread, reply, page}};
}

/* The outcome of a failed write: busy when another process held the lock. */
static PostResult write_failed()
{
    return outcome(database_outcome(sqlite3_errcode(db)));
}

bool posts_may_change(int actor, int standing, int author)
{
    return actor == author || (standing & ACCOUNT_MODERATOR);
}

/* The thread page that shows a reply: its place among the thread's
** replies (deleted ones keep their places), counted in pages of
** page_size. -1 when the lookup fails. */
static int reply_page(int page_size, int thread, int reply)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT count(*) FROM Replies WHERE thread = ? AND id < ?",
                             thread, reply) != SQLITE_OK)
        return -1;
    int code = database_step(stmt);
    long long before = code == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    if (before < 0) return -1;
    return (int)(before / page_size + 1);
}

/* A reply at its anchor; should its page not be found, the thread's first
** page still shows the visitor where they were. */
static PostResult reply_shown(int page_size, int thread, int reply)
{
    int page = reply_page(page_size, thread, reply);
    return page < 0 ? shown_at(thread, 0, 0) : shown_at(thread, reply, page);
}

PostPlace posts_place_of(int page_size, int thread, int reply)
{
    return reply == 0 ? PostPlace{thread, 0, 0} : reply_shown(page_size, thread, reply).place;
}

PostPlace posts_place_of_reply(int page_size, int reply)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT thread FROM Replies WHERE id = ?", reply) !=
        SQLITE_OK)
        return PostPlace{0, 0, 0};
    int thread = database_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    return thread == 0 ? PostPlace{0, 0, 0} : reply_shown(page_size, thread, reply).place;
}

/* ---- New posts ------------------------------------------------------- */

/* Whether the thread is there: 2 and locked, 1 open, 0 not there, -1 the
** lookup failed. */
static int thread_state(int thread)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT locked FROM Threads WHERE id = ?", thread) !=
        SQLITE_OK)
        return -1;
    int code = database_step(stmt);
    int locked = code == SQLITE_ROW && sqlite3_column_int(stmt, 0) != 0;
    sqlite3_finalize(stmt);
    return code == SQLITE_ROW ? 1 + locked : code == SQLITE_DONE ? 0 : -1;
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
    if (database_change_rows(code, &stmt) < 0) return -1;
    sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    return (id > 0 && id <= 2147483647) ? (int)id : -1;
}

static PostResult create_checked(const Database *database, int page_size, int author, int thread,
                                 HTTP_String title, HTTP_String content)
{
    int state = 1;
    if (thread >= 0) {
        state = thread > 0 ? thread_state(thread) : 0;
        if (state < 0) return outcome(OUTCOME_FAILED);
        if (state == 0) return outcome(OUTCOME_NOT_FOUND);
    }
    /* A suspended account posts nothing (its sessions end with the
    ** suspension; this covers a session that outlived its account). */
    int standing = 0;
    Outcome acting = accounts_acting(database, author, &standing);
    if (acting != OUTCOME_OK) return outcome(acting);
    if (state == 2 && !(standing & ACCOUNT_MODERATOR)) return outcome(OUTCOME_FORBIDDEN);
    /* The post and the notifications it makes are written together, in
    ** the caller's transaction. */
    int id = store_post(author, thread, title, content);
    if (id < 0) return write_failed();
    bool noted = thread < 0
                     ? news_post_written(author, id, 0, content, HTTP_String{nullptr, 0})
                     : news_post_written(author, thread, id, content, HTTP_String{nullptr, 0});
    if (!noted) return outcome(OUTCOME_FAILED);
    return thread < 0 ? shown_at(id, 0, 0) : reply_shown(page_size, thread, id);
}

/* The checks and the new row in one transaction that holds the write lock
** from the start: a thread another process locks or deletes meanwhile, or
** an account it suspends, is seen as it is when the row goes in. */
PostResult posts_create(Database *database, int page_size, int author, int thread,
                        HTTP_String title, HTTP_String content)
{
    if (!database_exec("BEGIN IMMEDIATE")) return write_failed();
    PostResult r = create_checked(database, page_size, author, thread, title, content);
    if (r.outcome != OUTCOME_OK) {
        database_end_transaction(false);
        return r;
    }
    if (!database_end_transaction(true)) return outcome(OUTCOME_FAILED);
    return r;
}

/* ---- Changes of existing posts and accounts --------------------------- */

/* The post a change is aimed at, looked up: its author and thread, and
** whether the thread is locked. */
static Outcome find_post(const PostChange *change, int *author, int *thread, bool *locked)
{
    bool is_thread = change->action == POST_EDIT_THREAD || change->action == POST_DELETE_THREAD;
    sqlite3_stmt *stmt;
    int prepared =
        is_thread
            ? sqlite3utils_prepare(db, &stmt, "SELECT author, id, locked FROM Threads WHERE id = ?",
                                   change->target)
            : sqlite3utils_prepare(db, &stmt,
                                   "SELECT r.author, r.thread, t.locked FROM Replies r"
                                   " JOIN Threads t ON t.id = r.thread"
                                   " WHERE r.id = ? AND NOT r.deleted",
                                   change->target);
    if (prepared != SQLITE_OK) return OUTCOME_FAILED;
    int code = database_step(stmt);
    if (code == SQLITE_ROW) {
        *author = sqlite3_column_int(stmt, 0);
        *thread = sqlite3_column_int(stmt, 1);
        *locked = sqlite3_column_int(stmt, 2) != 0;
    }
    sqlite3_finalize(stmt);
    if (code == SQLITE_DONE) return OUTCOME_NOT_FOUND;
    return code == SQLITE_ROW ? OUTCOME_OK : OUTCOME_FAILED;
}

/* What the change does beside the post itself: a deletion closes the
** reports of what it deletes, and a moderator's change of another's post
** is logged. */
static bool record_change(int actor, int author, int thread, const PostChange *change)
{
    bool of_thread = change->action == POST_EDIT_THREAD || change->action == POST_DELETE_THREAD;
    int reply = of_thread ? 0 : change->target;
    if (change->action == POST_DELETE_THREAD && !moderation_close_reports(actor, thread, -1))
        return false;
    if (change->action == POST_DELETE_REPLY && !moderation_close_reports(actor, thread, reply))
        return false;
    return actor == author || moderation_log(actor, change->log, thread, reply, author);
}

/* The text of a post before an edit, as a heap copy (null text when it
** cannot be read; the edit then notifies as if the text were new). */
static HTTP_String text_before(bool is_thread, int id)
{
    sqlite3_stmt *stmt;
    HTTP_String copy = {nullptr, 0};
    int prepared =
        is_thread ? sqlite3utils_prepare(db, &stmt, "SELECT content FROM Threads WHERE id = ?", id)
                  : sqlite3utils_prepare(db, &stmt, "SELECT content FROM Replies WHERE id = ?", id);
    if (prepared != SQLITE_OK) return copy;
    if (database_step(stmt) == SQLITE_ROW) {
        int len = sqlite3_column_bytes(stmt, 0);
        char *bytes = (char *)malloc((size_t)len + 1);
        if (bytes) {
            memcpy(bytes, sqlite3_column_text(stmt, 0), (size_t)len);
            copy = HTTP_String{bytes, len};
        }
    }
    sqlite3_finalize(stmt);
    return copy;
}

/* An edit's notifications: the members its new text newly mentions. */
static bool edit_noted(int author, int thread, int reply, const PostChange *change)
{
    HTTP_String old = text_before(reply == 0, reply == 0 ? thread : reply);
    HTTP_String before = old.ptr ? old : HTTP_STR("");
    bool ok = news_post_written(author, thread, reply, change->content, before);
    free((void *)old.ptr);
    return ok;
}

/* The post actions, inside the open transaction. */
static PostResult change_post(int page_size, int actor, int standing, const PostChange *change)
{
    int author = 0, thread = 0;
    bool locked = false;
    Outcome found = find_post(change, &author, &thread, &locked);
    if (found != OUTCOME_OK) return outcome(found);
    if (!posts_may_change(actor, standing, author)) return outcome(OUTCOME_FORBIDDEN);
    bool edits = change->action == POST_EDIT_THREAD || change->action == POST_EDIT_REPLY;
    if (edits && locked && !(standing & ACCOUNT_MODERATOR)) return outcome(OUTCOME_FORBIDDEN);
    if (!record_change(actor, author, thread, change)) return outcome(OUTCOME_FAILED);

    sqlite3_stmt *stmt = nullptr;
    int id = change->target;
    switch (change->action) {
    case POST_EDIT_THREAD:
        if (!edit_noted(author, id, 0, change)) return outcome(OUTCOME_FAILED);
        if (database_change_rows(
                sqlite3utils_prepare(
                    db, &stmt,
                    "UPDATE Threads SET title = ?, content = ?,"
                    " edited = CAST(strftime('%s', 'now') AS INTEGER) WHERE id = ?",
                    change->title, change->content, id),
                &stmt) != 1)
            return outcome(OUTCOME_FAILED);
        return shown_at(id, 0, 0);
    case POST_EDIT_REPLY:
        if (!edit_noted(author, thread, id, change)) return outcome(OUTCOME_FAILED);
        if (database_change_rows(
                sqlite3utils_prepare(
                    db, &stmt,
                    "UPDATE Replies SET content = ?,"
                    " edited = CAST(strftime('%s', 'now') AS INTEGER) WHERE id = ?",
                    change->content, id),
                &stmt) != 1)
            return outcome(OUTCOME_FAILED);
        return reply_shown(page_size, thread, id);
    case POST_DELETE_THREAD:
        if (!news_post_deleted(id, 0)) return outcome(OUTCOME_FAILED);
        if (database_change_rows(
                sqlite3utils_prepare(db, &stmt, "DELETE FROM Replies WHERE thread = ?", id),
                &stmt) < 0 ||
            database_change_rows(
                sqlite3utils_prepare(db, &stmt, "DELETE FROM Threads WHERE id = ?", id), &stmt) !=
                1)
            return outcome(OUTCOME_FAILED);
        return shown_at(0, 0, 0);
    case POST_DELETE_REPLY:
        if (!news_post_deleted(thread, id)) return outcome(OUTCOME_FAILED);
        if (database_change_rows(
                sqlite3utils_prepare(db, &stmt,
                                     "UPDATE Replies SET content = '', edited = NULL, deleted = 1"
                                     " WHERE id = ?",
                                     id),
                &stmt) != 1)
            return outcome(OUTCOME_FAILED);
        return reply_shown(page_size, thread, id);
    default: return outcome(OUTCOME_FAILED);
    }
}

/* A deletion's old pages may still sit in the write-ahead log of a
** database file, and until the log is folded in, the file's own copies of
** the pages too: fold the log into the file and empty it. Nothing to do,
** and harmless, for a database in memory. A process outside the forum
** that reads the file (a shell, a backup) keeps the log from being folded
** past what it reads; the checkpoint does not wait for it (no busy
** handler), it leaves the work pending in the database record
** (scrub_pending) for posts_retry_scrub. */
static void scrub_log(Database *database)
{
    database_wait_ms(database, 0);
    int code = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    database_wait_ms(database, DATABASE_BUSY_MS);
    database->scrub_pending = code != SQLITE_OK;
}

bool posts_retry_scrub(Database *database)
{
    if (database->scrub_pending) scrub_log(database);
    return database->scrub_pending;
}

static PostResult change_checked(const Database *database, int page_size, int actor,
                                 const PostChange *change)
{
    /* A session whose account is suspended or gone may do nothing. */
    int standing = 0;
    Outcome acting = accounts_acting(database, actor, &standing);
    if (acting != OUTCOME_OK) return outcome(acting);
    return change_post(page_size, actor, standing, change);
}

PostResult posts_change(Database *database, int page_size, int actor, const PostChange *change)
{
    if (!database_exec("BEGIN IMMEDIATE")) return write_failed();
    PostResult r = change_checked(database, page_size, actor, change);
    if (r.outcome != OUTCOME_OK) {
        database_exec("ROLLBACK");
        return r;
    }
    if (!database_exec("COMMIT")) {
        database_exec("ROLLBACK");
        return outcome(OUTCOME_FAILED);
    }
    if (change->action == POST_DELETE_THREAD || change->action == POST_DELETE_REPLY)
        scrub_log(database);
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
