/*
** Feed ids, links, XML text and conditional requests (see feeds.h).
*/
#include "forum/feeds.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "forum/database.h"
#include "forum/fields.h"

/* ---- Identity ------------------------------------------------------ */

/* FNV-1a: a stable short hash of the public address for the ETag. */
static unsigned feeds_hash(const char *text)
{
    // Unsigned arithmetic wraps modulo 2^32, which the hash relies on. An empty text gives the
    // starting value unchanged.
    unsigned h = 2166136261u;
    // Bytes are read as unsigned char, so one above 0x7F is not sign-extended into the upper bits
    // and the hash is the same on every platform.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) h = (h ^ *p) * 16777619u;
    return h;
}

/* A host that is a domain name, not an IP address: it holds a letter. */
static bool feeds_named_host(const char *host, int len)
{
    // The bracket test is needed for IPv6 literals: the caller cuts "[fe80::1]" at its first colon
    // to "[fe80", whose hex letters would pass for a name below.
    if (len == 0 || host[0] == '[') return false;
    for (int i = 0; i < len; i++)
        if ((host[i] >= 'a' && host[i] <= 'z') || (host[i] >= 'A' && host[i] <= 'Z')) return true;
    return false;
}

/* "tag:HOST,DATE:" and the address's path without its first '/', then
** '/', when the host is a name; "" otherwise. */
static void feeds_make_tag(FeedIdentity *identity, const char *url, const char *born)
{
    // Emptied first, so each early return leaves no tag, which feed_id_sql reads as the order to
    // build urn:uuid ids instead.
    identity->tag[0] = '\0';
    const char *host = strstr(url, "://");
    if (!host) return;
    host += 3;
    // The host ends at a port or at the path, so a port never enters the tag.
    int host_len = (int)strcspn(host, ":/");
    if (!feeds_named_host(host, host_len)) return;
    const char *path = strchr(host, '/');
    char lower[256];
    if (host_len >= (int)sizeof lower) return;
    // Host names are the same in either case; lowering the letters keeps the ids equal when the
    // address is given with other capitals.
    for (int i = 0; i < host_len; i++)
        lower[i] = host[i] >= 'A' && host[i] <= 'Z' ? (char)(host[i] - 'A' + 'a') : host[i];
    lower[host_len] = '\0';
    int n =
        path ? snprintf(identity->tag, sizeof identity->tag, "tag:%s,%s:%s/", lower, born, path + 1)
             : snprintf(identity->tag, sizeof identity->tag, "tag:%s,%s:", lower, born);
    // A tag cut short is dropped whole, because its missing end could make ids malformed or alike.
    if (n < 0 || n >= (int)sizeof identity->tag) identity->tag[0] = '\0';
}

/* The public address with '&' as "&amp;" (it holds no '"' or '<'). */
static void feeds_make_base(FeedIdentity *identity, const char *url)
{
    size_t n = 0;
    for (const char *p = url; *p; p++) {
        const char *piece = *p == '&' ? "&amp;" : nullptr;
        size_t len = piece ? 5 : 1;
        // The >= keeps one byte for the terminator. An address that does not fit leaves an empty
        // base rather than a cut one, which would make wrong links.
        if (n + len >= sizeof identity->base) {
            identity->base[0] = '\0';
            return;
        }
        memcpy(identity->base + n, piece ? piece : p, len);
        n += len;
    }
    identity->base[n] = '\0';
}

// Needs db open. Returns 0 with the identity filled, or -1 after reporting why. Without a public
// address the tag and base stay empty and the hash 0, so ids take the urn:uuid form and links are
// the bare path.
int feeds_open(FeedIdentity *identity, const char *public_url)
{
    *identity = FeedIdentity{};
    // A failed prepare leaves this null, so the second prepare overwrites nothing that needs
    // finalizing, and finalizing it on the error path does nothing.
    sqlite3_stmt *stmt = nullptr;
    int code =
        sqlite3_prepare_v2(db, "SELECT uuid, born FROM FeedIdentity LIMIT 1", -1, &stmt, nullptr);
    /* A file of a version before the feeds (run without the steps that
    ** follow, as the upgrade tests do) has no identity: it gets one for
    ** the life of the process. */
    if (code != SQLITE_OK)
        code = sqlite3_prepare_v2(db, "SELECT lower(hex(randomblob(16))), date('now')", -1, &stmt,
                                  nullptr);
    if (code == SQLITE_OK) code = database_step(stmt);
    const char *uuid = code == SQLITE_ROW ? (const char *)sqlite3_column_text(stmt, 0) : nullptr;
    const char *born = code == SQLITE_ROW ? (const char *)sqlite3_column_text(stmt, 1) : nullptr;
    // The exact lengths matter: 33 bytes are copied below, and feed_id_sql reads digits at fixed
    // offsets. A null column is caught before strlen sees it.
    if (!uuid || !born || strlen(uuid) != 32 || strlen(born) != 10) {
        fprintf(stderr, "Cannot read the forum's feed identity: %s\n",
                code == SQLITE_ROW || code == SQLITE_DONE ? "no row of FeedIdentity"
                                                          : sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return -1;
    }
    // The 33rd byte is the terminator. Both texts belong to the statement, so it is finalized only
    // after uuid is copied and born has gone into the tag.
    memcpy(identity->uuid, uuid, 33);
    if (public_url) {
        feeds_make_tag(identity, public_url, born);
        feeds_make_base(identity, public_url);
        identity->address_hash = feeds_hash(public_url);
    }
    sqlite3_finalize(stmt);
    return 0;
}

/* ---- SQL functions ------------------------------------------------- */

static const char *const feed_kinds[] = {"feed", "thread-feed", "thread", "reply"};
// Parallel to feed_kinds, and the same index picks the variant digit in feed_id_sql. Changing the
// order or a name changes ids already given out, and feed readers would take old entries for new.
static const char *const feed_names[] = {"feed", "feed-thread-", "thread-", "reply-"};

// Implements feed_id(kind, number). An unknown or null kind, or a number out of range, gives SQL
// NULL.
static void feed_id_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    const FeedIdentity *identity = (const FeedIdentity *)sqlite3_user_data(ctx);
    const char *kind_text = (const char *)sqlite3_value_text(argv[0]);
    long long number = sqlite3_value_int64(argv[1]);
    int kind = -1;
    for (int k = 0; kind_text && k < 4; k++)
        if (strcmp(kind_text, feed_kinds[k]) == 0) kind = k;
    // The limit is 48 bits, the 12 hex digits of the last UUID group. It holds for the tag form
    // too, so both forms accept the same numbers.
    if (kind < 0 || number < 0 || number > 0xFFFFFFFFFFFFll) return sqlite3_result_null(ctx);
    char id[FEEDS_PREFIX_MAX + 64];
    int n;
    // In tag form the whole forum's feed has one id, and its number is left out.
    if (identity->tag[0] && kind == 0) {
        n = snprintf(id, sizeof id, "%sfeed", identity->tag);
    } else if (identity->tag[0]) {
        n = snprintf(id, sizeof id, "%s%s%lld", identity->tag, feed_names[kind], number);
    } else {
        /* 8-4-4-4-12 hex digits: the version digit 8, the variant digit
        ** 8 to b telling the kinds apart, the number in the last 48 bits. */
        const char *u = identity->uuid;
        // With uuid 0123456789abcdef0123456789abcdef, thread 42 becomes
        // urn:uuid:01234567-89ab-8cde-af01-00000000002a: "a" is the third variant digit, for kind
        // 2, and 2a is 42 in hex.
        n = snprintf(id, sizeof id, "urn:uuid:%.8s-%.4s-8%.3s-%c%.3s-%012llx", u, u + 8, u + 12,
                     "89ab"[kind], u + 15, number);
    }
    // The id is on the stack, so SQLite must take its own copy.
    sqlite3_result_text(ctx, id, n, SQLITE_TRANSIENT);
}

static void feed_link_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    const FeedIdentity *identity = (const FeedIdentity *)sqlite3_user_data(ctx);
    const char *path = (const char *)sqlite3_value_text(argv[0]);
    if (!path) return sqlite3_result_null(ctx);
    // Asked for after sqlite3_value_text, so that it counts the bytes of the UTF-8 form just
    // fetched.
    int path_len = sqlite3_value_bytes(argv[0]);
    size_t base_len = strlen(identity->base);
    // Six is the longest replacement, "&quot;", so the loop needs no bounds check. The extra byte
    // keeps the size above 0 when base and path are both empty, as sqlite3_malloc64(0) returns
    // null and would look like lack of memory.
    size_t cap = base_len + 6 * (size_t)path_len + 1;
    char *out = (char *)sqlite3_malloc64(cap);
    if (!out) return sqlite3_result_error_nomem(ctx);
    // The base was escaped by feeds_make_base; only the path goes through the loop, or its "&amp;"
    // would be escaped twice.
    memcpy(out, identity->base, base_len);
    size_t n = base_len;
    for (int i = 0; i < path_len; i++) {
        const char *entity = path[i] == '&'   ? "&amp;"
                             : path[i] == '<' ? "&lt;"
                             : path[i] == '"' ? "&quot;"
                                              : nullptr;
        if (!entity) {
            out[n++] = path[i];
            continue;
        }
        size_t len = strlen(entity);
        memcpy(out + n, entity, len);
        n += len;
    }
    // SQLite takes over the buffer and frees it. The length is passed because no terminator was
    // written.
    sqlite3_result_text(ctx, out, (int)n, sqlite3_free);
}

/* The length of the UTF-8 character at s (n bytes left) when XML 1.0
** allows it; minus its length when it is a character XML does not allow;
** 0 when the bytes are no character. */
static int feeds_xml_char(const unsigned char *s, long n)
{
    unsigned c = s[0];
    if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : -1;
    // Bytes 0x80 to 0xC1 cannot start a character: they are continuation bytes or leads of
    // overlong two-byte forms.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || len > n) return 0;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. C3 A9
    // gives 3, then 3 * 64 + 0x29 = 0xE9.
    unsigned cp = c & (0x3F >> (len - 1));
    for (int i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    static const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, such as E0 80 80, which decodes to 0 though three bytes must reach
    // 0x800, and also surrogates and values past the end of Unicode.
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (cp == 0xFFFE || cp == 0xFFFF) return -len;
    return len;
}

/* Writes text as XML character data into out (null: only measure);
** returns the length. */
static size_t feeds_xml_text(const unsigned char *s, long n, char *out)
{
    // Counts output bytes in both modes. Measuring and writing share this one path, so a buffer of
    // the measured size fits exactly.
    size_t w = 0;
    for (long i = 0; i < n;) {
        const char *piece = nullptr;
        // XML text needs '>' escaped only where it would end "]]>"; elsewhere it stays as it is.
        if (s[i] == '&') piece = "&amp;";
        else if (s[i] == '<') piece = "&lt;";
        else if (s[i] == '>' && i >= 2 && s[i - 1] == ']' && s[i - 2] == ']') piece = "&gt;";
        int len = piece ? 1 : feeds_xml_char(s + i, n - i);
        // A disallowed character is skipped whole, but of bytes that form no character only one is
        // skipped, so reading resumes at the next possible lead byte. The replacement, U+FFFD,
        // takes three bytes, so a single byte 0x01 makes the output two bytes longer.
        if (len <= 0) {
            piece = "\xEF\xBF\xBD";
            len = len < 0 ? -len : 1;
        }
        if (piece) {
            size_t plen = strlen(piece);
            if (out) memcpy(out + w, piece, plen);
            w += plen;
            i += len;
            continue;
        }
        if (out) memcpy(out + w, s + i, (size_t)len);
        w += (size_t)len;
        i += len;
    }
    return w;
}

static void feed_text_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    const unsigned char *text = sqlite3_value_text(argv[0]);
    if (!text) return sqlite3_result_null(ctx);
    long n = sqlite3_value_bytes(argv[0]);
    size_t len = feeds_xml_text(text, n, nullptr);
    if (len == (size_t)n)
        return sqlite3_result_text(ctx, (const char *)text, (int)n, SQLITE_TRANSIENT);
    // The result call takes an int length, so a larger text is answered as out of memory.
    char *out = len <= 0x7FFFFFFF ? (char *)sqlite3_malloc64(len) : nullptr;
    if (!out) return sqlite3_result_error_nomem(ctx);
    feeds_xml_text(text, n, out);
    sqlite3_result_text(ctx, out, (int)len, sqlite3_free);
}

int feeds_register_sql(sqlite3 *conn, const FeedIdentity *identity)
{
    // SQLite keeps this pointer, not a copy: the identity must stay in place and unchanged while
    // the functions are registered. The cast only fits the API's void pointer, and the callbacks
    // read it as const again.
    void *data = (void *)identity;
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    int code =
        sqlite3_create_function(conn, "feed_id", 2, flags, data, feed_id_sql, nullptr, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_create_function(conn, "feed_link", 1, flags, data, feed_link_sql, nullptr,
                                       nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_create_function(conn, "feed_text", 1, flags, nullptr, feed_text_sql, nullptr,
                                       nullptr);
    return code;
}

/* ---- Conditional requests ------------------------------------------- */

FeedValidators feeds_validators(const FeedIdentity *identity, const HTTP_Request *request)
{
    // All zero means known is false, so each early return yields validators that
    // feeds_not_modified answers with false.
    FeedValidators v = {};
    char thread[32] = "";
    HTTP_String raw;
    // Stays -1 without a thread parameter; ?1 is then left unbound, which is NULL and selects the
    // whole forum's feed. An empty parameter has length 0, is bound as text and is not NULL.
    int thread_len = -1;
    if (fields_find(request->url.query, HTTP_STR("thread"), &raw)) {
        thread_len = fields_query_decode(raw, thread, (int)sizeof thread - 1);
        if (thread_len < 0) return v;
    }
    /* The thread is looked up as the page looks it up (its text against
    ** the integer column), so the two agree on which feeds exist. */
    sqlite3_stmt *stmt = nullptr;
    // The third column tells whether the feed exists, the fourth is the stored thread id or 0.
    // Taking the id from the table gives "7" and "07" the same ETag.
    const char *sql = "SELECT version, changed, ?1 IS NULL OR EXISTS (SELECT 1 FROM Threads "
                      "WHERE id = ?1), coalesce((SELECT id FROM Threads WHERE id = ?1), 0) "
                      "FROM FeedIdentity";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return v;
    if (thread_len >= 0) sqlite3_bind_text(stmt, 1, thread, thread_len, SQLITE_STATIC);
    if (database_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 2)) {
        long long version = sqlite3_column_int64(stmt, 0);
        v.changed = sqlite3_column_int64(stmt, 1);
        long long id = sqlite3_column_int64(stmt, 3);
        // The address hash is part of the tag because links carry the address: a forum moved to
        // another address serves different text at the same version.
        v.etag_len = snprintf(v.etag_line, sizeof v.etag_line, "ETag: \"%.8s.%lld.%lld.%08x\"",
                              identity->uuid, version, id, identity->address_hash);
        time_t t = (time_t)v.changed;
        struct tm tm;
        if (gmtime_r(&t, &tm)) {
            v.modified_len = (int)strftime(v.modified_line, sizeof v.modified_line,
                                           "Last-Modified: %a, %d %b %Y %H:%M:%S GMT", &tm);
            v.known = v.etag_len > 0 && v.etag_len < (int)sizeof v.etag_line && v.modified_len > 0;
        }
    }
    sqlite3_finalize(stmt);
    return v;
}

/* Whether one If-None-Match value (a list of entity tags, or "*")
** names etag; weak comparison, since a proxy that compresses the feed
** (nginx with gzip) makes the tag weak. */
static bool feeds_etag_listed(HTTP_String list, HTTP_String etag)
{
    int i = 0;
    while (i < list.len) {
        // Empty list elements are skipped along with blanks and commas.
        while (i < list.len && (list.ptr[i] == ' ' || list.ptr[i] == '\t' || list.ptr[i] == ','))
            i++;
        if (i < list.len && list.ptr[i] == '*') return true;
        if (i + 1 < list.len && list.ptr[i] == 'W' && list.ptr[i + 1] == '/') i += 2;
        // A malformed list ends the search as not matching, so the worst outcome is sending the
        // feed again.
        if (i >= list.len || list.ptr[i] != '"') return false;
        int end = i + 1;
        while (end < list.len && list.ptr[end] != '"') end++;
        if (end >= list.len) return false;
        // The compared piece includes both quotes, as etag does. For the list W/"a", "b" the first
        // round compares "a" and the second "b".
        if (http_streq(HTTP_String{list.ptr + i, end - i + 1}, etag)) return true;
        i = end + 1;
    }
    return false;
}

static int feeds_month(const char *name)
{
    // Three letters a month, so month m starts at 3 * m; the comparison is case-sensitive.
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    for (int m = 0; m < 12; m++)
        if (strncmp(name, months + 3 * m, 3) == 0) return m;
    return -1;
}

// Returns seconds since 1970 in UTC, or -1 for text in none of the three forms. "Sun, 06 Nov 1994
// 08:49:37 GMT" gives 784111777.
long long feeds_parse_http_date(HTTP_String text)
{
    char buf[64];
    if (text.len <= 0 || text.len >= (int)sizeof buf) return -1;
    memcpy(buf, text.ptr, (size_t)text.len);
    buf[text.len] = '\0';
    struct tm tm = {};
    char wday[16], month[4], zone[4];
    // %n stores the characters read only when everything before it matched, and is not counted in
    // sscanf's result.
    int day, year, hour, min, sec, used = 0;
    /* IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday,
    ** 06-Nov-94 08:49:37 GMT", asctime "Sun Nov  6 08:49:37 1994". */
    if (sscanf(buf, "%3[A-Za-z], %2d %3s %4d %2d:%2d:%2d %3s%n", wday, &day, month, &year, &hour,
               &min, &sec, zone, &used) == 8 &&
        strcmp(zone, "GMT") == 0) {
    } else if (sscanf(buf, "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wday, &day, month, &year,
                      &hour, &min, &sec, zone, &used) == 8 &&
               strcmp(zone, "GMT") == 0) {
        // Two-digit years pivot at 70: 94 becomes 1994 and 25 becomes 2025.
        year += year < 70 ? 2000 : 1900;
    } else if (sscanf(buf, "%3[A-Za-z] %3s %2d %2d:%2d:%2d %4d%n", wday, month, &day, &hour, &min,
                      &sec, &year, &used) == 7) {
    } else {
        return -1;
    }
    int mon = feeds_month(month);
    // Comparing used with the length refuses trailing text. Second 60 admits a leap second. A day
    // past the month's end passes and timegm carries it over, so 31 April becomes 1 May.
    if (used != text.len || mon < 0 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60 ||
        year < 1970)
        return -1;
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC; mktime would shift them by the server's time zone.
    return (long long)timegm(&tm);
}

bool feeds_not_modified(const HTTP_Request *request, const FeedValidators *validators)
{
    if (!validators->known) return false;
    /* The tag as sent: the line's value after "ETag: ". */
    HTTP_String etag = {validators->etag_line + 6, validators->etag_len - 6};
    bool asked = false;
    // The header may be sent more than once, so a line that does not match does not end the
    // search.
    for (int i = 0; i < request->num_headers; i++) {
        if (!http_streqcase(request->headers[i].name, HTTP_STR("If-None-Match"))) continue;
        asked = true;
        if (feeds_etag_listed(request->headers[i].value, etag)) return true;
    }
    /* With If-None-Match, If-Modified-Since is not looked at (RFC 9110). */
    if (asked) return false;
    for (int i = 0; i < request->num_headers; i++) {
        if (!http_streqcase(request->headers[i].name, HTTP_STR("If-Modified-Since"))) continue;
        // The first If-Modified-Since decides, and an unreadable one gives -1 and so false. Equal
        // times count as unchanged: with changed at 1000, a date of 1000 matches and 999 does not.
        long long since = feeds_parse_http_date(request->headers[i].value);
        /* A date still to come is the client's clock, not a validator. */
        return since >= 0 && since <= (long long)time(nullptr) && validators->changed <= since;
    }
    return false;
}
