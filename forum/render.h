/*
** Page rendering: compiling a page file with the template compiler,
** asking for each file it includes, running the program on the machine,
** handing its host requests (system variables and calls) to the host calls
** (host.h) and copying its output into the response.
**
** The pages' SQL may call functions registered on the connection by
** render_register_sql: query_escape(text), the text percent-escaped as a
** query field; member_name(username, departed), the name shown for an
** account ("deleted member" once it left); member_link(id, username,
** departed), the address of its page.
**
** A page view's state (PageView, host.h) is a local of the render call,
** passed to each host routine. The arena is passed by value: every view
** starts at its beginning and abandons whatever the previous view
** allocated; the file texts and the compiled program are heap blocks freed
** within the view.
**
** A page that fails to render is answered 500 with the reason; under
** --quiet the reason is also told on standard error as "PAGE: REASON",
** once for each page and reason (the first 64 of them), since nothing else
** would say it there (a compile error the compiler tells itself).
**
** Under --cache the compiled program (with its listing and the arena offset
** its compile left) is kept in the view's page cache (pagecache) until one
** of its files changes, and each query's statement by stmtcache per SQL
** text; a kept page's machine starts at that offset, so a page sees the
** arena, and the console and the client see every byte, as without the
** option.
*/
#ifndef FORUM_RENDER_H
#define FORUM_RENDER_H

#include <sqlite3.h>

#include "forum/host.h"
#include "src/server.h"
#include "tesk/TESK.h"

/* The name pages show for a member who left, in every list and post. */
#define RENDER_DEPARTED_NAME "deleted member"

/* A view of the request for user_id, answered 200 unless the page says
** otherwise, showing POSTS_PER_PAGE posts a page, without the forum's
** records (the caller sets those it has). */
PageView render_view(const ForumOptions *options, HTTP_Request *request, int user_id, char *scratch,
                     int scratch_cap);

/* Renders the page file into the response and always finishes it. */
void render_page(PageView *view, HTTP_ResponseBuilder builder, TESK_Arena arena, const char *file);

/* Runs a compiled program for the view: 0 when it ran to its end, -1 when
** the machine could not be set up or stopped with an error (the message is
** then in err). */
int render_program(PageView *view, HTTP_ResponseBuilder builder, TESK_Program program,
                   TESK_Arena arena, char *err, int errmax);

/* The same, for a view outside the request loop, as started without
** options: the console trace on, no request. */
void evaluate_template_2(HTTP_ResponseBuilder builder, TESK_Arena arena, char *file, int user_id);
int evaluate_template(HTTP_ResponseBuilder builder, TESK_Program program, TESK_Arena arena,
                      char *err, int errmax, int user_id);

/* Registers the SQL function query_escape(text) on the connection; an
** SQLite result code. */
int render_register_sql(sqlite3 *conn);

#endif
