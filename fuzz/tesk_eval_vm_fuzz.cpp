// Runs arbitrary code through the machine: the first byte splits the input
// into a code and a data section. The machine must end every run with
// DONE or ERROR (or use up the run's budget) without touching memory
// outside its state and arena, and the same holds for the host interface
// while it answers the program's requests. POP on an empty group is a
// deliberate assertion for programs that break the assembler's rules, so
// the harness ends a run that is about to execute one. Requests are
// answered like a host would: a variable with one integer, a call with its
// arguments dropped and one string result.
//
// The whole run has a budget, not just each step: a program can loop
// forever, and printing a container costs a walk over its values (up to one
// per 8 bytes of the arena, the machine's own bound) however short its
// text. Two seeds keep those runs in the corpus: doubling_print doubles a
// shared array and prints it every round, shared_array_reprinted prints one
// such array of 8191 values again and again.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vector>
#include "tesk/assemble.h"
#include "tesk/eval.h"

// POP with nothing in the current group: the machine asserts on purpose.
static bool pop_on_empty_group(TESK_State *s)
{
    if (s->off < 0 || s->off >= s->code.len || (uint8_t)s->code.ptr[s->off] != OPCODE_POP)
        return false;
    return s->num_groups > 0 && s->eval_depth <= s->groups[s->num_groups - 1];
}

// Instructions executed plus output pieces delivered, per run.
static const int MAX_STEPS = 20000;
// Pieces converted from an array or a map, per run: each may walk up to
// 8193 values with the harness's 64 KiB arena.
static const int MAX_CONTAINER_OUTPUTS = 16;

// The value that the next TESK_eval call delivers as a piece of output.
static Value next_piece(TESK_State *s)
{
    return s->eval_stack[s->eval_depth - s->num_prints + s->cur_print];
}

static bool is_container(Value v)
{
    return type_of(v) == TYPE_ARRAY || type_of(v) == TYPE_MAP;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1 || size > 4096) return 0;
    size_t code_len = bytes[0] % (size);
    const uint8_t *body = bytes + 1;
    size_t body_len = size - 1;
    if (code_len > body_len) code_len = body_len;

    std::vector<char> prog(12 + body_len);
    uint32_t head[3] = {0xFEEDBEEFu, (uint32_t)code_len, (uint32_t)(body_len - code_len)};
    memcpy(prog.data(), head, sizeof(head));
    memcpy(prog.data() + 12, body, body_len);
    static char mem[1 << 16] __attribute__((aligned(8)));
    TESK_Arena arena{mem, (int)sizeof(mem), 0};
    char err[128];
    TESK_State *s =
        TESK_State_init(&arena, TESK_Program{prog.data(), (int)prog.size()}, err, sizeof(err));
    if (!s) return 0;
    FILE *saved = stdout;
    static FILE *devnull = fopen("/dev/null", "w");
    stdout = devnull;
    // Driven one instruction at a time so that endless loops (a template's
    // `while true` runs forever too) stay within the budget. Output runs go
    // through TESK_eval, which delivers a pending piece without stepping;
    // requests are answered and then resumed the way TESK_eval resumes them.
    int steps = 0, container_outputs = 0;
    while (steps++ < MAX_STEPS) {
        if (s->num_prints > 0) {
            if (is_container(next_piece(s)) && ++container_outputs > MAX_CONTAINER_OUTPUTS) break;
            if (TESK_eval(s).type != TESK_OUTPUT) break;
            continue;
        }
        if (pop_on_empty_group(s)) break;
        if (step(s) != 0) break;
        if (s->sysvar.len > 0) {
            TESK_pushint(s, 7);
            if (s->syscall_error) break;
            s->sysvar = String{NULL, 0};
        } else if (s->syscall.len > 0) {
            while (TESK_popany(s)) {
            }
            TESK_pushstr(s, TESK_String{"r", 1});
            TESK_pushint(s, 1);
            if (s->syscall_error) break;
            // The count on top, the one result below it, at the group's start.
            int start = s->groups[s->num_groups - 1];
            s->eval_stack[start] = s->eval_stack[s->eval_depth - 2];
            s->eval_depth = start + 1;
            s->syscall = String{NULL, 0};
        }
    }
    stdout = saved;
    return 0;
}
