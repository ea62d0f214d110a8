/*
** The outbox (see mail.h).
*/
#include "forum/mail.h"

#include <string.h>

#include "forum/database.h"
#include "forum/options.h"
#include "forum/sqlite3utils.h"

/* Inserts one Outbox row of kind; user_id 0 stores NULL. */
static Outcome queue_row(HTTP_String address, HTTP_String subject, HTTP_String body,
                         HTTP_String kind, int user_id)
{
    // This runs before any SQL is prepared, so a refused address never reaches the database.
    if (!options_mailbox_ok(address.ptr, address.len)) return OUTCOME_INVALID;
    sqlite3_stmt *stmt = nullptr;
    // strftime yields text, so the cast makes created an integer count of Unix seconds.
    int code = sqlite3utils_prepare(
        db, &stmt,
        "INSERT INTO Outbox (address, subject, body, created, kind, user_id)"
        " VALUES (?, ?, ?, CAST(strftime('%s', 'now') AS INTEGER), ?, nullif(?, 0))",
        address, subject, body, kind, user_id);
    if (code == SQLITE_OK) code = database_step(stmt);
    // This is also reached when no statement was made: stmt is then still null, and finalizing
    // null does nothing.
    sqlite3_finalize(stmt);
    // An INSERT without RETURNING yields no row, so SQLITE_DONE is its only success; a failed
    // prepare's code is mapped here too.
    return code == SQLITE_DONE ? OUTCOME_OK : database_outcome(code);
}

Outcome mail_queue(HTTP_String address, HTTP_String subject, HTTP_String body)
{
    return queue_row(address, subject, body, HTTP_STR("message"), 0);
}

Outcome mail_queue_link(const char *kind, HTTP_String address, int user_id)
{
    // kind must be NUL-terminated, since strlen measures it.
    return queue_row(address, HTTP_String{}, HTTP_String{}, HTTP_String{kind, (int)strlen(kind)},
                     user_id);
}
