/*
** Page rendering and the pages' host calls (see render.h).
*/
#include "forum/render.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "forum/database.h"
#include "forum/fields.h"
#include "forum/files.h"
#include "forum/format.h"
#include "forum/news.h"
#include "forum/posts.h"
#include "forum/pagecache.h"
#include "forum/search.h"
#include "forum/reset.h"
#include "forum/stmtcache.h"
#include "forum/text.h"
#include "src/parse.h"

enum { PATH_MAX_LEN = 1024, MAX_LOADED_FILES = 128, RENDER_ERR_MAX = 512 };

static void respond_500_text(HTTP_ResponseBuilder builder, HTTP_String a, HTTP_String b,
                             HTTP_String c)
{
    http_response_builder_undo(builder);
    http_response_builder_status(builder, 500);
    http_response_builder_body(builder, a);
    http_response_builder_body(builder, b);
    http_response_builder_body(builder, c);
    http_response_builder_done(builder);
}

/* A system call's answer of one value. */
static void answer_none(TESK_State *state)
{
    TESK_pushnone(state);
    TESK_pushint(state, 1);
}

static void answer_str(TESK_State *state, TESK_String str)
{
    TESK_pushstr(state, str);
    TESK_pushint(state, 1);
}

/* Pushes the text with the characters that could open markup or end an
** attribute replaced by entities. The machine copies what is pushed into
** its arena, so a text with nothing to replace is pushed as it is, and an
** escaped copy is built on the stack when it fits, on the heap otherwise. */
static void push_escaped(TESK_State *state, TESK_String text)
{
    HTTP_String in = {text.ptr, text.len};
    size_t len = (size_t)text_shown_length(in);
    if (len == (size_t)text.len) return answer_str(state, text);
    char small[2048];
    char *out = len <= sizeof small ? small : (char *)malloc(len);
    if (!out || len > 0x7FFFFFFF) {
        if (out != small) free(out);
        return answer_none(state);
    }
    long n = text_escape(in, out);
    answer_str(state, TESK_String{out, (int)n});
    if (out != small) free(out);
}

static void escape_routine(TESK_State *state)
{
    long long argc = 0;
    TESK_String text;
    long long ival;
    float fval;
    char num[64];
    if (!TESK_popint(state, &argc) || argc < 1) return answer_none(state);
    int off = (int)-argc;
    if (TESK_peekstr(state, off, &text)) {
        push_escaped(state, text);
    } else if (TESK_peekint(state, off, &ival)) {
        int n = snprintf(num, sizeof num, "%lld", ival);
        push_escaped(state, TESK_String{num, n});
    } else if (TESK_peekfloat(state, off, &fval)) {
        int n = snprintf(num, sizeof num, "%f", (double)fval);
        push_escaped(state, TESK_String{num, n});
    } else {
        answer_none(state);
    }
}

/* $linkify(text): the text escaped as $escape does, with its web
** addresses made links. Any other value gives none. The result is built
** in the view's scratch, which holds every post the validators let
** through; anything longer takes a heap block for the call. */
static void linkify_routine(PageView *view, TESK_State *state)
{
    long long argc = 0;
    TESK_String text;
    if (!TESK_popint(state, &argc) || argc < 1 || !TESK_peekstr(state, (int)-argc, &text))
        return answer_none(state);
    HTTP_String in = {text.ptr, text.len};
    long len = html_linkify(in, view->scratch, view->scratch_cap);
    if (len <= view->scratch_cap) return answer_str(state, TESK_String{view->scratch, (int)len});
    char *out = len <= 0x7FFFFFFF ? (char *)malloc((size_t)len) : nullptr;
    if (!out) return answer_none(state);
    html_linkify(in, out, len);
    answer_str(state, TESK_String{out, (int)len});
    free(out);
}

/* $format(text): the post's HTML as format_shown writes it; any other
** value gives none. Built in the view's scratch like $linkify's result. */
static void format_routine(PageView *view, TESK_State *state)
{
    long long argc = 0;
    TESK_String text;
    if (!TESK_popint(state, &argc) || argc < 1 || !TESK_peekstr(state, (int)-argc, &text))
        return answer_none(state);
    HTTP_String in = {text.ptr, text.len};
    long len = format_shown(in, view->scratch, view->scratch_cap);
    if (len < 0) return answer_none(state);
    if (len <= view->scratch_cap) return answer_str(state, TESK_String{view->scratch, (int)len});
    char *out = len <= 0x7FFFFFFF ? (char *)malloc((size_t)len) : nullptr;
    if (!out) return answer_none(state);
    format_shown(in, out, len);
    answer_str(state, TESK_String{out, (int)len});
    free(out);
}

/* $urlencode(text): the text as one field of a query string, every byte
** but the unreserved ones (letters, digits, "-._~") percent-encoded, so it
** is safe in an attribute as well. Any other value gives none. */
static void urlencode_routine(PageView *view, TESK_State *state)
{
    static const char hex[] = "0123456789ABCDEF";
    long long argc = 0;
    TESK_String text;
    if (!TESK_popint(state, &argc) || argc < 1 || !TESK_peekstr(state, (int)-argc, &text) ||
        text.len > view->scratch_cap / 3)
        return answer_none(state);
    int n = 0;
    for (int i = 0; i < text.len; i++) {
        unsigned char c = (unsigned char)text.ptr[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     (c != 0 && strchr("-._~", c));
        if (plain) {
            view->scratch[n++] = (char)c;
            continue;
        }
        view->scratch[n++] = '%';
        view->scratch[n++] = hex[c >> 4];
        view->scratch[n++] = hex[c & 15];
    }
    answer_str(state, TESK_String{view->scratch, n});
}

/* $status(code): the status the page is answered with, 100 to 599. It
** takes effect until the page's first output; later the status line is
** already in the response and the call changes nothing, as on a refused
** form's page. Either way the call gives no value, so it can stand alone
** as a statement. */
static void status_routine(PageView *view, TESK_State *state)
{
    long long argc = 0, code = 0;
    if (!TESK_popint(state, &argc) || argc < 1 || !TESK_peekint(state, (int)-argc, &code) ||
        code < 100 || code > 599) {
        fprintf(stderr, "$status wants a status code from 100 to 599\n");
    } else if (view->head_sent) {
        fprintf(stderr, "$status(%lld) after the page's first output: it stays %d\n", code,
                view->status);
    } else if (!view->refusal) { /* a refused form's page keeps the refusal's status */
        view->status = (int)code;
    }
    TESK_pushint(state, 0);
}

/* Whether text can follow "Content-Type: " in a header line: a media
** type ("type/subtype") with its parameters, visible ASCII and blanks
** only, so no page can end the line or start another. */
static bool media_type_ok(TESK_String text, int room)
{
    if (text.len < 3 || text.len > room) return false;
    bool slash = false;
    for (int i = 0; i < text.len; i++) {
        unsigned char c = (unsigned char)text.ptr[i];
        if (c == '/') slash = true;
        if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
    }
    return slash && text.ptr[0] != ' ' && text.ptr[0] != '/';
}

/* $content_type(type): the Content-Type the page is answered with, as
** $status sets the status: until the page's first output; afterwards the
** head is in the response and the call changes nothing. It gives no
** value. */
static void content_type_routine(PageView *view, TESK_State *state)
{
    static const char prefix[] = "Content-Type: ";
    const int room = (int)sizeof view->content_type - (int)sizeof prefix;
    long long argc = 0;
    TESK_String type;
    if (!TESK_popint(state, &argc) || argc < 1 || !TESK_peekstr(state, (int)-argc, &type) ||
        !media_type_ok(type, room)) {
        fprintf(stderr, "$content_type wants a media type such as \"text/plain; charset=utf-8\"\n");
    } else if (view->head_sent) {
        fprintf(stderr, "$content_type(\"%.*s\") after the page's first output: it stays %.*s\n",
                type.len, type.ptr, view->content_type_len - (int)sizeof prefix + 1,
                view->content_type + sizeof prefix - 1);
    } else {
        memcpy(view->content_type + sizeof prefix - 1, type.ptr, (size_t)type.len);
        view->content_type_len = (int)sizeof prefix - 1 + type.len;
    }
    TESK_pushint(state, 0);
}

/* $param("name"): the named field of the request's query string, decoded. */
static void param_routine(PageView *view, TESK_State *state)
{
    long long argc = 0;
    TESK_String name;
    HTTP_String raw;
    if (!TESK_popint(state, &argc) || argc < 1 || !TESK_peekstr(state, (int)-argc, &name) ||
        !view->request ||
        !fields_find(view->request->url.query, HTTP_String{name.ptr, name.len}, &raw))
        return answer_none(state);
    int n = form_decode(raw, view->scratch, view->scratch_cap);
    if (n < 0) return answer_none(state);
    answer_str(state, TESK_String{view->scratch, n});
}

/* Ends a query's use of its statement: finalized, or under --cache reset
** for the next use (stmtcache_release), before the call returns either
** way, so that no statement holds a read snapshot between requests. */
static void query_release(sqlite3_stmt *stmt, bool cache)
{
    if (cache) stmtcache_release(stmt);
    else sqlite3_finalize(stmt);
}

/* Answers a failed query with none, after saying why on standard error. */
static int query_fail(TESK_State *state, sqlite3_stmt *stmt, bool cache, const char *why)
{
    if (why) fprintf(stderr, "Failed to prepare statement: %s\n", why);
    if (stmt) query_release(stmt, cache);
    answer_none(state);
    return 0;
}

static void push_column(TESK_State *state, sqlite3_stmt *stmt, int col)
{
    switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: TESK_pushint(state, sqlite3_column_int64(stmt, col)); break;
    case SQLITE_FLOAT: TESK_pushfloat(state, (float)sqlite3_column_double(stmt, col)); break;
    case SQLITE_TEXT: {
        const char *text = (const char *)sqlite3_column_text(stmt, col);
        TESK_pushstr(state, TESK_String{text, sqlite3_column_bytes(stmt, col)});
        break;
    }
    case SQLITE_BLOB: {
        const char *blob = (const char *)sqlite3_column_blob(stmt, col);
        TESK_pushstr(state, TESK_String{blob, sqlite3_column_bytes(stmt, col)});
        break;
    }
    default: TESK_pushnone(state); break;
    }
}

/* The system call $query; under --cache (cache) its statement is kept per
** SQL text in the statement table. */
static int query_run(TESK_State *state, bool cache)
{
    long long n = 0;
    TESK_String sql;
    if (!TESK_popint(state, &n) || n < 1)
        return query_fail(state, nullptr, cache, "query without SQL text");
    int argc = (int)n;
    if (!TESK_peekstr(state, -argc, &sql))
        return query_fail(state, nullptr, cache, "query without SQL text");

    sqlite3_stmt *stmt = nullptr;
    if (cache) {
        stmt = stmtcache_prepare(db, sql.ptr, sql.len);
        if (!stmt && sqlite3_errcode(db) != SQLITE_OK)
            return query_fail(state, nullptr, cache, sqlite3_errmsg(db));
    } else if (sqlite3_prepare_v2(db, sql.ptr, sql.len, &stmt, nullptr) != SQLITE_OK) {
        return query_fail(state, nullptr, cache, sqlite3_errmsg(db));
    }
    if (!stmt) return query_fail(state, nullptr, cache, "empty SQL text");
    for (int i = 0; i < argc - 1; i++) {
        int off = i - argc + 1;
        long long ival;
        float fval;
        TESK_String sval;
        int code;
        if (TESK_peeknone(state, off)) {
            code = sqlite3_bind_null(stmt, i + 1);
        } else if (TESK_peekint(state, off, &ival)) {
            code = sqlite3_bind_int64(stmt, i + 1, ival);
        } else if (TESK_peekfloat(state, off, &fval)) {
            code = sqlite3_bind_double(stmt, i + 1, (double)fval);
        } else if (TESK_peekstr(state, off, &sval)) {
            code =
                sqlite3_bind_text(stmt, i + 1, sval.ptr ? sval.ptr : "", sval.len, SQLITE_STATIC);
        } else {
            break; /* arrays, maps and booleans end the binding */
        }
        if (code != SQLITE_OK) return query_fail(state, stmt, cache, sqlite3_errmsg(db));
    }

    if (sqlite3_step(stmt) != SQLITE_ROW) return query_fail(state, stmt, cache, nullptr);
    TESK_pusharray(state, 0);
    int cols = sqlite3_column_count(stmt);
    /* Every row has the same column names: they are looked up and measured
    ** once (each row's map still gets its own copies). */
    enum { NAMES_KEPT = 64 };
    TESK_String names[NAMES_KEPT];
    for (int j = 0; j < cols && j < NAMES_KEPT; j++) {
        const char *name = sqlite3_column_name(stmt, j);
        names[j] = TESK_String{name, (int)strlen(name)};
    }
    do {
        TESK_pushmap(state, cols);
        for (int j = 0; j < cols; j++) {
            push_column(state, stmt, j);
            TESK_String name = names[j < NAMES_KEPT ? j : 0];
            if (j >= NAMES_KEPT) {
                const char *text = sqlite3_column_name(stmt, j);
                name = TESK_String{text, (int)strlen(text)};
            }
            TESK_pushstr(state, name);
            TESK_insert(state);
        }
        TESK_append(state);
    } while (sqlite3_step(stmt) == SQLITE_ROW);
    TESK_pushint(state, 1);
    query_release(stmt, cache);
    return 0;
}

int query_routine(TESK_State *state)
{
    return query_run(state, false);
}

/* Starts the response with the page's status, once. */
static void page_head(PageView *view, HTTP_ResponseBuilder builder)
{
    if (view->head_sent) return;
    http_response_builder_status(builder, view->status);
    http_response_builder_header(builder, HTTP_String{view->content_type, view->content_type_len});
    if (view->extra_header.len > 0) http_response_builder_header(builder, view->extra_header);
    for (HTTP_String line : view->validators)
        if (line.len > 0) http_response_builder_header(builder, line);
    view->head_sent = true;
}

/* $next_path(path): the path when a page may send the visitor there after
** logging in, with ";" back to "&"; none otherwise. */
static void next_path_routine(PageView *view, TESK_State *state)
{
    long long argc = 0;
    TESK_String path;
    if (!TESK_popint(state, &argc) || argc < 1 || !TESK_peekstr(state, (int)-argc, &path) ||
        path.len > view->scratch_cap)
        return answer_none(state);
    int n = text_next_path(HTTP_String{path.ptr, path.len}, view->scratch);
    if (n < 0) return answer_none(state);
    answer_str(state, TESK_String{view->scratch, n});
}

/* $notice(): the session's notice, once: the view is marked as having
** shown it, and the routes clear it when the view ends. */
static void notice_routine(PageView *view, TESK_State *state)
{
    long long argc = 0;
    TESK_popint(state, &argc);
    if (view->notice.len == 0) return answer_none(state);
    view->notice_shown = true;
    answer_str(state, TESK_String{view->notice.ptr, view->notice.len});
}

/* Whether the refused form matches the call's arguments (argc of them on
** the stack): posted to the route the first names, with the field the
** second names, whose value, decoded into the scratch, is the third (a
** text, or a whole number written in decimal). */
static bool refused_form_is(PageView *view, TESK_State *state, int argc)
{
    const PageRefusal *refusal = view->refusal;
    TESK_String action, field, text;
    long long number = 0;
    if (argc >= 1 && (!TESK_peekstr(state, -argc, &action) ||
                      !http_streq(HTTP_String{action.ptr, action.len}, refusal->action)))
        return false;
    HTTP_String raw;
    if (argc >= 2 && (!TESK_peekstr(state, -argc + 1, &field) ||
                      !fields_get(refusal->form, HTTP_String{field.ptr, field.len}, &raw)))
        return false;
    if (argc < 3) return true;
    int n = form_decode(raw, view->scratch, view->scratch_cap);
    HTTP_String typed = {view->scratch, n};
    char num[24];
    if (TESK_peekint(state, -argc + 2, &number))
        text = TESK_String{num, snprintf(num, sizeof num, "%lld", number)};
    else if (!TESK_peekstr(state, -argc + 2, &text)) return false;
    return n >= 0 && http_streq(typed, HTTP_String{text.ptr, text.len});
}

/* $refusal(action, field, value), each argument optional from the end: on
** a refused form's page, the refusal's message when the form matches;
** none otherwise, and on every other view. */
static void refusal_routine(PageView *view, TESK_State *state)
{
    long long argc = 0;
    if (!TESK_popint(state, &argc) || !view->refusal || !refused_form_is(view, state, (int)argc))
        return answer_none(state);
    answer_str(state, TESK_String{view->refusal->message.ptr, view->refusal->message.len});
}

/* $typed(name): the refused form's field, decoded, as it was typed; none
** on every other view, for a field the form lacks or cannot decode, and
** for a secret (fields_secret), which no page shows again. */
static void typed_routine(PageView *view, TESK_State *state)
{
    long long argc = 0;
    TESK_String name;
    HTTP_String raw;
    if (!TESK_popint(state, &argc) || argc < 1 || !view->refusal ||
        !TESK_peekstr(state, (int)-argc, &name))
        return answer_none(state);
    HTTP_String field = {name.ptr, name.len};
    if (fields_secret(field) || !fields_get(view->refusal->form, field, &raw))
        return answer_none(state);
    int n = form_decode(raw, view->scratch, view->scratch_cap);
    if (n < 0) return answer_none(state);
    answer_str(state, TESK_String{view->scratch, n});
}

static void push_field(TESK_State *state, const char *name, TESK_String value)
{
    TESK_pushstr(state, value);
    TESK_pushstr(state, TESK_String{name, (int)strlen(name)});
    TESK_insert(state);
}

/* "2026-12-25 22:08:23", the form SQLite's datetime() gives the pages. */
static int utc_text(int64_t t, char out[32])
{
    time_t when = (time_t)t;
    struct tm tm;
    if (!gmtime_r(&when, &tm)) return 0;
    return (int)strftime(out, 32, "%Y-%m-%d %H:%M:%S", &tm);
}

/* $sessions(): the viewer's sessions, the most recently used first, as
** maps of created_utc, used_utc and current (1 for the one viewing); none
** for a visitor or when the database fails. */
static void sessions_routine(PageView *view, TESK_State *state)
{
    long long argc = 0;
    TESK_popint(state, &argc);
    if (view->user_id < 0) return answer_none(state);
    SessionInfo list[SESSIONS_PER_USER];
    const SessionSet *set = view->options->database ? nullptr : view->sessions;
    if (!set && !view->options->database) return answer_none(state);
    int n = session_list(set, view->user_id, list, (int)SESSIONS_PER_USER);
    if (n < 0) return answer_none(state);
    TESK_pusharray(state, n);
    for (int i = 0; i < n; i++) {
        char created[32], used[32];
        TESK_pushmap(state, 3);
        push_field(state, "created_utc", TESK_String{created, utc_text(list[i].created, created)});
        push_field(state, "used_utc", TESK_String{used, utc_text(list[i].used_at, used)});
        TESK_pushint(state, list[i].sess_id == view->sess_id ? 1 : 0);
        TESK_pushstr(state, TESK_String{"current", 7});
        TESK_insert(state);
        TESK_append(state);
    }
    TESK_pushint(state, 1);
}

/* $reset_token(): the request's query field "token" when it is an open
** password reset token (only looked at, never used), else none. */
static void reset_token_routine(PageView *view, TESK_State *state)
{
    long long argc = 0;
    HTTP_String raw;
    TESK_popint(state, &argc);
    if (!view->options->database || !view->options->public_url || !view->request ||
        !fields_find(view->request->url.query, HTTP_STR("token"), &raw))
        return answer_none(state);
    int n = form_decode(raw, view->scratch, view->scratch_cap);
    if (n < 0 || reset_token_open(HTTP_String{view->scratch, n}) != OUTCOME_OK)
        return answer_none(state);
    answer_str(state, TESK_String{view->scratch, n});
}

/* $mark_read(thread, reply): the viewing member has seen the thread up to
** reply (0: its opening post). $mark_seen(id): the member's notifications
** up to id are seen. Each is one small write, tried without waiting for a
** lock and skipped when the database is busy; a visitor's call, and a
** view that is not a GET (a HEAD changes nothing), writes nothing. Neither
** gives a value. */
static void mark_routine(PageView *view, TESK_State *state, bool notifications)
{
    long long argc = 0, a = 0, b = 0;
    bool args = TESK_popint(state, &argc) && argc >= (notifications ? 1 : 2) &&
                TESK_peekint(state, (int)-argc, &a) &&
                (notifications || TESK_peekint(state, (int)-argc + 1, &b));
    bool get = !view->request || view->request->method == HTTP_METHOD_GET;
    if (args && get && view->user_id >= 0 && a > 0 && a <= 0x7FFFFFFF && b >= 0 &&
        b <= 0x7FFFFFFF) {
        if (notifications) news_mark_seen(view->user_id, (int)a);
        else news_mark_read(view->user_id, (int)a, (int)b);
    }
    TESK_pushint(state, 0);
}

/* The limits the forum applies, which the pages show and their forms and
** script enforce. */
struct HostLimit {
    const char *name;
    int value;
};
static const HostLimit host_limits[] = {
    {"page_size", POSTS_PER_PAGE},
    {"search_max", SEARCH_QUERY_MAX},
    {"search_ranked_max", SEARCH_RANKED_MAX},
    {"name_max", TEXT_NAME_MAX},
    {"title_max", TEXT_TITLE_MAX},
    {"content_max", TEXT_CONTENT_MAX},
    {"reason_max", TEXT_REASON_MAX},
    {"email_max", TEXT_EMAIL_MAX},
    {"pass_min", TEXT_PASS_MIN},
    {"pass_max", TEXT_PASS_MAX},
    /* A form field's maxlength counts UTF-16 units, up to two a character:
    ** twice the limit never cuts a text the forum takes. */
    {"name_input_max", 2 * TEXT_NAME_MAX},
    {"title_input_max", 2 * TEXT_TITLE_MAX},
    {"content_input_max", 2 * TEXT_CONTENT_MAX},
    {"html_max", FORMAT_HTML_MAX},
};

/* $target: the request's path and its query ("/user?name=bob&page=2"),
** as the request wrote them. */
static void push_target(PageView *view, TESK_State *state)
{
    HTTP_String path = view->request->url.path, query = view->request->url.query;
    if (query.len == 0 || path.len + query.len > view->scratch_cap)
        return (void)TESK_pushstr(state, TESK_String{path.ptr, path.len});
    memcpy(view->scratch, path.ptr, (size_t)path.len);
    memcpy(view->scratch + path.len, query.ptr, (size_t)query.len);
    TESK_pushstr(state, TESK_String{view->scratch, path.len + query.len});
}

static void read_variable(PageView *view, TESK_State *state, TESK_String name)
{
    if (TESK_streq(name, "login_user_id", -1)) {
        if (view->user_id >= 0) return (void)TESK_pushint(state, view->user_id);
    } else if (TESK_streq(name, "session_ended", -1)) {
        return (void)TESK_pushint(state, view->session_ended ? 1 : 0);
    } else if (TESK_streq(name, "path", -1)) {
        if (!view->request) return (void)TESK_pushnone(state);
        HTTP_String path = view->request->url.path;
        return (void)TESK_pushstr(state, TESK_String{path.ptr, path.len});
    } else if (TESK_streq(name, "reset_on", -1)) {
        bool on = view->options->database && view->options->public_url;
        return (void)TESK_pushint(state, on ? 1 : 0);
    } else if (TESK_streq(name, "target", -1)) {
        if (!view->request) return (void)TESK_pushnone(state);
        return push_target(view, state);
    } else if (TESK_streq(name, "mail_links", -1)) {
        bool links = view->options->database && view->options->public_url;
        return (void)TESK_pushint(state, links ? 1 : 0);
    } else {
        for (const HostLimit &limit : host_limits)
            if (TESK_streq(name, limit.name, -1)) return (void)TESK_pushint(state, limit.value);
    }
    /* Unknown variables read as none, keeping operands in step. */
    TESK_pushnone(state);
}

static void call_routine(PageView *view, TESK_State *state, TESK_String name)
{
    if (TESK_streq(name, "query", -1)) query_run(state, view->options->cache);
    else if (TESK_streq(name, "param", -1)) param_routine(view, state);
    else if (TESK_streq(name, "escape", -1)) escape_routine(state);
    else if (TESK_streq(name, "linkify", -1)) linkify_routine(view, state);
    else if (TESK_streq(name, "format", -1)) format_routine(view, state);
    else if (TESK_streq(name, "urlencode", -1)) urlencode_routine(view, state);
    else if (TESK_streq(name, "status", -1)) status_routine(view, state);
    else if (TESK_streq(name, "next_path", -1)) next_path_routine(view, state);
    else if (TESK_streq(name, "notice", -1)) notice_routine(view, state);
    else if (TESK_streq(name, "sessions", -1)) sessions_routine(view, state);
    else if (TESK_streq(name, "reset_token", -1)) reset_token_routine(view, state);
    else if (TESK_streq(name, "content_type", -1)) content_type_routine(view, state);
    else if (TESK_streq(name, "mark_read", -1)) mark_routine(view, state, false);
    else if (TESK_streq(name, "mark_seen", -1)) mark_routine(view, state, true);
    else if (TESK_streq(name, "refusal", -1)) refusal_routine(view, state);
    else if (TESK_streq(name, "typed", -1)) typed_routine(view, state);
    else TESK_pushint(state, 0); /* unknown calls yield no result */
}

/* The program's run, with its listing printed from the kept text when
** there is one (the same bytes TESK_dump_program writes). */
static int run_program(PageView *view, HTTP_ResponseBuilder builder, TESK_Program program,
                       const char *listing, size_t listing_len, TESK_Arena arena, char *err,
                       int errmax)
{
    if (!view->options->quiet) {
        fputs("=== PROGRAM ===\n", stdout);
        if (listing) fwrite_unlocked(listing, 1, listing_len, stdout);
        else TESK_dump_program(program);
        fputs("===============\n", stdout);
    }

    TESK_State *state = TESK_State_init(&arena, program, err, errmax);
    if (!state) return -1;
    if (view->options->quiet) TESK_State_quiet(state, 1);
    else TESK_State_trace(state, 1);
    for (;;) {
        TESK_Result result = TESK_eval(state);
        switch (result.type) {
        case TESK_DONE: TESK_State_free(state); return 0;
        case TESK_ERROR: TESK_State_free(state); return -1;
        case TESK_VAR: read_variable(view, state, result.str); break;
        case TESK_CALL: call_routine(view, state, result.str); break;
        case TESK_OUTPUT:
            page_head(view, builder);
            http_response_builder_body(builder, HTTP_String{result.str.ptr, result.str.len});
            break;
        }
    }
}

int render_program(PageView *view, HTTP_ResponseBuilder builder, TESK_Program program,
                   TESK_Arena arena, char *err, int errmax)
{
    return run_program(view, builder, program, nullptr, 0, arena, err, errmax);
}

/* Runs a compiled page and finishes the response: the page, or a 500 with
** the machine's message. The program stays the caller's. */
static void finish_page(PageView *view, HTTP_ResponseBuilder builder, const PageProgram *page,
                        TESK_Arena arena)
{
    char err[RENDER_ERR_MAX];
    err[0] = '\0';
    int r = run_program(view, builder, page->program, page->listing, page->listing_len, arena, err,
                        sizeof err);
    if (r < 0) {
        respond_500_text(builder, HTTP_String{err, (int)strnlen(err, sizeof err)},
                         HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0});
        return;
    }
    page_head(view, builder);
    http_response_builder_done(builder);
}

/* Under --cache: the kept page, when its files are as they were, run with
** the machine where its compile left the arena, so that the page sees the
** arena as a compiled view does. */
static bool render_kept_page(PageView *view, HTTP_ResponseBuilder builder, TESK_Arena arena,
                             const char *file)
{
    const PageProgram *kept = pagecache_find(file);
    if (!kept) return false;
    assert(kept->arena_cur >= arena.cur && kept->arena_cur <= arena.len);
    arena.cur = kept->arena_cur;
    finish_page(view, builder, kept, arena);
    return true;
}

/* Under --cache: runs the freshly compiled page and keeps it (with its
** listing when the console prints one); a page that cannot be kept is
** run and released. */
static void render_and_keep(PageView *view, HTTP_ResponseBuilder builder, TESK_Arena arena,
                            const char *file, const PageFiles *files, TESK_Program program)
{
    PageProgram page = {program, nullptr, 0, arena.cur};
    bool listed =
        view->options->quiet || TESK_list_program(program, &page.listing, &page.listing_len) == 0;
    if (listed && pagecache_keep(file, files, &page)) {
        finish_page(view, builder, &page, arena);
        return;
    }
    free(page.listing);
    page.listing = nullptr;
    page.listing_len = 0;
    finish_page(view, builder, &page, arena);
    free(program.ptr);
}

void render_page(PageView *view, HTTP_ResponseBuilder builder, TESK_Arena arena, const char *file)
{
    /* The response starts as a 200 page; its head is written with the
    ** first output (page_head), after the page had its say on the status. */
    view->status = view->refusal ? view->refusal->status : 200;
    view->head_sent = false;
    bool cache = view->options->cache;
    if (cache && render_kept_page(view, builder, arena, file)) return;

    TESK_Compiler *compiler = TESK_Compiler_init(&arena);
    assert(compiler);
    TESK_Compiler_quiet(compiler, view->options->quiet);

    char *loaded_files[MAX_LOADED_FILES];
    int num_loaded = 0;
    char path[PATH_MAX_LEN];
    TESK_String wanted = {file, (int)strlen(file)};
    TESK_CompileResult result;
    PageFiles files; /* under --cache: what the compile read */
    files.count = 0;
    files.complete = true;
    for (;;) {
        /* A path that does not fit the buffer, and a file too long for the
        ** compiler's string lengths, are answered like a missing file. */
        int64_t len = 0;
        char *contents = nullptr;
        if (wanted.len < PATH_MAX_LEN && num_loaded < MAX_LOADED_FILES) {
            memcpy(path, wanted.ptr, (size_t)wanted.len);
            path[wanted.len] = '\0';
            if (cache) pagecache_note_file(&files, wanted);
            if (load_file(path, &contents, &len) < 0) {
                contents = nullptr;
            } else if (len > 0x7FFFFFFF) {
                free(contents);
                contents = nullptr;
            }
        }
        if (!contents) {
            for (int i = 0; i < num_loaded; i++) free(loaded_files[i]);
            TESK_Compiler_free(compiler);
            respond_500_text(builder, HTTP_STR("Couldn't find file '"),
                             HTTP_String{wanted.ptr, wanted.len}, HTTP_STR("'"));
            return;
        }
        loaded_files[num_loaded++] = contents;
        /* The compiler keeps the name it is given until the compilation
        ** ends, and path is overwritten by the next include: pass wanted,
        ** which points at the route table's file name or into the arena. */
        result = TESK_compile(compiler, wanted, TESK_String{contents, (int)len});
        if (result.type == TESK_COMPILE_RESULT_FILE) {
            wanted = result.path;
            continue;
        }
        if (result.type == TESK_COMPILE_RESULT_ERROR)
            fprintf(options_notice_stream(view->options), "Compilation of '%.*s' failed\n",
                    wanted.len, wanted.ptr);
        assert(result.type == TESK_COMPILE_RESULT_DONE || result.type == TESK_COMPILE_RESULT_ERROR);
        break;
    }
    for (int i = 0; i < num_loaded; i++) free(loaded_files[i]);
    TESK_Compiler_free(compiler);

    if (result.type == TESK_COMPILE_RESULT_ERROR) {
        respond_500_text(builder, HTTP_STR("Couldn't compile the template"),
                         HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0});
        return;
    }
    if (cache) return render_and_keep(view, builder, arena, file, &files, result.program);
    PageProgram page = {result.program, nullptr, 0, arena.cur};
    finish_page(view, builder, &page, arena);
    free(result.program.ptr);
}

PageView render_view(const ForumOptions *options, HTTP_Request *request, int user_id, char *scratch,
                     int scratch_cap)
{
    PageView view = {options, request, user_id, 200, false, scratch, scratch_cap, false,  {},
                     {},      false,   nullptr, -1,  {},    {},      0,           nullptr};
    static const char html[] = "Content-Type: text/html";
    memcpy(view.content_type, html, sizeof html - 1);
    view.content_type_len = (int)sizeof html - 1;
    return view;
}

/* Views outside the request loop render as the forum started without
** options does, with no request and no scratch of their own (host calls
** then build their texts on the heap). */
static const ForumOptions default_options = options_default();

void evaluate_template_2(HTTP_ResponseBuilder builder, TESK_Arena arena, char *file, int user_id)
{
    PageView view = render_view(&default_options, nullptr, user_id, nullptr, 0);
    render_page(&view, builder, arena, file);
}

int evaluate_template(HTTP_ResponseBuilder builder, TESK_Program program, TESK_Arena arena,
                      char *err, int errmax, int user_id)
{
    PageView view = render_view(&default_options, nullptr, user_id, nullptr, 0);
    return render_program(&view, builder, program, arena, err, errmax);
}

/* query_escape(text) in the pages' SQL: the text percent-escaped as a field
** of a query, so that a page builds the link to a member's page with the
** row ('/user?name=' || query_escape(username)); NULL stays NULL. */
static void query_escape_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    const char *text = (const char *)sqlite3_value_text(argv[0]);
    if (!text) return sqlite3_result_null(ctx);
    HTTP_String in = {text, sqlite3_value_bytes(argv[0])};
    long len = text_query_escaped_length(in);
    if (len == in.len) return sqlite3_result_text(ctx, text, in.len, SQLITE_TRANSIENT);
    char *out = len <= 0x7FFFFFFF ? (char *)sqlite3_malloc64((sqlite3_uint64)len) : nullptr;
    if (!out) return sqlite3_result_error_nomem(ctx);
    text_query_escape(in, out);
    sqlite3_result_text(ctx, out, (int)len, sqlite3_free);
}

/* member_name(username, departed): the name pages show for an account,
** "deleted member" for one who left (departed not NULL). */
static void member_name_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    if (sqlite3_value_type(argv[1]) != SQLITE_NULL)
        return sqlite3_result_text(ctx, RENDER_DEPARTED_NAME, -1, SQLITE_STATIC);
    sqlite3_result_value(ctx, argv[0]);
}

/* member_link(id, username, departed): the address of the account's page,
** "/user?name=NAME" (escaped as query_escape does), or "/user?id=N" for
** one who left, whose name no link shows; NULL for a NULL name. */
static void member_link_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    const char *text = (const char *)sqlite3_value_text(argv[1]);
    if (!text) return sqlite3_result_null(ctx);
    if (sqlite3_value_type(argv[2]) != SQLITE_NULL) {
        char link[32];
        int n = snprintf(link, sizeof link, "/user?id=%lld", sqlite3_value_int64(argv[0]));
        return sqlite3_result_text(ctx, link, n, SQLITE_TRANSIENT);
    }
    static const char prefix[] = "/user?name=";
    const long plen = (long)sizeof prefix - 1;
    HTTP_String in = {text, sqlite3_value_bytes(argv[1])};
    long len = plen + text_query_escaped_length(in);
    char *out = len <= 0x7FFFFFFF ? (char *)sqlite3_malloc64((sqlite3_uint64)len) : nullptr;
    if (!out) return sqlite3_result_error_nomem(ctx);
    memcpy(out, prefix, (size_t)plen);
    text_query_escape(in, out + plen);
    sqlite3_result_text(ctx, out, (int)len, sqlite3_free);
}

int render_register_sql(sqlite3 *conn)
{
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    int code = sqlite3_create_function(conn, "query_escape", 1, flags, nullptr, query_escape_sql,
                                       nullptr, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_create_function(conn, "member_name", 2, flags, nullptr, member_name_sql,
                                       nullptr, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_create_function(conn, "member_link", 3, flags, nullptr, member_link_sql,
                                       nullptr, nullptr);
    return code;
}
