/*
** The routes: one table of every path the forum answers (routes_table,
** the rows in routes.cpp), read by the request loop, the page routes and
** the cross-site check alike; and one table of the changes /api/post makes
** (routes_post_actions), a row per form field that asks for one. The
** README lists both for the reader; the rows themselves are the one list.
**
** A row of the route table says the path, the methods of a form route,
** its kind (a form route with its handler, or a page with its template),
** who may use it and its flags. Form routes come first; any path the table
** does not name is the not-found page. Page routes answer every method; a
** form route answers a method it does not take with 405, and a request in
** one of its methods that another site's page made the browser send with
** 403, before the session is looked up (a refused request changes
** nothing). Then, before any handler or page runs, the row's access is
** checked in one place (RouteAccess). HTTP statuses and addresses are made
** here from the modules' outcomes (outcome.h), in one place too.
**
** Every refusal of a form route (the cross-site 403 and the 405 as well)
** is answered in one place, refuse in routes.cpp: a request whose Accept
** names text/html (a browser's form, fields_accepts_html) gets the forum's
** page with the refusal's status, the form's own page again where it has
** one (the message in the form, the typed fields but passwords and tokens
** filled in), else pages/refused.tesk; every other request (the page
** script's fetch, API clients) the bare status or its line of text.
**
** A change asked for on /api/post with a "back" field lands there (when
** the rule of next allows it) instead of on its row's landing; a row with
** a notice leaves it for the member's next page.
*/
#ifndef FORUM_ROUTES_H
#define FORUM_ROUTES_H

#include "forum/moderation.h"
#include "forum/posts.h"
#include "src/server.h"

struct Forum;

/* Answers one request; every request gets exactly one finished response. */
void routes_handle(Forum *forum, HTTP_Request *req, HTTP_ResponseBuilder builder);

/* One form request on its way through its handler (routes.cpp). */
struct FormRequest;

/* A form route runs its handler, a page route its template; a file route
** answers GET and HEAD with its file as it is. */
enum RouteKind { ROUTE_FORM, ROUTE_PAGE, ROUTE_FILE };

/* Who may use a route. A visitor is a request without a live session. */
enum RouteAccess {
    ROUTE_ANYONE,
    ROUTE_VISITORS_ONLY,  /* a member is sent to /index */
    ROUTE_MEMBERS_ONLY,   /* a visitor is sent to log in (Route.login); the account's standing
                            is the module's to check, inside the change's transaction and
                            after the form's fields (a suspended member's malformed form is
                            400) */
    ROUTE_ACTIVE_MEMBERS, /* a visitor is sent to log in (Route.login); a session whose
                             account is suspended or gone is refused 403 before the form
                             is read */
};

enum {
    ROUTE_FEED = 1, /* answers conditional requests (feeds.h) */
};

struct Route {
    HTTP_String path;
    unsigned methods; /* a form route's methods, a bit (1 << HTTP_Method) each; pages answer all */
    RouteKind kind;
    void (*handler)(FormRequest *); /* a form route's */
    const char *file;               /* a page route's template; a file route's file */
    RouteAccess access;
    const char *login; /* where a members' route sends a visitor; null: /login?next= its path */
    unsigned flags;
};

struct RouteRows {
    const Route *rows;
    int count;
};

/* The route table, form routes first. */
RouteRows routes_table(void);

/* Which module makes a change of /api/post; its header says who may make
** it of whom (posts.h: a post's author or a moderator; moderation.h: its
** table of who may do what). */
enum ActionModule { ACTION_POSTS, ACTION_MODERATION };

/* What an action's field names by its id. */
enum ActionTarget { TARGET_THREAD, TARGET_REPLY, TARGET_REPORT, TARGET_MEMBER };

/* Where a change lands without a "back" field. */
enum ActionLanding {
    LAND_POST,       /* the post changed or reported, the thread marked; the newest threads
                        for a deleted thread */
    LAND_MODERATION, /* the moderators' page */
    LAND_INDEX,      /* the newest threads */
    LAND_MEMBER,     /* the page of the member acted on */
};

/* What else an action's form carries, and what follows the change. */
enum {
    ACTION_TITLE = 1,         /* a new title, held to a thread's rules */
    ACTION_CONTENT = 2,       /* a new text, held to a post's rules */
    ACTION_REASON = 4,        /* a report's reason */
    ACTION_ENDS_SESSIONS = 8, /* every session of the member acted on ends */
};

struct PostFormAction {
    const char *field; /* the form field that asks for it, its value the target's id */
    ActionModule module;
    int action; /* the module's PostAction (posts.h) or ModAction (moderation.h) */
    ActionTarget target;
    const char *log;          /* its name in the moderators' log (schema.sql); null: none */
    const char *notice;       /* left for the member's next page; null: none */
    bool notice_names_member; /* the notice follows the name of the member acted on */
    ActionLanding land;
    unsigned flags; /* ACTION_* */
};

struct ActionRows {
    const PostFormAction *rows;
    int count;
};

/* The changes /api/post makes beside new posts: a form names exactly one,
** and no thread to reply to. */
ActionRows routes_post_actions(void);

#endif
