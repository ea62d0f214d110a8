/*
** The router: an ordered table of routes and a complete server loop that
** answers every request through it.
**
** A route is either a directory of static files mounted under a URL prefix
** or a callback bound to one exact path. Routes are tried in the order they
** were added; the first that answers wins, and a request no route answers
** gets a 404. The router does not copy the strings of its routes: they
** must outlive it.
**
** Path safety: every request path is split into components of a narrow
** alphabet (letters, digits, '-', '_', '.'), "." and ".." are resolved,
** and a path that would climb above its root, holds an empty component or
** any other byte, or has more than MAX_COMPS components is refused with a
** 400. The file path is rebuilt from the sanitized components only, never
** starts with '/' and never holds a ".." component, so no request reaches
** a file outside the mounted directory. A directory given as "/var/www" is
** taken relative to the working directory as "var/www".
*/
#ifndef HTTP_ROUTER_H
#define HTTP_ROUTER_H

#include "src/basic.h"
#include "src/parse.h"
#include "src/server.h"

/* The callback of a dynamic route; it answers the request and finishes it
** with http_response_builder_done. */
typedef void (*HTTP_RouterFunc)(HTTP_Request *req, HTTP_ResponseBuilder res, void *ptr);

struct HTTP_Router;

HTTP_Router *http_router_init(void);
void http_router_free(HTTP_Router *router);
void http_router_dir(HTTP_Router *router, HTTP_String endpoint, HTTP_String path);
/* The method is accepted for symmetry but not used in matching. */
void http_router_func(HTTP_Router *router, HTTP_Method method, HTTP_String endpoint,
                      HTTP_RouterFunc func, void *ptr);
void http_router_resolve(HTTP_Router *router, HTTP_Request *req, HTTP_ResponseBuilder res);

/* Serves forever; -1 only when the server cannot be created or its wait
** fails. Takes ownership of the router. */
int http_serve(char *addr, int port, HTTP_Router *router);

/* Library-internal: the route table and the path helpers, which the tests
** and the path fuzz target call directly. */
#define MAX_COMPS 32
#define ROUTER_PATH_BUF 4096
#define ROUTER_MAX_ROUTES 32

enum RouteType {
    ROUTE_STATIC_DIR = 0,
    ROUTE_DYNAMIC = 1,
};

struct Route {
    RouteType type;
    HTTP_String endpoint; /* prefix (static) or exact path (dynamic) */
    HTTP_String path;     /* mounted directory (static) */
    HTTP_RouterFunc func; /* dynamic */
    void *ptr;            /* dynamic */
};

struct HTTP_Router {
    int num_routes;
    int max_routes;
    Route routes[];
};

bool valid_component_char(char c);
int serialize_parsed_path(HTTP_String *comps, int num_comps, char *dst, int max);
int sanitize_path(HTTP_String path, char *dst, int max);
int swap_parents(HTTP_String original_parent_path, HTTP_String new_parent_path, HTTP_String path,
                 char *mem, int max);

#endif
