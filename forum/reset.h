/*
** Password reset by e-mail, on a database file.
**
** Asking (reset_request) only queues the address as typed: an Outbox row
** of kind 'reset'. The forum does the same work whether or not an account
** has the address, so neither the answer nor its time tells. The
** --send-mail run resolves the row (reset_prepare, which makes the link
** as links.h says): the account whose reset address (Users.reset_email,
** else email) it is, ASCII case aside, and not departed; at most
** RESET_PER_HOUR links per account in an hour, counted from its
** MailTokens rows; a fresh token whose hash is stored (tokens.h) and
** which ends the account's older open ones. The token itself lives only
** in the message handed to sendmail: no row ever holds it in the clear.
**
** Following the link changes nothing (reset_token_open only looks);
** setting the new password uses the token (reset_token_use), once. A
** token is open for RESET_VALID_SECONDS after it was made, until used, a
** newer one is made, or the password changes (accounts_set_password).
*/
#ifndef FORUM_RESET_H
#define FORUM_RESET_H

#include "forum/links.h"
#include "forum/outcome.h"
#include "src/basic.h"

enum {
    RESET_VALID_SECONDS = 3600,
    RESET_PER_HOUR = 3,
};

/* Queues a reset for the address as typed: OUTCOME_OK (also for a text
** that is no mailbox, which is not queued: no account could be sent to
** there), BUSY when the database is busy, FAILED when it fails. */
Outcome reset_request(HTTP_String address);

/* Whether text is an open reset token: OUTCOME_OK yes, GONE no, FAILED
** for a database failure. Writes nothing. */
Outcome reset_token_open(HTTP_String text);

/* Ends the open reset token text and gives its account's id in *user_id:
** OUTCOME_OK; GONE when text is no open token; BUSY; FAILED. *token_id
** names the row for reset_token_reopen. */
Outcome reset_token_use(HTTP_String text, long long *token_id, int *user_id);

/* Opens a token used by reset_token_use again, when what it was used for
** failed before anything changed. */
void reset_token_reopen(long long token_id);

/* ---- At send time ---------------------------------------------------- */

/* Makes the link of a reset request for typed (see above): LINK_NO_ACCOUNT
** when no account has it, LINK_LIMIT past RESET_PER_HOUR. */
LinkPrepared reset_prepare(HTTP_String typed, MailLink *link);

#endif
