/*
** Opening, creating and upgrading the database (see database.h).
*/
#include "forum/database.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "forum/files.h"

sqlite3 *db;

static double monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Tries again every 100 to 1,000 microseconds until the record's
** busy_limit_ms have gone. SQLite's own timeout sleeps 1, 2, 5 ... 100 ms
** between tries, and while one process sleeps the others take the lock
** again and again: with several processes writing, short tries share the
** lock fairly and lose none of its time. */
static int database_busy_wait(void *record, int count)
{
    Database *database = (Database *)record;
    if (count == 0) database->busy_since = monotonic_ms();
    if (monotonic_ms() - database->busy_since >= database->busy_limit_ms) return 0;
    usleep((useconds_t)(count < 9 ? 100 * (count + 1) : 1000));
    return 1;
}

void database_wait_ms(Database *database, int ms)
{
    database->busy_limit_ms = ms;
    sqlite3_busy_handler(db, ms > 0 ? database_busy_wait : nullptr, ms > 0 ? database : nullptr);
}

static int database_open_memory(FILE *notices)
{
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        fprintf(stderr, "Cannot open database: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    char *schema;
    int64_t schema_len;
    if (load_file("schema.sql", &schema, &schema_len) < 0) {
        fprintf(notices, "Couldn't load schema\n");
        return -1;
    }
    int schema_code = sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
    free(schema);
    if (schema_code != SQLITE_OK) {
        fprintf(stderr, "Cannot run schema: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    return 0;
}

enum { FORUM_APPLICATION_ID = 0x466f7275 /* "Foru" */ };

static void upgrade_step_path(int version, char *buf, size_t cap)
{
    snprintf(buf, cap, "upgrades/%d.sql", version);
}

static int newest_schema_version()
{
    char path[64];
    int version = 1;
    for (;;) {
        upgrade_step_path(version + 1, path, sizeof path);
        if (access(path, F_OK) != 0) return version;
        version++;
    }
}

/* When the working directory has no upgrades/, the likely reason why a
** file's version is unknown: the forum was started elsewhere. The note
** names the directory it looked in; empty when upgrades/ is there. */
static void missing_upgrades_note(char *buf, size_t cap)
{
    buf[0] = '\0';
    struct stat st;
    if (stat("upgrades", &st) == 0 && S_ISDIR(st.st_mode)) return;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, "the working directory");
    snprintf(buf, cap, " (no upgrades/ in %s)", cwd);
}

/* Reports a database that cannot be used, closes it and returns -1. The
** reason of a failed system call (no such directory, a directory) is
** added to SQLite's message, which alone does not tell them apart. */
static int database_fail(const char *path, const char *what)
{
    int sys = sqlite3_system_errno(db);
    if (sys != 0)
        fprintf(stderr, "Cannot open database '%s': %s (%s)\n", path, what, strerror(sys));
    else fprintf(stderr, "Cannot open database '%s': %s\n", path, what);
    sqlite3_close(db);
    db = nullptr;
    return -1;
}

/* The integer in the first column of the first row of sql, for the pragmas
** and counts that tell what a file holds. False when the file cannot be
** read as a database; the database's message says why. */
static bool database_read_int(const char *sql, long long *out)
{
    sqlite3_stmt *stmt;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    int code = sqlite3_step(stmt);
    if (code == SQLITE_ROW) *out = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return code == SQLITE_ROW;
}

/* The forum's mark, the schema version and the number of schema entries,
** read in one transaction: another process creating the file meanwhile
** must not be seen half before and half after its commit (a mark of 0
** beside tables would look like another program's file). On failure the
** transaction stays open, so that the database's message still says why;
** the caller closes the connection, which ends it. */
static bool database_read_marks(long long *app_id, long long *version, long long *tables)
{
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    if (!database_read_int("PRAGMA application_id", app_id) ||
        !database_read_int("PRAGMA user_version", version) ||
        !database_read_int("SELECT count(*) FROM sqlite_schema", tables))
        return false;
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

static bool database_switch_to_wal()
{
    sqlite3_stmt *stmt;
    bool wal = false;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr) == SQLITE_OK) {
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const char *mode = (const char *)sqlite3_column_text(stmt, 0);
            wal = mode && strcmp(mode, "wal") == 0;
        }
        sqlite3_finalize(stmt);
    }
    return wal;
}

/* Write-ahead logging with synchronous=NORMAL: a commit is in the log
** before the statement returns, so whatever a visitor was told succeeded
** survives the process being killed at any moment. A new file that
** another process is switching or filling at the same moment may refuse
** the switch without waiting (the pragma then answers the old mode), so
** it is tried again for as long as start-up waits for locks. */
static int database_configure(const char *path)
{
    double until = monotonic_ms() + (double)DATABASE_START_BUSY_MS;
    bool wal;
    while (!(wal = database_switch_to_wal()) && monotonic_ms() < until) usleep(1000);
    if (!wal) return database_fail(path, "cannot switch to write-ahead logging");
    if (sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        return database_fail(path, sqlite3_errmsg(db));
    return 0;
}

/* How many references in the file name a row that is not there
** (PRAGMA foreign_key_check), or -1 when it cannot be told. */
static long long broken_references()
{
    long long n = -1;
    return database_read_int("SELECT count(*) FROM pragma_foreign_key_check", &n) ? n : -1;
}

/* Whether the file, read inside the open transaction, is still at the
** version from which a script was chosen: another forum process starting
** at the same moment may have run it first. A file to be created must
** still be without tables. */
static int database_still_at(long long version)
{
    long long now = -1, tables = -1;
    if (!database_read_int("PRAGMA user_version", &now)) return -1;
    if (version != 0) return now == version;
    if (!database_read_int("SELECT count(*) FROM sqlite_schema", &tables)) return -1;
    return now == 0 && tables == 0;
}

/* Runs sql (a script, up to its first NUL byte) and sets the version, in
** one transaction, provided the file is still at version from when the
** write lock is held (0: still without tables); otherwise it changes
** nothing and returns 1. Foreign keys may be off while it runs (an
** upgrade step that makes a table again needs them off): a script that
** leaves more references without their row than it found is refused, so
** one that breaks none passes even on a file an operator's SQL already
** left with some. On failure the message names what ran (label), the
** transaction is rolled back and -1 returned; 0 when it ran. */
static int database_run_versioned(const char *label, const char *sql, const char *mark,
                                  long long from)
{
    const char *why = nullptr;
    long long broken_before = -1, broken_after = -1;
    int still = -1;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
        (still = database_still_at(from)) < 0) {
        why = sqlite3_errmsg(db);
    } else if (still == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return 1;
    } else if ((broken_before = broken_references()) < 0 ||
               sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK ||
               sqlite3_exec(db, mark, nullptr, nullptr, nullptr) != SQLITE_OK ||
               (broken_after = broken_references()) < 0) {
        why = sqlite3_errmsg(db);
    } else if (broken_after > broken_before) {
        why = "it leaves references to rows that are not there (PRAGMA foreign_key_check)";
    } else if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db);
    }
    if (why) {
        fprintf(stderr, "Cannot run %s: %s\n", label, why);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    return 0;
}

/* Gives a file without tables the newest schema: 0, or 1 when another
** process gave it one first (the file is then used as it stands), or -1. */
static int database_create(const char *path, int version, FILE *notices)
{
    char *schema;
    int64_t schema_len;
    if (load_file("schema.sql", &schema, &schema_len) < 0) {
        fprintf(notices, "Couldn't load schema\n");
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    char mark[128];
    snprintf(mark, sizeof mark, "PRAGMA application_id = %d; PRAGMA user_version = %d;",
             FORUM_APPLICATION_ID, version);
    int r = database_configure(path) < 0 ? -1 : database_run_versioned("schema", schema, mark, 0);
    free(schema);
    return r;
}

/* The steps from version from + 1 to to, with foreign keys off: the
** pragma cannot change inside a step's transaction, and a step that makes
** a table again could not drop the old one with them on. They are on
** again for the forum's own work once every step has run. */
static int database_upgrade(int from, int to)
{
    if (from < to && !database_exec("PRAGMA foreign_keys = OFF")) {
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    for (int version = from + 1; version <= to; version++) {
        char path[64];
        upgrade_step_path(version, path, sizeof path);
        char *step;
        int64_t step_len;
        if (load_file(path, &step, &step_len) < 0) {
            fprintf(stderr, "Couldn't load %s: %s\n", path, strerror(errno));
            sqlite3_close(db);
            db = nullptr;
            return -1;
        }
        char mark[64];
        snprintf(mark, sizeof mark, "PRAGMA user_version = %d;", version);
        /* A step another process has run meanwhile is left out. */
        int r = database_run_versioned(path, step, mark, version - 1);
        free(step);
        if (r < 0) return -1;
    }
    if (from < to && !database_exec("PRAGMA foreign_keys = ON")) {
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    return 0;
}

static int database_open_file(Database *database, const char *path, FILE *notices)
{
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        return database_fail(path, sqlite3_errmsg(db));
    if (sqlite3_db_readonly(db, "main") == 1) return database_fail(path, "the file is read-only");
    database_wait_ms(database, DATABASE_START_BUSY_MS);

    long long app_id = 0, version = 0, tables = 0;
    if (!database_read_marks(&app_id, &version, &tables))
        return database_fail(path, sqlite3_errmsg(db));

    int newest = newest_schema_version();
    if (app_id == 0 && version == 0 && tables == 0) {
        int created = database_create(path, newest, notices);
        if (created <= 0) return created;
        /* Another process made the schema first: read what it left. */
        if (!database_read_marks(&app_id, &version, &tables))
            return database_fail(path, sqlite3_errmsg(db));
    }
    if (app_id != FORUM_APPLICATION_ID) {
        fprintf(stderr,
                "Cannot use database '%s': it holds another program's data, not the forum's\n",
                path);
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    if (version < 1 || version > newest) {
        char note[PATH_MAX + 32] = "";
        if (version > newest) missing_upgrades_note(note, sizeof note);
        fprintf(stderr,
                "Cannot use database '%s': it holds forum schema version %lld, and this forum "
                "knows versions 1 to %d%s\n",
                path, version, newest, note);
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    if (database_configure(path) < 0) return -1;
    return database_upgrade((int)version, newest);
}

int database_open(Database *database, const char *path, FILE *notices)
{
    database->path = path;
    /* A process ended while a deletion's log waited leaves it to the next
    ** one, so each start empties the log once too. */
    database->scrub_pending = true;
    int r = path ? database_open_file(database, path, notices) : database_open_memory(notices);
    if (r < 0) return -1;
    /* Deleted posts are overwritten, not only unlinked, wherever SQLite
    ** frees their bytes, in the database file as well. */
    if (sqlite3_exec(db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fprintf(stderr, "Cannot open database: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    return 0;
}

void database_serve(Database *database)
{
    database_wait_ms(database, DATABASE_BUSY_MS);
}

/* The statement a failure message names: its text on one line (each run
** of white space one space), cut after SQL_SHOWN bytes, between two UTF-8
** characters, with "..." so that the line stays readable; the database's
** reason follows it. */
enum { SQL_SHOWN = 72 };

static bool sql_blank(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

static void report_failure(const char *sql)
{
    char shown[SQL_SHOWN + sizeof "..."];
    int n = 0;
    const char *c = sql ? sql : "";
    while (*c && n < SQL_SHOWN) {
        if (!sql_blank(*c)) {
            shown[n++] = *c++;
            continue;
        }
        while (sql_blank(*c)) c++;
        if (n > 0 && *c) shown[n++] = ' ';
    }
    while (sql_blank(*c)) c++;
    if (*c) {
        for (; n > 0 && ((unsigned char)*c & 0xC0) == 0x80; n--) c--;
        memcpy(shown + n, "...", 3);
        n += 3;
    }
    fprintf(stderr, "Failed to run \"%.*s\": %s\n", n, shown, sqlite3_errmsg(db));
}

bool database_exec(const char *sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    report_failure(sql);
    return false;
}

/* Whether a step's result is a failure to report: not a row, not done,
** and not the outcome the caller expects (its extended code). */
static bool step_failed(int code, int expected)
{
    if (code == SQLITE_ROW || code == SQLITE_DONE) return false;
    return expected == SQLITE_OK || sqlite3_extended_errcode(db) != expected;
}

int database_step_expecting(sqlite3_stmt *stmt, int expected)
{
    int code = sqlite3_step(stmt);
    if (step_failed(code, expected)) report_failure(sqlite3_sql(stmt));
    return code;
}

int database_step(sqlite3_stmt *stmt)
{
    return database_step_expecting(stmt, SQLITE_OK);
}

int database_step_now(Database *database, sqlite3_stmt *stmt)
{
    if (database) database_wait_ms(database, 0);
    int code = sqlite3_step(stmt);
    if (database) database_wait_ms(database, DATABASE_BUSY_MS);
    if (code != SQLITE_BUSY && step_failed(code, SQLITE_OK)) report_failure(sqlite3_sql(stmt));
    return code;
}

int database_run_expecting(int prepared, sqlite3_stmt **stmt, int expected)
{
    int code = prepared == SQLITE_OK ? database_step_expecting(*stmt, expected) : prepared;
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
    return code;
}

int database_run(int prepared, sqlite3_stmt **stmt)
{
    return database_run_expecting(prepared, stmt, SQLITE_OK);
}

int database_change_rows(int prepared, sqlite3_stmt **stmt)
{
    return database_run(prepared, stmt) == SQLITE_DONE ? sqlite3_changes(db) : -1;
}

bool database_busy(int code)
{
    return (code & 0xFF) == SQLITE_BUSY;
}

Outcome database_outcome(int code)
{
    return database_busy(code) ? OUTCOME_BUSY : OUTCOME_FAILED;
}

bool database_end_transaction(bool commit)
{
    if (commit && database_exec("COMMIT")) return true;
    if (!sqlite3_get_autocommit(db)) database_exec("ROLLBACK");
    return false;
}
