/*
** What is new for a member: how far each thread was read, the horizon
** before which everything counts as read, muted threads, and the
** notifications of replies and mentions. Works on the database connection
** db (tables ReadPositions, Mutes, Notifications and Users.read_horizon)
** and knows nothing of HTTP.
**
** Notifications are made when a post is written, inside the transaction
** that writes it (news_post_written), so a post and what it notifies are
** stored together or not at all; the pages only read them. A reply
** notifies the thread's author and everyone who replied in it; a post
** notifies the members it mentions ("@name": the longest name of a member
** that follows the '@' and ends at a word boundary, the '@' itself not
** inside a word; names compared in NFC, ASCII case aside, as log-in
** compares them), at most NEWS_MENTIONS_MAX of them. An edit notifies only
** the members its new text mentions and its old text did not. Nobody is
** notified of their own post, nor of a post in a thread they muted, nor
** after they left; suspended and departed authors notify no one. A member
** gets at most one notification per post (a mention before a reply).
**
** A database of a version before these tables (a file upgraded only so
** far) keeps none of it: posts notify nobody, and the rest answers as if
** there were nothing to read or write.
**
** Invariant: a member's view writes at most one row (news_mark_read or
** news_mark_seen), never waits for a lock and is skipped when the
** database is busy: no page view waits on another's write.
*/
#ifndef FORUM_NEWS_H
#define FORUM_NEWS_H

#include "forum/outcome.h"
#include "src/basic.h"

struct Database;

/* Members one post's mentions notify, at most. */
enum { NEWS_MENTIONS_MAX = 10 };

/* The notifications of a post just stored, inside the caller's
** transaction: reply 0 is a thread's opening post. old is the text before
** an edit (old.ptr null for a new post). False when the database failed;
** the caller then rolls the post back. */
bool news_post_written(int author, int thread, int reply, HTTP_String content, HTTP_String old);

/* A post's deletion, inside the caller's transaction: a reply's unseen
** notifications go; a thread (reply 0) takes all of its notifications,
** read positions and mutes with it. False when the database failed. */
bool news_post_deleted(int thread, int reply);

/* The mentions of a text: the ids of the members it names, in order, each
** once, at most max (author excluded). Returns their number, or -1 when
** the database fails. */
int news_mentions(HTTP_String text, int author, int *ids, int max);

/* Records that user_id has seen thread up to reply (0: its opening post),
** when that is further than before; without waiting for a lock (see
** database_step_now for database). 1 written, 0 nothing to write or the
** database busy, -1 failed. */
int news_mark_read(Database *database, int user_id, int thread, int reply);

/* Marks user_id's notifications up to id upto seen, without waiting. */
int news_mark_seen(Database *database, int user_id, int upto);

/* Turns notifications of thread off (mute) or on for user_id. */
Outcome news_mute(int user_id, int thread, bool mute);

/* Moves user_id's horizon to now: everything so far counts as read, the
** member's read positions (all older) go, and the notifications are seen. */
Outcome news_mark_all_read(int user_id);

#endif
