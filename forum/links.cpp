/*
** Links made at send time (see links.h).
*/
#include "forum/links.h"

#include <string.h>
#include <time.h>

#include <sodium.h>

#include "forum/database.h"
#include "forum/options.h"
#include "forum/sqlite3utils.h"

/* The span over which an account's links are counted against a limit. */
static const long long limit_seconds = 3600;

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

/* The account account_sql yields: its id (and link's address and name
** filled), -1 for none, -2 for a failure (*code the step's), -3 for a
** name or address too long to hold or no mailbox the forum sends to. */
static int link_account(const char *account_sql, VArgs args, MailLink *link, int *code)
{
    sqlite3_stmt *stmt = nullptr;
    *code = sqlite3utils_prepare_impl(db, &stmt, account_sql, args);
    if (*code == SQLITE_OK) *code = database_step(stmt);
    int id = *code == SQLITE_DONE ? -1 : -2;
    if (*code == SQLITE_ROW) {
        id = sqlite3_column_int(stmt, 0);
        if (!copy_column(stmt, 1, link->address, (int)sizeof link->address) ||
            !copy_column(stmt, 2, link->name, (int)sizeof link->name) ||
            !options_mailbox_ok(link->address, (int)strlen(link->address)))
            id = -3;
    }
    sqlite3_finalize(stmt);
    return id;
}

/* How many links of purpose the account was made in the last hour, or -1. */
static int links_last_hour(int user_id, const char *purpose, long long now)
{
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3utils_prepare(db, &stmt,
                                    "SELECT count(*) FROM MailTokens WHERE user_id = ?"
                                    " AND purpose = ? AND created > ?",
                                    user_id, HTTP_String{purpose, (int)strlen(purpose)},
                                    now - limit_seconds);
    if (code == SQLITE_OK) code = database_step(stmt);
    int n = code == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
}

int link_end_open(int user_id, const char *purpose)
{
    sqlite3_stmt *stmt = nullptr;
    long long now = (long long)time(nullptr);
    int code = purpose
                   ? sqlite3utils_prepare(db, &stmt,
                                          "UPDATE MailTokens SET ended = ? WHERE user_id = ?"
                                          " AND purpose = ? AND ended IS NULL",
                                          now, user_id, HTTP_String{purpose, (int)strlen(purpose)})
                   : sqlite3utils_prepare(db, &stmt,
                                          "UPDATE MailTokens SET ended = ? WHERE user_id = ?"
                                          " AND ended IS NULL",
                                          now, user_id);
    if (code == SQLITE_OK) code = database_step(stmt);
    sqlite3_finalize(stmt);
    return code;
}

/* Ends the account's open tokens of purpose and stores the new one's
** hash: SQLITE_DONE or the failing code. */
static int store_token(int user_id, const char *purpose, MailLink *link, long long now)
{
    int code = link_end_open(user_id, purpose);
    if (code != SQLITE_DONE) return code;
    token_new(&link->token);
    sqlite3_stmt *stmt = nullptr;
    code = sqlite3_prepare_v2(db,
                              "INSERT INTO MailTokens (user_id, purpose, hash, address, created)"
                              " VALUES (?, ?, ?, ?, ?)",
                              -1, &stmt, nullptr);
    if (code == SQLITE_OK) {
        sqlite3_bind_int(stmt, 1, user_id);
        sqlite3_bind_text(stmt, 2, purpose, -1, SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 3, link->token.hash, TOKEN_HASH_BYTES, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 4, link->address, -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 5, now);
        code = database_step(stmt);
    }
    sqlite3_finalize(stmt);
    link->token_id = sqlite3_last_insert_rowid(db);
    return code;
}

LinkPrepared link_prepare_impl(MailLink *link, const char *purpose, int per_hour,
                               const char *account_sql, VArgs args)
{
    link->token_id = 0;
    if (!database_exec("BEGIN IMMEDIATE")) return LINK_BUSY;
    long long now = (long long)time(nullptr);
    LinkPrepared result = LINK_FAILED;
    int code = SQLITE_DONE;
    int user_id = link_account(account_sql, args, link, &code);
    if (user_id == -1) result = LINK_NO_ACCOUNT;
    else if (user_id == -3) result = LINK_BAD_ADDRESS;
    else if (user_id >= 0) {
        int made = per_hour > 0 ? links_last_hour(user_id, purpose, now) : 0;
        if (per_hour > 0 && made >= per_hour) result = LINK_LIMIT;
        else if (made >= 0 && (code = store_token(user_id, purpose, link, now)) == SQLITE_DONE)
            result = LINK_READY;
    }
    if (!database_end_transaction(result == LINK_READY)) {
        if (result == LINK_READY) result = LINK_BUSY;
    }
    if (result != LINK_READY) sodium_memzero(&link->token, sizeof link->token);
    if (result == LINK_FAILED && database_busy(code)) result = LINK_BUSY;
    return result;
}

void link_take_back(const MailLink *link)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3utils_prepare(db, &stmt, "DELETE FROM MailTokens WHERE id = ?", link->token_id) ==
        SQLITE_OK)
        database_step(stmt);
    sqlite3_finalize(stmt);
}
