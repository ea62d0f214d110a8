/*
** Search queries and snippets (see search.h).
*/
#include "forum/search.h"

#include <assert.h>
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

/* ---- What was typed, read as terms ------------------------------------ */

/* One word of the input: where it starts, and its length. */
struct SearchWord {
    int start, len;
};

/* A term: one word, or the words of a phrase between quotes; wanted, or
** left out by a '-' before it. A phrase whose closing quote never came
** (the input ended first) is open, as a word is: the visitor may still be
** typing it. */
struct SearchTerm {
    int first_word, words;
    bool excluded, open;
};

/* The terms of the first SEARCH_QUERY_MAX bytes, at most SEARCH_TERMS_MAX
** words in all (a phrase's words count one by one, so that a query never
** reads more of the index than ten words do). */
struct SearchTerms {
    SearchWord word[SEARCH_TERMS_MAX];
    SearchTerm term[SEARCH_TERMS_MAX];
    int words, terms;
};

/* The run of word bytes from at, noted as a word of the current term
** (the terms' last); returns where the run ends. */
static int read_word(HTTP_String s, int at, SearchTerms *t)
{
    int end = at;
    while (end < s.len && word_byte((unsigned char)s.ptr[end])) end++;
    t->word[t->words++] = SearchWord{at, end - at};
    t->term[t->terms - 1].words++;
    return end;
}

/* Starts a term at the next word to be noted. Readers start one only
** while a word may still be kept, and drop a term that got none, so there
** are never more terms than SEARCH_TERMS_MAX. */
static void begin_term(SearchTerms *t, bool excluded)
{
    assert(t->words < SEARCH_TERMS_MAX && t->terms < SEARCH_TERMS_MAX);
    t->term[t->terms++] = SearchTerm{t->words, 0, excluded, true};
}

static bool blank(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/* The words of one term from at: up to the closing quote (which closes
** it) when quoted, the byte after the opening one; else up to a blank or
** a quote; or to the input's end. Returns where the reading goes on. A
** term without a word ("", or only separators between the quotes) is no
** term. */
static int read_group(HTTP_String s, int at, SearchTerms *t, bool excluded, bool quoted)
{
    begin_term(t, excluded);
    SearchTerm *term = &t->term[t->terms - 1];
    while (at < s.len && t->words < SEARCH_TERMS_MAX) {
        unsigned char c = (unsigned char)s.ptr[at];
        if (c == '"' && quoted) {
            term->open = false;
            at++;
            break;
        }
        if (c == '"' || (blank(c) && !quoted)) break;
        if (word_byte(c)) at = read_word(s, at, t);
        else at++;
    }
    if (term->words == 0) t->terms--;
    return at;
}

/* A '-' that begins the input or follows a blank leaves out what follows
** it up to a blank ("-x-ray" the phrase "x ray", as the index splits it),
** or the phrase it opens; any other '-' only separates, so "e-mail" stays
** the two words it always was. */
static bool excludes_next(HTTP_String s, int at)
{
    if (s.ptr[at] != '-' || at + 1 >= s.len) return false;
    if (at > 0 && !blank((unsigned char)s.ptr[at - 1])) return false;
    unsigned char next = (unsigned char)s.ptr[at + 1];
    return next == '"' || word_byte(next);
}

/* Every other character only separates: FTS5's operators, column filters,
** '*', '^', '+' and parentheses typed are never syntax. */
static void read_terms(HTTP_String s, SearchTerms *t)
{
    t->words = t->terms = 0;
    for (int i = 0; i < s.len && t->words < SEARCH_TERMS_MAX;) {
        unsigned char c = (unsigned char)s.ptr[i];
        if (excludes_next(s, i)) {
            bool quoted = s.ptr[i + 1] == '"';
            i = read_group(s, i + (quoted ? 2 : 1), t, true, quoted);
        } else if (c == '"') {
            i = read_group(s, i + 1, t, false, true);
        } else if (word_byte(c)) {
            begin_term(t, false);
            i = read_word(s, i, t);
        } else {
            i++;
        }
    }
}

/* ---- The FTS5 query ---------------------------------------------------- */

int search_query_room(HTTP_String typed)
{
    /* The words' bytes, and per word at most its quotes and " NOT " before
    ** it; the prefix's '*'. */
    return search_head(typed).len + 7 * SEARCH_TERMS_MAX + 1;
}

/* Appends s to out[*n..cap); false when it does not fit. */
static bool put(char *out, int cap, int *n, const char *s, int len)
{
    if (len > cap - *n) return false;
    memcpy(out + *n, s, (size_t)len);
    *n += len;
    return true;
}

/* The term as one FTS5 string: its words between one pair of quotes, a
** space between them (a phrase; a single word is the phrase of one). The
** words hold no quote, so nothing in them can end the string. */
static bool put_term(HTTP_String s, const SearchTerms *t, const SearchTerm *term, char *out,
                     int cap, int *n)
{
    if (!put(out, cap, n, "\"", 1)) return false;
    for (int k = 0; k < term->words; k++) {
        const SearchWord *w = &t->word[term->first_word + k];
        if (k > 0 && !put(out, cap, n, " ", 1)) return false;
        if (!put(out, cap, n, s.ptr + w->start, w->len)) return false;
    }
    return put(out, cap, n, "\"", 1);
}

/* The wanted terms in the order typed, then each term left out after a
** NOT: FTS5 has no NOT on its own, and the order keeps the binary NOT's
** left side the whole of what is wanted. */
int search_query(HTTP_String typed, char *out, int cap)
{
    HTTP_String s = search_head(typed);
    if (!is_text(s)) return -1;
    SearchTerms t;
    read_terms(s, &t);
    if (t.terms == 0) return 0;
    int n = 0;
    for (int k = 0; k < t.terms; k++) {
        const SearchTerm *term = &t.term[k];
        if (term->excluded) continue;
        if (n > 0 && !put(out, cap, &n, " ", 1)) return -1;
        if (!put_term(s, &t, term, out, cap, &n)) return -1;
        /* The last term may still be being typed: it matches as a prefix,
        ** unless its closing quote says it is whole. */
        if (k == t.terms - 1 && term->open && !put(out, cap, &n, "*", 1)) return -1;
    }
    if (n == 0) return SEARCH_ONLY_EXCLUDED;
    for (int k = 0; k < t.terms; k++) {
        if (!t.term[k].excluded) continue;
        if (!put(out, cap, &n, " NOT ", 5) || !put_term(s, &t, &t.term[k], out, cap, &n)) return -1;
    }
    return n;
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

/* search_only_excluded(text): 1 when the text holds words and every one
** is left out, which FTS5 cannot search for; 0 otherwise. */
static void search_only_excluded_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    HTTP_String s = search_head(text_arg(argv[0]));
    SearchTerms t;
    t.terms = 0;
    bool only = is_text(s);
    if (only) read_terms(s, &t);
    for (int k = 0; only && k < t.terms; k++) only = t.term[k].excluded;
    sqlite3_result_int(ctx, only && t.terms > 0);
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
    int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    int r = sqlite3_create_function(conn, "search_query", 1, flags, nullptr, search_query_sql,
                                    nullptr, nullptr);
    if (r != SQLITE_OK) return r;
    r = sqlite3_create_function(conn, "search_only_excluded", 1, flags, nullptr,
                                search_only_excluded_sql, nullptr, nullptr);
    if (r != SQLITE_OK) return r;
    return sqlite3_create_function(conn, "search_marks", 1, flags, nullptr, search_marks_sql,
                                   nullptr, nullptr);
}
