/*
** Delivering the outbox: the --send-mail errand. Each waiting Outbox row
** is handed to the system's sendmail interface as
** "sendmail -i -- ADDRESS" (an argv, never a shell; never -t, so no
** recipient ever comes from a header), the message on its standard input:
** plain UTF-8 text with From (--mail-from), To, Subject (RFC 2047 when
** not ASCII), Date (when the row was queued), a Message-ID that stays the
** same over the row's tries, MIME-Version and Content-Type text/plain;
** charset=utf-8, in 8bit, or quoted-printable for a line too long for
** 8bit. The message of a row that carries a link (a password reset,
** reset.h; a new address's confirmation, settings.h) is made when it is
** sent, with the link's token (links.h); such a row whose account no
** longer waits for it is dropped, and nothing is sent.
**
** Two runs never send one row twice: a run claims the rows it sends
** (Outbox.claim, in a BEGIN IMMEDIATE transaction) before handing any
** over, and marks each sent, waiting again (tries, next_try with a
** growing delay, error) or failed only under its own claim. A claim left
** by a run that died is taken back after OUTBOX_CLAIM_STALE_SECONDS. A
** message sendmail took but whose mark was lost to a crash may so go
** twice, an hour later at the earliest; none is lost.
*/
#ifndef FORUM_OUTBOX_H
#define FORUM_OUTBOX_H

#include "forum/options.h"

enum {
    OUTBOX_CLAIM_STALE_SECONDS = 3600,
    OUTBOX_FIRST_RETRY_SECONDS = 60,
    OUTBOX_LONGEST_RETRY_SECONDS = 6 * 3600,
    OUTBOX_MAX_TRIES = 12,         /* about a day and a half of tries */
    OUTBOX_SENDMAIL_SECONDS = 120, /* one hand-over, then sendmail is stopped */
};

#define OUTBOX_SENDMAIL "/usr/sbin/sendmail"

/* Sends what waits in the open database and returns the exit status: 0
** when every row went (or was dropped, or none waited), 1 when some
** failed (they wait for their next try, unless unusable), and says on
** standard error why each failed. Without --quiet it ends with one line
** on standard output: how many were sent, failed and dropped, and how
** many are left waiting, until when (UTC) or held by another run.
** opts->mail_from is set. */
int outbox_send(const ForumOptions *opts);

#endif
