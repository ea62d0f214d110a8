/*
** Fuzzes path sanitizing and parent swapping. Whatever the bytes, a
** result must fit the buffer it was given, end with its NUL, have no
** leading '/', no empty component and no ".." component, and consist of
** component characters and separators only.
**
** Input: one byte choosing the buffer size, then up to three paths
** separated by newlines (parent, new parent, path). With one path only
** sanitize_path is run.
*/
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/router.h"

static void check_result(const char *mem, int n, int max)
{
    if (n < 0) return;
    if (n >= max || mem[n] != '\0' || (int)strlen(mem) != n) abort();
    if (n > 0 && (mem[0] == '/' || mem[n - 1] == '/')) abort();
    int start = 0;
    for (int i = 0; i <= n; i++) {
        if (i < n && mem[i] != '/') {
            if (!valid_component_char(mem[i])) abort();
            continue;
        }
        int len = i - start;
        if (n > 0 && len == 0) abort(); /* empty component */
        if (len == 2 && mem[start] == '.' && mem[start + 1] == '.') abort();
        if (len == 1 && mem[start] == '.') abort();
        start = i + 1;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 70000) return 0;
    /* Small buffers test the bounds; 0 means the router's own size. */
    int max = data[0] == 0 ? ROUTER_PATH_BUF : data[0];
    const char *src = (const char *)data + 1;
    int len = (int)size - 1;

    HTTP_String parts[3];
    int num = 0, start = 0;
    for (int i = 0; i <= len && num < 3; i++) {
        if (i == len || (src[i] == '\n' && num < 2)) {
            parts[num++] = HTTP_String{src + start, i - start};
            start = i + 1;
        }
    }

    /* Exactly max bytes on the heap, so that any overrun is caught. */
    char *mem = (char *)malloc((size_t)max);
    if (num < 3) {
        int n = sanitize_path(parts[0], mem, max);
        check_result(mem, n, max);
    } else {
        int n = swap_parents(parts[0], parts[1], parts[2], mem, max);
        if (n < -1) abort();
        if (n > 0) /* 0: not below the parent, nothing written */
            check_result(mem, n, max);
    }
    free(mem);
    return 0;
}
