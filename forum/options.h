/*
** How this run was started: the command line, read with getopt_long
** before anything else happens and never changed afterwards. The defaults
** are the forum started without options: in memory, on port 8080, with
** its console log on standard output.
**
** Each option is one row of options_table, the one list of them: getopt_long's
** entries, the usage and --help are made from it, and the README's table of
** options is checked against it (tests/forum_options_test.cpp).
*/
#ifndef FORUM_OPTIONS_H
#define FORUM_OPTIONS_H

#include <stddef.h>
#include <stdio.h>

/* What the process does: serve the forum (the default), or one of the
** operator's errands on a database file, after which it exits. */
enum ForumMode { MODE_SERVE, MODE_SEND_MAIL, MODE_SET_PASSWORD };

/* Each field's default is the forum started without that option. */
struct ForumOptions {
    const char *database = nullptr; /* the database file; null: in memory, from schema.sql */
    bool quiet = false;             /* nothing at all on standard output */
    int port = 8080;                /* on 127.0.0.1 */
    bool cache = false;             /* keep compiled pages and prepared statements */
    /* "https://forum.example.org", no trailing '/'; null: unknown */
    const char *public_url = nullptr;
    const char *mail_from = nullptr; /* the From of the forum's messages; null: none given */
    ForumMode mode = MODE_SERVE;
    const char *set_password_name = nullptr; /* MODE_SET_PASSWORD: the account */
    bool help = false;                       /* print the help instead of running */
};

/* One option of the command line, the one place that says it: getopt_long's
** entry, its part of the usage and of --help, and how its argument is read
** into its field of ForumOptions. */
struct OptionRow {
    const char *name;     /* without the leading "--" */
    const char *argument; /* the argument's name in the usage and --help; null: it takes none */
    const char *help;     /* its lines in --help, '\n' between them */
    /* Reads the option into opts (arg is null when it takes none); false,
    ** after a line on standard error, for a value it does not take. */
    bool (*parse)(const OptionRow *row, char *arg, ForumOptions *opts);
    size_t field; /* offsetof the ForumOptions field it sets */
    /* For an errand: the rest of its usage line; null: an option of serving. */
    const char *errand_usage;
};

/* Every option, in the order of --help. */
extern const OptionRow options_table[];
extern const int options_count;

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
