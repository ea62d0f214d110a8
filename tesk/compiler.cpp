/*
** Compiler driver: collects a template's files through include requests
** to the host, links include statements to the trees of their files, and
** assembles the main file's tree. See compiler.h for the protocol.
**
** Messages of a failed compilation go to standard output, or to standard
** error for a quiet compiler; the host only learns that the compilation
** failed. Two failures are this module's own:
** a 33rd file would be needed ("File limit reached"), and a file that
** includes itself, directly or through others, which the assembler
** reports when it meets the file again inside its own inclusion.
*/
#include "tesk/compiler.h"

#include <assert.h>
#include <stdio.h>

#include "tesk/assemble.h"
#include "tesk/parse.h"

/* The driver's messages are at most this long, as the parser's are. */
#define COMPILER_MSG_MAX 512

TESK_Compiler *TESK_Compiler_init(TESK_Arena *arena)
{
    TESK_Compiler *c = (TESK_Compiler *)alloc(arena, sizeof(TESK_Compiler), 8);
    if (!c) return nullptr;
    c->arena = arena;
    c->num_files = 0;
    c->waiting_file = String{};
    c->waiting = false;
    c->quiet = false;
    return c;
}

void TESK_Compiler_quiet(TESK_Compiler *compiler, int quiet)
{
    compiler->quiet = quiet != 0;
}

void TESK_Compiler_free(TESK_Compiler *compiler)
{
    (void)compiler; /* everything lives in the arena */
}

static TESK_CompileResult compile_result(TESK_CompileResultType type)
{
    return TESK_CompileResult{type, TESK_Program{}, TESK_String{}};
}

static TESK_CompileResult compile_failed(TESK_Compiler *c, const char *msg)
{
    fputs(msg, c->quiet ? stderr : stdout);
    fputc('\n', c->quiet ? stderr : stdout);
    return compile_result(TESK_COMPILE_RESULT_ERROR);
}

static Node *find_file_root(TESK_Compiler *c, String path)
{
    for (int i = 0; i < c->num_files; i++)
        if (streq(c->files[i].file, path)) return c->files[i].root;
    return nullptr;
}

/* Links every include statement it can to a stored file. Returns the
** first one whose file is missing, or null when all are linked. */
static Node *link_includes(TESK_Compiler *c)
{
    for (int i = 0; i < c->num_files; i++) {
        for (Node *include = c->files[i].includes; include; include = include->include_next) {
            assert(include->type == NODE_INCLUDE);
            if (!include->include_root)
                include->include_root = find_file_root(c, include->include_path);
            if (!include->include_root) return include;
        }
    }
    return nullptr;
}

TESK_CompileResult TESK_compile(TESK_Compiler *compiler, TESK_String file, TESK_String content)
{
    TESK_Compiler *c = compiler;
    char msg[COMPILER_MSG_MAX];

    if (c->num_files == FILE_LIMIT) {
        snprintf(msg, sizeof msg, "Error: File limit reached (at most %d files)", FILE_LIMIT);
        return compile_failed(c, msg);
    }
    String name = c->waiting ? c->waiting_file : String{(char *)file.ptr, file.len};
    c->waiting = false;

    ParseResult parsed = parse(String{(char *)content.ptr, content.len}, c->arena, msg, sizeof msg);
    if (!parsed.node) return compile_failed(c, msg);
    c->files[c->num_files++] = CompiledFile{name, parsed.node, parsed.includes};

    Node *missing = link_includes(c);
    if (missing) {
        String path = missing->include_path;
        if (c->num_files == FILE_LIMIT) {
            snprintf(msg, sizeof msg,
                     "Error: File limit reached (at most %d files) including '%.*s'", FILE_LIMIT,
                     path.len, path.ptr);
            return compile_failed(c, msg);
        }
        c->waiting_file = path;
        c->waiting = true;
        TESK_CompileResult r = compile_result(TESK_COMPILE_RESULT_FILE);
        r.path = TESK_String{path.ptr, path.len};
        return r;
    }

    AssembleResult assembled = assemble(c->files[0].root, c->arena, msg, sizeof msg);
    if (assembled.errlen > 0) return compile_failed(c, msg);
    TESK_CompileResult r = compile_result(TESK_COMPILE_RESULT_DONE);
    r.program = assembled.program;
    return r;
}
