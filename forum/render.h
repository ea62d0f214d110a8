/*
** Page rendering: compiling a page file with the template compiler,
** asking for each file it includes, running the program on the machine,
** answering its host requests (system variables and calls) and copying its
** output into the response.
**
** The host interface of the pages:
**   variables  $login_user_id (none for a visitor), $path (the request's),
**              $target (the request's path and query, as sent),
**              $mail_links (1 when the forum can send links by e-mail: a
**              database file and a public address, else 0),
**              $reset_on (1 when password reset by e-mail is on: a
**              database file and --public-url),
**              $session_ended (1 when the request's session cookie named
**              no live session, else 0),
**              $page_size (posts or threads a page shows) and the input
**              limits $name_max, $title_max, $content_max (characters),
**              $reason_max, $email_max, $pass_min, $pass_max (bytes), the
**              forms' maxlength for them in UTF-16 units, $name_input_max,
**              $title_input_max, $content_input_max (twice the limits),
**              and $html_max, the most bytes of HTML a post may become;
**   calls      $query(sql, values...), $param(name) (the query field,
**              decoded), $escape(value), $linkify(text), $format(text)
**              (a post's HTML), $status(code),
**              $next_path(path) (the page to return to after logging in,
**              or none), $notice() (the session's notice, which the view
**              then clears; none without one), $sessions() (the viewer's
**              sessions: created_utc, used_utc, current), $reset_token()
**              (the query's token when it is an open password reset
**              token, else none), $content_type(type) (the response's
**              Content-Type, "text/html" unless a page sets another before
**              its first output, as $status does), $mark_read(thread,
**              reply) and $mark_seen(id) (what the member has read and
**              seen: one write at most, skipped when busy; nothing for a
**              visitor), $refusal(action, field, value) (on a refused
**              form's page, its message when that form was posted to
**              action, had field, of that value; each argument may be
**              left out from the end; none otherwise), $typed(name) (the
**              refused form's field as typed, decoded; none on other
**              views, and for passwords and tokens always).
** The pages' SQL may call functions registered on the connection by
** render_register_sql: query_escape(text), the text percent-escaped as a
** query field; member_name(username, departed), the name shown for an
** account ("deleted member" once it left); member_link(id, username,
** departed), the address of its page.
** Unknown variables read as none, unknown calls yield nothing.
** The statements of $query stay prepared between views, kept by their
** text (up to 48, the least recently used making room), and are reset
** before each use.
**
** A page view's state (PageView) is a local of the render call, passed to
** each host routine. The arena is passed by value: every view starts at
** its beginning and abandons whatever the previous view allocated; the
** file texts and the compiled program are heap blocks freed within the
** view.
**
** Under --cache the compiled program (with its listing and the arena offset
** its compile left) is kept by pagecache until one of its files changes,
** and each query's statement by stmtcache per SQL text; a kept page's
** machine starts at that offset, so a page sees the arena, and the console
** and the client see every byte, as without the option.
*/
#ifndef FORUM_RENDER_H
#define FORUM_RENDER_H

#include <sqlite3.h>

#include "forum/options.h"
#include "forum/sessions.h"
#include "src/server.h"
#include "tesk/TESK.h"

struct HTTP_Request;
struct FormFields;

/* A refused form's page, which the routes show a browser in place of a
** bare refusal: the status it keeps whatever the page's $status says, the
** message ($refusal), the form route the form was posted to and its
** fields ($typed). */
struct PageRefusal {
    int status;
    HTTP_String message;
    HTTP_String action;
    const FormFields *form;
};

/* What the host calls of one page view need: the run's options, the
** request being rendered (null for a view outside the request loop: $path
** and $param then answer none), the viewer, the status the page is
** answered with, and a scratch area for the texts host calls build before
** the machine copies them (request scratch, free during a view). The
** status line goes out with the page's first output, or at its end for a
** page that prints nothing, so $status can set the status until then. */
struct PageView {
    const ForumOptions *options;
    HTTP_Request *request;
    int user_id;
    int status;
    bool head_sent; /* the status line and Content-Type are in the response */
    char *scratch;
    int scratch_cap;
    bool session_ended;         /* the request's cookie named no live session */
    HTTP_String extra_header;   /* a header line for the page's head, or empty */
    HTTP_String notice;         /* the session's notice, or empty */
    bool notice_shown;          /* the page took it: the caller clears it */
    const SessionSet *sessions; /* the memory table $sessions() reads without a file */
    int sess_id;                /* the viewer's session, -1 for none */
    /* The ETag and Last-Modified lines of a page that answers conditional
    ** requests (the feeds), or empty. */
    HTTP_String validators[2];
    /* The Content-Type line, "Content-Type: text/html" unless the page's
    ** $content_type chose another; content_type_len bytes. */
    char content_type[128];
    int content_type_len;
    const PageRefusal *refusal; /* a refused form's page, or null */
};

/* The name pages show for a member who left, in every list and post. */
#define RENDER_DEPARTED_NAME "deleted member"

/* A view of the request for user_id, answered 200 unless the page says
** otherwise (or the view is a refused form's page, with its status). */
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

/* The system call $query on the machine's stack; returns 0. */
int query_routine(TESK_State *state);

/* Registers the SQL function query_escape(text) on the connection; an
** SQLite result code. */
int render_register_sql(sqlite3 *conn);

#endif
