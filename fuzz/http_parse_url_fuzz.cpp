// Feeds arbitrary bytes to the URL and address parsers in an exact-size
// heap copy. Every view must lie inside the consumed bytes, and the
// consumed prefix alone must parse to the same length. Escapes appear only
// in the query, and only whole.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/http_parse_fuzz.h"
#include "src/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (size_t)1 << 16) return 0;
    int len = (int)size;
    char *buf = exact_copy(data, size);

    HTTP_URL url;
    int r = http_parse_url(buf, len, &url);
    if (r < -1 || r > len) __builtin_trap();
    if (r >= 0) {
        HTTP_Authority *a = &url.authority;
        if (!inside(url.scheme, buf, r) || !inside(url.path, buf, r) ||
            !inside(url.query, buf, r) || !inside(url.fragment, buf, r) ||
            !inside(a->userinfo, buf, r) || !inside(a->host.text, buf, r))
            __builtin_trap();
        if (a->port < 0 || a->port > 65535) __builtin_trap();
        if (!escapes_whole(url.query) || holds_percent(url.path) || holds_percent(url.fragment) ||
            holds_percent(a->userinfo) || holds_percent(a->host.text))
            __builtin_trap();
        HTTP_URL again;
        if (http_parse_url(buf, r, &again) != r) __builtin_trap();
    }

    HTTP_IPv4 v4;
    r = http_parse_ipv4(buf, len, &v4);
    if (r < -1 || r > len) __builtin_trap();
    HTTP_IPv6 v6;
    r = http_parse_ipv6(buf, len, &v6);
    if (r < -1 || r > len) __builtin_trap();

    free(buf);
    return 0;
}
