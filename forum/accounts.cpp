/*
** Accounts in the Users table: creating one with an Argon2id hash of its
** password (libsodium), checking a name and password, and reading an
** account's standing (moderator, suspended).
**
** Invariant: a password is never stored or compared in the clear; only
** crypto_pwhash_str's encoded hash is kept, and verification is
** crypto_pwhash_str_verify's constant-time check.
*/
#include "forum/accounts.h"

#include <stdio.h>
#include <string.h>

#include <sodium.h>

#include "forum/database.h"
#include "forum/sqlite3utils.h"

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

int create_user(HTTP_String name, HTTP_String email, HTTP_String pass)
{
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, pass.ptr ? pass.ptr : "", (unsigned long long)pass.len,
                          PASSWORD_HASH_PASSES, PASSWORD_HASH_MEMORY) != 0)
        return -500;

    sqlite3_stmt *stmt;
    HTTP_String stored = {hash, (int)strlen(hash)};
    if (sqlite3utils_prepare(db, &stmt,
                             "INSERT INTO Users (username, email, password) VALUES (?, ?, ?)", name,
                             email, stored) != SQLITE_OK)
        return -500;
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        /* A taken name or address is the visitor's choice, not a failure
        ** of ours. */
        bool taken = sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE;
        if (!taken) fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        if (!taken) return -500;
        int name_taken = name_exists(name);
        return name_taken < 0 ? -500 : name_taken ? -409 : ACCOUNT_EMAIL_TAKEN;
    }
    sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    if (id < 0 || id > 2147483647) {
        sqlite3_finalize(stmt);
        return -500;
    }
    if (sqlite3_finalize(stmt) != SQLITE_OK) {
        fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
        return -500;
    }
    return (int)id;
}

int user_exists(HTTP_String name, HTTP_String pass)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT id, password FROM Users WHERE username = ?",
                             name) != SQLITE_OK)
        return -500;
    const char *pass_ptr = pass.ptr ? pass.ptr : "";
    for (;;) {
        int code = sqlite3_step(stmt);
        if (code == SQLITE_DONE) break;
        if (code != SQLITE_ROW) {
            sqlite3_finalize(stmt);
            return -500;
        }
        const char *stored = (const char *)sqlite3_column_text(stmt, 1);
        if (!stored ||
            crypto_pwhash_str_verify(stored, pass_ptr, (unsigned long long)pass.len) != 0)
            continue;
        int id = sqlite3_column_int(stmt, 0);
        if (id < 0) {
            sqlite3_finalize(stmt);
            return -500;
        }
        if (sqlite3_finalize(stmt) != SQLITE_OK) return -500;
        return id;
    }
    sqlite3_finalize(stmt);
    return -404;
}

int account_standing(int user_id)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT moderator, suspended FROM Users WHERE id = ?",
                             user_id) != SQLITE_OK)
        return -500;
    int code = database_step(stmt);
    int standing = code == SQLITE_ROW ? (sqlite3_column_int(stmt, 0) ? ACCOUNT_MODERATOR : 0) |
                                            (sqlite3_column_int(stmt, 1) ? ACCOUNT_SUSPENDED : 0)
                                      : 0;
    sqlite3_finalize(stmt);
    if (code == SQLITE_DONE) return -404;
    if (code != SQLITE_ROW) return -500;
    return standing;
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
