/*
** Links the forum sends by e-mail, made when the --send-mail run sends
** them: a password reset (reset.h) and the confirmation of a new address
** (settings.h). Their Outbox rows hold no token. At send time one write
** transaction finds the account the link is for (by the caller's query),
** ends the account's older open tokens of that purpose, and stores the
** hash of a fresh token (tokens.h); the token itself lives only in the
** message handed to sendmail. A message that did not leave takes its
** token back (link_take_back), so that it neither opens anything nor
** counts against a limit.
*/
#ifndef FORUM_LINKS_H
#define FORUM_LINKS_H

#include "forum/tokens.h"
#include "forum/variadic.h"

enum {
    LINK_ADDRESS_MAX = 254,
    LINK_NAME_MAX = 512,
};

enum LinkPrepared {
    LINK_READY,       /* a token was made: send the link */
    LINK_NO_ACCOUNT,  /* no account the link is for now: nothing to send */
    LINK_LIMIT,       /* the account had its links of the hour: nothing to send */
    LINK_BAD_ADDRESS, /* the account's address is no mailbox the forum sends to */
    LINK_BUSY,        /* try again later */
    LINK_FAILED,
};

struct MailLink {
    long long token_id;                 /* its MailTokens row */
    char address[LINK_ADDRESS_MAX + 1]; /* where it goes, NUL-terminated */
    char name[LINK_NAME_MAX + 1];       /* the account's name, NUL-terminated */
    MailToken token;
};

/* Makes a link of purpose (MailTokens.purpose) in one BEGIN IMMEDIATE
** transaction. account_sql, with args bound, yields the account the link
** is for as its first row, in the columns id, the address to send to and
** the name, or no row when there is none. With per_hour > 0 an account
** that was made that many links of the purpose in the last hour gets
** none. The token is cleared from link unless the result is LINK_READY. */
LinkPrepared link_prepare_impl(MailLink *link, const char *purpose, int per_hour,
                               const char *account_sql, VArgs args);

#define link_prepare(link, purpose, per_hour, account_sql, ...)                                    \
    link_prepare_impl((link), (purpose), (per_hour), (account_sql), VARGS(__VA_ARGS__))

/* Ends the account's open tokens of purpose, or all of them when purpose
** is null: SQLITE_DONE or the failing step's code. */
int link_end_open(int user_id, const char *purpose);

/* Takes back the token of a link whose message did not leave. */
void link_take_back(const MailLink *link);

#endif
