/*
** Formatting of post texts: the Markdown a member writes (CommonMark with
** tables, strikethrough and bare web and mail addresses made links),
** parsed by md4c and written out as HTML by this module's own callbacks,
** so every tag and attribute in the result is one this file writes:
**
**   blocks   p, blockquote, ul, ol (start), li, hr, h3 to h6 (a post's
**            headings sit below the page's own), pre with code, table,
**            thead, tbody, tr, th, td
**   spans    em, strong, code, del, br, a (href and rel only)
**
** Raw HTML is never passed through: md4c is told there is none, so "<b>"
** is text and shows as typed. A link is made only to an http, https or
** mailto address, or to a path or fragment of this site ("/thread?id=7",
** "#reply-3"); any other target (javascript:, data:, a scheme hidden
** behind an entity or a tab) leaves the link text as plain text. Every
** link carries rel="nofollow ugc noopener". An image becomes a link to the
** picture with its description as the text; an image inside a link is
** its description only (links do not nest).
**
** The result is bounded: a text whose HTML would be longer than
** FORMAT_HTML_MAX bytes is not formatted (format_post says so), which is
** what keeps a page of the longest posts inside the rendering arena and
** the output queue (docs/limits.md has the arithmetic).
*/
#ifndef FORUM_FORMAT_H
#define FORUM_FORMAT_H

#include "src/basic.h"

enum {
    FORMAT_HTML_MAX = 18432, /* bytes of HTML one post may become */
    FORMAT_HREF_MAX = 2048,  /* a longer link target stays text */
    FORMAT_PLAIN_MORE = 3,   /* bytes format_plain may add past its bound */
};

/* Writes text as HTML. Returns the length of the whole result, or -1 when
** the parser could not run (out of memory); a result longer than
** FORMAT_HTML_MAX stops the rendering early and returns a length above
** FORMAT_HTML_MAX. Of the result, out receives the longest prefix of whole
** pieces that fits in cap bytes (out may be null with cap 0, to measure). */
long format_post(HTTP_String text, char *out, long cap);

/* The HTML a page shows for a post: its formatting, or for a text that
** formats beyond FORMAT_HTML_MAX (posts stored before the bound) the text
** escaped with its web addresses made links (html_linkify) in a
** paragraph. Returns the length and fills out as format_post does. */
long format_shown(HTTP_String text, char *out, long cap);

/* The text of a post without its marks, as the formatted post reads: its
** words and the characters of its entities, each run of blanks, line
** breaks and block boundaries (headings, paragraphs, list items, quotes,
** code blocks, table cells) one space, none at either end; links and
** images leave their text, code its characters. Not escaped: the page
** escapes it like any text. A text longer than bound bytes is cut after
** its last whole character within them and ends in U+2026 ("..."), so
** out needs room for bound + FORMAT_PLAIN_MORE bytes. Returns the length
** written, or -1 when the parser could not run. */
long format_plain(HTTP_String text, char *out, long bound);

/* Whether text formats within FORMAT_HTML_MAX bytes. */
bool format_fits(HTTP_String text);

/* Whether a link may point at target, as the browser will read it (its
** entities already decoded): an http, https or mailto address (any letter
** case), or a path ("/...", never "//" or "/\") or fragment ("#...") of
** this site. */
bool format_link_allowed(HTTP_String target);

#endif
