/*
** Parsing of URIs, network addresses and HTTP/1.x messages.
**
** Every parser works on a Scanner: a cursor over one input buffer. A parse
** function reads src[cur] only after checking cur < len, advances cur past
** what it accepted and returns -1 when the input does not match; a failing
** function may leave cur anywhere, so callers that try alternatives put it
** back themselves.
**
** The grammar is deliberately narrow: percent-encoding only in queries,
** and no byte above 0x7E anywhere (the character classes reject them).
** Paths, fragments, user information and names never hold a '%', so
** nothing downstream has to decode them before judging them. A URL to be
** sent takes escapes only as whole triplets; a request's target takes in
** its query a '%' without two hex digits too, as browsers send one typed,
** and whoever reads the query's fields judges it. Results are views into
** the input. The message parsers first check that the head is
** complete (an empty line is present), then parse from the first byte; an
** incomplete message is simply parsed again from scratch on the next call.
** The chunked-body decoder joins the chunk data in place, which is the only
** write into the input, and keeps its chunk list on the stack up to 128
** chunks and on the heap beyond; the heap list never outlives the call.
*/
#include "parse.h"
#include "basic_internal.h"

#include <stdlib.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace http_internal;

/* ---------------------------------------------------------------------
** Scanner helpers and the classes of the URI grammar.
*/

static inline bool scan_at(Scanner *s, char c)
{
    return s->cur < s->len && s->src[s->cur] == c;
}

bool consume_str_(Scanner *scan, HTTP_String token)
{
    HTTP_ASSERT(token.len > 0);
    if (scan->len - scan->cur < token.len) return false;
    if (memcmp(scan->src + scan->cur, token.ptr, (size_t)token.len) != 0) return false;
    scan->cur += token.len;
    return true;
}

static inline int is_query(char c)
{
    return is_pchar(c) || c == '/' || c == '?';
}
static inline int is_query_or_percent(char c)
{
    return is_query(c) || c == '%';
}
static inline int is_fragment(char c)
{
    return is_pchar(c) || c == '/' || c == '?';
}
static inline int is_regname(char c)
{
    return is_unreserved(c) || is_sub_delim(c);
}
static inline int is_scheme_head(char c)
{
    return is_alpha(c);
}
static inline int is_scheme_body(char c)
{
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}
static inline int is_userinfo(char c)
{
    return is_unreserved(c) || is_sub_delim(c) || c == ':';
}

static int hex_digit_to_int(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static bool little_endian(void)
{
    uint16_t probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    return first == 1;
}

static void invert_bytes(void *p, int len)
{
    unsigned char *b = (unsigned char *)p;
    for (int i = 0, j = len - 1; i < j; i++, j--) {
        unsigned char t = b[i];
        b[i] = b[j];
        b[j] = t;
    }
}

/* Advances past every byte of the class; returns the number skipped. */
template <int (*Class)(char)> static inline int skip_class(Scanner *s)
{
    const char *src = s->src;
    int i = s->cur, len = s->len;
    while (i < len && Class(src[i])) i++;
    int skipped = i - s->cur;
    s->cur = i;
    return skipped;
}

static inline HTTP_String scan_slice(Scanner *s, int start)
{
    return HTTP_String{s->src + start, s->cur - start};
}

/* An empty view is always a null pointer with length 0. */
static inline HTTP_String scan_slice_or_null(Scanner *s, int start)
{
    if (s->cur == start) return HTTP_String{nullptr, 0};
    return scan_slice(s, start);
}

/* ---------------------------------------------------------------------
** Addresses.
*/

static int parse_ipv4(Scanner *s, HTTP_IPv4 *ipv4)
{
    uint32_t acc = 0;
    for (int count = 0;;) {
        if (s->cur == s->len || !is_digit(s->src[s->cur])) return -1;
        int octet = 0;
        do {
            int x = s->src[s->cur] - '0';
            if (octet > (255 - x) / 10) return -1;
            octet = octet * 10 + x;
            s->cur++;
        } while (s->cur < s->len && is_digit(s->src[s->cur]));
        acc = (acc << 8) | (uint32_t)octet;
        if (++count == 4) break;
        if (!scan_at(s, '.')) return -1;
        s->cur++;
    }
    if (little_endian()) invert_bytes(&acc, 4);
    ipv4->data = acc;
    return 0;
}

/* One to four hex digits; a fifth is left for the caller to trip over. */
static int parse_ipv6_comp(Scanner *s)
{
    if (s->cur == s->len || !is_hex_digit(s->src[s->cur])) return -1;
    uint16_t v = 0;
    for (int n = 0; n < 4 && s->cur < s->len && is_hex_digit(s->src[s->cur]); n++) {
        v = (uint16_t)((v << 4) | hex_digit_to_int(s->src[s->cur]));
        s->cur++;
    }
    return v;
}

/* Groups before a "::" go to head, after it to tail; the gap between them
** is filled with zero groups. Without "::" all eight must be present. */
static int parse_ipv6(Scanner *s, HTTP_IPv6 *ipv6)
{
    uint16_t head[8], tail[8];
    int nhead = 0, ntail = 0;

    if (s->len - s->cur >= 2 && s->src[s->cur] == ':' && s->src[s->cur + 1] == ':') {
        s->cur += 2;
    } else {
        for (;;) {
            int g = parse_ipv6_comp(s);
            if (g < 0) return -1;
            head[nhead++] = (uint16_t)g;
            if (nhead == 8) goto build;
            if (!scan_at(s, ':')) return -1;
            s->cur++;
            if (scan_at(s, ':')) {
                s->cur++;
                break;
            }
        }
    }
    while (nhead + ntail < 8 && s->cur < s->len && is_hex_digit(s->src[s->cur])) {
        tail[ntail++] = (uint16_t)parse_ipv6_comp(s);
        if (nhead + ntail == 8) break;
        if (!scan_at(s, ':')) break;
        s->cur++;
    }

build:
    uint16_t groups[8];
    int nzero = 8 - nhead - ntail;
    for (int i = 0; i < nhead; i++) groups[i] = head[i];
    for (int i = 0; i < nzero; i++) groups[nhead + i] = 0;
    for (int i = 0; i < ntail; i++) groups[nhead + nzero + i] = tail[i];
    if (little_endian())
        for (int i = 0; i < 8; i++) invert_bytes(&groups[i], 2);
    memcpy(ipv6->data, groups, sizeof groups);
    return 0;
}

int http_parse_ipv4(char *src, int len, HTTP_IPv4 *ipv4)
{
    Scanner s = {src, len, 0};
    if (parse_ipv4(&s, ipv4) < 0) return -1;
    return s.cur;
}

int http_parse_ipv6(char *src, int len, HTTP_IPv6 *ipv6)
{
    Scanner s = {src, len, 0};
    if (parse_ipv6(&s, ipv6) < 0) return -1;
    return s.cur;
}

/* ---------------------------------------------------------------------
** Hosts, authorities, paths and URIs.
*/

static int parse_regname(Scanner *s)
{
    return skip_class<is_regname>(s) > 0 ? 0 : -1;
}

/* A dotted quad wins over a name as soon as it parses, even when name
** characters follow; a quad that fails (octet above 255, too few octets)
** is re-read as a name. */
static int parse_host(Scanner *s, HTTP_Host *host)
{
    HTTP_Host h = {};
    if (scan_at(s, '[')) {
        s->cur++;
        int start = s->cur;
        if (parse_ipv6(s, &h.ipv6) < 0) return -1;
        h.mode = HTTP_HOST_MODE_IPV6;
        h.text = scan_slice(s, start);
        if (!scan_at(s, ']')) return -1;
        s->cur++;
        *host = h;
        return 0;
    }
    int start = s->cur;
    if (parse_ipv4(s, &h.ipv4) == 0) {
        h.mode = HTTP_HOST_MODE_IPV4;
    } else {
        s->cur = start;
        if (parse_regname(s) < 0) return -1;
        h.mode = HTTP_HOST_MODE_NAME;
        h.name = scan_slice(s, start);
    }
    h.text = scan_slice(s, start);
    *host = h;
    return 0;
}

/* Decimal digits up to 65535, leading zeros allowed; no digits is port 0. */
static int parse_port_digits(Scanner *s, int *port)
{
    int v = 0;
    while (s->cur < s->len && is_digit(s->src[s->cur])) {
        int x = s->src[s->cur] - '0';
        if (v > (65535 - x) / 10) return -1;
        v = v * 10 + x;
        s->cur++;
    }
    *port = v;
    return 0;
}

static int parse_optional_port(Scanner *s, int *port)
{
    *port = 0;
    if (!scan_at(s, ':')) return 0;
    s->cur++;
    return parse_port_digits(s, port);
}

static int parse_authority(Scanner *s, HTTP_Authority *auth)
{
    HTTP_Authority a = {};
    int start = s->cur;
    skip_class<is_userinfo>(s);
    if (scan_at(s, '@')) {
        a.userinfo = scan_slice(s, start);
        s->cur++;
    } else {
        s->cur = start;
    }
    if (parse_host(s, &a.host) < 0) return -1;
    if (parse_optional_port(s, &a.port) < 0) return -1;
    *auth = a;
    return 0;
}

static void skip_segments(Scanner *s)
{
    while (scan_at(s, '/')) {
        s->cur++;
        skip_class<is_pchar>(s);
    }
}

static HTTP_String parse_path(Scanner *s, bool abempty)
{
    int start = s->cur;
    if (abempty) {
        skip_segments(s);
    } else if (scan_at(s, '/')) {
        s->cur++;
        if (skip_class<is_pchar>(s) > 0) skip_segments(s);
    } else if (skip_class<is_pchar>(s) > 0) {
        skip_segments(s);
    }
    return scan_slice_or_null(s, start);
}

static int consume_absolute_path(Scanner *s)
{
    if (!scan_at(s, '/')) return -1;
    skip_segments(s);
    return 0;
}

/* A '%' followed by two hex digits; a '%' without them is left for the
** caller to fail on. */
static bool skip_pct_encoded(Scanner *s)
{
    if (s->len - s->cur < 3 || s->src[s->cur] != '%') return false;
    if (!is_hex_digit(s->src[s->cur + 1]) || !is_hex_digit(s->src[s->cur + 2])) return false;
    s->cur += 3;
    return true;
}

/* How a query takes a '%': a URL to be sent (http_parse_url) only as a
** whole escape; a request's target also as typed, without two hex digits
** after it ("?q=100%", which a browser's address bar sends as it is), for
** the reader of its fields to judge. */
enum QueryPercent { QUERY_ESCAPES_WHOLE, QUERY_PERCENT_AS_TYPED };

/* Query with its '?', or null when the next byte is not '?'. Form fields
** come percent-encoded, so the query alone takes a '%'; the view keeps the
** bytes as sent. */
static HTTP_String parse_query(Scanner *s, QueryPercent percent)
{
    if (!scan_at(s, '?')) return HTTP_String{nullptr, 0};
    int start = s->cur++;
    if (percent == QUERY_PERCENT_AS_TYPED) {
        skip_class<is_query_or_percent>(s);
    } else {
        do skip_class<is_query>(s);
        while (skip_pct_encoded(s));
    }
    return scan_slice(s, start);
}

/* The URL is written only once the whole URI has been accepted. */
static int parse_uri(Scanner *s, HTTP_URL *url, bool allow_fragment, QueryPercent percent)
{
    int start = s->cur;
    if (s->cur == s->len || !is_scheme_head(s->src[s->cur])) return -1;
    s->cur++;
    skip_class<is_scheme_body>(s);
    if (!scan_at(s, ':')) return -1;
    HTTP_String scheme = scan_slice(s, start);
    s->cur++;

    HTTP_Authority auth = {};
    bool abempty = false;
    if (s->len - s->cur >= 2 && s->src[s->cur] == '/' && s->src[s->cur + 1] == '/') {
        s->cur += 2;
        if (parse_authority(s, &auth) < 0) return -1;
        abempty = true;
    }
    HTTP_String path = parse_path(s, abempty);
    HTTP_String query = parse_query(s, percent);
    HTTP_String fragment = {nullptr, 0};
    if (allow_fragment && scan_at(s, '#')) {
        int fstart = s->cur++;
        skip_class<is_fragment>(s);
        fragment = scan_slice(s, fstart);
    }
    url->scheme = scheme;
    url->authority = auth;
    url->path = path;
    url->query = query;
    url->fragment = fragment;
    return 1;
}

int http_parse_url(char *src, int len, HTTP_URL *url)
{
    Scanner s = {src, len, 0};
    if (parse_uri(&s, url, true, QUERY_ESCAPES_WHOLE) < 0) return -1;
    return s.cur;
}

static int parse_asterisk_form(Scanner *s)
{
    if (!scan_at(s, '*')) return -1;
    s->cur++;
    return 0;
}

static int parse_authority_form(Scanner *s, HTTP_URL *url)
{
    HTTP_Host host;
    int port;
    if (parse_host(s, &host) < 0) return -1;
    if (parse_optional_port(s, &port) < 0) return -1;
    url->authority.host = host;
    url->authority.port = port;
    return 0;
}

static int parse_origin_form(Scanner *s, HTTP_URL *url)
{
    int start = s->cur;
    if (consume_absolute_path(s) < 0) return -1;
    url->path = scan_slice(s, start);
    url->query = parse_query(s, QUERY_PERCENT_AS_TYPED);
    return 0;
}

/* The forms are tried in a fixed order whatever the method; each attempt
** starts again from the target's first byte. A form may succeed without
** reaching the target's end: the request parser then fails on the rest. */
int parse_request_target(Scanner *s, HTTP_URL *url)
{
    *url = HTTP_URL{};
    int start = s->cur;
    if (parse_asterisk_form(s) == 0) return 0;
    s->cur = start;
    if (parse_uri(s, url, false, QUERY_PERCENT_AS_TYPED) == 1) return 1;
    s->cur = start;
    if (parse_authority_form(s, url) == 0) return 0;
    s->cur = start;
    if (parse_origin_form(s, url) == 0) return 0;
    return -1;
}

/* ---------------------------------------------------------------------
** Messages.
*/

enum TransferEncodingOption {
    TRANSFER_ENCODING_OPTION_CHUNKED = 0,
    TRANSFER_ENCODING_OPTION_COMPRESS = 1,
    TRANSFER_ENCODING_OPTION_DEFLATE = 2,
    TRANSFER_ENCODING_OPTION_GZIP = 3,
};

static inline int is_space(char c)
{
    return c == ' ' || c == '\t';
}

/* Printable ASCII, space or tab: one unsigned range test and a compare. */
static inline int is_header_body(char c)
{
    return (unsigned char)(c - 0x20) < 0x5F || c == '\t';
}

/* The four bytes CR LF CR LF anywhere in the input. Sixteen bytes at a time
** are searched for CR where the vector unit allows; only a CR is looked at
** more closely. */
static bool contains_head(const char *src, int len)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    for (; len - i >= 19; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(src + i));
        unsigned mask = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr));
        for (; mask; mask &= mask - 1) {
            const char *p = src + i + __builtin_ctz(mask);
            if (p[1] == '\n' && p[2] == '\r' && p[3] == '\n') return true;
        }
    }
#endif
    for (; len - i >= 4; i++)
        if (src[i] == '\r' && src[i + 1] == '\n' && src[i + 2] == '\r' && src[i + 3] == '\n')
            return true;
    return false;
}

/* Index of the first byte at or after i that may not appear in a header
** value, or len. Values are long and rarely hold a tab, so the vector loop
** flags every byte below 0x20 (bytes from 0x80 up count as negative) or
** equal to 0x7F and lets a flagged tab through one at a time. */
static inline int skip_header_body(const char *src, int i, int len)
{
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
    while (len - i >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(src + i));
        __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
        unsigned mask = (unsigned)_mm_movemask_epi8(bad);
        if (mask == 0) {
            i += 16;
            continue;
        }
        i += __builtin_ctz(mask);
        if (src[i] != '\t') return i;
        i++;
    }
#endif
    while (i < len && is_header_body(src[i])) i++;
    return i;
}

static bool consume_crlf(Scanner *s)
{
    if (s->len - s->cur < 2 || s->src[s->cur] != '\r' || s->src[s->cur + 1] != '\n') return false;
    s->cur += 2;
    return true;
}

/* The fields that decide where a message ends (and, for a request, whom
** it is for). One of them beyond the header capacity would go unseen and
** let two parties read the message differently, so it is not dropped. */
static bool is_framing_field(HTTP_String name, bool request)
{
    return http_streqcase(name, HTTP_STR("Content-Length")) ||
           http_streqcase(name, HTTP_STR("Transfer-Encoding")) ||
           (request && http_streqcase(name, HTTP_STR("Host")));
}

/* Returns the number of headers stored, or -1. Fields beyond the capacity
** are validated and dropped, except framing fields, which make the
** message malformed there. */
static int parse_headers(Scanner *s, HTTP_Header *headers, int cap, bool request)
{
    int count = 0;
    for (;;) {
        if (consume_crlf(s)) return count;
        int name_start = s->cur;
        if (skip_class<is_tchar>(s) == 0) return -1;
        HTTP_String name = scan_slice(s, name_start);
        if (!scan_at(s, ':')) return -1;
        s->cur++;
        int value_start = s->cur;
        s->cur = skip_header_body(s->src, s->cur, s->len);
        HTTP_String value = http_trim(scan_slice(s, value_start));
        if (count < cap) headers[count++] = HTTP_Header{name, value};
        else if (is_framing_field(name, request)) return -1;
        if (!consume_crlf(s)) return -1;
    }
}

static int parse_transfer_encoding(HTTP_String value, TransferEncodingOption *out, int cap)
{
    static const struct {
        HTTP_String word;
        TransferEncodingOption opt;
    } codings[] = {
        {HTTP_STR("chunked"), TRANSFER_ENCODING_OPTION_CHUNKED},
        {HTTP_STR("compress"), TRANSFER_ENCODING_OPTION_COMPRESS},
        {HTTP_STR("deflate"), TRANSFER_ENCODING_OPTION_DEFLATE},
        {HTTP_STR("gzip"), TRANSFER_ENCODING_OPTION_GZIP},
    };
    Scanner s = {(char *)value.ptr, value.len, 0};
    int count = 0;
    for (;;) {
        skip_class<is_space>(&s);
        int match = -1;
        for (int i = 0; i < HTTP_COUNT(codings) && match < 0; i++)
            if (consume_str_(&s, codings[i].word)) match = i;
        if (match < 0) return -1;
        if (count == cap) return -1;
        out[count++] = codings[match].opt;
        skip_class<is_space>(&s);
        if (s.cur == s.len) return count;
        if (s.src[s.cur] != ',') return -1;
        s.cur++;
    }
}

/* The whole (trimmed) value must be decimal digits: a list ("0, 40") or
** trailing bytes ("5abc") would be read as one length here and as another
** by a proxy that picks differently. */
static int parse_content_length(HTTP_String value, uint64_t *out)
{
    if (value.len == 0) return -1;
    uint64_t v = 0;
    for (int i = 0; i < value.len; i++) {
        if (!is_digit(value.ptr[i])) return -1;
        uint64_t x = (uint64_t)(value.ptr[i] - '0');
        if (v > (UINT64_MAX - x) / 10) return -1;
        v = v * 10 + x;
    }
    *out = v;
    return 0;
}

struct Chunk {
    int offset;
    int length;
};

/* The CR LF after a chunk's size and after its data: 1 when it is there
** (cur is then past it), 0 when the input ends before it is whole (the
** message may still arrive), -1 for any other byte. */
static inline int consume_chunk_line_end(Scanner *s)
{
    if (s->cur == s->len) return 0;
    if (s->src[s->cur] != '\r') return -1;
    if (s->cur + 1 == s->len) return 0;
    if (s->src[s->cur + 1] != '\n') return -1;
    s->cur += 2;
    return 1;
}

/* Decodes the chunks that follow the head and joins their data in place at
** the position of the first chunk-size digit. */
static int parse_chunked_body(Scanner *s, HTTP_String *body)
{
    Chunk chunks_maybe[128];
    Chunk *chunks = chunks_maybe;
    int capacity = HTTP_COUNT(chunks_maybe);
    int count = 0;
    int body_start = s->cur;
    int result;

    for (;;) {
        if (s->cur == s->len) {
            result = 0;
            break;
        }
        if (!is_hex_digit(s->src[s->cur])) {
            result = -1;
            break;
        }
        int size = 0;
        bool overflow = false;
        while (s->cur < s->len && is_hex_digit(s->src[s->cur])) {
            int d = hex_digit_to_int(s->src[s->cur]);
            if (size > (2147483647 - d) / 16) {
                overflow = true;
                break;
            }
            size = size * 16 + d;
            s->cur++;
        }
        if (overflow) {
            result = -1;
            break;
        }

        /* CR LF after the size, then the data, then CR LF again. */
        int size_end = consume_chunk_line_end(s);
        if (size_end != 1) {
            result = size_end;
            break;
        }
        if (s->len - s->cur < size) {
            result = 0;
            break;
        }
        int data = s->cur;
        s->cur += size;
        int data_end = consume_chunk_line_end(s);
        if (data_end != 1) {
            result = data_end;
            break;
        }

        if (size == 0) {
            result = 1;
            break;
        }
        if (count == capacity) {
            Chunk *grown = (Chunk *)malloc(sizeof(Chunk) * (size_t)capacity * 2);
            if (!grown) {
                result = -1;
                break;
            }
            memcpy(grown, chunks, sizeof(Chunk) * (size_t)count);
            if (chunks != chunks_maybe) free(chunks);
            chunks = grown;
            capacity *= 2;
        }
        chunks[count++] = Chunk{data, size};
    }

    if (result == 1) {
        int joined = 0;
        for (int i = 0; i < count; i++) {
            memmove(s->src + body_start + joined, s->src + chunks[i].offset,
                    (size_t)chunks[i].length);
            joined += chunks[i].length;
        }
        *body = HTTP_String{s->src + body_start, joined};
    }
    if (chunks != chunks_maybe) free(chunks);
    return result;
}

/* Index of the only field of that name, -1 when there is none, -2 when
** there are several. */
static int find_single_header(HTTP_Header *headers, int num_headers, HTTP_String name)
{
    int found = -1;
    for (int i = 0; i < num_headers; i++) {
        if (!http_streqcase(headers[i].name, name)) continue;
        if (found >= 0) return -2;
        found = i;
    }
    return found;
}

/* Two Content-Length fields, equal or not, or two Transfer-Encoding
** fields (which would combine to a list other than a lone "chunked") are
** malformed: which one counts is where readers disagree. */
static int parse_body(Scanner *s, HTTP_Header *headers, int num_headers, HTTP_String *body,
                      bool body_expected)
{
    int te = find_single_header(headers, num_headers, HTTP_STR("Transfer-Encoding"));
    int cl = find_single_header(headers, num_headers, HTTP_STR("Content-Length"));
    if (te == -2 || cl == -2) return -1;
    if (te >= 0) {
        if (cl >= 0) return -1;
        TransferEncodingOption opts[8];
        int n = parse_transfer_encoding(headers[te].value, opts, HTTP_COUNT(opts));
        if (n != 1 || opts[0] != TRANSFER_ENCODING_OPTION_CHUNKED) return -1;
        return parse_chunked_body(s, body);
    }
    if (cl >= 0) {
        uint64_t length;
        if (parse_content_length(headers[cl].value, &length) < 0) return -1;
        if (length > 2147483647) return -1;
        if ((uint64_t)(s->len - s->cur) < length) return 0;
        *body = HTTP_String{s->src + s->cur, (int)length};
        s->cur += (int)length;
        return 1;
    }
    if (body_expected) return -1;
    *body = HTTP_String{nullptr, 0};
    return 1;
}

/* Methods whose requests carry content must announce its length; GET,
** DELETE, HEAD, OPTIONS and TRACE without a length have an empty body. */
static bool method_expects_body(HTTP_Method method)
{
    switch (method) {
    case HTTP_METHOD_POST:
    case HTTP_METHOD_PUT:
    case HTTP_METHOD_PATCH:
    case HTTP_METHOD_CONNECT: return true;
    case HTTP_METHOD_GET:
    case HTTP_METHOD_HEAD:
    case HTTP_METHOD_DELETE:
    case HTTP_METHOD_OPTIONS:
    case HTTP_METHOD_TRACE: return false;
    }
    return true;
}

static int parse_request(Scanner *s, HTTP_Request *req)
{
    static const struct {
        HTTP_String word;
        HTTP_Method method;
    } methods[] = {
        {HTTP_STR("GET "), HTTP_METHOD_GET},         {HTTP_STR("POST "), HTTP_METHOD_POST},
        {HTTP_STR("PUT "), HTTP_METHOD_PUT},         {HTTP_STR("HEAD "), HTTP_METHOD_HEAD},
        {HTTP_STR("DELETE "), HTTP_METHOD_DELETE},   {HTTP_STR("CONNECT "), HTTP_METHOD_CONNECT},
        {HTTP_STR("OPTIONS "), HTTP_METHOD_OPTIONS}, {HTTP_STR("TRACE "), HTTP_METHOD_TRACE},
        {HTTP_STR("PATCH "), HTTP_METHOD_PATCH},
    };
    int m = 0;
    while (m < HTTP_COUNT(methods) && !consume_str_(s, methods[m].word)) m++;
    if (m == HTTP_COUNT(methods)) return -1;
    req->method = methods[m].method;

    /* The target parser sees only the bytes up to the next space. */
    const char *space = (const char *)memchr(s->src + s->cur, ' ', (size_t)(s->len - s->cur));
    if (!space) return -1;
    Scanner target = {s->src, (int)(space - s->src), s->cur};
    if (parse_request_target(&target, &req->url) < 0) return -1;
    s->cur = target.cur;

    if (consume_str_(s, HTTP_STR(" HTTP/1.1\r\n"))) req->minor = 1;
    else if (consume_str_(s, HTTP_STR(" HTTP/1.0\r\n"))) req->minor = 0;
    else if (consume_str_(s, HTTP_STR(" HTTP/1\r\n"))) req->minor = 0;
    else return -1;

    int n = parse_headers(s, req->headers, HTTP_MAX_HEADERS, true);
    if (n < 0) return -1;
    req->num_headers = n;

    return parse_body(s, req->headers, n, &req->body, method_expects_body(req->method));
}

static int parse_response(Scanner *s, HTTP_Response *res)
{
    if (consume_str_(s, HTTP_STR("HTTP/1.1 "))) res->minor = 1;
    else if (consume_str_(s, HTTP_STR("HTTP/1.0 ")) || consume_str_(s, HTTP_STR("HTTP/1 ")))
        res->minor = 0;
    else return -1;

    if (s->len - s->cur < 4) return -1;
    const char *p = s->src + s->cur;
    if (!is_digit(p[0]) || !is_digit(p[1]) || !is_digit(p[2]) || p[3] != ' ') return -1;
    res->status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    s->cur += 4;

    int reason_start = s->cur;
    s->cur = skip_header_body(s->src, s->cur, s->len);
    res->reason = scan_slice(s, reason_start);
    if (!consume_crlf(s)) return -1;

    int n = parse_headers(s, res->headers, HTTP_MAX_HEADERS, false);
    if (n < 0) return -1;
    res->num_headers = n;
    return parse_body(s, res->headers, n, &res->body, true);
}

int http_parse_request(char *src, int len, HTTP_Request *req)
{
    if (!contains_head(src, len)) return 0;
    Scanner s = {src, len, 0};
    int r = parse_request(&s, req);
    if (r <= 0) return r;
    req->raw = HTTP_String{src, s.cur};
    return s.cur;
}

int http_parse_response(char *src, int len, HTTP_Response *res)
{
    if (!contains_head(src, len)) return 0;
    Scanner s = {src, len, 0};
    int r = parse_response(&s, res);
    if (r <= 0) return r;
    return s.cur;
}

int http_find_header(HTTP_Header *headers, int num_headers, HTTP_String name)
{
    for (int i = 0; i < num_headers; i++)
        if (http_streqcase(headers[i].name, name)) return i;
    return -1;
}
