/*
** The pages' host calls: what a running page may ask the forum for, as
** system variables ($name) and system calls ($name(...)), answered on the
** machine's stack. One table (host_names) names each of them with the
** routine that answers it; a limit the forum applies is a variable that
** reads as its number. The README's table of what a page can ask for and
** the list below are held to the table by a test.
**
** The host names of the pages:
**   $login_user_id        the viewer's id, none for a visitor
**   $session_ended        1 when the request's session cookie named no
**                         live session, else 0
**   $path                 the request's path, without its query
**   $target               the request's path and query, as sent
**   $reset_on             1 when password reset by e-mail is on (a
**                         database file and --public-url), else 0
**   $mail_links           1 when the forum can send links by e-mail (the
**                         same two), else 0
**   $page_size            the posts or threads a page shows
**   $search_max           the bytes of a search the forum reads
**   $search_ranked_max    the newest replies a search ranks at most
**   $name_max             the input limits in characters,
**   $title_max
**   $content_max
**   $reason_max           and in bytes,
**   $email_max
**   $pass_min
**   $pass_max
**   $name_input_max       the forms' maxlength for them in UTF-16 units
**   $title_input_max      (twice the limits)
**   $content_input_max
**   $reason_input_max
**   $pass_input_min       the forms' minlength of a password (a third of
**                         the least, rounded up: a unit is 3 bytes at most)
**   $html_max             the most bytes of HTML a post may become
**   $query(sql, values...)  the rows of the SQL as maps, none for no row
**   $param(name)          the query field, decoded
**   $escape(value)        the value as text with markup escaped
**   $linkify(text)        escaped, its web addresses made links
**   $format(text)         a post's HTML
**   $urlencode(text)      the text as one field of a query string
**   $status(code)         the status the page is answered with
**   $content_type(type)   the response's Content-Type, "text/html" unless
**                         a page sets another before its first output, as
**                         for the status
**   $next_path(path)      the page to return to after logging in, or none
**   $notice()             the session's notice, which the view then
**                         clears; none without one
**   $sessions()           the viewer's sessions: id, agent, created_utc,
**                         used_utc, current
**   $reset_token()        the query's token when it is an open password
**                         reset token, else none
**   $mark_read(thread, reply)  what the member has read and seen: one
**   $mark_seen(id)        write at most, skipped when busy; nothing for a
**                         visitor
**   $refusal(action, field, value)  on a refused form's page, its message
**                         when that form was posted to action, had field,
**                         of that value (each argument may be left out from
**                         the end); none otherwise
**   $typed(name)          the refused form's field as typed, decoded; none
**                         on other views, and for passwords and tokens
** Unknown variables read as none, unknown calls yield nothing.
** The statements of $query stay prepared between views under --cache,
** kept by their text (up to STMTCACHE_SIZE, 64, the least recently used
** making room), and are reset before each use.
**
** A page view's state (PageView) is a local of the render call (render.h),
** passed to each host routine.
*/
#ifndef FORUM_HOST_H
#define FORUM_HOST_H

#include "src/basic.h"
#include "tesk/TESK.h"

struct Database;
struct ForumOptions;
struct HTTP_Request;
struct PageCache;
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
struct SessionStore;

/* What the host calls of one page view need: the run's options, the
** request being rendered (null for a view outside the request loop: $path
** and $param then answer none), the viewer, the status the page is
** answered with, and a scratch area for the texts host calls build before
** the machine copies them (request scratch, free during a view). The
** status line goes out with the page's first output, or at its end for a
** page that prints nothing, so $status can set the status until then.
** The records the forum holds for its life (database, sessions, pages)
** are null for a view outside the request loop. */
struct PageView {
    const ForumOptions *options;
    HTTP_Request *request;
    int user_id;
    int status;
    bool head_sent; /* the status line and Content-Type are in the response */
    char *scratch;
    int scratch_cap;
    bool session_ended;       /* the request's cookie named no live session */
    HTTP_String extra_header; /* a header line for the page's head, or empty */
    HTTP_String notice;       /* the session's notice, or empty */
    bool notice_shown;        /* the page took it: the caller clears it */
    SessionStore *sessions;   /* where $sessions() reads the viewer's sessions */
    int sess_id;              /* the viewer's session, -1 for none */
    Database *database;       /* $query's kept statements, $mark_read's waits */
    PageCache *pages;         /* under --cache: the compiled pages (render's) */
    int page_size;            /* what $page_size reads */
    /* The ETag and Last-Modified lines of a page that answers conditional
    ** requests (the feeds), or empty. */
    HTTP_String validators[2];
    /* The Content-Type line, "Content-Type: text/html" unless the page's
    ** $content_type chose another; content_type_len bytes. */
    char content_type[128];
    int content_type_len;
    const PageRefusal *refusal; /* a refused form's page, or null */
};

enum HostKind { HOST_VARIABLE, HOST_CALL };

/* Answers one host name on the machine's stack: a variable's one value, a
** call's results and their count. */
typedef void (*HostRoutine)(PageView *view, TESK_State *state);

struct HostName {
    HTTP_String name; /* without its '$' */
    HostKind kind;
    HostRoutine routine; /* null for a limit: the variable reads as limit */
    int limit;
};

/* Every host name the pages have, each once: count entries. */
const HostName *host_names(int *count);

/* Answers the machine's request for the system variable or call name. */
void host_read_variable(PageView *view, TESK_State *state, TESK_String name);
void host_call(PageView *view, TESK_State *state, TESK_String name);

/* The system call $query on the machine's stack, its statement prepared
** and finalized within the call; returns 0. */
int query_routine(TESK_State *state);

#endif
