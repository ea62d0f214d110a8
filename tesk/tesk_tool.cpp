/*
** tesk: compiles a template file with the files it includes and runs it,
** printing its output, so that a page can be checked without the server.
**
**     tesk [-l] [-t] [-q] [-c] [-o OUT] FILE
**
**     -l      print the program listing before running it
**     -t      trace the machine: each instruction as it runs
**     -q      do not print the template's output
**     -c      compile only (with -l: the listing alone)
**     -o OUT  write the template's output to the file OUT
**
** Include paths, like FILE, are relative to the working directory. The
** tool has no database and no session: every system variable and every
** system call yields none. Listing, trace and output go to standard
** output, in the order in which they happen; so do the machine's "for
** end" lines, which it prints for every loop step even without a trace,
** and the compiler's messages. -o keeps the page apart from all of them.
** Run-time errors and the tool's own messages go to standard error.
** Exit status: 0 when the template compiled and ran to its end, 1 when it
** failed to compile or run, 2 for a usage error.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tesk/TESK.h"
#include "tesk/basic.h"
#include "tesk/file.h"

/* Generous: the server renders a page in 1 MiB. */
#define TOOL_ARENA_SIZE (64 << 20)
/* The compiler takes at most 32 files; one more slot is never needed. */
#define TOOL_MAX_FILES 33

struct Options {
    bool listing;
    bool trace;
    bool quiet;
    bool compile_only;
    const char *out_path;
    const char *path;
};

static int usage(void)
{
    fprintf(stderr, "usage: tesk [-l] [-t] [-q] [-c] [-o OUT] FILE\n"
                    "  -l      print the program listing before running it\n"
                    "  -t      trace the machine while it runs\n"
                    "  -q      do not print the template's output\n"
                    "  -c      compile only\n"
                    "  -o OUT  write the template's output to the file OUT\n");
    return 2;
}

static bool parse_options(int argc, char **argv, Options *opt)
{
    *opt = Options{};
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] == '-' && arg[1] != '\0' && !opt->path) {
            for (const char *f = arg + 1; *f; f++) {
                switch (*f) {
                case 'l': opt->listing = true; break;
                case 't': opt->trace = true; break;
                case 'q': opt->quiet = true; break;
                case 'c': opt->compile_only = true; break;
                case 'o':
                    /* The file name is the rest of the word or the next one. */
                    if (f[1] != '\0') opt->out_path = f + 1;
                    else if (i + 1 < argc) opt->out_path = argv[++i];
                    else return false;
                    f += strlen(f) - 1;
                    break;
                default: return false;
                }
            }
        } else if (!opt->path) {
            opt->path = arg;
        } else {
            return false;
        }
    }
    return opt->path != nullptr;
}

struct LoadedFiles {
    String texts[TOOL_MAX_FILES];
    int count;
};

static void free_files(LoadedFiles *files)
{
    for (int i = 0; i < files->count; i++) free(files->texts[i].ptr);
    files->count = 0;
}

/* Compiles the file at path, asking the disk for each include. Returns a
** program with a null pointer on failure, after a message. */
static TESK_Program compile_file(const char *path, TESK_Arena *arena, LoadedFiles *files)
{
    TESK_Compiler *compiler = TESK_Compiler_init(arena);
    if (!compiler) {
        fprintf(stderr, "tesk: out of memory\n");
        return TESK_Program{};
    }
    TESK_String want = {path, (int)strlen(path)};
    TESK_Program program = {};
    for (;;) {
        String text;
        if (files->count == TOOL_MAX_FILES ||
            file_read_all(String{(char *)want.ptr, want.len}, &text) < 0) {
            fprintf(stderr, "tesk: couldn't read file '%.*s'\n", want.len, want.ptr);
            break;
        }
        files->texts[files->count++] = text;
        TESK_CompileResult r = TESK_compile(compiler, want, TESK_String{text.ptr, text.len});
        if (r.type == TESK_COMPILE_RESULT_FILE) {
            want = r.path;
            continue;
        }
        if (r.type == TESK_COMPILE_RESULT_DONE) program = r.program;
        break;
    }
    TESK_Compiler_free(compiler);
    return program;
}

/* The tool can answer nothing: a variable is none, a call yields none. */
static void answer_with_none(TESK_State *state, TESK_ResultType type)
{
    if (type == TESK_CALL) {
        long long argc;
        TESK_popint(state, &argc);
        TESK_pushnone(state);
        TESK_pushint(state, 1);
    } else {
        TESK_pushnone(state);
    }
}

static bool run_program(TESK_Program program, TESK_Arena *arena, const Options *opt, FILE *out)
{
    char err[512] = "";
    TESK_State *state = TESK_State_init(arena, program, err, sizeof err);
    if (!state) {
        fprintf(stderr, "%s\n", err[0] ? err : "tesk: out of memory");
        return false;
    }
    TESK_State_trace(state, opt->trace);
    for (;;) {
        TESK_Result r = TESK_eval(state);
        switch (r.type) {
        case TESK_OUTPUT:
            if (!opt->quiet) fwrite(r.str.ptr, 1, (size_t)r.str.len, out);
            break;
        case TESK_VAR:
        case TESK_CALL: answer_with_none(state, r.type); break;
        case TESK_DONE: TESK_State_free(state); return true;
        case TESK_ERROR:
            fflush(stdout);
            fprintf(stderr, "%s\n", err);
            TESK_State_free(state);
            return false;
        }
    }
}

int main(int argc, char **argv)
{
    Options opt;
    if (!parse_options(argc, argv, &opt)) return usage();

    char *mem = (char *)malloc(TOOL_ARENA_SIZE);
    if (!mem) {
        fprintf(stderr, "tesk: out of memory\n");
        return 1;
    }
    TESK_Arena arena = {mem, TOOL_ARENA_SIZE, 0};
    LoadedFiles files = {};

    TESK_Program program = compile_file(opt.path, &arena, &files);
    bool ok = program.ptr != nullptr;
    if (ok && opt.listing) TESK_dump_program(program);
    if (ok && !opt.compile_only) {
        FILE *out = stdout;
        if (opt.out_path && !(out = fopen(opt.out_path, "wb"))) {
            fprintf(stderr, "tesk: couldn't write file '%s'\n", opt.out_path);
            ok = false;
        } else {
            ok = run_program(program, &arena, &opt, out);
            if (out != stdout && fclose(out) != 0) {
                fprintf(stderr, "tesk: couldn't write file '%s'\n", opt.out_path);
                ok = false;
            }
        }
    }
    fflush(stdout);

    free(program.ptr);
    free_files(&files);
    free(mem);
    return ok ? 0 : 1;
}
