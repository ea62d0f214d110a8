/*
** Byte strings of the HTTP library, its public base header.
**
** HTTP_String is a view: a pointer and a signed 32-bit length into a buffer
** that someone else owns. It is never NUL-terminated, so parsers can hand
** out pieces of the input without copying; a null pointer is allowed when
** the length is 0. The character classes and the byte dump that the
** library uses inside are in basic_internal.h, so that a host including
** this header gets no unprefixed names.
*/
#ifndef HTTP_BASIC_H
#define HTTP_BASIC_H

#include <stddef.h>

struct HTTP_String {
    const char *ptr;
    int len;
};

#define HTTP_STR(X) (HTTP_String{(X), (int)sizeof(X) - 1})
#define HTTP_COUNT(X) ((int)(sizeof(X) / sizeof((X)[0])))
#define HTTP_UNPACK(X) (X).len, (X).ptr
#define HTTP_ASSERT(X)                                                                             \
    do {                                                                                           \
        if (!(X)) __builtin_trap();                                                                \
    } while (0)

bool http_streq(HTTP_String s1, HTTP_String s2);
bool http_streqcase(HTTP_String s1, HTTP_String s2);
HTTP_String http_trim(HTTP_String s);

#endif
