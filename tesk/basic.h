/*
** Lowest layer of the TESK template language: character classes, the
** String view and the bump arena.
**
** String is a view: a pointer and a signed 32-bit length into bytes that
** someone else owns. It is never NUL-terminated and may hold NUL bytes.
**
** TESK_Arena hands out memory from one buffer that belongs to the host.
** Invariant: 0 <= cur <= len. Nothing is freed one allocation at a time;
** the host releases everything at once by setting cur back to 0. An
** exhausted arena reports failure (null or false) and stays unchanged.
**
** The character classes take a plain (signed) char: every byte from 0x80
** up is negative and belongs to no class, so text outside 7-bit ASCII is
** never a letter, digit, space or printable to the language. They are
** static inline on purpose: the HTTP library has internal helpers of the
** same names, and internal linkage keeps the two sets from clashing when
** both libraries are linked into one program. The HTTP library's set
** lives in namespace http_internal (src/basic_internal.h), so a file may
** include both headers; such a file names the HTTP ones with it.
*/
#ifndef TESK_BASIC_H
#define TESK_BASIC_H

#include <assert.h>
#include <stdint.h>

struct String {
    char *ptr;
    int len;
};

/* The arena is public: every host creates the one it hands to the compiler
** and the machine, so its record lives in the public header. */
#include "TESK.h"

#define S(X) (String{(char *)(X), (int)sizeof(X) - 1})
#define COUNT(X) ((int)(sizeof(X) / sizeof((X)[0])))
#define MIN(X, Y) ((X) < (Y) ? (X) : (Y))
#define MAX(X, Y) ((X) > (Y) ? (X) : (Y))
#define LLU "lu"
#define LLD "ld"

static inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static inline bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static inline bool is_printable(char c)
{
    return c >= 0x20 && c <= 0x7E;
}

static inline bool is_hex_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static inline char to_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* Callers check is_hex_digit first; other bytes give meaningless values. */
static inline int hex_digit_to_int(char c)
{
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - '0';
}

bool streq(String a, String b);
bool streqcase(String a, String b);

/* len bytes aligned to align (a power of two), or null when they do not
** fit. The alignment gap is measured on the address, so results are
** aligned even when the buffer is not. The bytes are not cleared. Inline:
** every value, node and text of a page view is carved here. Offsets are
** computed in 64 bits so that a request near INT_MAX cannot wrap around
** and pass the room check. */
inline char *alloc(TESK_Arena *a, int len, int align)
{
    assert(len >= 0);
    assert(align > 0 && (align & (align - 1)) == 0);
    assert(a->cur >= 0 && a->cur <= a->len);

    uintptr_t addr = (uintptr_t)(a->ptr + a->cur);
    int64_t gap = (int64_t)((-addr) & (uintptr_t)(align - 1));
    if ((int64_t)a->len - a->cur < (int64_t)len + gap) return nullptr;

    char *p = a->ptr + a->cur + gap;
    a->cur += (int)gap + len;
    return p;
}

/* Resizes the most recent allocation p to new_len bytes in place (larger
** or smaller). Anything allocated after p is given back. False when the
** new end lies beyond the buffer; the arena is then unchanged. */
bool grow_alloc(TESK_Arena *a, char *p, int new_len);

/* A copy of s in the arena, or {null, 0} when there is no room. */
String copystr(String s, TESK_Arena *a);

#endif
