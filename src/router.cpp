/*
** Route table, path sanitizing and static files (see router.h).
**
** Paths are never used as given: they are parsed into components that are
** views into the request, resolved, and serialized into a fixed buffer, so
** the bytes that reach open() are exactly the sanitized components joined
** by '/'. Every buffer write is bounded by the buffer's size.
*/
#include "router.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Maps request paths to files or callbacks and runs the server loop that feeds them. Routes sit in
// one fixed-capacity table; http_serve passes each request to http_router_resolve, which tries
// them in insertion order. An attempt parses the request path afresh and returns nonzero once it
// has answered, or zero to let the next route try. Static routes rewrite the path, open the file
// and copy it into the response body, while dynamic ones compare the cleaned path and invoke the
// callback. A malformed path gets its 400 from the first route tried, so later routes do not see
// it.
typedef int File; /* an operating-system file descriptor */

HTTP_Router *http_router_init(void)
{
    // The routes are a flexible array at the end of the record, so one block holds the whole
    // table, one free releases it, and adding a route never moves it.
    HTTP_Router *router =
        (HTTP_Router *)malloc(sizeof(HTTP_Router) + ROUTER_MAX_ROUTES * sizeof(Route));
    if (router == nullptr) return nullptr;
    router->num_routes = 0;
    router->max_routes = ROUTER_MAX_ROUTES;
    return router;
}

void http_router_free(HTTP_Router *router)
{
    free(router);
}

static Route *router_append(HTTP_Router *router)
{
    // A full table ends the process: the 33rd route aborts instead of being dropped silently.
    if (router->num_routes == router->max_routes) abort();
    Route *r = &router->routes[router->num_routes++];
    // The block comes from malloc, so the fields that a route type leaves unset become null only
    // here.
    memset(r, 0, sizeof(*r));
    return r;
}

void http_router_dir(HTTP_Router *router, HTTP_String endpoint, HTTP_String path)
{
    Route *r = router_append(router);
    r->type = ROUTE_STATIC_DIR;
    r->endpoint = endpoint;
    r->path = path;
}

void http_router_func(HTTP_Router *router, HTTP_Method method, HTTP_String endpoint,
                      HTTP_RouterFunc func, void *ptr)
{
    (void)method;
    Route *r = router_append(router);
    r->type = ROUTE_DYNAMIC;
    r->endpoint = endpoint;
    r->func = func;
    r->ptr = ptr;
}

bool valid_component_char(char c)
{
    // Explicit ASCII ranges keep the answer independent of the locale. '%' is not included, so a
    // path that still holds a percent escape is refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

static bool is_dots(HTTP_String s, int n)
{
    // The length test comes first, so that no byte beyond the component is read. "..." and ".a"
    // fail it or the dot tests and stay ordinary names.
    return s.len == n && (n < 1 || s.ptr[0] == '.') && (n < 2 || s.ptr[1] == '.');
}

// Returns the number of resolved components, or -1. For "/a/./b/../c/", "a" is kept, "." skipped,
// "b" stored and dropped again by "..", and "c" stored, which gives 2. "/" alone gives 0, but an
// empty path fails as an empty component.
static int parse_and_sanitize_path(HTTP_String path, HTTP_String *comps, int max_comps)
{
    const char *src = path.ptr;
    int len = path.len;
    int cur = 0;
    if (len > 0 && src[0] == '/') {
        cur = 1;
        if (cur == len) return 0;
    }
    int num = 0;
    for (;;) {
        if (cur == len || !valid_component_char(src[cur]))
            return -1; /* empty component or a byte outside the alphabet */
        int start = cur;
        while (cur < len && valid_component_char(src[cur])) cur++;
        HTTP_String comp = {src + start, cur - start};
        if (is_dots(comp, 2)) {
            if (num == 0) return -1; /* would leave the root */
            num--;
        } else if (!is_dots(comp, 1)) {
            // The limit counts the components held at this moment, since each ".." frees an entry
            // for reuse.
            if (num == max_comps) return -1;
            comps[num++] = comp;
        }
        if (cur == len) return num;
        if (src[cur] != '/') return -1;
        cur++;
        if (cur == len) return num; /* one trailing '/' */
    }
}

int serialize_parsed_path(HTTP_String *comps, int num_comps, char *dst, int max)
{
    // Each component is counted with one extra byte, for its separator or the final NUL: "a" and
    // "bc" need 2 + 3 = 5, the size of "a/bc" with its NUL. An exact fit is refused as well, and
    // with no components max must still leave room for the NUL.
    long need = 0;
    for (int i = 0; i < num_comps; i++) need += comps[i].len + 1;
    if (need >= max) return -1;
    int n = 0;
    for (int i = 0; i < num_comps; i++) {
        if (i > 0) dst[n++] = '/';
        memcpy(dst + n, comps[i].ptr, (size_t)comps[i].len);
        n += comps[i].len;
    }
    dst[n] = '\0';
    return n;
}

int sanitize_path(HTTP_String path, char *dst, int max)
{
    HTTP_String comps[MAX_COMPS];
    int num = parse_and_sanitize_path(path, comps, MAX_COMPS);
    if (num < 0) return -1;
    return serialize_parsed_path(comps, num, dst, max);
}

// Replaces a leading run of whole components: with "/static" swapped for "/var/www",
// "/static/css/a.css" becomes "var/www/css/a.css", while "/staticfiles" does not match. Returns
// the length written, -1 on failure, and 0 for no match or an empty result.
int swap_parents(HTTP_String original_parent_path, HTTP_String new_parent_path, HTTP_String path,
                 char *mem, int max)
{
    HTTP_String orig[MAX_COMPS], repl[MAX_COMPS], comps[MAX_COMPS];
    int num_orig = parse_and_sanitize_path(original_parent_path, orig, MAX_COMPS);
    int num_repl = parse_and_sanitize_path(new_parent_path, repl, MAX_COMPS);
    int num = parse_and_sanitize_path(path, comps, MAX_COMPS);
    if (num_orig < 0 || num_repl < 0 || num < 0) return -1;

    if (num < num_orig) return 0;
    for (int i = 0; i < num_orig; i++)
        if (!http_streq(orig[i], comps[i])) return 0;

    int tail = num - num_orig;
    if (num_repl + tail > MAX_COMPS) return -1;
    HTTP_String out[MAX_COMPS];
    for (int i = 0; i < num_repl; i++) out[i] = repl[i];
    for (int i = 0; i < tail; i++) out[num_repl + i] = comps[num_orig + i];
    return serialize_parsed_path(out, num_repl + tail, mem, max);
}

/* O_NONBLOCK so that a FIFO in a served directory cannot stall the single
** server thread in open(); it changes nothing for regular files. */
static int file_open(const char *path, File *handle, int *size)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // 1 means nothing servable under this name, which lets the caller try an index file; -1 is a
    // real failure.
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? 1 : -1;
    struct stat st;
    // Querying the open descriptor, not the name, ties the type and size to the very file that
    // will be read.
    if (fstat(fd, &st) < 0) {
        close(fd);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        return 1;
    }
    // Sizes from 2 GiB up are refused because the size is handed on as an int.
    if (!S_ISREG(st.st_mode) || st.st_size >= ((off_t)1 << 31)) {
        close(fd);
        return -1;
    }
    *handle = fd;
    *size = (int)st.st_size;
    return 0;
}

/* A read interrupted by a signal before it moved any byte is retried, so a
** signal delivered to the server thread cannot cut a file short. */
static int file_read(File handle, char *dst, int max)
{
    for (;;) {
        ssize_t n = read(handle, dst, (size_t)max);
        if (n >= 0 || errno != EINTR) return (int)n;
    }
}

static void file_close(File handle)
{
    close(handle);
}

static void respond(HTTP_ResponseBuilder res, int status, HTTP_String body)
{
    http_response_builder_status(res, status);
    if (body.len > 0) http_response_builder_body(res, body);
    http_response_builder_done(res);
}

/* Sends an open file as the body of a 200; a short read becomes a 500. */
static void send_file(HTTP_ResponseBuilder res, File file, int size)
{
    http_response_builder_status(res, 200);
    http_response_builder_bodycap(res, size);
    int cap;
    char *buf = http_response_builder_bodybuf(res, &cap);
    if (buf == nullptr) {
        http_response_builder_done(res);
        return;
    }
    int want = size < cap ? size : cap; /* never past the space given */
    int copied = 0;
    while (copied < want) {
        int n = file_read(file, buf + copied, want - copied);
        if (n <= 0) break;
        copied += n;
    }
    // The copy falls short when the file shrank, a read failed or the buffer was smaller than the
    // file. The buffer is acknowledged with 0 bytes before undo drops the 200, so the 500 starts
    // from an empty response.
    if (copied < size) {
        http_response_builder_bodyack(res, 0);
        http_response_builder_undo(res);
        respond(res, 500, HTTP_String{nullptr, 0});
        return;
    }
    http_response_builder_bodyack(res, size);
    http_response_builder_done(res);
}

static int serve_file_or_index(HTTP_ResponseBuilder res, HTTP_String base_endpoint,
                               HTTP_String base_path, HTTP_String endpoint)
{
    char mem[ROUTER_PATH_BUF];
    int len = swap_parents(base_endpoint, base_path, endpoint, mem, sizeof(mem));
    if (len == 0) return 0;
    if (len < 0) {
        respond(res, 400, HTTP_STR("Invalid path"));
        return 1;
    }

    File file;
    int size;
    int r = file_open(mem, &file, &size);
    // A directory and a missing name both arrive here, so either gets one more try with the index
    // name.
    if (r == 1) {
        static const char index[] = "/index.html";
        // sizeof counts the NUL, so the suffix takes 12 bytes and the longest path that fits is
        // 4084.
        if (len + (int)sizeof(index) > ROUTER_PATH_BUF) {
            respond(res, 500, HTTP_String{nullptr, 0});
            return 1;
        }
        memcpy(mem + len, index, sizeof(index));
        r = file_open(mem, &file, &size);
        if (r == 1) return 0; /* a directory without an index: later routes */
    }
    if (r < 0) {
        respond(res, 500, HTTP_String{nullptr, 0});
        return 1;
    }
    send_file(res, file, size);
    file_close(file);
    return 1;
}

static int serve_dynamic_route(Route *route, HTTP_Request *req, HTTP_ResponseBuilder res)
{
    char mem[ROUTER_PATH_BUF];
    int len = sanitize_path(req->url.path, mem, sizeof(mem));
    if (len < 0) {
        respond(res, 400, HTTP_STR("Invalid path"));
        return 1;
    }
    // The cleaned path has no leading or trailing '/': a request for "/a/b/" matches the endpoint
    // "a/b", and an endpoint has to be registered in that form.
    if (!http_streq(HTTP_String{mem, len}, route->endpoint)) return 0;
    route->func(req, res, route->ptr);
    return 1;
}

void http_router_resolve(HTTP_Router *router, HTTP_Request *req, HTTP_ResponseBuilder res)
{
    for (int i = 0; i < router->num_routes; i++) {
        Route *route = &router->routes[i];
        int answered;
        switch (route->type) {
        case ROUTE_STATIC_DIR:
            answered = serve_file_or_index(res, route->endpoint, route->path, req->url.path);
            break;
        case ROUTE_DYNAMIC: answered = serve_dynamic_route(route, req, res); break;
        default: respond(res, 500, HTTP_String{nullptr, 0}); return;
        }
        if (answered) return;
    }
    respond(res, 404, HTTP_String{nullptr, 0});
}

int http_serve(char *addr, int port, HTTP_Router *router)
{
    HTTP_Server *server = http_server_init_ex(HTTP_String{addr, (int)strlen(addr)}, (uint16_t)port,
                                              0, HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0});
    // The router is freed on this path too, so the caller must not use it after any return.
    if (server == nullptr) {
        http_router_free(router);
        return -1;
    }
    for (;;) {
        HTTP_Request *req;
        HTTP_ResponseBuilder res;
        int r = http_server_wait(server, &req, &res);
        if (r < 0) break;
        // A result of 1, a wait interrupted by a signal, sets no request, so the loop just waits
        // again.
        if (r == 0) http_router_resolve(router, req, res);
    }
    http_server_free(server);
    http_router_free(router);
    return -1;
}
