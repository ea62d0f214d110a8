/*
** The template machine: a stack machine that runs a compiled program and
** hands its output to the host one value at a time.
**
** Three stacks: the evaluation stack of values, the group stack (each group
** is the stack depth at which a run of values begins; the innermost group
** runs up to the top), and the call frames. A frame names the group whose
** values are its function's variable slots. Frame 0 is the top level, whose
** variables are group 0.
**
** The machine never calls the host. TESK_eval returns whenever it has a
** piece of output, needs a system variable or call answered, fails or ends;
** while a variable or call is pending, the host reads and writes the top of
** the stack through the host interface, within the window that starts at
** the current group (stack_base_for_user).
**
** All limits are checked: a program that would overflow a stack or leave
** the code or data section ends the run with TESK_ERROR and a message,
** never with a write outside the state. Turning a value into output text
** costs at most the arena it could fill: a text longer than the arena's
** room, or a walk over more values than the arena has 8-byte slots, ends
** the run with "Out of memory".
*/
#ifndef TESK_EVAL_H
#define TESK_EVAL_H

#include <stdint.h>
#include "tesk/TESK.h"
#include "tesk/basic.h"
#include "tesk/value.h"

#define FRAME_LIMIT 128
#define EVAL_STACK_LIMIT 128
#define GROUP_LIMIT 128

struct Frame {
    int group;       /* index of the group holding the variable slots */
    int return_addr; /* code offset at which the caller continues */
};

struct TESK_State {
    String code;
    String data;
    int off; /* next byte to execute */
    bool trace;
    bool quiet; /* nothing on standard output, trace included */
    TESK_Arena *a;
    char *errbuf;
    int errmax;
    int errlen; /* untruncated message length, 0 while none */

    int num_frames;
    Frame frames[FRAME_LIMIT];
    int eval_depth;
    Value eval_stack[EVAL_STACK_LIMIT];
    int num_groups;
    int groups[GROUP_LIMIT];

    /* Pending output run: the num_prints values below the top, delivered
    ** from the oldest; cur_print is the next one. */
    int cur_print;
    int num_prints;

    /* Pending request (length 0 when none) and the host's answer state. */
    String sysvar;
    String syscall;
    bool syscall_error;
    int stack_base_for_user;
};

/* Runs one instruction: 0 continue, 1 the program ended, -1 error. */
int step(TESK_State *state);
void eval_report(TESK_State *state, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* A variable or call request is open and no answer has failed. */
bool in_syscall(TESK_State *state);

#endif /* TESK_EVAL_H */
