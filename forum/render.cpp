/*
** Page rendering: compile, run, and answer (see render.h).
*/
#include "forum/render.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "forum/files.h"
#include "forum/host.h"
#include "forum/options.h"
#include "forum/pagecache.h"
#include "forum/posts.h"
#include "forum/text.h"

enum { PATH_MAX_LEN = 1024, MAX_LOADED_FILES = 128, RENDER_ERR_MAX = 512 };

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

/* Under --quiet nothing else tells of a page that fails to render (the
** machine's trace is off, and a missing file is only the answer's body),
** so the failure is told on standard error as "PAGE: MESSAGE", once for
** each page and message: what was told is kept as a 64-bit FNV-1a hash of
** the two (a collision, which would leave a failure untold, is negligible
** among the few pairs a forum meets). The table is fixed: once it is full,
** one last line says that further failures go untold, so neither memory
** nor the log grows with the failures however many templates fail.
** Without --quiet the console keeps the machine's own output only. */
enum { RENDER_FAILURES_KEPT = 64 };
static struct {
    uint64_t hashes[RENDER_FAILURES_KEPT];
    int count;
    bool full_told; /* the line saying the table is full was written */
} told_failures;

static uint64_t fnv1a(uint64_t hash, const char *bytes, size_t len)
{
    for (size_t i = 0; i < len; i++) hash = (hash ^ (unsigned char)bytes[i]) * 0x100000001B3ull;
    return hash;
}

/* Whether the pair is new, remembering it; false for every new pair once
** the table is full, the first of them saying so. */
static bool failure_is_new(uint64_t hash)
{
    for (int i = 0; i < told_failures.count; i++)
        if (told_failures.hashes[i] == hash) return false;
    if (told_failures.count < RENDER_FAILURES_KEPT) {
        told_failures.hashes[told_failures.count++] = hash;
        return true;
    }
    if (!told_failures.full_told)
        fprintf(stderr,
                "forum: %d different page failures told; new ones go untold until the forum "
                "restarts\n",
                RENDER_FAILURES_KEPT);
    told_failures.full_told = true;
    return false;
}

/* The page's failure, whose message is a, b and c, told as above. */
static void tell_failure(const PageView *view, const char *file, HTTP_String a, HTTP_String b,
                         HTTP_String c)
{
    if (!view->options->quiet) return;
    size_t file_len = strlen(file);
    uint64_t hash = fnv1a(0xCBF29CE484222325ull, file, file_len + 1); /* its NUL parts the two */
    hash =
        fnv1a(fnv1a(fnv1a(hash, a.ptr, (size_t)a.len), b.ptr, (size_t)b.len), c.ptr, (size_t)c.len);
    if (!failure_is_new(hash)) return;
    fprintf(stderr, "%s: %.*s%.*s%.*s\n", file, a.len, a.ptr, b.len, b.ptr, c.len, c.ptr);
}

/* Starts the response with the page's status, once. */
static void page_head(PageView *view, HTTP_ResponseBuilder builder)
{
    if (view->head_sent) return;
    http_response_builder_status(builder, view->status);
    http_response_builder_header(builder, HTTP_String{view->content_type, view->content_type_len});
    if (view->extra_header.len > 0) http_response_builder_header(builder, view->extra_header);
    for (HTTP_String line : view->validators)
        if (line.len > 0) http_response_builder_header(builder, line);
    view->head_sent = true;
}

/* The program's run, with its listing printed from the kept text when
** there is one (the same bytes TESK_dump_program writes). */
static int run_program(PageView *view, HTTP_ResponseBuilder builder, TESK_Program program,
                       const char *listing, size_t listing_len, TESK_Arena arena, char *err,
                       int errmax)
{
    if (!view->options->quiet) {
        fputs("=== PROGRAM ===\n", stdout);
        if (listing) fwrite_unlocked(listing, 1, listing_len, stdout);
        else TESK_dump_program(program);
        fputs("===============\n", stdout);
    }

    TESK_State *state = TESK_State_init(&arena, program, err, errmax);
    if (!state) return -1;
    if (view->options->quiet) TESK_State_quiet(state, 1);
    else TESK_State_trace(state, 1);
    for (;;) {
        TESK_Result result = TESK_eval(state);
        switch (result.type) {
        case TESK_DONE: TESK_State_free(state); return 0;
        case TESK_ERROR: TESK_State_free(state); return -1;
        case TESK_VAR: host_read_variable(view, state, result.str); break;
        case TESK_CALL: host_call(view, state, result.str); break;
        case TESK_OUTPUT:
            page_head(view, builder);
            http_response_builder_body(builder, HTTP_String{result.str.ptr, result.str.len});
            break;
        }
    }
}

int render_program(PageView *view, HTTP_ResponseBuilder builder, TESK_Program program,
                   TESK_Arena arena, char *err, int errmax)
{
    return run_program(view, builder, program, nullptr, 0, arena, err, errmax);
}

/* Runs a compiled page and finishes the response: the page, or a 500 with
** the machine's message. The program stays the caller's. */
static void finish_page(PageView *view, HTTP_ResponseBuilder builder, const char *file,
                        const PageProgram *page, TESK_Arena arena)
{
    char err[RENDER_ERR_MAX];
    err[0] = '\0';
    int r = run_program(view, builder, page->program, page->listing, page->listing_len, arena, err,
                        sizeof err);
    if (r < 0) {
        HTTP_String message = {err, (int)strnlen(err, sizeof err)}, none = {nullptr, 0};
        tell_failure(view, file, message, none, none);
        respond_500_text(builder, message, none, none);
        return;
    }
    page_head(view, builder);
    http_response_builder_done(builder);
}

/* Under --cache: the kept page, when its files are as they were, run with
** the machine where its compile left the arena, so that the page sees the
** arena as a compiled view does. */
static bool render_kept_page(PageView *view, HTTP_ResponseBuilder builder, TESK_Arena arena,
                             const char *file)
{
    const PageProgram *kept = pagecache_find(view->pages, file);
    if (!kept) return false;
    assert(kept->arena_cur >= arena.cur && kept->arena_cur <= arena.len);
    arena.cur = kept->arena_cur;
    finish_page(view, builder, file, kept, arena);
    return true;
}

/* Under --cache: runs the freshly compiled page and keeps it (with its
** listing when the console prints one); a page that cannot be kept is
** run and released. */
static void render_and_keep(PageView *view, HTTP_ResponseBuilder builder, TESK_Arena arena,
                            const char *file, const PageFiles *files, TESK_Program program)
{
    PageProgram page = {program, nullptr, 0, arena.cur};
    bool listed =
        view->options->quiet || TESK_list_program(program, &page.listing, &page.listing_len) == 0;
    if (listed && pagecache_keep(view->pages, file, files, &page)) {
        finish_page(view, builder, file, &page, arena);
        return;
    }
    free(page.listing);
    page.listing = nullptr;
    page.listing_len = 0;
    finish_page(view, builder, file, &page, arena);
    free(program.ptr);
}

void render_page(PageView *view, HTTP_ResponseBuilder builder, TESK_Arena arena, const char *file)
{
    /* The response starts as a 200 page; its head is written with the
    ** first output (page_head), after the page had its say on the status. */
    view->status = view->refusal ? view->refusal->status : 200;
    view->head_sent = false;
    bool cache = view->options->cache && view->pages;
    if (cache && render_kept_page(view, builder, arena, file)) return;

    TESK_Compiler *compiler = TESK_Compiler_init(&arena);
    assert(compiler);
    TESK_Compiler_quiet(compiler, view->options->quiet);

    char *loaded_files[MAX_LOADED_FILES];
    int num_loaded = 0;
    char path[PATH_MAX_LEN];
    TESK_String wanted = {file, (int)strlen(file)};
    TESK_CompileResult result;
    PageFiles files; /* under --cache: what the compile read */
    files.count = 0;
    files.complete = true;
    for (;;) {
        /* A path that does not fit the buffer, and a file too long for the
        ** compiler's string lengths, are answered like a missing file. */
        int64_t len = 0;
        char *contents = nullptr;
        if (wanted.len < PATH_MAX_LEN && num_loaded < MAX_LOADED_FILES) {
            memcpy(path, wanted.ptr, (size_t)wanted.len);
            path[wanted.len] = '\0';
            if (cache) pagecache_note_file(&files, wanted);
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
            HTTP_String missing = {wanted.ptr, wanted.len};
            tell_failure(view, file, HTTP_STR("Couldn't find file '"), missing, HTTP_STR("'"));
            respond_500_text(builder, HTTP_STR("Couldn't find file '"), missing, HTTP_STR("'"));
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
            fprintf(options_notice_stream(view->options), "Compilation of '%.*s' failed\n",
                    wanted.len, wanted.ptr);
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
    if (cache) return render_and_keep(view, builder, arena, file, &files, result.program);
    PageProgram page = {result.program, nullptr, 0, arena.cur};
    finish_page(view, builder, file, &page, arena);
    free(result.program.ptr);
}

PageView render_view(const ForumOptions *options, HTTP_Request *request, int user_id, char *scratch,
                     int scratch_cap)
{
    PageView view = {};
    view.options = options;
    view.request = request;
    view.user_id = user_id;
    view.status = 200;
    view.scratch = scratch;
    view.scratch_cap = scratch_cap;
    view.sess_id = -1;
    view.page_size = POSTS_PER_PAGE;
    static const char html[] = "Content-Type: text/html";
    memcpy(view.content_type, html, sizeof html - 1);
    view.content_type_len = (int)sizeof html - 1;
    return view;
}

/* Views outside the request loop render as the forum started without
** options does, with no request and no scratch of their own (host calls
** then build their texts on the heap). */
static const ForumOptions default_options = options_default();

void evaluate_template_2(HTTP_ResponseBuilder builder, TESK_Arena arena, char *file, int user_id)
{
    PageView view = render_view(&default_options, nullptr, user_id, nullptr, 0);
    render_page(&view, builder, arena, file);
}

int evaluate_template(HTTP_ResponseBuilder builder, TESK_Program program, TESK_Arena arena,
                      char *err, int errmax, int user_id)
{
    PageView view = render_view(&default_options, nullptr, user_id, nullptr, 0);
    return render_program(&view, builder, program, arena, err, errmax);
}

/* query_escape(text) in the pages' SQL: the text percent-escaped as a field
** of a query, so that a page builds the link to a member's page with the
** row ('/user?name=' || query_escape(username)); NULL stays NULL. */
static void query_escape_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    const char *text = (const char *)sqlite3_value_text(argv[0]);
    if (!text) return sqlite3_result_null(ctx);
    HTTP_String in = {text, sqlite3_value_bytes(argv[0])};
    long len = text_query_escaped_length(in);
    if (len == in.len) return sqlite3_result_text(ctx, text, in.len, SQLITE_TRANSIENT);
    char *out = len <= 0x7FFFFFFF ? (char *)sqlite3_malloc64((sqlite3_uint64)len) : nullptr;
    if (!out) return sqlite3_result_error_nomem(ctx);
    text_query_escape(in, out);
    sqlite3_result_text(ctx, out, (int)len, sqlite3_free);
}

/* member_name(username, departed): the name pages show for an account,
** "deleted member" for one who left (departed not NULL). */
static void member_name_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    if (sqlite3_value_type(argv[1]) != SQLITE_NULL)
        return sqlite3_result_text(ctx, RENDER_DEPARTED_NAME, -1, SQLITE_STATIC);
    sqlite3_result_value(ctx, argv[0]);
}

/* member_link(id, username, departed): the address of the account's page,
** "/user?name=NAME" (escaped as query_escape does), or "/user?id=N" for
** one who left, whose name no link shows; NULL for a NULL name. */
static void member_link_sql(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    (void)argc;
    const char *text = (const char *)sqlite3_value_text(argv[1]);
    if (!text) return sqlite3_result_null(ctx);
    if (sqlite3_value_type(argv[2]) != SQLITE_NULL) {
        char link[32];
        int n = snprintf(link, sizeof link, "/user?id=%lld", sqlite3_value_int64(argv[0]));
        return sqlite3_result_text(ctx, link, n, SQLITE_TRANSIENT);
    }
    static const char prefix[] = "/user?name=";
    const long plen = (long)sizeof prefix - 1;
    HTTP_String in = {text, sqlite3_value_bytes(argv[1])};
    long len = plen + text_query_escaped_length(in);
    char *out = len <= 0x7FFFFFFF ? (char *)sqlite3_malloc64((sqlite3_uint64)len) : nullptr;
    if (!out) return sqlite3_result_error_nomem(ctx);
    memcpy(out, prefix, (size_t)plen);
    text_query_escape(in, out + plen);
    sqlite3_result_text(ctx, out, (int)len, sqlite3_free);
}

int render_register_sql(sqlite3 *conn)
{
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    int code = sqlite3_create_function(conn, "query_escape", 1, flags, nullptr, query_escape_sql,
                                       nullptr, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_create_function(conn, "member_name", 2, flags, nullptr, member_name_sql,
                                       nullptr, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_create_function(conn, "member_link", 3, flags, nullptr, member_link_sql,
                                       nullptr, nullptr);
    return code;
}
