/*
** Prepared statements kept per SQL text (see stmtcache.h).
*/
#include "forum/stmtcache.h"

#include <stdlib.h>
#include <string.h>

/* FNV-1a: a page's texts differ early, and a match is confirmed by memcmp. */
static uint64_t text_hash(const char *p, int len)
{
    uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < len; i++) h = (h ^ (unsigned char)p[i]) * 1099511628211ull;
    return h;
}

// The hash and length are compared first, so memcmp runs only on a likely match and stays within
// the copy; the same text on two connections makes two entries.
static int find(const StmtCache *cache, sqlite3 *conn, uint64_t hash, const char *sql, int len)
{
    for (int i = 0; i < cache->num_kept; i++) {
        const KeptStatement &k = cache->kept[i];
        if (k.hash == hash && k.len == len && k.conn == conn &&
            memcmp(k.sql, sql, (size_t)len) == 0)
            return i;
    }
    return -1;
}

static void forget(StmtCache *cache, int i)
{
    sqlite3_finalize(cache->kept[i].stmt);
    free(cache->kept[i].sql);
    // The last entry fills the hole, so the array's order says nothing about age and an index does
    // not outlive this call.
    cache->kept[i] = cache->kept[--cache->num_kept];
}

static void keep(StmtCache *cache, sqlite3 *conn, uint64_t hash, const char *sql, int len,
                 sqlite3_stmt *stmt)
{
    // Copied before anything is evicted, so a failed malloc leaves the cache as it was.
    char *copy = (char *)malloc((size_t)len);
    if (!copy) return; /* then used once and finalized */
    memcpy(copy, sql, (size_t)len);
    if (cache->num_kept == STMTCACHE_SIZE) {
        int oldest = 0;
        for (int i = 1; i < cache->num_kept; i++)
            if (cache->kept[i].last_use < cache->kept[oldest].last_use) oldest = i;
        // This finalizes the statement, so it must not still be in use: hence the release before
        // the next prepare.
        forget(cache, oldest);
    }
    cache->kept[cache->num_kept++] = KeptStatement{conn, hash, copy, len, stmt, ++cache->uses};
}

static bool is_kept(const StmtCache *cache, sqlite3_stmt *stmt)
{
    for (int i = 0; i < cache->num_kept; i++)
        if (cache->kept[i].stmt == stmt) return true;
    return false;
}

sqlite3_stmt *stmtcache_prepare(StmtCache *cache, sqlite3 *conn, const char *sql, int len)
{
    uint64_t hash = 0;
    if (len <= STMTCACHE_SQL_MAX) {
        hash = text_hash(sql, len);
        int i = find(cache, conn, hash, sql, len);
        if (i >= 0) {
            cache->kept[i].last_use = ++cache->uses;
            return cache->kept[i].stmt;
        }
    }
    sqlite3_stmt *stmt = nullptr;
    unsigned flags = len <= STMTCACHE_SQL_MAX ? SQLITE_PREPARE_PERSISTENT : 0;
    // A blank or comment-only text gives SQLITE_OK with a null statement.
    if (sqlite3_prepare_v3(conn, sql, len, flags, &stmt, nullptr) != SQLITE_OK || !stmt)
        return nullptr;
    if (len <= STMTCACHE_SQL_MAX) keep(cache, conn, hash, sql, len, stmt);
    return stmt;
}

void stmtcache_release(StmtCache *cache, sqlite3_stmt *stmt)
{
    // Looked up by pointer, which also catches a short text whose copy failed in keep; null is
    // never kept, and finalizing it does nothing.
    if (!is_kept(cache, stmt)) {
        sqlite3_finalize(stmt);
        return;
    }
    // sqlite3_reset leaves bindings in place, so they are cleared separately.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}
