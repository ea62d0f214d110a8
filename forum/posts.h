/*
** Every write to threads and replies, and what members may do to posts
** after posting them and moderators to everyone's: new threads and
** replies, edits, deletions, suspending and reinstating accounts. Works on
** the database connection db and knows nothing of HTTP: it answers with a
** domain outcome and the post to show next, which the form routes turn
** into a status and an address.
**
** Every change of an existing post or account runs in one SQL
** transaction, the permission checks included, so a change is made whole
** or not at all. A deleted reply keeps its row (so later replies keep
** their page and anchor); a deleted thread and its replies are removed.
** After a deletion the write-ahead log of a database file is emptied, or,
** while another process reads the file, as soon as it can be.
*/
#ifndef FORUM_POSTS_H
#define FORUM_POSTS_H

#include <sqlite3.h>

#include "src/basic.h"

/* Replies a thread page shows, and threads a list page shows; also what
** places a reply on its thread's page. The pages read it as $page_size. */
enum { POSTS_PER_PAGE = 20 };

enum PostOutcome {
    POST_OK,
    POST_FORBIDDEN, /* the actor may not: suspended, or not theirs to change */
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

enum PostAction {
    POST_EDIT_THREAD,
    POST_EDIT_REPLY,
    POST_DELETE_THREAD,
    POST_DELETE_REPLY,
    POST_SUSPEND_USER,
    POST_UNSUSPEND_USER,
    POST_ACTION_COUNT,
};

/* The form field that asks for each action, its value the target's id:
** "edit_thread", "edit_reply", "delete_thread", "delete_reply",
** "suspend_user", "unsuspend_user". */
extern const char *const post_action_fields[POST_ACTION_COUNT];

struct PostChange {
    PostAction action;
    int target;          /* the thread, reply or account, 1 or more */
    HTTP_String title;   /* the new title, for POST_EDIT_THREAD */
    HTTP_String content; /* the new text, for both edits */
};

/* A new thread (thread < 0) or a reply to thread by author, whose fields
** the caller has validated. Not found: the thread to reply to; forbidden:
** the author is suspended or gone. */
PostResult posts_create(int author, int thread, HTTP_String title, HTTP_String content);

/* Makes the change for the account actor if it may; nothing changes
** unless the outcome is POST_OK. Only moderators suspend and reinstate;
** posts are changed by their author or a moderator. The caller validates
** title and content first. */
PostResult posts_change(int actor, const PostChange *change);

/* Empties the write-ahead log of a database file where a deletion could
** not: another process's read held it then (or this process had not yet
** started: the first call after start empties the log once). Never waits
** for a lock; does nothing once the log has been emptied since the last
** deletion. The request loop calls it after each request, so the deleted
** text leaves the file with the first request after the other process
** lets go. Returns whether a deletion's log is still waiting. */
bool posts_retry_scrub(void);

/* Whether an account of the given standing (ACCOUNT_* bits) may change a
** post by author: its own, or any post for a moderator. The one rule the
** post routes apply and the pages ask through SQL. */
bool posts_may_change(int actor, int standing, int author);

/* Registers on the connection the SQL function may_change(author, viewer,
** viewer_is_moderator), posts_may_change for the pages' queries (null
** viewer: a visitor, who may change nothing). */
int posts_register_sql(sqlite3 *conn);

#endif
