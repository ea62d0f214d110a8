/*
** Accounts in the Users table: creating one with an Argon2id hash of its
** password (libsodium), checking a name and password, and reading an
** account's standing (moderator, suspended).
**
** Invariants: a password is never stored or compared in the clear; only
** crypto_pwhash_str's encoded hash is kept, and verification is
** crypto_pwhash_str_verify's constant-time check. Every log-in verifies
** at least one hash of the stored cost, a name without an account the
** stand-in's. The columns read for a standing are fixed at start.
*/
#include "forum/accounts.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

#include <sodium.h>

#include "forum/database.h"
#include "forum/sqlite3utils.h"

/* What accounts_init finds is kept in the database record. */
static_assert(sizeof(Database::absent_hash) >= crypto_pwhash_STRBYTES);

/* The ACCOUNT_* bits of the standing columns Users has, or -1. */
static int standing_columns()
{
    sqlite3_stmt *stmt;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(Users)", -1, &stmt, nullptr) != SQLITE_OK)
        return -1;
    int found = 0, code;
    while ((code = sqlite3_step(stmt)) == SQLITE_ROW) {
        const char *column = (const char *)sqlite3_column_text(stmt, 1);
        if (!column) continue;
        if (sqlite3_stricmp(column, "moderator") == 0) found |= ACCOUNT_MODERATOR;
        if (sqlite3_stricmp(column, "suspended") == 0) found |= ACCOUNT_SUSPENDED;
        if (sqlite3_stricmp(column, "admin") == 0) found |= ACCOUNT_ADMIN;
        if (sqlite3_stricmp(column, "departed") == 0) found |= ACCOUNT_DEPARTED;
    }
    sqlite3_finalize(stmt);
    return code == SQLITE_DONE ? found : -1;
}

int accounts_init(Database *database)
{
    int columns = standing_columns();
    if (columns < 0) {
        fprintf(stderr, "Cannot read the Users table: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    /* A column that is not there reads as 0. */
    snprintf(database->standing_sql, sizeof database->standing_sql,
             "SELECT %s, %s, %s FROM Users WHERE id = ?",
             columns & ACCOUNT_MODERATOR ? "moderator" : "0",
             columns & ACCOUNT_SUSPENDED ? "suspended" : "0",
             columns & ACCOUNT_ADMIN ? "admin" : "0");
    /* The password of a member who left reads as none, so log-in spends the
    ** stand-in's verification on it, as on a name without an account. */
    snprintf(database->login_sql, sizeof database->login_sql,
             "SELECT id, %s FROM Users WHERE username = ?",
             columns & ACCOUNT_DEPARTED ? "CASE WHEN departed IS NULL THEN password END"
                                        : "password");
    /* Any password will do: nothing is ever checked against it but to
    ** spend the time a real check takes. */
    static const char stand_in[] = "no account has this password";
    if (crypto_pwhash_str(database->absent_hash, stand_in, sizeof stand_in - 1,
                          PASSWORD_HASH_PASSES, PASSWORD_HASH_MEMORY) != 0) {
        fprintf(stderr, "Cannot hash a password (out of memory?)\n");
        return -1;
    }
    return 0;
}

long accounts_verifications(const Database *database)
{
    return database->verifications;
}

static bool password_verifies(Database *database, const char *stored, HTTP_String pass)
{
    database->verifications++;
    return crypto_pwhash_str_verify(stored, pass.ptr ? pass.ptr : "",
                                    (unsigned long long)pass.len) == 0;
}

/* Whether an account has the name (as log-in matches names): 1 yes, 0
** no, -1 the lookup failed. */
static int name_exists(HTTP_String name)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT 1 FROM Users WHERE username = ?", name) !=
        SQLITE_OK)
        return -1;
    int code = database_step(stmt);
    sqlite3_finalize(stmt);
    return code == SQLITE_ROW ? 1 : code == SQLITE_DONE ? 0 : -1;
}

static_assert(ACCOUNTS_HASH_BYTES == crypto_pwhash_STRBYTES);

bool accounts_hash_password(HTTP_String pass, char hash[ACCOUNTS_HASH_BYTES])
{
    return crypto_pwhash_str(hash, pass.ptr ? pass.ptr : "", (unsigned long long)pass.len,
                             PASSWORD_HASH_PASSES, PASSWORD_HASH_MEMORY) == 0;
}

/* The numbers create_user answers in. */
static int created_number(Outcome outcome, int id)
{
    switch (outcome) {
    case OUTCOME_OK: return id;
    case OUTCOME_NAME_TAKEN: return -409;
    case OUTCOME_EMAIL_TAKEN: return ACCOUNT_EMAIL_TAKEN;
    case OUTCOME_BUSY: return -503;
    default: return -500;
    }
}

int create_user(HTTP_String name, HTTP_String email, HTTP_String pass)
{
    char hash[crypto_pwhash_STRBYTES];
    if (!accounts_hash_password(pass, hash)) return -500;
    int id = -1;
    Outcome created = accounts_create(name, email, hash, &id);
    return created_number(created, id);
}

/* Which of the two unique columns refused the new account: the name's
** when an account has it, else the address's. */
static Outcome taken(HTTP_String name)
{
    int name_taken = name_exists(name);
    return name_taken < 0 ? OUTCOME_FAILED : name_taken ? OUTCOME_NAME_TAKEN : OUTCOME_EMAIL_TAKEN;
}

Outcome accounts_create(HTTP_String name, HTTP_String email, const char *hash, int *id)
{
    sqlite3_stmt *stmt;
    HTTP_String stored = {hash, (int)strlen(hash)};
    if (sqlite3utils_prepare(db, &stmt,
                             "INSERT INTO Users (username, email, password) VALUES (?, ?, ?)", name,
                             email, stored) != SQLITE_OK)
        return OUTCOME_FAILED;
    int code = sqlite3_step(stmt);
    if (code != SQLITE_DONE) {
        /* A taken name or address is the visitor's choice, not a failure
        ** of ours. */
        bool unique = sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE;
        if (!unique) fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return unique ? taken(name) : database_outcome(code);
    }
    sqlite3_int64 row = sqlite3_last_insert_rowid(db);
    if (row < 0 || row > 2147483647) {
        sqlite3_finalize(stmt);
        return OUTCOME_FAILED;
    }
    if (sqlite3_finalize(stmt) != SQLITE_OK) {
        fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
        return OUTCOME_FAILED;
    }
    *id = (int)row;
    return OUTCOME_OK;
}

int user_exists(Database *database, HTTP_String name, HTTP_String pass)
{
    int id = -1;
    Outcome found = accounts_log_in(database, name, pass, &id);
    return found == OUTCOME_OK ? id : found == OUTCOME_NOT_FOUND ? -404 : -500;
}

Outcome accounts_log_in(Database *database, HTTP_String name, HTTP_String pass, int *id)
{
    assert(database->absent_hash[0] != '\0' && "accounts_init first");
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, database->login_sql, name) != SQLITE_OK)
        return OUTCOME_FAILED;
    long before = database->verifications;
    for (;;) {
        int code = sqlite3_step(stmt);
        if (code == SQLITE_DONE) {
            /* No account of that name (or none with a hash, or one who
            ** left): spend the work of a wrong password. */
            if (database->verifications == before)
                password_verifies(database, database->absent_hash, pass);
            break;
        }
        if (code != SQLITE_ROW) {
            sqlite3_finalize(stmt);
            return OUTCOME_FAILED;
        }
        const char *stored = (const char *)sqlite3_column_text(stmt, 1);
        if (!stored || !password_verifies(database, stored, pass)) continue;
        int found = sqlite3_column_int(stmt, 0);
        if (found < 0) {
            sqlite3_finalize(stmt);
            return OUTCOME_FAILED;
        }
        if (sqlite3_finalize(stmt) != SQLITE_OK) return OUTCOME_FAILED;
        *id = found;
        return OUTCOME_OK;
    }
    sqlite3_finalize(stmt);
    return OUTCOME_NOT_FOUND;
}

Outcome accounts_check_password(Database *database, int user_id, HTTP_String pass)
{
    assert(database->absent_hash[0] != '\0' && "accounts_init first");
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT password FROM Users WHERE id = ?", user_id) !=
        SQLITE_OK)
        return OUTCOME_FAILED;
    int code = database_step(stmt);
    const char *stored = code == SQLITE_ROW ? (const char *)sqlite3_column_text(stmt, 0) : nullptr;
    bool verified =
        password_verifies(database, stored ? stored : database->absent_hash, pass) && stored;
    sqlite3_finalize(stmt);
    if (code != SQLITE_ROW && code != SQLITE_DONE) return OUTCOME_FAILED;
    return verified ? OUTCOME_OK : OUTCOME_FORBIDDEN;
}

Outcome accounts_set_password(int user_id, HTTP_String pass)
{
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, pass.ptr ? pass.ptr : "", (unsigned long long)pass.len,
                          PASSWORD_HASH_PASSES, PASSWORD_HASH_MEMORY) != 0)
        return OUTCOME_FAILED;
    HTTP_String stored = {hash, (int)strlen(hash)};
    sqlite3_stmt *begin = nullptr, *update = nullptr, *end_links = nullptr;
    int code = database_run(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), &begin);
    if (code != SQLITE_DONE) return database_outcome(code);
    code =
        database_run(sqlite3utils_prepare(db, &update, "UPDATE Users SET password = ? WHERE id = ?",
                                          stored, user_id),
                     &update);
    bool changed = code == SQLITE_DONE && sqlite3_changes(db) == 1;
    if (changed)
        code = database_run(sqlite3utils_prepare(db, &end_links,
                                                 "UPDATE MailTokens SET ended ="
                                                 " CAST(strftime('%s', 'now') AS INTEGER)"
                                                 " WHERE user_id = ? AND purpose = 'reset'"
                                                 " AND ended IS NULL",
                                                 user_id),
                            &end_links);
    bool committed = database_end_transaction(changed && code == SQLITE_DONE);
    sodium_memzero(hash, sizeof hash);
    if (committed) return OUTCOME_OK;
    return database_outcome(code);
}

int account_standing(const Database *database, int user_id)
{
    sqlite3_stmt *stmt;
    assert(database->standing_sql[0] && "accounts_init first");
    if (sqlite3utils_prepare(db, &stmt, database->standing_sql, user_id) != SQLITE_OK) return -500;
    int code = database_step(stmt);
    int standing = code == SQLITE_ROW ? (sqlite3_column_int(stmt, 0) ? ACCOUNT_MODERATOR : 0) |
                                            (sqlite3_column_int(stmt, 1) ? ACCOUNT_SUSPENDED : 0) |
                                            (sqlite3_column_int(stmt, 2) ? ACCOUNT_ADMIN : 0)
                                      : 0;
    sqlite3_finalize(stmt);
    if (code == SQLITE_DONE) return -404;
    if (code != SQLITE_ROW) return -500;
    return standing;
}

Outcome accounts_acting(const Database *database, int user_id, int *standing)
{
    *standing = account_standing(database, user_id);
    if (*standing == -500) return OUTCOME_FAILED;
    if (*standing < 0 || (*standing & ACCOUNT_SUSPENDED)) return OUTCOME_FORBIDDEN;
    return OUTCOME_OK;
}

int account_name(int user_id, char *out, int cap)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT username FROM Users WHERE id = ?", user_id) !=
        SQLITE_OK)
        return -1;
    int len = -1;
    if (database_step(stmt) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(stmt, 0);
        int n = sqlite3_column_bytes(stmt, 0);
        if (name && n <= cap) {
            memcpy(out, name, (size_t)n);
            len = n;
        }
    }
    sqlite3_finalize(stmt);
    return len;
}
