/*
** The SQL functions through which the pages' queries show posts, so that
** a page's rows carry a post's HTML instead of its source (the source
** then never enters the rendering arena):
**   format_post(text)         the HTML of a post (format_shown); NULL for
**                             NULL
**   quote_post(name, link, text)
**                             the Markdown that quotes a post in a reply:
**                             "[NAME wrote:](LINK)", then each line of the
**                             text after "> ", then an empty line; NAME's
**                             punctuation escaped so it stays the link's
**                             plain text
**   plain_post(text, bytes)   the post's text without its Markdown marks
**                             (format_plain): a longer one cut after its
**                             last whole character within bytes bytes,
**                             then U+2026; NULL for NULL. The page escapes
**                             it as any text
** All are deterministic and used in SELECTs only, never in a trigger or an
** index: the operator's sqlite3 sessions, which do not have them, keep
** working on every table.
*/
#ifndef FORUM_POSTSQL_H
#define FORUM_POSTSQL_H

#include <sqlite3.h>

#include "src/basic.h"

/* Registers the functions on the connection; SQLITE_OK or the error. */
int postsql_register(sqlite3 *conn);

/* The quote of a post as quote_post writes it, into out (cap bytes);
** returns the whole length, of which out receives what fits. */
long postsql_quote(HTTP_String name, HTTP_String link, HTTP_String text, char *out, long cap);

#endif
