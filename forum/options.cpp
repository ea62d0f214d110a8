/*
** The command line (see options.h).
*/
#include "forum/options.h"

#include <getopt.h>

static const char usage_line[] = "usage: forum [--database PATH] [--quiet] [--port N] [--help]\n";

void options_print_help()
{
    fputs(usage_line, stdout);
    fputs("Serves the forum on 127.0.0.1 from the working directory (schema.sql, pages/).\n"
          "  --database PATH  keep the data in the SQLite file PATH, created when missing;\n"
          "                   without it the data is in memory and ends with the process\n"
          "  --quiet          write nothing on standard output; failures go to standard error\n"
          "  --port N         listen on port N (1 to 65535) instead of 8080\n"
          "  --help           print this text and exit\n",
          stdout);
}

/* A port number written in decimal digits only, 1 to 65535. */
static bool parse_port(const char *text, int *port)
{
    long v = 0;
    int digits = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9' || ++digits > 5) return false;
        v = v * 10 + (*p - '0');
    }
    if (digits == 0 || v < 1 || v > 65535) return false;
    *port = (int)v;
    return true;
}

OptionsResult options_parse(int argc, char **argv, ForumOptions *opts)
{
    enum { OPT_DATABASE = 1, OPT_QUIET, OPT_PORT, OPT_HELP };
    static const option longopts[] = {
        {"database", required_argument, nullptr, OPT_DATABASE},
        {"quiet", no_argument, nullptr, OPT_QUIET},
        {"port", required_argument, nullptr, OPT_PORT},
        {"help", no_argument, nullptr, OPT_HELP},
        {nullptr, 0, nullptr, 0},
    };
    bool help = false;
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
        case OPT_DATABASE:
            if (optarg[0] == '\0') {
                fputs("forum: --database needs a file path\n", stderr);
                return OPTIONS_BAD;
            }
            opts->database = optarg;
            break;
        case OPT_QUIET: opts->quiet = true; break;
        case OPT_PORT:
            if (!parse_port(optarg, &opts->port)) {
                fprintf(stderr, "forum: --port needs a number from 1 to 65535, not '%s'\n", optarg);
                return OPTIONS_BAD;
            }
            break;
        case OPT_HELP: help = true; break;
        default: return OPTIONS_BAD; /* getopt_long has said what is wrong */
        }
    }
    if (optind < argc) {
        fprintf(stderr, "forum: unexpected argument '%s'\n", argv[optind]);
        return OPTIONS_BAD;
    }
    return help ? OPTIONS_HELP : OPTIONS_RUN;
}

void options_print_usage(FILE *stream)
{
    fputs(usage_line, stream);
}

ForumOptions options_default()
{
    return ForumOptions{nullptr, false, FORUM_DEFAULT_PORT};
}

FILE *options_notice_stream(const ForumOptions *opts)
{
    return opts->quiet ? stderr : stdout;
}
