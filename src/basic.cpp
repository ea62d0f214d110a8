/*
** Byte-string comparison, trimming, the character-class table and the
** byte dump used to trace traffic.
*/
#include "basic.h"
#include "basic_internal.h"

#include <stdio.h>

using namespace http_internal;

/* Built at compile time from the class definitions, so that the hot
** parsing loops test one table byte instead of a chain of comparisons. */
static constexpr int classes_of(int c)
{
    int m = 0;
    bool digit = c >= '0' && c <= '9';
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    bool sub = false, tch = false;
    for (const char *p = "!$&'()*+,;="; *p; p++) sub |= (c == *p);
    for (const char *p = "!#$%&'*+-.^_~"; *p; p++) tch |= (c == *p);
    bool unres = digit || alpha || c == '-' || c == '.' || c == '_' || c == '~';
    if (digit) m |= HTTP_CLASS_DIGIT;
    if (alpha) m |= HTTP_CLASS_ALPHA;
    if (hex) m |= HTTP_CLASS_HEX;
    if (sub) m |= HTTP_CLASS_SUB_DELIM;
    if (unres) m |= HTTP_CLASS_UNRESERVED;
    if (unres || sub || c == ':' || c == '@') m |= HTTP_CLASS_PCHAR;
    if (digit || alpha || tch) m |= HTTP_CLASS_TCHAR;
    if (c >= 0x20 && c <= 0x7E) m |= HTTP_CLASS_VCHAR;
    return m;
}

static constexpr HTTP_CharClassTable build_class_table()
{
    HTTP_CharClassTable t{};
    for (int i = 0; i < 128; i++) t.v[i] = (unsigned char)classes_of(i);
    return t;
}

/* Constant-initialised: no start-up code runs for it. */
const HTTP_CharClassTable http_internal::http_char_class = build_class_table();

char http_internal::to_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

bool http_streq(HTTP_String s1, HTTP_String s2)
{
    if (s1.len != s2.len) return false;
    for (int i = 0; i < s1.len; i++)
        if (s1.ptr[i] != s2.ptr[i]) return false;
    return true;
}

bool http_streqcase(HTTP_String s1, HTTP_String s2)
{
    if (s1.len != s2.len) return false;
    for (int i = 0; i < s1.len; i++)
        if (to_lower(s1.ptr[i]) != to_lower(s2.ptr[i])) return false;
    return true;
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

HTTP_String http_trim(HTTP_String s)
{
    int lead = 0;
    while (lead < s.len && is_blank(s.ptr[lead])) lead++;
    if (lead == s.len) return HTTP_String{nullptr, 0};
    HTTP_String r = {s.ptr + lead, s.len - lead};
    while (is_blank(r.ptr[r.len - 1])) r.len--;
    return r;
}

/* Printable runs go out with one fwrite each; line feeds become "\n" plus
** a real line break and the prefix, carriage returns "\r", anything else
** a dot. */
void http_internal::print_bytes(HTTP_String prefix, HTTP_String src)
{
    if (src.len == 0) return;
    fwrite(prefix.ptr, 1, (size_t)prefix.len, stdout);
    int i = 0;
    while (i < src.len) {
        int start = i;
        while (i < src.len && is_printable(src.ptr[i])) i++;
        if (i > start) fwrite(src.ptr + start, 1, (size_t)(i - start), stdout);
        if (i == src.len) break;
        char c = src.ptr[i++];
        if (c == '\n') {
            fputs("\\n\n", stdout);
            fwrite(prefix.ptr, 1, (size_t)prefix.len, stdout);
        } else if (c == '\r') {
            fputs("\\r", stdout);
        } else {
            fputc('.', stdout);
        }
    }
    fputc('\n', stdout);
}
