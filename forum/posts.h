/*
** What members may do to posts after posting them, and what moderators may
** do to everyone's: edit and delete threads and replies, suspend and
** reinstate accounts. Works on the database connection `db` and knows
** nothing of HTTP requests: the post route parses the form, this module
** checks who may do what, makes the change and names the page to show
** next.
**
** Every change runs in one SQL transaction, the permission checks
** included, so a change is made whole or not at all.
*/
#ifndef FORUM_MODERATION_H
#define FORUM_MODERATION_H

#include "src/basic.h"

enum ModerationAction {
    MODERATION_EDIT_THREAD,
    MODERATION_EDIT_REPLY,
    MODERATION_DELETE_THREAD,
    MODERATION_DELETE_REPLY,
    MODERATION_SUSPEND_USER,
    MODERATION_UNSUSPEND_USER,
    MODERATION_ACTION_COUNT,
};

/* The form field that asks for each action, its value the target's id:
** "edit_thread", "edit_reply", "delete_thread", "delete_reply",
** "suspend_user", "unsuspend_user". */
extern const char *const moderation_fields[MODERATION_ACTION_COUNT];

/* Replies a thread page shows, which also places a reply on its page. */
enum { MODERATION_REPLIES_PER_PAGE = 20 };

/* Bits of an account's standing. */
enum { ACCOUNT_MODERATOR = 1, ACCOUNT_SUSPENDED = 2 };

/* The ACCOUNT_* bits of the account, -404 when there is no such account,
** -500 when the database fails. */
int moderation_standing(int user_id);

struct ModerationChange {
    ModerationAction action;
    int target;          /* the thread, reply or account, 1 or more */
    HTTP_String title;   /* the new title, for MODERATION_EDIT_THREAD */
    HTTP_String content; /* the new text, for both edits */
};

/* Makes the change for the account actor if it may. Returns the status to
** answer: 303 with the page to show next written, NUL-terminated, into
** location (at most cap bytes); 403 when the actor may not (suspended, or
** neither the post's author nor a moderator; only moderators suspend);
** 404 when the target does not exist (a deleted reply counts as none);
** 500 when the database fails. Nothing changes unless the result is 303.
** The caller validates title and content first. */
int moderation_apply(int actor, const ModerationChange *change, char *location, int cap);

#endif
