/*
** The routes: one table of every path the forum answers, its methods, its
** kind (a form route with its handler, or a page with its template) and
** flags, read by the request loop, the page routes and the cross-site
** check alike. Form routes come first; any path the table does not name is
** the not-found page.
**
**   /api/login, /api/signup   POST   log in, sign up (and log in)
**   /api/logout               all but HEAD   log out
**   /api/post                 POST   new threads and replies, edits,
**                                    deletions, reports, pins, locks,
**                                    suspensions, the moderator right
**   /api/preview              POST   a post's text formatted, not posted
**   /api/password, /api/email, /api/sessions/others, /api/leave
**                             POST   a member's settings: the password, the
**                                    address, log out everywhere else, leave
**   /api/confirm-email        POST   a new address confirmed by its link
**   /favicon.ico              GET, HEAD   the site's icon, pages/favicon.ico
**   /index /hot /thread /user pages for everyone
**   /search                   the search page (a GET form)
**   /moderation               the moderators' page (it turns others away)
**   /login /signup            pages for visitors; a member is sent to /index
**   /settings                 a member's settings; a visitor is sent to log in
**   /confirm-email            the page of a confirmation link (changes nothing)
**
** A change asked for on /api/post with a "back" field lands there (when
** the rule of next allows it) instead of on its own place; deletions and
** the moderation actions leave a notice for the member's next page.
**
** Page routes answer every method; a form route answers a method it does
** not take with 405, and a request in one of its methods that another
** site's page made the browser send with 403, before the session is
** looked up (a refused request changes nothing). HTTP statuses and
** addresses are made here from the outcomes of accounts and posts.
*/
#ifndef FORUM_ROUTES_H
#define FORUM_ROUTES_H

#include "forum/forum.h"
#include "src/server.h"

/* Answers one request; every request gets exactly one finished response. */
void routes_handle(Forum *forum, HTTP_Request *req, HTTP_ResponseBuilder builder);

#endif
