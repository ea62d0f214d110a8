/*
** The forum application: start-up, accounts, sessions, the request loop
** and page rendering. Declared here so that tests can drive the pieces
** without starting the server.
*/
#ifndef FORUM_MAIN_H
#define FORUM_MAIN_H

#include <stdint.h>

#include <sqlite3.h>

#include "src/basic.h"

/* The one database connection of the process, open for its whole life. */
extern sqlite3 *db;

int load_file(const char *file, char **data, int64_t *size);

/* Argon2id cost of every stored password: at least 19 MiB of memory and
** two passes; one hash (and so one log-in) takes about 21 ms here. */
enum {
    PASSWORD_HASH_PASSES = 2,
    PASSWORD_HASH_MEMORY = 19 * 1024 * 1024,
};

/* The new account's id; -409 when the name is taken (the schema's UNIQUE
** constraint refuses the row); -500 for any other failure. */
int create_user(HTTP_String name, HTTP_String email, HTTP_String pass);
/* The id of the account the name and password verify; -404 when none
** does; -500 for a database failure. */
int user_exists(HTTP_String name, HTTP_String pass);

/* The table holds SESSION_LIMIT sessions and one account at most
** SESSIONS_PER_USER of them. A full table makes room by ending its least
** recently used session, and an account at its limit by ending its own, so
** a log-in never fails and one account cannot push everyone else out.
** Sessions have no expiry by time. */
enum { SESSION_LIMIT = 1024, SESSIONS_PER_USER = 16 };

struct Session {
    int sess_id;
    int user_id;
    uint64_t last_used; /* the set's clock when it was made or last found */
};

/* Live sessions occupy sessions[0 .. count-1], densely and in no order;
** every live sess_id is positive and unique. clock counts the adds and
** finds, so a smaller last_used means less recently used. */
struct SessionSet {
    Session sessions[SESSION_LIMIT];
    int count;
    uint64_t clock;
};

void session_set_init(SessionSet *set);
/* Always yields a new positive sess_id, ending a session first when the
** table or the account is full. */
int session_set_add(SessionSet *set, int user_id);
void session_set_remove(SessionSet *set, int sess_id);
/* The user_id of the live session, which counts as used from now; -1 when
** there is none. */
int session_set_find(SessionSet *set, int sess_id);
/* Ends every session of the user; returns how many there were. */
int session_set_remove_user(SessionSet *set, int user_id);

/* Account and post rules. Characters are the code points of valid UTF-8;
** control characters are C0, DEL and C1; white space at the edges is
** space, tab and U+00A0.
**   name     1 to 32 characters, no white space at its edges, no controls
**   pass     8 to 1024 bytes
**   email    one '@' with something on both sides, no white space or
**            controls, at most 254 bytes
**   title    at most 200 characters (the empty title of a reply is fine),
**            no controls
**   content  1 to 8192 characters once its edge white space and line
**            breaks are trimmed; tab, CR and LF are its only controls
** Names, titles and contents are also bounded by what a page can show of
** them, escaped (see main.cpp). */
bool valid_name(HTTP_String str);
bool valid_email(HTTP_String str);
bool valid_pass(HTTP_String str);
bool valid_post_title(HTTP_String str);
bool valid_post_content(HTTP_String str);

/* Writes text as HTML for a page: escaped as the validators measure it,
** with every http:// and https:// address made a link that search engines
** do not follow and that cannot reach back into the page, up to
** LINKIFY_MAX_LINKS links (later addresses stay text). Returns the length
** of the whole result; of it, out receives the longest prefix of whole
** pieces (a run of text, an entity, a tag) that fits in cap bytes, so a
** caller whose cap was short calls again with room for the length. */
enum { LINKIFY_MAX_LINKS = 100 };
long html_linkify(HTTP_String text, char *out, long cap);

struct HTTP_Request;
HTTP_String http_getcookie(HTTP_Request *req, HTTP_String name);
HTTP_String http_getparam(HTTP_String body, HTTP_String str);

/* Percent-decodes src into dst ('+' is a space). Returns the decoded
** length, or -1 for a malformed escape or when cap bytes do not suffice. */
int form_decode(HTTP_String src, char *dst, int cap);

/* The forum's entry point: reads the command line, opens the database,
** serves until the socket pool fails. Returns the exit status: 2 for a
** command line it does not understand, 0 after --help, otherwise -1. */
int forum_main(int argc, char **argv);

#endif
