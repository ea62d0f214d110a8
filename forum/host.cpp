/*
** The pages' host calls and their table (see host.h).
*/
#include "forum/host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "forum/database.h"
#include "forum/fields.h"
#include "forum/format.h"
#include "forum/news.h"
#include "forum/options.h"
#include "forum/reset.h"
#include "forum/search.h"
#include "forum/sessions.h"
#include "forum/stmtcache.h"
#include "forum/text.h"
#include "src/parse.h"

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

static void escape_routine(PageView *, TESK_State *state)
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
** already in the response and the call changes nothing. Either way the
** call gives no value, so it can stand alone as a statement. */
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

/* $param("name"): the named field of the request's query string, decoded;
** a '%' that starts no escape is kept as typed. */
static void param_routine(PageView *view, TESK_State *state)
{
    long long argc = 0;
    TESK_String name;
    HTTP_String raw;
    if (!TESK_popint(state, &argc) || argc < 1 || !TESK_peekstr(state, (int)-argc, &name) ||
        !view->request ||
        !fields_find(view->request->url.query, HTTP_String{name.ptr, name.len}, &raw))
        return answer_none(state);
    int n = fields_query_decode(raw, view->scratch, view->scratch_cap);
    if (n < 0) return answer_none(state);
    answer_str(state, TESK_String{view->scratch, n});
}

/* Ends a query's use of its statement: finalized, or under --cache reset
** for the next use (stmtcache_release), before the call returns either
** way, so that no statement holds a read snapshot between requests. */
static void query_release(sqlite3_stmt *stmt, StmtCache *cache)
{
    if (cache) stmtcache_release(cache, stmt);
    else sqlite3_finalize(stmt);
}

/* Answers a failed query with none, after saying why on standard error. */
static int query_fail(TESK_State *state, sqlite3_stmt *stmt, StmtCache *cache, const char *why)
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

/* The system call $query; under --cache (cache not null) its statement is
** kept per SQL text in the statement table. */
static int query_run(TESK_State *state, StmtCache *cache)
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
        stmt = stmtcache_prepare(cache, db, sql.ptr, sql.len);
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
    return query_run(state, nullptr);
}

static void query_call(PageView *view, TESK_State *state)
{
    bool cache = view->options->cache && view->database;
    query_run(state, cache ? &view->database->statements : nullptr);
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
** maps of id (the number the end-one form posts), agent (the browser's
** description, empty when unknown), created_utc, used_utc and current (1
** for the one viewing); none
** for a visitor, a view outside the request loop (no store) or when the
** database fails. */
static void sessions_routine(PageView *view, TESK_State *state)
{
    long long argc = 0;
    TESK_popint(state, &argc);
    if (view->user_id < 0 || !view->sessions) return answer_none(state);
    SessionInfo list[SESSIONS_PER_USER];
    int n = session_store_list(view->sessions, view->user_id, list, (int)SESSIONS_PER_USER);
    if (n < 0) return answer_none(state);
    TESK_pusharray(state, n);
    for (int i = 0; i < n; i++) {
        char created[32], used[32];
        TESK_pushmap(state, 5);
        push_field(state, "created_utc", TESK_String{created, utc_text(list[i].created, created)});
        push_field(state, "agent", TESK_String{list[i].agent, list[i].agent_len});
        TESK_pushint(state, list[i].sess_id);
        TESK_pushstr(state, TESK_String{"id", 2});
        TESK_insert(state);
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
static void mark(PageView *view, TESK_State *state, bool notifications)
{
    long long argc = 0, a = 0, b = 0;
    bool args = TESK_popint(state, &argc) && argc >= (notifications ? 1 : 2) &&
                TESK_peekint(state, (int)-argc, &a) &&
                (notifications || TESK_peekint(state, (int)-argc + 1, &b));
    bool get = !view->request || view->request->method == HTTP_METHOD_GET;
    if (args && get && view->user_id >= 0 && a > 0 && a <= 0x7FFFFFFF && b >= 0 &&
        b <= 0x7FFFFFFF) {
        if (notifications) news_mark_seen(view->database, view->user_id, (int)a);
        else news_mark_read(view->database, view->user_id, (int)a, (int)b);
    }
    TESK_pushint(state, 0);
}

static void mark_read_routine(PageView *view, TESK_State *state)
{
    mark(view, state, false);
}

static void mark_seen_routine(PageView *view, TESK_State *state)
{
    mark(view, state, true);
}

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

/* ---- The variables ---------------------------------------------------- */

static void login_user_id_variable(PageView *view, TESK_State *state)
{
    if (view->user_id >= 0) TESK_pushint(state, view->user_id);
    else TESK_pushnone(state);
}

static void session_ended_variable(PageView *view, TESK_State *state)
{
    TESK_pushint(state, view->session_ended ? 1 : 0);
}

static void path_variable(PageView *view, TESK_State *state)
{
    if (!view->request) return (void)TESK_pushnone(state);
    HTTP_String path = view->request->url.path;
    TESK_pushstr(state, TESK_String{path.ptr, path.len});
}

static void target_variable(PageView *view, TESK_State *state)
{
    if (!view->request) return (void)TESK_pushnone(state);
    push_target(view, state);
}

/* Reset and the links sent by e-mail need the file (its outbox) and the
** public address (the link). */
static void mail_on_variable(PageView *view, TESK_State *state)
{
    bool on = view->options->database && view->options->public_url;
    TESK_pushint(state, on ? 1 : 0);
}

static void page_size_variable(PageView *view, TESK_State *state)
{
    TESK_pushint(state, view->page_size);
}

/* ---- The table -------------------------------------------------------- */

static constexpr HostName call(HTTP_String name, HostRoutine routine)
{
    return HostName{name, HOST_CALL, routine, 0};
}

static constexpr HostName variable(HTTP_String name, HostRoutine routine)
{
    return HostName{name, HOST_VARIABLE, routine, 0};
}

/* The limits the forum applies, which the pages show and their forms and
** script enforce. */
static constexpr HostName limit(HTTP_String name, int value)
{
    return HostName{name, HOST_VARIABLE, nullptr, value};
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

/* Looked up in order, the most asked for first. */
static constexpr HostName host_table[] = {
    call(HTTP_STR("query"), query_call),
    call(HTTP_STR("param"), param_routine),
    call(HTTP_STR("escape"), escape_routine),
    call(HTTP_STR("linkify"), linkify_routine),
    call(HTTP_STR("format"), format_routine),
    call(HTTP_STR("urlencode"), urlencode_routine),
    call(HTTP_STR("status"), status_routine),
    call(HTTP_STR("next_path"), next_path_routine),
    call(HTTP_STR("notice"), notice_routine),
    call(HTTP_STR("sessions"), sessions_routine),
    call(HTTP_STR("reset_token"), reset_token_routine),
    call(HTTP_STR("content_type"), content_type_routine),
    call(HTTP_STR("refusal"), refusal_routine),
    call(HTTP_STR("typed"), typed_routine),
    call(HTTP_STR("mark_read"), mark_read_routine),
    call(HTTP_STR("mark_seen"), mark_seen_routine),
    variable(HTTP_STR("login_user_id"), login_user_id_variable),
    variable(HTTP_STR("session_ended"), session_ended_variable),
    variable(HTTP_STR("path"), path_variable),
    variable(HTTP_STR("reset_on"), mail_on_variable),
    variable(HTTP_STR("target"), target_variable),
    variable(HTTP_STR("mail_links"), mail_on_variable),
    variable(HTTP_STR("page_size"), page_size_variable),
    limit(HTTP_STR("search_max"), SEARCH_QUERY_MAX),
    limit(HTTP_STR("search_ranked_max"), SEARCH_RANKED_MAX),
    limit(HTTP_STR("name_max"), TEXT_NAME_MAX),
    limit(HTTP_STR("title_max"), TEXT_TITLE_MAX),
    limit(HTTP_STR("content_max"), TEXT_CONTENT_MAX),
    limit(HTTP_STR("reason_max"), TEXT_REASON_MAX),
    limit(HTTP_STR("email_max"), TEXT_EMAIL_MAX),
    limit(HTTP_STR("pass_min"), TEXT_PASS_MIN),
    limit(HTTP_STR("pass_max"), TEXT_PASS_MAX),
    /* A form field's maxlength counts UTF-16 units, up to two a character:
    ** twice the limit never cuts a text the forum takes. */
    limit(HTTP_STR("name_input_max"), 2 * TEXT_NAME_MAX),
    limit(HTTP_STR("title_input_max"), 2 * TEXT_TITLE_MAX),
    limit(HTTP_STR("content_input_max"), 2 * TEXT_CONTENT_MAX),
    limit(HTTP_STR("reason_input_max"), 2 * TEXT_REASON_MAX),
    /* A password is measured in bytes, and a UTF-16 unit is at most three
    ** of them: a minlength of a third of the least never refuses one the
    ** forum takes (the maxlength, TEXT_PASS_MAX units, never cuts one
    ** either, a unit being a byte at least). */
    limit(HTTP_STR("pass_input_min"), (TEXT_PASS_MIN + 2) / 3),
    limit(HTTP_STR("html_max"), FORMAT_HTML_MAX),
};

const HostName *host_names(int *count)
{
    *count = (int)(sizeof host_table / sizeof host_table[0]);
    return host_table;
}

static const HostName *host_find(HostKind kind, TESK_String name)
{
    for (const HostName &entry : host_table)
        if (entry.kind == kind && TESK_streq(name, entry.name.ptr, entry.name.len)) return &entry;
    return nullptr;
}

void host_read_variable(PageView *view, TESK_State *state, TESK_String name)
{
    const HostName *entry = host_find(HOST_VARIABLE, name);
    /* Unknown variables read as none, keeping operands in step. */
    if (!entry) TESK_pushnone(state);
    else if (entry->routine) entry->routine(view, state);
    else TESK_pushint(state, entry->limit);
}

void host_call(PageView *view, TESK_State *state, TESK_String name)
{
    const HostName *entry = host_find(HOST_CALL, name);
    if (entry) entry->routine(view, state);
    else TESK_pushint(state, 0); /* unknown calls yield no result */
}
