/*
** Finding old posts with SQLite's full-text index (FTS5): what a visitor
** types into the search box made into a query the index always accepts,
** and the matched words of a result marked in its escaped snippet.
**
** The index, the table PostSearch of schema.sql, holds the title and text
** of every thread's opening post and the text of every reply, but neither
** deleted replies nor the posts of suspended accounts; triggers keep it
** so (upgrades/7.sql builds it for older files). Its rowid is the reply's
** id, or minus the thread's id for an opening post.
**
** What a visitor types is words, never query syntax: each run of letters
** and digits (any byte beyond ASCII counts as one) becomes a quoted term,
** every other character separates them, so operators, NEAR, column
** filters, '*', '^' and '+' are only separators. Two things typed carry
** meaning, as in most search boxes: words between double quotes are a
** phrase (found only side by side in that order), and a '-' at the start
** or after a blank leaves out the posts that hold what follows it: the
** phrase it opens, or the words up to the next blank ("-x-ray" leaves out
** the phrase "x ray"; the '-' of "e-mail" only separates). A quote that
** is never closed runs its phrase to the end. The last word matches as a
** prefix (it may still be being typed) unless it is left out or a closing
** quote ends it. At most SEARCH_QUERY_MAX bytes of the input are read and
** SEARCH_TERMS_MAX words kept, a phrase's words counted one by one.
*/
#ifndef FORUM_SEARCH_H
#define FORUM_SEARCH_H

#include <sqlite3.h>

#include "src/basic.h"

enum { SEARCH_QUERY_MAX = 200, SEARCH_TERMS_MAX = 10 };

/* Ranking costs for every post ranked: when more than SEARCH_RANKED_MAX
** posts match, the search page ranks those among the newest
** SEARCH_RANKED_MAX replies and SEARCH_RANKED_MAX / 10 opening posts, so
** that a common word answers as fast as a rare one (bench/search_bench.sh). */
enum { SEARCH_RANKED_MAX = 1000 };

/* The FTS5 query for what was typed into out, which needs
** search_query_room(typed) bytes: its length, 0 when there is no word
** (an empty or punctuation-only search), -1 for input that is not text
** (NUL bytes, invalid UTF-8), or SEARCH_ONLY_EXCLUDED when every word is
** one to leave out (FTS5 has no NOT on its own, and "every post but
** these" is no search). */
enum { SEARCH_ONLY_EXCLUDED = -2 };
int search_query(HTTP_String typed, char *out, int cap);
int search_query_room(HTTP_String typed);

/* A snippet of the index with its matched words between the bytes 0x01
** and 0x02 (which no post holds), as HTML: escaped, then the marks made
** <mark> elements, always balanced. Returns the length; out needs
** search_marks_room(snippet) bytes. */
long search_marks(HTTP_String snippet, char *out);
long search_marks_room(HTTP_String snippet);

/* Registers on the connection the pages' SQL functions search_query(text)
** (NULL when it makes no query), search_only_excluded(text) (1 when it
** makes none because every word is left out, else 0) and
** search_marks(snippet). SQLITE_OK or the error. */
int search_register_sql(sqlite3 *conn);

#endif
