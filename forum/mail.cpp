/*
** The outbox (see mail.h).
*/
#include "forum/mail.h"

#include "forum/database.h"
#include "forum/options.h"
#include "forum/sqlite3utils.h"

int mail_queue(HTTP_String address, HTTP_String subject, HTTP_String body)
{
    if (!options_mailbox_ok(address.ptr, address.len)) return -400;
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3utils_prepare(db, &stmt,
                                    "INSERT INTO Outbox (address, subject, body, created)"
                                    " VALUES (?, ?, ?, CAST(strftime('%s', 'now') AS INTEGER))",
                                    address, subject, body);
    if (code == SQLITE_OK) code = database_step(stmt);
    sqlite3_finalize(stmt);
    if (code == SQLITE_DONE) return 0;
    return database_busy(code) ? -503 : -500;
}
