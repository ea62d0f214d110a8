// Feeds arbitrary requests to the application's readers of what a request
// carries: its cookies, its form fields with their percent-decoding, and
// the cross-site check. The input is the request's header lines
// ("name:value", one a line, at most HTTP_MAX_HEADERS) up to an empty
// line, then its form body. Every name, value and the body is a heap block
// of exactly its size, so a read past any of them is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "forum/crosssite.h"
#include "forum/fields.h"
#include "fuzz/http_parse_fuzz.h"
#include "src/parse.h"

static HTTP_String own_copy(const char *p, int n, std::vector<char *> *blocks)
{
    char *block = exact_copy((const uint8_t *)p, (size_t)n);
    blocks->push_back(block);
    return HTTP_String{block, n};
}

static bool has_header(const HTTP_Request *req, HTTP_String name)
{
    for (int i = 0; i < req->num_headers; i++)
        if (http_streqcase(req->headers[i].name, name)) return true;
    return false;
}

// A cookie's value lies within one Cookie header's value, right after "=",
// and holds no ';'.
static void check_cookie(HTTP_Request *req, HTTP_String name)
{
    HTTP_String value = http_getcookie(req, name);
    if (value.len == 0) return;
    bool found = false;
    for (int i = 0; i < req->num_headers && !found; i++)
        found = http_streqcase(req->headers[i].name, HTTP_STR("Cookie")) &&
                inside(value, req->headers[i].value.ptr, req->headers[i].value.len) &&
                value.ptr > req->headers[i].value.ptr && value.ptr[-1] == '=';
    if (!found || memchr(value.ptr, ';', (size_t)value.len)) __builtin_trap();
}

// Without either header no browser sent the request for another site; a
// first Sec-Fetch-Site of same-origin or none is this site's.
static void check_crosssite(HTTP_Request *req)
{
    bool cross = crosssite_request(req);
    int site = http_find_header(req->headers, req->num_headers, HTTP_STR("Sec-Fetch-Site"));
    if (site < 0 && !has_header(req, HTTP_STR("Origin")) && cross) __builtin_trap();
    if (site >= 0 &&
        (http_streq(req->headers[site].value, HTTP_STR("same-origin")) ||
         http_streq(req->headers[site].value, HTTP_STR("none"))) &&
        cross)
        __builtin_trap();
    if (crosssite_request(req) != cross) __builtin_trap();
}

// The split form agrees with the raw search, decoding never grows a value
// (nor does reading it as a query's field, which agrees wherever the
// form's decoding succeeds), and a scratch the size of the body holds
// every field decoded once.
static void check_fields(HTTP_String body)
{
    static FormFields form;
    fields_parse(&form, body);
    if (form.count < 0 || form.count > FIELDS_MAX) __builtin_trap();
    std::vector<char> scratch_bytes((size_t)body.len + 1);
    FieldScratch scratch = {scratch_bytes.data(), body.len, 0};
    std::vector<char> decoded((size_t)body.len + 1), typed((size_t)body.len + 1);
    for (int k = 0; k < form.count; k++) {
        HTTP_String name = form.fields[k].name, got, raw;
        if (!inside(name, body.ptr, body.len) || !inside(form.fields[k].value, body.ptr, body.len))
            __builtin_trap();
        bool seen = false;
        for (int j = 0; j < k && !seen; j++) seen = http_streq(form.fields[j].name, name);
        if (!fields_get(&form, name, &got) || !fields_find(body, name, &raw)) __builtin_trap();
        if (got.ptr != raw.ptr || got.len != raw.len) __builtin_trap();
        HTTP_String param = http_getparam(body, name);
        if (param.ptr != raw.ptr || param.len != raw.len) __builtin_trap();
        if (seen) continue;

        int n = form_decode(raw, decoded.data(), (int)decoded.size());
        if (n > raw.len) __builtin_trap();
        /* Read as a query's field, it decodes too, the same wherever the
        ** form's rule decodes it. */
        int q = fields_query_decode(raw, typed.data(), (int)typed.size());
        if (q < 0 || q > raw.len) __builtin_trap();
        if (n >= 0 && (q != n || (n > 0 && memcmp(typed.data(), decoded.data(), (size_t)n) != 0)))
            __builtin_trap();
        bool plain = !memchr(raw.ptr ? raw.ptr : "", '%', (size_t)raw.len) &&
                     !memchr(raw.ptr ? raw.ptr : "", '+', (size_t)raw.len);
        if (plain && (n != raw.len || (n > 0 && memcmp(decoded.data(), raw.ptr, (size_t)n) != 0)))
            __builtin_trap();
        HTTP_String out;
        bool ok = fields_decode(&form, &scratch, name, false, &out);
        if (ok != (n >= 0)) __builtin_trap();
        if (ok && (out.len != n || (n > 0 && memcmp(out.ptr, decoded.data(), (size_t)n) != 0)))
            __builtin_trap();
    }
    if (scratch.used > scratch.cap) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (size_t)1 << 16) return 0;
    const char *in = (const char *)data;
    int len = (int)size, at = 0;
    std::vector<char *> blocks;
    static HTTP_Request req;
    req = HTTP_Request{};
    while (at < len) {
        int eol = at;
        while (eol < len && in[eol] != '\n') eol++;
        if (eol == at) {
            at++;
            break;
        }
        if (req.num_headers == HTTP_MAX_HEADERS) break;
        int colon = at;
        while (colon < eol && in[colon] != ':') colon++;
        HTTP_Header &h = req.headers[req.num_headers++];
        h.name = own_copy(in + at, colon - at, &blocks);
        h.value = colon < eol ? own_copy(in + colon + 1, eol - colon - 1, &blocks)
                              : HTTP_String{nullptr, 0};
        at = eol + 1;
    }
    req.body = at < len ? own_copy(in + at, len - at, &blocks) : HTTP_String{nullptr, 0};

    check_cookie(&req, HTTP_STR("sess_id"));
    check_cookie(&req, HTTP_STR("a"));
    check_crosssite(&req);
    check_fields(req.body);
    for (char *b : blocks) free(b);
    return 0;
}
