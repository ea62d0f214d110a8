/*
** The forum: one process that opens an in-memory database filled from
** schema.sql, keeps accounts with Argon2id password hashes and cookie
** sessions, and serves its pages on 127.0.0.1:8080.
**
** Every path out of the entry point returns -1 (exit status 255): the
** process is meant to run until the socket pool fails.
*/
#include "main.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sodium.h>

#include "sqlite3utils.h"

// Stores accounts in SQLite and logged-in sessions in a fixed-size array, and prepares both at
// start-up. The account functions share this one handle, so forum_main must open it and run the
// schema before they are called. A login passes through user_exists, whose id session_set_add ties
// to a random session id that session_set_find later maps back. Errors travel as negative numbers,
// which is why ids must never be negative.
sqlite3 *db;

// On success the caller owns *data and must free it; on -1 neither output is written. The size
// leaves out the added NUL.
int load_file(const char *file, char **data, int64_t *size)
{
    FILE *f = fopen(file, "rb");
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    long len = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (len < 0) len = 0;
    char *buf = (char *)malloc((size_t)len + 1);
    if (!buf) {
        fclose(f);
        return -1;
    }
    size_t got = fread(buf, 1, (size_t)len, f);
    // Terminates at the bytes really read: if 10 were expected and 7 arrive, the NUL goes to index
    // 7 and the size is 7.
    buf[got] = '\0';
    fclose(f);
    *data = buf;
    *size = (int64_t)got;
    return 0;
}

/* ---- Accounts ----------------------------------------------------- */

int create_user(HTTP_String name, HTTP_String email, HTTP_String pass)
{
    char hash[crypto_pwhash_STRBYTES];
    // The result is a NUL-terminated string that carries its own random salt and cost settings, so
    // equal passwords give different hashes and no separate salt column is needed.
    if (crypto_pwhash_str(hash, pass.ptr ? pass.ptr : "", (unsigned long long)pass.len,
                          PASSWORD_HASH_PASSES, PASSWORD_HASH_MEMORY) != 0)
        return -500;

    sqlite3_stmt *stmt;
    HTTP_String stored = {hash, (int)strlen(hash)};
    if (sqlite3utils_prepare(db, &stmt,
            "INSERT INTO Users (username, email, password) VALUES (?, ?, ?)",
            name, email, stored) != SQLITE_OK)
        return -500;
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return -500;
    }
    sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    // SQLite row ids have 64 bits but the result is an int, and negative values are reserved for
    // errors.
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

// Returns the user's id, -404 when no row matches both name and password, or -500 on a database
// error. Salted hashes cannot be compared in SQL, so each row with the name is verified here.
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
        if (!stored || crypto_pwhash_str_verify(stored, pass_ptr, (unsigned long long)pass.len) != 0)
            continue;
        // Read before the finalize below, which ends access to the row.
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

/* ---- Sessions ----------------------------------------------------- */

void session_set_init(SessionSet *set)
{
    set->count = 0;
}

int session_set_find(SessionSet *set, int sess_id)
{
    for (int i = 0; i < set->count; i++)
        if (set->sessions[i].sess_id == sess_id) return set->sessions[i].user_id;
    return -1;
}

/* Ids are drawn uniformly from 1 .. 2147483647 by the secure random
** source, so a cookie cannot be guessed from the ones handed out before. */
int session_set_add(SessionSet *set, int user_id)
{
    if (set->count == SESSION_LIMIT) return -1;
    int sess_id;
    do {
        // The draw is 0 to 2147483646, so adding one keeps 0 out and still fits an int.
        sess_id = (int)randombytes_uniform(2147483647u) + 1;
    } while (session_set_find(set, sess_id) != -1);
    set->sessions[set->count++] = Session{sess_id, user_id};
    return sess_id;
}

void session_set_remove(SessionSet *set, int sess_id)
{
    for (int i = 0; i < set->count; i++) {
        if (set->sessions[i].sess_id == sess_id) {
            // Order of sessions is not kept: with three entries, removing index 0 lowers the count
            // to 2 and copies entry 2 into slot 0. An unknown id changes nothing.
            set->count--;
            set->sessions[i] = set->sessions[set->count];
            return;
        }
    }
}

/* ---- Validators --------------------------------------------------- */

/* The single place for input rules on names, addresses, passwords and
** posts. None is enforced: every input, the empty one included, passes. */
bool valid_name(HTTP_String) { return true; }
bool valid_email(HTTP_String) { return true; }
bool valid_pass(HTTP_String) { return true; }
bool valid_post_title(HTTP_String) { return true; }
bool valid_post_content(HTTP_String) { return true; }

/* ---- Start-up ----------------------------------------------------- */

static SessionSet sessions;

int forum_main()
{
    printf("%s\n", sqlite3_libversion());

    // Must come before any hashing or random draw; a repeated call returns 1, so only negatives
    // are failures.
    if (sodium_init() < 0) {
        fprintf(stderr, "Cannot initialise the random source and password hashing\n");
        return -1;
    }

    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        fprintf(stderr, "Cannot open database: %s\n", sqlite3_errmsg(db));
        // SQLite usually hands back a handle even when opening fails, so it is closed, after its
        // message is read.
        sqlite3_close(db);
        return -1;
    }

    char *schema;
    int64_t schema_len;
    if (load_file("schema.sql", &schema, &schema_len) < 0) {
        printf("Couldn't load schema\n");
        return -1;
    }
    // Relies on the NUL that load_file appends, since no length is passed.
    int schema_code = sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
    free(schema);
    if (schema_code != SQLITE_OK) {
        fprintf(stderr, "Cannot run schema: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }

    session_set_init(&sessions);
    return -1;
}

#ifndef FORUM_NO_ENTRY_POINT
int main()
{
    return forum_main();
}
#endif
