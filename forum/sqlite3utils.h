/*
** SQLite set-up for the forum's one thread, and preparing an SQL statement
** with its parameters bound in one call:
**
**     sqlite3utils_prepare(db, &stmt, "SELECT id FROM Users WHERE username=?", name);
**
** The values after the SQL text (one to five) are bound to parameters 1, 2,
** ... by their static types. Texts are bound without copying: their bytes
** must stay alive until the statement is finalized.
*/
#ifndef SQLITE3UTILS_H
#define SQLITE3UTILS_H

#include <sqlite3.h>

#include "forum/variadic.h"

/* Sets SQLite up for a process that uses it from one thread: no mutexes,
** no memory statistics, and small blocks from free lists of their own.
** Must run before any other SQLite call; returns SQLITE_OK or the error. */
int sqlite3utils_configure(void);

int sqlite3utils_prepare_impl(sqlite3 *db, sqlite3_stmt **pstmt, const char *fmt, VArgs args);

#define sqlite3utils_prepare(db, pstmt, fmt, ...)                                                  \
    sqlite3utils_prepare_impl((db), (pstmt), (fmt), VARGS(__VA_ARGS__))

#endif
