/*
** The command line (see options.h).
*/
#include "forum/options.h"

#include <ctype.h>
#include <getopt.h>
#include <string.h>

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

/* The field of opts that row sets, as the type its parse function gives it. */
template <typename T> static T *field_of(const OptionRow *row, ForumOptions *opts)
{
    return (T *)((char *)opts + row->field);
}

static bool parse_flag(const OptionRow *row, char *, ForumOptions *opts)
{
    *field_of<bool>(row, opts) = true;
    return true;
}

static bool parse_path(const OptionRow *row, char *arg, ForumOptions *opts)
{
    if (arg[0] == '\0') {
        fprintf(stderr, "forum: --%s needs a file path\n", row->name);
        return false;
    }
    *field_of<const char *>(row, opts) = arg;
    return true;
}

static bool parse_port_option(const OptionRow *row, char *arg, ForumOptions *opts)
{
    if (parse_port(arg, field_of<int>(row, opts))) return true;
    fprintf(stderr, "forum: --%s needs a number from 1 to 65535, not '%s'\n", row->name, arg);
    return false;
}

static bool parse_url_option(const OptionRow *row, char *arg, ForumOptions *opts)
{
    if (!parse_public_url(arg)) {
        fprintf(stderr,
                "forum: --%s needs an http or https address such as "
                "https://forum.example.org, not '%s'\n",
                row->name, arg);
        return false;
    }
    *field_of<const char *>(row, opts) = arg;
    return true;
}

static bool parse_mailbox(const OptionRow *row, char *arg, ForumOptions *opts)
{
    if (!options_mailbox_ok(arg, (int)strlen(arg))) {
        fprintf(stderr, "forum: --%s needs an address such as forum@example.org\n", row->name);
        return false;
    }
    *field_of<const char *>(row, opts) = arg;
    return true;
}

/* The errands are one a run: the process does one thing and exits. */
static bool no_errand_yet(const ForumOptions *opts)
{
    if (opts->mode == MODE_SERVE) return true;
    fputs("forum: --send-mail and --set-password are one errand each\n", stderr);
    return false;
}

static bool parse_send_mail(const OptionRow *row, char *, ForumOptions *opts)
{
    if (!no_errand_yet(opts)) return false;
    *field_of<ForumMode>(row, opts) = MODE_SEND_MAIL;
    return true;
}

static bool parse_set_password(const OptionRow *row, char *arg, ForumOptions *opts)
{
    if (!no_errand_yet(opts)) return false;
    opts->mode = MODE_SET_PASSWORD;
    *field_of<const char *>(row, opts) = arg;
    return true;
}

const OptionRow options_table[] = {
    {"database", "PATH",
     "keep the data in the SQLite file PATH, created when missing;\n"
     "without it the data is in memory and ends with the process",
     parse_path, offsetof(ForumOptions, database), nullptr},
    {"quiet", nullptr, "write nothing on standard output; failures go to standard error",
     parse_flag, offsetof(ForumOptions, quiet), nullptr},
    {"port", "N", "listen on port N (1 to 65535) instead of 8080", parse_port_option,
     offsetof(ForumOptions, port), nullptr},
    {"cache", nullptr,
     "keep each page's compiled program until one of its files\n"
     "changes, and each query's prepared statement",
     parse_flag, offsetof(ForumOptions, cache), nullptr},
    {"public-url", "URL",
     "the forum's address as visitors reach it, such as\n"
     "https://forum.example.org; links in e-mail and feeds use it,\n"
     "and without it password reset by e-mail is off",
     parse_url_option, offsetof(ForumOptions, public_url), nullptr},
    {"mail-from", "ADDRESS",
     "the From address of the forum's messages (needed by\n"
     "--send-mail)",
     parse_mailbox, offsetof(ForumOptions, mail_from), nullptr},
    {"send-mail", nullptr,
     "deliver the messages waiting in the database's outbox through\n"
     "/usr/sbin/sendmail, then exit: 0 when all went or none\n"
     "waited, 1 when some failed (tried again later, with a\n"
     "growing delay, unless the address is unusable), 2 for a\n"
     "usage error; the links of reset and address confirmation\n"
     "messages need --public-url here too",
     parse_send_mail, offsetof(ForumOptions, mode), " --mail-from ADDRESS [--public-url URL]"},
    {"set-password", "NAME",
     "read a new password for the account NAME from standard\n"
     "input, end its sessions and exit: 0 when set, 2 when not",
     parse_set_password, offsetof(ForumOptions, set_password_name),
     "   (the password on standard input)"},
    {"help", nullptr, "print this text and exit", parse_flag, offsetof(ForumOptions, help),
     nullptr},
};

enum { OPTION_ROWS = sizeof options_table / sizeof options_table[0] };
const int options_count = OPTION_ROWS;

/* getopt_long's value for row i of the table, above any character it
** returns itself. Each row needs a value of its own: getopt_long takes two
** entries alike in value for one option, and would then read an
** abbreviation such as --p as the first instead of saying it is ambiguous. */
enum { OPTION_VALUE_BASE = 256 };

OptionsResult options_parse(int argc, char **argv, ForumOptions *opts)
{
    option longopts[OPTION_ROWS + 1] = {};
    for (int i = 0; i < OPTION_ROWS; i++) {
        const OptionRow *row = &options_table[i];
        longopts[i] = {row->name, row->argument ? required_argument : no_argument, nullptr,
                       OPTION_VALUE_BASE + i};
    }
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        int index = c - OPTION_VALUE_BASE;
        if (index < 0 || index >= OPTION_ROWS) return OPTIONS_BAD; /* getopt_long said what */
        const OptionRow *row = &options_table[index];
        if (!row->parse(row, optarg, opts)) return OPTIONS_BAD;
    }
    if (optind < argc) {
        fprintf(stderr, "forum: unexpected argument '%s'\n", argv[optind]);
        return OPTIONS_BAD;
    }
    if (opts->help) return OPTIONS_HELP;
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

/* The usage's lines hold at most USAGE_WIDTH columns; --help's texts
** start at HELP_COLUMN, or two spaces after an option that reaches it. */
enum { USAGE_WIDTH = 80, HELP_COLUMN = 19 };

static const char *argument_gap(const OptionRow *row)
{
    return row->argument ? " " : "";
}

static const char *argument_of(const OptionRow *row)
{
    return row->argument ? row->argument : "";
}

/* The options of serving on the first line as "[--name ARG]", wrapped
** under the first of them; then a line per errand, which works on a file. */
void options_print_usage(FILE *stream)
{
    static const char head[] = "usage: forum";
    const int indent = (int)strlen(head);
    int column = fprintf(stream, "%s", head);
    for (int i = 0; i < options_count; i++) {
        const OptionRow *row = &options_table[i];
        if (row->errand_usage) continue;
        int width =
            snprintf(nullptr, 0, " [--%s%s%s]", row->name, argument_gap(row), argument_of(row));
        if (column + width > USAGE_WIDTH) {
            fprintf(stream, "\n%*s", indent, "");
            column = indent;
        }
        column += fprintf(stream, " [--%s%s%s]", row->name, argument_gap(row), argument_of(row));
    }
    fputc('\n', stream);
    for (int i = 0; i < options_count; i++) {
        const OptionRow *row = &options_table[i];
        if (!row->errand_usage) continue;
        fprintf(stream, "%*s --database PATH --%s%s%s%s\n", indent, "forum", row->name,
                argument_gap(row), argument_of(row), row->errand_usage);
    }
}

/* The usage, a line on what the program does, then each option with its
** text, whose later lines are indented to HELP_COLUMN. */
void options_print_help()
{
    options_print_usage(stdout);
    fputs("Serves the forum on 127.0.0.1 from the working directory (schema.sql, pages/).\n",
          stdout);
    for (int i = 0; i < options_count; i++) {
        const OptionRow *row = &options_table[i];
        int width = printf("  --%s%s%s", row->name, argument_gap(row), argument_of(row));
        printf("%*s", width < HELP_COLUMN ? HELP_COLUMN - width : 2, "");
        for (const char *line = row->help;;) {
            const char *end = strchr(line, '\n');
            if (!end) {
                printf("%s\n", line);
                break;
            }
            printf("%.*s\n%*s", (int)(end - line), line, HELP_COLUMN, "");
            line = end + 1;
        }
    }
}

ForumOptions options_default()
{
    return ForumOptions{};
}

FILE *options_notice_stream(const ForumOptions *opts)
{
    return opts->quiet ? stderr : stdout;
}
