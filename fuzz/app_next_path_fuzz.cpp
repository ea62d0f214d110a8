// Feeds arbitrary paths to the rule of the page to return to after logging
// in (text_next_path), into an output of exactly the room it promises. A
// path it takes must be one a browser goes to on this site and nowhere
// else: one '/' first, never "//", nothing under /api/, no dot segment or
// '%' left in its path, no ';'; taking it again gives it back unchanged,
// and a path with nothing to resolve or rewrite is taken as it is.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "forum/text.h"
#include "fuzz/http_parse_fuzz.h"

// Whether the path part (up to '?' or '#') has a "." or ".." segment.
static bool has_dot_segment(const std::string &p, size_t end)
{
    for (size_t i = 0; i < end;) {
        size_t j = p.find('/', i + 1);
        if (j == std::string::npos || j > end) j = end;
        std::string seg = p.substr(i + 1, j - i - 1);
        if (seg == "." || seg == "..") return true;
        i = j;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;
    char *in = exact_copy(data, size);
    char *out = (char *)malloc(size ? size : 1);
    int n = text_next_path(HTTP_String{in, (int)size}, out);
    if (n < -1 || n > (int)size) __builtin_trap();
    if (n >= 0) {
        std::string got(out, (size_t)n), given(in, size);
        size_t end = got.find_first_of("?#");
        if (end == std::string::npos) end = got.size();
        if (got.empty() || got[0] != '/' || got.rfind("//", 0) == 0 || got.rfind("/api/", 0) == 0 ||
            got.find(';') != std::string::npos || has_dot_segment(got, end) ||
            got.find_first_of("%\\", 0) < end)
            __builtin_trap();
        char *again = (char *)malloc((size_t)n + 1);
        if (text_next_path(HTTP_String{out, n}, again) != n || memcmp(again, out, (size_t)n) != 0)
            __builtin_trap();
        free(again);
        size_t given_end = given.find_first_of("?#");
        if (given_end == std::string::npos) given_end = given.size();
        if (!has_dot_segment(given, given_end) && given.find(';') == std::string::npos &&
            got != given)
            __builtin_trap();
    }
    free(out);
    free(in);
    return 0;
}
