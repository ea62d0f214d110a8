/*
** Password reset by e-mail (see reset.h).
*/
#include "forum/reset.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <sodium.h>

#include "forum/database.h"
#include "forum/options.h"
#include "forum/sqlite3utils.h"

static long long now_seconds()
{
    return (long long)time(nullptr);
}

int reset_request(HTTP_String address)
{
    if (!options_mailbox_ok(address.ptr, address.len)) return 0;
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3utils_prepare(db, &stmt,
                                    "INSERT INTO Outbox (address, subject, body, created, kind)"
                                    " VALUES (?, '', '', ?, 'reset')",
                                    address, now_seconds());
    if (code == SQLITE_OK) code = database_step(stmt);
    sqlite3_finalize(stmt);
    if (code == SQLITE_DONE) return 0;
    return database_busy(code) ? -503 : -500;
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

int reset_token_open(HTTP_String text)
{
    uint8_t hash[TOKEN_HASH_BYTES];
    if (!token_hash(text, hash)) return 0;
    sqlite3_stmt *stmt = nullptr;
    int code = find_open_token(&stmt, hash);
    sqlite3_finalize(stmt);
    return code == SQLITE_ROW ? 1 : code == SQLITE_DONE ? 0 : -500;
}

int reset_token_use(HTTP_String text, long long *token_id)
{
    uint8_t hash[TOKEN_HASH_BYTES];
    if (!token_hash(text, hash)) return -410;
    /* One statement both finds and ends it: two processes on the file
    ** cannot both use one token. */
    static const char sql[] =
        "UPDATE MailTokens SET ended = ?2 WHERE hash = ?1 AND purpose = 'reset'"
        " AND ended IS NULL AND created > ?2 - ?3"
        " AND user_id IN (SELECT id FROM Users WHERE departed IS NULL)"
        " RETURNING id, user_id";
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    int user_id = -410;
    if (code == SQLITE_OK) {
        sqlite3_bind_blob(stmt, 1, hash, TOKEN_HASH_BYTES, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, now_seconds());
        sqlite3_bind_int(stmt, 3, RESET_VALID_SECONDS);
        code = database_step(stmt);
        if (code == SQLITE_ROW) {
            *token_id = sqlite3_column_int64(stmt, 0);
            user_id = sqlite3_column_int(stmt, 1);
            code = sqlite3_step(stmt); /* runs the change to its end */
        }
    }
    sqlite3_finalize(stmt);
    if (code != SQLITE_DONE) return database_busy(code) ? -503 : -500;
    return user_id;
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

/* Copies a text column into out (cap bytes with the NUL); false when it
** is NULL or does not fit. */
static bool copy_column(sqlite3_stmt *stmt, int column, char *out, int cap)
{
    const unsigned char *text = sqlite3_column_text(stmt, column);
    int n = sqlite3_column_bytes(stmt, column);
    if (!text || n >= cap) return false;
    memcpy(out, text, (size_t)n);
    out[n] = '\0';
    return true;
}

/* The account whose reset address is typed: its id (and link's address
** and name filled), -1 for none, -2 for a failure, -3 for a name or
** address too long to hold. */
static int reset_account(HTTP_String typed, ResetLink *link)
{
    sqlite3_stmt *stmt = nullptr;
    /* lower() folds ASCII letters only, as the addresses' unique index
    ** does. */
    int code = sqlite3utils_prepare(db, &stmt,
                                    "SELECT id, coalesce(reset_email, email), username FROM Users"
                                    " WHERE departed IS NULL"
                                    " AND lower(coalesce(reset_email, email)) = lower(?)"
                                    " ORDER BY id LIMIT 1",
                                    typed);
    if (code == SQLITE_OK) code = database_step(stmt);
    int id = code == SQLITE_DONE ? -1 : -2;
    if (code == SQLITE_ROW) {
        id = sqlite3_column_int(stmt, 0);
        if (!copy_column(stmt, 1, link->address, (int)sizeof link->address) ||
            !copy_column(stmt, 2, link->name, (int)sizeof link->name))
            id = -3;
    }
    sqlite3_finalize(stmt);
    return id;
}

/* How many reset links the account was sent in the last hour, or -1. */
static int links_last_hour(int user_id, long long now)
{
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3utils_prepare(db, &stmt,
                                    "SELECT count(*) FROM MailTokens WHERE user_id = ?"
                                    " AND purpose = 'reset' AND created > ?",
                                    user_id, now - RESET_VALID_SECONDS);
    if (code == SQLITE_OK) code = database_step(stmt);
    int n = code == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
}

/* Ends the account's open reset tokens and stores the new one's hash:
** SQLITE_DONE or the failing code. */
static int store_token(int user_id, ResetLink *link, long long now)
{
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3utils_prepare(db, &stmt,
                                    "UPDATE MailTokens SET ended = ? WHERE user_id = ?"
                                    " AND purpose = 'reset' AND ended IS NULL",
                                    now, user_id);
    if (code == SQLITE_OK) code = database_step(stmt);
    sqlite3_finalize(stmt);
    if (code != SQLITE_DONE) return code;
    token_new(&link->token);
    code = sqlite3_prepare_v2(db,
                              "INSERT INTO MailTokens (user_id, purpose, hash, address, created)"
                              " VALUES (?, 'reset', ?, ?, ?)",
                              -1, &stmt, nullptr);
    if (code == SQLITE_OK) {
        sqlite3_bind_int(stmt, 1, user_id);
        sqlite3_bind_blob(stmt, 2, link->token.hash, TOKEN_HASH_BYTES, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, link->address, -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 4, now);
        code = database_step(stmt);
    }
    sqlite3_finalize(stmt);
    link->token_id = sqlite3_last_insert_rowid(db);
    return code;
}

ResetPrepared reset_prepare(HTTP_String typed, ResetLink *link)
{
    link->token_id = 0;
    if (!database_exec("BEGIN IMMEDIATE")) return RESET_BUSY;
    long long now = now_seconds();
    ResetPrepared result = RESET_FAILED;
    int code = SQLITE_DONE;
    int user_id = reset_account(typed, link);
    if (user_id == -1) result = RESET_NO_ACCOUNT;
    else if (user_id == -3) result = RESET_BAD_ADDRESS;
    else if (user_id >= 0 && !options_mailbox_ok(link->address, (int)strlen(link->address)))
        result = RESET_BAD_ADDRESS;
    else if (user_id >= 0) {
        int sent = links_last_hour(user_id, now);
        if (sent >= RESET_PER_HOUR) result = RESET_LIMIT;
        else if (sent >= 0 && (code = store_token(user_id, link, now)) == SQLITE_DONE)
            result = RESET_READY;
    }
    if (!database_end_transaction(result == RESET_READY)) {
        if (result == RESET_READY) result = RESET_BUSY;
    }
    if (result != RESET_READY) sodium_memzero(&link->token, sizeof link->token);
    if (result == RESET_FAILED && database_busy(code)) result = RESET_BUSY;
    return result;
}

void reset_unsent(const ResetLink *link)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3utils_prepare(db, &stmt, "DELETE FROM MailTokens WHERE id = ?", link->token_id) ==
        SQLITE_OK)
        database_step(stmt);
    sqlite3_finalize(stmt);
}
