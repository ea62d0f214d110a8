/*
** Every write to the text of threads and replies, and what members may do
** to posts after posting them and moderators to everyone's: new threads
** and replies, edits, deletions (the rest of moderation is moderation.h's).
** Works on the database connection db and knows nothing of HTTP: it
** answers with a domain outcome and the post to show next, which the form
** routes turn into a status and an address.
**
** Every change of an existing post runs in one SQL transaction, the
** permission checks included, so a change is made whole or not at all. A
** deleted reply keeps its row (so later replies keep their page and
** anchor); a deleted thread and its replies are removed, and their
** numbers are never given again. A deletion closes the open reports of
** what it deletes. A locked thread takes replies and edits from
** moderators only. A moderator's edit or deletion of another's post goes
** into the moderators' log.
** After a deletion the write-ahead log of a database file is emptied, or,
** while another process reads the file, as soon as it can be.
*/
#ifndef FORUM_POSTS_H
#define FORUM_POSTS_H

#include <sqlite3.h>

#include "forum/outcome.h"
#include "src/basic.h"

struct Database;

/* Replies a thread page shows, and threads a list page shows; also what
** places a reply on its thread's page. The forum starts with it as its page
** size (Forum.page_size), which the post functions that place a reply are
** handed and the pages read as $page_size. */
enum { POSTS_PER_PAGE = 20 };

enum PostAction {
    POST_EDIT_THREAD,
    POST_EDIT_REPLY,
    POST_DELETE_THREAD,
    POST_DELETE_REPLY,
};

struct PostChange {
    PostAction action;
    int target;          /* the thread or reply, 1 or more */
    HTTP_String title;   /* the new title, for POST_EDIT_THREAD */
    HTTP_String content; /* the new text, for both edits */
    const char *log;     /* the change's name in the moderators' log (one of schema.sql's),
                            written when a moderator changes another's post */
};

/* A new thread (thread < 0) or a reply to thread by author, whose fields
** the caller has validated, shown on its page of page_size replies. Not
** found: the thread to reply to; forbidden: the author is suspended or
** gone, or the thread is locked and the author no moderator. */
PostResult posts_create(Database *database, int page_size, int author, int thread,
                        HTTP_String title, HTTP_String content);

/* Makes the change for the account actor if it may; nothing changes
** unless the outcome is OUTCOME_OK. Posts are changed by their author or a
** moderator, those of a locked thread edited by a moderator only. The
** caller validates title and content first. A deletion empties the
** database's log (see posts_retry_scrub). */
PostResult posts_change(Database *database, int page_size, int actor, const PostChange *change);

/* Empties the write-ahead log of a database file where a deletion could
** not: another process's read held it then (or this process had not yet
** started: the first call after start empties the log once). Never waits
** for a lock; does nothing once the log has been emptied since the last
** deletion. The request loop calls it after each request, so the deleted
** text leaves the file with the first request after the other process
** lets go. Returns whether a deletion's log is still waiting. */
bool posts_retry_scrub(Database *database);

/* Where a post is shown: reply 0 the thread's first page, else the page of
** the thread (of page_size replies) that holds the reply, at its anchor. */
PostPlace posts_place_of(int page_size, int thread, int reply);

/* The same for a reply known by its number alone; thread 0 when there is
** no such reply or the lookup failed. */
PostPlace posts_place_of_reply(int page_size, int reply);

/* Whether an account of the given standing (ACCOUNT_* bits) may change a
** post by author: its own, or any post for a moderator. The one rule the
** post routes apply and the pages ask through SQL. */
bool posts_may_change(int actor, int standing, int author);

/* Registers on the connection the SQL function may_change(author, viewer,
** viewer_is_moderator), posts_may_change for the pages' queries (null
** viewer: a visitor, who may change nothing). */
int posts_register_sql(sqlite3 *conn);

#endif
