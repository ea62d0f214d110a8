/*
** Post formatting on md4c's callbacks (see format.h). The parser reports
** blocks, spans and runs of text in document order; each callback writes
** its own fixed tags, and text goes out escaped with the same entities the
** validators measure. No tree is built: the state is the output written
** so far and the spans open in it.
*/
#include "forum/format.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <md4c.h>

#include "forum/text.h"

/* A post of plain text at its limit, every character written out at its
** widest, in one paragraph, is never refused by the bound. */
static_assert((int)TEXT_SHOWN_WIDEST * (int)TEXT_CONTENT_MAX + 7 <= (int)FORMAT_HTML_MAX,
              "the bound on a post's HTML holds every plain post at the limit");

/* ---- Output ---------------------------------------------------------- */

/* An output buffer that counts what does not fit: once a piece has not
** fitted, nothing after it is written either, so out holds whole pieces. */
struct Writer {
    char *ptr;
    long cap;
    long len;
};

static void put(Writer *w, const char *s, long n)
{
    if (n <= 0) return;
    if (w->len + n <= w->cap) memcpy(w->ptr + w->len, s, (size_t)n);
    else w->cap = w->len;
    w->len += n;
}

static void put_str(Writer *w, const char *s)
{
    put(w, s, (long)strlen(s));
}

static bool needs_entity(char c)
{
    return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
}

/* The bytes with & < > " ' as entities, the runs between them copied. */
static void put_escaped(Writer *w, const char *s, long n)
{
    long run = 0;
    for (long i = 0; i < n; i++) {
        if (!needs_entity(s[i])) continue;
        const char *entity = text_html_entity(s[i]);
        put(w, s + run, i - run);
        put_str(w, entity);
        run = i + 1;
    }
    put(w, s + run, n - run);
}

/* The UTF-8 bytes of a code point (valid, not a surrogate) into buf. */
static int utf8_encode(uint32_t c, char *buf)
{
    if (c < 0x80) {
        buf[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        buf[0] = (char)(0xC0 | (c >> 6));
        buf[1] = (char)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        buf[0] = (char)(0xE0 | (c >> 12));
        buf[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        buf[2] = (char)(0x80 | (c & 0x3F));
        return 3;
    }
    buf[0] = (char)(0xF0 | (c >> 18));
    buf[1] = (char)(0x80 | ((c >> 12) & 0x3F));
    buf[2] = (char)(0x80 | ((c >> 6) & 0x3F));
    buf[3] = (char)(0x80 | (c & 0x3F));
    return 4;
}

static const uint32_t REPLACEMENT = 0xFFFD;

/* The code point of a numeric entity as md4c found it ("&#65;",
** "&#x41;"); U+FFFD for one that names no character a post may hold (NUL,
** a surrogate, beyond U+10FFFF, a control other than tab and line feed).
** Returns false for a named entity. */
static bool numeric_entity(const char *s, long n, uint32_t *cp)
{
    if (n < 4 || s[1] != '#') return false;
    bool hex = s[2] == 'x' || s[2] == 'X';
    uint32_t c = 0;
    for (long i = hex ? 3 : 2; i < n - 1 && c <= 0x10FFFF; i++) {
        char d = s[i];
        int v = d >= '0' && d <= '9'                     ? d - '0'
                : (d | 0x20) >= 'a' && (d | 0x20) <= 'f' ? (d | 0x20) - 'a' + 10
                                                         : 99;
        if (v >= (hex ? 16 : 10)) return false;
        c = c * (hex ? 16 : 10) + (uint32_t)v;
    }
    bool control = (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
    *cp = (c == 0 || control || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? REPLACEMENT : c;
    return true;
}

/* The five named entities a link target commonly holds, decoded; other
** names stay as typed (their "&" then written as "&amp;"), so the browser
** never decodes an entity this file did not look at. */
static bool named_entity(const char *s, long n, char *out)
{
    static const struct {
        const char *name;
        char c;
    } names[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto &e : names)
        if ((long)strlen(e.name) == n && memcmp(e.name, s, (size_t)n) == 0) {
            *out = e.c;
            return true;
        }
    return false;
}

/* ---- Link targets ---------------------------------------------------- */

static bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool format_link_allowed(HTTP_String target)
{
    if (target.len == 0) return false;
    if (target.ptr[0] == '#') return true;
    if (target.ptr[0] == '/')
        return target.len == 1 || (target.ptr[1] != '/' && target.ptr[1] != '\\');
    int i = 0;
    while (i < target.len &&
           (is_alpha(target.ptr[i]) || is_digit(target.ptr[i]) || strchr("+-.", target.ptr[i])))
        i++;
    if (i == target.len || target.ptr[i] != ':') return false;
    static const char *const schemes[] = {"http", "https", "mailto"};
    for (const char *scheme : schemes) {
        if ((int)strlen(scheme) != i) continue;
        int k = 0;
        while (k < i && (target.ptr[k] | 0x20) == scheme[k]) k++;
        if (k == i) return true;
    }
    return false;
}

/* Bytes a link target is written with as they are; every other byte
** (controls, blanks, quotes, angle brackets, bytes beyond ASCII) is
** percent-encoded, so the attribute holds printable ASCII only. */
static bool href_byte(unsigned char c)
{
    return is_alpha((char)c) || is_digit((char)c) ||
           (c > 0x20 && c < 0x7F && strchr("-._~:/?#[]@!$&'()*+,;=%", c));
}

/* ---- The formatter --------------------------------------------------- */

/* The spans open in the output, innermost last. The parser's events are
** not trusted to nest: an end that is not the innermost open span's
** writes nothing, and every block boundary closes what is still open, so
** the output nests whatever the events do. Spans nested deeper than
** SPAN_DEPTH_MAX go out as their text only. */
enum { SPAN_DEPTH_MAX = 32 };

struct OpenSpan {
    MD_SPANTYPE type;
    bool anchor; /* the one <a> written for a link or an image */
};

struct Formatter {
    Writer out;
    const char *source; /* the text being formatted */
    long source_len;
    OpenSpan spans[SPAN_DEPTH_MAX];
    int depth;
    int unwritten;    /* spans opened past SPAN_DEPTH_MAX, written as nothing */
    bool in_anchor;   /* an <a> is open: links do not nest */
    long anchor_text; /* where its text began */
    char href[FORMAT_HREF_MAX];
    int href_len;
};

/* The length of the run of n bytes at s that lies inside the source. Run
** on text without the NUL after it, md4c 0.4.8 was seen under the fuzzer
** to hand over runs reaching past the end of the source or starting
** beyond it; format_post now always gives it the NUL, and this stays a
** guarantee: nothing outside the source is ever read or written. Text
** runs point into the source but for a code block's line breaks; an
** attribute's runs may point into a buffer md4c built, and are taken as
** they are unless they point into the source (own_buffer). */
static long inside_text(const char *source, long source_len, const char *s, long n, bool own_buffer)
{
    bool starts_inside = s >= source && s <= source + source_len;
    if (!starts_inside) return own_buffer ? n : 0;
    long room = source + source_len - s;
    return n < room ? n : room;
}

static long inside_source(const Formatter *f, const char *s, long n, bool own_buffer)
{
    return inside_text(f->source, f->source_len, s, n, own_buffer);
}

/* Whether the rendering goes on: false once the result is over the bound,
** which md4c takes as the signal to stop. */
static int verdict(Formatter *f)
{
    return f->out.len > FORMAT_HTML_MAX ? 1 : 0;
}

/* The link target of an attribute, its entities decoded, into f->href;
** false when it is too long to be a link. */
static bool decode_target(Formatter *f, const MD_ATTRIBUTE *attr)
{
    f->href_len = 0;
    for (int i = 0; attr->substr_offsets[i] < attr->size; i++) {
        const char *s = attr->text + attr->substr_offsets[i];
        long n = inside_source(f, s, (long)(attr->substr_offsets[i + 1] - attr->substr_offsets[i]),
                               true);
        char buf[4];
        uint32_t cp;
        if (attr->substr_types[i] == MD_TEXT_ENTITY && numeric_entity(s, n, &cp)) {
            n = utf8_encode(cp, buf);
            s = buf;
        } else if (attr->substr_types[i] == MD_TEXT_ENTITY && named_entity(s, n, buf)) {
            n = 1;
            s = buf;
        } else if (attr->substr_types[i] == MD_TEXT_NULLCHAR) {
            n = utf8_encode(REPLACEMENT, buf);
            s = buf;
        }
        if (f->href_len + n > FORMAT_HREF_MAX) return false;
        memcpy(f->href + f->href_len, s, (size_t)n);
        f->href_len += (int)n;
    }
    return true;
}

static void put_href(Formatter *f)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < f->href_len; i++) {
        unsigned char c = (unsigned char)f->href[i];
        if (href_byte(c)) {
            put_escaped(&f->out, f->href + i, 1);
            continue;
        }
        char pct[3] = {'%', hex[c >> 4], hex[c & 15]};
        put(&f->out, pct, 3);
    }
}

static const char *span_open_tag(MD_SPANTYPE type)
{
    switch (type) {
    case MD_SPAN_EM: return "<em>";
    case MD_SPAN_STRONG: return "<strong>";
    case MD_SPAN_CODE: return "<code>";
    case MD_SPAN_DEL: return "<del>";
    default: return ""; /* the extensions that make other spans are off */
    }
}

static const char *span_close_tag(MD_SPANTYPE type)
{
    switch (type) {
    case MD_SPAN_EM: return "</em>";
    case MD_SPAN_STRONG: return "</strong>";
    case MD_SPAN_CODE: return "</code>";
    case MD_SPAN_DEL: return "</del>";
    default: return "";
    }
}

/* A link or an image opens: the one <a> when no other is open and the
** target is allowed, else nothing (its text stays text). */
static bool open_anchor(Formatter *f, const MD_ATTRIBUTE *target)
{
    if (f->in_anchor || !decode_target(f, target) ||
        !format_link_allowed(HTTP_String{f->href, f->href_len}))
        return false;
    put_str(&f->out, "<a href=\"");
    put_href(f);
    put_str(&f->out, "\" rel=\"nofollow ugc noopener\">");
    f->in_anchor = true;
    f->anchor_text = f->out.len;
    return true;
}

/* Closes the innermost open span. An image without a description shows
** its address as the link's text. */
static void close_span(Formatter *f)
{
    OpenSpan span = f->spans[--f->depth];
    if (!span.anchor) return put_str(&f->out, span_close_tag(span.type));
    if (span.type == MD_SPAN_IMG && f->out.len == f->anchor_text)
        put_escaped(&f->out, f->href, f->href_len);
    put_str(&f->out, "</a>");
    f->in_anchor = false;
}

static void close_all_spans(Formatter *f)
{
    while (f->depth > 0) close_span(f);
    f->unwritten = 0;
}

static const char *const heading_open[] = {"<h3>", "<h4>", "<h5>", "<h6>"};
static const char *const heading_close[] = {"</h3>", "</h4>", "</h5>", "</h6>"};

static int heading_index(void *detail)
{
    unsigned level = ((MD_BLOCK_H_DETAIL *)detail)->level;
    return level >= 4 ? 3 : level < 1 ? 0 : (int)level - 1;
}

static int enter_block(MD_BLOCKTYPE type, void *detail, void *data)
{
    Formatter *f = (Formatter *)data;
    Writer *w = &f->out;
    close_all_spans(f);
    switch (type) {
    case MD_BLOCK_QUOTE: put_str(w, "<blockquote>"); break;
    case MD_BLOCK_UL: put_str(w, "<ul>"); break;
    case MD_BLOCK_OL: {
        unsigned start = ((MD_BLOCK_OL_DETAIL *)detail)->start;
        char tag[32];
        if (start == 1) put_str(w, "<ol>");
        else put(w, tag, snprintf(tag, sizeof tag, "<ol start=\"%u\">", start));
        break;
    }
    case MD_BLOCK_LI: put_str(w, "<li>"); break;
    case MD_BLOCK_HR: put_str(w, "<hr>"); break;
    case MD_BLOCK_H: put_str(w, heading_open[heading_index(detail)]); break;
    case MD_BLOCK_CODE: put_str(w, "<pre><code>"); break;
    case MD_BLOCK_P: put_str(w, "<p>"); break;
    case MD_BLOCK_TABLE: put_str(w, "<table>"); break;
    case MD_BLOCK_THEAD: put_str(w, "<thead>"); break;
    case MD_BLOCK_TBODY: put_str(w, "<tbody>"); break;
    case MD_BLOCK_TR: put_str(w, "<tr>"); break;
    case MD_BLOCK_TH: put_str(w, "<th>"); break;
    case MD_BLOCK_TD: put_str(w, "<td>"); break;
    case MD_BLOCK_DOC:
    case MD_BLOCK_HTML: break; /* there is no raw HTML: its text is escaped */
    }
    return verdict(f);
}

static int leave_block(MD_BLOCKTYPE type, void *detail, void *data)
{
    Formatter *f = (Formatter *)data;
    Writer *w = &f->out;
    close_all_spans(f);
    switch (type) {
    case MD_BLOCK_QUOTE: put_str(w, "</blockquote>"); break;
    case MD_BLOCK_UL: put_str(w, "</ul>"); break;
    case MD_BLOCK_OL: put_str(w, "</ol>"); break;
    case MD_BLOCK_LI: put_str(w, "</li>"); break;
    case MD_BLOCK_H: put_str(w, heading_close[heading_index(detail)]); break;
    case MD_BLOCK_CODE: put_str(w, "</code></pre>"); break;
    case MD_BLOCK_P: put_str(w, "</p>"); break;
    case MD_BLOCK_TABLE: put_str(w, "</table>"); break;
    case MD_BLOCK_THEAD: put_str(w, "</thead>"); break;
    case MD_BLOCK_TBODY: put_str(w, "</tbody>"); break;
    case MD_BLOCK_TR: put_str(w, "</tr>"); break;
    case MD_BLOCK_TH: put_str(w, "</th>"); break;
    case MD_BLOCK_TD: put_str(w, "</td>"); break;
    case MD_BLOCK_HR:
    case MD_BLOCK_DOC:
    case MD_BLOCK_HTML: break;
    }
    return verdict(f);
}

static int enter_span(MD_SPANTYPE type, void *detail, void *data)
{
    Formatter *f = (Formatter *)data;
    if (f->depth == SPAN_DEPTH_MAX) {
        f->unwritten++;
        return verdict(f);
    }
    bool anchor = false;
    if (type == MD_SPAN_A) anchor = open_anchor(f, &((MD_SPAN_A_DETAIL *)detail)->href);
    else if (type == MD_SPAN_IMG) anchor = open_anchor(f, &((MD_SPAN_IMG_DETAIL *)detail)->src);
    else put_str(&f->out, span_open_tag(type));
    f->spans[f->depth++] = OpenSpan{type, anchor};
    return verdict(f);
}

static int leave_span(MD_SPANTYPE type, void *detail, void *data)
{
    (void)detail;
    Formatter *f = (Formatter *)data;
    if (f->unwritten > 0) f->unwritten--;
    else if (f->depth > 0 && f->spans[f->depth - 1].type == type) close_span(f);
    return verdict(f);
}

static int text(MD_TEXTTYPE type, const MD_CHAR *s, MD_SIZE run, void *data)
{
    Formatter *f = (Formatter *)data;
    long size = inside_source(f, s, (long)run, false);
    /* The one run md4c keeps outside the source: a code block's line
    ** break. */
    if (type == MD_TEXT_CODE && size == 0 && run > 0 &&
        (s < f->source || s > f->source + f->source_len))
        return put_str(&f->out, "\n"), verdict(f);
    char buf[4];
    uint32_t cp;
    switch (type) {
    case MD_TEXT_NULLCHAR: put(&f->out, buf, utf8_encode(REPLACEMENT, buf)); break;
    case MD_TEXT_BR: put_str(&f->out, "<br>"); break;
    case MD_TEXT_SOFTBR: put_str(&f->out, "\n"); break;
    case MD_TEXT_ENTITY:
        /* A numeric entity is decoded and escaped; a named one ("&copy;",
        ** alphanumeric between "&" and ";", as md4c found it) can only
        ** ever be a character of text, and goes out as typed. */
        if (numeric_entity(s, size, &cp)) put_escaped(&f->out, buf, utf8_encode(cp, buf));
        else put(&f->out, s, size);
        break;
    default: put_escaped(&f->out, s, size); break;
    }
    return verdict(f);
}

enum : unsigned {
    FORMAT_DIALECT =
        MD_FLAG_NOHTML | MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEAUTOLINKS,
};

/* md4c 0.4.8 reads the byte after the text it is given, and what it does
** then depends on that byte (seen under valgrind as a read of
** uninitialised memory, and under the fuzzer as runs past the end and a
** crash that only came back with the same heap): it gets a copy that ends
** in a NUL, which the caller frees. Null when out of memory. */
static char *terminated_copy(HTTP_String source)
{
    char *copy = (char *)malloc((size_t)source.len + 1);
    if (!copy) return nullptr;
    if (source.len > 0) memcpy(copy, source.ptr, (size_t)source.len);
    copy[source.len] = '\0';
    return copy;
}

long format_post(HTTP_String source, char *out, long cap)
{
    static const MD_PARSER parser = {
        0, FORMAT_DIALECT, enter_block, leave_block, enter_span, leave_span, text, nullptr, nullptr,
    };
    Formatter f;
    f.out = Writer{out, out ? cap : 0, 0};
    char *copy = terminated_copy(source);
    if (!copy) return -1;
    f.source = copy;
    f.source_len = source.len;
    f.depth = 0;
    f.unwritten = 0;
    f.in_anchor = false;
    f.anchor_text = 0;
    f.href_len = 0;
    int r = md_parse(f.source, (MD_SIZE)source.len, &parser, &f);
    free(copy);
    if (r < 0) return -1;
    close_all_spans(&f);
    return f.out.len;
}

bool format_fits(HTTP_String text)
{
    long n = format_post(text, nullptr, 0);
    return n >= 0 && n <= FORMAT_HTML_MAX;
}

long format_shown(HTTP_String text, char *out, long cap)
{
    long n = format_post(text, out, cap);
    if (n >= 0 && n <= FORMAT_HTML_MAX) return n;
    Writer w = {out, out ? cap : 0, 0};
    put_str(&w, "<p>");
    long room = w.len <= w.cap ? w.cap - w.len : 0;
    long len = html_linkify(text, out ? out + w.len : nullptr, room);
    if (len > room) w.cap = w.len;
    w.len += len;
    put_str(&w, "</p>");
    return w.len;
}

/* ---- Plain text -------------------------------------------------------- */

/* The text of a post as a reader reads it: the characters the formatted
** post shows, without its marks, every run of blanks, line breaks and
** block boundaries one space, none at either end. Written a byte at a
** time into out, so that out holds exactly cap bytes once the text runs
** past it; the parser is stopped there. */
struct Plain {
    Writer out;
    long limit; /* cap as given: Writer shrinks its own cap on overflow */
    const char *source;
    long source_len;
    bool blank; /* a space is due before the next character */
};

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

static int plain_verdict(const Plain *p)
{
    return p->out.len > p->limit ? 1 : 0;
}

static void plain_put(Plain *p, const char *s, long n)
{
    for (long i = 0; i < n && p->out.len <= p->limit; i++) {
        if (is_blank(s[i])) {
            p->blank = true;
            continue;
        }
        if (p->blank && p->out.len > 0) put(&p->out, " ", 1);
        p->blank = false;
        put(&p->out, s + i, 1);
    }
}

static int plain_block(MD_BLOCKTYPE type, void *detail, void *data)
{
    (void)type;
    (void)detail;
    Plain *p = (Plain *)data;
    p->blank = true;
    return plain_verdict(p);
}

/* Spans leave only their text: a link's words, an image's description. */
static int plain_span(MD_SPANTYPE type, void *detail, void *data)
{
    (void)type;
    (void)detail;
    return plain_verdict((Plain *)data);
}

static int plain_text(MD_TEXTTYPE type, const MD_CHAR *s, MD_SIZE run, void *data)
{
    Plain *p = (Plain *)data;
    long size = inside_text(p->source, p->source_len, s, (long)run, false);
    char buf[4];
    uint32_t cp;
    switch (type) {
    case MD_TEXT_NULLCHAR: plain_put(p, buf, utf8_encode(REPLACEMENT, buf)); break;
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR: p->blank = true; break;
    case MD_TEXT_ENTITY:
        /* As the formatted post shows them, but for the named entities
        ** beyond the five, which stay as typed (no table of them here). */
        if (numeric_entity(s, size, &cp)) plain_put(p, buf, utf8_encode(cp, buf));
        else if (named_entity(s, size, buf)) plain_put(p, buf, 1);
        else plain_put(p, s, size);
        break;
    default:
        /* A code block's line break is the one run outside the source. */
        if (size == 0 && run > 0) p->blank = true;
        else plain_put(p, s, size);
        break;
    }
    return plain_verdict(p);
}

/* A text that ran past the limit: cut where its last whole character
** within the limit ends, blanks before the cut dropped, and "..."
** (U+2026) after it. */
static long plain_cut(Plain *p)
{
    static const char ellipsis[] = "\xE2\x80\xA6";
    static_assert(sizeof ellipsis - 1 == FORMAT_PLAIN_MORE, "room for the ellipsis");
    const unsigned char *s = (const unsigned char *)p->out.ptr;
    long keep = p->limit, start = keep;
    while (start > 0 && (s[start - 1] & 0xC0) == 0x80) start--;
    if (start > 0) {
        unsigned char lead = s[start - 1];
        long size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (start - 1 + size > keep) keep = start - 1;
    }
    while (keep > 0 && s[keep - 1] == ' ') keep--;
    memcpy(p->out.ptr + keep, ellipsis, FORMAT_PLAIN_MORE);
    return keep + FORMAT_PLAIN_MORE;
}

long format_plain(HTTP_String source, char *out, long bound)
{
    static const MD_PARSER parser = {
        0,          FORMAT_DIALECT, plain_block, plain_block, plain_span,
        plain_span, plain_text,     nullptr,     nullptr,
    };
    if (!out || bound < 0) bound = 0;
    Plain p = {Writer{out, bound, 0}, bound, nullptr, source.len, false};
    char *copy = terminated_copy(source);
    if (!copy) return -1;
    p.source = copy;
    int r = md_parse(p.source, (MD_SIZE)source.len, &parser, &p);
    free(copy);
    if (r < 0) return -1;
    if (p.out.len <= p.limit) return p.out.len;
    return out ? plain_cut(&p) : 0;
}
