// Feeds arbitrary bytes to the request parser. The input is copied into a
// heap block of exactly its size, so any read past the length is caught,
// and the parser may join a chunked body in place. A complete request must
// stay complete, with the same length, when parsed alone, and its target
// holds a '%' only in the query, kept there as sent.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/http_parse_fuzz.h"
#include "src/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (size_t)1 << 20) return 0;
    int len = (int)size;
    char *buf = exact_copy(data, size);
    HTTP_Request req;
    int r = http_parse_request(buf, len, &req);
    if (r < -1 || r > len) __builtin_trap();
    if (r > 0) {
        if (req.raw.ptr != buf || req.raw.len != r) __builtin_trap();
        if (req.num_headers < 0 || req.num_headers > HTTP_MAX_HEADERS) __builtin_trap();
        for (int i = 0; i < req.num_headers; i++)
            if (!inside(req.headers[i].name, buf, r) || !inside(req.headers[i].value, buf, r))
                __builtin_trap();
        if (!inside(req.body, buf, r) || !inside(req.url.path, buf, r)) __builtin_trap();
        if (!query_bytes(req.url.query) || holds_percent(req.url.path)) __builtin_trap();

        char *again = exact_copy(data, (size_t)r);
        HTTP_Request req2;
        if (http_parse_request(again, r, &req2) != r) __builtin_trap();
        free(again);
    }
    free(buf);
    return 0;
}
