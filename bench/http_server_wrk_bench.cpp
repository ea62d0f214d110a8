/*
** Load-test target: the server with a minimal request loop that answers
** every request with the same 13-byte body. Driven by wrk from
** bench/server_wrk.sh, which prints the figures.
**
** Usage: http_server_wrk_bench [PORT]   (default 18080, on 127.0.0.1)
*/
#include <stdio.h>
#include <stdlib.h>

#include "src/server.h"

int main(int argc, char **argv)
{
    int port = argc > 1 ? atoi(argv[1]) : 18080;
    http_global_init();
    HTTP_Server *server = http_server_init(HTTP_STR("127.0.0.1"), (uint16_t)port);
    if (server == nullptr) {
        fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    for (;;) {
        HTTP_Request *req;
        HTTP_ResponseBuilder res;
        int r = http_server_wait(server, &req, &res);
        if (r < 0) break;
        if (r > 0) continue;
        http_response_builder_status(res, 200);
        http_response_builder_body(res, HTTP_STR("Hello, World!"));
        http_response_builder_done(res);
    }
    http_server_free(server);
    return 1;
}
