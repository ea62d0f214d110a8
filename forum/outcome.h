/*
** What the modules that read and change the forum's data (accounts,
** settings, reset, mail, news, posts, moderation, the operator's errand)
** answer: one domain outcome, never an HTTP status, and for a post the
** place to show next. The form routes turn an outcome into a status and an
** address in one place (routes.cpp); a failing SQLite result becomes an
** outcome in one place too (database_outcome, database.h).
**
** Invariant: unless the outcome is OUTCOME_OK, nothing was changed (a
** module that cannot undo a step says so where it declares the call).
*/
#ifndef FORUM_OUTCOME_H
#define FORUM_OUTCOME_H

enum Outcome {
    OUTCOME_OK,
    OUTCOME_FORBIDDEN,   /* the actor may not: suspended or gone, not theirs to change, a locked
                            thread, a wrong current password */
    OUTCOME_NOT_FOUND,   /* no such thread, reply, account or link (a deleted reply counts as
                            none) */
    OUTCOME_NAME_TAKEN,  /* another account has the name, or one that looks like it */
    OUTCOME_EMAIL_TAKEN, /* another account has the e-mail address (ASCII case aside) */
    OUTCOME_GONE,        /* there was one, but no more: a link used or expired, a member who
                            left */
    OUTCOME_INVALID,     /* the request asks for what cannot be: an address that is no mailbox */
    OUTCOME_BUSY,        /* another process held the database past the busy timeout; nothing
                            changed, and the same request may succeed in a moment */
    OUTCOME_FAILED,      /* the database (or the hashing) failed; nothing changed */
};

/* Where a post is shown: a reply at its anchor on the page of its thread
** that holds it; a thread on its first page (reply 0); the list of newest
** threads (thread 0). */
struct PostPlace {
    int thread;
    int reply;
    int page;
};

struct PostResult {
    Outcome outcome;
    PostPlace place; /* for OUTCOME_OK */
};

#endif
