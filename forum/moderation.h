/*
** Moderation beside the edits and deletions of posts.cpp: members'
** reports of posts, and what moderators and admins do to threads and
** accounts (dismiss a report, pin, unpin, lock and unlock a thread,
** suspend and reinstate an account, grant and take back the moderator
** right); and the moderators' log, which posts.cpp writes to as well.
** Works on the database connection db and knows nothing of HTTP: it
** answers a domain outcome (outcome.h) and what was acted on.
**
** Who may do what (a suspended account may do nothing at all):
**   report             a member, of a post that is not their own
**   dismiss, pin, unpin, lock, unlock    a moderator
**   suspend, reinstate a moderator, of an account that is not their own, not
**                      a moderator's and not an admin's; an admin also of a
**                      moderator's; nobody of an admin's
**   grant, revoke      an admin, of an account that is not an admin's
** The actor's right is checked before the target is looked up, so one
** without it learns nothing of the target (403 either way).
**
** Each request is one transaction, checks included. Asking for what
** already holds (a second open report of the same post by the same
** member, pinning a pinned thread, suspending a suspended account)
** succeeds and changes nothing; only changes are logged, under the name
** the request carries. Which form field asks for which action, and its
** log name, is the routes' table of actions (routes.h).
*/
#ifndef FORUM_MODERATION_H
#define FORUM_MODERATION_H

#include "forum/outcome.h"
#include "src/basic.h"

struct Database;

enum ModAction {
    MOD_REPORT_THREAD,
    MOD_REPORT_REPLY,
    MOD_DISMISS,
    MOD_PIN,
    MOD_UNPIN,
    MOD_LOCK,
    MOD_UNLOCK,
    MOD_SUSPEND,
    MOD_REINSTATE,
    MOD_GRANT,
    MOD_REVOKE,
};

struct ModRequest {
    ModAction action;
    int target;         /* the thread, reply, report or account, 1 or more */
    HTTP_String reason; /* a report's, validated by the caller */
    const char *log;    /* the change's name in the moderators' log (one of schema.sql's);
                           null for a report, which is not logged */
};

struct ModResult {
    Outcome outcome;
    bool changed;      /* OUTCOME_OK: false when it already held */
    int thread, reply; /* the post reported, or the thread pinned or locked (reply 0) */
    int member;        /* the account suspended, reinstated, granted or revoked */
};

/* Carries out the request for the account actor, whose standing (and the
** target's) is read as the database record's accounts_init found. */
ModResult moderation_apply(const Database *database, int actor, const ModRequest *request);

/* Both inside the transaction of a change of posts.cpp. */

/* Closes, as acted on by actor, the open reports of a reply (reply > 0),
** of a thread's opening post (reply 0), or of a thread and every reply in
** it (reply < 0). False when the database failed. */
bool moderation_close_reports(int actor, int thread, int reply);

/* Writes one line of the moderators' log (see schema.sql for the
** actions); reply and member 0 for none. False when the database failed. */
bool moderation_log(int actor, const char *action, int thread, int reply, int member);

#endif
