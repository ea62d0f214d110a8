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

int create_user(HTTP_String name, HTTP_String email, HTTP_String pass);
int user_exists(HTTP_String name, HTTP_String pass);

enum { SESSION_LIMIT = 1024 };

struct Session {
    int sess_id;
    int user_id;
};

/* Live sessions occupy sessions[0 .. count-1], densely and in no order;
** every live sess_id is positive and unique. */
struct SessionSet {
    Session sessions[SESSION_LIMIT];
    int count;
};

void session_set_init(SessionSet *set);
int session_set_add(SessionSet *set, int user_id);
void session_set_remove(SessionSet *set, int sess_id);
int session_set_find(SessionSet *set, int sess_id);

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

int forum_main();

#endif
