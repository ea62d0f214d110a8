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
#include "tesk/parse.h"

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
    if (len < PROGRAM_HEADER_SIZE || load_u32(p.ptr) != PROGRAM_MAGIC ||
        (uint64_t)PROGRAM_HEADER_SIZE + load_u32(p.ptr + 4) + load_u32(p.ptr + 8) != len) {
        if (errmax > 0) snprintf(errbuf, errmax, "Invalid program");
        return -1;
    }
    int code_len = (int)load_u32(p.ptr + 4);
    int data_len = (int)load_u32(p.ptr + 8);
    *code = String{p.ptr + PROGRAM_HEADER_SIZE, code_len};
    *data = String{p.ptr + PROGRAM_HEADER_SIZE + code_len, data_len};
    return 0;
}

/* ---- Listing ---------------------------------------------------------- */

/* A page view lists its program and traces every executed instruction, a
** thousand lines and more per view. Each line is formatted by hand straight
** into a console buffer, and the buffer goes to its stream in a few large
** writes: a printf per line cost more than compiling the page, and even
** one stdio call per line was a fifth of a view. */
enum {
    CONSOLE_SIZE = 1 << 15,
    CONSOLE_LINE_ROOM = 128, /* a line's fixed part: offset, name, four numbers */
};

/* Bytes on their way to one stream: buf[0 .. len-1] are written before
** anything that follows them. */
struct ConsoleBuffer {
    char buf[CONSOLE_SIZE];
    int len;
    FILE *stream; /* null: standard output */
};

/* The trace line of an offset is the same every time the instruction there
** runs, and a page runs the same instructions again and again (a row
** function twenty times, say): each short line is kept when it is first
** written and copied afterwards. The lines belong to one program, named by
** its code section; console_trace_reset, which the machine calls for every
** new state, and a trace of another program empty the store, so a program
** placed where a freed one was never meets its lines. Entries carry the
** generation they were made in, so emptying is one increment (generation 0
** is never current: the first trace empties the store before it looks). */
enum {
    MEMO_OFFSETS = 1 << 14, /* code offsets below this are kept */
    MEMO_TEXT = 1 << 17,
    MEMO_LINE_MAX = 64, /* kept lines are at most this long */
    MEMO_COPY = 32,     /* lines up to this long are copied whole */
};
struct TraceMemo {
    uint32_t gen;
    uint32_t pos; /* in Console.memo_text */
    uint8_t len;
    uint8_t size; /* the instruction's size */
};

/* What the listing printer and the machine write to standard output: its
** buffer, and the trace lines kept for the program traced last. */
struct Console {
    ConsoleBuffer out;
    TraceMemo memo_lines[MEMO_OFFSETS];
    char memo_text[MEMO_TEXT + MEMO_COPY];
    uint32_t memo_gen;
    int memo_used;         /* bytes of memo_text in use */
    const char *memo_code; /* the code section the kept lines belong to */
};

/* The process has one standard output, so one console, which the entry
** points of assemble.h write through; zero is its empty state. It is not
** a field of the machine state: the state's size is part of what a page
** finds left of its arena, and the kept lines' memory, reused from view to
** view, is emptied with one increment instead of cleared. */
static Console standard_console;

static FILE *console_stream(const ConsoleBuffer *out)
{
    return out->stream ? out->stream : stdout;
}

static void buffer_flush(ConsoleBuffer *out)
{
    if (out->len > 0) {
        fwrite_unlocked(out->buf, 1, (size_t)out->len, console_stream(out));
        out->len = 0;
    }
}

/* Where n more bytes (n at most CONSOLE_SIZE) can be written; the caller
** stores its end pointer with console_end. */
static inline char *console_room(ConsoleBuffer *out, int n)
{
    if (out->len + n > CONSOLE_SIZE) buffer_flush(out);
    return out->buf + out->len;
}

static inline void console_end(ConsoleBuffer *out, char *end)
{
    out->len = (int)(end - out->buf);
}

/* Long texts (a page's static HTML in one PUSHS) go around the buffer. */
static void console_mem(ConsoleBuffer *out, const char *p, size_t n)
{
    if (n > CONSOLE_SIZE / 2) {
        buffer_flush(out);
        fwrite_unlocked(p, 1, n, console_stream(out));
        return;
    }
    char *d = console_room(out, (int)n);
    memcpy(d, p, n);
    console_end(out, d + n);
}

/* Decimal digits without a scratch array: counted first, then written from
** the last one back. */
static inline char *put_u64(char *p, uint64_t x)
{
    int n = 1;
    for (uint64_t t = x; t >= 10; t /= 10) n++;
    char *end = p + n;
    char *q = end;
    do {
        *--q = (char)('0' + x % 10);
        x /= 10;
    } while (x != 0);
    return end;
}

/* Slots, counts and offsets are mostly below a thousand: their text comes
** from a table, each entry the digits left-aligned and padded with spaces
** to three columns (which is "%-3d"), then the number of digits. */
struct SmallNumbers {
    char text[1000][4];
};

static constexpr SmallNumbers make_small_numbers()
{
    SmallNumbers t = {};
    for (int i = 0; i < 1000; i++) {
        int n = i < 10 ? 1 : i < 100 ? 2 : 3;
        for (int k = 0; k < 3; k++) t.text[i][k] = ' ';
        for (int k = n - 1, x = i; k >= 0; k--, x /= 10) t.text[i][k] = (char)('0' + x % 10);
        t.text[i][3] = (char)n;
    }
    return t;
}

static constexpr SmallNumbers small_numbers = make_small_numbers();

/* Writes four bytes (the caller has room) and keeps the digits. */
static inline char *put_u32(char *p, uint32_t x)
{
    if (x < 1000) {
        memcpy(p, small_numbers.text[x], 4);
        return p + small_numbers.text[x][3];
    }
    if (x < 10000) {
        memcpy(p, small_numbers.text[x / 10], 4);
        p[3] = (char)('0' + x % 10);
        return p + 4;
    }
    return put_u64(p, x);
}

static inline char *put_hex(char *p, unsigned x)
{
    int n = 1;
    for (unsigned t = x; t >= 16; t >>= 4) n++;
    char *end = p + n;
    char *q = end;
    do {
        *--q = "0123456789abcdef"[x & 15];
        x >>= 4;
    } while (x != 0);
    return end;
}

static inline char *put_text(char *p, const char *text, size_t n)
{
    memcpy(p, text, n);
    return p + n;
}

#define PUT_LITERAL(p, s) put_text((p), (s), sizeof(s) - 1)

/* An offset as "%-3d" formats it: left-aligned, padded to three columns. */
static inline char *put_offset(char *p, int off)
{
    if (off >= 0 && off < 1000) {
        memcpy(p, small_numbers.text[off], 4);
        return p + 3;
    }
    if (off >= 0 && off < 10000) return put_u32(p, (uint32_t)off);
    char *start = p;
    if (off < 0) {
        *p++ = '-';
        p = put_u64(p, 0u - (uint64_t)(int64_t)off);
    } else {
        p = put_u64(p, (uint64_t)off);
    }
    while (p - start < 3) *p++ = ' ';
    return p;
}

/* All names fit their padded field, which is copied whole. */
static inline char *put_name(char *p, const OpcodeInfo *info)
{
    memcpy(p, info->name, OPCODE_NAME_MAX);
    return p + info->name_len;
}

/* What goes around an instruction's text. */
enum LineKind {
    LINE_BARE,    /* the text alone */
    LINE_TRACE,   /* "%-3d: " before, a newline after */
    LINE_LISTING, /* " %-3d: " before, a newline after */
};

/* Appends the instruction whose opcode byte is ip, at code offset off, to
** the console. avail is the number of code bytes from ip on; data_len < 0
** means the data references are trusted. Returns the instruction's size as
** it was read (1 after an unknown opcode, avail when cut off). */
static int console_instruction(ConsoleBuffer *cb, const char *ip, int avail, const char *data,
                               int64_t data_len, int off, LineKind kind)
{
    char *out = console_room(cb, CONSOLE_LINE_ROOM);
    if (kind != LINE_BARE) {
        if (kind == LINE_LISTING) *out++ = ' ';
        out = put_offset(out, off);
        *out++ = ':';
        *out++ = ' ';
    }
    uint8_t op = (uint8_t)ip[0];
    const OpcodeInfo *info = &opcode_table.op[op];
    int size = info->size;
    const char *arg = ip + 1;
    if (size == 0) {
        out = PUT_LITERAL(out, "(unknown opcode 0x");
        out = put_hex(out, op);
        *out++ = ')';
        size = 1;
    } else if (size > avail) {
        out = PUT_LITERAL(out, "(truncated instruction 0x");
        out = put_hex(out, op);
        *out++ = ')';
        size = avail;
    } else {
        switch (info->layout) {
        case OPERANDS_INVALID:
        case OPERANDS_NONE: out = put_name(out, info); break;
        case OPERANDS_S64: {
            uint64_t x;
            memcpy(&x, arg, sizeof x);
            out = put_name(out, info);
            *out++ = ' ';
            out = put_u64(out, x);
            break;
        }
        case OPERANDS_F64: {
            /* Rare: the C library writes the six decimals of a double,
            ** which may be more than three hundred digits long. */
            double x;
            memcpy(&x, arg, sizeof x);
            out = put_name(out, info);
            *out++ = ' ';
            console_end(cb, out);
            char text[512];
            int n = snprintf(text, sizeof text, "%lf", x);
            console_mem(cb, text, (size_t)(n < (int)sizeof text ? n : (int)sizeof text - 1));
            out = console_room(cb, CONSOLE_LINE_ROOM);
            break;
        }
        case OPERANDS_DATA: {
            uint32_t at = load_u32(arg);
            uint32_t len = load_u32(arg + 4);
            out = put_name(out, info);
            if (data_len >= 0 && (uint64_t)at + len > (uint64_t)data_len) {
                out = PUT_LITERAL(out, " (invalid data ");
                out = put_u32(out, at);
                *out++ = ' ';
                out = put_u32(out, len);
                *out++ = ')';
                break;
            }
            *out++ = ' ';
            *out++ = '"';
            if (len <= CONSOLE_LINE_ROOM / 2) {
                out = put_text(out, data + at, len);
            } else {
                console_end(cb, out);
                console_mem(cb, data + at, len);
                out = console_room(cb, CONSOLE_LINE_ROOM);
            }
            *out++ = '"';
            break;
        }
        case OPERANDS_SLOT:
            out = put_name(out, info);
            *out++ = ' ';
            out = put_u32(out, (uint8_t)arg[0]);
            break;
        case OPERANDS_U32:
            out = put_name(out, info);
            *out++ = ' ';
            out = put_u32(out, load_u32(arg));
            break;
        case OPERANDS_FOR:
            out = put_name(out, info);
            *out++ = ' ';
            out = put_u32(out, (uint8_t)arg[0]);
            *out++ = ' ';
            out = put_u32(out, (uint8_t)arg[1]);
            *out++ = ' ';
            out = put_u32(out, (uint8_t)arg[2]);
            *out++ = ' ';
            out = put_u32(out, load_u32(arg + 3));
            break;
        }
    }
    if (kind != LINE_BARE) *out++ = '\n';
    console_end(cb, out);
    return size;
}

const char *print_instruction(const char *p, const char *data)
{
    ConsoleBuffer *cb = &standard_console.out;
    int size = console_instruction(cb, p, INT32_MAX, data, -1, 0, LINE_BARE);
    buffer_flush(cb);
    return p + size;
}

/* A page view lists a few hundred instructions and traces a thousand and
** more, nearly all of them short: no operand or one small number, or a
** short text. Those lines are written here in a few stores; everything
** else (long texts, floats, bad data references, cut-off or unknown
** instructions, a nearly full buffer) takes console_instruction. Returns
** the instruction's size, or 0 when the line was left to the caller. */
static inline int console_short_line(ConsoleBuffer *cb, String code, String data, int off,
                                     LineKind kind)
{
    const char *ip = code.ptr + off;
    const OpcodeInfo *info = &opcode_table.op[(uint8_t)ip[0]];
    int size = info->size;
    if (off >= 10000 || size == 0 || size > code.len - off ||
        cb->len > CONSOLE_SIZE - CONSOLE_LINE_ROOM)
        return 0;
    char *out = cb->buf + cb->len;
    if (kind == LINE_LISTING) *out++ = ' ';
    out = put_offset(out, off);
    out[0] = ':';
    out[1] = ' ';
    out = put_name(out + 2, info);
    switch (info->layout) {
    case OPERANDS_NONE: break;
    case OPERANDS_SLOT:
        *out++ = ' ';
        out = put_u32(out, (uint8_t)ip[1]);
        break;
    case OPERANDS_U32:
        *out++ = ' ';
        out = put_u32(out, load_u32(ip + 1));
        break;
    case OPERANDS_DATA: {
        uint32_t at = load_u32(ip + 1);
        uint32_t len = load_u32(ip + 5);
        if (len > CONSOLE_LINE_ROOM / 2 || (uint64_t)at + len > (uint64_t)data.len) return 0;
        *out++ = ' ';
        *out++ = '"';
        memcpy(out, data.ptr + at, len);
        out += len;
        *out++ = '"';
        break;
    }
    default: return 0;
    }
    *out++ = '\n';
    console_end(cb, out);
    return size;
}

static void memo_reset(Console *console)
{
    if (++console->memo_gen == 0) {
        memset(console->memo_lines, 0, sizeof console->memo_lines);
        console->memo_gen = 1;
    }
    console->memo_used = 0;
    console->memo_code = nullptr;
}

/* A line met for the first time: written, and kept when it is short.
** Out of line, so that the copy of a kept line stays a leaf's few
** instructions. */
__attribute__((noinline)) static int trace_line_first(Console *console, String code, String data,
                                                      int off, TraceMemo *m)
{
    ConsoleBuffer *cb = &console->out;
    int start = cb->len;
    int size = console_short_line(cb, code, data, off, LINE_TRACE);
    if (__builtin_expect(size == 0, 0))
        return off + console_instruction(cb, code.ptr + off, code.len - off, data.ptr, data.len,
                                         off, LINE_TRACE);
    /* A short line never flushes: it lies whole in the buffer. */
    int len = cb->len - start;
    if (m && len <= MEMO_LINE_MAX && console->memo_used + len <= MEMO_TEXT) {
        memcpy(console->memo_text + console->memo_used, cb->buf + start, (size_t)len);
        *m =
            TraceMemo{console->memo_gen, (uint32_t)console->memo_used, (uint8_t)len, (uint8_t)size};
        console->memo_used += len;
    }
    return off + size;
}

/* Two programs alive at the same time have their code at different places;
** one placed where a freed one was comes with a new state, which empties
** the store. */
static inline int trace_line(Console *console, String code, String data, int off)
{
    assert(off >= 0 && off < code.len);
    if (code.ptr != console->memo_code) {
        memo_reset(console);
        console->memo_code = code.ptr;
    }
    ConsoleBuffer *cb = &console->out;
    TraceMemo *m = off < MEMO_OFFSETS ? &console->memo_lines[off] : nullptr;
    if (m && m->gen == console->memo_gen && m->len <= MEMO_COPY &&
        cb->len <= (int)CONSOLE_SIZE - (int)MEMO_LINE_MAX) {
        memcpy(cb->buf + cb->len, console->memo_text + m->pos, MEMO_COPY);
        cb->len += m->len;
        return off + m->size;
    }
    if (m && m->gen == console->memo_gen && cb->len <= (int)CONSOLE_SIZE - (int)MEMO_LINE_MAX) {
        memcpy(cb->buf + cb->len, console->memo_text + m->pos, m->len);
        cb->len += m->len;
        return off + m->size;
    }
    return trace_line_first(console, code, data, off, m);
}

int print_trace_line(String code, String data, int off)
{
    return trace_line(&standard_console, code, data, off);
}

void console_flush()
{
    buffer_flush(&standard_console.out);
}

void console_trace_reset()
{
    memo_reset(&standard_console);
}

void console_for_end(uint32_t end)
{
    ConsoleBuffer *cb = &standard_console.out;
    char *out = console_room(cb, 32);
    out = PUT_LITERAL(out, "for end ");
    out = put_u64(out, end);
    *out++ = '\n';
    console_end(cb, out);
}

/* The listing into the buffer, which it leaves written out. */
static void console_program(ConsoleBuffer *cb, TESK_Program program)
{
    char errbuf[128];
    String code, data;
    if (parse_program_header(program, &code, &data, errbuf, sizeof errbuf) < 0) {
        buffer_flush(cb);
        fputs(errbuf, console_stream(cb));
        fputc('\n', console_stream(cb));
        return;
    }
    int off = 0;
    while (off < code.len) {
        int size = console_short_line(cb, code, data, off, LINE_LISTING);
        if (size == 0)
            size = console_instruction(cb, code.ptr + off, code.len - off, data.ptr, data.len, off,
                                       LINE_LISTING);
        off += size;
    }
    buffer_flush(cb);
}

void print_program(TESK_Program program)
{
    console_program(&standard_console.out, program);
}

void TESK_dump_program(TESK_Program program)
{
    print_program(program);
}

/* The listing goes through a console buffer of its own into a memory
** stream, so its bytes are those TESK_dump_program writes. Standard
** output's console is empty between calls; it is written out first all
** the same, should a caller have left anything in it. */
int TESK_list_program(TESK_Program program, char **text, size_t *len)
{
    buffer_flush(&standard_console.out);
    char *buf = nullptr;
    size_t n = 0;
    FILE *stream = open_memstream(&buf, &n);
    if (!stream) return -1;
    ConsoleBuffer listing;
    listing.len = 0;
    listing.stream = stream;
    console_program(&listing, program);
    if (fclose(stream) != 0) {
        free(buf);
        return -1;
    }
    *text = buf;
    *len = n;
    return 0;
}

/* ---- Output buffers -------------------------------------------------- */

void output_buffer_free(OutputBuffer *out)
{
    free(out->ptr);
    *out = OutputBuffer{};
}

/* A first block of 256 bytes: most buffers (an element's static text, a
** small page's code) never grow past it. */
bool output_buffer_reserve(OutputBuffer *out, int len)
{
    if (out->cap - out->len >= len) return true;
    int64_t want = (int64_t)out->len + len;
    int64_t cap = MAX(MAX((int64_t)out->cap * 2, want), (int64_t)256);
    if (want > INT32_MAX) {
        out->err = true;
        return false;
    }
    if (cap > INT32_MAX) cap = INT32_MAX;
    char *p = (char *)malloc((size_t)cap);
    if (!p) {
        out->err = true;
        return false;
    }
    if (out->len > 0) memcpy(p, out->ptr, (size_t)out->len);
    free(out->ptr);
    out->ptr = p;
    out->cap = (int)cap;
    return true;
}

static void patch_mem(OutputBuffer *out, int off, const void *ptr, int len)
{
    /* After a failed append an operand's offset may lie past the end. */
    if (out->err || off < 0 || len > out->len - off) return;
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

__attribute__((format(printf, 2, 3))) static void assembler_report(Assembler *a, const char *fmt,
                                                                   ...)
{
    if (a->errlen > 0) return;
    /* Without a buffer the message is only measured: errlen must still
    ** turn non-zero, or the failure would pass for a success. */
    static const char prefix[] = "Error: ";
    int n = (int)sizeof prefix - 1;
    char *dst = nullptr;
    int max = 0;
    if (a->errmax > 0) {
        snprintf(a->errbuf, a->errmax, "%s", prefix);
        if (n < a->errmax - 1) {
            dst = a->errbuf + n;
            max = a->errmax - n;
        }
    }
    va_list args;
    va_start(args, fmt);
    int m = vsnprintf(dst, max, fmt, args);
    va_end(args);
    a->errlen = n + (m > 0 ? m : 0);
}

/* ---- Scopes and symbols ---------------------------------------------- */

static int push_scope(Assembler *a, ScopeType type)
{
    if (a->num_scopes == MAX_SCOPES) {
        assembler_report(a, "Scope limit reached");
        return -1;
    }
    a->scopes[a->num_scopes++] = Scope{type, a->num_syms, 0, nullptr};
    return 0;
}

static Scope *parent_scope(Assembler *a)
{
    assert(a->num_scopes > 0);
    int i = a->num_scopes - 1;
    while (i > 0 && a->scopes[i].type != SCOPE_FUNC && a->scopes[i].type != SCOPE_GLOBAL) i--;
    Scope *scope = &a->scopes[i];
    assert(scope->type == SCOPE_GLOBAL || scope->type == SCOPE_FUNC);
    return scope;
}

static Symbol *find_symbol_from(Assembler *a, int base, String name)
{
    if (name.len == 0) return nullptr;
    for (int i = a->num_syms - 1; i >= base; i--)
        if (streq(a->syms[i].name, name)) return &a->syms[i];
    return nullptr;
}

static Symbol *find_symbol_in_local_scope(Assembler *a, String name)
{
    assert(a->num_scopes > 0);
    return find_symbol_from(a, a->scopes[a->num_scopes - 1].sym_base, name);
}

static Symbol *find_symbol_in_function(Assembler *a, String name)
{
    return find_symbol_from(a, parent_scope(a)->sym_base, name);
}

static int count_local_vars(Assembler *a)
{
    int n = 0;
    for (int i = parent_scope(a)->sym_base; i < a->num_syms; i++)
        if (a->syms[i].type == SYMBOL_VAR) n++;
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

static int declare_variable(Assembler *a, String name)
{
    if (check_declaration(a, name) < 0) return -1;
    int slot = count_local_vars(a);
    /* A slot is one byte in the code: a 257th live variable cannot be
    ** addressed, so it is refused rather than wrapped onto slot 0. */
    if (slot >= MAX_VARS) {
        assembler_report(a, "Variable limit reached");
        return -1;
    }
    a->syms[a->num_syms++] = Symbol{SYMBOL_VAR, name, slot};
    Scope *fun = parent_scope(a);
    if (fun->max_vars < slot + 1) fun->max_vars = slot + 1;
    return slot;
}

static int declare_function(Assembler *a, String name, int off)
{
    if (check_declaration(a, name) < 0) return -1;
    a->syms[a->num_syms++] = Symbol{SYMBOL_FUNC, name, off};
    return 0;
}

static int pop_scope(Assembler *a)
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

/* ---- Assembler ------------------------------------------------------- */

/* Statements and expressions nest in each other. */
static void assemble_statement(Assembler *a, Node *node, bool pop_expr);
static void assemble_expr(Assembler *a, Node *node, int num_results);

static int add_string_literal(Assembler *a, String str)
{
    if (a->strings_cap - a->strings_len < str.len) {
        int64_t want = (int64_t)a->strings_len + str.len;
        int64_t cap = MAX((int64_t)a->strings_cap * 2, want);
        if (cap > INT32_MAX) cap = INT32_MAX;
        char *p = want > INT32_MAX ? nullptr : (char *)malloc((size_t)cap);
        if (!p) {
            assembler_report(a, "Out of memory");
            return -1;
        }
        if (a->strings_len > 0) memcpy(p, a->strings, (size_t)a->strings_len);
        free(a->strings);
        a->strings = p;
        a->strings_cap = (int)cap;
    }
    int off = a->strings_len;
    if (str.len > 0) memcpy(a->strings + off, str.ptr, (size_t)str.len);
    a->strings_len += str.len;
    return off;
}

static int count_nodes(Node *head)
{
    int n = 0;
    for (; head; head = head->next) n++;
    return n;
}

static bool is_expr(Node *node)
{
    return node->type == NODE_FUNC_CALL ||
           (node->type >= NODE_SELECT && node->type <= NODE_VALUE_MAP);
}

static void emit_op(Assembler *a, Opcode op)
{
    append_u8(&a->out, op);
}

/* Emits op with a u32 operand; returns the operand's offset for patching. */
static int emit_op_u32(Assembler *a, Opcode op, uint32_t x)
{
    append_u8(&a->out, op);
    return append_u32(&a->out, x);
}

static void emit_op_slot(Assembler *a, Opcode op, int slot)
{
    assert(slot >= 0 && slot < MAX_VARS);
    append_u8(&a->out, op);
    append_u8(&a->out, (uint8_t)slot);
}

/* Emits op with a reference to a copy of str in the data section. */
static void emit_op_data(Assembler *a, Opcode op, String str)
{
    int off = add_string_literal(a, str);
    if (off < 0) return;
    append_u8(&a->out, op);
    append_u32(&a->out, (uint32_t)off);
    append_u32(&a->out, (uint32_t)str.len);
}

/* The ending of an expression that produced exactly one value. */
static void one_value_ending(Assembler *a, int num_results)
{
    if (num_results == 0) emit_op(a, OPCODE_POP);
}

static void assemble_var(Assembler *a, Node *node, int num_results)
{
    Symbol *sym = find_symbol_in_function(a, node->sval);
    if (!sym) {
        assembler_report(a, "Reference to undefined variable '%.*s'", node->sval.len,
                         node->sval.ptr);
        return;
    }
    if (sym->type != SYMBOL_VAR) {
        assembler_report(a, "Symbol '%.*s' is not a variable", node->sval.len, node->sval.ptr);
        return;
    }
    emit_op_slot(a, OPCODE_PUSHV, sym->off);
    one_value_ending(a, num_results);
}

static void assemble_assignment(Assembler *a, Node *node, int num_results)
{
    Node *dst = node->left;
    if (dst->type == NODE_VALUE_VAR) {
        Symbol *sym = find_symbol_in_function(a, dst->sval);
        if (!sym) {
            assembler_report(a, "Undeclared variable '%.*s'", dst->sval.len, dst->sval.ptr);
            return;
        }
        if (sym->type != SYMBOL_VAR) {
            assembler_report(a, "Symbol '%.*s' can't be assigned to", dst->sval.len, dst->sval.ptr);
            return;
        }
        assemble_expr(a, node->right, 1);
        emit_op_slot(a, OPCODE_SETV, sym->off);
        /* SETV consumes the value; where one value is wanted the
        ** assignment yields the assigned value, like a selection
        ** assignment does. */
        if (num_results == 1) emit_op_slot(a, OPCODE_PUSHV, sym->off);
        return;
    }
    if (dst->type == NODE_SELECT) {
        assemble_expr(a, node->right, 1);
        assemble_expr(a, dst->left, 1);
        assemble_expr(a, dst->right, 1);
        emit_op(a, OPCODE_INSERT2);
        one_value_ending(a, num_results);
        return;
    }
    assembler_report(a, "Assignment left side can't be assigned to");
}

static void assemble_call(Assembler *a, Node *node, int num_results)
{
    emit_op(a, OPCODE_GROUP);
    for (Node *arg = node->right; arg; arg = arg->next) assemble_expr(a, arg, 1);

    Node *func = node->left;
    if (func->type == NODE_VALUE_SYSVAR) {
        emit_op_data(a, OPCODE_SYSCALL, func->sval);
    } else {
        assert(func->type == NODE_VALUE_VAR);
        int off = emit_op_u32(a, OPCODE_CALL, 0);
        FunctionCall *call = (FunctionCall *)alloc(a->a, sizeof(FunctionCall), 8);
        if (!call) {
            assembler_report(a, "Out of memory");
            return;
        }
        Scope *scope = &a->scopes[a->num_scopes - 1];
        *call = FunctionCall{scope->calls, func->sval, off};
        scope->calls = call;
    }

    if (num_results == 0) {
        emit_op(a, OPCODE_GPOP);
    } else if (num_results == 1) {
        emit_op_u32(a, OPCODE_GTRUNC, 1);
        emit_op(a, OPCODE_GCOALESCE);
    } else {
        emit_op(a, OPCODE_GCOALESCE);
    }
}

static void assemble_func_decl(Assembler *a, Node *node)
{
    int skip = emit_op_u32(a, OPCODE_JUMP, 0);
    if (declare_function(a, node->func_name, current_offset(&a->out)) < 0) return;
    if (push_scope(a, SCOPE_FUNC) < 0) return;
    emit_op_u32(a, OPCODE_GTRUNC, (uint32_t)count_nodes(node->func_args));
    int slots = emit_op_u32(a, OPCODE_GTRUNC, 0);
    int idx = 0;
    for (Node *arg = node->func_args; arg; arg = arg->next, idx++) {
        int off = declare_variable(a, arg->sval);
        if (off < 0) return;
        assert(off == idx);
    }
    emit_op(a, OPCODE_GROUP);
    if (is_expr(node->func_body)) {
        assemble_expr(a, node->func_body, -1);
    } else {
        assemble_statement(a, node->func_body, true);
        emit_op(a, OPCODE_PUSHN);
    }
    emit_op(a, OPCODE_GOVERWRITE);
    emit_op(a, OPCODE_RET);
    patch_u32(&a->out, slots, (uint32_t)a->scopes[a->num_scopes - 1].max_vars);
    if (pop_scope(a) < 0) return;
    patch_with_current_offset(&a->out, skip);
}

static void write_buffered_html(Assembler *a, HTMLAssembler *ha)
{
    if (ha->tmp.err) assembler_report(a, "Out of memory");
    else if (ha->tmp.len > 0) emit_op_data(a, OPCODE_PUSHS, String{ha->tmp.ptr, ha->tmp.len});
    output_buffer_free(&ha->tmp);
}

static void append_text(HTMLAssembler *ha, String s)
{
    append_mem(&ha->tmp, s.ptr, s.len);
}

/* A dynamic part of an element: the static text so far becomes one value,
** then the part's own values follow it. */
static void assemble_html_dynamic(Assembler *a, HTMLAssembler *ha, Node *node)
{
    write_buffered_html(a, ha);
    assemble_statement(a, node, false);
}

static void assemble_html_2(Assembler *a, HTMLAssembler *ha, Node *node)
{
    append_text(ha, S("<"));
    append_text(ha, node->tagname);
    for (Node *attr = node->params; attr; attr = attr->next) {
        append_text(ha, S(" "));
        append_text(ha, attr->attr_name);
        if (!attr->attr_value) continue;
        append_text(ha, S("=\""));
        if (attr->attr_value->type == NODE_VALUE_STR) append_text(ha, attr->attr_value->sval);
        else assemble_html_dynamic(a, ha, attr->attr_value);
        append_text(ha, S("\""));
    }
    if (node->no_body) {
        append_text(ha, S(" />"));
        return;
    }
    append_text(ha, S(">"));
    for (Node *item = node->child; item; item = item->next) {
        if (item->type == NODE_VALUE_STR) append_text(ha, item->sval);
        else if (item->type == NODE_VALUE_HTML) assemble_html_2(a, ha, item);
        else assemble_html_dynamic(a, ha, item);
    }
    append_text(ha, S("</"));
    append_text(ha, node->tagname);
    append_text(ha, S(">"));
}

static void assemble_html(Assembler *a, Node *node)
{
    HTMLAssembler ha = {};
    assemble_html_2(a, &ha, node);
    write_buffered_html(a, &ha);
}

static Opcode binary_opcode(NodeType type)
{
    switch (type) {
    case NODE_OPER_EQL: return OPCODE_EQL;
    case NODE_OPER_NQL: return OPCODE_NQL;
    case NODE_OPER_LSS: return OPCODE_LSS;
    case NODE_OPER_GRT: return OPCODE_GRT;
    case NODE_OPER_ADD: return OPCODE_ADD;
    case NODE_OPER_SUB: return OPCODE_SUB;
    case NODE_OPER_MUL: return OPCODE_MUL;
    case NODE_OPER_DIV: return OPCODE_DIV;
    case NODE_OPER_MOD: return OPCODE_MOD;
    default: break;
    }
    assert(0);
    return OPCODE_NOPE;
}

static void assemble_expr(Assembler *a, Node *node, int num_results)
{
    switch (node->type) {
    case NODE_VALUE_INT:
        append_u8(&a->out, OPCODE_PUSHI);
        append_s64(&a->out, (int64_t)node->ival);
        break;
    case NODE_VALUE_FLOAT:
        append_u8(&a->out, OPCODE_PUSHF);
        append_f64(&a->out, node->dval);
        break;
    case NODE_VALUE_STR: emit_op_data(a, OPCODE_PUSHS, node->sval); break;
    case NODE_VALUE_NONE: emit_op(a, OPCODE_PUSHN); break;
    case NODE_VALUE_TRUE: emit_op(a, OPCODE_PUSHT); break;
    case NODE_VALUE_FALSE: emit_op(a, OPCODE_PUSHFL); break;
    case NODE_VALUE_VAR: assemble_var(a, node, num_results); return;
    case NODE_VALUE_SYSVAR: emit_op_data(a, OPCODE_SYSVAR, node->sval); break;
    case NODE_VALUE_ARRAY:
        emit_op_u32(a, OPCODE_PUSHA, (uint32_t)count_nodes(node->child));
        for (Node *elem = node->child; elem; elem = elem->next) {
            assemble_expr(a, elem, 1);
            emit_op(a, OPCODE_APPEND);
        }
        break;
    case NODE_VALUE_MAP:
        emit_op_u32(a, OPCODE_PUSHM, (uint32_t)count_nodes(node->child));
        for (Node *val = node->child; val; val = val->next) {
            assemble_expr(a, val, 1);
            assemble_expr(a, val->key, 1);
            emit_op(a, OPCODE_INSERT1);
        }
        break;
    case NODE_SELECT:
        assemble_expr(a, node->left, 1);
        assemble_expr(a, node->right, 1);
        emit_op(a, OPCODE_SELECT);
        break;
    case NODE_NESTED:
    case NODE_OPER_POS: assemble_expr(a, node->left, num_results); return;
    case NODE_OPER_NEG:
        assemble_expr(a, node->left, 1);
        emit_op(a, OPCODE_NEG);
        break;
    case NODE_OPER_EQL:
    case NODE_OPER_NQL:
    case NODE_OPER_LSS:
    case NODE_OPER_GRT:
    case NODE_OPER_ADD:
    case NODE_OPER_SUB:
    case NODE_OPER_MUL:
    case NODE_OPER_DIV:
    case NODE_OPER_MOD:
        assemble_expr(a, node->left, 1);
        assemble_expr(a, node->right, 1);
        emit_op(a, binary_opcode(node->type));
        break;
    case NODE_OPER_ASS: assemble_assignment(a, node, num_results); return;
    case NODE_FUNC_CALL: assemble_call(a, node, num_results); return;
    case NODE_VALUE_HTML:
        if (num_results != -1) emit_op(a, OPCODE_GROUP);
        assemble_html(a, node);
        if (num_results != -1) emit_op(a, OPCODE_GPACK);
        return;
    default: assert(0); return;
    }
    one_value_ending(a, num_results);
}

/* Compiles an included file's tree in place, refusing a file that is
** already being compiled further out: that include would never end. */
static void assemble_include(Assembler *a, Node *node, bool pop_expr)
{
    assert(node->include_root);
    /* After a failure the program is discarded anyway: compiling further
    ** copies of included files would only waste time (an include cycle
    ** met on every branch of a wide include tree takes hours). */
    if (a->errlen > 0 || a->out.err) return;
    if (++a->num_inclusions > MAX_INCLUSIONS) {
        assembler_report(a, "Include limit reached (at most %d inclusions)", MAX_INCLUSIONS);
        return;
    }
    for (int i = 0; i < a->num_includes; i++) {
        if (a->includes[i] == node->include_root) {
            assembler_report(a, "Include cycle through '%.*s'", node->include_path.len,
                             node->include_path.ptr);
            return;
        }
    }
    if (a->num_includes == MAX_INCLUDE_DEPTH) {
        assembler_report(a, "Include limit reached");
        return;
    }
    a->includes[a->num_includes++] = node->include_root;
    assemble_statement(a, node->include_root, pop_expr);
    a->num_includes--;
}

static void assemble_ifelse(Assembler *a, Node *node, bool pop_expr)
{
    assemble_expr(a, node->cond, 1);
    int skip_then = emit_op_u32(a, OPCODE_JIFP, 0);
    if (push_scope(a, SCOPE_IF) < 0) return;
    assemble_statement(a, node->left, pop_expr);
    if (pop_scope(a) < 0) return;
    if (!node->right) {
        patch_with_current_offset(&a->out, skip_then);
        return;
    }
    int skip_else = emit_op_u32(a, OPCODE_JUMP, 0);
    patch_with_current_offset(&a->out, skip_then);
    if (push_scope(a, SCOPE_ELSE) < 0) return;
    assemble_statement(a, node->right, pop_expr);
    if (pop_scope(a) < 0) return;
    patch_with_current_offset(&a->out, skip_else);
}

static void assemble_while(Assembler *a, Node *node, bool pop_expr)
{
    int start = current_offset(&a->out);
    assemble_expr(a, node->cond, 1);
    int exit = emit_op_u32(a, OPCODE_JIFP, 0);
    if (push_scope(a, SCOPE_WHILE) < 0) return;
    assemble_statement(a, node->left, pop_expr);
    if (pop_scope(a) < 0) return;
    emit_op_u32(a, OPCODE_JUMP, (uint32_t)start);
    patch_with_current_offset(&a->out, exit);
}

static void assemble_for(Assembler *a, Node *node, bool pop_expr)
{
    if (push_scope(a, SCOPE_FOR) < 0) return;
    int elem = declare_variable(a, node->for_var1);
    if (elem < 0) return;
    int index = declare_variable(a, node->for_var2);
    if (index < 0) return;
    int set = declare_variable(a, String{});
    if (set < 0) return;
    assemble_expr(a, node->for_set, 1);
    emit_op_slot(a, OPCODE_SETV, set);
    append_u8(&a->out, OPCODE_PUSHI);
    append_s64(&a->out, 0);
    emit_op_slot(a, OPCODE_SETV, index);

    int start = current_offset(&a->out);
    append_u8(&a->out, OPCODE_FOR);
    append_u8(&a->out, (uint8_t)set);
    append_u8(&a->out, (uint8_t)elem);
    append_u8(&a->out, (uint8_t)index);
    int end = append_u32(&a->out, 0);

    assemble_statement(a, node->left, pop_expr);
    emit_op_u32(a, OPCODE_JUMP, (uint32_t)start);
    patch_with_current_offset(&a->out, end);
    pop_scope(a);
}

static void assemble_statement(Assembler *a, Node *node, bool pop_expr)
{
    switch (node->type) {
    case NODE_INCLUDE: assemble_include(a, node, pop_expr); break;
    case NODE_PRINT:
        emit_op(a, OPCODE_GROUP);
        assemble_expr(a, node->left, -1);
        emit_op(a, OPCODE_GPRINT);
        emit_op(a, OPCODE_GPOP);
        break;
    case NODE_FUNC_DECL: assemble_func_decl(a, node); break;
    case NODE_VAR_DECL: {
        /* Declared first: the initialiser already sees the new variable. */
        int slot = declare_variable(a, node->var_name);
        if (slot < 0) break;
        if (node->var_value) assemble_expr(a, node->var_value, 1);
        else emit_op(a, OPCODE_PUSHN);
        emit_op_slot(a, OPCODE_SETV, slot);
        break;
    }
    case NODE_BLOCK:
        if (push_scope(a, SCOPE_BLOCK) < 0) break;
        for (Node *stmt = node->left; stmt; stmt = stmt->next)
            assemble_statement(a, stmt, pop_expr);
        pop_scope(a);
        break;
    case NODE_GLOBAL_BLOCK:
        for (Node *stmt = node->left; stmt; stmt = stmt->next)
            assemble_statement(a, stmt, pop_expr);
        break;
    case NODE_IFELSE: assemble_ifelse(a, node, pop_expr); break;
    case NODE_WHILE: assemble_while(a, node, pop_expr); break;
    case NODE_FOR: assemble_for(a, node, pop_expr); break;
    default: assemble_expr(a, node, pop_expr ? 0 : -1); break;
    }
}

/* Header, code and data in one new heap block. */
static TESK_Program build_program(Assembler *a)
{
    OutputBuffer prog = {};
    append_u32(&prog, PROGRAM_MAGIC);
    append_u32(&prog, (uint32_t)a->out.len);
    append_u32(&prog, (uint32_t)a->strings_len);
    append_mem(&prog, a->out.ptr, a->out.len);
    append_mem(&prog, a->strings, a->strings_len);
    if (prog.err) {
        output_buffer_free(&prog);
        return TESK_Program{};
    }
    return TESK_Program{prog.ptr, prog.len};
}

AssembleResult assemble(Node *root, TESK_Arena *arena, char *errbuf, int errmax)
{
    /* The symbol, scope and include tables are only read below their
    ** counts and every entry is written when it is pushed, so only the
    ** record's scalars are cleared: clearing the 40 KB of tables cost as
    ** much as the rest of the start. */
    Assembler a;
    a.a = arena;
    a.out = OutputBuffer{};
    a.num_syms = 0;
    a.num_scopes = 0;
    a.strings_len = 0;
    a.strings_cap = 0;
    a.strings = nullptr;
    a.errbuf = errbuf;
    a.errmax = errmax;
    a.errlen = 0;
    a.num_includes = 0;
    a.num_inclusions = 0;

    TESK_Program program = {};
    if (push_scope(&a, SCOPE_GLOBAL) == 0) {
        emit_op(&a, OPCODE_GROUP);
        int globals = emit_op_u32(&a, OPCODE_GTRUNC, 0);
        emit_op(&a, OPCODE_GROUP);
        assemble_statement(&a, root, false);
        emit_op(&a, OPCODE_GPRINT);
        emit_op(&a, OPCODE_GPOP);
        emit_op(&a, OPCODE_GPOP);
        emit_op(&a, OPCODE_EXIT);
        patch_u32(&a.out, globals, (uint32_t)a.scopes[0].max_vars);
        /* After an earlier error inner scopes may still be open; the
        ** result is a failure then anyway. */
        if (pop_scope(&a) == 0 && a.errlen == 0) {
            if (a.out.err) assembler_report(&a, "Out of memory");
            else {
                program = build_program(&a);
                if (!program.ptr) assembler_report(&a, "Out of memory");
            }
        }
    }
    output_buffer_free(&a.out);
    free(a.strings);
    if (a.errlen > 0 && program.ptr) {
        free(program.ptr);
        program = TESK_Program{};
    }
    return AssembleResult{program, a.errlen};
}
