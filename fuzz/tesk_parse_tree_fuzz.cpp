// Parses arbitrary bytes as a template, twice: on a small arena, where
// running out of room is common, and on a large one (the size the forum
// renders pages with). Each arena is a heap block of exactly its size and
// the text a copy of exactly the input, so the sanitizer catches any
// access outside either. The arenas hold a fill pattern wherever they are
// not in use (restored after each run over the bytes that run used): a
// walk of the tree over a field the parser did not set would follow a
// wild pointer and crash.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tesk/parse.h"

static const int SMALL_ARENA = 1024;
static const int LARGE_ARENA = 1 << 20;
static const unsigned char FILL = 0xA5;
static char *small_arena, *large_arena;

struct Run {
    ParseResult r;
    char err[512];
    int used;
};

static void check_run(const Run &run, int size)
{
    if (run.used < 0 || run.used > size) abort();
    if (run.r.node) {
        if (run.r.errlen != -1 || run.r.node->type != NODE_GLOBAL_BLOCK) abort();
        for (Node *n = run.r.includes; n; n = n->include_next)
            if (n->type != NODE_INCLUDE || n->include_root) abort();
        print_node(run.r.node);
    } else {
        if (run.r.includes || run.r.errlen <= 0) abort();
        if (strncmp(run.err, "Error (line ", 12) != 0) abort();
    }
}

static Run run_parse(char *text, int len, char *arena_buf, int size)
{
    TESK_Arena a = {arena_buf, size, 0};
    Run run;
    run.err[0] = '\0';
    run.r = parse(String{text, len}, &a, run.err, (int)sizeof run.err);
    run.used = a.cur;
    check_run(run, size);
    memset(arena_buf, FILL, (size_t)run.used);
    return run;
}

static bool ends_with(const char *s, const char *tail)
{
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* The tree dumps are only walked, not read. */
    if (!freopen("/dev/null", "w", stdout)) abort();
    small_arena = (char *)malloc(SMALL_ARENA);
    large_arena = (char *)malloc(LARGE_ARENA);
    if (!small_arena || !large_arena) abort();
    memset(small_arena, FILL, SMALL_ARENA);
    memset(large_arena, FILL, LARGE_ARENA);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    int len = (int)size;
    char *text = (char *)malloc(size ? size : 1);
    if (size) memcpy(text, data, size);
    Run s = run_parse(text, len, small_arena, SMALL_ARENA);
    Run l = run_parse(text, len, large_arena, LARGE_ARENA);

    /* Up to the point where the small arena runs out both parses are the
    ** same, so the small one can only differ by running out of memory. */
    if (l.r.node && !s.r.node && strcmp(s.err, l.err) != 0 && !ends_with(s.err, "Out of memory"))
        abort();
    if (!l.r.node && !s.r.node && strcmp(s.err, l.err) != 0 && !ends_with(s.err, "Out of memory"))
        abort();
    if (s.r.node && !l.r.node) abort();

    free(text);
    return 0;
}
