/*
** Character classes and the traffic dump, internal to the HTTP library.
**
** The classes take a plain (signed) char, so every byte from 0x80 up is
** negative and belongs to no class: text outside 7-bit ASCII is rejected
** wherever a class decides. Each class is one bit of a constant table
** indexed by the byte, so the parsers' hot loops test one table byte.
** The template language has classes of the same names (static inline in
** tesk/basic.h): everything here lives in namespace http_internal, so the
** two sets are distinct entities and one file may include both headers.
** The library's sources say `using namespace http_internal;`; a file that
** includes both headers names these with the namespace.
*/
#ifndef HTTP_BASIC_INTERNAL_H
#define HTTP_BASIC_INTERNAL_H

#include "src/basic.h"

namespace http_internal {

char to_lower(char c);
void print_bytes(HTTP_String prefix, HTTP_String src);

/* Class membership table, one bit per class, indexed by the byte. Bytes
** with the high bit set have no bits, matching the signed-char rule. */
enum {
    HTTP_CLASS_DIGIT = 1 << 0,
    HTTP_CLASS_ALPHA = 1 << 1,
    HTTP_CLASS_HEX = 1 << 2,
    HTTP_CLASS_SUB_DELIM = 1 << 3,
    HTTP_CLASS_UNRESERVED = 1 << 4,
    HTTP_CLASS_PCHAR = 1 << 5,
    HTTP_CLASS_TCHAR = 1 << 6,
    HTTP_CLASS_VCHAR = 1 << 7,
};
struct HTTP_CharClassTable {
    unsigned char v[256];
};
extern const HTTP_CharClassTable http_char_class;

static inline int http_in_class(char c, int cls)
{
    return (http_char_class.v[(unsigned char)c] & cls) != 0;
}

static inline int is_digit(char c)
{
    return http_in_class(c, HTTP_CLASS_DIGIT);
}
static inline int is_alpha(char c)
{
    return http_in_class(c, HTTP_CLASS_ALPHA);
}
static inline int is_hex_digit(char c)
{
    return http_in_class(c, HTTP_CLASS_HEX);
}
static inline int is_sub_delim(char c)
{
    return http_in_class(c, HTTP_CLASS_SUB_DELIM);
}
static inline int is_unreserved(char c)
{
    return http_in_class(c, HTTP_CLASS_UNRESERVED);
}
static inline int is_pchar(char c)
{
    return http_in_class(c, HTTP_CLASS_PCHAR);
}
static inline int is_tchar(char c)
{
    return http_in_class(c, HTTP_CLASS_TCHAR);
}
static inline int is_vchar(char c)
{
    return http_in_class(c, HTTP_CLASS_VCHAR);
}
static inline bool is_printable(char c)
{
    return http_in_class(c, HTTP_CLASS_VCHAR);
}

}  // namespace http_internal

#endif
