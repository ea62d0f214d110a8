/*
** What the application holds for the life of the process, in one record
** that start-up fills and the request loop passes to the routes: the
** options, what it keeps of the database connection (the connection itself
** is the global db, database.h), the session store, the kept pages, the
** page size, the rendering arena, the request scratch, the names' rules
** and the feeds' identity.
**
** Invariants: options do not change once the command line is read, nor
** the page size; the session store is opened once at start and never asks
** again where its sessions are; the arena is handed to each page view by
** value, so every view starts at its beginning; the scratch is emptied
** when each request starts and holds only that request's decoded texts.
*/
#ifndef FORUM_FORUM_H
#define FORUM_FORUM_H

#include "forum/database.h"
#include "forum/feeds.h"
#include "forum/fields.h"
#include "forum/names.h"
#include "forum/options.h"
#include "forum/pagecache.h"
#include "forum/sessions.h"
#include "tesk/TESK.h"

struct Forum {
    ForumOptions options;
    Database database;        /* the connection's settings, waits and caches */
    SessionSet session_table; /* the sessions without a database file */
    SessionStore sessions;    /* where the sessions are: session_table or the file */
    PageCache pages;          /* under --cache: the compiled pages */
    int page_size;            /* replies a thread page shows, threads a list page */
    TESK_Arena arena;         /* the rendering arena, 2 MiB */
    FieldScratch scratch;     /* the request's decoded fields and host-call texts */
    NameRules names;          /* NFC and the look-alike keys of names */
    FeedIdentity feeds;       /* who the forum is in its feeds' ids */
};

#endif
