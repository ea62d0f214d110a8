/*
** The forum program: its entry point, start-up and the request loop. The
** rest of the application is in the modules beside this file (see
** docs/architecture.md), which the tests link without this one, so that
** they call the application's functions without its entry point.
**
** Start-up reads the command line, raises the open-file limit and ignores
** SIGXFSZ, prints the SQLite version, opens the database, reads what the
** accounts need of it, starts the server, sets up the record the forum
** holds for its life (options, the database record, the session store,
** the kept pages, the rendering arena, the request scratch) and waits for
** requests until the socket pool fails. After each
** request the loop lets a pending scrub of the database's log run.
**
** Invariant: once the command line has been read, every path out of main
** returns -1 (exit status 255): the process is meant to run until the
** socket pool fails. A command line that is not understood ends it with
** status 2, --help with 0. Every way out of start-up says why in one line
** on standard error (a missing schema.sql on standard output without
** --quiet, as the forum always has): a port another process holds reads
** "Couldn't listen on 127.0.0.1:PORT: Address already in use".
*/
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sodium.h>

#include "forum/accounts.h"
#include "forum/database.h"
#include "forum/feeds.h"
#include "forum/forum.h"
#include "forum/operator.h"
#include "forum/outbox.h"
#include "forum/posts.h"
#include "forum/render.h"
#include "forum/postsql.h"
#include "forum/routes.h"
#include "forum/search.h"
#include "forum/sqlite3utils.h"
#include "src/engine.h"
#include "src/server.h"

/* The rendering arena holds a page's syntax trees for the whole view, and
** its values: the fullest page (a thread of 21 posts at the length bound,
** each holding as many links as are made, seen by their author, who has
** the buttons of every post) takes 1,071,022 bytes, 400,504 of them
** trees. Its memory is touched only as far as a view reaches. */
enum { ARENA_SIZE = 2 << 20, SCRATCH_SIZE = HTTP_ENGINE_QUEUE_LIMIT };

/* What the process may use, set before anything is opened: as many open
** files as the hard limit allows (a shell's soft limit, often 1,024, is
** below the connections the server holds), and a write past the file
** size limit fails as a write (the request answers 500) instead of
** ending the process with SIGXFSZ. */
static void claim_limits()
{
    http_raise_descriptor_limit();
    signal(SIGXFSZ, SIG_IGN);
}

/* An operator's errand on a database file, instead of serving: its exit
** status. The file must exist (an errand never creates a forum), and
** nothing is written on standard output but the errand's own lines. */
static int run_errand(const ForumOptions *opts)
{
    Database database = {}; /* for the errand's life, which ends the process */
    if (access(opts->database, F_OK) != 0) {
        fprintf(stderr, "forum: there is no database file at %s\n", opts->database);
        return 2;
    }
    if (sodium_init() < 0 || sqlite3utils_configure() != SQLITE_OK) {
        fputs("forum: cannot set up libsodium and SQLite\n", stderr);
        return opts->mode == MODE_SEND_MAIL ? 1 : 2;
    }
    /* A file that cannot be opened leaves the mail waiting (1) and the
    ** password unset (2). */
    if (database_open(&database, opts->database, stderr) < 0)
        return opts->mode == MODE_SEND_MAIL ? 1 : 2;
    SessionStore sessions = session_store_open(&database, nullptr);
    int status = opts->mode == MODE_SEND_MAIL ? outbox_send(opts)
                                              : operator_set_password(opts, &sessions, stdin);
    fflush(stdout);
    return status;
}

/* Everything but the loop; the forum record is static because its session
** table is too large for the stack. */
static Forum *start(int argc, char **argv, int *status)
{
    static Forum forum;
    forum.options = options_default();
    *status = -1;
    switch (options_parse(argc, argv, &forum.options)) {
    case OPTIONS_RUN: break;
    case OPTIONS_HELP:
        options_print_help();
        *status = 0;
        return nullptr;
    case OPTIONS_BAD:
        options_print_usage(stderr);
        *status = 2;
        return nullptr;
    }

    if (forum.options.mode != MODE_SERVE) {
        *status = run_errand(&forum.options);
        return nullptr;
    }

    claim_limits();
    http_global_init();
    /* A page view writes its listing and trace, some 30 KB: with a buffer
    ** that holds a whole view, the flush at the end of each request is its
    ** one write (without a buffer of its own, stdio would write every 4 KB). */
    static char stdout_buffer[1 << 18];
    setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    if (!forum.options.quiet) printf("%s\n", sqlite3_libversion());

    if (sodium_init() < 0) {
        fprintf(stderr, "Cannot initialise the random source and password hashing\n");
        return nullptr;
    }
    if (sqlite3utils_configure() != SQLITE_OK) {
        fprintf(stderr, "Cannot set up SQLite\n");
        return nullptr;
    }
    if (database_open(&forum.database, forum.options.database,
                      options_notice_stream(&forum.options)) < 0)
        return nullptr;
    if (posts_register_sql(db) != SQLITE_OK || render_register_sql(db) != SQLITE_OK ||
        postsql_register(db) != SQLITE_OK || search_register_sql(db) != SQLITE_OK) {
        fprintf(stderr, "Cannot add the forum's SQL functions: %s\n", sqlite3_errmsg(db));
        return nullptr;
    }
    if (accounts_init(&forum.database) < 0) return nullptr;
    if (feeds_open(&forum.feeds, forum.options.public_url) < 0) return nullptr;
    if (feeds_register_sql(db, &forum.feeds) != SQLITE_OK) {
        fprintf(stderr, "Cannot add the feeds' SQL functions: %s\n", sqlite3_errmsg(db));
        return nullptr;
    }

    if (names_open(&forum.names) < 0 || names_fill_keys(&forum.names, stderr) < 0) return nullptr;
    database_serve(&forum.database);

    char *arena = (char *)malloc(ARENA_SIZE);
    char *scratch = (char *)malloc(SCRATCH_SIZE);
    if (!arena || !scratch) {
        fprintf(stderr, "Cannot allocate the %d bytes of the page arena and the request scratch\n",
                (int)(ARENA_SIZE + SCRATCH_SIZE));
        return nullptr;
    }
    forum.arena = TESK_Arena{arena, ARENA_SIZE, 0};
    forum.scratch = FieldScratch{scratch, SCRATCH_SIZE, 0};
    forum.sessions = session_store_open(&forum.database, &forum.session_table);
    forum.page_size = POSTS_PER_PAGE;
    return &forum;
}

int main(int argc, char **argv)
{
    int status;
    Forum *forum = start(argc, argv, &status);
    if (!forum) return status;
    HTTP_Server *server = http_server_init(HTTP_STR("127.0.0.1"), forum->options.port);
    if (!server) {
        fprintf(stderr, "Couldn't listen on 127.0.0.1:%d: %s\n", (int)forum->options.port,
                strerror(errno));
        return -1;
    }
    http_server_set_trace(server, false);
    fflush(stdout);

    for (;;) {
        HTTP_Request *req;
        HTTP_ResponseBuilder builder;
        int r = http_server_wait(server, &req, &builder);
        if (r < 0) return -1;
        if (r == 1) continue;
        routes_handle(forum, req, builder);
        /* A deletion whose log another process's read kept is scrubbed as
        ** soon as it can be; the loop has no timer, so after requests. */
        posts_retry_scrub(&forum->database);
    }
}
