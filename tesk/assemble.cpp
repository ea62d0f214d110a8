/*
** Program format, listing, output buffers, scopes and symbols, and the
** assembler of compiled templates. See assemble.h for the layout.
**
** The listing printer must read nothing outside the program it is given,
** even when the code section is not one the assembler wrote: every
** operand and every data reference is checked against the section ends
** before it is read.
*/
#include "tesk/assemble.h"

#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- Program format -------------------------------------------------- */

static uint32_t load_u32(const char *p)
{
    uint32_t x;
    memcpy(&x, p, sizeof x);
    return x;
}

int parse_program_header(TESK_Program p, String *code, String *data, char *errbuf, int errmax)
{
    /* Sizes are compared in 64 bits so that two huge section sizes cannot
    ** wrap around to the program's length. */
    uint32_t len = (uint32_t)p.len;
    if (len < PROGRAM_HEADER_SIZE || load_u32(p.ptr) != PROGRAM_MAGIC
        || (uint64_t)PROGRAM_HEADER_SIZE + load_u32(p.ptr + 4) + load_u32(p.ptr + 8) != len) {
        if (errmax > 0)
            snprintf(errbuf, errmax, "Invalid program");
        return -1;
    }
    int code_len = (int)load_u32(p.ptr + 4);
    int data_len = (int)load_u32(p.ptr + 8);
    *code = String{p.ptr + PROGRAM_HEADER_SIZE, code_len};
    *data = String{p.ptr + PROGRAM_HEADER_SIZE + code_len, data_len};
    return 0;
}

/* Prints the operands of the complete instruction at p. data_len < 0 means
** data references are trusted. */
static void print_operands(const char *p, const char *data, int64_t data_len)
{
    uint8_t op = (uint8_t)p[0];
    const OpcodeInfo *info = &opcode_table.op[op];
    const char *arg = p + 1;
    switch (info->layout) {
    case OPERANDS_INVALID:
        printf("(unknown opcode 0x%x)", op);
        break;
    case OPERANDS_NONE:
        printf("%s", info->name);
        break;
    case OPERANDS_S64: {
        uint64_t x;
        memcpy(&x, arg, sizeof x);
        printf("%s %" LLU, info->name, x);
        break;
    }
    case OPERANDS_F64: {
        double x;
        memcpy(&x, arg, sizeof x);
        printf("%s %lf", info->name, x);
        break;
    }
    case OPERANDS_DATA: {
        uint32_t off = load_u32(arg);
        uint32_t len = load_u32(arg + 4);
        if (data_len >= 0 && (uint64_t)off + len > (uint64_t)data_len)
            printf("%s (invalid data %u %u)", info->name, off, len);
        else
            printf("%s \"%.*s\"", info->name, (int)len, data + off);
        break;
    }
    case OPERANDS_SLOT:
        printf("%s %u", info->name, (unsigned)(uint8_t)arg[0]);
        break;
    case OPERANDS_U32:
        printf("%s %u", info->name, load_u32(arg));
        break;
    case OPERANDS_FOR:
        printf("%s %u %u %u %u", info->name, (unsigned)(uint8_t)arg[0],
               (unsigned)(uint8_t)arg[1], (unsigned)(uint8_t)arg[2], load_u32(arg + 3));
        break;
    }
}

const char *print_instruction(const char *p, const char *data)
{
    print_operands(p, data, -1);
    int size = instruction_size((uint8_t)p[0]);
    return p + (size > 0 ? size : 1);
}

int print_instruction_at(String code, String data, int off)
{
    assert(off >= 0 && off < code.len);
    uint8_t op = (uint8_t)code.ptr[off];
    int size = instruction_size(op);
    if (size == 0) {
        printf("(unknown opcode 0x%x)", op);
        return off + 1;
    }
    if (size > code.len - off) {
        printf("(truncated instruction 0x%x)", op);
        return code.len;
    }
    print_operands(code.ptr + off, data.ptr, data.len);
    return off + size;
}

void print_program(TESK_Program program)
{
    char errbuf[128];
    String code, data;
    if (parse_program_header(program, &code, &data, errbuf, sizeof errbuf) < 0) {
        puts(errbuf);
        return;
    }
    int off = 0;
    while (off < code.len) {
        printf(" %-3d: ", off);
        off = print_instruction_at(code, data, off);
        putchar('\n');
    }
}

void TESK_dump_program(TESK_Program program)
{
    print_program(program);
}

/* ---- Output buffers -------------------------------------------------- */

void output_buffer_free(OutputBuffer *out)
{
    free(out->ptr);
    *out = OutputBuffer{};
}

/* Makes room for len more bytes: the capacity at least doubles. */
static bool output_buffer_reserve(OutputBuffer *out, int len)
{
    if (out->cap - out->len >= len)
        return true;
    int64_t want = (int64_t)out->len + len;
    int64_t cap = MAX((int64_t)out->cap * 2, want);
    if (want > INT32_MAX) {
        out->err = true;
        return false;
    }
    if (cap > INT32_MAX)
        cap = INT32_MAX;
    char *p = (char *)malloc((size_t)cap);
    if (!p) {
        out->err = true;
        return false;
    }
    if (out->len > 0)
        memcpy(p, out->ptr, (size_t)out->len);
    free(out->ptr);
    out->ptr = p;
    out->cap = (int)cap;
    return true;
}

void append_mem(OutputBuffer *out, const void *ptr, int len)
{
    if (out->err || !output_buffer_reserve(out, len))
        return;
    if (len > 0)
        memcpy(out->ptr + out->len, ptr, (size_t)len);
    out->len += len;
}

int append_u8(OutputBuffer *out, uint8_t x)
{
    int off = out->len;
    append_mem(out, &x, sizeof x);
    return off;
}

int append_u32(OutputBuffer *out, uint32_t x)
{
    int off = out->len;
    append_mem(out, &x, sizeof x);
    return off;
}

int append_s64(OutputBuffer *out, int64_t x)
{
    int off = out->len;
    append_mem(out, &x, sizeof x);
    return off;
}

int append_f64(OutputBuffer *out, double x)
{
    int off = out->len;
    append_mem(out, &x, sizeof x);
    return off;
}

void patch_mem(OutputBuffer *out, int off, const void *ptr, int len)
{
    /* After a failed append an operand's offset may lie past the end. */
    if (out->err || off < 0 || len > out->len - off)
        return;
    memcpy(out->ptr + off, ptr, (size_t)len);
}

void patch_u32(OutputBuffer *out, int off, uint32_t x)
{
    patch_mem(out, off, &x, sizeof x);
}

void patch_with_current_offset(OutputBuffer *out, int off)
{
    patch_u32(out, off, (uint32_t)out->len);
}

int current_offset(OutputBuffer *out)
{
    return out->len;
}

/* ---- Error reporting ------------------------------------------------- */

void assembler_report(Assembler *a, const char *fmt, ...)
{
    if (a->errmax == 0 || a->errlen > 0)
        return;
    int n = snprintf(a->errbuf, a->errmax, "Error: ");
    if (n < a->errmax) {
        va_list args;
        va_start(args, fmt);
        n += vsnprintf(a->errbuf + n, a->errmax - n, fmt, args);
        va_end(args);
    } else {
        va_list args;
        va_start(args, fmt);
        n += vsnprintf(NULL, 0, fmt, args);
        va_end(args);
    }
    a->errlen = n;
}

/* ---- Scopes and symbols ---------------------------------------------- */

int push_scope(Assembler *a, ScopeType type)
{
    if (a->num_scopes == MAX_SCOPES) {
        assembler_report(a, "Scope limit reached");
        return -1;
    }
    a->scopes[a->num_scopes++] = Scope{type, a->num_syms, 0, nullptr};
    return 0;
}

Scope *parent_scope(Assembler *a)
{
    assert(a->num_scopes > 0);
    int i = a->num_scopes - 1;
    while (i > 0 && a->scopes[i].type != SCOPE_FUNC && a->scopes[i].type != SCOPE_GLOBAL)
        i--;
    Scope *scope = &a->scopes[i];
    assert(scope->type == SCOPE_GLOBAL || scope->type == SCOPE_FUNC);
    return scope;
}

static Symbol *find_symbol_from(Assembler *a, int base, String name)
{
    if (name.len == 0)
        return nullptr;
    for (int i = a->num_syms - 1; i >= base; i--)
        if (streq(a->syms[i].name, name))
            return &a->syms[i];
    return nullptr;
}

Symbol *find_symbol_in_local_scope(Assembler *a, String name)
{
    assert(a->num_scopes > 0);
    return find_symbol_from(a, a->scopes[a->num_scopes - 1].sym_base, name);
}

Symbol *find_symbol_in_function(Assembler *a, String name)
{
    return find_symbol_from(a, parent_scope(a)->sym_base, name);
}

int count_local_vars(Assembler *a)
{
    int n = 0;
    for (int i = parent_scope(a)->sym_base; i < a->num_syms; i++)
        if (a->syms[i].type == SYMBOL_VAR)
            n++;
    return n;
}

/* The checks shared by both kinds of declaration. */
static int check_declaration(Assembler *a, String name)
{
    if (a->num_syms == MAX_SYMBOLS) {
        assembler_report(a, "Symbol limit reached");
        return -1;
    }
    if (find_symbol_in_local_scope(a, name)) {
        assembler_report(a, "Symbol '%.*s' already declared in this scope", name.len, name.ptr);
        return -1;
    }
    return 0;
}

int declare_variable(Assembler *a, String name)
{
    if (check_declaration(a, name) < 0)
        return -1;
    int slot = count_local_vars(a);
    /* A slot is one byte in the code: a 257th live variable cannot be
    ** addressed, so it is refused rather than wrapped onto slot 0. */
    if (slot >= MAX_VARS) {
        assembler_report(a, "Variable limit reached");
        return -1;
    }
    a->syms[a->num_syms++] = Symbol{SYMBOL_VAR, name, slot};
    Scope *fun = parent_scope(a);
    if (fun->max_vars < slot + 1)
        fun->max_vars = slot + 1;
    return slot;
}

int declare_function(Assembler *a, String name, int off)
{
    if (check_declaration(a, name) < 0)
        return -1;
    a->syms[a->num_syms++] = Symbol{SYMBOL_FUNC, name, off};
    return 0;
}

int pop_scope(Assembler *a)
{
    assert(a->num_scopes > 0);
    Scope *scope = &a->scopes[a->num_scopes - 1];

    /* Bind the calls that name a function of this scope; keep the rest. */
    FunctionCall **link = &scope->calls;
    while (*link) {
        FunctionCall *call = *link;
        Symbol *sym = find_symbol_in_local_scope(a, call->name);
        if (!sym) {
            link = &call->next;
            continue;
        }
        if (sym->type != SYMBOL_FUNC) {
            assembler_report(a, "Symbol '%.*s' is not a function", call->name.len, call->name.ptr);
            return -1;
        }
        patch_u32(&a->out, call->off, (uint32_t)sym->off);
        *link = call->next;
    }

    if (scope->calls) {
        if (a->num_scopes == 1) {
            String name = scope->calls->name;
            assembler_report(a, "Undefined function '%.*s'", name.len, name.ptr);
            return -1;
        }
        /* Hand the unbound calls, in their order, to the enclosing scope. */
        Scope *outer = &a->scopes[a->num_scopes - 2];
        *link = outer->calls;
        outer->calls = scope->calls;
    }

    a->num_syms = scope->sym_base;
    a->num_scopes--;
    return 0;
}
