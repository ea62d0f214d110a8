/*
** Cookies and form fields of a request (see fields.h).
*/
#include "forum/fields.h"

#include "src/parse.h"

// The search covers each Cookie header in turn, and the first cookie of that name wins. The result
// is a slice of the request's own header bytes, undecoded, so it lives only as long as they do. A
// missing cookie has a null pointer, while one with an empty value has length 0 and a pointer into
// the header.
HTTP_String http_getcookie(HTTP_Request *req, HTTP_String name)
{
    for (int h = 0; h < req->num_headers; h++) {
        if (!http_streqcase(req->headers[h].name, HTTP_STR("Cookie"))) continue;
        HTTP_String v = req->headers[h].value;
        int i = 0;
        for (;;) {
            while (i < v.len && v.ptr[i] == ' ') i++;
            int name_start = i;
            while (i < v.len && v.ptr[i] != '=') i++;
            if (i == v.len) break;
            HTTP_String cookie_name = {v.ptr + name_start, i - name_start};
            int value_start = ++i;
            while (i < v.len && v.ptr[i] != ';') i++;
            HTTP_String value = {v.ptr + value_start, i - value_start};
            if (http_streq(cookie_name, name)) return value;
            if (i == v.len) break;
            i++;
        }
    }
    return HTTP_String{nullptr, 0};
}

/* Where the fields of a form-encoded text start: a leading '?' is skipped. */
static int first_field(HTTP_String body)
{
    return (body.len > 0 && body.ptr[0] == '?') ? 1 : 0;
}

/* The field that starts at *at (name up to the first '=', value after
** it; a field without '=' has the empty value); *at moves past its '&'. */
static FormField next_field(HTTP_String body, int *at)
{
    int i = *at;
    while (i < body.len && body.ptr[i] != '&') i++;
    HTTP_String field = {body.ptr + *at, i - *at};
    *at = i + 1;
    // Only the first '=' splits, so "a=b=c" is the name "a" with the value "b=c".
    int eq = 0;
    while (eq < field.len && field.ptr[eq] != '=') eq++;
    HTTP_String value = eq < field.len ? HTTP_String{field.ptr + eq + 1, field.len - eq - 1}
                                       : HTTP_String{nullptr, 0};
    return FormField{HTTP_String{field.ptr, eq}, value};
}

bool fields_find(HTTP_String body, HTTP_String name, HTTP_String *value)
{
    // next_field leaves i one past the '&', or past the end after the last field, which ends the
    // loop.
    for (int i = first_field(body); i < body.len;) {
        FormField field = next_field(body, &i);
        if (!http_streq(field.name, name)) continue;
        *value = field.value;
        return true;
    }
    return false;
}

HTTP_String http_getparam(HTTP_String body, HTTP_String str)
{
    // fields_find leaves its output untouched when the name is absent, so the empty value must be
    // set first. A caller cannot tell a missing field from an empty one here.
    HTTP_String value = {nullptr, 0};
    fields_find(body, str, &value);
    return value;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Percent-decodes src into dst; a '%' without two hex digits after it
** fails, or stays itself when as_typed is set. */
static int percent_decode(HTTP_String src, char *dst, int cap, bool as_typed)
{
    int n = 0;
    for (int i = 0; i < src.len; i++) {
        char c = src.ptr[i];
        if (c == '%') {
            // Both digits must lie inside src, so a '%' among the last two bytes is never an
            // escape and nothing past the end is read.
            int hi = i + 2 < src.len ? hex_value(src.ptr[i + 1]) : -1;
            int lo = i + 2 < src.len ? hex_value(src.ptr[i + 2]) : -1;
            if ((hi < 0 || lo < 0) && !as_typed) return -1;
            if (hi >= 0 && lo >= 0) {
                // "%C3" gives 12 * 16 + 3 = 195, one byte of a UTF-8 sequence. A decoded '+'
                // ("%2B") stays a plus, because the test for '+' below sees only bytes that were
                // not '%'.
                c = (char)(hi * 16 + lo);
                i += 2;
            }
        } else if (c == '+') {
            c = ' ';
        }
        if (n == cap) return -1;
        dst[n++] = c;
    }
    return n;
}

int form_decode(HTTP_String src, char *dst, int cap)
{
    return percent_decode(src, dst, cap, false);
}

int fields_query_decode(HTTP_String src, char *dst, int cap)
{
    return percent_decode(src, dst, cap, true);
}

void fields_parse(FormFields *form, HTTP_String body)
{
    form->body = body;
    form->count = 0;
    form->overflowed = false;
    for (int i = first_field(body); i < body.len;) {
        // Tested only while input remains, so a body of exactly FIELDS_MAX fields is not marked
        // overflowed.
        if (form->count == FIELDS_MAX) {
            form->overflowed = true;
            return;
        }
        form->fields[form->count++] = next_field(body, &i);
    }
}

bool fields_get(const FormFields *form, HTTP_String name, HTTP_String *value)
{
    for (int k = 0; k < form->count; k++) {
        if (!http_streq(form->fields[k].name, name)) continue;
        *value = form->fields[k].value;
        return true;
    }
    // The table holds the body's first fields, so a name not in it can only occur later; reading
    // the body again still yields the first occurrence.
    return form->overflowed && fields_find(form->body, name, value);
}

bool fields_decode(const FormFields *form, FieldScratch *scratch, HTTP_String name, bool trim,
                   HTTP_String *out)
{
    HTTP_String raw = {nullptr, 0};
    fields_get(form, name, &raw);
    if (trim) raw = http_trim(raw);
    char *dst = scratch->ptr + scratch->used;
    int n = form_decode(raw, dst, scratch->cap - scratch->used);
    // used has not moved yet, so whatever was decoded before the failure is overwritten by the
    // next field. A scratch without enough room fails here too.
    if (n < 0) return false;
    // The next value goes after this one, so slices handed out earlier stay intact until the
    // scratch is emptied.
    scratch->used += n;
    *out = HTTP_String{n ? dst : nullptr, n};
    return true;
}

bool fields_secret(HTTP_String name)
{
    static const HTTP_String secrets[] = {HTTP_STR("password"), HTTP_STR("token")};
    for (HTTP_String secret : secrets)
        if (name.len >= secret.len && http_streqcase(HTTP_String{name.ptr, secret.len}, secret))
            return true;
    return false;
}

/* Where the piece of s that starts at at ends: at the next sep outside a
** quoted string (a backslash inside one escapes the byte after it), or at
** s's end. */
static int piece_end(HTTP_String s, int at, char sep)
{
    bool quoted = false;
    for (int i = at; i < s.len; i++) {
        char c = s.ptr[i];
        // Skipping the escaped byte keeps \" from ending the string. A backslash as the last byte
        // moves i past the end, and the result is then s.len, as it is for a quote never closed.
        if (quoted && c == '\\') i++;
        else if (c == '"') quoted = !quoted;
        else if (!quoted && c == sep) return i;
    }
    return s.len;
}

static HTTP_String slice(HTTP_String s, int from, int to)
{
    return http_trim(HTTP_String{s.ptr + from, to - from});
}

/* A weight's qvalue in thousandths ("0.5" is 500), or -1 for a text that
** is none. */
static int qvalue_thousandths(HTTP_String v)
{
    // Five bytes is the longest form, as in "0.125".
    if (v.len == 0 || v.len > 5 || (v.ptr[0] != '0' && v.ptr[0] != '1')) return -1;
    int whole = v.ptr[0] - '0', fraction = 0;
    if (v.len > 1 && v.ptr[1] != '.') return -1;
    // Missing digits count as zeros: "0.5" runs through 5, 50 and 500, and "1" alone gives 1000.
    for (int i = 2; i < 5; i++) {
        if (i < v.len && (v.ptr[i] < '0' || v.ptr[i] > '9')) return -1;
        fraction = fraction * 10 + (i < v.len ? v.ptr[i] - '0' : 0);
    }
    if (whole == 1 && fraction != 0) return -1;
    return whole * 1000 + fraction;
}

/* Whether one media range (with its parameters) is text/html with a
** weight above 0. */
static bool range_names_html(HTTP_String range)
{
    int end = piece_end(range, 0, ';');
    if (!http_streqcase(slice(range, 0, end), HTTP_STR("text/html"))) return false;
    // For "text/html;level=1;q=0.5" the first pass skips level and the second finds q, 500
    // thousandths, so the range counts. With "q=0" it would not.
    while (end < range.len) {
        int at = end + 1;
        end = piece_end(range, at, ';');
        HTTP_String param = slice(range, at, end);
        int eq = piece_end(param, 0, '=');
        if (eq < param.len && http_streqcase(slice(param, 0, eq), HTTP_STR("q")))
            return qvalue_thousandths(slice(param, eq + 1, param.len)) > 0;
    }
    return true;
}

bool fields_accept_names_html(HTTP_String accept)
{
    for (int at = 0; at < accept.len;) {
        int end = piece_end(accept, at, ',');
        // A range refused for its weight does not settle the matter, since a later one may still
        // name text/html.
        if (range_names_html(HTTP_String{accept.ptr + at, end - at})) return true;
        at = end + 1;
    }
    return false;
}

bool fields_accepts_html(const HTTP_Request *req)
{
    for (int h = 0; h < req->num_headers; h++)
        if (http_streqcase(req->headers[h].name, HTTP_STR("Accept")) &&
            fields_accept_names_html(req->headers[h].value))
            return true;
    return false;
}
