/*
** What the modules that change posts and accounts (posts, moderation)
** answer: a domain outcome and the post to show next, never an HTTP
** status; the form routes make the status and the address from them.
*/
#ifndef FORUM_OUTCOME_H
#define FORUM_OUTCOME_H

enum PostOutcome {
    POST_OK,
    POST_FORBIDDEN, /* the actor may not: suspended, not theirs to change, a locked thread */
    POST_NOT_FOUND, /* no such thread, reply or account (a deleted reply counts as none) */
    POST_BUSY,      /* another process held the database past the busy timeout; nothing
                       changed, and the same request may succeed in a moment */
    POST_FAILED,    /* the database failed; nothing changed */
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
    PostOutcome outcome;
    PostPlace place; /* for POST_OK */
};

#endif
