/*
** What the application holds for the life of the process, in one record
** that start-up fills and the request loop passes to the routes. The
** database connection, db, is not in it: it is a global of the database
** module, which the pages' queries and every module use, and some modules
** keep state of their own at file scope (docs/architecture.md, "State and
** who owns it").
**
** Invariants: options do not change once the command line is read; the
** arena is handed to each page view by value, so every view starts at its
** beginning; the scratch is emptied when each request starts and holds
** only that request's decoded texts.
*/
#ifndef FORUM_FORUM_H
#define FORUM_FORUM_H

#include "forum/feeds.h"
#include "forum/fields.h"
#include "forum/names.h"
#include "forum/options.h"
#include "forum/sessions.h"
#include "tesk/TESK.h"

struct Forum {
    ForumOptions options;
    SessionSet sessions;
    TESK_Arena arena;     /* the rendering arena, 2 MiB */
    FieldScratch scratch; /* the request's decoded fields and host-call texts */
    NameRules names;      /* NFC and the look-alike keys of names */
    FeedIdentity feeds;   /* who the forum is in its feeds' ids */
};

#endif
