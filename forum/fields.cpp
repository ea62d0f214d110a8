/*
** Cookies and form fields of a request (see fields.h).
*/
#include "forum/fields.h"

#include "src/parse.h"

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
    int eq = 0;
    while (eq < field.len && field.ptr[eq] != '=') eq++;
    HTTP_String value = eq < field.len ? HTTP_String{field.ptr + eq + 1, field.len - eq - 1}
                                       : HTTP_String{nullptr, 0};
    return FormField{HTTP_String{field.ptr, eq}, value};
}

bool fields_find(HTTP_String body, HTTP_String name, HTTP_String *value)
{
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
            int hi = i + 2 < src.len ? hex_value(src.ptr[i + 1]) : -1;
            int lo = i + 2 < src.len ? hex_value(src.ptr[i + 2]) : -1;
            if ((hi < 0 || lo < 0) && !as_typed) return -1;
            if (hi >= 0 && lo >= 0) {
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
    if (n < 0) return false;
    scratch->used += n;
    *out = HTTP_String{n ? dst : nullptr, n};
    return true;
}
