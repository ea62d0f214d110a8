/*
** The pages' SQL functions for posts (see postsql.h). Results are built
** in blocks from SQLite's allocator and handed to it with sqlite3_free,
** so none is copied again.
*/
#include "forum/postsql.h"

#include <string.h>

#include "forum/format.h"

static HTTP_String text_arg(sqlite3_value *v)
{
    const char *p = (const char *)sqlite3_value_text(v);
    return HTTP_String{p ? p : "", p ? sqlite3_value_bytes(v) : 0};
}

/* Runs write(out, cap) once to measure and once into a block of that size,
** then returns the block as the function's text. */
template <typename Write> static void result_written(sqlite3_context *ctx, Write write)
{
    long len = write(nullptr, 0L);
    if (len < 0 || len > 0x7FFFFFFF) return sqlite3_result_error_nomem(ctx);
    char *out = (char *)sqlite3_malloc64((sqlite3_uint64)len + 1);
    if (!out) return sqlite3_result_error_nomem(ctx);
    write(out, len);
    sqlite3_result_text64(ctx, out, (sqlite3_uint64)len, sqlite3_free, SQLITE_UTF8);
}

/* A post is formatted once, into a block with room for the bound; only a
** text past the bound (stored before it) is measured and written again as
** format_shown's plain text. */
static void format_post_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    HTTP_String text = text_arg(argv[0]);
    char *out = (char *)sqlite3_malloc(FORMAT_HTML_MAX);
    if (!out) return sqlite3_result_error_nomem(ctx);
    long len = format_post(text, out, FORMAT_HTML_MAX);
    if (len >= 0 && len <= FORMAT_HTML_MAX)
        return sqlite3_result_text64(ctx, out, (sqlite3_uint64)len, sqlite3_free, SQLITE_UTF8);
    sqlite3_free(out);
    result_written(ctx, [&](char *block, long cap) { return format_shown(text, block, cap); });
}

/* The block holds the bound and the ellipsis; a bound far past the text
** is taken as one past all its plain text can take (a NUL of the text
** becomes U+FFFD, 3 bytes), so it never asks for a large block. */
static void plain_post_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    sqlite3_int64 bound = sqlite3_value_int64(argv[1]);
    HTTP_String text = text_arg(argv[0]);
    if (bound < 0) return sqlite3_result_error(ctx, "plain_post: a negative bound", -1);
    if (bound > 3 * (sqlite3_int64)text.len + 3) bound = 3 * (sqlite3_int64)text.len + 3;
    char *out = (char *)sqlite3_malloc64((sqlite3_uint64)bound + FORMAT_PLAIN_MORE);
    if (!out) return sqlite3_result_error_nomem(ctx);
    long len = format_plain(text, out, (long)bound);
    if (len < 0) {
        sqlite3_free(out);
        return sqlite3_result_error_nomem(ctx);
    }
    sqlite3_result_text64(ctx, out, (sqlite3_uint64)len, sqlite3_free, SQLITE_UTF8);
}

static void quote_post_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    HTTP_String name = text_arg(argv[0]), link = text_arg(argv[1]), text = text_arg(argv[2]);
    result_written(ctx,
                   [&](char *out, long cap) { return postsql_quote(name, link, text, out, cap); });
}

int postsql_register(sqlite3 *conn)
{
    int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    int r = sqlite3_create_function(conn, "format_post", 1, flags, nullptr, format_post_sql,
                                    nullptr, nullptr);
    if (r != SQLITE_OK) return r;
    r = sqlite3_create_function(conn, "plain_post", 2, flags, nullptr, plain_post_sql, nullptr,
                                nullptr);
    if (r != SQLITE_OK) return r;
    return sqlite3_create_function(conn, "quote_post", 3, flags, nullptr, quote_post_sql, nullptr,
                                   nullptr);
}

/* ---- Quotes ------------------------------------------------------------ */

struct QuoteOut {
    char *ptr;
    long cap;
    long len;
};

static void quote_put(QuoteOut *q, const char *s, long n)
{
    if (q->len + n <= q->cap) memcpy(q->ptr + q->len, s, (size_t)n);
    else q->cap = q->len;
    q->len += n;
}

static bool ascii_punctuation(char c)
{
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
}

long postsql_quote(HTTP_String name, HTTP_String link, HTTP_String text, char *out, long cap)
{
    QuoteOut q = {out, out ? cap : 0, 0};
    quote_put(&q, "[", 1);
    for (int i = 0; i < name.len; i++) {
        if (ascii_punctuation(name.ptr[i])) quote_put(&q, "\\", 1);
        quote_put(&q, name.ptr + i, 1);
    }
    quote_put(&q, " wrote:](", 9);
    quote_put(&q, link.ptr, link.len);
    quote_put(&q, ")\n", 2);
    int line = 0;
    for (int i = 0; i <= text.len; i++) {
        if (i < text.len && text.ptr[i] != '\n') continue;
        int end = i > line && text.ptr[i - 1] == '\r' ? i - 1 : i;
        quote_put(&q, end > line ? "> " : ">", end > line ? 2 : 1);
        quote_put(&q, text.ptr + line, end - line);
        quote_put(&q, "\n", 1);
        line = i + 1;
    }
    quote_put(&q, "\n", 1);
    return q.len;
}
