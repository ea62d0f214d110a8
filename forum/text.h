/*
** Text as the forum takes it in and shows it: the rules of every input
** field (names, addresses, passwords, titles, posts), the width of each
** byte once it is written out as HTML, escaping, and making the web
** addresses in a post into links.
**
** Characters are the code points of valid UTF-8; control characters are
** C0, DEL and C1; white space at the edges is space, tab and U+00A0.
**   name     1 to TEXT_NAME_MAX characters, no white space at its edges,
**            no controls, no invisible (default-ignorable) characters but
**            ZWNJ and ZWJ between the letters they join (or the parts of
**            an emoji) and the emoji variation selectors, no mark before
**            a base; the forum stores names in NFC (forum/names.h)
**   pass     TEXT_PASS_MIN to TEXT_PASS_MAX bytes
**   email    one '@' with something on both sides, no white space or
**            controls, at most TEXT_EMAIL_MAX bytes
**   title    at most TEXT_TITLE_MAX characters (the empty title of a
**            reply is fine), no controls
** Names and titles hold no bidi control (U+202A to U+202E, U+2066 to
** U+2069), which would turn the text around them, and no more than
** TEXT_MARKS_MAX combining marks on one character, which would stack
** over the lines above and below.
**   content  1 to TEXT_CONTENT_MAX characters once its edge white space
**            and line breaks are trimmed, a CR LF counting as one (the
**            line feed it is stored as); tab, CR and LF are its only
**            controls
**   reason   a report's reason: as content, 1 to TEXT_REASON_MAX
**            characters
** Each limit is the only one a text meets: no character is written out
** as more than TEXT_SHOWN_WIDEST bytes (the entity of '"'), and every page
** has room for its fields at their limits written out so (docs/limits.md).
** The pages read every limit from here (host variables), so a form never
** says one thing while the forum applies another.
*/
#ifndef FORUM_TEXT_H
#define FORUM_TEXT_H

#include "src/basic.h"

enum {
    TEXT_NAME_MAX = 32,
    TEXT_TITLE_MAX = 200,
    TEXT_CONTENT_MAX = 3000,
    TEXT_EMAIL_MAX = 254, /* the longest address a mail path (RFC 5321) carries */
    TEXT_PASS_MIN = 8,    /* the minimum NIST SP 800-63B sets for a chosen password */
    TEXT_PASS_MAX = 1024, /* so long pass phrases fit */
    TEXT_REASON_MAX = 500,
    TEXT_MARKS_MAX = 4, /* more than any script writes on one letter */
};

/* The most bytes one character takes written out in a page: "&quot;".
** A name, title or post at its limit is at most this many times its
** characters once escaped. */
enum { TEXT_SHOWN_WIDEST = 6 };

bool valid_name(HTTP_String str);
bool valid_email(HTTP_String str);
bool valid_pass(HTTP_String str);
bool valid_post_title(HTTP_String str);
bool valid_post_content(HTTP_String str);
bool valid_report_reason(HTTP_String str);

/* Writes text into out (text.len bytes of room) with every CR LF and every
** lone CR made one LF, as a post is stored; returns the length written. */
int text_unify_line_breaks(HTTP_String text, char *out);

/* The entity that shows c in a page ("&amp;" for '&'), or null for a byte
** shown as itself. */
const char *text_html_entity(char c);

/* The length of s once each of its bytes is written out as HTML. */
long text_shown_length(HTTP_String s);

/* Writes s into out (text_shown_length(s) bytes of room) with & < > " '
** as entities; returns the length written. */
long text_escape(HTTP_String s, char *out);

/* Writes text as HTML for a page: escaped as the validators measure it,
** with every http:// and https:// address made a link that search engines
** do not follow and that cannot reach back into the page, up to
** LINKIFY_MAX_LINKS links (later addresses stay text). Returns the length
** of the whole result; of it, out receives the longest prefix of whole
** pieces (a run of text, an entity, a tag) that fits in cap bytes, so a
** caller whose cap was short calls again with room for the length. */
enum { LINKIFY_MAX_LINKS = 100 };
long html_linkify(HTTP_String text, char *out, long cap);

/* Writes s into out (text_query_escaped_length(s) bytes of room) as a
** field of a query: every byte but the letters, digits and "-._~" as %XX
** (upper-case hex), so "J\xC3\xB6rg O'Neil" gives "J%C3%B6rg%20O%27Neil".
** The result needs no HTML escaping. Returns the length written. */
long text_query_escaped_length(HTTP_String s);
long text_query_escape(HTTP_String s, char *out);

/* The page to go to after logging in or signing up, as the form's "next"
** field or the pages' "?next=" names it (decoded): a path of this site
** only, at most 1024 bytes, written into out (path.len bytes of room) the
** way a browser would go there, with its "." and ".." segments resolved
** ("/a/./b" is "/a/b"). Refused (-1): anything but one "/" first, a
** resolved path that starts "//" (another host) or lies under "/api/" (a
** form route: "/x/../api/logout" is one), a path with '%' or a byte
** outside those of a plain path ("/\" included), and in the query and
** fragment anything but those bytes, '%' and the characters of valid
** UTF-8 beyond the controls. The pages' links write the "&" of a query as
** ";", which comes back as "&". Returns the length written. */
int text_next_path(HTTP_String path, char *out);

#endif
