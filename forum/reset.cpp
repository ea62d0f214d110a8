/*
** Password reset by e-mail (see reset.h).
*/
#include "forum/reset.h"

#include <time.h>

#include "forum/database.h"
#include "forum/mail.h"
#include "forum/sqlite3utils.h"
#include "forum/tokens.h"

static long long now_seconds()
{
    return (long long)time(nullptr);
}

Outcome reset_request(HTTP_String address)
{
    Outcome queued = mail_queue_link("reset", address, 0);
    return queued == OUTCOME_INVALID ? OUTCOME_OK : queued;
}

/* The open reset token whose hash is hash, with the account it is for:
** the statement stepped to its row (SQLITE_ROW), SQLITE_DONE for none, or
** another code. Columns: id, user_id. */
static int find_open_token(sqlite3_stmt **stmt, const uint8_t hash[TOKEN_HASH_BYTES])
{
    static const char sql[] =
        "SELECT t.id, t.user_id FROM MailTokens t JOIN Users u ON u.id = t.user_id"
        " WHERE t.hash = ? AND t.purpose = 'reset' AND t.ended IS NULL AND t.created > ?"
        " AND u.departed IS NULL";
    int code = sqlite3_prepare_v2(db, sql, -1, stmt, nullptr);
    if (code != SQLITE_OK) return code;
    sqlite3_bind_blob(*stmt, 1, hash, TOKEN_HASH_BYTES, SQLITE_STATIC);
    sqlite3_bind_int64(*stmt, 2, now_seconds() - RESET_VALID_SECONDS);
    return database_step(*stmt);
}

Outcome reset_token_open(HTTP_String text)
{
    uint8_t hash[TOKEN_HASH_BYTES];
    if (!token_hash(text, hash)) return OUTCOME_GONE;
    sqlite3_stmt *stmt = nullptr;
    int code = find_open_token(&stmt, hash);
    sqlite3_finalize(stmt);
    return code == SQLITE_ROW ? OUTCOME_OK : code == SQLITE_DONE ? OUTCOME_GONE : OUTCOME_FAILED;
}

Outcome reset_token_use(HTTP_String text, long long *token_id, int *user_id)
{
    uint8_t hash[TOKEN_HASH_BYTES];
    if (!token_hash(text, hash)) return OUTCOME_GONE;
    /* One statement both finds and ends it: two processes on the file
    ** cannot both use one token. */
    static const char sql[] =
        "UPDATE MailTokens SET ended = ?2 WHERE hash = ?1 AND purpose = 'reset'"
        " AND ended IS NULL AND created > ?2 - ?3"
        " AND user_id IN (SELECT id FROM Users WHERE departed IS NULL)"
        " RETURNING id, user_id";
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    Outcome used = OUTCOME_GONE;
    if (code == SQLITE_OK) {
        sqlite3_bind_blob(stmt, 1, hash, TOKEN_HASH_BYTES, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, now_seconds());
        sqlite3_bind_int(stmt, 3, RESET_VALID_SECONDS);
        code = database_step(stmt);
        if (code == SQLITE_ROW) {
            *token_id = sqlite3_column_int64(stmt, 0);
            *user_id = sqlite3_column_int(stmt, 1);
            used = OUTCOME_OK;
            code = database_step(stmt); /* runs the change to its end */
        }
    }
    sqlite3_finalize(stmt);
    return code == SQLITE_DONE ? used : database_outcome(code);
}

void reset_token_reopen(long long token_id)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3utils_prepare(db, &stmt, "UPDATE MailTokens SET ended = NULL WHERE id = ?",
                             token_id) == SQLITE_OK)
        database_step(stmt);
    sqlite3_finalize(stmt);
}

/* ---- At send time ---------------------------------------------------- */

LinkPrepared reset_prepare(HTTP_String typed, MailLink *link)
{
    /* lower() folds ASCII letters only, as the addresses' unique index
    ** does. */
    return link_prepare(link, "reset", RESET_PER_HOUR,
                        "SELECT id, coalesce(reset_email, email), username FROM Users"
                        " WHERE departed IS NULL"
                        " AND lower(coalesce(reset_email, email)) = lower(?)"
                        " ORDER BY id LIMIT 1",
                        typed);
}
