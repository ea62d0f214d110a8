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
#include "src/basic.h"

enum {
    RESET_VALID_SECONDS = 3600,
    RESET_PER_HOUR = 3,
};

/* Queues a reset for the address as typed: 0 (also for a text that is no
** mailbox, which is not queued: no account could be sent to there), -503
** when the database is busy, -500 when it fails. */
int reset_request(HTTP_String address);

/* Whether text is an open reset token: 1 yes, 0 no, -500 for a database
** failure. Writes nothing. */
int reset_token_open(HTTP_String text);

/* Ends the open reset token text and gives its account's id; -410 when
** text is no open token, -503 busy, -500 failure. *token_id names the row
** for reset_token_reopen. */
int reset_token_use(HTTP_String text, long long *token_id);

/* Opens a token used by reset_token_use again, when what it was used for
** failed before anything changed. */
void reset_token_reopen(long long token_id);

/* ---- At send time ---------------------------------------------------- */

/* Makes the link of a reset request for typed (see above): LINK_NO_ACCOUNT
** when no account has it, LINK_LIMIT past RESET_PER_HOUR. */
LinkPrepared reset_prepare(HTTP_String typed, MailLink *link);

#endif
