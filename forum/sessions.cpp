/*
** Sessions in memory and in the database file, and the store that picks
** one of the two (see sessions.h). The memory table is a fixed array
** scanned in full, which at 1,024 slots costs less than a page view's
** smallest query; a row of the file is found by its primary key.
*/
#include "forum/sessions.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <sodium.h>

#include "forum/database.h"
#include "forum/sqlite3utils.h"

// Ties a browser to an account through a cookie "number.secret", of which only the secret's hash
// is kept. The session_store_ functions branch on store->table: when set, they work on the
// SessionSet array, else on the Sessions rows reached through the shared connection db. Both paths
// parse the cookie, look the session up by number and only then compare hashes. session_store_open
// must come first, since it makes that choice and empties the table. A log-in makes room before it
// adds; a lookup also records the use, on which eviction, listing and, in the file, expiry depend.
static const int base64_variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// Wall-clock seconds, the unit of created and used_at and of the file's last_used. The memory
// table's last_used is a counter instead, so the two must not be compared.
static int64_t now_seconds()
{
    return (int64_t)time(nullptr);
}

/* ---- The cookie ----------------------------------------------------- */

static void hash_secret(const uint8_t secret[SESSION_SECRET_BYTES],
                        uint8_t hash[SESSION_HASH_BYTES])
{
    // No key and no salt, so the same secret gives the same hash and a lookup can recompute it. A
    // fast hash is enough here because the secret is random bytes, not a password someone chose.
    crypto_generichash(hash, SESSION_HASH_BYTES, secret, SESSION_SECRET_BYTES, nullptr, 0);
}

/* A fresh secret for session sess_id: its hash, and the cookie that
** carries it. */
static void new_secret(int sess_id, uint8_t hash[SESSION_HASH_BYTES], SessionCookie *cookie)
{
    uint8_t secret[SESSION_SECRET_BYTES];
    randombytes_buf(secret, sizeof secret);
    hash_secret(secret, hash);
    // n counts the number and its dot, so the secret's text starts right behind them: for session
    // 42, n is 3.
    int n = snprintf(cookie->text, sizeof cookie->text, "%d.", sess_id);
    sodium_bin2base64(cookie->text + n, sizeof cookie->text - (size_t)n, secret, sizeof secret,
                      base64_variant);
    cookie->len = n + SESSION_SECRET_CHARS;
    // The plain secret now lives only in the cookie. Unlike memset, sodium_memzero is not dropped
    // by the optimizer as a write nobody reads.
    sodium_memzero(secret, sizeof secret);
}

// Accepts exactly the form new_secret writes, so a session has a single valid cookie text.
// *sess_id is set only on success, but secret may already be overwritten when the result is false,
// so callers must not use it then.
bool session_cookie_parse(HTTP_String value, int *sess_id, uint8_t secret[SESSION_SECRET_BYTES])
{
    int digits = 0;
    long long number = 0;
    while (digits < value.len && value.ptr[digits] >= '0' && value.ptr[digits] <= '9') {
        number = number * 10 + (value.ptr[digits] - '0');
        // Gives up at the eleventh digit, which keeps number far inside long long however long the
        // input is.
        if (++digits > 10) return false;
    }
    // Refuses no digits, a leading zero ("007", and "0" itself) and whatever would not fit an int:
    // 2147483648 has ten digits and is stopped here.
    if (digits == 0 || value.ptr[0] == '0' || number > 2147483647) return false;
    // The length is compared first, so ptr[digits] is read only when that byte exists, and the
    // decoding below has its full SESSION_SECRET_CHARS characters.
    if (value.len != digits + 1 + SESSION_SECRET_CHARS || value.ptr[digits] != '.') return false;
    const char *text = value.ptr + digits + 1;
    size_t got = 0;
    const char *end = nullptr;
    if (sodium_base642bin(secret, SESSION_SECRET_BYTES, text, SESSION_SECRET_CHARS, nullptr, &got,
                          &end, base64_variant) != 0 ||
        got != SESSION_SECRET_BYTES || end != text + SESSION_SECRET_CHARS)
        return false;
    /* Only the one spelling of the secret: the last character has unused
    ** bits, which another spelling would set. */
    char again[SESSION_SECRET_CHARS + 1];
    // Encoding the decoded bytes again gives the canonical text; input that differs from it is
    // refused.
    sodium_bin2base64(again, sizeof again, secret, SESSION_SECRET_BYTES, base64_variant);
    if (memcmp(again, text, SESSION_SECRET_CHARS) != 0) return false;
    *sess_id = (int)number;
    return true;
}

/* Whether the cookie's secret is the one whose hash is kept. */
static bool secret_matches(const uint8_t secret[SESSION_SECRET_BYTES], const void *kept,
                           int kept_len)
{
    // A NULL or cut column arrives with another length and is turned down before kept is read.
    if (kept_len != SESSION_HASH_BYTES) return false;
    uint8_t hash[SESSION_HASH_BYTES];
    hash_secret(secret, hash);
    // Compares in constant time, so the answer's timing does not tell how many leading bytes
    // agreed.
    return sodium_memcmp(hash, kept, SESSION_HASH_BYTES) == 0;
}

/* ---- The description ------------------------------------------------ */

struct AgentWord {
    // Matched with case, as a plain substring.
    const char *word; /* looked for in the header */
    const char *name; /* what the description says */
};

/* In order: a header names several (Chrome's also says Safari, Android's
** also Linux), and the first that matches is the one it is. */
static const AgentWord agent_browsers[] = {
    {"Edg/", "Edge"},     {"OPR/", "Opera"},         {"Firefox/", "Firefox"}, {"FxiOS/", "Firefox"},
    {"CriOS/", "Chrome"}, {"Chromium/", "Chromium"}, {"Chrome/", "Chrome"},   {"Safari/", "Safari"},
    {"curl/", "curl"},    {"Wget/", "Wget"},
};
// The order matters here as well: "Linux; Android" must give Android, so Linux stands last.
static const AgentWord agent_systems[] = {
    {"Android", "Android"}, {"iPhone", "iPhone"},   {"iPad", "iPad"},   {"CrOS", "ChromeOS"},
    {"Windows", "Windows"}, {"Macintosh", "macOS"}, {"Linux", "Linux"},
};

// Works by length because a header value need not end in NUL. A text shorter than word never
// enters the loop.
static bool contains(HTTP_String text, const char *word)
{
    int len = (int)strlen(word);
    for (int i = 0; i + len <= text.len; i++)
        if (memcmp(text.ptr + i, word, (size_t)len) == 0) return true;
    return false;
}

// The order of the table decides, not the position in the text: with "Chrome/" and "Safari/" both
// present the answer is Chrome, wherever each stands.
static const char *first_match(HTTP_String text, const AgentWord *words, int count)
{
    for (int i = 0; i < count; i++)
        if (contains(text, words[i].word)) return words[i].name;
    return nullptr;
}

// Builds "browser on system", or the browser alone when no system is recognized. Only names from
// the two tables and fixed words reach out, never bytes of the header itself.
int session_describe_agent(HTTP_String user_agent, char out[SESSION_AGENT_MAX])
{
    // Bounds the repeated scans on a long header; the struct is a copy, so the caller's length
    // stays as it was.
    if (user_agent.len > SESSION_AGENT_SCAN) user_agent.len = SESSION_AGENT_SCAN;
    const char *browser = first_match(user_agent, agent_browsers,
                                      (int)(sizeof agent_browsers / sizeof agent_browsers[0]));
    const char *system = first_match(user_agent, agent_systems,
                                     (int)(sizeof agent_systems / sizeof agent_systems[0]));
    if (!browser) browser = "Unknown browser";
    int n = system ? snprintf(out, SESSION_AGENT_MAX, "%s on %s", browser, system)
                   : snprintf(out, SESSION_AGENT_MAX, "%s", browser);
    // The longest result is "Unknown browser on ChromeOS", 27 characters, so SESSION_AGENT_MAX
    // must be at least 28. A longer name added to the tables has to fit too.
    assert(n > 0 && n < SESSION_AGENT_MAX);
    return n;
}

/* ---- In memory ------------------------------------------------------ */

void session_set_init(SessionSet *set)
{
    // Emptying the count is enough: slots from count upward are not read before session_set_add
    // fills them.
    set->count = 0;
    set->clock = 0;
}

// The index holds only until the next removal, which moves the last session into the freed slot.
// Keep the sess_id across calls, not the index.
static int session_index(const SessionSet *set, int sess_id)
{
    for (int i = 0; i < set->count; i++)
        if (set->sessions[i].sess_id == sess_id) return i;
    return -1;
}

/* Called once per request: the one scan also marks the session used. */
int session_set_find(SessionSet *set, HTTP_String cookie, int *sess_id)
{
    // For callers with no use for the notice, which is dropped here but stays stored in the
    // session.
    HTTP_String notice;
    return session_set_find_notice(set, cookie, sess_id, &notice);
}

// Returns the user's id, or -1 with *sess_id at -1 and an empty notice. The notice is not a copy:
// it points into the table's slot and holds only until that slot is changed by a new notice, a
// log-in or a removal.
int session_set_find_notice(SessionSet *set, HTTP_String cookie, int *sess_id, HTTP_String *notice)
{
    *sess_id = -1;
    *notice = HTTP_String{nullptr, 0};
    int number;
    uint8_t secret[SESSION_SECRET_BYTES];
    if (!session_cookie_parse(cookie, &number, secret)) return -1;
    int i = session_index(set, number);
    if (i < 0 || !secret_matches(secret, set->sessions[i].secret_hash, SESSION_HASH_BYTES))
        return -1;
    // The counter gives each use its own rank, so two uses within one second still have an order
    // for eviction; used_at keeps the real time for the list.
    set->sessions[i].last_used = ++set->clock;
    set->sessions[i].used_at = now_seconds();
    *sess_id = number;
    *notice = HTTP_String{set->sessions[i].notice, set->sessions[i].notice_len};
    return set->sessions[i].user_id;
}

// Replaces the notice kept so far; an empty one clears it. A session that has ended meanwhile is
// passed over silently.
void session_set_put_notice(SessionSet *set, int sess_id, HTTP_String notice)
{
    assert(notice.len >= 0 && notice.len <= SESSION_NOTICE_MAX);
    int i = session_index(set, sess_id);
    if (i < 0) return;
    // An empty notice may carry a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (notice.len > 0) memcpy(set->sessions[i].notice, notice.ptr, (size_t)notice.len);
    set->sessions[i].notice_len = notice.len;
}

/* The slot for a new session of user_id: the user's least recently used
** session when the user holds SESSIONS_PER_USER, else the table's least
** recently used one when the table is full, else the next free slot. */
static int session_slot(const SessionSet *set, int user_id)
{
    // One pass finds both candidates. No two sessions share a last_used value, so the least
    // recently used one is never a tie.
    int held = 0, user_lru = -1, lru = -1;
    for (int i = 0; i < set->count; i++) {
        uint64_t used = set->sessions[i].last_used;
        if (set->sessions[i].user_id == user_id) {
            held++;
            if (user_lru < 0 || used < set->sessions[user_lru].last_used) user_lru = i;
        }
        if (lru < 0 || used < set->sessions[lru].last_used) lru = i;
    }
    // Tested before the table's limit, so a user at the cap gives up a session of their own and
    // not somebody else's, even when the table is full.
    if (held >= SESSIONS_PER_USER) return user_lru;
    if (set->count == SESSION_LIMIT) return lru;
    return set->count;
}

/* Numbers are drawn uniformly from 1 .. 2147483647 and are new among all
** live sessions, the one about to be ended included, so an ended
** session's cookie never names the new one even by its number. */
int session_set_add(SessionSet *set, int user_id, SessionCookie *cookie)
{
    int sess_id;
    do {
        // randombytes_uniform yields 0 to 2147483646; adding 1 rules out 0, which
        // session_cookie_parse refuses, and stops at the largest int.
        sess_id = (int)randombytes_uniform(2147483647u) + 1;
    } while (session_index(set, sess_id) >= 0);
    // Chosen after the number is drawn, while the session about to be overwritten can still be
    // found by session_index.
    int slot = session_slot(set, user_id);
    if (slot == set->count) set->count++;
    Session *s = &set->sessions[slot];
    s->sess_id = sess_id;
    s->user_id = user_id;
    new_secret(sess_id, s->secret_hash, cookie);
    s->created = s->used_at = now_seconds();
    s->last_used = ++set->clock;
    // A reused slot still holds the bytes of its former session; zero lengths keep that notice and
    // description from showing up under the new one.
    s->notice_len = 0;
    s->agent_len = 0;
    return sess_id;
}

// Fills the hole with the last session, so the live ones stay packed in 0 .. count-1. The order of
// slots therefore means nothing.
void session_set_remove(SessionSet *set, int sess_id)
{
    int i = session_index(set, sess_id);
    if (i < 0) return;
    set->count--;
    set->sessions[i] = set->sessions[set->count];
}

// Ends the session only if it belongs to user_id. An unknown number and another user's session
// both give false, so the caller cannot tell them apart.
bool session_set_remove_own(SessionSet *set, int user_id, int sess_id)
{
    int i = session_index(set, sess_id);
    if (i < 0 || set->sessions[i].user_id != user_id) return false;
    set->sessions[i] = set->sessions[--set->count];
    return true;
}

/* Keeps the description of the slot's session, cut to fit. */
static void set_agent(SessionSet *set, int sess_id, HTTP_String agent)
{
    int i = session_index(set, sess_id);
    if (i < 0) return;
    Session *s = &set->sessions[i];
    // Leaves at least one byte of the field unused, because session_info takes only lengths below
    // SESSION_AGENT_MAX.
    s->agent_len = agent.len < SESSION_AGENT_MAX ? agent.len : SESSION_AGENT_MAX - 1;
    if (s->agent_len > 0) memcpy(s->agent, agent.ptr, (size_t)s->agent_len);
}

/* The listed form of a session. */
static SessionInfo session_info(int sess_id, int64_t created, int64_t used_at, const void *agent,
                                int agent_len)
{
    // The zeroed agent leaves a NUL after the copied text. A missing, empty or overlong
    // description is listed as an empty one.
    SessionInfo info = {sess_id, created, used_at, 0, {0}};
    if (agent && agent_len > 0 && agent_len < SESSION_AGENT_MAX) {
        memcpy(info.agent, agent, (size_t)agent_len);
        info.agent_len = agent_len;
    }
    return info;
}

// Returns how many were ended.
int session_set_remove_user(SessionSet *set, int user_id)
{
    int removed = 0;
    for (int i = 0; i < set->count;) {
        if (set->sessions[i].user_id == user_id) {
            // i stays put, since the session moved in from the end has not been looked at. With
            // slots A, B, A and user A, slot 0 is removed twice in a row, then B is kept: 2
            // removed, 1 left.
            set->sessions[i] = set->sessions[--set->count];
            removed++;
        } else {
            i++;
        }
    }
    return removed;
}

// A keep that names none of the user's sessions, such as -1, ends them all.
int session_set_remove_others(SessionSet *set, int user_id, int keep)
{
    int removed = 0;
    for (int i = 0; i < set->count;) {
        if (set->sessions[i].user_id == user_id && set->sessions[i].sess_id != keep) {
            set->sessions[i] = set->sessions[--set->count];
            removed++;
        } else {
            i++;
        }
    }
    return removed;
}

/* Inserts the session into out[0 .. n-1], kept the most recently used
** first; past cap the least recently used falls off. */
static int list_insert(SessionInfo *out, int n, int cap, SessionInfo info)
{
    // Starts at the free place, or at the last entry when full. With cap 3 and uses at 90, 70, 50,
    // inserting 80 starts at index 2, moves 70 over 50, and gives 90, 80, 70. cap must be above 0,
    // as session_store_list asserts.
    int at = n < cap ? n : cap - 1;
    // A full list whose last entry is as recent as the new one stays unchanged; on a tie the
    // earlier entry wins.
    if (n == cap && out[at].used_at >= info.used_at) return n;
    while (at > 0 && out[at - 1].used_at < info.used_at) {
        out[at] = out[at - 1];
        at--;
    }
    out[at] = info;
    return n < cap ? n + 1 : n;
}

// Returns the number of entries, or -1 on failure, when out may already be partly filled. Expired
// rows are filtered here because make_room deletes them only in batches, so some may still be in
// the file.
static int list_in_file(int user_id, SessionInfo *out, int cap)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt,
                             "SELECT id, created, last_used, agent FROM Sessions WHERE user_id = ?"
                             " AND last_used >= ? ORDER BY last_used DESC, id DESC LIMIT ?",
                             user_id, (long long)(now_seconds() - SESSION_IDLE_SECONDS),
                             cap) != SQLITE_OK)
        return -1;
    int n = 0, code;
    while ((code = database_step(stmt)) == SQLITE_ROW && n < cap)
        out[n++] = session_info(sqlite3_column_int(stmt, 0), sqlite3_column_int64(stmt, 1),
                                sqlite3_column_int64(stmt, 2), sqlite3_column_blob(stmt, 3),
                                sqlite3_column_bytes(stmt, 3));
    sqlite3_finalize(stmt);
    // Any other code means the reading broke off, and a partial list must not pass for a whole
    // one.
    return code == SQLITE_DONE || code == SQLITE_ROW ? n : -1;
}

// The table is in no useful order, so each of the user's sessions is sorted in as it is met.
static int list_in_memory(const SessionSet *set, int user_id, SessionInfo *out, int cap)
{
    int n = 0;
    for (int i = 0; i < set->count; i++) {
        const Session *s = &set->sessions[i];
        if (s->user_id == user_id)
            n = list_insert(
                out, n, cap,
                session_info(s->sess_id, s->created, s->used_at, s->agent, s->agent_len));
    }
    return n;
}

/* ---- In the database file ------------------------------------------- */

/* Runs a prepared change; false (reported) when it fails. */
static bool run_change(int prepared, sqlite3_stmt **stmt)
{
    // Takes the statement's address because callers prepare it within the same argument list,
    // where C++ does not fix which argument is evaluated first.
    return database_run(prepared, stmt) == SQLITE_DONE;
}

/* Makes room before a log-in: expired rows go a bounded number at a
** time, so no log-in stalls the loop however many have piled up, and the
** account keeps at most SESSIONS_PER_USER - 1 others. */
static bool make_room(int user_id, int64_t now)
{
    sqlite3_stmt *stmt;
    // Stops at the first failure. The second delete skips the account's SESSIONS_PER_USER - 1 most
    // recent rows and removes the rest: with a cap of 5, four stay and the new one makes five.
    // LIMIT -1 means no limit; SQLite's OFFSET needs a LIMIT before it.
    return run_change(
               sqlite3utils_prepare(db, &stmt,
                                    "DELETE FROM Sessions WHERE id IN (SELECT id FROM Sessions"
                                    " WHERE last_used < ? ORDER BY last_used LIMIT 64)",
                                    (long long)(now - SESSION_IDLE_SECONDS)),
               &stmt) &&
           run_change(sqlite3utils_prepare(
                          db, &stmt,
                          "DELETE FROM Sessions WHERE id IN (SELECT id FROM Sessions"
                          " WHERE user_id = ? ORDER BY last_used DESC, id DESC LIMIT -1 OFFSET ?)",
                          user_id, (int)SESSIONS_PER_USER - 1),
                      &stmt);
}

/* Inserts the row of a new session; 1 done, 0 its number is taken, -1
** failed. */
static int insert_session(int sess_id, int user_id, int64_t now, HTTP_String agent,
                          SessionCookie *cookie)
{
    uint8_t hash[SESSION_HASH_BYTES];
    // Each attempt makes a new secret and overwrites the cookie, so the cookie is good only when
    // the result is 1.
    new_secret(sess_id, hash, cookie);
    sqlite3_stmt *stmt;
    if (sqlite3_prepare_v2(
            db,
            "INSERT INTO Sessions (id, user_id, secret_hash, created, last_used, agent)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            -1, &stmt, nullptr) != SQLITE_OK) {
        fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    sqlite3_bind_int(stmt, 1, sess_id);
    sqlite3_bind_int(stmt, 2, user_id);
    sqlite3_bind_blob(stmt, 3, hash, sizeof hash, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 4, now);
    sqlite3_bind_int64(stmt, 5, now);
    // A null pointer would bind NULL, so an empty description is passed as an empty string.
    sqlite3_bind_text(stmt, 6, agent.len > 0 ? agent.ptr : "", agent.len, SQLITE_TRANSIENT);
    // A taken number is an outcome the caller handles by drawing again, so it is named as
    // expected.
    int code = database_step_expecting(stmt, SQLITE_CONSTRAINT_PRIMARYKEY);
    sqlite3_finalize(stmt);
    if (code == SQLITE_DONE) return 1;
    return sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_PRIMARYKEY ? 0 : -1;
}

// Returns the new number, or -1 when a step fails or 16 draws in a row were taken. Only a taken
// number is tried again; other errors end the loop at once.
static int add_row(int user_id, HTTP_String agent, SessionCookie *cookie)
{
    int64_t now = now_seconds();
    if (!make_room(user_id, now)) return -1;
    /* Several processes draw numbers: a number taken meanwhile is drawn
    ** again. */
    for (int attempt = 0; attempt < 16; attempt++) {
        int sess_id = (int)randombytes_uniform(2147483647u) + 1;
        int r = insert_session(sess_id, user_id, now, agent, cookie);
        if (r != 0) return r > 0 ? sess_id : -1;
    }
    return -1;
}

// Makes the clearing and the insert one transaction. If the caller already has one open, the work
// joins it and the commit is left to the caller, as SQLite does not nest BEGIN.
static int add_row_once(int user_id, HTTP_String agent, SessionCookie *cookie)
{
    if (!sqlite3_get_autocommit(db)) return add_row(user_id, agent, cookie);
    // IMMEDIATE takes the write lock at the start, so the deletes and the insert cannot be
    // interleaved with another writer's changes.
    if (!database_exec("BEGIN IMMEDIATE")) return -1;
    int sess_id = add_row(user_id, agent, cookie);
    // The number is handed out only once the transaction has ended well; before that the row may
    // not last.
    return database_end_transaction(sess_id > 0) ? sess_id : -1;
}

// Success is a positive number; -503 tells a busy database from other failures, -1. Callers should
// test the sign, not compare with -1.
static int add_in_file(int user_id, HTTP_String agent, SessionCookie *cookie)
{
    int sess_id = add_row_once(user_id, agent, cookie);
    return sess_id > 0 ? sess_id : database_busy(sqlite3_errcode(db)) ? -503 : -1;
}

/* Writes the session's last use unless another writer holds the file:
** the view goes on either way, and a later one writes it. */
static bool touch(Database *database, int sess_id, int64_t now)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "UPDATE Sessions SET last_used = ? WHERE id = ?",
                             (long long)now, sess_id) != SQLITE_OK)
        return false;
    // A false result leaves last_used as it was, so the next lookup that may touch finds it still
    // due.
    int code = database_step_now(database, stmt);
    sqlite3_finalize(stmt);
    return code == SQLITE_DONE;
}

/* found starts as no session. */
static void find_in_file(Database *database, HTTP_String cookie, bool may_touch,
                         SessionFound *found)
{
    int number;
    uint8_t secret[SESSION_SECRET_BYTES];
    if (!session_cookie_parse(cookie, &number, secret)) return;
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt,
                             "SELECT user_id, secret_hash, last_used, notice FROM Sessions"
                             " WHERE id = ?",
                             number) != SQLITE_OK)
        return;
    int64_t now = now_seconds(), used = 0;
    if (database_step(stmt) == SQLITE_ROW &&
        secret_matches(secret, sqlite3_column_blob(stmt, 1), sqlite3_column_bytes(stmt, 1))) {
        used = sqlite3_column_int64(stmt, 2);
        // A row used exactly SESSION_IDLE_SECONDS ago still counts, which agrees with the "<" of
        // make_room's delete.
        if (used >= now - SESSION_IDLE_SECONDS) {
            found->user_id = sqlite3_column_int(stmt, 0);
            found->sess_id = number;
            const void *notice = sqlite3_column_blob(stmt, 3);
            int len = sqlite3_column_bytes(stmt, 3);
            if (notice && len <= SESSION_NOTICE_MAX) {
                // SQLite's column memory ends with the statement, so the text is copied.
                // found->notice then points into found itself: a copy of the struct would still
                // refer to the original's text.
                memcpy(found->text, notice, (size_t)len);
                found->notice = HTTP_String{found->text, len};
            }
        }
    }
    // The read is finished before touch writes to the same table.
    sqlite3_finalize(stmt);
    // Writing only after SESSION_TOUCH_SECONDS spares a write per page view, at the price of
    // last_used lagging by about that much. used is meaningful only when user_id was set, hence
    // that test.
    if (may_touch && found->user_id >= 0 && now - used >= SESSION_TOUCH_SECONDS)
        found->touched = touch(database, number, now);
}

// No result is passed on: the caller is not told when the delete fails.
static void remove_in_file(int sess_id)
{
    sqlite3_stmt *stmt;
    run_change(sqlite3utils_prepare(db, &stmt, "DELETE FROM Sessions WHERE id = ?", sess_id),
               &stmt);
}

// The owner is part of the WHERE, so check and delete are one step. 1 ended, 0 no such session of
// this user, -1 failed.
static int end_own_in_file(int user_id, int sess_id)
{
    sqlite3_stmt *stmt;
    int rows = database_change_rows(
        sqlite3utils_prepare(db, &stmt, "DELETE FROM Sessions WHERE id = ? AND user_id = ?",
                             sess_id, user_id),
        &stmt);
    return rows < 0 ? -1 : rows > 0 ? 1 : 0;
}

// True also when the user had no sessions; false only when the delete failed.
static bool remove_user_in_file(int user_id)
{
    sqlite3_stmt *stmt;
    return run_change(
        sqlite3utils_prepare(db, &stmt, "DELETE FROM Sessions WHERE user_id = ?", user_id), &stmt);
}

static bool remove_others_in_file(int user_id, int keep)
{
    sqlite3_stmt *stmt;
    return run_change(sqlite3utils_prepare(db, &stmt,
                                           "DELETE FROM Sessions WHERE user_id = ? AND id != ?",
                                           user_id, keep),
                      &stmt);
}

// Storing and clearing treat a busy file differently: a notice that could not be stored is a
// failure, one that could not be cleared is not.
static bool put_notice_in_file(Database *database, int sess_id, HTTP_String notice)
{
    assert(notice.len >= 0 && notice.len <= SESSION_NOTICE_MAX);
    sqlite3_stmt *stmt;
    if (notice.len == 0) {
        if (sqlite3utils_prepare(db, &stmt, "UPDATE Sessions SET notice = NULL WHERE id = ?",
                                 sess_id) != SQLITE_OK)
            return false;
        int code = database_step_now(database, stmt);
        sqlite3_finalize(stmt);
        // Busy counts as done: the notice stays in its row and the next lookup returns it again,
        // which does less harm than failing the page.
        return code == SQLITE_DONE || code == SQLITE_BUSY;
    }
    return run_change(sqlite3utils_prepare(db, &stmt, "UPDATE Sessions SET notice = ? WHERE id = ?",
                                           notice, sess_id),
                      &stmt);
}

/* ---- The store ------------------------------------------------------ */

SessionStore session_store_open(Database *database, SessionSet *table)
{
    // With a path the table is neither used nor initialized, and the null pointer is what sends
    // every later call to the file.
    if (database->path) return SessionStore{nullptr, database};
    assert(table && "sessions in memory need their table");
    session_set_init(table);
    return SessionStore{table, database};
}

// Returns the session's number, or a negative value, which only the file path can give. agent
// should come from session_describe_agent: the file keeps a longer text whole, but listing then
// shows it as empty.
int session_store_add(SessionStore *store, int user_id, HTTP_String agent, SessionCookie *cookie)
{
    if (!store->table) return add_in_file(user_id, agent, cookie);
    int sess_id = session_set_add(store->table, user_id, cookie);
    if (sess_id > 0) set_agent(store->table, sess_id, agent);
    return sess_id;
}

// Acts on the memory table only, which no rollback reaches. A row inserted inside the caller's
// open transaction disappears when that is rolled back.
void session_store_undo_add(SessionStore *store, int sess_id)
{
    if (store->table) session_set_remove(store->table, sess_id);
}

void session_store_find(SessionStore *store, HTTP_String cookie, bool may_touch,
                        SessionFound *found)
{
    // Both lookups rely on this reset: find_in_file returns early without writing, and touched
    // stays false for sessions in memory.
    found->user_id = found->sess_id = -1;
    found->touched = false;
    found->notice = HTTP_String{nullptr, 0};
    if (!store->table) return find_in_file(store->database, cookie, may_touch, found);
    found->user_id = session_set_find_notice(store->table, cookie, &found->sess_id, &found->notice);
}

void session_store_remove(SessionStore *store, int sess_id)
{
    if (!store->table) return remove_in_file(sess_id);
    session_set_remove(store->table, sess_id);
}

// Same results as end_own_in_file, except that memory has no failure and so never gives -1.
int session_store_end_own(SessionStore *store, int user_id, int sess_id)
{
    if (!store->table) return end_own_in_file(user_id, sess_id);
    return session_set_remove_own(store->table, user_id, sess_id) ? 1 : 0;
}

bool session_store_remove_user(SessionStore *store, int user_id)
{
    if (!store->table) return remove_user_in_file(user_id);
    session_set_remove_user(store->table, user_id);
    return true;
}

bool session_store_remove_others(SessionStore *store, int user_id, int keep)
{
    if (!store->table) return remove_others_in_file(user_id, keep);
    session_set_remove_others(store->table, user_id, keep);
    return true;
}

// False only from the file; in memory a session that no longer exists still gives true, as an
// UPDATE that matches no row does.
bool session_store_put_notice(SessionStore *store, int sess_id, HTTP_String notice)
{
    if (!store->table) return put_notice_in_file(store->database, sess_id, notice);
    session_set_put_notice(store->table, sess_id, notice);
    return true;
}

// Most recently used first, at most cap entries. Only the file leaves out idle sessions; the
// memory table has no expiry.
int session_store_list(const SessionStore *store, int user_id, SessionInfo *out, int cap)
{
    assert(cap > 0);
    if (!store->table) return list_in_file(user_id, out, cap);
    return list_in_memory(store->table, user_id, out, cap);
}

// Returns snprintf's length, so a result of cap or more means the line was cut. No line end is
// added.
int session_store_cookie_line(const SessionStore *store, HTTP_String value, char *line, int cap)
{
    // Without Max-Age the browser drops the cookie when its own session ends, fitting a table that
    // does not outlive the process.
    if (store->table)
        return snprintf(line, (size_t)cap, "Set-Cookie: sess_id=%.*s; Path=/; HttpOnly", value.len,
                        value.ptr);
    // The browser counts Max-Age from the moment it receives the line, so only sending it again
    // extends the cookie as last_used moves on.
    return snprintf(line, (size_t)cap, "Set-Cookie: sess_id=%.*s; Path=/; HttpOnly; Max-Age=%d",
                    value.len, value.ptr, (int)SESSION_IDLE_SECONDS);
}
