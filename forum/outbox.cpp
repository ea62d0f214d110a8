/*
** Delivering the outbox (see outbox.h).
*/
#include "forum/outbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sodium.h>

#include "forum/database.h"
#include "forum/links.h"
#include "forum/reset.h"
#include "forum/settings.h"
#include "forum/sqlite3utils.h"
#include "src/basic.h"

enum {
    CLAIM_BATCH = 64,
    REASON_MAX = 200,
    LINE_8BIT_MAX = 998, /* the longest line of a message, CR LF aside */
    /* UTF-8 bytes per encoded word: 52 base64 characters, so that
    ** "Subject: " and one word stay within 78 characters a line. */
    ENCODED_WORD_BYTES = 39,
};

/* ---- A growable text ------------------------------------------------- */

/* The message being made; failed once an allocation failed. */
struct Text {
    char *ptr;
    size_t len, cap;
    bool failed;
};

static void text_add(Text *t, const char *s, size_t n)
{
    if (t->failed || n == 0) return;
    if (t->len + n > t->cap) {
        size_t cap = t->cap ? t->cap : 1024;
        while (cap < t->len + n) cap *= 2;
        char *p = (char *)realloc(t->ptr, cap);
        if (!p) {
            t->failed = true;
            return;
        }
        t->ptr = p;
        t->cap = cap;
    }
    memcpy(t->ptr + t->len, s, n);
    t->len += n;
}

static void text_str(Text *t, const char *s)
{
    text_add(t, s, strlen(s));
}

/* ---- The message ----------------------------------------------------- */

/* One row to send, its texts valid while the row's statement lives. */
struct Outgoing {
    long long id;
    const char *address;
    HTTP_String subject, body;
    long long created;
    const char *message_id; /* "<...>" */
};

static bool header_needs_encoding(HTTP_String s)
{
    for (int i = 0; i < s.len; i++) {
        unsigned char c = (unsigned char)s.ptr[i];
        if (c < 0x20 || c >= 0x7F) return true;
    }
    return false;
}

/* The length of the longest prefix of s, at most max bytes, that ends
** between two UTF-8 characters (a prefix never splits a sequence). */
static int utf8_prefix(HTTP_String s, int max)
{
    if (s.len <= max) return s.len;
    int n = max;
    while (n > 0 && ((unsigned char)s.ptr[n] & 0xC0) == 0x80) n--;
    return n > 0 ? n : max;
}

/* "Subject: " and the subject, as RFC 2047 encoded words (UTF-8, base64)
** on folded lines when it is not plain printable ASCII. */
static void add_subject(Text *t, HTTP_String subject)
{
    text_str(t, "Subject: ");
    if (!header_needs_encoding(subject)) {
        text_add(t, subject.ptr, (size_t)subject.len);
        text_str(t, "\n");
        return;
    }
    bool first = true;
    while (subject.len > 0) {
        int n = utf8_prefix(subject, ENCODED_WORD_BYTES);
        char b64[sodium_base64_ENCODED_LEN(ENCODED_WORD_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, (const unsigned char *)subject.ptr, (size_t)n,
                          sodium_base64_VARIANT_ORIGINAL);
        if (!first) text_str(t, "\n ");
        text_str(t, "=?UTF-8?B?");
        text_str(t, b64);
        text_str(t, "?=");
        first = false;
        subject.ptr += n;
        subject.len -= n;
    }
    text_str(t, "\n");
}

/* Whether the body may go as it is (8bit): no CR or NUL, no line longer
** than a message's line may be. */
static bool body_fits_8bit(HTTP_String body)
{
    int line = 0;
    for (int i = 0; i < body.len; i++) {
        char c = body.ptr[i];
        if (c == '\r' || c == '\0') return false;
        line = c == '\n' ? 0 : line + 1;
        if (line > LINE_8BIT_MAX) return false;
    }
    return true;
}

/* The body in quoted-printable: lines of at most 76 characters, soft
** breaks ("=" at the end) inside long ones. */
static void add_quoted_printable(Text *t, HTTP_String body)
{
    static const char hex[] = "0123456789ABCDEF";
    int column = 0;
    for (int i = 0; i < body.len; i++) {
        unsigned char c = (unsigned char)body.ptr[i];
        if (c == '\n') {
            text_str(t, "\n");
            column = 0;
            continue;
        }
        bool at_line_end = i + 1 == body.len || body.ptr[i + 1] == '\n';
        bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
        char out[3] = {(char)c, 0, 0};
        int n = 1;
        if (!plain) {
            out[0] = '=';
            out[1] = hex[c >> 4];
            out[2] = hex[c & 15];
            n = 3;
        }
        if (column + n > 75) {
            text_str(t, "=\n");
            column = 0;
        }
        text_add(t, out, (size_t)n);
        column += n;
    }
    if (body.len > 0 && body.ptr[body.len - 1] != '\n') text_str(t, "\n");
}

/* The Date header's form of a time, in UTC; day and month names are
** spelled here so that no locale changes them. */
static void add_date(Text *t, long long when)
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t at = (time_t)when;
    struct tm tm;
    gmtime_r(&at, &tm);
    char line[64];
    int n = snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d +0000\n",
                     days[tm.tm_wday % 7], tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
    text_add(t, line, (size_t)n);
}

static void compose(Text *t, const char *from, const Outgoing *m)
{
    text_str(t, "From: ");
    text_str(t, from);
    text_str(t, "\nTo: ");
    text_str(t, m->address);
    text_str(t, "\n");
    add_subject(t, m->subject);
    add_date(t, m->created);
    text_str(t, "Message-ID: ");
    text_str(t, m->message_id);
    text_str(t, "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n");
    text_str(t, "Auto-Submitted: auto-generated\n");
    if (body_fits_8bit(m->body)) {
        text_str(t, "Content-Transfer-Encoding: 8bit\n\n");
        text_add(t, m->body.ptr, (size_t)m->body.len);
        if (m->body.len > 0 && m->body.ptr[m->body.len - 1] != '\n') text_str(t, "\n");
    } else {
        text_str(t, "Content-Transfer-Encoding: quoted-printable\n\n");
        add_quoted_printable(t, m->body);
    }
}

/* ---- Handing over to sendmail ---------------------------------------- */

/* What sendmail said, kept to its first REASON_MAX bytes on one line. */
struct Said {
    char text[REASON_MAX + 1];
    int len;
};

static void said_add(Said *said, const char *s, long n)
{
    for (long i = 0; i < n && said->len < REASON_MAX; i++) {
        char c = s[i];
        said->text[said->len++] = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    said->text[said->len] = '\0';
}

/* Writes what is left of the message to the child, reads what it says,
** until it has taken the message and closed its output or the deadline
** passes. False on the deadline. */
static bool converse(int in, int out, const Text *message, Said *said, time_t deadline)
{
    size_t written = 0;
    bool out_open = true;
    while (out_open) {
        struct pollfd fds[2] = {{out, POLLIN, 0}, {in, POLLOUT, 0}};
        int nfds = in >= 0 ? 2 : 1;
        int left = (int)(deadline - time(nullptr));
        if (left <= 0) return false;
        if (poll(fds, (nfds_t)nfds, left * 1000) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (in >= 0 && fds[1].revents) {
            ssize_t n = write(in, message->ptr + written, message->len - written);
            if (n > 0) written += (size_t)n;
            /* A sendmail that stops reading (EPIPE) says why on its output. */
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == message->len) {
                close(in);
                in = -1;
            }
        }
        if (fds[0].revents) {
            char buf[512];
            ssize_t n = read(out, buf, sizeof buf);
            if (n > 0) said_add(said, buf, n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) out_open = false;
        }
    }
    if (in >= 0) close(in);
    return true;
}

/* Hands the message to "sendmail -i -- address": 0 when it took it,
** else -1 with the reason in said. */
static int run_sendmail(const char *address, const Text *message, Said *said)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0) return said_add(said, "cannot make a pipe", 18), -1;
    if (pipe2(out, O_CLOEXEC) < 0) {
        close(in[0]);
        close(in[1]);
        return said_add(said, "cannot make a pipe", 18), -1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        char *const argv[] = {(char *)"sendmail", (char *)"-i", (char *)"--", (char *)address,
                              nullptr};
        execv(OUTBOX_SENDMAIL, argv);
        static const char failed[] = "cannot run " OUTBOX_SENDMAIL "\n";
        ssize_t ignored = write(2, failed, sizeof failed - 1);
        (void)ignored;
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return said_add(said, "cannot start sendmail", 21), -1;
    }
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    bool finished = converse(in[1], out[0], message, said, time(nullptr) + OUTBOX_SENDMAIL_SECONDS);
    close(out[0]);
    if (!finished) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!finished) {
        said->len = 0;
        said_add(said, "sendmail took too long and was stopped", 38);
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    char head[48];
    int n = WIFEXITED(status) ? snprintf(head, sizeof head,
                                         "sendmail exited with status %d: ", WEXITSTATUS(status))
                              : snprintf(head, sizeof head, "sendmail was killed by signal %d: ",
                                         WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    Said why = {};
    said_add(&why, head, n);
    said_add(&why, said->text, said->len);
    *said = why;
    return -1;
}

/* ---- The rows -------------------------------------------------------- */

/* Claims up to CLAIM_BATCH rows that wait and are due, for this run, in
** one write transaction; their ids go into ids. The count, or -1. */
static int claim_rows(const char *run, long long now, long long ids[CLAIM_BATCH])
{
    if (!database_exec("BEGIN IMMEDIATE")) return -1;
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3utils_prepare(
        db, &stmt,
        "UPDATE Outbox SET claim = ?, claimed = ? WHERE id IN (SELECT id FROM Outbox"
        " WHERE state = 'waiting' AND next_try <= ?2 AND (claim IS NULL OR claimed < ?2 - ?3)"
        " ORDER BY id LIMIT ?4) RETURNING id",
        HTTP_String{run, (int)strlen(run)}, now, (int)OUTBOX_CLAIM_STALE_SECONDS, (int)CLAIM_BATCH);
    int n = 0;
    if (code == SQLITE_OK) {
        while ((code = database_step(stmt)) == SQLITE_ROW && n < CLAIM_BATCH)
            ids[n++] = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    if (!database_end_transaction(code == SQLITE_DONE)) return -1;
    return n;
}

enum Mark { MARK_SENT, MARK_RETRY, MARK_FAILED, MARK_DROPPED };

/* Marks a row of this run's claim and lets the claim go. */
static bool mark_row(const char *run, long long id, Mark mark, int tries, const char *message_id,
                     const char *reason)
{
    static const char *const states[] = {"sent", "waiting", "failed", "dropped"};
    long long now = (long long)time(nullptr);
    long long delay = OUTBOX_FIRST_RETRY_SECONDS;
    for (int i = 1; i < tries && delay < OUTBOX_LONGEST_RETRY_SECONDS; i++) delay *= 2;
    if (delay > OUTBOX_LONGEST_RETRY_SECONDS) delay = OUTBOX_LONGEST_RETRY_SECONDS;
    if (mark == MARK_RETRY && tries >= OUTBOX_MAX_TRIES) mark = MARK_FAILED;
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3_prepare_v2(
        db,
        "UPDATE Outbox SET state = ?3, tries = ?4, next_try = ?5, sent = ?6, error = ?7,"
        " message_id = coalesce(message_id, ?8), claim = NULL, claimed = NULL"
        " WHERE id = ?1 AND claim = ?2",
        -1, &stmt, nullptr);
    if (code == SQLITE_OK) {
        sqlite3_bind_int64(stmt, 1, id);
        sqlite3_bind_text(stmt, 2, run, -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, states[mark], -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, 4, tries);
        sqlite3_bind_int64(stmt, 5, mark == MARK_RETRY ? now + delay : 0);
        if (mark == MARK_SENT) sqlite3_bind_int64(stmt, 6, now);
        if (reason) sqlite3_bind_text(stmt, 7, reason, -1, SQLITE_STATIC);
        if (message_id) sqlite3_bind_text(stmt, 8, message_id, -1, SQLITE_STATIC);
        code = database_step(stmt);
    }
    sqlite3_finalize(stmt);
    return code == SQLITE_DONE;
}

/* The domain of an address (after its '@'). */
static const char *domain_of(const char *address)
{
    const char *at = strrchr(address, '@');
    return at ? at + 1 : address;
}

/* The body of a reset link's message. */
static void reset_message(const MailLink *link, const char *public_url, Text *body)
{
    text_str(body, "Someone, probably you, asked for a new password for the account \"");
    text_str(body, link->name);
    text_str(body, "\" on ");
    text_str(body, public_url);
    text_str(body, ".\n\nTo choose a new password, open this link within an hour:\n\n");
    text_str(body, public_url);
    text_str(body, "/reset?token=");
    text_str(body, link->token.text);
    text_str(body, "\n\nThe link works once. If you did not ask for this, ignore this message:"
                   " your password stays as it is.\n");
}

/* The body of a new address's confirmation link. */
static void address_message(const MailLink *link, const char *public_url, Text *body)
{
    text_str(body, "Hello ");
    text_str(body, link->name);
    text_str(body,
             ",\n\n"
             "this address was given as the new e-mail address of your account on the forum.\n"
             "Password resets go to it once you confirm it here (the page asks you to press a\n"
             "button, nothing changes before):\n\n");
    text_str(body, public_url);
    text_str(body, "/confirm-email?token=");
    text_str(body, link->token.text);
    text_str(body, "\n\nThe link works once, for 7 days. If you did not ask for this, ignore this"
                   " message.\n");
}

/* What an Outbox row holds: a message as queued, or a link made when it
** is sent (links.h). */
enum Kind { KIND_MESSAGE, KIND_RESET, KIND_ADDRESS };

static Kind kind_of(const char *kind)
{
    if (kind && strcmp(kind, "reset") == 0) return KIND_RESET;
    if (kind && strcmp(kind, "address") == 0) return KIND_ADDRESS;
    return KIND_MESSAGE;
}

/* Makes the link of a reset or address row now, and the message that
** carries it, into m (its texts in link and body). MARK_SENT when it is
** ready to go, else what becomes of the row, *failure saying why. */
static Mark make_link(const ForumOptions *opts, Kind kind, int user_id, Outgoing *m, MailLink *link,
                      Text *body, const char **failure)
{
    if (!opts->public_url) {
        *failure = "a link needs --public-url";
        return MARK_RETRY;
    }
    HTTP_String address = {m->address, (int)strlen(m->address)};
    LinkPrepared prepared = kind == KIND_RESET ? reset_prepare(address, link)
                                               : settings_link_prepare(user_id, address, link);
    switch (prepared) {
    case LINK_READY: break;
    case LINK_NO_ACCOUNT:
        *failure = kind == KIND_RESET ? "no account has this address"
                                      : "the account no longer waits for this address's link";
        return MARK_DROPPED;
    case LINK_LIMIT: *failure = "this account had its reset links of the hour"; return MARK_DROPPED;
    case LINK_BAD_ADDRESS:
        *failure = "the account's address is not one the forum sends to";
        return MARK_FAILED;
    case LINK_BUSY:
    case LINK_FAILED: *failure = "the database was busy or failed"; return MARK_RETRY;
    }
    m->address = link->address;
    if (kind == KIND_RESET) {
        m->subject = HTTP_STR("Your password reset link");
        reset_message(link, opts->public_url, body);
    } else {
        m->subject = HTTP_STR("Confirm your new e-mail address");
        address_message(link, opts->public_url, body);
    }
    m->body = HTTP_String{body->ptr, (int)body->len};
    return MARK_SENT;
}

/* What became of one row. */
struct Tally {
    int sent, failed, dropped;
};

/* Sends one claimed row and marks it. */
static void send_row(const ForumOptions *opts, const char *run, long long id, Tally *tally)
{
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3utils_prepare(db, &stmt,
                                    "SELECT address, subject, body, created, kind, tries,"
                                    " message_id, user_id FROM Outbox WHERE id = ? AND claim = ?",
                                    id, HTTP_String{run, (int)strlen(run)});
    if (code != SQLITE_OK || database_step(stmt) != SQLITE_ROW) {
        sqlite3_finalize(stmt);
        return; /* taken back by another run, or the database failed: not ours now */
    }
    /* Copied out and the statement finalized before anything else runs:
    ** a read left open would make the writes below fail on a snapshot
    ** another run has moved past. */
    char address[LINK_ADDRESS_MAX + 1];
    const char *stored_address = (const char *)sqlite3_column_text(stmt, 0);
    snprintf(address, sizeof address, "%s", stored_address ? stored_address : "");
    Text subject = {}, stored_body = {};
    text_add(&subject, (const char *)sqlite3_column_text(stmt, 1),
             (size_t)sqlite3_column_bytes(stmt, 1));
    text_add(&stored_body, (const char *)sqlite3_column_text(stmt, 2),
             (size_t)sqlite3_column_bytes(stmt, 2));
    Outgoing m = {};
    m.id = id;
    m.address = address;
    m.created = sqlite3_column_int64(stmt, 3);
    Kind kind = kind_of((const char *)sqlite3_column_text(stmt, 4));
    int tries = sqlite3_column_int(stmt, 5) + 1;
    int user_id = sqlite3_column_int(stmt, 7);
    char message_id[128];
    const char *stored_id = (const char *)sqlite3_column_text(stmt, 6);
    if (stored_id) {
        snprintf(message_id, sizeof message_id, "%s", stored_id);
    } else {
        uint8_t random[8];
        char hex[2 * sizeof random + 1];
        randombytes_buf(random, sizeof random);
        sodium_bin2hex(hex, sizeof hex, random, sizeof random);
        snprintf(message_id, sizeof message_id, "<outbox-%lld.%s@%s>", id, hex,
                 domain_of(opts->mail_from));
    }
    sqlite3_finalize(stmt);
    m.subject = HTTP_String{subject.ptr, (int)subject.len};
    m.body = HTTP_String{stored_body.ptr, (int)stored_body.len};
    m.message_id = message_id;

    const char *failure = nullptr;
    Mark mark = MARK_SENT;
    MailLink link;
    Text body = {};
    bool linked = kind != KIND_MESSAGE;
    if (linked) {
        mark = make_link(opts, kind, user_id, &m, &link, &body, &failure);
    } else if (!options_mailbox_ok(m.address, (int)strlen(m.address))) {
        failure = "the address is not one the forum sends to";
        mark = MARK_FAILED;
    }

    Said said = {};
    if (!failure) {
        Text message = {};
        compose(&message, opts->mail_from, &m);
        if (body.failed || message.failed || subject.failed || stored_body.failed) {
            failure = "out of memory";
            mark = MARK_RETRY;
        } else if (run_sendmail(m.address, &message, &said) < 0) {
            failure = said.text;
            mark = MARK_RETRY;
        }
        if (message.ptr) sodium_memzero(message.ptr, message.len);
        free(message.ptr);
        if (linked && failure) link_take_back(&link);
    }
    if (body.ptr) sodium_memzero(body.ptr, body.len);
    free(body.ptr);
    if (linked) sodium_memzero(&link.token, sizeof link.token);

    if (mark != MARK_SENT && mark != MARK_DROPPED)
        fprintf(stderr, "forum: message %lld to %s: %s\n", id, m.address, failure);
    mark_row(run, id, mark, mark == MARK_DROPPED ? tries - 1 : tries, message_id, failure);
    free(subject.ptr);
    free(stored_body.ptr);
    if (mark == MARK_SENT) tally->sent++;
    else if (mark == MARK_DROPPED) tally->dropped++;
    else tally->failed++;
}

/* The rows left waiting once a run is done: those a later run will try
** (a failed try's next one, at the earliest next_try) and those another
** run holds now. */
struct Waiting {
    int later, held;
    long long earliest;
};

/* False when the rows cannot be counted (the failure said why). */
static bool count_waiting(long long now, Waiting *w)
{
    sqlite3_stmt *stmt = nullptr;
    int code = sqlite3utils_prepare(
        db, &stmt,
        "SELECT count(*) FILTER (WHERE NOT held), min(next_try) FILTER (WHERE NOT held),"
        " count(*) FILTER (WHERE held) FROM (SELECT next_try,"
        " claim IS NOT NULL AND claimed >= ?1 - ?2 AS held FROM Outbox WHERE state = 'waiting')",
        now, (int)OUTBOX_CLAIM_STALE_SECONDS);
    if (code == SQLITE_OK) code = database_step(stmt);
    if (code == SQLITE_ROW)
        *w = Waiting{sqlite3_column_int(stmt, 0), sqlite3_column_int(stmt, 2),
                     sqlite3_column_int64(stmt, 1)};
    sqlite3_finalize(stmt);
    return code == SQLITE_ROW;
}

/* The end of the run's summary line, so that the operator knows what is
** left and when a run will try it: "; 1 waits until 2025-06-01 12:00:00
** UTC" (of several, "; 3 wait, the first until ..."; "due now" for one
** queued while this run sent), "; 2 held by another run"; empty when none
** waits. */
static void waiting_note(char *note, size_t cap)
{
    note[0] = '\0';
    long long now = (long long)time(nullptr);
    Waiting w = {};
    if (!count_waiting(now, &w)) return;
    int n = 0;
    if (w.later > 0) {
        char when[48] = "due now";
        if (w.earliest > now) {
            time_t at = (time_t)w.earliest;
            struct tm tm;
            gmtime_r(&at, &tm);
            strftime(when, sizeof when, "until %Y-%m-%d %H:%M:%S UTC", &tm);
        }
        n = w.later == 1 ? snprintf(note, cap, "; 1 waits%s%s", w.earliest > now ? " " : ", ", when)
                         : snprintf(note, cap, "; %d wait, the first %s", w.later, when);
    }
    if (w.held > 0 && n >= 0 && (size_t)n < cap)
        snprintf(note + n, cap - (size_t)n, "; %d held by another run", w.held);
}

int outbox_send(const ForumOptions *opts)
{
    /* A sendmail that ends before reading the whole message must not end
    ** this run with it. */
    signal(SIGPIPE, SIG_IGN);
    /* Another run or the forum may hold the write lock for a moment: an
    ** errand can wait longer than a request. */
    sqlite3_busy_timeout(db, 10000);
    uint8_t random[12];
    char run[2 * sizeof random + 1];
    randombytes_buf(random, sizeof random);
    sodium_bin2hex(run, sizeof run, random, sizeof random);

    Tally tally = {};
    for (;;) {
        long long ids[CLAIM_BATCH];
        int n = claim_rows(run, (long long)time(nullptr), ids);
        if (n < 0) {
            fputs("forum: cannot claim the waiting messages\n", stderr);
            return 1;
        }
        if (n == 0) break;
        for (int i = 0; i < n; i++) send_row(opts, run, ids[i], &tally);
    }
    if (!opts->quiet) {
        char note[128];
        waiting_note(note, sizeof note);
        printf("forum: %d sent, %d failed, %d links no account waits for%s\n", tally.sent,
               tally.failed, tally.dropped, note);
    }
    return tally.failed > 0 ? 1 : 0;
}
