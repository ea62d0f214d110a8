/*
** Text as the forum takes it in and shows it: the rules of every input
** field (names, addresses, passwords, titles, posts), the width of each
** byte once it is written out as HTML, escaping, and making the web
** addresses in a post into links.
**
** Characters are the code points of valid UTF-8; control characters are
** C0, DEL and C1; white space at the edges is space, tab and U+00A0.
**   name     1 to TEXT_NAME_MAX characters, no white space at its edges,
**            no controls
**   pass     TEXT_PASS_MIN to TEXT_PASS_MAX bytes
**   email    one '@' with something on both sides, no white space or
**            controls, at most TEXT_EMAIL_MAX bytes
**   title    at most TEXT_TITLE_MAX characters (the empty title of a
**            reply is fine), no controls
**   content  1 to TEXT_CONTENT_MAX characters once its edge white space
**            and line breaks are trimmed; tab, CR and LF are its only
**            controls
**   reason   a report's reason: as content, 1 to TEXT_REASON_MAX
**            characters
** Names, titles and contents are also bounded by what a page can show of
** them, escaped: the *_SHOWN_MAX bounds below. The pages read every limit
** from here (host variables), so a form never says one thing while the
** forum applies another.
*/
#ifndef FORUM_TEXT_H
#define FORUM_TEXT_H

#include "src/basic.h"

enum {
    TEXT_NAME_MAX = 32,
    TEXT_TITLE_MAX = 200,
    TEXT_CONTENT_MAX = 8192,
    TEXT_EMAIL_MAX = 254, /* the longest address a mail path (RFC 5321) carries */
    TEXT_PASS_MIN = 8,    /* the minimum NIST SP 800-63B sets for a chosen password */
    TEXT_PASS_MAX = 1024, /* so long pass phrases fit */
    TEXT_REASON_MAX = 500,
};

/* Bounds on the text as shown, each & < > " ' counted as its entity. They
** keep a full page inside the rendering arena (forum/main.cpp): the names
** and titles that every visitor's lists show twenty at a time, and the
** posts a thread page shows 21 at a time (the thread and 20 replies).
** Without them one long title or name made those pages answer 500 for
** everyone, and a few long replies did the same to someone else's thread
** after the posts had been acknowledged. */
enum { TEXT_NAME_SHOWN_MAX = 256, TEXT_TITLE_SHOWN_MAX = 1024, TEXT_CONTENT_SHOWN_MAX = 8192 };

bool valid_name(HTTP_String str);
bool valid_email(HTTP_String str);
bool valid_pass(HTTP_String str);
bool valid_post_title(HTTP_String str);
bool valid_post_content(HTTP_String str);
bool valid_report_reason(HTTP_String str);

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
