// Shared by the parser fuzz targets: the exact-size copy they parse and the
// checks every parsed view must pass.
#ifndef HTTP_PARSE_FUZZ_H
#define HTTP_PARSE_FUZZ_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/basic.h"

// The first size bytes of data in a heap block of exactly that size (one
// byte for an empty input), so that a read past the end is caught. The
// caller frees it.
static inline char *exact_copy(const uint8_t *data, size_t size)
{
    char *buf = (char *)malloc(size ? size : 1);
    memcpy(buf, data, size);
    return buf;
}

// An empty view may point anywhere; any other lies within buf[0 .. len).
static inline bool inside(HTTP_String s, const char *buf, int len)
{
    if (s.len == 0) return true;
    return s.ptr >= buf && s.len > 0 && s.ptr + s.len <= buf + len;
}

// A URL's query keeps its escapes as sent, each a '%' and two hex digits;
// no other view of a URL or target holds a '%'.
static inline bool escapes_whole(HTTP_String s)
{
    for (int i = 0; i < s.len; i++) {
        if (s.ptr[i] != '%') continue;
        if (i + 2 >= s.len) return false;
        for (int j = i + 1; j <= i + 2; j++) {
            char c = s.ptr[j];
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex) return false;
        }
    }
    return true;
}

// A request's target keeps its query as sent: the query characters of RFC
// 3986 (unreserved, sub-delimiters, ':', '@', '/', '?') and '%', whether or
// not two hex digits follow it.
static inline bool query_bytes(HTTP_String s)
{
    for (int i = 0; i < s.len; i++) {
        char c = s.ptr[i];
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && !memchr("-._~!$&'()*+,;=:@/?%", c, 20)) return false;
    }
    return true;
}

static inline bool holds_percent(HTTP_String s)
{
    return s.len > 0 && memchr(s.ptr, '%', (size_t)s.len) != nullptr;
}

#endif
