/*
** The one database connection of the process, and everything that opens,
** creates and upgrades it.
**
** Without --database the data is an empty database in memory, filled from
** schema.sql at every start. With --database PATH it lives in an SQLite
** file that outlasts the process: a file without tables (new, or empty)
** gets schema.sql in one transaction, with the forum's mark (application
** id) and the schema version (user version); a file with the mark is used
** as it stands, after the upgrade steps it lacks; anything else is
** refused, and nothing is written to a file before it has been recognised.
**
** Versions: schema.sql always creates the newest one. A schema change
** edits schema.sql and adds the step upgrades/N.sql, which takes a file
** of version N - 1 to version N; the newest version is the last N of the
** unbroken row of steps from 2 (1 while there is none). Each step runs in
** a transaction of its own with the new version number, so a file is
** always at one version or the next. Steps run with foreign keys off (so
** a step may make a table again), and one that leaves more references
** without their row than it found is rolled back. Several processes may
** start on one file at once: each reads the version again inside a step's
** transaction and leaves a step another one ran, so schema.sql and every
** step run once.
**
** Several forum processes may share one file. While they start they wait
** up to DATABASE_START_BUSY_MS for each other's locks, and every step that
** writes the schema reads the version again once it holds the write lock,
** so of processes started together exactly one creates a new file or runs
** a given upgrade step, and the others use what it left. Once serving
** (database_serve), a file waits at most DATABASE_BUSY_MS for a lock
** another process holds, then the statement fails as busy
** (database_busy): the request loop waits on nothing longer, and the
** visitor is told to try again. Every transaction that writes begins with
** BEGIN IMMEDIATE, taking the write lock before it reads anything: a
** deferred one that read first could find, when it came to write, that
** another process had written since, and fail without waiting. A single
** statement outside a transaction takes the write lock before it reads.
**
** What the process keeps of its connection besides db (the one global,
** which the statement helpers of every module use) is a Database record
** that the forum holds for its life: where the data is, how long a
** statement waits for a lock now, a deletion's log still to be emptied,
** what start-up read of the accounts' columns (accounts.h), and under
** --cache the pages' statements. Whoever needs one of these is handed the
** record; the busy handler is given it as its argument.
**
** Invariant: once database_open has succeeded, db stays open for the life
** of the process; every statement prepared on it is finalized before the
** function that prepared it returns, except the kept statements of the
** record's cache, which are reset between uses.
*/
#ifndef FORUM_DATABASE_H
#define FORUM_DATABASE_H

#include <stdio.h>

#include <sqlite3.h>

#include "forum/outcome.h"
#include "forum/stmtcache.h"

/* How long a statement on a file waits for another process's lock, once
** serving and while starting (when other processes may be creating or
** upgrading the same file). */
enum { DATABASE_BUSY_MS = 250, DATABASE_START_BUSY_MS = 30000 };

/* The one database connection of the process, open for its whole life. */
extern sqlite3 *db;

enum { DATABASE_SQL_MAX = 128, DATABASE_HASH_MAX = 128 };

/* What the process keeps of db. Zero is a record for a connection opened
** elsewhere (a test's), whose waits nothing here has set. */
struct Database {
    const char *path;   /* the file; null: in memory, from schema.sql */
    int busy_limit_ms;  /* how long a statement waits for another process's lock now */
    double busy_since;  /* when the waiting statement first found the lock taken */
    bool scrub_pending; /* a deletion's log waits to be emptied (posts_retry_scrub) */
    /* What accounts_init found (accounts.h): the statements that read a
    ** standing and a log-in's hash from the columns Users has, the
    ** stand-in hash (empty before the call), and the verifications done. */
    char standing_sql[DATABASE_SQL_MAX];
    char login_sql[DATABASE_SQL_MAX];
    char absent_hash[DATABASE_HASH_MAX];
    long verifications;
    StmtCache statements; /* under --cache: the pages' statements on db */
};

/* Opens db: the file at path, or in memory when path is null, and sets up
** the record for it. Says why on standard error (a missing schema.sql on
** notices) and returns -1 when it cannot; db is then closed. */
int database_open(Database *database, const char *path, FILE *notices);

/* Makes a statement wait up to ms milliseconds for another process's
** lock (0: not at all), trying again at short intervals. */
void database_wait_ms(Database *database, int ms);

/* Ends the start-up: from now on a statement waits at most
** DATABASE_BUSY_MS for another process's lock. */
void database_serve(Database *database);

/* Runs one statement without results; when it fails, says so on
** standard error in one line, "Failed to run "SQL": the database's
** reason" (the SQL on one line, its start only when long). */
bool database_exec(const char *sql);

/* Steps a prepared statement to its first result and returns the step's
** result code; any code other than a row or done is reported in one line
** on standard error, as database_exec reports. */
int database_step(sqlite3_stmt *stmt);

/* As database_step, but a failure with the extended result code expected
** (such as SQLITE_CONSTRAINT_UNIQUE, for a change the caller answers as a
** name or address another account has) is an outcome the caller tells,
** not a failure: it is not reported. */
int database_step_expecting(sqlite3_stmt *stmt, int expected);

/* Steps a prepared statement as database_step does, but without waiting
** for a lock another connection holds: SQLITE_BUSY then, unreported. For
** writes that may be skipped. Afterwards a statement waits up to
** DATABASE_BUSY_MS again. A null database is a connection whose waits
** this module never set (a view outside the request loop): it is stepped
** as it is. */
int database_step_now(Database *database, sqlite3_stmt *stmt);

/* Runs a change prepared by the call given as prepared (its result code)
** into *stmt, finalizes it and clears *stmt: the step's result code, or
** prepared when the prepare failed. The statement goes by its place
** because the prepare call is the other argument, and arguments are
** evaluated in no set order. */
int database_run(int prepared, sqlite3_stmt **stmt);

/* As database_run, stepping with database_step_expecting. */
int database_run_expecting(int prepared, sqlite3_stmt **stmt, int expected);

/* As database_run, and the rows the change changed; -1 when it failed. */
int database_change_rows(int prepared, sqlite3_stmt **stmt);

/* Whether a failure's result code is a lock that another process (a
** sqlite3 shell, a backup) held past the busy timeout: the same request
** may succeed in a moment. */
bool database_busy(int code);

/* The outcome of a statement that failed with code: OUTCOME_BUSY when
** database_busy says so, else OUTCOME_FAILED. The one reading of a failing
** result code for every module that answers outcomes. */
Outcome database_outcome(int code);

/* Commits the open transaction, or rolls it back when commit is false or
** committing fails (a failed COMMIT leaves the transaction open). Returns
** whether it was committed. */
bool database_end_transaction(bool commit);

#endif
