/*
** Load-test target: http_serve with a router holding a dynamic route
** "hello" that answers the same 13 bytes as the minimal loop, and a static
** route "/static" mounted on DIR. Driven by wrk from bench/server_wrk.sh.
**
** Usage: http_router_wrk_bench PORT DIR   (DIR relative to the working
** directory, as every router directory is)
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "src/router.h"

static void hello(HTTP_Request *req, HTTP_ResponseBuilder res, void *ptr)
{
    (void)req;
    (void)ptr;
    http_response_builder_status(res, 200);
    http_response_builder_body(res, HTTP_STR("Hello, World!"));
    http_response_builder_done(res);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT DIR\n", argv[0]);
        return 2;
    }
    http_global_init();
    HTTP_Router *router = http_router_init();
    if (router == nullptr) return 1;
    http_router_func(router, HTTP_METHOD_GET, HTTP_STR("hello"), hello, nullptr);
    http_router_dir(router, HTTP_STR("/static"), HTTP_String{argv[2], (int)strlen(argv[2])});
    char addr[] = "127.0.0.1";
    http_serve(addr, atoi(argv[1]), router);
    fprintf(stderr, "cannot serve on 127.0.0.1:%s\n", argv[1]);
    return 1;
}
