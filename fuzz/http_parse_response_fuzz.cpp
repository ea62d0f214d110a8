// Feeds arbitrary bytes to the response parser in an exact-size heap copy.
// A complete response must stay complete, with the same length, alone.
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
    HTTP_Response res;
    res.context = buf;
    int r = http_parse_response(buf, len, &res);
    if (r < -1 || r > len) __builtin_trap();
    if (res.context != buf) __builtin_trap();
    if (r > 0) {
        if (res.status < 0 || res.status > 999) __builtin_trap();
        if (res.num_headers < 0 || res.num_headers > HTTP_MAX_HEADERS) __builtin_trap();
        for (int i = 0; i < res.num_headers; i++)
            if (!inside(res.headers[i].name, buf, r) || !inside(res.headers[i].value, buf, r))
                __builtin_trap();
        if (!inside(res.body, buf, r) || !inside(res.reason, buf, r)) __builtin_trap();

        char *again = exact_copy(data, (size_t)r);
        HTTP_Response res2;
        if (http_parse_response(again, r, &res2) != r) __builtin_trap();
        free(again);
    }
    free(buf);
    return 0;
}
