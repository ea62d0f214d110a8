/*
** Address changes, their confirmation links and leaving (see settings.h).
*/
#include "forum/settings.h"

#include <stdio.h>
#include <string.h>

#include "forum/database.h"
#include "forum/links.h"
#include "forum/mail.h"
#include "forum/options.h"
#include "forum/sqlite3utils.h"
#include "forum/text.h"
#include "forum/tokens.h"

// Takes the write lock at once, before anything is read, so no other connection can change the
// rows between read_member or find_token and the update that relies on them. On false no
// transaction was opened: callers turn *code into an outcome and return without calling finish.
static bool begin_immediate(int *code)
{
    sqlite3_stmt *stmt = nullptr;
    *code = database_run(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &stmt, nullptr), &stmt);
    return *code == SQLITE_DONE;
}

/* Ends the transaction: commits when the outcome is OUTCOME_OK. */
static Outcome finish(Outcome outcome)
{
    bool committed = database_end_transaction(outcome == OUTCOME_OK);
    // A failed commit must not pass for success. Any other outcome is returned as it came, so the
    // caller learns why the work was rolled back.
    if (outcome == OUTCOME_OK && !committed) return OUTCOME_FAILED;
    return outcome;
}

/* A member's name, address and the address resets go to, copied out. */
struct MemberMail {
    char name[(int)TEXT_NAME_MAX * 4 + 1];
    char email[(int)TEXT_EMAIL_MAX + 1];
    char reset[(int)TEXT_EMAIL_MAX + 1]; /* reset_email, or email when NULL */
    bool reset_kept;                     /* reset_email is set */
};

// Copies the text out because SQLite's pointer dies with the statement. NULL, or a value that does
// not fit with its NUL, becomes the empty string, never a cut one: with cap 5, four bytes are
// copied and five give "".
static void copy_column(sqlite3_stmt *stmt, int col, char *out, int cap)
{
    const unsigned char *text = sqlite3_column_text(stmt, col);
    // Asked after sqlite3_column_text, so the count is of the UTF-8 text just fetched.
    int n = sqlite3_column_bytes(stmt, col);
    if (!text || n >= cap) n = 0;
    if (n > 0) memcpy(out, text, (size_t)n);
    out[n] = '\0';
}

/* 1 found, 0 no such member (or one who left), or a step's failing code
** negated. */
static int read_member(int user_id, MemberMail *m)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3utils_prepare(db, &stmt,
                             "SELECT username, email, coalesce(reset_email, email),"
                             " reset_email IS NOT NULL FROM Users"
                             " WHERE id = ? AND departed IS NULL",
                             user_id) != SQLITE_OK)
        return -SQLITE_ERROR;
    int code = database_step(stmt);
    if (code == SQLITE_ROW) {
        copy_column(stmt, 0, m->name, (int)sizeof m->name);
        copy_column(stmt, 1, m->email, (int)sizeof m->email);
        copy_column(stmt, 2, m->reset, (int)sizeof m->reset);
        m->reset_kept = sqlite3_column_int(stmt, 3) != 0;
    }
    sqlite3_finalize(stmt);
    // Negating keeps SQLite's positive codes apart from 1 and 0: SQLITE_BUSY (5) comes back as -5,
    // and the caller hands 5 to database_outcome.
    return code == SQLITE_ROW ? 1 : code == SQLITE_DONE ? 0 : -code;
}

// A view, not a copy: s must outlive its use. This matters in store_address, since the statement
// helper binds strings as SQLITE_STATIC.
static HTTP_String str_of(const char *s)
{
    return HTTP_String{s, (int)strlen(s)};
}

/* Queues one message; an address the forum does not send to is skipped. */
static Outcome queue(const char *address, const char *subject, const char *body)
{
    if (address[0] == '\0') return OUTCOME_OK;
    Outcome queued = mail_queue(str_of(address), str_of(subject), str_of(body));
    // An address refused as invalid counts as done; otherwise finish would undo a whole address
    // change over a message that cannot be sent.
    return queued == OUTCOME_INVALID ? OUTCOME_OK : queued;
}

static bool same_address(const char *a, HTTP_String b)
{
    return (int)strlen(a) == b.len && sqlite3_strnicmp(a, b.ptr, b.len) == 0;
}

/* Ends the account's open links: its address confirmations only, or all
** of them. */
static int end_tokens(int user_id, bool address_only)
{
    return link_end_open(user_id, address_only ? "address" : nullptr);
}

/* Tells the address before the change that it changed. */
static Outcome tell_old_address(const MemberMail *m)
{
    char body[1024];
    snprintf(body, sizeof body,
             "Hello %s,\n\n"
             "the e-mail address of your account on the forum was changed, and this one is no\n"
             "longer the account's. Password resets keep coming here until the new address is\n"
             "confirmed. If you did not change it, reset your password from the log-in page now\n"
             "or write to the forum's operator.\n",
             m->name);
    // m was read before store_address ran, so m->email is still the old address.
    return queue(m->email, "Your e-mail address was changed", body);
}

/* Sets the address; the address resets go to stays, unless it is the new
** one. */
static Outcome store_address(int user_id, const MemberMail *m, HTTP_String email)
{
    sqlite3_stmt *stmt = nullptr;
    int code = database_run_expecting(
        sqlite3utils_prepare(db, &stmt,
                             "UPDATE Users SET email = ?1, reset_email = CASE WHEN"
                             " lower(?2) = lower(?1) THEN NULL ELSE ?2 END WHERE id = ?3",
                             email, str_of(m->reset), user_id),
        &stmt, SQLITE_CONSTRAINT_UNIQUE);
    if (code == SQLITE_DONE) return OUTCOME_OK;
    if (sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE) return OUTCOME_EMAIL_TAKEN;
    return database_outcome(code);
}

// Runs inside the caller's transaction, which any outcome but OUTCOME_OK rolls back, queued
// messages in the database included. *how is set step by step on the way, so it means something
// only with OUTCOME_OK.
static Outcome change_email(int user_id, HTTP_String email, SettingsMail mail, EmailChange *how)
{
    MemberMail m;
    int found = read_member(user_id, &m);
    if (found <= 0) return found == 0 ? OUTCOME_FORBIDDEN : database_outcome(-found);
    bool current = same_address(m.email, email);
    *how = EMAIL_UNCHANGED;
    // The same address with reset_email still kept goes on: nothing is stored and nobody is told,
    // but the open links end and a new one is queued.
    if (current && !m.reset_kept) return OUTCOME_OK;
    if (!current) {
        Outcome stored = store_address(user_id, &m, email);
        if (stored != OUTCOME_OK) return stored;
    }
    // Done even when no new link follows. After a change from b to c and back to b, an old link to
    // b would match the account's address again if it were still open.
    int code = end_tokens(user_id, true);
    if (code != SQLITE_DONE) return database_outcome(code);
    if (mail.queue && !current) {
        Outcome told = tell_old_address(&m);
        if (told != OUTCOME_OK) return told;
    }
    *how = EMAIL_CONFIRMED;
    // m.reset is the value store_address compared with, so after a change back to it reset_email
    // is already NULL.
    if (same_address(m.reset, email)) return OUTCOME_OK;
    /* An address that passes sign-up's rule but is no mailbox the forum
    ** sends to can never receive its link. */
    *how = EMAIL_UNCONFIRMED;
    if (!mail.queue || mail.link_url.len == 0 || !options_mailbox_ok(email.ptr, email.len))
        return OUTCOME_OK;
    /* The link is made when the row is sent (settings_link_prepare). */
    *how = EMAIL_LINK_SENT;
    return mail_queue_link("address", email, user_id);
}

Outcome settings_change_email(int user_id, HTTP_String email, SettingsMail mail, EmailChange *how)
{
    int code;
    if (!begin_immediate(&code)) return database_outcome(code);
    return finish(change_email(user_id, email, mail, how));
}

LinkPrepared settings_link_prepare(int user_id, HTTP_String address, MailLink *link)
{
    // The account is checked anew when the message is sent: if the member went from b to c in the
    // meantime, the row queued for b selects nothing and the one for c still does.
    return link_prepare(link, "address", 0,
                        "SELECT id, email, username FROM Users WHERE id = ?1"
                        " AND departed IS NULL AND reset_email IS NOT NULL"
                        " AND lower(email) = lower(?2)",
                        user_id, address);
}

/* The account and address of an open, unexpired token; 1, 0 or -code. */
static int find_token(const uint8_t hash[TOKEN_HASH_BYTES], int *token_id, int *user_id)
{
    sqlite3_stmt *stmt = nullptr;
    // Prepared directly because the statement helper has no bind for a blob.
    int code = sqlite3_prepare_v2(db,
                                  "SELECT id, user_id FROM MailTokens WHERE hash = ?"
                                  " AND purpose = 'address' AND ended IS NULL"
                                  " AND created >= CAST(strftime('%s', 'now') AS INTEGER) - ?",
                                  -1, &stmt, nullptr);
    if (code != SQLITE_OK) return -code;
    sqlite3_bind_blob(stmt, 1, hash, TOKEN_HASH_BYTES, SQLITE_STATIC);
    // The limit is 604800 seconds: a token created at time T is still found at T + 604800 and no
    // longer one second later.
    sqlite3_bind_int(stmt, 2, (int)SETTINGS_LINK_SECONDS);
    code = database_step(stmt);
    if (code == SQLITE_ROW) {
        *token_id = sqlite3_column_int(stmt, 0);
        *user_id = sqlite3_column_int(stmt, 1);
    }
    sqlite3_finalize(stmt);
    return code == SQLITE_ROW ? 1 : code == SQLITE_DONE ? 0 : -code;
}

// Ends the token first, then clears reset_email, both in the caller's transaction.
static Outcome confirm(const uint8_t hash[TOKEN_HASH_BYTES], int *confirmed)
{
    int token_id = 0, user_id = 0;
    int found = find_token(hash, &token_id, &user_id);
    if (found <= 0) return found == 0 ? OUTCOME_NOT_FOUND : database_outcome(-found);
    sqlite3_stmt *stmt = nullptr;
    int code = database_run(
        sqlite3utils_prepare(db, &stmt,
                             "UPDATE MailTokens SET ended = CAST(strftime('%s', 'now') AS INTEGER)"
                             " WHERE id = ?",
                             token_id),
        &stmt);
    if (code != SQLITE_DONE) return database_outcome(code);
    /* The link confirms the address it was sent to, if still the account's. */
    code = database_run(
        sqlite3utils_prepare(
            db, &stmt,
            "UPDATE Users SET reset_email = NULL WHERE id = ?1 AND departed IS NULL"
            " AND lower(email) = (SELECT lower(address) FROM MailTokens WHERE id = ?2)",
            user_id, token_id),
        &stmt);
    if (code != SQLITE_DONE) return database_outcome(code);
    // No row matched: the member left or has changed to another address since. The token is marked
    // ended by now, and settings_confirm_email commits that.
    if (sqlite3_changes(db) != 1) return OUTCOME_NOT_FOUND;
    *confirmed = user_id;
    return OUTCOME_OK;
}

Outcome settings_confirm_email(HTTP_String token, int *user_id)
{
    uint8_t hash[TOKEN_HASH_BYTES];
    // A token that cannot be hashed is turned away before the write lock is taken.
    if (!token_hash(token, hash)) return OUTCOME_NOT_FOUND;
    int code;
    if (!begin_immediate(&code)) return database_outcome(code);
    Outcome outcome = confirm(hash, user_id);
    /* A link whose address is no longer the account's is spent all the same. */
    if (outcome == OUTCOME_NOT_FOUND)
        return database_end_transaction(true) ? OUTCOME_NOT_FOUND : OUTCOME_FAILED;
    // A failure here rolls back the token's end too, so the same link can be tried again.
    return finish(outcome);
}

Outcome settings_tell_password_changed(int user_id, SettingsMail mail)
{
    if (!mail.queue) return OUTCOME_OK;
    MemberMail m;
    int found = read_member(user_id, &m);
    // A member who is gone has nobody to tell, so this is success, unlike in change_email.
    if (found <= 0) return found == 0 ? OUTCOME_OK : database_outcome(-found);
    char body[1024];
    snprintf(body, sizeof body,
             "Hello %s,\n\n"
             "the password of your account on the forum was changed, and every other session\n"
             "of the account has ended. If you did not change it, reset your password from the\n"
             "log-in page now or write to the forum's operator.\n",
             m.name);
    return queue(m.email, "Your password was changed", body);
}

static Outcome leave(int user_id)
{
    sqlite3_stmt *stmt = nullptr;
    /* '!' is no password hash: nothing ever verifies against it. */
    int code = database_run(
        sqlite3utils_prepare(db, &stmt,
                             "UPDATE Users SET departed = CAST(strftime('%s', 'now') AS INTEGER),"
                             " email = '', reset_email = NULL, password = '!', moderator = 0,"
                             " admin = 0 WHERE id = ? AND departed IS NULL",
                             user_id),
        &stmt);
    if (code != SQLITE_DONE) return database_outcome(code);
    // The departed IS NULL condition makes a second call change no row, so it ends as forbidden
    // and keeps the first departure time.
    if (sqlite3_changes(db) != 1) return OUTCOME_FORBIDDEN;
    code = end_tokens(user_id, false);
    if (code != SQLITE_DONE) return database_outcome(code);
    // Reaches only the rows of the Sessions table; sessions held in a SessionSet are not touched
    // here.
    code = database_run(
        sqlite3utils_prepare(db, &stmt, "DELETE FROM Sessions WHERE user_id = ?", user_id), &stmt);
    return code == SQLITE_DONE ? OUTCOME_OK : database_outcome(code);
}

Outcome settings_leave(int user_id)
{
    int code;
    if (!begin_immediate(&code)) return database_outcome(code);
    // If ending the links or sessions fails, the rollback restores the address, password and roles
    // as well, so no account is left half departed.
    return finish(leave(user_id));
}
