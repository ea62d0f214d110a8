// Compiles arbitrary text as a template through the driver, serving the
// same text for every included path, and lists the program (it is not run:
// a template may loop for ever). Also lists the raw input as a code section
// behind a valid header. Nothing may crash, hang or read outside its
// buffers.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tesk/TESK.h"
#include "tesk/assemble.h"

static char arena_mem[4 << 20];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size > (1 << 16)) return 0;
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);

    TESK_Arena arena = {arena_mem, (int)sizeof arena_mem, 0};
    TESK_Compiler *c = TESK_Compiler_init(&arena);
    TESK_String content = {text, (int)size};
    TESK_CompileResult r = TESK_compile(c, TESK_String{"main", 4}, content);
    while (r.type == TESK_COMPILE_RESULT_FILE) r = TESK_compile(c, r.path, content);
    TESK_Compiler_free(c);
    if (r.type == TESK_COMPILE_RESULT_DONE) {
        TESK_dump_program(r.program);
        free(r.program.ptr);
    }

    /* The raw bytes as a code section: header, code, no data. */
    char *prog = (char *)malloc(size + 12);
    uint32_t head[3] = {PROGRAM_MAGIC, (uint32_t)size, 0};
    memcpy(prog, head, 12);
    memcpy(prog + 12, data, size);
    print_program(TESK_Program{prog, (int)size + 12});
    free(prog);
    free(text);
    return 0;
}
