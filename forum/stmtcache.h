/*
** Prepared statements kept per SQL text (--cache), for the pages' query
** calls: a text met again reuses its statement instead of preparing it.
**
** At most STMTCACHE_SIZE statements are kept, the least recently used one
** finalized to make room; a text longer than STMTCACHE_SQL_MAX bytes is
** prepared for each use and finalized after it. Kept statements are
** prepared with SQLITE_PREPARE_PERSISTENT. Invariant: a kept statement is
** reset and its bindings cleared whenever it is not in use, so none holds
** a read snapshot of the database between two uses.
**
** The statements are kept in a StmtCache record, which the database record
** holds (database.h) beside the connection they are prepared on.
*/
#ifndef FORUM_STMTCACHE_H
#define FORUM_STMTCACHE_H

#include <stdint.h>

#include <sqlite3.h>

enum { STMTCACHE_SIZE = 64, STMTCACHE_SQL_MAX = 8192 };

struct KeptStatement {
    sqlite3 *conn;
    uint64_t hash;
    char *sql; /* a copy of the text, len bytes */
    int len;
    sqlite3_stmt *stmt;
    uint64_t last_use;
};

/* The kept statements are kept[0 .. num_kept-1]; uses counts the uses, so
** a smaller last_use means less recently used. Zero is an empty cache. */
struct StmtCache {
    KeptStatement kept[STMTCACHE_SIZE];
    int num_kept;
    uint64_t uses;
};

/* The statement for the text's first SQL statement on conn: a kept one,
** or one prepared now. Null when it does not prepare (the message is
** conn's) or the text holds no statement. Each statement handed out goes
** back through stmtcache_release before the next stmtcache_prepare. */
sqlite3_stmt *stmtcache_prepare(StmtCache *cache, sqlite3 *conn, const char *sql, int len);

/* Ends a use: a kept statement is reset with its bindings cleared, any
** other finalized. */
void stmtcache_release(StmtCache *cache, sqlite3_stmt *stmt);

#endif
