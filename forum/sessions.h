/*
** Sessions: which account a log-in cookie stands for.
**
** The cookie is "sess_id=N.SECRET": N names the session (the key of its
** slot or row) and SECRET is 256 bits from libsodium's random source in
** URL-safe base64 without padding (43 characters). The forum keeps only
** the secret's BLAKE2b hash (crypto_generichash) and compares it in
** constant time, so neither memory nor a database file nor its backups
** hold what a cookie needs. A cookie in any other shape, a bare number
** among them, or whose secret does not match its session exactly, is no
** session: the request is a visitor's.
**
** One SessionStore, opened at start, holds them: without a database file
** the sessions live in SessionSet, a table of
** SESSION_LIMIT slots that ends with the process. One account holds at
** most SESSIONS_PER_USER of them; a full table makes room by ending its
** least recently used session, and an account at its limit by ending its
** own, so a log-in never fails and one account cannot push everyone else
** out. Sessions there have no expiry by time.
**
** With a database file they are rows of its Sessions table, shared by
** every forum process on the file and kept across restarts: log-out,
** suspension and a password change end them everywhere at the next
** request. A session ends after SESSION_IDLE_SECONDS without use; its last
** use is written at most once a minute, without waiting for a lock, and
** the answer then sends the cookie again with a fresh Max-Age. The
** per-account cap holds; nothing table-wide pushes other members out, and
** each log-in deletes a bounded number of expired rows.
**
** A session may hold a notice: one line (at most SESSION_NOTICE_MAX bytes)
** that a form route leaves for the next page the member sees ("bob is
** suspended"), kept in the slot or the row until a page shows it and
** clears it.
**
** A session also keeps what it was opened from: a short description of
** the browser and system ("Firefox on Linux") made from the log-in's
** User-Agent by session_describe_agent, at most SESSION_AGENT_MAX - 1
** bytes from a fixed table of words, never the header itself, so that
** the settings page can tell a member's sessions apart.
*/
#ifndef FORUM_SESSIONS_H
#define FORUM_SESSIONS_H

#include <stdint.h>

#include "src/basic.h"

struct Database;

enum {
    SESSION_LIMIT = 1024,
    SESSIONS_PER_USER = 16,
    SESSION_SECRET_BYTES = 32,
    SESSION_HASH_BYTES = 32,
    SESSION_SECRET_CHARS = 43, /* 256 bits in URL-safe base64, unpadded */
    SESSION_COOKIE_MAX = 64,   /* "2147483647." and the secret, with a NUL */
    SESSION_IDLE_SECONDS = 30 * 24 * 3600,
    SESSION_TOUCH_SECONDS = 60,
    SESSION_NOTICE_MAX = 256,
    SESSION_AGENT_MAX = 32,   /* a description and its NUL */
    SESSION_AGENT_SCAN = 512, /* bytes of User-Agent looked at */
};

/* The value of a sess_id cookie, NUL-terminated. */
struct SessionCookie {
    char text[SESSION_COOKIE_MAX];
    int len;
};

struct Session {
    int sess_id;
    int user_id;
    uint8_t secret_hash[SESSION_HASH_BYTES];
    int64_t created, used_at; /* seconds since 1970 */
    uint64_t last_used;       /* the set's clock when it was made or last found */
    int notice_len;           /* 0: no notice */
    char notice[SESSION_NOTICE_MAX];
    int agent_len;
    char agent[SESSION_AGENT_MAX];
};

/* Live sessions occupy sessions[0 .. count-1], densely and in no order;
** every live sess_id is positive and unique. clock counts the adds and
** finds, so a smaller last_used means less recently used. */
struct SessionSet {
    Session sessions[SESSION_LIMIT];
    int count;
    uint64_t clock;
};

void session_set_init(SessionSet *set);
/* Opens a session for the user, ending one first when the table or the
** account is full, and writes its cookie. Returns its sess_id (positive),
** or -1 when the random source fails. The session's description is
** empty. */
int session_set_add(SessionSet *set, int user_id, SessionCookie *cookie);
void session_set_remove(SessionSet *set, int sess_id);
/* The user_id of the live session the cookie value names, which counts as
** used from now, with its sess_id in *sess_id; -1 (and *sess_id -1) when
** the cookie names none. */
int session_set_find(SessionSet *set, HTTP_String cookie, int *sess_id);
/* The same, with the session's notice in *notice (empty when it has none),
** valid until the set next changes. */
int session_set_find_notice(SessionSet *set, HTTP_String cookie, int *sess_id, HTTP_String *notice);
/* Leaves the notice (at most SESSION_NOTICE_MAX bytes) in the session, in
** place of any before; an empty one clears it. Nothing for an unknown
** sess_id. */
void session_set_put_notice(SessionSet *set, int sess_id, HTTP_String notice);
/* Ends every session of the user; returns how many there were. */
int session_set_remove_user(SessionSet *set, int user_id);
/* Ends every session of the user but keep (the one asking); returns how
** many ended. */
int session_set_remove_others(SessionSet *set, int user_id, int keep);

/* Ends the user's session sess_id, and no other account's: whether it
** was there to end. */
bool session_set_remove_own(SessionSet *set, int user_id, int sess_id);

/* ---- The store: in memory or in the database file ------------------- */

/* Where the process keeps its sessions, chosen once at start: the slots of
** a SessionSet without a database file, the rows of its Sessions table
** with one. Every caller goes through the store and never asks which. */
struct SessionStore {
    SessionSet *table;  /* the memory table; null: rows of the file */
    Database *database; /* the connection's record (its waits) */
};

/* The store for the database: the file's rows when the database is a file
** (database->path), else table, which is emptied here. */
SessionStore session_store_open(Database *database, SessionSet *table);

/* Opens a session for the user (inside the caller's transaction, if one is
** open, for a row of the file) and writes its cookie; agent is its
** description (session_describe_agent). Returns its sess_id (positive),
** -503 when another process held the file past the busy timeout, or -1. */
int session_store_add(SessionStore *store, int user_id, HTTP_String agent, SessionCookie *cookie);

/* Ends a session opened inside a transaction that was then rolled back: a
** row of the file went with the transaction, a slot in memory is freed. */
void session_store_undo_add(SessionStore *store, int sess_id);

/* What a request's cookie names. */
struct SessionFound {
    int user_id; /* -1: no live session (sess_id is -1 too) */
    int sess_id;
    bool touched; /* its last use was written now: send the cookie again */
    /* The session's notice (empty: none), in its memory slot or in text;
    ** valid while the record lives and the store does not change. */
    HTTP_String notice;
    char text[SESSION_NOTICE_MAX];
};

/* Finds the live session the cookie value names, which counts as used from
** now, into found. may_touch: the caller can send the cookie again, so a
** row's last use may be written now. */
void session_store_find(SessionStore *store, HTTP_String cookie, bool may_touch,
                        SessionFound *found);

/* Ends the session; nothing for an unknown sess_id. */
void session_store_remove(SessionStore *store, int sess_id);

/* Ends the user's session sess_id, in every process on the file, and
** never another account's: 1 ended, 0 the user has no such session, -1
** the database failed. */
int session_store_end_own(SessionStore *store, int user_id, int sess_id);

/* Ends every session of the user, in every process on the file; false when
** the database failed. */
bool session_store_remove_user(SessionStore *store, int user_id);

/* Ends every session of the user but keep (the one asking), in every
** process on the file; false when the database failed. */
bool session_store_remove_others(SessionStore *store, int user_id, int keep);

/* Leaves the notice (at most SESSION_NOTICE_MAX bytes) in the session, in
** place of any before; an empty one clears it, and in the file does not
** wait for a lock another process holds (it is skipped then). Nothing for
** an unknown sess_id. False when the database failed. */
bool session_store_put_notice(SessionStore *store, int sess_id, HTTP_String notice);

/* One of an account's sessions as the settings page lists it. */
struct SessionInfo {
    int sess_id;
    int64_t created, used_at; /* seconds since 1970 */
    int agent_len;
    char agent[SESSION_AGENT_MAX]; /* its description; empty: unknown */
};
/* The user's sessions, the most recently used first, into out (at most
** cap, which SESSIONS_PER_USER always suffices for): their count, or -1
** when the database failed. */
int session_store_list(const SessionStore *store, int user_id, SessionInfo *out, int cap);

/* The Set-Cookie line for a session's cookie value, into line (cap bytes):
** snprintf's count. A session in the file lasts SESSION_IDLE_SECONDS past
** its last use, so its cookie outlives the browser by as much (Max-Age); a
** session in memory ends with the process, and its cookie with the
** browser. */
int session_store_cookie_line(const SessionStore *store, HTTP_String value, char *line, int cap);

/* ---- The description ------------------------------------------------ */

/* Describes a User-Agent header's value ("Chrome on Android", "curl",
** "Unknown browser") into out, NUL-terminated: its length. The first
** SESSION_AGENT_SCAN bytes are looked at for the words of a fixed table,
** the first match of each (browser, system) in the table's order. */
int session_describe_agent(HTTP_String user_agent, char out[SESSION_AGENT_MAX]);

/* ---- The cookie ----------------------------------------------------- */

/* Splits a cookie value into its session number and secret: false for
** anything but a positive decimal number without leading zeros, a dot and
** exactly SESSION_SECRET_CHARS characters of canonical URL-safe base64. */
bool session_cookie_parse(HTTP_String value, int *sess_id, uint8_t secret[SESSION_SECRET_BYTES]);

#endif
