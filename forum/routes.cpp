/*
** The route table and the form routes (see routes.h).
*/
#include "forum/routes.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "forum/accounts.h"
#include "forum/crosssite.h"
#include "forum/database.h"
#include "forum/feeds.h"
#include "forum/forum.h"
#include "forum/files.h"
#include "forum/moderation.h"
#include "forum/format.h"
#include "forum/names.h"
#include "forum/news.h"
#include "forum/posts.h"
#include "forum/render.h"
#include "forum/settings.h"
#include "forum/reset.h"
#include "forum/text.h"
#include "src/parse.h"

/* One request on its way through a form route: its form body split into
** fields once, the session it came with, and how a refusal is answered. */
struct FormRequest {
    Forum *forum;
    HTTP_Request *req;
    HTTP_ResponseBuilder builder;
    FormFields form;
    int sess_id;
    int user_id;
    const Route *route;
    bool wants_page;    /* its Accept names HTML (fields_accepts_html): a browser's */
    bool session_ended; /* its cookie named no live session */
    bool form_read;     /* the route took the request and split its form */
};

static const Route *route_of(HTTP_String path);

/* The form field name of the body, trimmed when trim is set, decoded. */
static bool form_text(FormRequest *r, const char *name, bool trim, HTTP_String *out)
{
    HTTP_String key = {name, (int)strlen(name)};
    return fields_decode(&r->form, &r->forum->scratch, key, trim, out);
}

/* The post text of the form as it is stored and counted: decoded, its
** blanks at the edges trimmed, every CR LF (as browsers send a line
** break) and lone CR made one LF. False for a malformed escape. */
static bool form_post_text(FormRequest *r, HTTP_String *out)
{
    HTTP_String raw;
    if (!form_text(r, "content", true, &raw)) return false;
    raw = http_trim(raw);
    FieldScratch *scratch = &r->forum->scratch;
    if (raw.len > scratch->cap - scratch->used) return false;
    char *unified = scratch->ptr + scratch->used;
    int n = text_unify_line_breaks(raw, unified);
    scratch->used += n;
    *out = HTTP_String{unified, n};
    return true;
}

/* A user name of the form in NFC, in the scratch; false for a malformed
** escape or text that is not UTF-8. */
static bool form_name(FormRequest *r, bool trim, HTTP_String *out)
{
    HTTP_String typed;
    if (!form_text(r, "username", trim, &typed)) return false;
    if (trim) typed = http_trim(typed);
    FieldScratch *scratch = &r->forum->scratch;
    int n = names_nfc(typed, scratch->ptr + scratch->used, scratch->cap - scratch->used);
    if (n < 0) return false;
    *out = HTTP_String{scratch->ptr + scratch->used, n};
    scratch->used += n;
    return true;
}

/* ---- Responses ---------------------------------------------------- */

/* A bare status; a 503 (another process held the database past the busy
** timeout) says when to try again. A form's refusal goes through refuse
** instead, which answers a browser with its page. */
static void respond_bare(HTTP_ResponseBuilder builder, int status)
{
    http_response_builder_status(builder, status);
    if (status == 503) http_response_builder_header(builder, HTTP_STR("Retry-After: 1"));
    http_response_builder_done(builder);
}

static void respond_redirect(HTTP_ResponseBuilder builder, HTTP_String location_line)
{
    http_response_builder_status(builder, 303);
    http_response_builder_header(builder, location_line);
    http_response_builder_done(builder);
}

/* A refusal that says why in a line of text, for the page script to show
** and for a browser without it. */
static void respond_said(HTTP_ResponseBuilder builder, int status, HTTP_String text)
{
    http_response_builder_status(builder, status);
    http_response_builder_header(builder, HTTP_STR("Content-Type: text/plain; charset=utf-8"));
    http_response_builder_body(builder, text);
    http_response_builder_done(builder);
}

/* The status that answers an outcome: the one reading of outcomes as
** statuses. */
static int outcome_status(Outcome outcome)
{
    switch (outcome) {
    case OUTCOME_OK: return 303;
    case OUTCOME_FORBIDDEN: return 403;
    case OUTCOME_NOT_FOUND: return 404;
    case OUTCOME_NAME_TAKEN:
    case OUTCOME_EMAIL_TAKEN: return 409;
    case OUTCOME_GONE: return 410;
    case OUTCOME_INVALID: return 400;
    case OUTCOME_BUSY: return 503;
    case OUTCOME_FAILED: return 500;
    }
    return 500;
}

/* ---- Refusals ----------------------------------------------------- */

/* Every refusal of a form route is answered in refuse, one way for each
** kind of client. A browser (the request's Accept names HTML) is shown the
** forum's page with the refusal's status: the form's own page again when
** the route read the form (respond_refusal_page), its typed fields filled
** in but passwords and tokens and the message in the form, else a page
** that says why and links back. Every other client (the page script's
** fetch, API clients) gets the bare status, or said as a line of text.
** said goes to every client; why, what a browser's page says when said is
** empty, only to a browser; without either the page says the status's
** words (refusal_words). */
static void respond_refusal_page(FormRequest *r, int status, HTTP_String message);

/* What a browser's page says of a refusal without words of its own: the
** page script's words for the same status. */
static HTTP_String refusal_words(int status)
{
    switch (status) {
    case 400: return HTTP_STR("The forum did not accept one of the fields. Please check them.");
    case 403:
        return HTTP_STR("The forum refused this. Your account may be suspended, or this is not "
                        "yours to change.");
    case 404: return HTTP_STR("This thread or post no longer exists.");
    case 405: return HTTP_STR("This address only takes what a form sends.");
    case 410: return HTTP_STR("This link has expired or was already used.");
    case 503: return HTTP_STR("The forum is busy, try again in a moment.");
    }
    return HTTP_STR("The forum failed to handle this. Please try again later.");
}

static void refuse(FormRequest *r, int status, HTTP_String said, HTTP_String why)
{
    if (r->wants_page)
        return respond_refusal_page(r, status,
                                    said.len > 0  ? said
                                    : why.len > 0 ? why
                                                  : refusal_words(status));
    if (said.len > 0) return respond_said(r->builder, status, said);
    respond_bare(r->builder, status);
}

/* A refusal that says nothing but its status (a browser's page the
** status's words). */
static void refuse_status(FormRequest *r, int status)
{
    refuse(r, status, HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0});
}

/* Which rule a refused form's field broke, for a browser's page. */
enum FieldFault {
    FAULT_FORM, /* the form itself: a malformed escape, an id that is none, two actions */
    FAULT_LOGIN,
    FAULT_NAME,
    FAULT_EMAIL,
    FAULT_PASSWORD,
    FAULT_PASSWORDS_DIFFER,
    FAULT_TITLE,
    FAULT_NO_TITLE,
    FAULT_CONTENT,
    FAULT_NO_CONTENT,
    FAULT_REASON,
    FAULT_NOT_CONFIRMED,
};

/* The rule, as the page script says it before it sends a form. */
static int fault_words(FieldFault fault, char *out, size_t cap)
{
    switch (fault) {
    case FAULT_FORM: break;
    case FAULT_LOGIN: return snprintf(out, cap, "Wrong user name or password.");
    case FAULT_NAME:
        return snprintf(out, cap,
                        "User name: 1 to %d characters, no spaces at its start or end, nothing "
                        "invisible or direction-changing.",
                        (int)TEXT_NAME_MAX);
    case FAULT_EMAIL:
        return snprintf(out, cap,
                        "E-mail: one @ with something before and after it, no spaces or control "
                        "characters, at most %d bytes.",
                        (int)TEXT_EMAIL_MAX);
    case FAULT_PASSWORD:
        return snprintf(out, cap, "Password: %d to %d bytes.", (int)TEXT_PASS_MIN,
                        (int)TEXT_PASS_MAX);
    case FAULT_PASSWORDS_DIFFER:
        return snprintf(out, cap, "Password again: the two passwords differ.");
    case FAULT_TITLE:
        return snprintf(out, cap,
                        "Title: at most %d characters, no control or direction-changing "
                        "characters.",
                        (int)TEXT_TITLE_MAX);
    case FAULT_NO_TITLE: return snprintf(out, cap, "Title: please give the thread a title.");
    case FAULT_CONTENT:
        return snprintf(out, cap,
                        "Text: at most %d characters, no control characters but tabs and line "
                        "breaks.",
                        (int)TEXT_CONTENT_MAX);
    case FAULT_NO_CONTENT: return snprintf(out, cap, "Text: please write something.");
    case FAULT_REASON:
        return snprintf(out, cap,
                        "Reason: please say what is wrong, in up to %d characters, no control "
                        "characters but tabs and line breaks.",
                        (int)TEXT_REASON_MAX);
    case FAULT_NOT_CONFIRMED:
        return snprintf(out, cap, "Please tick \"I want to leave the forum\" to leave it.");
    }
    return 0;
}

/* What a refused post's text lacks: anything but blanks and line breaks,
** or else its rule. */
static FieldFault content_fault(HTTP_String content)
{
    for (int i = 0; i < content.len; i++)
        if (!strchr(" \t\r\n", content.ptr[i])) return FAULT_CONTENT;
    return FAULT_NO_CONTENT;
}

/* A field that breaks its rule: a bare 400, a browser's page saying the
** rule. */
static void refuse_field(FormRequest *r, FieldFault fault)
{
    char why[256];
    int n = fault_words(fault, why, sizeof why);
    refuse(r, 400, HTTP_String{nullptr, 0}, HTTP_String{why, n > 0 ? n : 0});
}

/* A text within its limit whose formatting would not fit a page: 422,
** with the reason for every client. */
static void refuse_overformatted(FormRequest *r)
{
    char said[256];
    int n = snprintf(said, sizeof said,
                     "This text's formatting would make more than %d bytes of HTML (deep quotes, "
                     "long lists or big tables). Please simplify it.\n",
                     (int)FORMAT_HTML_MAX);
    refuse(r, 422, HTTP_String{said, n}, HTTP_String{nullptr, 0});
}

/* Answers an outcome other than OUTCOME_OK. A taken name or address says
** which, in the same words on every route; a refusal (forbidden, not
** found, gone) says the route's words when it has some (empty: none), to
** every client, or why to a browser only; anything else is a bare status. */
static void refuse_outcome(FormRequest *r, Outcome outcome, HTTP_String words, HTTP_String why)
{
    bool refusal =
        outcome == OUTCOME_FORBIDDEN || outcome == OUTCOME_NOT_FOUND || outcome == OUTCOME_GONE;
    HTTP_String said = refusal ? words : HTTP_String{nullptr, 0};
    if (outcome == OUTCOME_NAME_TAKEN)
        said =
            HTTP_STR("This user name is taken, or looks like one that is. Please choose another.");
    if (outcome == OUTCOME_EMAIL_TAKEN)
        said = HTTP_STR("This e-mail address already has an account.");
    refuse(r, outcome_status(outcome), said, refusal ? why : HTTP_String{nullptr, 0});
}

static void respond_refusal(FormRequest *r, Outcome outcome, HTTP_String words)
{
    refuse_outcome(r, outcome, words, HTTP_String{nullptr, 0});
}

static void respond_outcome(FormRequest *r, Outcome outcome)
{
    respond_refusal(r, outcome, HTTP_String{nullptr, 0});
}

/* ---- Sessions ---------------------------------------------------- */

/* The description of the browser the request comes from, into out. */
static HTTP_String agent_of(HTTP_Request *req, char (&out)[SESSION_AGENT_MAX])
{
    HTTP_String value = {nullptr, 0};
    int i = http_find_header(req->headers, req->num_headers, HTTP_STR("User-Agent"));
    if (i >= 0) value = req->headers[i].value;
    return HTTP_String{out, session_describe_agent(value, out)};
}

/* Opens a session for the user of the request r, described by its
** browser, and formats its cookie line into line. Returns the session's
** id, or the status to answer (-503 busy, -500) with no session opened. */
static int open_session(FormRequest *r, int user_id, char (&line)[512], int *len)
{
    Forum *forum = r->forum;
    SessionCookie cookie;
    char agent[SESSION_AGENT_MAX];
    int sess_id = session_store_add(&forum->sessions, user_id, agent_of(r->req, agent), &cookie);
    if (sess_id < 0) return sess_id == -503 ? -503 : -500;
    *len = session_store_cookie_line(&forum->sessions, HTTP_String{cookie.text, cookie.len}, line,
                                     (int)sizeof line);
    return sess_id;
}

static void end_session(Forum *forum, int sess_id)
{
    session_store_remove(&forum->sessions, sess_id);
}

/* Ends every session of the account, in every process sharing the file. */
static void end_sessions_of(Forum *forum, int user_id)
{
    session_store_remove_user(&forum->sessions, user_id);
}

/* The session a request's sess_id cookie names. A cookie that names no
** live session (ended, expired, from before a restart without a file, or
** forged) is a visitor's, told apart only as "ended" for the pages. Only a
** page view writes a session's last use, so the answer that can carry the
** cookie again is always the one that wrote it. */
struct RequestSession {
    int user_id;
    int sess_id;
    bool ended;
    bool touched;
    HTTP_String cookie;
    HTTP_String notice; /* the session's notice, in its slot or in found */
    SessionFound found;
};

static void find_session(Forum *forum, HTTP_Request *req, bool page, RequestSession *s)
{
    HTTP_String cookie = http_getcookie(req, HTTP_STR("sess_id"));
    session_store_find(&forum->sessions, cookie, page, &s->found);
    s->user_id = s->found.user_id;
    s->sess_id = s->found.sess_id;
    s->touched = s->found.touched;
    s->cookie = cookie;
    s->notice = s->found.notice;
    s->ended = s->user_id < 0 && cookie.len > 0;
}

/* Leaves the session a notice for the next page its member sees (an empty
** one clears it). */
static void put_notice(Forum *forum, int sess_id, HTTP_String notice)
{
    if (sess_id < 0) return;
    session_store_put_notice(&forum->sessions, sess_id, notice);
}

static void respond_logged_in(HTTP_ResponseBuilder builder, HTTP_String cookie_line)
{
    http_response_builder_status(builder, 303);
    http_response_builder_header(builder, cookie_line);
    http_response_builder_header(builder, HTTP_STR("Location: /index"));
    http_response_builder_done(builder);
}

/* What a failure to open a session (open_session's -503 or -500) is. */
static Outcome session_outcome(int status)
{
    return status == -503 ? OUTCOME_BUSY : OUTCOME_FAILED;
}

/* The one format of a post's address: a reply at its anchor on its page,
** a thread's first page, or the newest threads. */
static int post_location(PostPlace place, char *line, int cap)
{
    if (place.thread == 0) return snprintf(line, (size_t)cap, "Location: /index");
    if (place.reply == 0)
        return snprintf(line, (size_t)cap, "Location: /thread?id=%d", place.thread);
    return snprintf(line, (size_t)cap, "Location: /thread?id=%d&page=%d#reply-%d", place.thread,
                    place.page, place.reply);
}

/* The address a change lands on without a "back" field: the post's place
** (LAND_POST), or the page of its row's landing; member is the account
** acted on. */
static void respond_landing(HTTP_ResponseBuilder builder, ActionLanding land, PostPlace place,
                            int member)
{
    char line[128];
    int n = -1;
    switch (land) {
    case LAND_POST: n = post_location(place, line, (int)sizeof line); break;
    case LAND_MODERATION: n = snprintf(line, sizeof line, "Location: /moderation"); break;
    case LAND_INDEX: n = snprintf(line, sizeof line, "Location: /index"); break;
    case LAND_MEMBER: n = snprintf(line, sizeof line, "Location: /user?id=%d", member); break;
    }
    if (n < 0 || n >= (int)sizeof line) return respond_bare(builder, 500);
    respond_redirect(builder, HTTP_String{line, n});
}

/* A post's outcome: its place, or the refusal. */
static void respond_post(FormRequest *r, PostResult result)
{
    if (result.outcome != OUTCOME_OK) return respond_outcome(r, result.outcome);
    respond_landing(r->builder, LAND_POST, result.place, 0);
}

/* A 303 to back, a path the form named and text_next_path allowed. */
static void respond_back(HTTP_ResponseBuilder builder, HTTP_String back)
{
    char line[1100];
    int n = snprintf(line, sizeof line, "Location: %.*s", back.len, back.ptr);
    if (n < 0 || n >= (int)sizeof line) return respond_bare(builder, 500);
    respond_redirect(builder, HTTP_String{line, n});
}

/* ---- Account routes ----------------------------------------------- */

static void route_login(FormRequest *r)
{
    HTTP_String name, pass;
    /* No name has blanks at its edges, so the ones a phone keyboard adds
    ** (sent encoded, as '+' or %20) are dropped too; a password stays as
    ** typed. Names are stored in NFC, and looked up so. */
    if (!form_name(r, true, &name) || !form_text(r, "password", true, &pass))
        return refuse_field(r, FAULT_FORM);
    if (!valid_name(name) || !valid_pass(pass)) return refuse_field(r, FAULT_LOGIN);
    int id = -1;
    Outcome found = accounts_log_in(&r->forum->database, name, pass, &id);
    if (found != OUTCOME_OK)
        return refuse_outcome(r, found, HTTP_String{nullptr, 0},
                              HTTP_STR("Wrong user name or password."));
    int standing = account_standing(&r->forum->database, id);
    if (standing < 0) return respond_outcome(r, OUTCOME_FAILED);
    if (standing & ACCOUNT_SUSPENDED)
        return refuse_outcome(r, OUTCOME_FORBIDDEN, HTTP_String{nullptr, 0},
                              HTTP_STR("This account may not log in."));
    char line[512];
    int n;
    int sess_id = open_session(r, id, line, &n);
    if (sess_id < 0) return respond_outcome(r, session_outcome(sess_id));
    respond_logged_in(r->builder, HTTP_String{line, n});
}

/* What names_claim answers (0, -409, -500) as an outcome. */
static Outcome name_claimed(int claimed)
{
    return claimed == 0 ? OUTCOME_OK : claimed == -409 ? OUTCOME_NAME_TAKEN : OUTCOME_FAILED;
}

/* The account and its first session are made in one transaction, so a
** visitor told that sign-up failed has neither: the session is opened
** before the commit and ended again if the commit fails. */
static void route_signup(FormRequest *r)
{
    HTTP_String name, email, pass1, pass2;
    if (!form_name(r, false, &name) || !form_text(r, "email", false, &email) ||
        !form_text(r, "password1", false, &pass1) || !form_text(r, "password2", false, &pass2))
        return refuse_field(r, FAULT_FORM);
    if (!valid_name(name)) return refuse_field(r, FAULT_NAME);
    if (!valid_email(email)) return refuse_field(r, FAULT_EMAIL);
    if (!valid_pass(pass1)) return refuse_field(r, FAULT_PASSWORD);
    if (!http_streq(pass1, pass2)) return refuse_field(r, FAULT_PASSWORDS_DIFFER);
    /* Hashed before the write lock is taken, which other forum processes
    ** on the file wait for. */
    char hash[ACCOUNTS_HASH_BYTES];
    if (!accounts_hash_password(pass1, hash)) return refuse_status(r, 500);
    if (!database_exec("BEGIN IMMEDIATE"))
        return respond_outcome(r, database_outcome(sqlite3_errcode(db)));
    int id = -1;
    Outcome created = accounts_create(name, email, hash, &id);
    if (created == OUTCOME_OK) created = name_claimed(names_claim(&r->forum->names, id, name));
    if (created != OUTCOME_OK) {
        database_end_transaction(false);
        return respond_outcome(r, created);
    }
    char line[512];
    int n;
    int sess_id = open_session(r, id, line, &n);
    if (sess_id < 0) {
        database_end_transaction(false);
        return respond_outcome(r, session_outcome(sess_id));
    }
    if (!database_end_transaction(true)) {
        session_store_undo_add(&r->forum->sessions, sess_id);
        return refuse_status(r, 500);
    }
    respond_logged_in(r->builder, HTTP_String{line, n});
}

static void route_logout(FormRequest *r)
{
    if (r->sess_id != -1) end_session(r->forum, r->sess_id);
    http_response_builder_status(r->builder, 303);
    http_response_builder_header(r->builder, HTTP_STR("Set-Cookie: sess_id=; Path=/; HttpOnly"));
    http_response_builder_header(r->builder, HTTP_STR("Location: /index"));
    http_response_builder_done(r->builder);
}

/* ---- Settings ------------------------------------------------------ */

/* Whether the form's "password" is the member's current one; answers the
** request when it is not (403 with the reason) or cannot be told. */
static bool current_password_ok(FormRequest *r)
{
    HTTP_String pass;
    if (!form_text(r, "password", true, &pass)) {
        refuse_field(r, FAULT_FORM);
        return false;
    }
    Outcome ok = valid_pass(pass) ? accounts_check_password(&r->forum->database, r->user_id, pass)
                                  : OUTCOME_FORBIDDEN;
    if (ok != OUTCOME_OK) respond_refusal(r, ok, HTTP_STR("The current password is wrong."));
    return ok == OUTCOME_OK;
}

static SettingsMail settings_mail(const Forum *forum)
{
    const char *url = forum->options.public_url;
    return SettingsMail{forum->options.database != nullptr,
                        url ? HTTP_String{url, (int)strlen(url)} : HTTP_String{nullptr, 0}};
}

static void respond_settings(FormRequest *r, HTTP_String notice)
{
    put_notice(r->forum, r->sess_id, notice);
    respond_redirect(r->builder, HTTP_STR("Location: /settings"));
}

/* Ends every session of the account but the one asking, in every process
** sharing the file. */
static void end_other_sessions(Forum *forum, int user_id, int keep)
{
    session_store_remove_others(&forum->sessions, user_id, keep);
}

static void route_password(FormRequest *r)
{
    HTTP_String pass1, pass2;
    if (!form_text(r, "password1", false, &pass1) || !form_text(r, "password2", false, &pass2))
        return refuse_field(r, FAULT_FORM);
    if (!valid_pass(pass1)) return refuse_field(r, FAULT_PASSWORD);
    if (!http_streq(pass1, pass2)) return refuse_field(r, FAULT_PASSWORDS_DIFFER);
    if (!current_password_ok(r)) return;
    Outcome set = accounts_set_password(r->user_id, pass1);
    if (set != OUTCOME_OK) return respond_outcome(r, set);
    end_other_sessions(r->forum, r->user_id, r->sess_id);
    /* The password is changed whether or not the message could be queued. */
    settings_tell_password_changed(r->user_id, settings_mail(r->forum));
    respond_settings(r, HTTP_STR("Your password is changed; every other session of your account "
                                 "has ended"));
}

static HTTP_String email_notice(EmailChange how)
{
    switch (how) {
    case EMAIL_UNCHANGED: return HTTP_STR("This is your address already");
    case EMAIL_CONFIRMED: return HTTP_STR("Your e-mail address is changed");
    case EMAIL_LINK_SENT:
        return HTTP_STR("Your e-mail address is changed. Password resets go to it once you follow "
                        "the link sent there");
    case EMAIL_UNCONFIRMED: break;
    }
    return HTTP_STR("Your e-mail address is changed. Password resets keep going to the old "
                    "one for now");
}

static void route_email(FormRequest *r)
{
    HTTP_String email;
    if (!form_text(r, "email", false, &email)) return refuse_field(r, FAULT_FORM);
    if (!valid_email(email)) return refuse_field(r, FAULT_EMAIL);
    if (!current_password_ok(r)) return;
    EmailChange how = EMAIL_UNCHANGED;
    Outcome changed = settings_change_email(r->user_id, email, settings_mail(r->forum), &how);
    if (changed != OUTCOME_OK) return respond_outcome(r, changed);
    respond_settings(r, email_notice(how));
}

/* The POST of the confirmation page: only it uses the token, so a mail
** scanner that opens the link changes nothing. No session is needed: the
** link may be opened in another browser. */
static void route_confirm_email(FormRequest *r)
{
    HTTP_String token;
    if (!form_text(r, "token", true, &token)) return refuse_field(r, FAULT_FORM);
    int user_id = -1;
    Outcome confirmed = settings_confirm_email(token, &user_id);
    if (confirmed != OUTCOME_OK)
        return respond_refusal(r, confirmed,
                               HTTP_STR("This link has been used, has expired or was replaced by a "
                                        "newer one."));
    if (user_id != r->user_id)
        return respond_redirect(r->builder, HTTP_STR("Location: /confirm-email?confirmed=1"));
    respond_settings(r, HTTP_STR("Your new e-mail address is confirmed: password resets go to it"));
}

static void route_other_sessions(FormRequest *r)
{
    end_other_sessions(r->forum, r->user_id, r->sess_id);
    respond_settings(r, HTTP_STR("You are logged out everywhere else"));
}

static int parse_id(HTTP_String s);

/* Ends one of the member's own sessions, named by its number as the
** settings page lists it; another account's, or the one asking (which
** has "Log out"), is answered as none. */
static void route_end_session(FormRequest *r)
{
    HTTP_String field;
    if (!form_text(r, "session", true, &field)) return refuse_field(r, FAULT_FORM);
    int sess_id = parse_id(field);
    if (sess_id <= 0) return refuse_field(r, FAULT_FORM);
    int ended =
        sess_id == r->sess_id ? 0 : session_store_end_own(&r->forum->sessions, r->user_id, sess_id);
    if (ended < 0) return respond_outcome(r, OUTCOME_FAILED);
    respond_settings(r, ended ? HTTP_STR("The session is ended")
                              : HTTP_STR("That session has ended already"));
}

static void route_leave(FormRequest *r)
{
    HTTP_String confirm;
    if (!form_text(r, "confirm", true, &confirm)) return refuse_field(r, FAULT_FORM);
    if (!http_streq(confirm, HTTP_STR("yes"))) return refuse_field(r, FAULT_NOT_CONFIRMED);
    if (!current_password_ok(r)) return;
    Outcome left = settings_leave(r->user_id);
    if (left != OUTCOME_OK) return respond_outcome(r, left);
    end_sessions_of(r->forum, r->user_id);
    http_response_builder_status(r->builder, 303);
    http_response_builder_header(r->builder, HTTP_STR("Set-Cookie: sess_id=; Path=/; HttpOnly"));
    /* No session is left to carry a notice: the address asks for it. */
    http_response_builder_header(r->builder, HTTP_STR("Location: /index?left=1"));
    http_response_builder_done(r->builder);
}

/* ---- Password reset by e-mail -------------------------------------- */

/* Reset needs the file (its outbox, read by --send-mail) and the public
** address (the link). */
static bool reset_on(const Forum *forum)
{
    return forum->options.database && forum->options.public_url;
}

#define RESET_OFF_WORDS HTTP_STR("This forum does not send password reset links by e-mail.")

/* The same answer for every address, whether an account has it or not,
** and the same work: the request is queued as typed, and --send-mail
** finds the account. */
static void route_forgot(FormRequest *r)
{
    if (!reset_on(r->forum)) return refuse(r, 404, HTTP_String{nullptr, 0}, RESET_OFF_WORDS);
    HTTP_String email;
    if (!form_text(r, "email", true, &email)) return refuse_field(r, FAULT_FORM);
    Outcome queued = reset_request(http_trim(email));
    if (queued != OUTCOME_OK) return respond_outcome(r, queued);
    respond_redirect(r->builder, HTTP_STR("Location: /forgot?sent=1"));
}

/* Only this POST uses the token: it sets the password, ends every session
** of the account (and the one the request came with) and logs the member
** in with a new one. */
static void route_reset(FormRequest *r)
{
    if (!reset_on(r->forum)) return refuse(r, 404, HTTP_String{nullptr, 0}, RESET_OFF_WORDS);
    HTTP_String token, pass1, pass2;
    if (!form_text(r, "token", true, &token) || !form_text(r, "password1", false, &pass1) ||
        !form_text(r, "password2", false, &pass2))
        return refuse_field(r, FAULT_FORM);
    if (!valid_pass(pass1)) return refuse_field(r, FAULT_PASSWORD);
    if (!http_streq(pass1, pass2)) return refuse_field(r, FAULT_PASSWORDS_DIFFER);
    long long token_id = 0;
    int id = -1;
    Outcome used = reset_token_use(token, &token_id, &id);
    if (used != OUTCOME_OK)
        return respond_refusal(
            r, used,
            HTTP_STR("This link has expired or was already used. Please ask for a new one."));
    int standing = account_standing(&r->forum->database, id);
    Outcome set = standing < 0                     ? OUTCOME_FAILED
                  : (standing & ACCOUNT_SUSPENDED) ? OUTCOME_FORBIDDEN
                                                   : OUTCOME_OK;
    if (set == OUTCOME_OK) set = accounts_set_password(id, pass1);
    if (set != OUTCOME_OK) {
        /* Nothing changed: the link may be used again. */
        reset_token_reopen(token_id);
        return respond_outcome(r, set);
    }
    if (r->sess_id != -1) end_session(r->forum, r->sess_id);
    end_sessions_of(r->forum, id);
    char line[512];
    int n;
    int sess_id = open_session(r, id, line, &n);
    if (sess_id < 0) return respond_outcome(r, session_outcome(sess_id));
    put_notice(r->forum, sess_id, HTTP_STR("Your new password is set, and you are logged in"));
    respond_logged_in(r->builder, HTTP_String{line, n});
}

/* ---- The post route ----------------------------------------------- */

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

/* The changes /api/post makes beside new posts, one row per form field
** (see routes.h). */
static const PostFormAction post_actions[] = {
    {"edit_thread", ACTION_POSTS, POST_EDIT_THREAD, TARGET_THREAD, "edit_thread", nullptr, false,
     LAND_POST, ACTION_TITLE | ACTION_CONTENT},
    {"edit_reply", ACTION_POSTS, POST_EDIT_REPLY, TARGET_REPLY, "edit_reply", nullptr, false,
     LAND_POST, ACTION_CONTENT},
    {"delete_thread", ACTION_POSTS, POST_DELETE_THREAD, TARGET_THREAD, "delete_thread",
     "The thread is deleted", false, LAND_POST, 0},
    {"delete_reply", ACTION_POSTS, POST_DELETE_REPLY, TARGET_REPLY, "delete_reply",
     "The reply is deleted", false, LAND_POST, 0},
    {"report_thread", ACTION_MODERATION, MOD_REPORT_THREAD, TARGET_THREAD, nullptr,
     "Thank you: the moderators will look at this post", false, LAND_POST, ACTION_REASON},
    {"report_reply", ACTION_MODERATION, MOD_REPORT_REPLY, TARGET_REPLY, nullptr,
     "Thank you: the moderators will look at this post", false, LAND_POST, ACTION_REASON},
    {"dismiss_report", ACTION_MODERATION, MOD_DISMISS, TARGET_REPORT, "dismiss",
     "The report is dismissed", false, LAND_MODERATION, 0},
    {"pin_thread", ACTION_MODERATION, MOD_PIN, TARGET_THREAD, "pin", "The thread is pinned", false,
     LAND_POST, 0},
    {"unpin_thread", ACTION_MODERATION, MOD_UNPIN, TARGET_THREAD, "unpin", "The thread is unpinned",
     false, LAND_POST, 0},
    {"lock_thread", ACTION_MODERATION, MOD_LOCK, TARGET_THREAD, "lock", "The thread is locked",
     false, LAND_POST, 0},
    {"unlock_thread", ACTION_MODERATION, MOD_UNLOCK, TARGET_THREAD, "unlock",
     "The thread is unlocked", false, LAND_POST, 0},
    {"suspend_user", ACTION_MODERATION, MOD_SUSPEND, TARGET_MEMBER, "suspend", " is suspended",
     true, LAND_INDEX, ACTION_ENDS_SESSIONS},
    {"unsuspend_user", ACTION_MODERATION, MOD_REINSTATE, TARGET_MEMBER, "reinstate",
     " is reinstated", true, LAND_INDEX, 0},
    {"grant_moderator", ACTION_MODERATION, MOD_GRANT, TARGET_MEMBER, "grant", " is now a moderator",
     true, LAND_MEMBER, 0},
    {"revoke_moderator", ACTION_MODERATION, MOD_REVOKE, TARGET_MEMBER, "revoke",
     " is no longer a moderator", true, LAND_MEMBER, 0},
};

ActionRows routes_post_actions(void)
{
    return ActionRows{post_actions, HTTP_COUNT(post_actions)};
}

/* Which change the form asks for: its row, or null for none (the form
** posts a new thread or reply). *too_many when it names more than one, or
** one beside a thread to reply to. */
static const PostFormAction *requested_change(const FormFields *form, bool *too_many)
{
    const PostFormAction *found = nullptr;
    HTTP_String value;
    *too_many = false;
    for (const PostFormAction &action : post_actions) {
        if (!fields_get(form, HTTP_String{action.field, (int)strlen(action.field)}, &value))
            continue;
        if (found) *too_many = true;
        found = &action;
    }
    if (found && fields_get(form, HTTP_STR("thread"), &value)) *too_many = true;
    return found;
}

/* The page the form asks to land on (its "back" field) when the rule of
** next allows it, written into the request scratch; empty otherwise, and
** the action lands where it would without one. */
static HTTP_String form_back(FormRequest *r)
{
    HTTP_String back;
    FieldScratch *scratch = &r->forum->scratch;
    if (!form_text(r, "back", true, &back) || back.len == 0 ||
        back.len > scratch->cap - scratch->used)
        return HTTP_String{nullptr, 0};
    char *out = scratch->ptr + scratch->used;
    int n = text_next_path(back, out);
    if (n < 0) return HTTP_String{nullptr, 0};
    scratch->used += n;
    return HTTP_String{out, n};
}

/* Leaves the action's notice, if it has one, for the member's next page;
** member is the account acted on. */
static void leave_notice(FormRequest *r, const PostFormAction *action, int member)
{
    if (!action->notice) return;
    char name[(int)TEXT_NAME_MAX * (int)TEXT_SHOWN_WIDEST];
    int len = action->notice_names_member ? account_name(member, name, (int)sizeof name) : 0;
    if (len < 0) len = 0;
    char notice[SESSION_NOTICE_MAX];
    int n = snprintf(notice, sizeof notice, "%.*s%s", len, name, action->notice);
    n = n < 0 ? 0 : n >= (int)sizeof notice ? (int)sizeof notice - 1 : n;
    put_notice(r->forum, r->sess_id, HTTP_String{notice, n});
}

/* An edit or a deletion; title and content are trimmed. An edit holds to
** the rules of a new post (a thread edit needs a title); a deletion reads
** neither field. */
static void route_post_change(FormRequest *r, const PostFormAction *action, HTTP_String title,
                              HTTP_String content)
{
    HTTP_String field;
    if (!form_text(r, action->field, true, &field)) return refuse_field(r, FAULT_FORM);
    PostChange change = {(PostAction)action->action, parse_id(field), title, content, action->log};
    if (change.target < 0) return refuse_field(r, FAULT_FORM);
    bool edits_title = action->flags & ACTION_TITLE;
    bool edits_content = action->flags & ACTION_CONTENT;
    if (edits_title && title.len == 0) return refuse_field(r, FAULT_NO_TITLE);
    if (edits_title && !valid_post_title(title)) return refuse_field(r, FAULT_TITLE);
    if (edits_content && (content.len == 0 || !valid_post_content(content)))
        return refuse_field(r, content_fault(content));
    if (edits_content && !format_fits(content)) return refuse_overformatted(r);
    HTTP_String back = form_back(r);
    PostResult result = posts_change(&r->forum->database, r->forum->page_size, r->user_id, &change);
    if (result.outcome != OUTCOME_OK) return respond_outcome(r, result.outcome);
    leave_notice(r, action, 0);
    if (back.len > 0) return respond_back(r->builder, back);
    respond_landing(r->builder, action->land, result.place, 0);
}

/* A report, a dismissal, a pin or a lock, a suspension or a change of the
** moderator right. A report needs its reason. */
static void route_moderation(FormRequest *r, const PostFormAction *action)
{
    HTTP_String field, reason = {nullptr, 0};
    if (!form_text(r, action->field, true, &field)) return refuse_field(r, FAULT_FORM);
    ModRequest request = {(ModAction)action->action, parse_id(field), reason, action->log};
    if (request.target < 0) return refuse_field(r, FAULT_FORM);
    if (action->flags & ACTION_REASON) {
        if (!form_text(r, "reason", true, &reason)) return refuse_field(r, FAULT_FORM);
        request.reason = http_trim(reason);
        if (!valid_report_reason(request.reason)) return refuse_field(r, FAULT_REASON);
    }
    HTTP_String back = form_back(r);
    ModResult result = moderation_apply(&r->forum->database, r->user_id, &request);
    if (result.outcome != OUTCOME_OK) return respond_outcome(r, result.outcome);
    if (action->flags & ACTION_ENDS_SESSIONS) end_sessions_of(r->forum, request.target);
    leave_notice(r, action, result.member);
    if (back.len > 0) return respond_back(r->builder, back);
    /* Looked up only now: with a "back" field the post's page is not needed. */
    PostPlace place = action->land == LAND_POST
                          ? posts_place_of(r->forum->page_size, result.thread, result.reply)
                          : PostPlace{0, 0, 0};
    respond_landing(r->builder, action->land, place, result.member);
}

static void route_post(FormRequest *r)
{
    HTTP_String title, content, thread;
    if (!form_text(r, "title", true, &title) || !form_post_text(r, &content) ||
        !form_text(r, "thread", true, &thread))
        return refuse_field(r, FAULT_FORM);
    /* Encoded spaces ('+') only become blanks when decoded. */
    title = http_trim(title);

    bool too_many = false;
    const PostFormAction *action = requested_change(&r->form, &too_many);
    if (too_many) return refuse_field(r, FAULT_FORM);
    if (action && action->module == ACTION_MODERATION) return route_moderation(r, action);
    if (action) return route_post_change(r, action, title, content);

    if (!valid_post_title(title)) return refuse_field(r, FAULT_TITLE);
    if (!valid_post_content(content)) return refuse_field(r, content_fault(content));
    int thread_id = -1;
    if (thread.len > 0) {
        if (content.len == 0) return refuse_field(r, FAULT_NO_CONTENT);
        thread_id = parse_id(thread);
        if (thread_id < 0) return refuse_status(r, 404);
    } else if (title.len == 0) {
        return refuse_field(r, FAULT_NO_TITLE);
    } else if (content.len == 0) {
        return refuse_field(r, FAULT_NO_CONTENT);
    }
    if (!format_fits(content)) return refuse_overformatted(r);
    respond_post(r, posts_create(&r->forum->database, r->forum->page_size, r->user_id, thread_id,
                                 title, content));
}

/* ---- What is new ------------------------------------------------- */

/* A member turns a thread's notifications off ("mute=N") or on again
** ("unmute=N"), and lands back on the thread (or on the form's "back"
** page). */
static void route_mute(FormRequest *r)
{
    HTTP_String mute, unmute;
    if (!form_text(r, "mute", true, &mute) || !form_text(r, "unmute", true, &unmute))
        return refuse_field(r, FAULT_FORM);
    bool on = mute.len > 0;
    if (on == (unmute.len > 0)) return refuse_field(r, FAULT_FORM);
    int id = parse_id(on ? mute : unmute);
    if (id < 0) return refuse_field(r, FAULT_FORM);
    HTTP_String back = form_back(r);
    Outcome outcome = news_mute(r->user_id, id, on);
    if (outcome != OUTCOME_OK) return respond_outcome(r, outcome);
    put_notice(r->forum, r->sess_id,
               on ? HTTP_STR("This thread notifies you no more")
                  : HTTP_STR("This thread notifies you again"));
    if (back.len > 0) return respond_back(r->builder, back);
    respond_post(r, PostResult{OUTCOME_OK, PostPlace{id, 0, 0}});
}

/* "Mark all read": the member's horizon moves to now. */
static void route_read_all(FormRequest *r)
{
    HTTP_String back = form_back(r);
    Outcome outcome = news_mark_all_read(r->user_id);
    if (outcome != OUTCOME_OK) return respond_outcome(r, outcome);
    put_notice(r->forum, r->sess_id, HTTP_STR("Everything so far is marked read"));
    if (back.len > 0) return respond_back(r->builder, back);
    respond_redirect(r->builder, HTTP_STR("Location: /index"));
}

/* A post's text shown as it will be once posted, without posting it: the
** same validators, bound and formatting as a post, answered with the HTML
** fragment its page would show. */
static void route_preview(FormRequest *r)
{
    HTTP_String content;
    if (!form_post_text(r, &content)) return refuse_field(r, FAULT_FORM);
    if (!valid_post_content(content)) return refuse_field(r, content_fault(content));
    FieldScratch *scratch = &r->forum->scratch;
    char *out = scratch->ptr + scratch->used;
    long room = scratch->cap - scratch->used;
    long n = format_post(content, out, room);
    if (n < 0) return refuse_status(r, 500);
    if (n > FORMAT_HTML_MAX || n > room) return refuse_overformatted(r);
    http_response_builder_status(r->builder, 200);
    http_response_builder_header(r->builder, HTTP_STR("Content-Type: text/html; charset=utf-8"));
    http_response_builder_body(r->builder, HTTP_String{out, (int)n});
    http_response_builder_done(r->builder);
}

/* ---- Files served as they are ------------------------------------ */

/* A route's file as it is, for GET and HEAD: what browsers ask every site
** for (its icon). The address cannot change with the file, so it is kept
** for 30 days, not a year. Nothing of the request is looked at: no session,
** no cross-site check, since other sites may show it. */
static void respond_file(HTTP_Request *req, HTTP_ResponseBuilder builder, const Route *route)
{
    if (req->method != HTTP_METHOD_GET && req->method != HTTP_METHOD_HEAD)
        return respond_bare(builder, 405);
    char *data = nullptr;
    int64_t size = 0;
    if (load_file(route->file, &data, &size) < 0) return respond_bare(builder, 404);
    http_response_builder_status(builder, 200);
    http_response_builder_header(builder, HTTP_STR("Content-Type: image/x-icon"));
    http_response_builder_header(builder, HTTP_STR("Cache-Control: public, max-age=2592000"));
    http_response_builder_body(builder, HTTP_String{data, (int)size});
    free(data);
    http_response_builder_done(builder);
}

/* ---- The route table ---------------------------------------------- */

#define METHOD(m) (1u << (m))
enum : unsigned {
    METHODS_POST = METHOD(HTTP_METHOD_POST),
    METHODS_ALL_BUT_HEAD = ~METHOD(HTTP_METHOD_HEAD),
};

/* Where the members' routes send a visitor. */
static const char login_plain[] = "/login";
static const char login_settings[] = "/login?next=/settings";

static const Route routes[] = {
    {HTTP_STR("/api/login"), METHODS_POST, ROUTE_FORM, route_login, nullptr, ROUTE_VISITORS_ONLY,
     nullptr, 0},
    {HTTP_STR("/api/signup"), METHODS_POST, ROUTE_FORM, route_signup, nullptr, ROUTE_VISITORS_ONLY,
     nullptr, 0},
    /* Any method logs out except HEAD, which must change nothing. */
    {HTTP_STR("/api/logout"), METHODS_ALL_BUT_HEAD, ROUTE_FORM, route_logout, nullptr, ROUTE_ANYONE,
     nullptr, 0},
    {HTTP_STR("/api/post"), METHODS_POST, ROUTE_FORM, route_post, nullptr, ROUTE_MEMBERS_ONLY,
     login_plain, 0},
    {HTTP_STR("/api/preview"), METHODS_POST, ROUTE_FORM, route_preview, nullptr, ROUTE_ANYONE,
     nullptr, 0},
    {HTTP_STR("/api/password"), METHODS_POST, ROUTE_FORM, route_password, nullptr,
     ROUTE_ACTIVE_MEMBERS, login_settings, 0},
    {HTTP_STR("/api/email"), METHODS_POST, ROUTE_FORM, route_email, nullptr, ROUTE_ACTIVE_MEMBERS,
     login_settings, 0},
    /* No session needed: the link may be opened in another browser. */
    {HTTP_STR("/api/confirm-email"), METHODS_POST, ROUTE_FORM, route_confirm_email, nullptr,
     ROUTE_ANYONE, nullptr, 0},
    {HTTP_STR("/api/sessions/others"), METHODS_POST, ROUTE_FORM, route_other_sessions, nullptr,
     ROUTE_ACTIVE_MEMBERS, login_settings, 0},
    {HTTP_STR("/api/sessions/end"), METHODS_POST, ROUTE_FORM, route_end_session, nullptr,
     ROUTE_ACTIVE_MEMBERS, login_settings, 0},
    {HTTP_STR("/api/leave"), METHODS_POST, ROUTE_FORM, route_leave, nullptr, ROUTE_ACTIVE_MEMBERS,
     login_settings, 0},
    {HTTP_STR("/api/forgot"), METHODS_POST, ROUTE_FORM, route_forgot, nullptr, ROUTE_ANYONE,
     nullptr, 0},
    {HTTP_STR("/api/reset"), METHODS_POST, ROUTE_FORM, route_reset, nullptr, ROUTE_ANYONE, nullptr,
     0},
    {HTTP_STR("/api/mute"), METHODS_POST, ROUTE_FORM, route_mute, nullptr, ROUTE_ACTIVE_MEMBERS,
     login_plain, 0},
    {HTTP_STR("/api/read-all"), METHODS_POST, ROUTE_FORM, route_read_all, nullptr,
     ROUTE_ACTIVE_MEMBERS, login_plain, 0},
    /* An icon: the one kind of file so served, image/x-icon. */
    {HTTP_STR("/favicon.ico"), 0, ROUTE_FILE, nullptr, "pages/favicon.ico", ROUTE_ANYONE, nullptr,
     0},
    {HTTP_STR("/index"), 0, ROUTE_PAGE, nullptr, "pages/index.tesk", ROUTE_ANYONE, nullptr, 0},
    {HTTP_STR("/hot"), 0, ROUTE_PAGE, nullptr, "pages/hot.tesk", ROUTE_ANYONE, nullptr, 0},
    {HTTP_STR("/login"), 0, ROUTE_PAGE, nullptr, "pages/login.tesk", ROUTE_VISITORS_ONLY, nullptr,
     0},
    {HTTP_STR("/signup"), 0, ROUTE_PAGE, nullptr, "pages/signup.tesk", ROUTE_VISITORS_ONLY, nullptr,
     0},
    {HTTP_STR("/thread"), 0, ROUTE_PAGE, nullptr, "pages/thread.tesk", ROUTE_ANYONE, nullptr, 0},
    {HTTP_STR("/user"), 0, ROUTE_PAGE, nullptr, "pages/user.tesk", ROUTE_ANYONE, nullptr, 0},
    /* The page itself turns away all but moderators. */
    {HTTP_STR("/moderation"), 0, ROUTE_PAGE, nullptr, "pages/moderation.tesk", ROUTE_ANYONE,
     nullptr, 0},
    {HTTP_STR("/search"), 0, ROUTE_PAGE, nullptr, "pages/search.tesk", ROUTE_ANYONE, nullptr, 0},
    {HTTP_STR("/settings"), 0, ROUTE_PAGE, nullptr, "pages/settings.tesk", ROUTE_MEMBERS_ONLY,
     nullptr, 0},
    /* Changes nothing: its form's POST does. */
    {HTTP_STR("/confirm-email"), 0, ROUTE_PAGE, nullptr, "pages/confirm-email.tesk", ROUTE_ANYONE,
     nullptr, 0},
    {HTTP_STR("/forgot"), 0, ROUTE_PAGE, nullptr, "pages/forgot.tesk", ROUTE_ANYONE, nullptr, 0},
    /* Only looks at the token: mail scanners open links. */
    {HTTP_STR("/reset"), 0, ROUTE_PAGE, nullptr, "pages/reset.tesk", ROUTE_ANYONE, nullptr, 0},
    {HTTP_STR("/feed"), 0, ROUTE_PAGE, nullptr, "pages/feed.tesk", ROUTE_ANYONE, nullptr,
     ROUTE_FEED},
    {HTTP_STR("/notifications"), 0, ROUTE_PAGE, nullptr, "pages/notifications.tesk", ROUTE_ANYONE,
     nullptr, 0},
};
static const char notfound_file[] = "pages/notfound.tesk";
/* A browser's page of a refusal whose form has no page to show it again. */
static const char refused_file[] = "pages/refused.tesk";

RouteRows routes_table(void)
{
    return RouteRows{routes, HTTP_COUNT(routes)};
}

static const Route *route_of(HTTP_String path)
{
    for (const Route &route : routes)
        if (http_streq(path, route.path)) return &route;
    return nullptr;
}

static bool takes_method(const Route *route, HTTP_Method method)
{
    return route->methods & METHOD(method);
}

/* ---- A browser's page of a refusal --------------------------------- */

/* The page a form route's form is on, which shows a refusal of it again
** with what was typed in it; carried is the field of the form that page
** reads from its own address (the log-in page's "next", the token of a
** link's page). A form route without a row, and a change of /api/post
** without text (post_form_address), show their refusals on the refusal
** page. */
struct FormPage {
    HTTP_String route;
    const char *page;
    const char *carried;
};
static const FormPage form_pages[] = {
    {HTTP_STR("/api/login"), "/login", "next"},
    {HTTP_STR("/api/signup"), "/signup", "next"},
    {HTTP_STR("/api/password"), "/settings", nullptr},
    {HTTP_STR("/api/email"), "/settings", nullptr},
    {HTTP_STR("/api/sessions/others"), "/settings", nullptr},
    {HTTP_STR("/api/sessions/end"), "/settings", nullptr},
    {HTTP_STR("/api/leave"), "/settings", nullptr},
    {HTTP_STR("/api/forgot"), "/forgot", nullptr},
    {HTTP_STR("/api/reset"), "/reset", "token"},
    {HTTP_STR("/api/confirm-email"), "/confirm-email", "token"},
};

static const FormPage *form_page_of(const Route *route)
{
    for (const FormPage &page : form_pages)
        if (http_streq(page.route, route->path)) return &page;
    return nullptr;
}

/* The page that shows a refused post's form again with its text, written
** into out: the newest threads for a new thread; the thread for a reply or
** the report of its opening post; for an edit the thread with the post's
** edit form open; for a reply's edit or report the page that holds the
** reply. Only for a refusal the viewer can mend there (a field, the
** formatting, a failure): a post they may not make (403) or that is gone
** (404) has no form there, and the refusal page keeps its text instead. 0
** for none. */
static int post_form_address(FormRequest *r, int status, char *out, int cap)
{
    bool mendable = status == 400 || status == 422 || status >= 500;
    bool too_many = false;
    const PostFormAction *action = requested_change(&r->form, &too_many);
    HTTP_String id;
    if (!mendable || too_many) return 0;
    if (!action) {
        if (!form_text(r, "thread", true, &id)) return 0;
        if (id.len == 0) return snprintf(out, (size_t)cap, "/index");
        int thread = parse_id(id);
        return thread < 0 ? 0 : snprintf(out, (size_t)cap, "/thread?id=%d", thread);
    }
    bool edit = action->flags & (ACTION_TITLE | ACTION_CONTENT);
    if (!edit && !(action->flags & ACTION_REASON)) return 0;
    int target = form_text(r, action->field, true, &id) ? parse_id(id) : -1;
    if (target < 0) return 0;
    PostPlace place = action->target == TARGET_REPLY
                          ? posts_place_of_reply(r->forum->page_size, target)
                          : PostPlace{target, 0, 1};
    if (place.thread == 0) return 0;
    int n = snprintf(out, (size_t)cap, "/thread?id=%d", place.thread);
    if (place.page > 1) n += snprintf(out + n, (size_t)(cap - n), "&page=%d", place.page);
    if (edit && place.reply > 0) n += snprintf(out + n, (size_t)(cap - n), "&edit=%d", place.reply);
    else if (edit) n += snprintf(out + n, (size_t)(cap - n), "&edit=thread");
    return n;
}

/* The address of the page that shows a refused form again, written into
** out: its form's own page (form_pages, with the field it carries when
** the form has it and it fits), or for /api/post the one that holds the
** post's form; 0 when there is none. */
static int form_page_address(FormRequest *r, int status, char *out, int cap)
{
    if (r->route->handler == route_post) return post_form_address(r, status, out, cap);
    const FormPage *page = form_page_of(r->route);
    if (!page) return 0;
    HTTP_String value = {nullptr, 0};
    if (page->carried)
        fields_get(&r->form, HTTP_String{page->carried, (int)strlen(page->carried)}, &value);
    int n = value.len > 0 ? snprintf(out, (size_t)cap, "%s?%s=%.*s", page->page, page->carried,
                                     value.len, value.ptr)
                          : -1;
    if (n < 0 || n >= cap) n = snprintf(out, (size_t)cap, "%s", page->page);
    return n;
}

/* The path and query of the request's Referer, the page a browser sent
** the form from ("http://host/thread?id=7#reply-9" gives "/thread?id=7");
** empty without one. */
static HTTP_String referer_path(const HTTP_Request *req)
{
    for (int h = 0; h < req->num_headers; h++) {
        if (!http_streqcase(req->headers[h].name, HTTP_STR("Referer"))) continue;
        HTTP_String v = http_trim(req->headers[h].value);
        int at = 0;
        while (at < v.len && v.ptr[at] != '/') at++;
        if (at > 0 && at + 1 < v.len && v.ptr[at - 1] == ':' && v.ptr[at + 1] == '/') {
            at += 2; /* past "//" and the host to the path */
            while (at < v.len && v.ptr[at] != '/') at++;
        }
        int end = at;
        while (end < v.len && v.ptr[end] != '#') end++;
        return HTTP_String{v.ptr + at, end - at};
    }
    return HTTP_String{nullptr, 0};
}

/* The refusal page's "?back=" query, written into out: the page it links
** back to, the first of the form's "back" field, the page the browser was
** on and the form's own page that the rule of next allows; 0 for none
** (the page links to the newest threads). */
static int back_query(FormRequest *r, char *out, int cap)
{
    HTTP_String candidates[3] = {};
    if (r->form_read && !form_text(r, "back", true, &candidates[0]))
        candidates[0] = HTTP_String{nullptr, 0};
    candidates[1] = referer_path(r->req);
    const FormPage *page = form_page_of(r->route);
    if (page) candidates[2] = HTTP_String{page->page, (int)strlen(page->page)};
    static const char field[] = "?back=";
    const int field_len = (int)sizeof field - 1;
    char checked[1100];
    for (HTTP_String back : candidates) {
        if (back.len == 0 || back.len > (int)sizeof checked || text_next_path(back, checked) < 0)
            continue;
        long len = field_len + text_query_escaped_length(back);
        if (len > cap) continue;
        memcpy(out, field, (size_t)field_len);
        text_query_escape(back, out + field_len);
        return (int)len;
    }
    return 0;
}

/* Shows a browser the refusal with its status: the page that shows the
** form again (form_page_address) with the message and the typed fields,
** else the refusal page; either as the header and every page show it for
** the session. The page sees the address it stands for as the request's
** path and query. */
static void respond_refusal_page(FormRequest *r, int status, HTTP_String message)
{
    char address[2400];
    int n = r->form_read ? form_page_address(r, status, address, (int)sizeof address) : 0;
    HTTP_Request shown = *r->req;
    const char *file = refused_file;
    if (n > 0 && n < (int)sizeof address) {
        int path_len = 0;
        while (path_len < n && address[path_len] != '?') path_len++;
        const Route *page = route_of(HTTP_String{address, path_len});
        assert(page && page->kind == ROUTE_PAGE);
        file = page->file;
        shown.url.path = HTTP_String{address, path_len};
        shown.url.query = HTTP_String{address + path_len, n - path_len};
    } else {
        shown.url.query = HTTP_String{address, back_query(r, address, (int)sizeof address)};
    }
    FieldScratch *scratch = &r->forum->scratch;
    PageView view = render_view(&r->forum->options, &shown, r->user_id,
                                scratch->ptr + scratch->used, scratch->cap - scratch->used);
    view.session_ended = r->session_ended;
    view.sessions = &r->forum->sessions;
    view.database = &r->forum->database;
    view.pages = &r->forum->pages;
    view.page_size = r->forum->page_size;
    view.sess_id = r->sess_id;
    if (status == 503) view.extra_header = HTTP_STR("Retry-After: 1");
    PageRefusal refusal = {status, message, r->route->path, &r->form};
    view.refusal = &refusal;
    render_page(&view, r->builder, r->forum->arena, file);
}

/* Sends a visitor to log in: to the route's login page, or back to the
** route's own path after it. */
static void respond_login(HTTP_ResponseBuilder builder, const Route *route)
{
    char line[128];
    int n = route->login ? snprintf(line, sizeof line, "Location: %s", route->login)
                         : snprintf(line, sizeof line, "Location: /login?next=%.*s",
                                    route->path.len, route->path.ptr);
    respond_redirect(builder, HTTP_String{line, n});
}

/* The one check of who may use a route, before its handler or page runs;
** answers the request (r) when the session may not. */
static bool route_admits(const Route *route, FormRequest *r)
{
    HTTP_ResponseBuilder builder = r->builder;
    bool visitor = r->user_id == -1;
    switch (route->access) {
    case ROUTE_ANYONE: return true;
    case ROUTE_VISITORS_ONLY:
        if (visitor) return true;
        respond_redirect(builder, HTTP_STR("Location: /index"));
        return false;
    case ROUTE_MEMBERS_ONLY:
    case ROUTE_ACTIVE_MEMBERS: break;
    }
    if (visitor) {
        respond_login(builder, route);
        return false;
    }
    if (route->access == ROUTE_MEMBERS_ONLY) return true;
    int standing = 0;
    Outcome acting = accounts_acting(&r->forum->database, r->user_id, &standing);
    if (acting == OUTCOME_OK) return true;
    respond_outcome(r, acting);
    return false;
}

/* ---- One request -------------------------------------------------- */

/* A feed the reader already has: its validators again, no body. */
static void respond_not_modified(HTTP_ResponseBuilder builder, const FeedValidators *validators,
                                 HTTP_String cookie_line)
{
    http_response_builder_status(builder, 304);
    http_response_builder_header(builder, HTTP_String{validators->etag_line, validators->etag_len});
    http_response_builder_header(builder,
                                 HTTP_String{validators->modified_line, validators->modified_len});
    if (cookie_line.len > 0) http_response_builder_header(builder, cookie_line);
    http_response_builder_done(builder);
}

static void route_page(Forum *forum, HTTP_Request *req, HTTP_ResponseBuilder builder,
                       const Route *route, const RequestSession *session)
{
    PageView view =
        render_view(&forum->options, req, session->user_id, forum->scratch.ptr, forum->scratch.cap);
    view.session_ended = session->ended;
    view.notice = session->notice;
    view.sessions = &forum->sessions;
    view.database = &forum->database;
    view.pages = &forum->pages;
    view.page_size = forum->page_size;
    view.sess_id = session->sess_id;
    char line[512];
    if (session->touched) {
        int n =
            session_store_cookie_line(&forum->sessions, session->cookie, line, (int)sizeof line);
        if (n > 0 && n < (int)sizeof line) view.extra_header = HTTP_String{line, n};
    }
    FeedValidators validators = {}; /* the view's header lines point into it */
    if (route && (route->flags & ROUTE_FEED)) {
        validators = feeds_validators(&forum->feeds, req);
        bool reads = req->method == HTTP_METHOD_GET || req->method == HTTP_METHOD_HEAD;
        if (reads && feeds_not_modified(req, &validators))
            return respond_not_modified(builder, &validators, view.extra_header);
        if (validators.known) {
            view.validators[0] = HTTP_String{validators.etag_line, validators.etag_len};
            view.validators[1] = HTTP_String{validators.modified_line, validators.modified_len};
        }
    }
    render_page(&view, builder, forum->arena, route ? route->file : notfound_file);
    /* The page that showed the notice clears it. */
    if (view.notice_shown) put_notice(forum, session->sess_id, HTTP_String{nullptr, 0});
}

static void dispatch(Forum *forum, HTTP_Request *req, HTTP_ResponseBuilder builder)
{
    const Route *route = route_of(req->url.path);
    if (route && route->kind == ROUTE_FILE) return respond_file(req, builder, route);
    bool form = route && route->kind == ROUTE_FORM;
    FormRequest r = {forum, req,  builder, {}, -1, -1, route, form && fields_accepts_html(req),
                     false, false};
    /* Refused before the session lookup, which would count its session
    ** as used: a refused request changes nothing (and a browser's page of
    ** it is a visitor's). */
    forum->scratch.used = 0;
    if (form && takes_method(route, req->method) && crosssite_request(req))
        return refuse(&r, 403, HTTP_String{nullptr, 0},
                      HTTP_STR("This form was sent from another site, so the forum did not act "
                               "on it."));

    RequestSession session;
    find_session(forum, req, !form, &session);
    forum->scratch.used = 0;
    r.sess_id = session.sess_id;
    r.user_id = session.user_id;
    r.session_ended = session.ended;
    if (form && !takes_method(route, req->method)) return refuse_status(&r, 405);
    if (route && !route_admits(route, &r)) return;
    if (!form) return route_page(forum, req, builder, route, &session);
    fields_parse(&r.form, req->body);
    r.form_read = true;
    route->handler(&r);
}

void routes_handle(Forum *forum, HTTP_Request *req, HTTP_ResponseBuilder builder)
{
    if (!forum->options.quiet) {
        HTTP_String path = req->url.path;
        fwrite(path.ptr ? path.ptr : "", 1, (size_t)path.len, stdout);
        fputc('\n', stdout);
    }
    dispatch(forum, req, builder);
    /* One write per request keeps the log current without a flush per line. */
    fflush(stdout);
}
