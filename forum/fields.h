/*
** Reading what a request carries: its cookies, the fields of a form body
** or a query string ("a=1&b=two+words&c=%C3%A9"), decoded, and whether it
** asks for an HTML page (its Accept). A body's malformed escape is refused
** (no browser sends one); a query's '%' that starts no escape is taken as
** typed.
**
** A form body is split into its fields once (FormFields); a lookup then
** finds the first field of a name, as http_getparam does on the raw text,
** so both agree on a body that names a field twice. Decoded values are
** written into a scratch area owned by the caller and emptied per request:
** a decoded field is never longer than its encoded form, and a request
** fits the engine's input queue, so a scratch of that size holds every
** field of one request.
*/
#ifndef FORUM_FIELDS_H
#define FORUM_FIELDS_H

#include "src/basic.h"

struct HTTP_Request;

HTTP_String http_getcookie(HTTP_Request *req, HTTP_String name);
HTTP_String http_getparam(HTTP_String body, HTTP_String str);

/* Finds the first field called name in a form-encoded text (a leading '?'
** is skipped); a field without '=' has the empty value. Returns whether
** the field is there at all, which an empty value alone cannot tell. */
bool fields_find(HTTP_String body, HTTP_String name, HTTP_String *value);

/* Percent-decodes src into dst ('+' is a space). Returns the decoded
** length, or -1 for a malformed escape or when cap bytes do not suffice. */
int form_decode(HTTP_String src, char *dst, int cap);

/* Decodes a field of a query string as form_decode does, but a '%' without
** two hex digits after it is the '%' itself: a browser's address bar sends
** a typed '%' as it is ("?q=100%"), and browsers read such a field as the
** text typed. -1 only when cap bytes do not suffice. */
int fields_query_decode(HTTP_String src, char *dst, int cap);

/* The fields of one form body in their order, undecoded. A body of more
** than FIELDS_MAX fields keeps the first FIELDS_MAX and is marked
** overflowed: lookups then read the body itself, so a field beyond the
** table is still found. */
enum { FIELDS_MAX = 32 };
struct FormField {
    HTTP_String name;
    HTTP_String value;
};
struct FormFields {
    HTTP_String body;
    FormField fields[FIELDS_MAX];
    int count;
    bool overflowed;
};

void fields_parse(FormFields *form, HTTP_String body);
/* Whether the form has the field; *value is the first one's, undecoded. */
bool fields_get(const FormFields *form, HTTP_String name, HTTP_String *value);

/* The scratch area decoded fields are written into, emptied per request. */
struct FieldScratch {
    char *ptr;
    int cap;
    int used;
};

/* The named field of the form, trimmed when trim is set, then decoded into
** the scratch; a missing field is the empty text. Returns false for a
** malformed escape. */
bool fields_decode(const FormFields *form, FieldScratch *scratch, HTTP_String name, bool trim,
                   HTTP_String *out);

/* Whether a form field holds a secret a page never shows again: a
** password ("password", "password1" and every name that begins so, in
** any letter case) or a link's token ("token" and the names that begin
** so). */
bool fields_secret(HTTP_String name);

/* Whether one Accept header's value names text/html (type and subtype in
** any letter case, with any parameters) with a weight above 0: the media
** ranges are split at the commas outside quoted strings, each range's
** parameters at its semicolons, blanks around each piece dropped; the
** weight is the first parameter named "q" (any case), 1 without one, and
** one that is no qvalue (RFC 9110: "0" or "1", a "." and up to three
** digits, 1's all zeros) counts as 0. A range with a "*" for its type or
** subtype names no type, and so does not count. */
bool fields_accept_names_html(HTTP_String accept);

/* Whether one of the request's Accept headers (any letter case) names
** text/html so: a browser asks so for the page it goes to (a link
** followed, a form sent), its fetch() and API clients do not (any type,
** or no Accept). */
bool fields_accepts_html(const HTTP_Request *req);

#endif
