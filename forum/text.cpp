/*
** Input rules, HTML escaping and link-making (see text.h). Every byte's
** width as shown comes from one table built from the entities at compile
** time, so what the validators measure is what escaping writes.
*/
#include "forum/text.h"

#include <stdint.h>
#include <string.h>

#include <unicode/uchar.h>

/* ---- Validators --------------------------------------------------- */

static constexpr const char *entity_of(char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    }
    return nullptr;
}

/* How many bytes each byte takes when shown: its entity's length for the
** five that html_entity replaces, 1 for every other, as one table (every
** name, title and post on a page is measured before it is escaped). */
struct ShownWidths {
    uint8_t of[256];
};

static constexpr ShownWidths make_shown_widths()
{
    ShownWidths t = {};
    for (int c = 0; c < 256; c++) {
        const char *rep = entity_of((char)c);
        int n = 0;
        while (rep && rep[n]) n++;
        t.of[c] = (uint8_t)(rep ? n : 1);
    }
    return t;
}

static constexpr ShownWidths shown_widths = make_shown_widths();

static constexpr int widest_shown()
{
    int widest = 0;
    for (int c = 0; c < 256; c++)
        widest = shown_widths.of[c] > widest ? shown_widths.of[c] : widest;
    return widest;
}
static_assert(widest_shown() == TEXT_SHOWN_WIDEST, "the widest entity is the one text.h names");

long text_shown_length(HTTP_String s)
{
    long n = 0;
    for (int i = 0; i < s.len; i++) n += shown_widths.of[(uint8_t)s.ptr[i]];
    return n;
}

/* The code point of the UTF-8 sequence at s[i] and its length in bytes;
** a length of 0 for a sequence that is not valid UTF-8: a stray
** continuation byte, a sequence cut short, an overlong form, a surrogate,
** or a value beyond U+10FFFF. */
static int utf8_next(HTTP_String s, int i, uint32_t *cp)
{
    unsigned char b = (unsigned char)s.ptr[i];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || b > 0xF4 || len > s.len - i) return 0;
    uint32_t c = b & (0x7F >> len);
    for (int k = 1; k < len; k++) {
        unsigned char cont = (unsigned char)s.ptr[i + k];
        if ((cont & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cont & 0x3F);
    }
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return len;
}

static bool is_control(uint32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}
static bool is_edge_space(uint32_t c)
{
    return c == ' ' || c == '\t' || c == 0xA0;
}
static bool is_line_break(uint32_t c)
{
    return c == '\r' || c == '\n';
}

/* What the rules of one field allow of a text. */
struct TextRule {
    int min_chars, max_chars;
    bool edge_space;  /* white space at the edges */
    bool line_breaks; /* tab, CR and LF, the only controls ever allowed; a CR LF is one */
};

static bool follows_rule(HTTP_String s, TextRule rule)
{
    int chars = 0;
    uint32_t c = 0, first = 0;
    for (int i = 0; i < s.len; chars++) {
        uint32_t before = c;
        int n = utf8_next(s, i, &c);
        if (n == 0) return false;
        if (rule.line_breaks && c == '\n' && before == '\r' && i > 0) chars--;
        bool allowed_control = rule.line_breaks && (c == '\t' || is_line_break(c));
        if (is_control(c) && !allowed_control) return false;
        if (i == 0) first = c;
        i += n;
    }
    if (chars < rule.min_chars || chars > rule.max_chars) return false;
    return rule.edge_space || chars == 0 || (!is_edge_space(first) && !is_edge_space(c));
}

/* The text without white space and line breaks at its edges. A trailing
** C2 A0 is always a whole U+00A0: C2 starts a sequence, it never
** continues one. */
static HTTP_String trim_white(HTTP_String s)
{
    auto blank_byte = [](char b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; };
    auto nbsp_at = [&s](int i) {
        return i >= 0 && i + 1 < s.len && s.ptr[i] == '\xC2' && s.ptr[i + 1] == '\xA0';
    };
    for (;;) {
        if (s.len > 0 && blank_byte(s.ptr[0])) s = HTTP_String{s.ptr + 1, s.len - 1};
        else if (nbsp_at(0)) s = HTTP_String{s.ptr + 2, s.len - 2};
        else if (s.len > 0 && blank_byte(s.ptr[s.len - 1])) s.len--;
        else if (nbsp_at(s.len - 2)) s.len -= 2;
        else return s;
    }
}

/* ---- Characters that could pass one name or title for another ------ */

static bool is_bidi_control(uint32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

static bool is_mark(uint32_t c)
{
    return (U_GET_GC_MASK((UChar32)c) & U_GC_M_MASK) != 0;
}

/* What a joiner may stand between: letters and marks of a word (scripts
** such as Arabic, Persian and the Indic ones need ZWJ and ZWNJ there), or
** the pictographs of an emoji sequence. */
static bool joins(uint32_t c)
{
    return (U_GET_GC_MASK((UChar32)c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0 ||
           u_hasBinaryProperty((UChar32)c, UCHAR_EXTENDED_PICTOGRAPHIC);
}

/* Whether the default-ignorable code point at the cursor (prev before it,
** next after it, 0 at an edge) is one a name keeps: ZWNJ and ZWJ between
** two characters they join, and the variation selectors that pick an
** emoji's look right after a character that is not itself invisible. */
static bool kept_ignorable(uint32_t prev, uint32_t c, uint32_t next)
{
    if (c == 0x200C || c == 0x200D) return prev && next && joins(prev) && joins(next);
    if (c == 0xFE0E || c == 0xFE0F)
        return prev && !u_hasBinaryProperty((UChar32)prev, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
    return false;
}

/* The rules on the characters of names (names) and titles (both): no
** bidi control, no run of more than TEXT_MARKS_MAX combining marks on one
** base (stacked marks would spill over the lines around them), and for
** names no mark without a base and no invisible (default-ignorable) code
** point but the ones kept_ignorable keeps. s is valid UTF-8. */
static bool characters_shown_as_typed(HTTP_String s, bool name)
{
    uint32_t prev = 0;
    int marks = 0;
    for (int i = 0; i < s.len;) {
        uint32_t c = 0, next = 0;
        i += utf8_next(s, i, &c);
        if (i < s.len) utf8_next(s, i, &next);
        if (is_bidi_control(c)) return false;
        marks = is_mark(c) ? marks + 1 : 0;
        if (marks > TEXT_MARKS_MAX || (name && marks > 0 && prev == 0)) return false;
        if (name && u_hasBinaryProperty((UChar32)c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) &&
            !kept_ignorable(prev, c, next))
            return false;
        prev = c;
    }
    return true;
}

bool valid_name(HTTP_String str)
{
    return follows_rule(str, TextRule{1, TEXT_NAME_MAX, false, false}) &&
           characters_shown_as_typed(str, true);
}

/* Shaped like an address, no more: mail to it is never sent, so the rule
** only keeps out what cannot be one. 254 bytes is the longest address a
** mail path (RFC 5321) can carry. */
bool valid_email(HTTP_String str)
{
    if (str.len > TEXT_EMAIL_MAX || !follows_rule(str, TextRule{1, TEXT_EMAIL_MAX, false, false}))
        return false;
    int at = -1;
    for (int i = 0; i < str.len; i++) {
        if (str.ptr[i] == ' ' ||
            (i + 1 < str.len && str.ptr[i] == '\xC2' && str.ptr[i + 1] == '\xA0'))
            return false;
        if (str.ptr[i] == '@') {
            if (at >= 0) return false;
            at = i;
        }
    }
    return at > 0 && at < str.len - 1;
}

/* Eight bytes at least, the minimum NIST SP 800-63B sets for passwords a
** person chooses; up to 1024, so long pass phrases fit. */
bool valid_pass(HTTP_String str)
{
    return str.len >= TEXT_PASS_MIN && str.len <= TEXT_PASS_MAX;
}

bool valid_post_title(HTTP_String str)
{
    return follows_rule(str, TextRule{0, TEXT_TITLE_MAX, true, false}) &&
           characters_shown_as_typed(str, false);
}

bool valid_post_content(HTTP_String str)
{
    /* What trimming removes is white space and line breaks, all allowed. */
    return follows_rule(trim_white(str), TextRule{1, TEXT_CONTENT_MAX, true, true});
}

int text_unify_line_breaks(HTTP_String text, char *out)
{
    int n = 0;
    for (int i = 0; i < text.len; i++) {
        if (text.ptr[i] != '\r') out[n++] = text.ptr[i];
        else if (i + 1 == text.len || text.ptr[i + 1] != '\n') out[n++] = '\n';
    }
    return n;
}

bool valid_report_reason(HTTP_String str)
{
    return follows_rule(trim_white(str), TextRule{1, TEXT_REASON_MAX, true, true});
}

/* ---- Links in posts ---------------------------------------------- */

/* Bytes that may stand in a web address found in a post: printable ASCII
** without the blank, the quotes and the angle brackets, so an address
** never reaches into markup around it or out of its attribute. */
static bool url_byte(unsigned char c)
{
    return c > 0x20 && c < 0x7F && c != '<' && c != '>' && c != '"' && c != '\'' && c != '`';
}

static bool is_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* Length of the "http://" or "https://" (any letter case) at text[i], or 0. */
static int scheme_length(HTTP_String text, int i)
{
    static const char http[] = "http";
    int k = 0;
    while (k < 4 && i + k < text.len && (text.ptr[i + k] | 0x20) == http[k]) k++;
    if (k < 4) return 0;
    if (i + k < text.len && (text.ptr[i + k] | 0x20) == 's') k++;
    if (i + k + 3 > text.len || memcmp(text.ptr + i + k, "://", 3) != 0) return 0;
    return k + 3;
}

/* Where the address that starts at text[i] ends: at the first byte that
** cannot stand in one, less the punctuation that closes the sentence
** around it (".,:;!?" and brackets it did not open). 0 when there is no
** address: no scheme, a letter or digit just before it, or no host. */
static int url_end(HTTP_String text, int i)
{
    int host = scheme_length(text, i);
    if (host == 0 || (i > 0 && is_alnum((unsigned char)text.ptr[i - 1]))) return 0;
    host += i;
    int end = host;
    int parens = 0, brackets = 0;
    while (end < text.len && url_byte((unsigned char)text.ptr[end])) {
        char c = text.ptr[end++];
        parens += (c == '(') - (c == ')');
        brackets += (c == '[') - (c == ']');
    }
    while (end > host) {
        char c = text.ptr[end - 1];
        if (c == ')' && parens < 0) parens++;
        else if (c == ']' && brackets < 0) brackets++;
        else if (!strchr(".,:;!?", c)) break;
        end--;
    }
    if (end <= host) return 0; /* a scheme with nothing after it, maybe at the text's end */
    unsigned char first = (unsigned char)text.ptr[host];
    return is_alnum(first) || first == '[' ? end : 0;
}

/* An output buffer that counts what does not fit. */
struct HtmlOut {
    char *ptr;
    long cap;
    long len;
};

static void html_put(HtmlOut *out, const char *s, long n)
{
    if (n == 0) return;
    if (out->len + n <= out->cap) memcpy(out->ptr + out->len, s, (size_t)n);
    else out->cap = out->len; /* nothing after a piece that did not fit */
    out->len += n;
}

/* Puts the bytes with & < > " ' as entities, copying the runs between. */
static void html_put_escaped(HtmlOut *out, const char *s, int n)
{
    int run = 0;
    for (int i = 0; i < n; i++) {
        const char *rep = entity_of(s[i]);
        if (!rep) continue;
        html_put(out, s + run, i - run);
        html_put(out, rep, (long)strlen(rep));
        run = i + 1;
    }
    html_put(out, s + run, n - run);
}

long html_linkify(HTTP_String text, char *ptr, long cap)
{
    static const char open[] = "<a href=\"", mid[] = "\" rel=\"nofollow ugc noopener\">",
                      close[] = "</a>";
    HtmlOut out = {ptr, ptr ? cap : 0, 0};
    int links = 0, plain = 0;
    for (int i = 0; i < text.len && links < LINKIFY_MAX_LINKS; i++) {
        if ((text.ptr[i] | 0x20) != 'h') continue;
        int end = url_end(text, i);
        if (end == 0) continue;
        html_put_escaped(&out, text.ptr + plain, i - plain);
        html_put(&out, open, (long)sizeof open - 1);
        html_put_escaped(&out, text.ptr + i, end - i);
        html_put(&out, mid, (long)sizeof mid - 1);
        html_put_escaped(&out, text.ptr + i, end - i);
        html_put(&out, close, (long)sizeof close - 1);
        links++;
        plain = end;
        i = end - 1;
    }
    html_put_escaped(&out, text.ptr + plain, text.len - plain);
    return out.len;
}

const char *text_html_entity(char c)
{
    return entity_of(c);
}

long text_escape(HTTP_String s, char *out)
{
    long n = 0;
    for (int i = 0; i < s.len; i++) {
        const char *rep = entity_of(s.ptr[i]);
        if (!rep) {
            out[n++] = s.ptr[i];
            continue;
        }
        size_t k = strlen(rep);
        memcpy(out + n, rep, k);
        n += (long)k;
    }
    return n;
}

/* ---- Query fields ------------------------------------------------- */

static bool query_unreserved(unsigned char c)
{
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

long text_query_escaped_length(HTTP_String s)
{
    long n = 0;
    for (int i = 0; i < s.len; i++) n += query_unreserved((unsigned char)s.ptr[i]) ? 1 : 3;
    return n;
}

long text_query_escape(HTTP_String s, char *out)
{
    static const char hex[] = "0123456789ABCDEF";
    long n = 0;
    for (int i = 0; i < s.len; i++) {
        unsigned char c = (unsigned char)s.ptr[i];
        if (query_unreserved(c)) {
            out[n++] = (char)c;
            continue;
        }
        out[n++] = '%';
        out[n++] = hex[c >> 4];
        out[n++] = hex[c & 15];
    }
    return n;
}

/* ---- Where to go after logging in ---------------------------------- */

/* The ASCII bytes a path to return to may hold: those of a plain path and
** query. '%' only stands in the query: a path with escapes is not one the
** forum serves, and a browser reads "%2e" in a path as a dot. */
static bool next_path_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr("-/?=&._~%+:@!$()*,;#", c));
}

/* 1 for the segment ".", 2 for "..", else 0. */
static int dot_segment(const char *s, int n)
{
    if (n == 1 && s[0] == '.') return 1;
    if (n == 2 && s[0] == '.' && s[1] == '.') return 2;
    return 0;
}

/* Writes path[0..end), which starts with '/', into out with its "." and
** ".." segments resolved as a browser resolves them ("/a/./b" is "/a/b",
** "/x/../y" is "/y", "/a/.." is "/"). The result is never longer. Returns
** its length, or -1 for a byte that may not stand in the path. */
static int resolve_dot_segments(const char *path, int end, char *out)
{
    int n = 0;
    for (int i = 1;;) {
        int j = i;
        for (; j < end && path[j] != '/'; j++)
            if (!next_path_byte(path[j]) || path[j] == '%') return -1;
        bool last = j >= end;
        int dots = dot_segment(path + i, j - i);
        if (dots == 2)
            while (n > 0 && out[--n] != '/') continue;
        if (dots == 0 || last) out[n++] = '/';
        if (dots == 0) {
            memcpy(out + n, path + i, (size_t)(j - i));
            n += j - i;
        }
        if (last) break;
        i = j + 1;
    }
    return n;
}

int text_next_path(HTTP_String path, char *out)
{
    static const HTTP_String api = HTTP_STR("/api/");
    if (path.len < 1 || path.len > 1024 || path.ptr[0] != '/') return -1;
    int end = 0;
    while (end < path.len && path.ptr[end] != '?' && path.ptr[end] != '#') end++;
    int n = resolve_dot_segments(path.ptr, end, out);
    if (n < 0) return -1;
    /* The query and fragment as they are: the plain bytes, or characters
    ** of valid UTF-8 beyond the controls. */
    for (int i = end; i < path.len;) {
        uint32_t c = (unsigned char)path.ptr[i];
        int k = c < 0x80 ? (next_path_byte((char)c) ? 1 : 0) : utf8_next(path, i, &c);
        if (k == 0 || is_control(c)) return -1;
        memcpy(out + n, path.ptr + i, (size_t)k);
        n += k;
        i += k;
    }
    for (int i = 0; i < n; i++)
        if (out[i] == ';') out[i] = '&';
    /* What the resolved path names: this site's page, never another host
    ** ("//host") or a form route. */
    if (n > 1 && out[1] == '/') return -1;
    if (n >= api.len && memcmp(out, api.ptr, (size_t)api.len) == 0) return -1;
    return n;
}
