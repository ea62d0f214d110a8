/*
** How this run was started: the command line, read with getopt_long
** before anything else happens and never changed afterwards. The defaults
** are the forum started without options: in memory, on port 8080, with
** its console log on standard output.
*/
#ifndef FORUM_OPTIONS_H
#define FORUM_OPTIONS_H

#include <stdio.h>

struct ForumOptions {
    const char *database; /* the database file; null: in memory, from schema.sql */
    bool quiet;           /* nothing at all on standard output */
    int port;
};

enum { FORUM_DEFAULT_PORT = 8080 };

enum OptionsResult { OPTIONS_RUN, OPTIONS_HELP, OPTIONS_BAD };

/* The defaults, for a run without options. */
ForumOptions options_default();

/* Reads the command line into opts. A mistyped option must not run the
** forum with its defaults, so anything not understood is OPTIONS_BAD,
** after a line on standard error saying what. */
OptionsResult options_parse(int argc, char **argv, ForumOptions *opts);

void options_print_help();
void options_print_usage(FILE *stream);

/* The stream for failure notices that go to standard output by default:
** under --quiet standard output stays empty, so they go to standard error. */
FILE *options_notice_stream(const ForumOptions *opts);

#endif
