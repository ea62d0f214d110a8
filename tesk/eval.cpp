/*
** The template machine (see eval.h) and its host interface.
**
** step() decodes one instruction and executes it with one switch case per
** opcode. Before executing, it checks that the whole instruction lies in
** the code section, and every data reference, variable slot, group and
** stack position an instruction touches is checked as it is used: a program
** that breaks the assembler's rules fails with "Invalid program" instead of
** reading or writing outside the state. The evaluation stack and the group
** stack fail with "Stack limit reached" and "Group limit reached".
**
** Host interface: peeks, pops and pushes act only while a request is open
** (in_syscall) and only within its window. A push that cannot allocate, or
** that would overflow the stack, records the message and sets
** syscall_error; every later push is ignored and the next TESK_eval fails.
*/
#include <assert.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include "tesk/eval.h"
#include "tesk/assemble.h"

/* ---- Errors and operands --------------------------------------------- */

void eval_report(TESK_State *state, const char *fmt, ...)
{
    if (state->errmax == 0 || state->errlen > 0) return;
    static const char prefix[] = "Error: ";
    int n = (int)sizeof(prefix) - 1;
    snprintf(state->errbuf, state->errmax, "%s", prefix);
    va_list ap;
    va_start(ap, fmt);
    int m;
    if (n < state->errmax) m = vsnprintf(state->errbuf + n, state->errmax - n, fmt, ap);
    else m = vsnprintf(NULL, 0, fmt, ap);
    va_end(ap);
    state->errlen = n + (m > 0 ? m : 0);
}

static int fail(TESK_State *state, const char *msg)
{
    eval_report(state, "%s", msg);
    return -1;
}

__attribute__((always_inline)) static inline uint8_t read_u8(TESK_State *state)
{
    assert(state->off >= 0);
    assert(state->off < state->code.len);
    return (uint8_t)state->code.ptr[state->off++];
}

/* Always inlined: the operand sizes are constants, so each read is one
** load. */
__attribute__((always_inline)) static inline void read_mem(TESK_State *state, void *dst, int len)
{
    assert(state->off >= 0);
    assert(len <= state->code.len - state->off);
    memcpy(dst, state->code.ptr + state->off, len);
    state->off += len;
}

__attribute__((always_inline)) static inline uint32_t read_u32(TESK_State *state)
{
    uint32_t x;
    read_mem(state, &x, sizeof(x));
    return x;
}

static int64_t read_s64(TESK_State *state)
{
    int64_t x;
    read_mem(state, &x, sizeof(x));
    return x;
}

static double read_f64(TESK_State *state)
{
    double x;
    read_mem(state, &x, sizeof(x));
    return x;
}

/* Reads an (offset, length) operand pair naming bytes of the data section. */
static bool read_data_ref(TESK_State *state, String *str)
{
    uint32_t off = read_u32(state);
    uint32_t len = read_u32(state);
    if ((uint64_t)off + len > (uint64_t)state->data.len) {
        fail(state, "Invalid program");
        return false;
    }
    str->ptr = state->data.ptr + off;
    str->len = (int)len;
    return true;
}

/* ---- Stacks ----------------------------------------------------------- */

static bool push(TESK_State *state, Value v)
{
    if (v == VALUE_ERROR) {
        fail(state, "Out of memory");
        return false;
    }
    if (state->eval_depth == EVAL_STACK_LIMIT) {
        fail(state, "Stack limit reached");
        return false;
    }
    state->eval_stack[state->eval_depth++] = v;
    return true;
}

/* A pop never reaches below the current group: every value an instruction
** consumes was pushed inside it. This keeps each group's start at or
** below the stack depth, which the group instructions rely on. */
static bool pop(TESK_State *state, Value *v)
{
    int floor = state->num_groups > 0 ? state->groups[state->num_groups - 1] : 0;
    if (state->eval_depth <= floor) {
        fail(state, "Invalid program");
        return false;
    }
    *v = state->eval_stack[--state->eval_depth];
    return true;
}

static Value *top(TESK_State *state)
{
    if (state->eval_depth == 0) {
        fail(state, "Invalid program");
        return NULL;
    }
    return &state->eval_stack[state->eval_depth - 1];
}

/* Start of the innermost group, or -1 (reported) when none is open. */
static int current_group(TESK_State *state)
{
    if (state->num_groups == 0) return fail(state, "Invalid program");
    return state->groups[state->num_groups - 1];
}

/* Variable slot of the running function: base + slot, inside the stack. */
static Value *slot_ref(TESK_State *state, int slot)
{
    const Frame *f = &state->frames[state->num_frames - 1];
    if (f->group < 0 || f->group >= state->num_groups) {
        fail(state, "Invalid program");
        return NULL;
    }
    int pos = state->groups[f->group] + slot;
    if (pos >= state->eval_depth) {
        fail(state, "Invalid program");
        return NULL;
    }
    return &state->eval_stack[pos];
}

#define POP(v)                                                                                     \
    do {                                                                                           \
        if (!pop(state, &(v))) return -1;                                                          \
    } while (0)
#define PUSH(v)                                                                                    \
    do {                                                                                           \
        if (!push(state, (v))) return -1;                                                          \
    } while (0)

/* ---- Operators -------------------------------------------------------- */

#define TYPE_PAIR(X, Y) (((uint32_t)(X) << 16) | (uint32_t)(Y))

static int int_arith(TESK_State *state, uint8_t op, int64_t x, int64_t y, Value *r)
{
    uint64_t ux = (uint64_t)x, uy = (uint64_t)y;
    int64_t z;
    switch (op) {
    case OPCODE_ADD: z = (int64_t)(ux + uy); break;
    case OPCODE_SUB: z = (int64_t)(ux - uy); break;
    case OPCODE_MUL: z = (int64_t)(ux * uy); break;
    default:
        if (y == 0) return fail(state, "Division by zero");
        if (x == INT64_MIN && y == -1) return fail(state, "Integer overflow in division");
        z = x / y;
        break;
    }
    *r = make_int(state->a, z);
    return 0;
}

static Value float_arith(TESK_State *state, uint8_t op, float x, float y)
{
    float z;
    switch (op) {
    case OPCODE_ADD: z = x + y; break;
    case OPCODE_SUB: z = x - y; break;
    case OPCODE_MUL: z = x * y; break;
    default: z = x / y; break;
    }
    return make_float(state->a, z);
}

static int arith(TESK_State *state, uint8_t op, Value a, Value b, Value *r)
{
    switch (TYPE_PAIR(type_of(a), type_of(b))) {
    case TYPE_PAIR(TYPE_INT, TYPE_INT): return int_arith(state, op, get_int(a), get_int(b), r);
    case TYPE_PAIR(TYPE_INT, TYPE_FLOAT):
        *r = float_arith(state, op, (float)get_int(a), get_float(b));
        return 0;
    case TYPE_PAIR(TYPE_FLOAT, TYPE_INT):
        *r = float_arith(state, op, get_float(a), (float)get_int(b));
        return 0;
    case TYPE_PAIR(TYPE_FLOAT, TYPE_FLOAT):
        *r = float_arith(state, op, get_float(a), get_float(b));
        return 0;
    default: return fail(state, "Invalid operation on non-numeric value");
    }
}

static int modulo(TESK_State *state, Value a, Value b, Value *r)
{
    if (type_of(a) != TYPE_INT || type_of(b) != TYPE_INT)
        return fail(state, "Invalid modulo operation on non-integer value");
    int64_t x = get_int(a), y = get_int(b);
    if (y == 0) return fail(state, "Division by zero");
    /* The remainder of the most negative integer by -1 is 0, but the
    ** hardware division would trap. */
    *r = make_int(state->a, y == -1 ? 0 : x % y);
    return 0;
}

static int negate(TESK_State *state, Value a, Value *r)
{
    switch (type_of(a)) {
    case TYPE_INT: *r = make_int(state->a, (int64_t)(0 - (uint64_t)get_int(a))); return 0;
    case TYPE_FLOAT: *r = make_float(state->a, -get_float(a)); return 0;
    default: return fail(state, "Invalid operation on non-numeric value");
    }
}

/* Element slot of an array for an integer key, or null. */
static Value *array_slot(Value array, Value key)
{
    if (type_of(key) != TYPE_INT) return NULL;
    int64_t k = get_int(key);
    if (k < 0 || k >= value_length(array)) return NULL;
    return array_select(array, (int)k);
}

static int insert(TESK_State *state, Value set, Value key, Value val)
{
    switch (type_of(set)) {
    case TYPE_ARRAY: {
        Value *slot = array_slot(set, key);
        if (slot == NULL) return fail(state, "Index out of range");
        *slot = val;
        return 0;
    }
    case TYPE_MAP:
        if (map_insert(state->a, set, key, val) < 0) return fail(state, "Out of memory");
        return 0;
    default: return fail(state, "Invalid insertion on non-array and non-map value");
    }
}

static int select_from(TESK_State *state, Value set, Value key, Value *r)
{
    switch (type_of(set)) {
    case TYPE_ARRAY: {
        Value *slot = array_slot(set, key);
        if (slot == NULL) return fail(state, "Index out of range");
        *r = *slot;
        return 0;
    }
    case TYPE_MAP:
        if (map_select(set, key, r) < 0) return fail(state, "Key not contained in map");
        return 0;
    default: return fail(state, "Invalid selection from non-array and non-map value");
    }
}

/* ---- Groups ----------------------------------------------------------- */

static int gtrunc(TESK_State *state, uint32_t n)
{
    int start = current_group(state);
    if (start < 0) return -1;
    if ((int64_t)start + n > EVAL_STACK_LIMIT) return fail(state, "Stack limit reached");
    int end = start + (int)n;
    while (state->eval_depth < end) state->eval_stack[state->eval_depth++] = VALUE_NONE;
    state->eval_depth = end;
    return 0;
}

static int goverwrite(TESK_State *state)
{
    if (state->num_groups < 2) return fail(state, "Invalid program");
    int cur = state->groups[state->num_groups - 1];
    int enclosing = state->groups[state->num_groups - 2];
    int n = state->eval_depth - cur;
    memmove(&state->eval_stack[enclosing], &state->eval_stack[cur], n * sizeof(Value));
    state->num_groups--;
    state->eval_depth = enclosing + n;
    return 0;
}

static int gpack(TESK_State *state)
{
    int start = current_group(state);
    if (start < 0) return -1;
    Value arr = make_array(state->a);
    if (arr == VALUE_ERROR) return fail(state, "Out of memory");
    for (int i = start; i < state->eval_depth; i++)
        if (array_append(state->a, arr, state->eval_stack[i]) < 0)
            return fail(state, "Out of memory");
    state->num_groups--;
    state->eval_depth = start;
    return push(state, arr) ? 0 : -1;
}

/* ---- Loops ------------------------------------------------------------ */

/* One step of a for loop. A collection that is neither an array nor a map
** (such as the none of an empty query result) runs the body zero times.
** An index the body moved past the end ends the loop; one it made
** negative or non-integer is an error. */
static int for_step(TESK_State *state, int c, int e, int i, uint32_t end)
{
    if (!state->quiet) console_for_end(end);
    Value *coll = slot_ref(state, c);
    Value *elem = slot_ref(state, e);
    Value *index = slot_ref(state, i);
    if (!coll || !elem || !index) return -1;
    Type t = type_of(*coll);
    if (t != TYPE_ARRAY && t != TYPE_MAP) {
        state->off = (int)end;
        return 0;
    }
    if (type_of(*index) != TYPE_INT || get_int(*index) < 0)
        return fail(state, "Invalid loop index");
    int64_t k = get_int(*index);
    int len = value_length(*coll);
    if (k > len) { /* moved past the end by the body */
        state->off = (int)end;
        return 0;
    }
    if (k == len) {
        state->off = (int)end;
    } else if (t == TYPE_ARRAY) {
        *elem = *array_select(*coll, (int)k);
    } else {
        *elem = *map_select_by_index(*coll, (int)k);
    }
    *index = make_int(state->a, k + 1); /* k <= len < 2^31: always inline */
    return 0;
}

/* ---- Execution -------------------------------------------------------- */

static int jump_target(TESK_State *state, uint32_t target)
{
    if (target >= (uint32_t)state->code.len) return fail(state, "Invalid program");
    state->off = (int)target;
    return 0;
}

/* The body of step, inlined into the machine's loop so that an instruction
** costs no call of its own; step itself stays for callers outside. */
__attribute__((always_inline)) static inline int step_inline(TESK_State *state)
{
    int at = state->off;
    if (at < 0 || at >= state->code.len) return fail(state, "Invalid program");
    uint8_t op = (uint8_t)state->code.ptr[at];
    if (state->trace && !state->quiet) print_trace_line(state->code, state->data, at);
    int size = instruction_size(op);
    if (size == 0) {
        eval_report(state, "Invalid opcode (offset %d)", at);
        return -1;
    }
    if (size > state->code.len - at) return fail(state, "Invalid program");
    state->off++;

    Value a, b, r;
    switch (op) {
    case OPCODE_NOPE: return 0;
    case OPCODE_PUSHI: PUSH(make_int(state->a, read_s64(state))); return 0;
    case OPCODE_PUSHF: PUSH(make_float(state->a, (float)read_f64(state))); return 0;
    case OPCODE_PUSHS: {
        String s;
        if (!read_data_ref(state, &s)) return -1;
        PUSH(make_str(state->a, s));
        return 0;
    }
    case OPCODE_PUSHV: {
        Value *slot = slot_ref(state, read_u8(state));
        if (slot == NULL) return -1;
        PUSH(*slot);
        return 0;
    }
    case OPCODE_SETV: {
        Value *slot = slot_ref(state, read_u8(state));
        if (slot == NULL) return -1;
        POP(a);
        *slot = a;
        return 0;
    }
    case OPCODE_PUSHA:
        read_u32(state);
        PUSH(make_array(state->a));
        return 0;
    case OPCODE_PUSHM:
        read_u32(state);
        PUSH(make_map(state->a));
        return 0;
    case OPCODE_PUSHN: PUSH(VALUE_NONE); return 0;
    case OPCODE_PUSHT: PUSH(VALUE_TRUE); return 0;
    case OPCODE_PUSHFL: PUSH(VALUE_FALSE); return 0;
    case OPCODE_POP:
        assert(state->num_groups == 0 || state->eval_depth > state->groups[state->num_groups - 1]);
        POP(a);
        return 0;
    case OPCODE_NEG:
        POP(a);
        if (negate(state, a, &r) < 0) return -1;
        PUSH(r);
        return 0;
    case OPCODE_EQL:
    case OPCODE_NQL:
        POP(b);
        POP(a);
        PUSH(valeq(a, b) == (op == OPCODE_EQL) ? VALUE_TRUE : VALUE_FALSE);
        return 0;
    case OPCODE_LSS:
    case OPCODE_GRT: {
        POP(b);
        POP(a);
        if (type_of(a) != TYPE_INT || type_of(b) != TYPE_INT)
            return fail(state, "Invalid operation on non-numeric value");
        bool res = op == OPCODE_GRT ? valgrt(a, b) : !valgrt(a, b) && !valeq(a, b);
        PUSH(res ? VALUE_TRUE : VALUE_FALSE);
        return 0;
    }
    case OPCODE_ADD:
    case OPCODE_SUB:
    case OPCODE_MUL:
    case OPCODE_DIV:
        POP(b);
        POP(a);
        if (arith(state, op, a, b, &r) < 0) return -1;
        PUSH(r);
        return 0;
    case OPCODE_MOD:
        POP(b);
        POP(a);
        if (modulo(state, a, b, &r) < 0) return -1;
        PUSH(r);
        return 0;
    case OPCODE_JUMP: return jump_target(state, read_u32(state));
    case OPCODE_JIFP: {
        uint32_t target = read_u32(state);
        POP(a);
        if (a == VALUE_FALSE) return jump_target(state, target);
        if (a != VALUE_TRUE) return fail(state, "Invalid operation on non-boolean value");
        return 0;
    }
    case OPCODE_CALL: {
        uint32_t target = read_u32(state);
        if (state->num_frames == FRAME_LIMIT) return fail(state, "Frame limit reached");
        if (state->num_groups == 0) return fail(state, "Invalid program");
        Frame *f = &state->frames[state->num_frames++];
        f->group = state->num_groups - 1;
        f->return_addr = state->off;
        return jump_target(state, target);
    }
    case OPCODE_RET:
        if (state->num_frames <= 1) return fail(state, "Invalid program");
        state->off = state->frames[--state->num_frames].return_addr;
        return 0;
    case OPCODE_APPEND: {
        POP(b);
        Value *set = top(state);
        if (set == NULL) return -1;
        if (type_of(*set) != TYPE_ARRAY) return fail(state, "Invalid operation on non-array value");
        if (array_append(state->a, *set, b) < 0) return fail(state, "Out of memory");
        return 0;
    }
    case OPCODE_INSERT1: { /* ... set, val, key -> ... set */
        Value key;
        POP(key);
        POP(b);
        Value *set = top(state);
        if (set == NULL) return -1;
        return insert(state, *set, key, b);
    }
    case OPCODE_INSERT2: { /* ... val, set, key -> ... val */
        Value key;
        POP(key);
        POP(a);
        Value *val = top(state);
        if (val == NULL) return -1;
        return insert(state, a, key, *val);
    }
    case OPCODE_SELECT: { /* ... set, key -> ... selected */
        Value key;
        POP(key);
        POP(a);
        if (select_from(state, a, key, &r) < 0) return -1;
        PUSH(r);
        return 0;
    }
    case OPCODE_EXIT: return 1;
    case OPCODE_PRINT:
        if (top(state) == NULL) return -1;
        state->cur_print = 0;
        state->num_prints = 1;
        return 0;
    case OPCODE_GROUP:
        if (state->num_groups == GROUP_LIMIT) return fail(state, "Group limit reached");
        state->groups[state->num_groups++] = state->eval_depth;
        return 0;
    case OPCODE_GPOP: {
        int start = current_group(state);
        if (start < 0) return -1;
        state->num_groups--;
        state->eval_depth = start;
        return 0;
    }
    case OPCODE_GPRINT: {
        int start = current_group(state);
        if (start < 0) return -1;
        state->cur_print = 0;
        state->num_prints = state->eval_depth - start;
        return 0;
    }
    case OPCODE_GTRUNC: return gtrunc(state, read_u32(state));
    case OPCODE_GCOALESCE:
        if (current_group(state) < 0) return -1;
        state->num_groups--;
        return 0;
    case OPCODE_GOVERWRITE: return goverwrite(state);
    case OPCODE_GPACK: return gpack(state);
    case OPCODE_SYSVAR:
    case OPCODE_SYSCALL: {
        String name;
        if (!read_data_ref(state, &name)) return -1;
        if (name.len == 0) return fail(state, "Invalid program");
        int start = current_group(state);
        if (start < 0) return -1;
        if (op == OPCODE_SYSCALL) {
            PUSH(make_int(state->a, state->eval_depth - start));
            state->syscall = name;
        } else {
            state->sysvar = name;
        }
        state->stack_base_for_user = start;
        return 0;
    }
    case OPCODE_FOR: {
        int c = read_u8(state);
        int e = read_u8(state);
        int i = read_u8(state);
        uint32_t end = read_u32(state);
        return for_step(state, c, e, i, end);
    }
    }
    /* The size table knows every opcode handled above. */
    assert(0);
    return -1;
}

/* ---- Public entry points ---------------------------------------------- */

TESK_State *TESK_State_init(TESK_Arena *a, TESK_Program p, char *err, int errmax)
{
    TESK_State *state = (TESK_State *)alloc(a, sizeof(TESK_State), 8);
    if (state == NULL) return NULL;
    String code, data;
    if (parse_program_header(p, &code, &data, err, errmax) < 0) return NULL;
    memset(state, 0, sizeof(*state));
    state->code = code;
    state->data = data;
    state->a = a;
    state->errbuf = err;
    state->errmax = errmax;
    state->frames[0].group = 0;
    state->frames[0].return_addr = 0;
    state->num_frames = 1;
    console_trace_reset();
    return state;
}

void TESK_State_trace(TESK_State *state, int trace)
{
    state->trace = trace != 0;
}

void TESK_State_quiet(TESK_State *state, int quiet)
{
    state->quiet = quiet != 0;
}

void TESK_State_free(TESK_State *state)
{
    if (state->num_frames > 0) state->num_frames--;
}

static TESK_Result result(TESK_ResultType type, String str)
{
    TESK_Result r;
    r.type = type;
    r.str.ptr = str.ptr;
    r.str.len = str.len;
    return r;
}

static TESK_Result error_result(void)
{
    return result(TESK_ERROR, String{NULL, 0});
}

/* The call's results (count on top, values below) replace the group that
** held its arguments. */
static void finish_syscall(TESK_State *state)
{
    assert(state->eval_depth > state->stack_base_for_user);
    Value count = state->eval_stack[--state->eval_depth];
    if (type_of(count) != TYPE_INT) assert(0);
    int64_t n = get_int(count);
    int start = state->groups[state->num_groups - 1];
    assert(n >= 0 && n <= state->eval_depth - start);
    memmove(&state->eval_stack[start], &state->eval_stack[state->eval_depth - n],
            n * sizeof(Value));
    state->eval_depth = start + (int)n;
}

/* Delivers the next value of the pending output run as text, written into
** the arena: measured into 8 bytes first, then grown in place and written
** whole. The conversion is bounded by the arena it could fill, so that a
** template cannot make one piece of output cost more than it is worth:
** - it stops as soon as the text is longer than the room left after p,
**   which the text could never have taken anyway;
** - it visits at most one value per 8 bytes of the whole arena, plus the
**   value itself. Every value inside a container takes an 8-byte slot of
**   the arena, so a walk without shared sub-containers never gets there;
**   only a walk through a sub-container held many times over (each level
**   holding the previous one twice doubles the walk and not the memory)
**   does, and it fails with "Out of memory" like a text too long. */
int step(TESK_State *state)
{
    return step_inline(state);
}

static TESK_Result next_output(TESK_State *state)
{
    Value v = state->eval_stack[state->eval_depth - state->num_prints + state->cur_print];
    if (++state->cur_print == state->num_prints) {
        state->cur_print = 0;
        state->num_prints = 0;
    }
    if (type_of(v) == TYPE_STRING) return result(TESK_OUTPUT, get_str(v));
    char *p = alloc(state->a, 8, 1);
    if (p == NULL) {
        fail(state, "Out of memory");
        return error_result();
    }
    /* One conversion straight into the arena's free room after the 8
    ** bytes; growing the allocation then claims what it wrote. */
    int room = state->a->len - (int)(p - state->a->ptr);
    int max_visits = MIN(TOSTR_VISIT_LIMIT, state->a->len / 8 + 1);
    int n = value_to_string_bounded(v, p, room, room, max_visits);
    if (n > room || !grow_alloc(state->a, p, n)) {
        fail(state, "Out of memory");
        return error_result();
    }
    return result(TESK_OUTPUT, String{p, n});
}

static TESK_Result eval_until_request(TESK_State *state)
{
    if (state->errlen > 0) return error_result();
    if (state->sysvar.len > 0) {
        if (state->syscall_error) return error_result();
        state->sysvar = String{NULL, 0};
    }
    if (state->syscall.len > 0) {
        if (state->syscall_error) return error_result();
        finish_syscall(state);
        state->syscall = String{NULL, 0};
    }
    for (;;) {
        if (state->num_prints > 0) return next_output(state);
        int r = step_inline(state);
        if (r < 0) return error_result();
        if (r > 0) return result(TESK_DONE, String{NULL, 0});
        if (state->sysvar.len > 0) return result(TESK_VAR, state->sysvar);
        if (state->syscall.len > 0) return result(TESK_CALL, state->syscall);
    }
}

/* The trace and the loop lines are collected in the console buffer; the
** host gets control with all of them on standard output. */
TESK_Result TESK_eval(TESK_State *state)
{
    TESK_Result r = eval_until_request(state);
    console_flush();
    return r;
}

/* ---- Host interface --------------------------------------------------- */

bool in_syscall(TESK_State *state)
{
    return (state->sysvar.len > 0 || state->syscall.len > 0) && !state->syscall_error;
}

/* The value at a negative offset from the top, inside the request's window. */
static Value *window_at(TESK_State *state, int off)
{
    if (!in_syscall(state) || off >= 0) return NULL;
    int pos = state->eval_depth + off;
    if (pos < state->stack_base_for_user) return NULL;
    return &state->eval_stack[pos];
}

static TESK_String view_of(Value v)
{
    String s = get_str(v);
    TESK_String r;
    r.ptr = s.ptr;
    r.len = s.len;
    return r;
}

int TESK_peeknone(TESK_State *state, int off)
{
    Value *v = window_at(state, off);
    return v && type_of(*v) == TYPE_NONE;
}

int TESK_peekint(TESK_State *state, int off, long long *x)
{
    Value *v = window_at(state, off);
    if (!v || type_of(*v) != TYPE_INT) return 0;
    *x = get_int(*v);
    return 1;
}

int TESK_peekfloat(TESK_State *state, int off, float *x)
{
    Value *v = window_at(state, off);
    if (!v || type_of(*v) != TYPE_FLOAT) return 0;
    *x = get_float(*v);
    return 1;
}

int TESK_peekstr(TESK_State *state, int off, TESK_String *str)
{
    Value *v = window_at(state, off);
    if (!v || type_of(*v) != TYPE_STRING) return 0;
    *str = view_of(*v);
    return 1;
}

/* A pop is a peek at the top that removes the value when it succeeds. */
static int drop_top_if(TESK_State *state, int peeked)
{
    if (peeked) state->eval_depth--;
    return peeked;
}

int TESK_popnone(TESK_State *state)
{
    return drop_top_if(state, TESK_peeknone(state, -1));
}

int TESK_popint(TESK_State *state, long long *x)
{
    return drop_top_if(state, TESK_peekint(state, -1, x));
}

int TESK_popfloat(TESK_State *state, float *x)
{
    return drop_top_if(state, TESK_peekfloat(state, -1, x));
}

int TESK_popstr(TESK_State *state, TESK_String *str)
{
    return drop_top_if(state, TESK_peekstr(state, -1, str));
}

int TESK_popany(TESK_State *state)
{
    return drop_top_if(state, window_at(state, -1) != NULL);
}

/* A failed answer cannot be undone: it poisons the request. */
static void host_fail(TESK_State *state, const char *msg)
{
    eval_report(state, "%s", msg);
    state->syscall_error = true;
}

static void host_push(TESK_State *state, Value v)
{
    if (v == VALUE_ERROR) host_fail(state, "Out of memory");
    else if (state->eval_depth == EVAL_STACK_LIMIT) host_fail(state, "Stack limit reached");
    else state->eval_stack[state->eval_depth++] = v;
}

void TESK_pushnone(TESK_State *state)
{
    if (in_syscall(state)) host_push(state, VALUE_NONE);
}

void TESK_pushint(TESK_State *state, long long x)
{
    if (in_syscall(state)) host_push(state, make_int(state->a, x));
}

void TESK_pushfloat(TESK_State *state, float x)
{
    if (in_syscall(state)) host_push(state, make_float(state->a, x));
}

void TESK_pushstr(TESK_State *state, TESK_String str)
{
    assert(str.len >= 0 && (str.len == 0 || str.ptr != NULL));
    if (in_syscall(state)) host_push(state, make_str(state->a, String{(char *)str.ptr, str.len}));
}

void TESK_pusharray(TESK_State *state, int cap)
{
    (void)cap;
    if (in_syscall(state)) host_push(state, make_array(state->a));
}

void TESK_pushmap(TESK_State *state, int cap)
{
    (void)cap;
    if (in_syscall(state)) host_push(state, make_map(state->a));
}

/* The container operations below do not require an open request, but once
** an answer has failed they do nothing: the pushes they would combine were
** ignored, so the stack no longer has the shape the host expects. */

void TESK_append(TESK_State *state)
{
    if (state->syscall_error) return;
    assert(state->eval_depth >= 2);
    Value val = state->eval_stack[state->eval_depth - 1];
    Value set = state->eval_stack[state->eval_depth - 2];
    if (type_of(set) != TYPE_ARRAY) assert(0);
    state->eval_depth--;
    if (array_append(state->a, set, val) < 0) host_fail(state, "Out of memory");
}

void TESK_insert(TESK_State *state)
{
    if (state->syscall_error) return;
    assert(state->eval_depth >= 3);
    Value key = state->eval_stack[state->eval_depth - 1];
    Value val = state->eval_stack[state->eval_depth - 2];
    Value set = state->eval_stack[state->eval_depth - 3];
    if (type_of(set) == TYPE_MAP) {
        state->eval_depth -= 2;
        if (map_insert(state->a, set, key, val) < 0) host_fail(state, "Out of memory");
    } else if (type_of(set) == TYPE_ARRAY) {
        Value *slot = array_slot(set, key);
        if (slot == NULL) assert(0);
        state->eval_depth -= 2;
        *slot = val;
    } else {
        assert(0);
    }
}

void TESK_select(TESK_State *state)
{
    if (state->syscall_error) return;
    assert(state->eval_depth >= 2);
    Value key = state->eval_stack[state->eval_depth - 1];
    Value set = state->eval_stack[state->eval_depth - 2];
    Value val = VALUE_NONE;
    if (type_of(set) == TYPE_ARRAY) {
        Value *slot = array_slot(set, key);
        if (slot == NULL) assert(0);
        val = *slot;
    } else if (type_of(set) == TYPE_MAP) {
        if (map_select(set, key, &val) < 0) assert(0);
    } else {
        assert(0);
    }
    state->eval_stack[state->eval_depth - 1] = val;
}

int TESK_streq(TESK_String a, const char *b, int blen)
{
    if (b == NULL) blen = 0;
    else if (blen < 0) blen = (int)strlen(b);
    return a.len == blen && (blen == 0 || memcmp(a.ptr, b, blen) == 0);
}
