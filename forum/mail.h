/*
** The forum's outgoing mail. The serving process never talks to a mail
** server: a message is a row of the Outbox table, written in the same
** transaction as whatever it tells of, and a separate run of the program
** (--send-mail) hands the rows that wait to the system's sendmail.
**
** Messages are plain UTF-8 text to one address; the address has passed
** options_mailbox_ok before it is queued (a sign-up address that does not
** is never written to).
*/
#ifndef FORUM_MAIL_H
#define FORUM_MAIL_H

#include "forum/outcome.h"
#include "src/basic.h"

/* Queues a message to address: OUTCOME_OK, BUSY or FAILED as the database
** answers; INVALID when address is no mailbox the forum sends to. Only
** with --database: the in-memory forum has no outbox that a sending run
** could read, and callers do not queue there. */
Outcome mail_queue(HTTP_String address, HTTP_String subject, HTTP_String body);

/* Queues a row of kind ('reset' or 'address') whose message, with its
** link, the sending run makes when it sends it (links.h): no subject, no
** body, no token; user_id the account it is for, or 0 for none (NULL).
** The same results as mail_queue. */
Outcome mail_queue_link(const char *kind, HTTP_String address, int user_id);

#endif
