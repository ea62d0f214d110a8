/*
** Search queries and snippets (see search.h).
*/
#include "forum/search.h"

#include <string.h>

#include "forum/text.h"

/* Whether s is valid UTF-8 without NUL: a sequence's lead byte, its
** continuation bytes, no overlong form, surrogate or value past U+10FFFF. */
static bool is_text(HTTP_String s)
{
    for (int i = 0; i < s.len;) {
        unsigned char b = (unsigned char)s.ptr[i];
        if (b == 0) return false;
        // A stray continuation byte (0x80 to 0xBF) or an overlong lead (0xC0, 0xC1) gets length 0
        // and is refused below, as is a sequence the input ends inside.
        int len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (len == 0 || b > 0xF4 || len > s.len - i) return false;
        unsigned char second = len > 1 ? (unsigned char)s.ptr[i + 1] : 0x80;
        if ((b == 0xE0 && second < 0xA0) || (b == 0xED && second > 0x9F) ||
            (b == 0xF0 && second < 0x90) || (b == 0xF4 && second > 0x8F))
            return false;
        for (int k = 1; k < len; k++)
            if (((unsigned char)s.ptr[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

static bool word_byte(unsigned char c)
{
    // Bytes of multi-byte characters all pass, so a term never begins or ends inside a character.
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* The first SEARCH_QUERY_MAX bytes, cut back to a whole character. */
static HTTP_String search_head(HTTP_String typed)
{
    if (typed.len <= SEARCH_QUERY_MAX) return typed;
    // typed.ptr[n] is the first byte dropped; while it continues a character, the cut moves back.
    // A three-byte character at 199 to 201 moves it from 200 to 199.
    int n = SEARCH_QUERY_MAX;
    while (n > 0 && ((unsigned char)typed.ptr[n] & 0xC0) == 0x80) n--;
    return HTTP_String{typed.ptr, n};
}

int search_query_room(HTTP_String typed)
{
    // Each term adds two quotes plus a space or the final star. One-letter words are the worst
    // case: "a b" is 3 bytes, gets 14 and fills 8. The head's limit keeps the sum small for any
    // input.
    return 2 * search_head(typed).len + 8;
}

int search_query(HTTP_String typed, char *out, int cap)
{
    HTTP_String s = search_head(typed);
    if (!is_text(s)) return -1;
    int n = 0, terms = 0, last_end = 0;
    for (int i = 0; i < s.len && terms < SEARCH_TERMS_MAX;) {
        if (!word_byte((unsigned char)s.ptr[i])) {
            i++;
            continue;
        }
        int start = i;
        while (i < s.len && word_byte((unsigned char)s.ptr[i])) i++;
        // The 4 covers a space, two quotes and the star.
        if (n + (i - start) + 4 > cap) return -1;
        if (terms > 0) out[n++] = ' ';
        // A word holds no quote character, so it needs no escaping; quoted, a word such as OR is a
        // plain term.
        out[n++] = '"';
        memcpy(out + n, s.ptr + start, (size_t)(i - start));
        n += i - start;
        out[n++] = '"';
        last_end = n;
        terms++;
    }
    if (terms == 0) return 0;
    /* The last word may still be being typed: it matches as a prefix. */
    if (last_end + 1 > cap) return -1;
    // Separators after the last word wrote nothing, so the star directly follows its closing
    // quote. When the term limit stopped the loop, the last kept term gets it.
    out[last_end] = '*';
    return last_end + 1;
}

/* ---- Snippets --------------------------------------------------------- */

static const char MARK_OPEN = '\x01', MARK_CLOSE = '\x02';

long search_marks_room(HTTP_String snippet)
{
    /* Each byte at most an entity (6) or a mark's tag ("</mark>", 7), and
    ** a closing tag at the end. */
    return 7L * snippet.len + 7;
}

long search_marks(HTTP_String snippet, char *out)
{
    long n = 0;
    bool open = false;
    auto put = [&](const char *s) {
        size_t k = strlen(s);
        memcpy(out + n, s, k);
        n += (long)k;
    };
    for (int i = 0; i < snippet.len; i++) {
        char c = snippet.ptr[i];
        if (c == MARK_OPEN || c == MARK_CLOSE) {
            bool opens = c == MARK_OPEN;
            // A tag is written only when the state changes, so a repeated opening or a stray
            // closing byte vanishes: 0x01 a 0x01 b 0x02 gives one element around "ab".
            if (opens != open) put(opens ? "<mark>" : "</mark>");
            open = opens;
        } else if (const char *entity = text_html_entity(c)) {
            put(entity);
        } else if ((unsigned char)c >= 0x20 || c == '\t' || c == '\n') {
            // Without the unsigned cast above, bytes beyond ASCII could compare as negative and
            // become spaces.
            out[n++] = c;
        } else {
            out[n++] = ' '; /* no other control goes into a page */
        }
    }
    if (open) put("</mark>");
    return n;
}

/* ---- SQL functions ------------------------------------------------------ */

static HTTP_String text_arg(sqlite3_value *v)
{
    // The text is fetched before its byte count, because the conversion can change the length.
    const char *p = (const char *)sqlite3_value_text(v);
    return HTTP_String{p ? p : "", p ? sqlite3_value_bytes(v) : 0};
}

static void search_query_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    HTTP_String typed = text_arg(argv[0]);
    int room = search_query_room(typed);
    char *out = (char *)sqlite3_malloc(room);
    if (!out) return sqlite3_result_error_nomem(ctx);
    int n = search_query(typed, out, room);
    // SQLite has not taken the buffer yet, so this path frees it; on success sqlite3_free goes
    // along as the destructor.
    if (n <= 0) {
        sqlite3_free(out);
        return sqlite3_result_null(ctx);
    }
    sqlite3_result_text(ctx, out, n, sqlite3_free);
}

static void search_marks_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    HTTP_String snippet = text_arg(argv[0]);
    // The room is at least 7 bytes, so an empty snippet still gets a buffer and yields empty text,
    // not NULL.
    char *out = (char *)sqlite3_malloc64((sqlite3_uint64)search_marks_room(snippet));
    if (!out) return sqlite3_result_error_nomem(ctx);
    long n = search_marks(snippet, out);
    sqlite3_result_text64(ctx, out, (sqlite3_uint64)n, sqlite3_free, SQLITE_UTF8);
}

int search_register_sql(sqlite3 *conn)
{
    // Both results depend on the argument alone, which the deterministic flag requires.
    int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    int r = sqlite3_create_function(conn, "search_query", 1, flags, nullptr, search_query_sql,
                                    nullptr, nullptr);
    if (r != SQLITE_OK) return r;
    return sqlite3_create_function(conn, "search_marks", 1, flags, nullptr, search_marks_sql,
                                   nullptr, nullptr);
}
