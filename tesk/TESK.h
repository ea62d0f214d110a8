/*
** TESK: the public interface of the template language.
**
** A host compiles a template with TESK_Compiler_init / TESK_compile, feeding
** the text of every file the compiler asks for, and runs the resulting
** program with TESK_State_init / TESK_eval. The machine never blocks and
** never calls back: each TESK_eval returns one request (a piece of output,
** a system variable, a system call, an error or the end), and the host
** answers variables and calls through the peek/pop/push functions below
** before calling TESK_eval again.
**
** All memory comes from the host's TESK_Arena, except the compiled program,
** which is a heap block the host releases with free() after the run.
** Strings crossing this interface are views (pointer and length), never
** NUL-terminated; those handed out by the machine live as long as the arena.
*/
#ifndef TESK_H
#define TESK_H

#include <stddef.h>

/* ---- Basics ---------------------------------------------------------- */

/* Bump allocator owned by the host: fill in ptr and len, set cur to 0.
** Nothing is freed one allocation at a time; reset cur to reuse it. */
typedef struct TESK_Arena {
    char *ptr;
    int len;
    int cur;
} TESK_Arena;

typedef struct TESK_String {
    const char *ptr;
    int len;
} TESK_String;

/* The bytes of a compiled template (a malloc'd block owned by the host). */
typedef struct TESK_Program {
    char *ptr;
    int len;
} TESK_Program;

/* Prints the program's listing on standard output. */
void TESK_dump_program(TESK_Program program);
/* The same listing as a heap block (*text, *len bytes, not NUL-terminated;
** the host releases it with free()), for a host that prints it again
** without listing the program anew. -1 when the block cannot be had. */
int TESK_list_program(TESK_Program program, char **text, size_t *len);

/* ---- Compiler -------------------------------------------------------- */

typedef struct TESK_Compiler TESK_Compiler;

typedef enum TESK_CompileResultType {
    TESK_COMPILE_RESULT_DONE = 0,
    TESK_COMPILE_RESULT_FILE = 1,
    TESK_COMPILE_RESULT_ERROR = 2,
} TESK_CompileResultType;

typedef struct TESK_CompileResult {
    TESK_CompileResultType type;
    TESK_Program program; /* DONE: the program, now owned by the host */
    TESK_String path;     /* FILE: the path of the file wanted next */
} TESK_CompileResult;

TESK_Compiler *TESK_Compiler_init(TESK_Arena *arena);
TESK_CompileResult TESK_compile(TESK_Compiler *compiler, TESK_String file, TESK_String content);
void TESK_Compiler_free(TESK_Compiler *compiler);
/* A failed compilation's message goes to standard output; a quiet
** compiler writes it on standard error instead. */
void TESK_Compiler_quiet(TESK_Compiler *compiler, int quiet);

/* ---- Virtual machine ------------------------------------------------- */

typedef struct TESK_State TESK_State;

typedef enum TESK_ResultType {
    TESK_DONE = 0,
    TESK_ERROR = 1,
    TESK_VAR = 2,
    TESK_CALL = 3,
    TESK_OUTPUT = 4,
} TESK_ResultType;

typedef struct TESK_Result {
    TESK_ResultType type;
    TESK_String str; /* OUTPUT: the text; VAR, CALL: the name */
} TESK_Result;

/* Returns null when the arena is full or the program is malformed (then
** "Invalid program" is in err). Messages of a failed run land in err. */
TESK_State *TESK_State_init(TESK_Arena *a, TESK_Program p, char *err, int errmax);
void TESK_State_trace(TESK_State *state, int trace);
/* A running machine writes a line on standard output for every loop step,
** and its trace when that is on; a quiet machine writes nothing there. */
void TESK_State_quiet(TESK_State *state, int quiet);
TESK_Result TESK_eval(TESK_State *state);
void TESK_State_free(TESK_State *state);

/* ---- Host interface -------------------------------------------------- */

/* Peeks and pops work only while a TESK_VAR or TESK_CALL request is open,
** and only within the request's window (the arguments of a call, then the
** values the host pushed). They return 1 on success and 0, changing
** nothing, when the value is out of reach or of another type. Offsets are
** negative: -1 is the top. */
int TESK_peeknone(TESK_State *state, int off);
int TESK_peekint(TESK_State *state, int off, long long *x);
int TESK_peekfloat(TESK_State *state, int off, float *x);
int TESK_peekstr(TESK_State *state, int off, TESK_String *str);

int TESK_popnone(TESK_State *state);
int TESK_popint(TESK_State *state, long long *x);
int TESK_popfloat(TESK_State *state, float *x);
int TESK_popstr(TESK_State *state, TESK_String *str);
int TESK_popany(TESK_State *state);

/* Pushes do nothing unless a request is open. A full arena makes the run
** fail with "Out of memory" at the next TESK_eval. A call is answered by
** pushing its m results and then the integer m. */
void TESK_pushnone(TESK_State *state);
void TESK_pushint(TESK_State *state, long long x);
void TESK_pushfloat(TESK_State *state, float x);
void TESK_pushstr(TESK_State *state, TESK_String str);
void TESK_pusharray(TESK_State *state, int cap);
void TESK_pushmap(TESK_State *state, int cap);

/* Container building on the top of the stack:
**   append: ... array, value      -> ... array
**   insert: ... set, value, key   -> ... set
**   select: ... set, key          -> ... set, selected
** Misuse (wrong container, missing index or key) stops the process. */
void TESK_append(TESK_State *state);
void TESK_insert(TESK_State *state);
void TESK_select(TESK_State *state);

/* 1 when a equals the blen bytes at b (blen < 0: b is NUL-terminated). */
int TESK_streq(TESK_String a, const char *b, int blen);

#endif /* TESK_H */
