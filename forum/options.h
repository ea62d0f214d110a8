/*
** How this run was started: the command line, read with getopt_long
** before anything else happens and never changed afterwards. The defaults
** are the forum started without options: in memory, on port 8080, with
** its console log on standard output.
*/
#ifndef FORUM_OPTIONS_H
#define FORUM_OPTIONS_H

#include <stdio.h>

/* What the process does: serve the forum (the default), or one of the
** operator's errands on a database file, after which it exits. */
enum ForumMode { MODE_SERVE, MODE_SEND_MAIL, MODE_SET_PASSWORD };

struct ForumOptions {
    const char *database; /* the database file; null: in memory, from schema.sql */
    bool quiet;           /* nothing at all on standard output */
    int port;
    bool cache;             /* keep compiled pages and prepared statements */
    const char *public_url; /* "https://forum.example.org", no trailing '/'; null: unknown */
    const char *mail_from;  /* the From of the forum's messages; null: none given */
    ForumMode mode;
    const char *set_password_name; /* MODE_SET_PASSWORD: the account */
};

enum { FORUM_DEFAULT_PORT = 8080 };

enum OptionsResult { OPTIONS_RUN, OPTIONS_HELP, OPTIONS_BAD };

/* The defaults, for a run without options. */
ForumOptions options_default();

/* Reads the command line into opts. A mistyped option must not run the
** forum with its defaults, so anything not understood is OPTIONS_BAD,
** after a line on standard error saying what. */
OptionsResult options_parse(int argc, char **argv, ForumOptions *opts);

/* Whether address is a mailbox the forum sends to or from (options.cpp
** says which); sign-up's rule is looser, so a member's address is checked
** again before a message is queued or handed to sendmail. */
bool options_mailbox_ok(const char *address, int len);

void options_print_help();
void options_print_usage(FILE *stream);

/* The stream for failure notices that go to standard output by default:
** under --quiet standard output stays empty, so they go to standard error. */
FILE *options_notice_stream(const ForumOptions *opts);

#endif
