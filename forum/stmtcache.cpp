/*
** Prepared statements kept per SQL text (see stmtcache.h).
*/
#include "forum/stmtcache.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Finds a statement by its connection and exact SQL bytes in a flat, unordered array, and prepares
// one on a miss. Each hand-out of a kept statement stamps it from a shared counter, so the
// smallest stamp marks the one to evict. Release looks the pointer up in the same array to choose
// between reset and finalize. The globals have no lock, so calls must not overlap.
struct KeptStatement {
    sqlite3 *conn;
    uint64_t hash;
    char *sql; /* a copy of the text, len bytes */
    int len;
    sqlite3_stmt *stmt;
    uint64_t last_use;
};

static KeptStatement kept[STMTCACHE_SIZE];
static int num_kept;
static uint64_t uses;

/* FNV-1a: a page's texts differ early, and a match is confirmed by memcmp. */
static uint64_t text_hash(const char *p, int len)
{
    uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < len; i++) h = (h ^ (unsigned char)p[i]) * 1099511628211ull;
    return h;
}

static int find(sqlite3 *conn, uint64_t hash, const char *sql, int len)
{
    for (int i = 0; i < num_kept; i++)
        if (kept[i].hash == hash && kept[i].len == len && kept[i].conn == conn &&
            memcmp(kept[i].sql, sql, (size_t)len) == 0)
            return i;
    return -1;
}

static void forget(int i)
{
    sqlite3_finalize(kept[i].stmt);
    free(kept[i].sql);
    // The last entry fills the hole, so an index found earlier may now name another entry.
    kept[i] = kept[--num_kept];
}

static void keep(sqlite3 *conn, uint64_t hash, const char *sql, int len, sqlite3_stmt *stmt)
{
    // Copied before any eviction, so a failed allocation leaves the kept entries as they were.
    char *copy = (char *)malloc((size_t)len);
    if (!copy) return; /* then used once and finalized */
    memcpy(copy, sql, (size_t)len);
    if (num_kept == STMTCACHE_SIZE) {
        int oldest = 0;
        for (int i = 1; i < num_kept; i++)
            if (kept[i].last_use < kept[oldest].last_use) oldest = i;
        forget(oldest);
    }
    // After an eviction from 64, num_kept is 63 and the new entry takes slot 63.
    kept[num_kept++] = KeptStatement{conn, hash, copy, len, stmt, ++uses};
}

static bool is_kept(sqlite3_stmt *stmt)
{
    for (int i = 0; i < num_kept; i++)
        if (kept[i].stmt == stmt) return true;
    return false;
}

sqlite3_stmt *stmtcache_prepare(sqlite3 *conn, const char *sql, int len)
{
    uint64_t hash = 0;
    if (len <= STMTCACHE_SQL_MAX) {
        hash = text_hash(sql, len);
        int i = find(conn, hash, sql, len);
        if (i >= 0) {
            kept[i].last_use = ++uses;
            return kept[i].stmt;
        }
    }
    sqlite3_stmt *stmt = nullptr;
    unsigned flags = len <= STMTCACHE_SQL_MAX ? SQLITE_PREPARE_PERSISTENT : 0;
    if (sqlite3_prepare_v3(conn, sql, len, flags, &stmt, nullptr) != SQLITE_OK || !stmt)
        return nullptr;
    if (len <= STMTCACHE_SQL_MAX) keep(conn, hash, sql, len, stmt);
    return stmt;
}

void stmtcache_release(sqlite3_stmt *stmt)
{
    // A null stmt also lands here, as none is ever kept, and finalizing null does nothing.
    if (!is_kept(stmt)) {
        sqlite3_finalize(stmt);
        return;
    }
    sqlite3_reset(stmt);
    // sqlite3_reset leaves bindings in place, so they are cleared separately.
    sqlite3_clear_bindings(stmt);
}
