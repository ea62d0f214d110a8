/*
** Read positions, mutes and notifications (see news.h).
*/
#include "forum/news.h"

#include <stdlib.h>
#include <string.h>

#include "forum/database.h"
#include "forum/names.h"
#include "forum/sqlite3utils.h"

/* Runs a prepared write; false when it fails. */
static bool run(int prepared, sqlite3_stmt **stmt)
{
    return database_run(prepared, stmt) == SQLITE_DONE;
}

/* The same without waiting for a lock: 1 done (and changed a row), 0 busy
** or nothing to change, -1 failed. */
static int run_now(Database *database, int prepared, sqlite3_stmt **stmt)
{
    if (prepared != SQLITE_OK) return -1;
    int code = database_step_now(database, *stmt);
    sqlite3_finalize(*stmt);
    if (code == SQLITE_DONE) return sqlite3_changes(db) > 0 ? 1 : 0;
    return database_busy(code) ? 0 : -1;
}

/* Whether the database has the tables and columns of what is new: a file
** of an older version, upgraded only so far, has none, and its posts
** notify nobody.
** The tables come and go only with a schema step, at start, so the answer
** is looked up once. */
static bool news_kept()
{
    static int kept = -1;
    if (kept >= 0) return kept == 1;
    sqlite3_stmt *stmt;
    if (sqlite3_prepare_v2(db,
                           "SELECT 1 WHERE EXISTS (SELECT 1 FROM sqlite_schema WHERE name ="
                           " 'Notifications') AND (SELECT count(*) FROM pragma_table_info('Users')"
                           " WHERE name IN ('departed', 'read_horizon')) = 2",
                           -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    int code = database_step(stmt);
    sqlite3_finalize(stmt);
    if (code == SQLITE_ROW || code == SQLITE_DONE) kept = code == SQLITE_ROW;
    return code == SQLITE_ROW;
}

/* ---- Mentions --------------------------------------------------------- */

/* Bytes that continue a word: ASCII letters, digits and '_', and every
** byte of a character beyond ASCII (letters of other scripts). */
static bool word_byte(char c)
{
    unsigned char u = (unsigned char)c;
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') ||
           (u >= 'A' && u <= 'Z') || u == '_';
}

static bool ascii_same(const char *a, const char *b, int n)
{
    for (int i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
        if (x != y) return false;
    }
    return true;
}

/* The member whose name follows at text[at..] as the longest one that ends
** at a word boundary: its id, 0 for none, -1 when the database fails.
** Names starting with the first word are the candidates, found through
** the index of names (ASCII case aside, as the column compares). */
static int mention_at(HTTP_String text, int at)
{
    int word = at;
    while (word < text.len && word_byte(text.ptr[word])) word++;
    if (word == at) return 0;
    sqlite3_stmt *stmt;
    HTTP_String first = {text.ptr + at, word - at};
    if (sqlite3utils_prepare(db, &stmt,
                             "SELECT id, username FROM Users WHERE username >= ?1"
                             " AND username < ?1 || char(1114111) AND departed IS NULL",
                             first) != SQLITE_OK)
        return -1;
    int best = 0, best_len = 0, code;
    while ((code = database_step(stmt)) == SQLITE_ROW) {
        const char *name = (const char *)sqlite3_column_text(stmt, 1);
        int len = sqlite3_column_bytes(stmt, 1);
        int end = at + len;
        if (len <= best_len || end > text.len) continue;
        if (end < text.len && word_byte(text.ptr[end])) continue;
        if (!ascii_same(name, text.ptr + at, len)) continue;
        best = sqlite3_column_int(stmt, 0);
        best_len = len;
    }
    sqlite3_finalize(stmt);
    return code == SQLITE_DONE ? best : -1;
}

static int mentions_in(HTTP_String text, int author, int *ids, int max)
{
    int n = 0;
    for (int i = 0; i < text.len && n < max; i++) {
        if (text.ptr[i] != '@' || (i > 0 && word_byte(text.ptr[i - 1]))) continue;
        int id = mention_at(text, i + 1);
        if (id < 0) return -1;
        if (id == 0 || id == author) continue;
        bool again = false;
        for (int k = 0; k < n; k++) again = again || ids[k] == id;
        if (!again) ids[n++] = id;
    }
    return n;
}

int news_mentions(HTTP_String text, int author, int *ids, int max)
{
    /* Names are kept in NFC; the text is compared in NFC too. NFC at most
    ** triples a text's bytes. */
    if (text.len <= 0 || !memchr(text.ptr, '@', (size_t)text.len)) return 0;
    int cap = text.len * 3 + 16;
    char *nfc = text.len < 0x20000000 ? (char *)malloc((size_t)cap) : nullptr;
    int len = nfc ? names_nfc(text, nfc, cap) : -1;
    int n = len < 0 ? mentions_in(text, author, ids, max)
                    : mentions_in(HTTP_String{nfc, len}, author, ids, max);
    free(nfc);
    return n;
}

/* ---- Notifications ---------------------------------------------------- */

/* Whether the author may notify anyone: not suspended, not departed. 1, 0,
** or -1 when the lookup fails. */
static int author_notifies(int author)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt,
                             "SELECT NOT suspended AND departed IS NULL FROM Users WHERE id = ?",
                             author) != SQLITE_OK)
        return -1;
    int code = database_step(stmt);
    int yes = code == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    return code == SQLITE_ROW || code == SQLITE_DONE ? yes : -1;
}

/* The recipients' rule, shared by both kinds: not the author, not gone,
** not muting the thread; a member already notified of the post is not
** notified again. */
#define NEWS_RECIPIENT                                                                             \
    " u.id != ?4 AND u.departed IS NULL"                                                           \
    " AND NOT EXISTS (SELECT 1 FROM Mutes m WHERE m.user_id = u.id AND m.thread = ?2)"

static bool notify_mention(int member, int thread, int reply, int author)
{
    sqlite3_stmt *stmt;
    int prepared = sqlite3utils_prepare(
        db, &stmt,
        "INSERT OR IGNORE INTO Notifications (user_id, thread, reply, actor, kind, created)"
        " SELECT u.id, ?2, ?3, ?4, 'mention', CAST(strftime('%s', 'now') AS INTEGER)"
        " FROM Users u WHERE u.id = ?1 AND" NEWS_RECIPIENT,
        member, thread, reply, author);
    return run(prepared, &stmt);
}

/* The thread's author and repliers (?1 is not used: the numbers are the
** rule's). */
static bool notify_repliers(int thread, int reply, int author)
{
    sqlite3_stmt *stmt;
    int prepared = sqlite3utils_prepare(
        db, &stmt,
        "INSERT OR IGNORE INTO Notifications (user_id, thread, reply, actor, kind, created)"
        " SELECT u.id, ?2, ?3, ?4, 'reply', CAST(strftime('%s', 'now') AS INTEGER)"
        " FROM Users u WHERE u.id IN (SELECT author FROM Threads WHERE id = ?2"
        " UNION SELECT author FROM Replies WHERE thread = ?2 AND id != ?3 AND NOT deleted)"
        " AND" NEWS_RECIPIENT,
        0, thread, reply, author);
    return run(prepared, &stmt);
}

bool news_post_written(int author, int thread, int reply, HTTP_String content, HTTP_String old)
{
    if (!news_kept()) return true;
    int may = author_notifies(author);
    if (may <= 0) return may == 0;
    int now[NEWS_MENTIONS_MAX], before[NEWS_MENTIONS_MAX];
    int n = news_mentions(content, author, now, NEWS_MENTIONS_MAX);
    int m = old.ptr ? news_mentions(old, author, before, NEWS_MENTIONS_MAX) : 0;
    if (n < 0 || m < 0) return false;
    for (int i = 0; i < n; i++) {
        bool known = false;
        for (int k = 0; k < m; k++) known = known || before[k] == now[i];
        if (!known && !notify_mention(now[i], thread, reply, author)) return false;
    }
    /* Only a new reply notifies the thread's people; an edit does not. */
    return old.ptr || reply == 0 || notify_repliers(thread, reply, author);
}

bool news_post_deleted(int thread, int reply)
{
    if (!news_kept()) return true;
    sqlite3_stmt *stmt;
    if (reply > 0)
        return run(sqlite3utils_prepare(
                       db, &stmt,
                       "DELETE FROM Notifications WHERE thread = ? AND reply = ? AND NOT seen",
                       thread, reply),
                   &stmt);
    return run(sqlite3utils_prepare(db, &stmt, "DELETE FROM Notifications WHERE thread = ?",
                                    thread),
               &stmt) &&
           run(sqlite3utils_prepare(db, &stmt, "DELETE FROM ReadPositions WHERE thread = ?",
                                    thread),
               &stmt) &&
           run(sqlite3utils_prepare(db, &stmt, "DELETE FROM Mutes WHERE thread = ?", thread),
               &stmt);
}

/* ---- What a member's views write -------------------------------------- */

int news_mark_read(Database *database, int user_id, int thread, int reply)
{
    if (user_id < 0 || thread <= 0 || reply < 0 || !news_kept()) return 0;
    sqlite3_stmt *stmt;
    int prepared = sqlite3utils_prepare(
        db, &stmt,
        "INSERT INTO ReadPositions (user_id, thread, reply) VALUES (?1, ?2, ?3)"
        " ON CONFLICT (user_id, thread) DO UPDATE SET reply = excluded.reply"
        " WHERE excluded.reply > ReadPositions.reply",
        user_id, thread, reply);
    return run_now(database, prepared, &stmt);
}

int news_mark_seen(Database *database, int user_id, int upto)
{
    if (user_id < 0 || upto <= 0 || !news_kept()) return 0;
    sqlite3_stmt *stmt;
    int prepared = sqlite3utils_prepare(
        db, &stmt, "UPDATE Notifications SET seen = 1 WHERE user_id = ? AND NOT seen AND id <= ?",
        user_id, upto);
    return run_now(database, prepared, &stmt);
}

/* ---- A member's choices ----------------------------------------------- */

static Outcome failed()
{
    return database_outcome(sqlite3_errcode(db));
}

Outcome news_mute(int user_id, int thread, bool mute)
{
    if (!news_kept()) return OUTCOME_NOT_FOUND;
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT 1 FROM Threads WHERE id = ?", thread) != SQLITE_OK)
        return OUTCOME_FAILED;
    int code = database_step(stmt);
    sqlite3_finalize(stmt);
    if (code == SQLITE_DONE) return OUTCOME_NOT_FOUND;
    if (code != SQLITE_ROW) return failed();
    int prepared =
        mute ? sqlite3utils_prepare(db, &stmt,
                                    "INSERT OR IGNORE INTO Mutes (user_id, thread) VALUES (?, ?)",
                                    user_id, thread)
             : sqlite3utils_prepare(db, &stmt, "DELETE FROM Mutes WHERE user_id = ? AND thread = ?",
                                    user_id, thread);
    return run(prepared, &stmt) ? OUTCOME_OK : failed();
}

Outcome news_mark_all_read(int user_id)
{
    if (!news_kept()) return OUTCOME_NOT_FOUND;
    if (!database_exec("BEGIN IMMEDIATE")) return failed();
    sqlite3_stmt *stmt;
    bool ok =
        run(sqlite3utils_prepare(db, &stmt,
                                 "UPDATE Users SET read_horizon ="
                                 " CAST(strftime('%s', 'now') AS INTEGER) WHERE id = ?",
                                 user_id),
            &stmt) &&
        run(sqlite3utils_prepare(db, &stmt, "DELETE FROM ReadPositions WHERE user_id = ?", user_id),
            &stmt) &&
        run(sqlite3utils_prepare(db, &stmt,
                                 "UPDATE Notifications SET seen = 1 WHERE user_id = ? AND NOT seen",
                                 user_id),
            &stmt);
    Outcome outcome = ok ? OUTCOME_OK : failed();
    return database_end_transaction(ok) ? OUTCOME_OK
           : outcome == OUTCOME_OK      ? OUTCOME_FAILED
                                        : outcome;
}
