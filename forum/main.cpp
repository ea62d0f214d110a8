/*
** The forum application: the one module that joins the HTTP server,
** SQLite and the template language. It holds, in this order: the run's
** options, the file reader (load_file), accounts (Argon2id hashes in
** Users), the session table, the input validators, the cookie and
** form-field readers, the account and post routes, page rendering with
** the host calls of the templates ($login_user_id, $path, $query, $param,
** $escape, $linkify, $status), the request loop, the command line, opening the database (in
** memory from schema.sql, or a file with --database) and start-up.
**
** Invariants:
** - The options are read from the command line before anything else and
**   do not change afterwards; without options the forum is the in-memory
**   one on port 8080 that writes its console log on standard output.
** - db is opened once at start-up and, once start-up has succeeded, stays
**   open for the life of the process; every statement prepared on it is
**   finalized before the function that prepared it returns. A database
**   file is written only after it has been recognised as empty or as the
**   forum's.
** - Every request gets exactly one finished response before the loop
**   waits again; the server would hand an unfinished one out again.
** - The rendering arena is passed by value, so every page view starts at
**   its beginning and abandons whatever the previous view allocated.
** - Per-request state lives only for its request: the form fields a route
**   decodes go into form_scratch, emptied when each request starts, and
**   the page view record (the request and $param's buffer) is set only
**   while a page is being rendered.
** - Once the command line has been read, every path out of the entry
**   point returns -1 (exit status 255): the process is meant to run until
**   the socket pool fails. A command line that is not understood ends it
**   with status 2, --help with 0.
*/
#include "main.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "moderation.h"
#include "sqlite3utils.h"
#include "src/engine.h"
#include "src/server.h"
#include "tesk/TESK.h"

sqlite3 *db;

/* How this run was started: set from the command line before anything
** else happens and never changed afterwards. The defaults are the forum
** started without options. */
struct ForumOptions {
    const char *database; /* the database file; null: in memory, from schema.sql */
    bool quiet;           /* nothing at all on standard output */
    int port;
};
static ForumOptions options = {nullptr, false, 8080};

/* The stream for failure notices that go to standard output by default:
** under --quiet standard output stays empty, so they go to standard error. */
static FILE *notice_stream()
{
    return options.quiet ? stderr : stdout;
}

/* Reads a whole file into a fresh heap block with a NUL after its bytes.
** A page view reads its files every time, so this takes four system calls
** (open, fstat, read, close) where a stdio stream took seven. A name that
** cannot be opened, or that names a directory, is -1; a file that cannot
** be read past some point holds what was read. */
int load_file(const char *file, char **data, int64_t *size)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || S_ISDIR(st.st_mode) || st.st_size < 0 || st.st_size > 0x7FFFFFFE) {
        close(fd);
        return -1;
    }
    size_t len = (size_t)st.st_size;
    char *buf = (char *)malloc(len + 1);
    if (!buf) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    buf[got] = '\0';
    close(fd);
    *data = buf;
    *size = (int64_t)got;
    return 0;
}

/* ---- Accounts ----------------------------------------------------- */

int create_user(HTTP_String name, HTTP_String email, HTTP_String pass)
{
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, pass.ptr ? pass.ptr : "", (unsigned long long)pass.len,
                          PASSWORD_HASH_PASSES, PASSWORD_HASH_MEMORY) != 0)
        return -500;

    sqlite3_stmt *stmt;
    HTTP_String stored = {hash, (int)strlen(hash)};
    if (sqlite3utils_prepare(db, &stmt,
                             "INSERT INTO Users (username, email, password) VALUES (?, ?, ?)", name,
                             email, stored) != SQLITE_OK)
        return -500;
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        /* A taken name is the visitor's choice, not a failure of ours. */
        bool taken = sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE;
        if (!taken) fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return taken ? -409 : -500;
    }
    sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    if (id < 0 || id > 2147483647) {
        sqlite3_finalize(stmt);
        return -500;
    }
    if (sqlite3_finalize(stmt) != SQLITE_OK) {
        fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
        return -500;
    }
    return (int)id;
}

int user_exists(HTTP_String name, HTTP_String pass)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT id, password FROM Users WHERE username = ?",
                             name) != SQLITE_OK)
        return -500;
    const char *pass_ptr = pass.ptr ? pass.ptr : "";
    for (;;) {
        int code = sqlite3_step(stmt);
        if (code == SQLITE_DONE) break;
        if (code != SQLITE_ROW) {
            sqlite3_finalize(stmt);
            return -500;
        }
        const char *stored = (const char *)sqlite3_column_text(stmt, 1);
        if (!stored ||
            crypto_pwhash_str_verify(stored, pass_ptr, (unsigned long long)pass.len) != 0)
            continue;
        int id = sqlite3_column_int(stmt, 0);
        if (id < 0) {
            sqlite3_finalize(stmt);
            return -500;
        }
        if (sqlite3_finalize(stmt) != SQLITE_OK) return -500;
        return id;
    }
    sqlite3_finalize(stmt);
    return -404;
}

/* ---- Sessions ----------------------------------------------------- */

void session_set_init(SessionSet *set)
{
    set->count = 0;
    set->clock = 0;
}

static int session_index(const SessionSet *set, int sess_id)
{
    for (int i = 0; i < set->count; i++)
        if (set->sessions[i].sess_id == sess_id) return i;
    return -1;
}

/* Called once per request: the one scan also marks the session used. */
int session_set_find(SessionSet *set, int sess_id)
{
    int i = session_index(set, sess_id);
    if (i < 0) return -1;
    set->sessions[i].last_used = ++set->clock;
    return set->sessions[i].user_id;
}

/* The slot for a new session of user_id: the user's least recently used
** session when the user holds SESSIONS_PER_USER, else the table's least
** recently used one when the table is full, else the next free slot. */
static int session_slot(const SessionSet *set, int user_id)
{
    int held = 0, user_lru = -1, lru = -1;
    for (int i = 0; i < set->count; i++) {
        uint64_t used = set->sessions[i].last_used;
        if (set->sessions[i].user_id == user_id) {
            held++;
            if (user_lru < 0 || used < set->sessions[user_lru].last_used) user_lru = i;
        }
        if (lru < 0 || used < set->sessions[lru].last_used) lru = i;
    }
    if (held >= SESSIONS_PER_USER) return user_lru;
    if (set->count == SESSION_LIMIT) return lru;
    return set->count;
}

/* Ids are drawn uniformly from 1 .. 2147483647 by the secure random
** source, so a cookie cannot be guessed from the ones handed out before.
** The id is new among all live sessions, the one about to be ended
** included, so an ended session's cookie never names the new one. */
int session_set_add(SessionSet *set, int user_id)
{
    int sess_id;
    do {
        sess_id = (int)randombytes_uniform(2147483647u) + 1;
    } while (session_index(set, sess_id) >= 0);
    int slot = session_slot(set, user_id);
    if (slot == set->count) set->count++;
    set->sessions[slot] = Session{sess_id, user_id, ++set->clock};
    return sess_id;
}

void session_set_remove(SessionSet *set, int sess_id)
{
    int i = session_index(set, sess_id);
    if (i < 0) return;
    set->count--;
    set->sessions[i] = set->sessions[set->count];
}

int session_set_remove_user(SessionSet *set, int user_id)
{
    int removed = 0;
    for (int i = 0; i < set->count;) {
        if (set->sessions[i].user_id == user_id) {
            set->sessions[i] = set->sessions[--set->count];
            removed++;
        } else {
            i++;
        }
    }
    return removed;
}

/* ---- Validators --------------------------------------------------- */

/* The single place for input rules on names, addresses, passwords and
** posts (the rules are listed in main.h). Above the rules in characters,
** bounds on what pages show, escaped, keep a full page inside the 1 MiB
** rendering arena: the names and titles that every visitor's index and hot
** pages list twenty at a time, and the posts that a thread page shows 21 at
** a time (the thread and 20 replies). Without them one long title or name
** made those pages answer 500 for everyone, and a few long replies did the
** same to someone else's thread after the posts had been acknowledged. The
** bounds count the text as shown, each & < > " ' as its entity. */
enum { NAME_SHOWN_MAX = 256, TITLE_SHOWN_MAX = 1024, CONTENT_SHOWN_MAX = 8192 };

static constexpr const char *html_entity(char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    }
    return nullptr;
}

/* How many bytes each byte takes when shown: its entity's length for the
** five that html_entity replaces, 1 for every other, as one table (every
** name, title and post on a page is measured before it is escaped). */
struct ShownWidths {
    uint8_t of[256];
};

static constexpr ShownWidths make_shown_widths()
{
    ShownWidths t = {};
    for (int c = 0; c < 256; c++) {
        const char *rep = html_entity((char)c);
        int n = 0;
        while (rep && rep[n]) n++;
        t.of[c] = (uint8_t)(rep ? n : 1);
    }
    return t;
}

static constexpr ShownWidths shown_widths = make_shown_widths();

static long shown_length(HTTP_String s)
{
    long n = 0;
    for (int i = 0; i < s.len; i++) n += shown_widths.of[(uint8_t)s.ptr[i]];
    return n;
}

/* The code point of the UTF-8 sequence at s[i] and its length in bytes;
** a length of 0 for a sequence that is not valid UTF-8: a stray
** continuation byte, a sequence cut short, an overlong form, a surrogate,
** or a value beyond U+10FFFF. */
static int utf8_next(HTTP_String s, int i, uint32_t *cp)
{
    unsigned char b = (unsigned char)s.ptr[i];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || b > 0xF4 || len > s.len - i) return 0;
    uint32_t c = b & (0x7F >> len);
    for (int k = 1; k < len; k++) {
        unsigned char cont = (unsigned char)s.ptr[i + k];
        if ((cont & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cont & 0x3F);
    }
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return len;
}

static bool is_control(uint32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}
static bool is_edge_space(uint32_t c)
{
    return c == ' ' || c == '\t' || c == 0xA0;
}
static bool is_line_break(uint32_t c)
{
    return c == '\r' || c == '\n';
}

/* What the rules of one field allow of a text. */
struct TextRule {
    int min_chars, max_chars;
    bool edge_space;  /* white space at the edges */
    bool line_breaks; /* tab, CR and LF, the only controls ever allowed */
};

static bool follows_rule(HTTP_String s, TextRule rule)
{
    int chars = 0;
    uint32_t c = 0, first = 0;
    for (int i = 0; i < s.len; chars++) {
        int n = utf8_next(s, i, &c);
        if (n == 0) return false;
        bool allowed_control = rule.line_breaks && (c == '\t' || is_line_break(c));
        if (is_control(c) && !allowed_control) return false;
        if (i == 0) first = c;
        i += n;
    }
    if (chars < rule.min_chars || chars > rule.max_chars) return false;
    return rule.edge_space || chars == 0 || (!is_edge_space(first) && !is_edge_space(c));
}

/* The text without white space and line breaks at its edges. A trailing
** C2 A0 is always a whole U+00A0: C2 starts a sequence, it never
** continues one. */
static HTTP_String trim_white(HTTP_String s)
{
    auto blank_byte = [](char b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; };
    auto nbsp_at = [&s](int i) {
        return i >= 0 && i + 1 < s.len && s.ptr[i] == '\xC2' && s.ptr[i + 1] == '\xA0';
    };
    for (;;) {
        if (s.len > 0 && blank_byte(s.ptr[0])) s = HTTP_String{s.ptr + 1, s.len - 1};
        else if (nbsp_at(0)) s = HTTP_String{s.ptr + 2, s.len - 2};
        else if (s.len > 0 && blank_byte(s.ptr[s.len - 1])) s.len--;
        else if (nbsp_at(s.len - 2)) s.len -= 2;
        else return s;
    }
}

bool valid_name(HTTP_String str)
{
    return follows_rule(str, TextRule{1, 32, false, false}) && shown_length(str) <= NAME_SHOWN_MAX;
}

/* Shaped like an address, no more: mail to it is never sent, so the rule
** only keeps out what cannot be one. 254 bytes is the longest address a
** mail path (RFC 5321) can carry. */
bool valid_email(HTTP_String str)
{
    if (str.len > 254 || !follows_rule(str, TextRule{1, 254, false, false})) return false;
    int at = -1;
    for (int i = 0; i < str.len; i++) {
        if (str.ptr[i] == ' ' ||
            (i + 1 < str.len && str.ptr[i] == '\xC2' && str.ptr[i + 1] == '\xA0'))
            return false;
        if (str.ptr[i] == '@') {
            if (at >= 0) return false;
            at = i;
        }
    }
    return at > 0 && at < str.len - 1;
}

/* Eight bytes at least, the minimum NIST SP 800-63B sets for passwords a
** person chooses; up to 1024, so long pass phrases fit. */
bool valid_pass(HTTP_String str)
{
    return str.len >= 8 && str.len <= 1024;
}

bool valid_post_title(HTTP_String str)
{
    return follows_rule(str, TextRule{0, 200, true, false}) && shown_length(str) <= TITLE_SHOWN_MAX;
}

bool valid_post_content(HTTP_String str)
{
    /* What trimming removes is white space and line breaks, all allowed. */
    return follows_rule(trim_white(str), TextRule{1, 8192, true, true}) &&
           shown_length(str) <= CONTENT_SHOWN_MAX;
}

/* ---- Links in posts ---------------------------------------------- */

/* Bytes that may stand in a web address found in a post: printable ASCII
** without the blank, the quotes and the angle brackets, so an address
** never reaches into markup around it or out of its attribute. */
static bool url_byte(unsigned char c)
{
    return c > 0x20 && c < 0x7F && c != '<' && c != '>' && c != '"' && c != '\'' && c != '`';
}

static bool is_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* Length of the "http://" or "https://" (any letter case) at text[i], or 0. */
static int scheme_length(HTTP_String text, int i)
{
    static const char http[] = "http";
    int k = 0;
    while (k < 4 && i + k < text.len && (text.ptr[i + k] | 0x20) == http[k]) k++;
    if (k < 4) return 0;
    if (i + k < text.len && (text.ptr[i + k] | 0x20) == 's') k++;
    if (i + k + 3 > text.len || memcmp(text.ptr + i + k, "://", 3) != 0) return 0;
    return k + 3;
}

/* Where the address that starts at text[i] ends: at the first byte that
** cannot stand in one, less the punctuation that closes the sentence
** around it (".,:;!?" and brackets it did not open). 0 when there is no
** address: no scheme, a letter or digit just before it, or no host. */
static int url_end(HTTP_String text, int i)
{
    int host = scheme_length(text, i);
    if (host == 0 || (i > 0 && is_alnum((unsigned char)text.ptr[i - 1]))) return 0;
    host += i;
    int end = host;
    int parens = 0, brackets = 0;
    while (end < text.len && url_byte((unsigned char)text.ptr[end])) {
        char c = text.ptr[end++];
        parens += (c == '(') - (c == ')');
        brackets += (c == '[') - (c == ']');
    }
    while (end > host) {
        char c = text.ptr[end - 1];
        if (c == ')' && parens < 0) parens++;
        else if (c == ']' && brackets < 0) brackets++;
        else if (!strchr(".,:;!?", c)) break;
        end--;
    }
    unsigned char first = (unsigned char)text.ptr[host];
    return end > host && (is_alnum(first) || first == '[') ? end : 0;
}

/* An output buffer that counts what does not fit. */
struct HtmlOut {
    char *ptr;
    long cap;
    long len;
};

static void html_put(HtmlOut *out, const char *s, long n)
{
    if (n == 0) return;
    if (out->len + n <= out->cap) memcpy(out->ptr + out->len, s, (size_t)n);
    else out->cap = out->len; /* nothing after a piece that did not fit */
    out->len += n;
}

/* Puts the bytes with & < > " ' as entities, copying the runs between. */
static void html_put_escaped(HtmlOut *out, const char *s, int n)
{
    int run = 0;
    for (int i = 0; i < n; i++) {
        const char *rep = html_entity(s[i]);
        if (!rep) continue;
        html_put(out, s + run, i - run);
        html_put(out, rep, (long)strlen(rep));
        run = i + 1;
    }
    html_put(out, s + run, n - run);
}

long html_linkify(HTTP_String text, char *ptr, long cap)
{
    static const char open[] = "<a href=\"", mid[] = "\" rel=\"nofollow ugc noopener\">",
                      close[] = "</a>";
    HtmlOut out = {ptr, ptr ? cap : 0, 0};
    int links = 0, plain = 0;
    for (int i = 0; i < text.len && links < LINKIFY_MAX_LINKS; i++) {
        if ((text.ptr[i] | 0x20) != 'h') continue;
        int end = url_end(text, i);
        if (end == 0) continue;
        html_put_escaped(&out, text.ptr + plain, i - plain);
        html_put(&out, open, (long)sizeof open - 1);
        html_put_escaped(&out, text.ptr + i, end - i);
        html_put(&out, mid, (long)sizeof mid - 1);
        html_put_escaped(&out, text.ptr + i, end - i);
        html_put(&out, close, (long)sizeof close - 1);
        links++;
        plain = end;
        i = end - 1;
    }
    html_put_escaped(&out, text.ptr + plain, text.len - plain);
    return out.len;
}

/* ---- Request fields ---------------------------------------------- */

HTTP_String http_getcookie(HTTP_Request *req, HTTP_String name)
{
    for (int h = 0; h < req->num_headers; h++) {
        if (!http_streqcase(req->headers[h].name, HTTP_STR("Cookie"))) continue;
        HTTP_String v = req->headers[h].value;
        int i = 0;
        for (;;) {
            while (i < v.len && v.ptr[i] == ' ') i++;
            int name_start = i;
            while (i < v.len && v.ptr[i] != '=') i++;
            if (i == v.len) break;
            HTTP_String cookie_name = {v.ptr + name_start, i - name_start};
            int value_start = ++i;
            while (i < v.len && v.ptr[i] != ';') i++;
            HTTP_String value = {v.ptr + value_start, i - value_start};
            if (http_streq(cookie_name, name)) return value;
            if (i == v.len) break;
            i++;
        }
    }
    return HTTP_String{nullptr, 0};
}

/* Finds the first field called name in a form-encoded text (a leading '?'
** is skipped); a field without '=' has the empty value. Returns whether
** the field is there at all, which an empty value alone cannot tell. */
static bool find_form_field(HTTP_String body, HTTP_String name, HTTP_String *value)
{
    int i = (body.len > 0 && body.ptr[0] == '?') ? 1 : 0;
    while (i < body.len) {
        int start = i;
        while (i < body.len && body.ptr[i] != '&') i++;
        HTTP_String field = {body.ptr + start, i - start};
        int eq = 0;
        while (eq < field.len && field.ptr[eq] != '=') eq++;
        if (http_streq(HTTP_String{field.ptr, eq}, name)) {
            *value = eq < field.len ? HTTP_String{field.ptr + eq + 1, field.len - eq - 1}
                                    : HTTP_String{nullptr, 0};
            return true;
        }
        i++;
    }
    return false;
}

HTTP_String http_getparam(HTTP_String body, HTTP_String str)
{
    HTTP_String value = {nullptr, 0};
    find_form_field(body, str, &value);
    return value;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int form_decode(HTTP_String src, char *dst, int cap)
{
    int n = 0;
    for (int i = 0; i < src.len; i++) {
        char c = src.ptr[i];
        if (c == '%') {
            if (i + 2 >= src.len) return -1;
            int hi = hex_value(src.ptr[i + 1]), lo = hex_value(src.ptr[i + 2]);
            if (hi < 0 || lo < 0) return -1;
            c = (char)(hi * 16 + lo);
            i += 2;
        } else if (c == '+') {
            c = ' ';
        }
        if (n == cap) return -1;
        dst[n++] = c;
    }
    return n;
}

/* ---- Form fields ------------------------------------------------- */

/* Browsers send form fields percent-encoded with '+' for a space. The
** routes decode each field they read into this scratch area, which is
** reset per request; a body is at most the engine's input limit, and a
** decoded field is never longer than its encoded form, so the fields of
** one request always fit. */
enum { FORM_SCRATCH_SIZE = 1 << 20 };
static char form_scratch[FORM_SCRATCH_SIZE];
static int form_scratch_used;

/* The named field of the body, trimmed, then decoded. Returns false for
** a malformed escape. */
static bool form_field(HTTP_String body, HTTP_String name, bool trim, HTTP_String *out)
{
    HTTP_String raw = http_getparam(body, name);
    if (trim) raw = http_trim(raw);
    char *dst = form_scratch + form_scratch_used;
    int n = form_decode(raw, dst, FORM_SCRATCH_SIZE - form_scratch_used);
    if (n < 0) return false;
    form_scratch_used += n;
    *out = HTTP_String{n ? dst : nullptr, n};
    return true;
}

/* ---- Responses ---------------------------------------------------- */

static void respond_bare(HTTP_ResponseBuilder builder, int status)
{
    http_response_builder_status(builder, status);
    http_response_builder_done(builder);
}

static void respond_redirect(HTTP_ResponseBuilder builder, HTTP_String location_line)
{
    http_response_builder_status(builder, 303);
    http_response_builder_header(builder, location_line);
    http_response_builder_done(builder);
}

/* Opens a session for the user and formats its cookie line into line.
** Returns the session's id, or -1 with no session opened. */
static int open_session(SessionSet *sessions, int user_id, char (&line)[512], int *len)
{
    int sess_id = session_set_add(sessions, user_id);
    if (sess_id < 0) return -1;
    int n = snprintf(line, sizeof line, "Set-Cookie: sess_id=%d; Path=/; HttpOnly", sess_id);
    if (n < 0 || n > 511) {
        session_set_remove(sessions, sess_id);
        return -1;
    }
    *len = n;
    return sess_id;
}

static void respond_logged_in(HTTP_ResponseBuilder builder, HTTP_String cookie_line)
{
    http_response_builder_status(builder, 303);
    http_response_builder_header(builder, cookie_line);
    http_response_builder_header(builder, HTTP_STR("Location: /index"));
    http_response_builder_done(builder);
}

/* ---- Account and post routes ------------------------------------- */

static void route_login(HTTP_Request *req, HTTP_ResponseBuilder builder, SessionSet *sessions,
                        int user_id)
{
    if (req->method != HTTP_METHOD_POST) return respond_bare(builder, 405);
    if (user_id != -1) return respond_redirect(builder, HTTP_STR("Location: /index"));
    HTTP_String name, pass;
    if (!form_field(req->body, HTTP_STR("username"), true, &name) ||
        !form_field(req->body, HTTP_STR("password"), true, &pass))
        return respond_bare(builder, 400);
    /* No name has blanks at its edges, so the ones a phone keyboard adds
    ** (sent encoded, as '+' or %20) are dropped too; a password stays as
    ** typed. */
    name = http_trim(name);
    if (!valid_name(name) || !valid_pass(pass)) return respond_bare(builder, 400);
    int r = user_exists(name, pass);
    if (r < 0) return respond_bare(builder, -r);
    int standing = moderation_standing(r);
    if (standing < 0) return respond_bare(builder, 500);
    if (standing & ACCOUNT_SUSPENDED) return respond_bare(builder, 403);
    char line[512];
    int n;
    if (open_session(sessions, r, line, &n) < 0) return respond_bare(builder, 500);
    respond_logged_in(builder, HTTP_String{line, n});
}

/* Runs one statement without results; says why on standard error when it
** fails. */
static bool run_sql(const char *sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
    return false;
}

/* Commits the open transaction, or rolls it back when commit is false or
** committing fails (a failed COMMIT leaves the transaction open). Returns
** whether it was committed. */
static bool end_transaction(bool commit)
{
    if (commit && run_sql("COMMIT")) return true;
    if (!sqlite3_get_autocommit(db)) run_sql("ROLLBACK");
    return false;
}

/* The account and its first session are made in one transaction, so a
** visitor told that sign-up failed has neither: the session is opened
** before the commit and ended again if the commit fails. */
static void route_signup(HTTP_Request *req, HTTP_ResponseBuilder builder, SessionSet *sessions,
                         int user_id)
{
    if (req->method != HTTP_METHOD_POST) return respond_bare(builder, 405);
    if (user_id != -1) return respond_redirect(builder, HTTP_STR("Location: /index"));
    HTTP_String name, email, pass1, pass2;
    if (!form_field(req->body, HTTP_STR("username"), false, &name) ||
        !form_field(req->body, HTTP_STR("email"), false, &email) ||
        !form_field(req->body, HTTP_STR("password1"), false, &pass1) ||
        !form_field(req->body, HTTP_STR("password2"), false, &pass2))
        return respond_bare(builder, 400);
    if (!valid_name(name) || !valid_email(email) || !valid_pass(pass1))
        return respond_bare(builder, 400);
    if (!http_streq(pass1, pass2)) return respond_bare(builder, 400);
    if (!run_sql("BEGIN")) return respond_bare(builder, 500);
    int r = create_user(name, email, pass1);
    if (r < 0) {
        end_transaction(false);
        return respond_bare(builder, -r);
    }
    char line[512];
    int n;
    int sess_id = open_session(sessions, r, line, &n);
    if (sess_id < 0) {
        end_transaction(false);
        return respond_bare(builder, 500);
    }
    if (!end_transaction(true)) {
        session_set_remove(sessions, sess_id);
        return respond_bare(builder, 500);
    }
    respond_logged_in(builder, HTTP_String{line, n});
}

/* Any method logs out except HEAD, which must change nothing. */
static void route_logout(HTTP_Request *req, HTTP_ResponseBuilder builder, SessionSet *sessions,
                         int sess_id)
{
    if (req->method == HTTP_METHOD_HEAD) return respond_bare(builder, 405);
    if (sess_id != -1) session_set_remove(sessions, sess_id);
    http_response_builder_status(builder, 303);
    http_response_builder_header(builder, HTTP_STR("Set-Cookie: sess_id=; Path=/; HttpOnly"));
    http_response_builder_header(builder, HTTP_STR("Location: /index"));
    http_response_builder_done(builder);
}

/* A positive decimal id of at most 2147483647, digits only; else -1. */
static int parse_id(HTTP_String s)
{
    if (s.len == 0 || s.len > 10) return -1;
    long long v = 0;
    for (int i = 0; i < s.len; i++) {
        if (s.ptr[i] < '0' || s.ptr[i] > '9') return -1;
        v = v * 10 + (s.ptr[i] - '0');
    }
    return (v >= 1 && v <= 2147483647) ? (int)v : -1;
}

/* Steps a prepared insert or lookup to its first result and returns the
** step's result code; any code other than a row or done is reported with
** the database's message on standard error. */
static int step_once(sqlite3_stmt *stmt)
{
    int code = sqlite3_step(stmt);
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(db));
    return code;
}

static bool thread_exists(int thread_id, bool *exists)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT 1 FROM Threads WHERE id = ?", thread_id) !=
        SQLITE_OK)
        return false;
    int code = step_once(stmt);
    sqlite3_finalize(stmt);
    *exists = (code == SQLITE_ROW);
    return code == SQLITE_ROW || code == SQLITE_DONE;
}

/* Stores a new thread (thread_id < 0) or a reply; yields the new row's id
** (the thread's or the reply's). */
static int store_post(int user_id, int thread_id, HTTP_String title, HTTP_String content)
{
    sqlite3_stmt *stmt;
    int code =
        thread_id < 0
            ? sqlite3utils_prepare(db, &stmt,
                                   "INSERT INTO Threads (author, title, content, created)"
                                   " VALUES (?, ?, ?, CAST(strftime('%s', 'now') AS INTEGER))",
                                   user_id, title, content)
            : sqlite3utils_prepare(db, &stmt,
                                   "INSERT INTO Replies (thread, author, content, created)"
                                   " VALUES (?, ?, ?, CAST(strftime('%s', 'now') AS INTEGER))",
                                   thread_id, user_id, content);
    if (code != SQLITE_OK) return -1;
    code = step_once(stmt);
    sqlite3_finalize(stmt);
    if (code != SQLITE_DONE) return -1;
    sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    return (id > 0 && id <= 2147483647) ? (int)id : -1;
}

/* The thread page that shows the reply: its place among the thread's
** replies (deleted ones keep their places), counted in pages. Returns -1
** when the lookup fails. */
static int reply_page(int thread_id, int reply_id)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT count(*) FROM Replies WHERE thread = ? AND id <= ?",
                             thread_id, reply_id) != SQLITE_OK)
        return -1;
    int code = step_once(stmt);
    long long place = code == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    if (place < 1) return -1;
    return (int)((place + MODERATION_REPLIES_PER_PAGE - 1) / MODERATION_REPLIES_PER_PAGE);
}

/* Which change of an existing post or account the form asks for: the
** action, -1 for none (the form posts a new thread or reply), or -2 when
** it names more than one, or one beside a thread to reply to. */
static int requested_change(HTTP_String body)
{
    int found = -1;
    HTTP_String value;
    for (int a = 0; a < MODERATION_ACTION_COUNT; a++) {
        const char *name = moderation_fields[a];
        if (!find_form_field(body, HTTP_String{name, (int)strlen(name)}, &value)) continue;
        if (found != -1) return -2;
        found = a;
    }
    if (found >= 0 && find_form_field(body, HTTP_STR("thread"), &value)) return -2;
    return found;
}

/* An edit, deletion or suspension; title and content are trimmed. An edit
** holds to the rules of a new post (a thread edit needs a title); the
** other actions read neither field. A suspension ends the account's
** sessions at once. */
static void route_post_change(HTTP_Request *req, HTTP_ResponseBuilder builder, SessionSet *sessions,
                              int user_id, ModerationAction action, HTTP_String title,
                              HTTP_String content)
{
    HTTP_String field;
    const char *name = moderation_fields[action];
    if (!form_field(req->body, HTTP_String{name, (int)strlen(name)}, true, &field))
        return respond_bare(builder, 400);
    ModerationChange change = {action, parse_id(field), title, content};
    if (change.target < 0) return respond_bare(builder, 400);
    bool edits_title = action == MODERATION_EDIT_THREAD;
    bool edits_content = edits_title || action == MODERATION_EDIT_REPLY;
    if (edits_title && (title.len == 0 || !valid_post_title(title)))
        return respond_bare(builder, 400);
    if (edits_content && (content.len == 0 || !valid_post_content(content)))
        return respond_bare(builder, 400);

    char line[128] = "Location: ";
    int prefix = (int)strlen(line);
    int status = moderation_apply(user_id, &change, line + prefix, (int)sizeof line - prefix);
    if (status != 303) return respond_bare(builder, status);
    if (action == MODERATION_SUSPEND_USER) session_set_remove_user(sessions, change.target);
    respond_redirect(builder, HTTP_String{line, (int)strlen(line)});
}

static void route_post(HTTP_Request *req, HTTP_ResponseBuilder builder, SessionSet *sessions,
                       int user_id)
{
    if (req->method != HTTP_METHOD_POST) return respond_bare(builder, 405);
    if (user_id == -1) return respond_redirect(builder, HTTP_STR("Location: /login"));
    HTTP_String title, content, thread;
    if (!form_field(req->body, HTTP_STR("title"), true, &title) ||
        !form_field(req->body, HTTP_STR("content"), true, &content) ||
        !form_field(req->body, HTTP_STR("thread"), true, &thread))
        return respond_bare(builder, 400);
    /* Encoded spaces ('+') only become blanks when decoded. */
    title = http_trim(title);
    content = http_trim(content);

    int action = requested_change(req->body);
    if (action == -2) return respond_bare(builder, 400);
    if (action >= 0)
        return route_post_change(req, builder, sessions, user_id, (ModerationAction)action, title,
                                 content);

    if (!valid_post_title(title) || !valid_post_content(content)) return respond_bare(builder, 400);
    int thread_id = -1;
    if (thread.len > 0) {
        if (content.len == 0) return respond_bare(builder, 400);
        thread_id = parse_id(thread);
        bool exists = false;
        if (thread_id > 0 && !thread_exists(thread_id, &exists)) return respond_bare(builder, 500);
        if (!exists) return respond_bare(builder, 404);
    } else if (title.len == 0 || content.len == 0) {
        return respond_bare(builder, 400);
    }
    /* A suspended account posts nothing (its sessions end with the
    ** suspension; this covers a session that outlived its account). */
    int standing = moderation_standing(user_id);
    if (standing == -500) return respond_bare(builder, 500);
    if (standing < 0 || (standing & ACCOUNT_SUSPENDED)) return respond_bare(builder, 403);
    int id = store_post(user_id, thread_id, title, content);
    if (id < 0) return respond_bare(builder, 500);
    char line[96];
    int n;
    if (thread_id < 0) {
        n = snprintf(line, sizeof line, "Location: /thread?id=%d", id);
    } else {
        /* The reply is stored; should its page not be found, the thread's
        ** first page still shows the visitor where they were. */
        int page = reply_page(thread_id, id);
        n = page < 0 ? snprintf(line, sizeof line, "Location: /thread?id=%d", thread_id)
                     : snprintf(line, sizeof line, "Location: /thread?id=%d&page=%d#reply-%d",
                                thread_id, page, id);
    }
    respond_redirect(builder, HTTP_String{line, n});
}

/* ---- Page rendering ----------------------------------------------- */

enum { PATH_MAX_LEN = 1024, MAX_LOADED_FILES = 128, RENDER_ERR_MAX = 512 };

/* What the host calls of a page view need beyond evaluate_template's
** parameters: the request being rendered, whose path $path reads and whose
** query string $param reads; the buffer $param decodes a field into before
** the machine copies it; and the status the page is answered with. A
** decoded field is never longer than the request it came from, and a
** request fits the engine's input queue, so any field fits the buffer.
** The status line goes out with the page's first output, or at its end for
** a page that prints nothing, so $status can set the status until then.
** page_view_begin sets the record when a view starts and page_view_end
** clears it when the view ends; between views request is null and $path
** and $param answer none. */
enum { PAGE_SCRATCH_SIZE = HTTP_ENGINE_QUEUE_LIMIT };
struct PageView {
    HTTP_Request *request;
    int status;
    bool head_sent; /* the status line and Content-Type are in the response */
    char scratch[PAGE_SCRATCH_SIZE];
};
static PageView page_view;

static void page_view_begin(HTTP_Request *req)
{
    assert(!page_view.request);
    page_view.request = req;
}

static void page_view_end()
{
    page_view.request = nullptr;
}

static void respond_500_text(HTTP_ResponseBuilder builder, HTTP_String a, HTTP_String b,
                             HTTP_String c)
{
    http_response_builder_undo(builder);
    http_response_builder_status(builder, 500);
    http_response_builder_body(builder, a);
    http_response_builder_body(builder, b);
    http_response_builder_body(builder, c);
    http_response_builder_done(builder);
}

/* A system call's answer of one value. */
static void answer_none(TESK_State *state)
{
    TESK_pushnone(state);
    TESK_pushint(state, 1);
}

static void answer_str(TESK_State *state, TESK_String str)
{
    TESK_pushstr(state, str);
    TESK_pushint(state, 1);
}

/* Pushes the text with the characters that could open markup or end an
** attribute replaced by entities. The machine copies what is pushed into
** its arena, so a text with nothing to replace is pushed as it is, and an
** escaped copy is built on the stack when it fits, on the heap otherwise. */
static void push_escaped(TESK_State *state, TESK_String text)
{
    size_t len = (size_t)shown_length(HTTP_String{text.ptr, text.len});
    if (len == (size_t)text.len) return answer_str(state, text);
    char small[2048];
    char *out = len <= sizeof small ? small : (char *)malloc(len);
    if (!out || len > 0x7FFFFFFF) {
        if (out != small) free(out);
        return answer_none(state);
    }
    size_t n = 0;
    for (int i = 0; i < text.len; i++) {
        const char *rep = html_entity(text.ptr[i]);
        if (rep) {
            size_t k = strlen(rep);
            memcpy(out + n, rep, k);
            n += k;
        } else {
            out[n++] = text.ptr[i];
        }
    }
    answer_str(state, TESK_String{out, (int)n});
    if (out != small) free(out);
}

static void escape_routine(TESK_State *state)
{
    long long argc = 0;
    TESK_String text;
    long long ival;
    float fval;
    char num[64];
    if (!TESK_popint(state, &argc) || argc < 1) return answer_none(state);
    int off = (int)-argc;
    if (TESK_peekstr(state, off, &text)) {
        push_escaped(state, text);
    } else if (TESK_peekint(state, off, &ival)) {
        int n = snprintf(num, sizeof num, "%lld", ival);
        push_escaped(state, TESK_String{num, n});
    } else if (TESK_peekfloat(state, off, &fval)) {
        int n = snprintf(num, sizeof num, "%f", (double)fval);
        push_escaped(state, TESK_String{num, n});
    } else {
        answer_none(state);
    }
}

/* $linkify(text): the text escaped as $escape does, with its web
** addresses made links. Any other value gives none. The result is built
** in a scratch area that holds every post the validators let through;
** anything longer takes a heap block for the call. */
enum { LINKIFY_SCRATCH_SIZE = 64 * 1024 };
static char linkify_scratch[LINKIFY_SCRATCH_SIZE];

static void linkify_routine(TESK_State *state)
{
    long long argc = 0;
    TESK_String text;
    if (!TESK_popint(state, &argc) || argc < 1 || !TESK_peekstr(state, (int)-argc, &text))
        return answer_none(state);
    HTTP_String in = {text.ptr, text.len};
    long len = html_linkify(in, linkify_scratch, LINKIFY_SCRATCH_SIZE);
    if (len <= LINKIFY_SCRATCH_SIZE)
        return answer_str(state, TESK_String{linkify_scratch, (int)len});
    char *out = len <= 0x7FFFFFFF ? (char *)malloc((size_t)len) : nullptr;
    if (!out) return answer_none(state);
    html_linkify(in, out, len);
    answer_str(state, TESK_String{out, (int)len});
    free(out);
}

/* $status(code): the status the page is answered with, 100 to 599. It
** takes effect until the page's first output; later the status line is
** already in the response and the call changes nothing. Either way the
** call gives no value, so it can stand alone as a statement. */
static void status_routine(TESK_State *state)
{
    long long argc = 0, code = 0;
    if (!TESK_popint(state, &argc) || argc < 1 || !TESK_peekint(state, (int)-argc, &code) ||
        code < 100 || code > 599) {
        fprintf(stderr, "$status wants a status code from 100 to 599\n");
    } else if (page_view.head_sent) {
        fprintf(stderr, "$status(%lld) after the page's first output: it stays %d\n", code,
                page_view.status);
    } else {
        page_view.status = (int)code;
    }
    TESK_pushint(state, 0);
}

/* $param("name"): the named field of the request's query string, decoded. */
static void param_routine(TESK_State *state)
{
    long long argc = 0;
    TESK_String name;
    HTTP_String raw;
    if (!TESK_popint(state, &argc) || argc < 1 || !TESK_peekstr(state, (int)-argc, &name) ||
        !page_view.request ||
        !find_form_field(page_view.request->url.query, HTTP_String{name.ptr, name.len}, &raw))
        return answer_none(state);
    int n = form_decode(raw, page_view.scratch, PAGE_SCRATCH_SIZE);
    if (n < 0) return answer_none(state);
    answer_str(state, TESK_String{page_view.scratch, n});
}

/* Answers a failed query with none, after saying why on standard error. */
static int query_fail(TESK_State *state, sqlite3_stmt *stmt, const char *why)
{
    if (why) fprintf(stderr, "Failed to prepare statement: %s\n", why);
    if (stmt) sqlite3_finalize(stmt);
    answer_none(state);
    return 0;
}

static void push_column(TESK_State *state, sqlite3_stmt *stmt, int col)
{
    switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: TESK_pushint(state, sqlite3_column_int64(stmt, col)); break;
    case SQLITE_FLOAT: TESK_pushfloat(state, (float)sqlite3_column_double(stmt, col)); break;
    case SQLITE_TEXT: {
        const char *text = (const char *)sqlite3_column_text(stmt, col);
        TESK_pushstr(state, TESK_String{text, sqlite3_column_bytes(stmt, col)});
        break;
    }
    case SQLITE_BLOB: {
        const char *blob = (const char *)sqlite3_column_blob(stmt, col);
        TESK_pushstr(state, TESK_String{blob, sqlite3_column_bytes(stmt, col)});
        break;
    }
    default: TESK_pushnone(state); break;
    }
}

int query_routine(TESK_State *state)
{
    long long n = 0;
    TESK_String sql;
    if (!TESK_popint(state, &n) || n < 1)
        return query_fail(state, nullptr, "query without SQL text");
    int argc = (int)n;
    if (!TESK_peekstr(state, -argc, &sql))
        return query_fail(state, nullptr, "query without SQL text");

    sqlite3_stmt *stmt;
    if (sqlite3_prepare_v2(db, sql.ptr, sql.len, &stmt, nullptr) != SQLITE_OK)
        return query_fail(state, nullptr, sqlite3_errmsg(db));
    if (!stmt) return query_fail(state, nullptr, "empty SQL text");
    for (int i = 0; i < argc - 1; i++) {
        int off = i - argc + 1;
        long long ival;
        float fval;
        TESK_String sval;
        int code;
        if (TESK_peeknone(state, off)) {
            code = sqlite3_bind_null(stmt, i + 1);
        } else if (TESK_peekint(state, off, &ival)) {
            code = sqlite3_bind_int64(stmt, i + 1, ival);
        } else if (TESK_peekfloat(state, off, &fval)) {
            code = sqlite3_bind_double(stmt, i + 1, (double)fval);
        } else if (TESK_peekstr(state, off, &sval)) {
            code =
                sqlite3_bind_text(stmt, i + 1, sval.ptr ? sval.ptr : "", sval.len, SQLITE_STATIC);
        } else {
            break; /* arrays, maps and booleans end the binding */
        }
        if (code != SQLITE_OK) return query_fail(state, stmt, sqlite3_errmsg(db));
    }

    if (sqlite3_step(stmt) != SQLITE_ROW) return query_fail(state, stmt, nullptr);
    TESK_pusharray(state, 0);
    int cols = sqlite3_column_count(stmt);
    /* Every row has the same column names: they are looked up and measured
    ** once (each row's map still gets its own copies). */
    enum { NAMES_KEPT = 64 };
    TESK_String names[NAMES_KEPT];
    for (int j = 0; j < cols && j < NAMES_KEPT; j++) {
        const char *name = sqlite3_column_name(stmt, j);
        names[j] = TESK_String{name, (int)strlen(name)};
    }
    do {
        TESK_pushmap(state, cols);
        for (int j = 0; j < cols; j++) {
            push_column(state, stmt, j);
            TESK_String name = names[j < NAMES_KEPT ? j : 0];
            if (j >= NAMES_KEPT) {
                const char *text = sqlite3_column_name(stmt, j);
                name = TESK_String{text, (int)strlen(text)};
            }
            TESK_pushstr(state, name);
            TESK_insert(state);
        }
        TESK_append(state);
    } while (sqlite3_step(stmt) == SQLITE_ROW);
    TESK_pushint(state, 1);
    sqlite3_finalize(stmt);
    return 0;
}

/* Starts the response with the page's status, once. */
static void page_head(HTTP_ResponseBuilder builder)
{
    if (page_view.head_sent) return;
    http_response_builder_status(builder, page_view.status);
    http_response_builder_header(builder, HTTP_STR("Content-Type: text/html"));
    page_view.head_sent = true;
}

int evaluate_template(HTTP_ResponseBuilder builder, TESK_Program program, TESK_Arena arena,
                      char *err, int errmax, int user_id)
{
    if (!options.quiet) {
        fputs("=== PROGRAM ===\n", stdout);
        TESK_dump_program(program);
        fputs("===============\n", stdout);
    }

    TESK_State *state = TESK_State_init(&arena, program, err, errmax);
    if (!state) return -1;
    if (options.quiet) TESK_State_quiet(state, 1);
    else TESK_State_trace(state, 1);
    for (;;) {
        TESK_Result result = TESK_eval(state);
        switch (result.type) {
        case TESK_DONE: TESK_State_free(state); return 0;
        case TESK_ERROR: TESK_State_free(state); return -1;
        case TESK_VAR:
            if (TESK_streq(result.str, "login_user_id", -1) && user_id >= 0) {
                TESK_pushint(state, user_id);
            } else if (TESK_streq(result.str, "path", -1) && page_view.request) {
                HTTP_String path = page_view.request->url.path;
                TESK_pushstr(state, TESK_String{path.ptr, path.len});
            } else {
                /* Unknown variables read as none, keeping operands in step. */
                TESK_pushnone(state);
            }
            break;
        case TESK_CALL:
            if (TESK_streq(result.str, "query", -1)) {
                query_routine(state);
            } else if (TESK_streq(result.str, "param", -1)) {
                param_routine(state);
            } else if (TESK_streq(result.str, "escape", -1)) {
                escape_routine(state);
            } else if (TESK_streq(result.str, "linkify", -1)) {
                linkify_routine(state);
            } else if (TESK_streq(result.str, "status", -1)) {
                status_routine(state);
            } else {
                TESK_pushint(state, 0); /* unknown calls yield no result */
            }
            break;
        case TESK_OUTPUT:
            page_head(builder);
            http_response_builder_body(builder, HTTP_String{result.str.ptr, result.str.len});
            break;
        }
    }
}

void evaluate_template_2(HTTP_ResponseBuilder builder, TESK_Arena arena, char *file, int user_id)
{
    /* The response starts as a 200 page; its head is written with the
    ** first output (page_head), after the page had its say on the status. */
    page_view.status = 200;
    page_view.head_sent = false;

    TESK_Compiler *compiler = TESK_Compiler_init(&arena);
    assert(compiler);
    TESK_Compiler_quiet(compiler, options.quiet);

    char *loaded_files[MAX_LOADED_FILES];
    int num_loaded = 0;
    char path[PATH_MAX_LEN];
    TESK_String wanted = {file, (int)strlen(file)};
    TESK_CompileResult result;
    for (;;) {
        /* A path that does not fit the buffer, and a file too long for the
        ** compiler's string lengths, are answered like a missing file. */
        int64_t len = 0;
        char *contents = nullptr;
        if (wanted.len < PATH_MAX_LEN && num_loaded < MAX_LOADED_FILES) {
            memcpy(path, wanted.ptr, (size_t)wanted.len);
            path[wanted.len] = '\0';
            if (load_file(path, &contents, &len) < 0) {
                contents = nullptr;
            } else if (len > 0x7FFFFFFF) {
                free(contents);
                contents = nullptr;
            }
        }
        if (!contents) {
            for (int i = 0; i < num_loaded; i++) free(loaded_files[i]);
            TESK_Compiler_free(compiler);
            respond_500_text(builder, HTTP_STR("Couldn't find file '"),
                             HTTP_String{wanted.ptr, wanted.len}, HTTP_STR("'"));
            return;
        }
        loaded_files[num_loaded++] = contents;
        /* The compiler keeps the name it is given until the compilation
        ** ends, and path is overwritten by the next include: pass wanted,
        ** which points at the route table's file name or into the arena. */
        result = TESK_compile(compiler, wanted, TESK_String{contents, (int)len});
        if (result.type == TESK_COMPILE_RESULT_FILE) {
            wanted = result.path;
            continue;
        }
        if (result.type == TESK_COMPILE_RESULT_ERROR)
            fprintf(notice_stream(), "Compilation of '%.*s' failed\n", wanted.len, wanted.ptr);
        assert(result.type == TESK_COMPILE_RESULT_DONE || result.type == TESK_COMPILE_RESULT_ERROR);
        break;
    }
    for (int i = 0; i < num_loaded; i++) free(loaded_files[i]);
    TESK_Compiler_free(compiler);

    if (result.type == TESK_COMPILE_RESULT_ERROR) {
        respond_500_text(builder, HTTP_STR("Couldn't compile the template"),
                         HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0});
        return;
    }
    char err[RENDER_ERR_MAX];
    err[0] = '\0';
    int r = evaluate_template(builder, result.program, arena, err, sizeof err, user_id);
    free(result.program.ptr);
    if (r < 0) {
        respond_500_text(builder, HTTP_String{err, (int)strnlen(err, sizeof err)},
                         HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0});
        return;
    }
    page_head(builder);
    http_response_builder_done(builder);
}

/* The page routes: a path, compared byte for byte, names its template
** file; the log-in and sign-up pages are for visitors without a session,
** and a logged-in visitor asking for them is sent to the index. Every
** other path renders the not-found page. The file names are arrays of
** their own because evaluate_template_2 takes the path as a char *. */
struct PageRoute {
    HTTP_String path;
    bool logged_out_only;
    char file[24];
};
static PageRoute page_routes[] = {
    {HTTP_STR("/index"), false, "pages/index.tesk"},
    {HTTP_STR("/hot"), false, "pages/hot.tesk"},
    {HTTP_STR("/login"), true, "pages/login.tesk"},
    {HTTP_STR("/signup"), true, "pages/signup.tesk"},
    {HTTP_STR("/thread"), false, "pages/thread.tesk"},
};
static char notfound_file[] = "pages/notfound.tesk";

static void route_page(HTTP_Request *req, HTTP_ResponseBuilder builder, TESK_Arena arena,
                       int user_id)
{
    char *file = notfound_file;
    for (PageRoute &route : page_routes) {
        if (!http_streq(req->url.path, route.path)) continue;
        if (route.logged_out_only && user_id != -1)
            return respond_redirect(builder, HTTP_STR("Location: /index"));
        file = route.file;
        break;
    }
    page_view_begin(req);
    evaluate_template_2(builder, arena, file, user_id);
    page_view_end();
}

/* ---- Cross-site requests ---------------------------------------- */

/* Whether the request has a header called name; *value is the first one's. */
static bool find_header(HTTP_Request *req, HTTP_String name, HTTP_String *value)
{
    int i = http_find_header(req->headers, req->num_headers, name);
    if (i < 0) return false;
    *value = req->headers[i].value;
    return true;
}

/* host[:port] without a port of 80 or 443, which count as no port. */
static HTTP_String without_default_port(HTTP_String authority)
{
    static const HTTP_String default_ports[] = {HTTP_STR(":80"), HTTP_STR(":443")};
    for (HTTP_String port : default_ports) {
        if (authority.len < port.len) continue;
        HTTP_String tail = {authority.ptr + authority.len - port.len, port.len};
        if (http_streq(tail, port)) return HTTP_String{authority.ptr, authority.len - port.len};
    }
    return authority;
}

/* Whether a browser sent the request on behalf of another site. Browsers
** say where a request comes from in Sec-Fetch-Site ("same-origin" for the
** forum's own pages, "none" for one the visitor typed); older ones only
** send Origin, which names the page's scheme, host and port. A request
** with neither header does not come from another site's page. */
static bool cross_site_request(HTTP_Request *req)
{
    HTTP_String site, origin, host = {nullptr, 0};
    if (find_header(req, HTTP_STR("Sec-Fetch-Site"), &site))
        return !http_streq(site, HTTP_STR("same-origin")) && !http_streq(site, HTTP_STR("none"));
    if (!find_header(req, HTTP_STR("Origin"), &origin)) return false;
    int start = 0;
    while (start + 2 < origin.len && !(origin.ptr[start] == ':' && origin.ptr[start + 1] == '/' &&
                                       origin.ptr[start + 2] == '/'))
        start++;
    if (start + 2 >= origin.len) return true; /* "null", or not scheme://host */
    HTTP_String authority = {origin.ptr + start + 3, origin.len - start - 3};
    find_header(req, HTTP_STR("Host"), &host);
    return !http_streqcase(without_default_port(authority), without_default_port(host));
}

/* The form routes change what the forum holds, so another site's page
** must not reach them through a visitor's browser. A method that a route
** refuses is answered 405 by the route before this matters: log-out takes
** any method but HEAD, the others POST only. */
static bool refused_cross_site(HTTP_Request *req, HTTP_String path)
{
    bool form_method =
        (http_streq(path, HTTP_STR("/api/logout")) && req->method != HTTP_METHOD_HEAD) ||
        (req->method == HTTP_METHOD_POST &&
         (http_streq(path, HTTP_STR("/api/login")) || http_streq(path, HTTP_STR("/api/signup")) ||
          http_streq(path, HTTP_STR("/api/post"))));
    return form_method && cross_site_request(req);
}

/* ---- Request loop ------------------------------------------------- */

/* The session named by the sess_id cookie, read with atoi's rules
** (leading blanks, a sign, digits up to the first other byte); -1 when
** there is none, it is 0, it does not fit an int or the value is longer
** than the 511 bytes the conversion buffer holds. */
static int cookie_session(HTTP_Request *req)
{
    HTTP_String value = http_getcookie(req, HTTP_STR("sess_id"));
    if (value.len == 0 || value.len > 511) return -1;
    char buf[512];
    memcpy(buf, value.ptr, (size_t)value.len);
    buf[value.len] = '\0';
    const char *p = buf;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > 2147483648LL) return -1;
    }
    if (negative) v = -v;
    if (v > 2147483647LL || v < -2147483647LL - 1) return -1;
    return v == 0 ? -1 : (int)v;
}

static void handle_request(HTTP_Request *req, HTTP_ResponseBuilder builder, SessionSet *sessions,
                           TESK_Arena arena)
{
    HTTP_String path = req->url.path;
    if (!options.quiet) {
        fwrite(path.ptr ? path.ptr : "", 1, (size_t)path.len, stdout);
        fputc('\n', stdout);
    }

    /* Refused before the session lookup, which would count its session
    ** as used: a refused request changes nothing. */
    if (refused_cross_site(req, path)) {
        respond_bare(builder, 403);
        fflush(stdout);
        return;
    }

    int sess_id = cookie_session(req);
    int user_id = session_set_find(sessions, sess_id);
    form_scratch_used = 0;

    if (http_streq(path, HTTP_STR("/api/login"))) {
        route_login(req, builder, sessions, user_id);
    } else if (http_streq(path, HTTP_STR("/api/signup"))) {
        route_signup(req, builder, sessions, user_id);
    } else if (http_streq(path, HTTP_STR("/api/logout"))) {
        route_logout(req, builder, sessions, sess_id);
    } else if (http_streq(path, HTTP_STR("/api/post"))) {
        route_post(req, builder, sessions, user_id);
    } else {
        route_page(req, builder, arena, user_id);
    }
    /* One write per request keeps the log current without a flush per line. */
    fflush(stdout);
}

/* ---- Command line ------------------------------------------------- */

static const char usage_line[] = "usage: forum [--database PATH] [--quiet] [--port N] [--help]\n";

static void print_help()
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

enum OptionsResult { OPTIONS_RUN, OPTIONS_HELP, OPTIONS_BAD };

/* Reads the command line into opts. A mistyped option must not run the
** forum with its defaults, so anything not understood is OPTIONS_BAD,
** after a line on standard error saying what. */
static OptionsResult parse_options(int argc, char **argv, ForumOptions *opts)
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

/* ---- Database ----------------------------------------------------- */

/* Without --database: an empty database in memory, filled from
** schema.sql; nothing survives the process. */
static int database_open_memory()
{
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        fprintf(stderr, "Cannot open database: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    char *schema;
    int64_t schema_len;
    if (load_file("schema.sql", &schema, &schema_len) < 0) {
        fprintf(notice_stream(), "Couldn't load schema\n");
        return -1;
    }
    int schema_code = sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
    free(schema);
    if (schema_code != SQLITE_OK) {
        fprintf(stderr, "Cannot run schema: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    return 0;
}

/* With --database PATH the data lives in an SQLite file that outlasts
** the process. A file without tables (new, or empty) gets schema.sql in
** one transaction, together with the forum's mark (application id) and
** the schema version (user version). A file with the mark is used as it
** stands, after the upgrade steps it lacks. Anything else is refused, and
** nothing is written to a file before it has been recognised.
**
** Versions: schema.sql always creates the newest one. A schema change
** edits schema.sql and adds the step upgrades/N.sql, which takes a file
** of version N - 1 to version N; the newest version is the last N of the
** unbroken row of steps from 2 (1 while there is none). Each step runs in
** a transaction of its own with the new version number, so a file is
** always at one version or the next. */
enum { FORUM_APPLICATION_ID = 0x466f7275 /* "Foru" */, DATABASE_BUSY_MS = 5000 };

static void upgrade_step_path(int version, char *buf, size_t cap)
{
    snprintf(buf, cap, "upgrades/%d.sql", version);
}

static int newest_schema_version()
{
    char path[64];
    int version = 1;
    for (;;) {
        upgrade_step_path(version + 1, path, sizeof path);
        if (access(path, F_OK) != 0) return version;
        version++;
    }
}

/* Reports a database that cannot be used, closes it and returns -1. The
** reason of a failed system call (no such directory, a directory) is
** added to SQLite's message, which alone does not tell them apart. */
static int database_fail(const char *path, const char *what)
{
    int sys = sqlite3_system_errno(db);
    if (sys != 0)
        fprintf(stderr, "Cannot open database '%s': %s (%s)\n", path, what, strerror(sys));
    else fprintf(stderr, "Cannot open database '%s': %s\n", path, what);
    sqlite3_close(db);
    db = nullptr;
    return -1;
}

/* The integer in the first column of the first row of sql, for the pragmas
** and counts that tell what a file holds. False when the file cannot be
** read as a database; the database's message says why. */
static bool database_read_int(const char *sql, long long *out)
{
    sqlite3_stmt *stmt;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    int code = sqlite3_step(stmt);
    if (code == SQLITE_ROW) *out = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return code == SQLITE_ROW;
}

/* Write-ahead logging with synchronous=NORMAL: a commit is in the log
** before the statement returns, so whatever a visitor was told succeeded
** survives the process being killed at any moment. */
static int database_configure(const char *path)
{
    sqlite3_stmt *stmt;
    bool wal = false;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr) == SQLITE_OK) {
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const char *mode = (const char *)sqlite3_column_text(stmt, 0);
            wal = mode && strcmp(mode, "wal") == 0;
        }
        sqlite3_finalize(stmt);
    }
    if (!wal) return database_fail(path, "cannot switch to write-ahead logging");
    if (sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        return database_fail(path, sqlite3_errmsg(db));
    return 0;
}

/* Runs sql (a script, up to its first NUL byte) and sets the version, in
** one transaction. On failure the message names what ran (label) and the
** transaction is rolled back. */
static int database_run_versioned(const char *label, const char *sql, const char *mark)
{
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, mark, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fprintf(stderr, "Cannot run %s: %s\n", label, sqlite3_errmsg(db));
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    return 0;
}

static int database_create(const char *path, int version)
{
    char *schema;
    int64_t schema_len;
    if (load_file("schema.sql", &schema, &schema_len) < 0) {
        fprintf(notice_stream(), "Couldn't load schema\n");
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    char mark[128];
    snprintf(mark, sizeof mark, "PRAGMA application_id = %d; PRAGMA user_version = %d;",
             FORUM_APPLICATION_ID, version);
    int r = database_configure(path) < 0 ? -1 : database_run_versioned("schema", schema, mark);
    free(schema);
    return r;
}

static int database_upgrade(int from, int to)
{
    for (int version = from + 1; version <= to; version++) {
        char path[64];
        upgrade_step_path(version, path, sizeof path);
        char *step;
        int64_t step_len;
        if (load_file(path, &step, &step_len) < 0) {
            fprintf(stderr, "Couldn't load %s\n", path);
            sqlite3_close(db);
            db = nullptr;
            return -1;
        }
        char mark[64];
        snprintf(mark, sizeof mark, "PRAGMA user_version = %d;", version);
        int r = database_run_versioned(path, step, mark);
        free(step);
        if (r < 0) return -1;
    }
    return 0;
}

static int database_open_file(const char *path)
{
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        return database_fail(path, sqlite3_errmsg(db));
    if (sqlite3_db_readonly(db, "main") == 1) return database_fail(path, "the file is read-only");
    sqlite3_busy_timeout(db, DATABASE_BUSY_MS);

    long long app_id = 0, version = 0, tables = 0;
    if (!database_read_int("PRAGMA application_id", &app_id) ||
        !database_read_int("PRAGMA user_version", &version) ||
        !database_read_int("SELECT count(*) FROM sqlite_schema", &tables))
        return database_fail(path, sqlite3_errmsg(db));

    int newest = newest_schema_version();
    if (app_id == 0 && version == 0 && tables == 0) return database_create(path, newest);
    if (app_id != FORUM_APPLICATION_ID) {
        fprintf(stderr,
                "Cannot use database '%s': it holds another program's data, not the forum's\n",
                path);
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    if (version < 1 || version > newest) {
        fprintf(stderr,
                "Cannot use database '%s': it holds forum schema version %lld, and this forum "
                "knows versions 1 to %d\n",
                path, version, newest);
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    if (database_configure(path) < 0) return -1;
    return database_upgrade((int)version, newest);
}

/* ---- Start-up ----------------------------------------------------- */

static SessionSet sessions;

/* The rendering arena: every page view starts again at its beginning. */
static char *pool;
static const int pool_cap = 1 << 20;

int forum_main(int argc, char **argv)
{
    switch (parse_options(argc, argv, &options)) {
    case OPTIONS_RUN: break;
    case OPTIONS_HELP: print_help(); return 0;
    case OPTIONS_BAD: fputs(usage_line, stderr); return 2;
    }

    http_global_init();
    /* A page view writes its listing and trace, some 30 KB: with a buffer
    ** that holds a whole view, the flush at the end of each request is its
    ** one write (without a buffer of its own, stdio would write every 4 KB). */
    static char stdout_buffer[1 << 18];
    setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    if (!options.quiet) printf("%s\n", sqlite3_libversion());

    if (sodium_init() < 0) {
        fprintf(stderr, "Cannot initialise the random source and password hashing\n");
        return -1;
    }

    if (sqlite3utils_configure() != SQLITE_OK) {
        fprintf(stderr, "Cannot set up SQLite\n");
        return -1;
    }
    if ((options.database ? database_open_file(options.database) : database_open_memory()) < 0)
        return -1;
    /* Deleted posts are overwritten, not only unlinked, wherever SQLite
    ** frees their bytes, in the database file as well. */
    if (sqlite3_exec(db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fprintf(stderr, "Cannot open database: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }

    HTTP_Server *server = http_server_init(HTTP_STR("127.0.0.1"), options.port);
    if (!server) return -1;
    http_server_set_trace(server, false);

    pool = (char *)malloc(pool_cap);
    if (!pool) return -1;
    TESK_Arena arena = {pool, pool_cap, 0};

    session_set_init(&sessions);
    fflush(stdout);

    for (;;) {
        HTTP_Request *req;
        HTTP_ResponseBuilder builder;
        int r = http_server_wait(server, &req, &builder);
        if (r < 0) return -1;
        if (r == 1) continue;
        handle_request(req, builder, &sessions, arena);
    }
}
