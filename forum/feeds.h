/*
** The feeds' side of the application: who the forum is in its Atom ids,
** the SQL functions through which pages/feed.tesk writes ids, links and
** text as XML, and the validators that answer a feed reader's conditional
** request before anything is rendered.
**
** Ids never change for a given forum (RFC 4287 wants an entry's id kept
** for good):
**   with --public-url  tag:HOST,DATE:NAME (RFC 4151), HOST the address's
**                      host in lower case, its path (if any) before NAME
**                      ("tag:example.org,2026-12-25:forum/thread-12"), DATE
**                      the day FeedIdentity's row was made, stored with it
**   without            urn:uuid: ids (RFC 9562, version 8) made of 72 bits
**                      of the forum's random uuid, the kind of thing named
**                      and its number ("urn:uuid:5f3a9c1e-77d0-8a41-
**                      b3c9-00000000001f" for reply 31)
** NAME is "feed" (the newest threads), "feed-thread-N" (a thread's feed),
** "thread-N" (an opening post) or "reply-N". A host given as an IP address
** names no one (tag ids need a domain name): such a forum takes the
** urn:uuid: ids too.
**
** The SQL functions (registered by feeds_register_sql, deterministic):
**   feed_id(kind, number)  the id above; kind 'feed', 'thread-feed',
**                          'thread' or 'reply'; NULL for another kind
**   feed_link(path)        the path made absolute with --public-url,
**                          escaped for an XML attribute; without it the
**                          path alone, which a feed reader resolves
**                          against the feed's own address
**   feed_text(text)        text as XML character data: '&' and '<'
**                          escaped, '>' after "]]", and every character XML
**                          1.0 does not allow (controls, U+FFFE, U+FFFF,
**                          bytes that are not UTF-8) made U+FFFD; NULL
**                          stays NULL. HTML from format_post() grows at
**                          most twice: every '&' or '<' in it starts an
**                          entity or a tag at least as long as it grows.
**
** Validators: FeedIdentity.version counts every change that a feed shows
** (schema.sql's triggers: posts added, edited, deleted or removed, an
** author renamed, suspended or gone), and changed says when the last one
** came. The ETag joins the forum's uuid, the version, the thread and the
** public address, so it never matches another forum, another feed or the
** same forum before a restart in memory.
*/
#ifndef FORUM_FEEDS_H
#define FORUM_FEEDS_H

#include <sqlite3.h>

#include "src/parse.h"

enum { FEEDS_PREFIX_MAX = 640 };

/* Who the forum is in its feeds, read once at start. */
struct FeedIdentity {
    char uuid[33];               /* 32 hex digits */
    char tag[FEEDS_PREFIX_MAX];  /* "tag:HOST,DATE:" and the path's "PATH/", or "" */
    char base[FEEDS_PREFIX_MAX]; /* the public address escaped for XML, or "" */
    unsigned address_hash;       /* of the public address, for the ETag */
};

/* Reads the forum's row of FeedIdentity from db and makes the ids' parts
** for public_url (null: none); a file without the table (of a version
** before it) gets a uuid for the life of the process. 0, or -1 after a
** line on standard error. */
int feeds_open(FeedIdentity *identity, const char *public_url);

/* Registers feed_id, feed_link and feed_text on the connection, for the
** identity (which outlives the connection); an SQLite result code. */
int feeds_register_sql(sqlite3 *conn, const FeedIdentity *identity);

/* What a conditional request is compared with: the header lines to send
** ("ETag: ...", "Last-Modified: ...") and the time of the last change. */
struct FeedValidators {
    bool known; /* false: the feed answers without validators (no such thread) */
    long long changed;
    char etag_line[96];
    int etag_len;
    char modified_line[64];
    int modified_len;
};

/* The validators of the feed the request asks for (its "thread" query
** field, decoded, or none for the newest threads); known is false when the
** thread does not exist or the database cannot say. */
FeedValidators feeds_validators(const FeedIdentity *identity, const HTTP_Request *request);

/* Whether the request's If-None-Match (or, without one, its
** If-Modified-Since) matches: a GET or HEAD then answers 304. */
bool feeds_not_modified(const HTTP_Request *request, const FeedValidators *validators);

/* An HTTP date (IMF-fixdate, RFC 850 or asctime form) as seconds since
** 1970; -1 when it is none of them. */
long long feeds_parse_http_date(HTTP_String text);

#endif
