// Shared by the parser fuzz targets: the checks every parsed view must pass.
#ifndef HTTP_PARSE_FUZZ_H
#define HTTP_PARSE_FUZZ_H

#include "src/basic.h"

// An empty view may point anywhere; any other lies within buf[0 .. len).
static inline bool inside(HTTP_String s, const char *buf, int len)
{
    if (s.len == 0) return true;
    return s.ptr >= buf && s.len > 0 && s.ptr + s.len <= buf + len;
}

#endif
