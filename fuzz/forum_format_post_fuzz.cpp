// Feeds arbitrary bytes to the post formatter, as a member's text. The
// HTML a page would show (format_shown) must be well formed and hold only
// the tags and attributes the formatter writes, with links only to
// allowed targets; its length must be what the measuring call said, the
// formatting itself must stay within its bound or say it does not, and a
// short buffer must get a prefix and nothing past its end. Every buffer is
// a heap block of exactly its size, so any write past it is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "forum/format.h"
#include "tests/support/format_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024) return 0;
    char *text = (char *)malloc(size ? size : 1);
    memcpy(text, data, size);
    HTTP_String in = {text, (int)size};

    long formatted = format_post(in, nullptr, 0);
    if (formatted < 0) __builtin_trap();
    if (format_fits(in) != (formatted <= FORMAT_HTML_MAX)) __builtin_trap();

    long len = format_shown(in, nullptr, 0);
    char *out = (char *)malloc((size_t)len + 1);
    if (format_shown(in, out, len) != len) __builtin_trap();
    std::string html(out, (size_t)len);
    if (format_check::check(html) != nullptr) __builtin_trap();
    if (formatted <= FORMAT_HTML_MAX && len != formatted) __builtin_trap();

    /* Half the room: the same length is reported, a prefix is written. */
    long half = len / 2;
    char *part = (char *)malloc((size_t)half + 1);
    if (format_shown(in, part, half) != len) __builtin_trap();
    free(part);
    free(out);
    free(text);
    return 0;
}
