/*
** The operator's errands on accounts (see operator.h).
*/
#include "forum/operator.h"

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <sodium.h>

#include "forum/accounts.h"
#include "forum/database.h"
#include "forum/names.h"
#include "forum/sqlite3utils.h"
#include "forum/text.h"
#include "src/basic.h"

/* One line of in, its newline dropped, into line (cap bytes with room for
** a NUL): its length; -1 at the end of input before any line, -2 for a
** line longer than cap - 2 bytes (the rest of it is read and dropped). */
static int read_line(FILE *in, char *line, int cap)
{
    bool echo_off = false;
    struct termios saved;
    if (isatty(fileno(in)) && tcgetattr(fileno(in), &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        echo_off = tcsetattr(fileno(in), TCSAFLUSH, &quiet) == 0;
        fputs("New password: ", stderr);
    }
    int len = -1;
    if (fgets(line, cap, in)) {
        len = (int)strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        else if (len == cap - 1) {
            len = -2;
            int c;
            while ((c = fgetc(in)) != EOF && c != '\n') {
            }
        }
    }
    if (echo_off) {
        tcsetattr(fileno(in), TCSAFLUSH, &saved);
        fputs("\n", stderr);
    }
    return len;
}

/* The member named name (NFC, case aside as names are unique), into *id,
** with the name as the account has it in stored (cap bytes, so that the
** errand names the account, not what was typed): OUTCOME_OK; NOT_FOUND
** for none; GONE for one who left; FAILED. */
static Outcome member_named(const char *name, int *id, char *stored, int cap)
{
    char nfc[TEXT_NAME_MAX * 4 * 3];
    int n = names_nfc(HTTP_String{name, (int)strlen(name)}, nfc, (int)sizeof nfc);
    if (n < 0) return OUTCOME_NOT_FOUND;
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3utils_prepare(db, &stmt,
                                    "SELECT id, departed, username FROM Users WHERE username = ?",
                                    HTTP_String{nfc, n});
    if (code == SQLITE_OK) code = database_step(stmt);
    Outcome found = code == SQLITE_DONE ? OUTCOME_NOT_FOUND : OUTCOME_FAILED;
    if (code == SQLITE_ROW) {
        found = sqlite3_column_type(stmt, 1) == SQLITE_NULL ? OUTCOME_OK : OUTCOME_GONE;
        *id = sqlite3_column_int(stmt, 0);
        const char *username = (const char *)sqlite3_column_text(stmt, 2);
        snprintf(stored, (size_t)cap, "%s", username ? username : name);
    }
    sqlite3_finalize(stmt);
    return found;
}

static int refuse(const char *why, const char *name)
{
    fprintf(stderr, "forum: %s%s%s\n", why, name ? " " : "", name ? name : "");
    return 2;
}

int operator_set_password(const ForumOptions *opts, SessionStore *sessions, FILE *in)
{
    char name[TEXT_NAME_MAX * 4 * 3];
    int id = 0;
    Outcome found = member_named(opts->set_password_name, &id, name, (int)sizeof name);
    if (found == OUTCOME_NOT_FOUND) return refuse("no account is named", opts->set_password_name);
    if (found == OUTCOME_GONE) return refuse("this member has left the forum:", name);
    if (found != OUTCOME_OK) return refuse("cannot read the accounts:", sqlite3_errmsg(db));

    char line[TEXT_PASS_MAX + 2];
    int len = read_line(in, line, (int)sizeof line);
    HTTP_String pass = {line, len};
    int status = 0;
    if (len == -1) status = refuse("no password on standard input", nullptr);
    else if (len < 0 || !valid_pass(pass)) {
        char rule[64];
        snprintf(rule, sizeof rule, "the password must have %d to %d bytes", (int)TEXT_PASS_MIN,
                 (int)TEXT_PASS_MAX);
        status = refuse(rule, nullptr);
    } else {
        Outcome set = accounts_set_password(id, pass);
        if (set == OUTCOME_BUSY) status = refuse("the database is busy; try again", nullptr);
        else if (set != OUTCOME_OK)
            status = refuse("cannot store the password:", sqlite3_errmsg(db));
        else if (!session_store_remove_user(sessions, id))
            status = refuse("the password is set, but its sessions could not be ended:",
                            sqlite3_errmsg(db));
    }
    sodium_memzero(line, sizeof line);
    if (status == 0 && !opts->quiet)
        printf("forum: the password of %s is set and its sessions have ended\n", name);
    return status;
}
