/*
** The command line (see options.h).
*/
#include "forum/options.h"

#include <ctype.h>
#include <getopt.h>
#include <string.h>

// Turns argv into a ForumOptions and prints the usage and help texts. The caller must fill opts
// with options_default first, because options_parse stores only what the command line gives and
// tests opts->mode while reading. Each checked value goes through its parser before it is stored,
// and the rules between options are tested after the last one is read, so their order does not
// matter. After OPTIONS_BAD opts may be partly filled. Strings stay pointers into argv, which must
// therefore outlive the options.
static const char usage_line[] =
    "usage: forum [--database PATH] [--quiet] [--port N] [--cache] [--public-url URL]\n"
    "             [--mail-from ADDRESS] [--help]\n"
    "       forum --database PATH --send-mail --mail-from ADDRESS [--public-url URL]\n"
    "       forum --database PATH --set-password NAME   (the password on standard input)\n";

void options_print_help()
{
    fputs(usage_line, stdout);
    fputs("Serves the forum on 127.0.0.1 from the working directory (schema.sql, pages/).\n"
          "  --database PATH  keep the data in the SQLite file PATH, created when missing;\n"
          "                   without it the data is in memory and ends with the process\n"
          "  --quiet          write nothing on standard output; failures go to standard error\n"
          "  --port N         listen on port N (1 to 65535) instead of 8080\n"
          "  --cache          keep each page's compiled program until one of its files\n"
          "                   changes, and each query's prepared statement\n"
          "  --public-url URL the forum's address as visitors reach it, such as\n"
          "                   https://forum.example.org; links in e-mail and feeds use it,\n"
          "                   and without it password reset by e-mail is off\n"
          "  --mail-from ADDRESS  the From address of the forum's messages (needed by\n"
          "                   --send-mail)\n"
          "  --send-mail      deliver the messages waiting in the database's outbox through\n"
          "                   /usr/sbin/sendmail, then exit: 0 when all went or none\n"
          "                   waited, 1 when some failed (tried again later, with a\n"
          "                   growing delay, unless the address is unusable), 2 for a\n"
          "                   usage error; the links of reset and address confirmation\n"
          "                   messages need --public-url here too\n"
          "  --set-password NAME  read a new password for the account NAME from standard\n"
          "                   input, end its sessions and exit: 0 when set, 2 when not\n"
          "  --help           print this text and exit\n",
          stdout);
}

/* A port number written in decimal digits only, 1 to 65535. */
static bool parse_port(const char *text, int *port)
{
    long v = 0;
    int digits = 0;
    for (const char *p = text; *p; p++) {
        // The limit of five digits keeps v at 99999 or less, so it cannot overflow before the
        // range test. Leading zeros count as digits: "08080" gives 8080, while "008080" is
        // refused.
        if (*p < '0' || *p > '9' || ++digits > 5) return false;
        v = v * 10 + (*p - '0');
    }
    // Empty text leaves digits at 0; "70000" gets through the loop and is refused here.
    if (digits == 0 || v < 1 || v > 65535) return false;
    *port = (int)v;
    return true;
}

/* An absolute http or https address of a host, with an optional port and
** path, and no query, fragment, white space or controls: links are built
** by appending a path to it. A trailing '/' is dropped so that they never
** hold "//". */
static bool parse_public_url(char *text)
{
    const char *rest;
    if (strncmp(text, "https://", 8) == 0) rest = text + 8;
    else if (strncmp(text, "http://", 7) == 0) rest = text + 7;
    else return false;
    // Needs a first host character. This also stops the trimming at the end from eating into the
    // slashes of the scheme.
    if (*rest == '\0' || *rest == '/') return false;
    for (const char *p = rest; *p; p++) {
        unsigned char c = (unsigned char)*p;
        // The unsigned copy makes bytes of 0x80 and above compare as large values, so a host name
        // outside ASCII has to be given in its ASCII form.
        if (c <= ' ' || c >= 0x7F || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' ||
            c == '\\' || c == '@')
            return false;
    }
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == '/') text[--len] = '\0';
    return true;
}

/* A mailbox a message may be sent from or to: local@domain, the local
** part of the characters an unquoted address may hold, the domain of
** letters, digits, '-' and dots between labels. Stricter than the mail
** standards on purpose: the address is handed to sendmail and written
** into headers, so nothing that could start an option, end a header line
** or quote may pass. */
bool options_mailbox_ok(const char *address, int len)
{
    static const char local_extra[] = "!#$%&'*+/=?^_`{|}~.-";
    const char *end = address + len;
    const char *at = (const char *)memchr(address, '@', (size_t)len);
    // Exactly one '@', with something before it; that makes at[-1] readable below. An empty domain
    // passes here and fails in the label loop.
    if (len <= 0 || len > 254 || !at || at == address || memchr(at + 1, '@', end - at - 1))
        return false;
    if (address[0] == '-' || address[0] == '.' || at[-1] == '.') return false;
    for (const char *p = address; p < at; p++) {
        unsigned char c = (unsigned char)*p;
        // strchr also finds the terminating NUL of local_extra, so without the test for '\0' a NUL
        // byte inside the address would count as allowed.
        if (c == '\0' || (!isalnum(c) && !strchr(local_extra, c))) return false;
        if (c == '.' && p[1] == '.') return false;
    }
    const char *label = at + 1;
    // The loop has no end condition because the end closes the last label just as a dot does, and
    // p == end is tested before *p so that nothing past len is read. A domain of one label, as in
    // "root@localhost", passes.
    for (const char *p = at + 1;; p++) {
        if (p == end || *p == '.') {
            long n = p - label;
            // n == 0 comes first, so label[0] and p[-1] are read only for a label that has
            // characters. "a@x..y" fails on the empty label, "a@b-.org" on the hyphen before the
            // dot.
            if (n == 0 || n > 63 || label[0] == '-' || p[-1] == '-') return false;
            if (p == end) return true;
            label = p + 1;
        } else if (!isalnum((unsigned char)*p) && *p != '-') {
            return false;
        }
    }
}

OptionsResult options_parse(int argc, char **argv, ForumOptions *opts)
{
    // getopt_long returns these values; they must differ from its -1 for the end and '?' for an
    // error.
    enum {
        OPT_DATABASE = 1,
        OPT_QUIET,
        OPT_PORT,
        OPT_HELP,
        OPT_CACHE,
        OPT_PUBLIC_URL,
        OPT_MAIL_FROM,
        OPT_SEND_MAIL,
        OPT_SET_PASSWORD
    };
    // getopt_long also accepts unambiguous abbreviations, so a new name can make a shorter form
    // that worked before ambiguous. The entry of nulls ends the table and must stay last.
    static const option longopts[] = {
        {"database", required_argument, nullptr, OPT_DATABASE},
        {"quiet", no_argument, nullptr, OPT_QUIET},
        {"port", required_argument, nullptr, OPT_PORT},
        {"help", no_argument, nullptr, OPT_HELP},
        {"cache", no_argument, nullptr, OPT_CACHE},
        {"public-url", required_argument, nullptr, OPT_PUBLIC_URL},
        {"mail-from", required_argument, nullptr, OPT_MAIL_FROM},
        {"send-mail", no_argument, nullptr, OPT_SEND_MAIL},
        {"set-password", required_argument, nullptr, OPT_SET_PASSWORD},
        {nullptr, 0, nullptr, 0},
    };
    // Only remembered, so that a bad option after --help is still reported.
    bool help = false;
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
        case OPT_DATABASE:
            // SQLite takes an empty name as a temporary database, deleted when it is closed.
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
        case OPT_CACHE: opts->cache = true; break;
        case OPT_PUBLIC_URL:
            if (!parse_public_url(optarg)) {
                fprintf(stderr,
                        "forum: --public-url needs an http or https address such as "
                        "https://forum.example.org, not '%s'\n",
                        optarg);
                return OPTIONS_BAD;
            }
            opts->public_url = optarg;
            break;
        case OPT_MAIL_FROM:
            if (!options_mailbox_ok(optarg, (int)strlen(optarg))) {
                fprintf(stderr, "forum: --mail-from needs an address such as forum@example.org\n");
                return OPTIONS_BAD;
            }
            opts->mail_from = optarg;
            break;
        case OPT_SEND_MAIL:
        case OPT_SET_PASSWORD:
            // Also refuses the same errand given twice, whereas a repeated --port or --database
            // simply replaces the earlier value.
            if (opts->mode != MODE_SERVE) {
                fputs("forum: --send-mail and --set-password are one errand each\n", stderr);
                return OPTIONS_BAD;
            }
            opts->mode = c == OPT_SEND_MAIL ? MODE_SEND_MAIL : MODE_SET_PASSWORD;
            if (c == OPT_SET_PASSWORD) opts->set_password_name = optarg;
            break;
        default: return OPTIONS_BAD; /* getopt_long has said what is wrong */
        }
    }
    // Catches stray words, including those after "--".
    if (optind < argc) {
        fprintf(stderr, "forum: unexpected argument '%s'\n", argv[optind]);
        return OPTIONS_BAD;
    }
    // Comes before the checks on missing options, so "--send-mail --help" prints the help.
    if (help) return OPTIONS_HELP;
    // Without a file the database would be a new one in memory, with no stored accounts or
    // messages to work on.
    if (opts->mode != MODE_SERVE && !opts->database) {
        fputs("forum: --send-mail and --set-password work on a --database file\n", stderr);
        return OPTIONS_BAD;
    }
    /* A message without a From is refused by most relays, and one made up
    ** from the host name may not be the operator's to send from. */
    if (opts->mode == MODE_SEND_MAIL && !opts->mail_from) {
        fputs("forum: --send-mail needs --mail-from ADDRESS\n", stderr);
        return OPTIONS_BAD;
    }
    return OPTIONS_RUN;
}

void options_print_usage(FILE *stream)
{
    fputs(usage_line, stream);
}

ForumOptions options_default()
{
    // The values are matched to the fields by position, so a field added to ForumOptions needs its
    // default at the same place here.
    return ForumOptions{nullptr, false,   FORUM_DEFAULT_PORT, false,
                        nullptr, nullptr, MODE_SERVE,         nullptr};
}

FILE *options_notice_stream(const ForumOptions *opts)
{
    return opts->quiet ? stderr : stdout;
}
