/*
** String comparisons and the bump arena of the template language.
**
** Offsets are computed in 64 bits so that a request near INT_MAX cannot
** wrap around and pass the room check.
*/
#include "basic.h"

#include <assert.h>
#include <stdint.h>
#include <string.h>

bool streq(String a, String b)
{
    if (a.len != b.len) return false;
    for (int i = 0; i < a.len; i++)
        if (a.ptr[i] != b.ptr[i]) return false;
    return true;
}

bool streqcase(String a, String b)
{
    if (a.len != b.len) return false;
    for (int i = 0; i < a.len; i++)
        if (to_lower(a.ptr[i]) != to_lower(b.ptr[i])) return false;
    return true;
}

bool grow_alloc(TESK_Arena *a, char *p, int new_len)
{
    assert(new_len >= 0);
    assert(p >= a->ptr && p <= a->ptr + a->cur);

    int64_t end = (int64_t)(p - a->ptr) + new_len;
    if (end > a->len) return false;
    a->cur = (int)end;
    return true;
}

String copystr(String s, TESK_Arena *a)
{
    char *p = alloc(a, s.len, 1);
    if (!p) return String{nullptr, 0};
    if (s.len > 0) memcpy(p, s.ptr, (size_t)s.len);
    return String{p, s.len};
}
