/*
** Compiled templates: the program format, the instruction set, the listing
** printer, and the assembler that turns a syntax tree into a program.
**
** A program is one contiguous byte string:
**
**     offset 0   u32 magic (0xFEEDBEEF)
**     offset 4   u32 code size
**     offset 8   u32 data size
**     offset 12  code section: instructions back to back, no padding
**                data section: the texts the instructions refer to
**
** and ends exactly after the data section. Numbers are stored in native
** (little-endian) order: a program never leaves the process that built it.
** Code offsets in operands count from the start of the code section; data
** references are an (offset, length) pair into the data section.
**
** Every instruction is an opcode byte followed by its operands. The opcode
** table below is the single source of each instruction's name and operand
** layout; the listing, the assembler and the virtual machine all read it.
**
** The assembler walks the tree once, writing code into a growing buffer,
** collecting texts into a string pool that becomes the data section, and
** patching forward jumps and calls when their targets are known. Names are
** resolved through a stack of scopes over one symbol table; calls are bound
** late, when the scope that declares the callee closes.
*/
#ifndef TESK_ASSEMBLE_H
#define TESK_ASSEMBLE_H

#include <stdint.h>
#include <string.h>
#include "tesk/TESK.h"
#include "tesk/basic.h"

struct Node;

/* ---- Program format -------------------------------------------------- */

constexpr uint32_t PROGRAM_MAGIC = 0xFEEDBEEFu;
constexpr int PROGRAM_HEADER_SIZE = 12;

/* Opcode byte values. The gaps (26-31, 34, 49-255) are not instructions. */
enum Opcode : uint8_t {
    OPCODE_NOPE = 0,
    OPCODE_PUSHI = 1, /* s64 value */
    OPCODE_PUSHF = 2, /* f64 value */
    OPCODE_PUSHS = 3, /* u32 data offset, u32 length */
    OPCODE_PUSHV = 4, /* u8 slot */
    OPCODE_PUSHA = 5, /* u32 element count (unused by the machine) */
    OPCODE_PUSHM = 6, /* u32 entry count (unused by the machine) */
    OPCODE_POP = 7,
    OPCODE_NEG = 8,
    OPCODE_EQL = 9,
    OPCODE_NQL = 10,
    OPCODE_LSS = 11,
    OPCODE_GRT = 12,
    OPCODE_ADD = 13,
    OPCODE_SUB = 14,
    OPCODE_MUL = 15,
    OPCODE_DIV = 16,
    OPCODE_MOD = 17,
    OPCODE_SETV = 18, /* u8 slot */
    OPCODE_JUMP = 19, /* u32 code offset */
    OPCODE_JIFP = 20, /* u32 code offset */
    OPCODE_CALL = 21, /* u32 code offset of the function's entry */
    OPCODE_RET = 22,
    OPCODE_APPEND = 23,
    OPCODE_INSERT1 = 24,
    OPCODE_INSERT2 = 25,
    OPCODE_SELECT = 32,
    OPCODE_PUSHN = 33,
    OPCODE_EXIT = 35,
    OPCODE_PRINT = 36,
    OPCODE_GROUP = 37,
    OPCODE_GPOP = 38,
    OPCODE_GPRINT = 39,
    OPCODE_GTRUNC = 40, /* u32 count */
    OPCODE_GCOALESCE = 41,
    OPCODE_GOVERWRITE = 42,
    OPCODE_GPACK = 43,
    OPCODE_SYSVAR = 44,  /* u32 data offset, u32 length (the name) */
    OPCODE_SYSCALL = 45, /* u32 data offset, u32 length (the name) */
    OPCODE_FOR = 46,     /* u8 collection slot, u8 element slot, u8 index slot, u32 end offset */
    OPCODE_PUSHT = 47,
    OPCODE_PUSHFL = 48,
};

/* How an instruction's operands are laid out after its opcode byte. */
enum OperandLayout : uint8_t {
    OPERANDS_INVALID, /* not an instruction */
    OPERANDS_NONE,
    OPERANDS_S64,  /* PUSHI */
    OPERANDS_F64,  /* PUSHF */
    OPERANDS_DATA, /* u32 offset, u32 length into the data section */
    OPERANDS_SLOT, /* u8 */
    OPERANDS_U32,  /* count or code offset */
    OPERANDS_FOR,  /* u8, u8, u8, u32 */
};

/* The name is stored in place, padded with NULs, so that the listing can
** copy a fixed number of bytes and advance by name_len. */
constexpr int OPCODE_NAME_MAX = 12;

struct OpcodeInfo {
    char name[OPCODE_NAME_MAX]; /* listing text, empty for non-instructions */
    uint8_t name_len;
    OperandLayout layout;
    uint8_t size; /* opcode byte plus operands; 0 for non-instructions */
};

constexpr int operand_layout_size(OperandLayout l)
{
    switch (l) {
    case OPERANDS_INVALID: return 0;
    case OPERANDS_NONE: return 1;
    case OPERANDS_S64: return 9;
    case OPERANDS_F64: return 9;
    case OPERANDS_DATA: return 9;
    case OPERANDS_SLOT: return 2;
    case OPERANDS_U32: return 5;
    case OPERANDS_FOR: return 8;
    }
    return 0;
}

struct OpcodeTable {
    OpcodeInfo op[256];
};

constexpr OpcodeTable make_opcode_table()
{
    OpcodeTable t = {};
    struct {
        uint8_t code;
        const char *name;
        OperandLayout layout;
    } defs[] = {
        {OPCODE_NOPE, "NOPE", OPERANDS_NONE},
        {OPCODE_PUSHI, "PUSHI", OPERANDS_S64},
        {OPCODE_PUSHF, "PUSHF", OPERANDS_F64},
        {OPCODE_PUSHS, "PUSHS", OPERANDS_DATA},
        {OPCODE_PUSHV, "PUSHV", OPERANDS_SLOT},
        {OPCODE_PUSHA, "PUSHA", OPERANDS_U32},
        {OPCODE_PUSHM, "PUSHM", OPERANDS_U32},
        {OPCODE_POP, "POP", OPERANDS_NONE},
        {OPCODE_NEG, "NEG", OPERANDS_NONE},
        {OPCODE_EQL, "EQL", OPERANDS_NONE},
        {OPCODE_NQL, "NQL", OPERANDS_NONE},
        {OPCODE_LSS, "LSS", OPERANDS_NONE},
        {OPCODE_GRT, "GRT", OPERANDS_NONE},
        {OPCODE_ADD, "ADD", OPERANDS_NONE},
        {OPCODE_SUB, "SUB", OPERANDS_NONE},
        {OPCODE_MUL, "MUL", OPERANDS_NONE},
        {OPCODE_DIV, "DIV", OPERANDS_NONE},
        {OPCODE_MOD, "MOD", OPERANDS_NONE},
        {OPCODE_SETV, "SETV", OPERANDS_SLOT},
        {OPCODE_JUMP, "JUMP", OPERANDS_U32},
        {OPCODE_JIFP, "JIFP", OPERANDS_U32},
        {OPCODE_CALL, "CALL", OPERANDS_U32},
        {OPCODE_RET, "RET", OPERANDS_NONE},
        {OPCODE_APPEND, "APPEND", OPERANDS_NONE},
        {OPCODE_INSERT1, "INSERT1", OPERANDS_NONE},
        {OPCODE_INSERT2, "INSERT2", OPERANDS_NONE},
        {OPCODE_SELECT, "SELECT", OPERANDS_NONE},
        {OPCODE_PUSHN, "PUSHN", OPERANDS_NONE},
        {OPCODE_EXIT, "EXIT", OPERANDS_NONE},
        {OPCODE_PRINT, "PRINT", OPERANDS_NONE},
        {OPCODE_GROUP, "GROUP", OPERANDS_NONE},
        {OPCODE_GPOP, "GPOP", OPERANDS_NONE},
        {OPCODE_GPRINT, "GPRINT", OPERANDS_NONE},
        {OPCODE_GTRUNC, "GTRUNC", OPERANDS_U32},
        {OPCODE_GCOALESCE, "GCOALESCE", OPERANDS_NONE},
        {OPCODE_GOVERWRITE, "GOVERWRITE", OPERANDS_NONE},
        {OPCODE_GPACK, "GPACK", OPERANDS_NONE},
        {OPCODE_SYSVAR, "SYSVAR", OPERANDS_DATA},
        {OPCODE_SYSCALL, "SYSCALL", OPERANDS_DATA},
        {OPCODE_FOR, "FOR", OPERANDS_FOR},
        {OPCODE_PUSHT, "PUSHT", OPERANDS_NONE},
        {OPCODE_PUSHFL, "PUSHFL", OPERANDS_NONE},
    };
    for (auto &d : defs) {
        OpcodeInfo &info = t.op[d.code];
        int n = 0;
        while (d.name[n] && n < OPCODE_NAME_MAX) {
            info.name[n] = d.name[n];
            n++;
        }
        info.name_len = (uint8_t)n;
        info.layout = d.layout;
        info.size = (uint8_t)operand_layout_size(d.layout);
    }
    return t;
}

inline constexpr OpcodeTable opcode_table = make_opcode_table();

/* Size in bytes of the instruction that starts with this opcode byte, or 0
** when the byte is not an instruction. */
constexpr int instruction_size(uint8_t opcode)
{
    return opcode_table.op[opcode].size;
}

static_assert(instruction_size(OPCODE_PUSHI) == 9 && instruction_size(OPCODE_PUSHS) == 9);
static_assert(instruction_size(OPCODE_FOR) == 8 && instruction_size(OPCODE_GTRUNC) == 5);
static_assert(instruction_size(26) == 0 && instruction_size(34) == 0 && instruction_size(49) == 0);
static_assert(opcode_table.op[OPCODE_GOVERWRITE].name_len == 10 &&
                  opcode_table.op[OPCODE_GOVERWRITE].name[9] == 'E',
              "names fit their field");

/* Checks the header. On success code and data are views into the program
** and the result is 0; otherwise "Invalid program" is written to errbuf
** (snprintf-style truncation) and the result is -1. */
int parse_program_header(TESK_Program p, String *code, String *data, char *errbuf, int errmax);

/* ---- Listing and the console ---------------------------------------- */

/* Prints the text of the instruction whose opcode byte is at p, without a
** newline; data is the start of the data section. Trusts the instruction
** to be complete. Returns the byte after it (after an unknown opcode, the
** very next byte). */
const char *print_instruction(const char *p, const char *data);

/* Writes one trace line of the machine, "%-3d: <instruction>" and a
** newline, for the instruction at code offset off, reading nothing outside
** code and data: an instruction cut off by the end of the code section is
** printed as "(truncated instruction 0x%x)" and a data reference that leaves
** the data section as "(invalid data %u %u)" in place of the text. Returns
** the offset after the instruction (code.len when it was cut off). The
** line is collected in the console (below). */
int print_trace_line(String code, String data, int off);

/* Writes the listing: one line " %-3d: <instruction>" per instruction. */
void print_program(TESK_Program program);

/* The console: listing and trace lines, and the machine's other lines for
** standard output, are formatted into one buffer that goes to stdout in
** large pieces, beside the trace lines kept for the program traced last.
** Both are one record in assemble.cpp, the console of the process's one
** standard output (a listing collected in memory has a buffer of its own).
** The buffer is written out when it fills up and by console_flush, which
** every public entry point that writes calls before it returns, so that
** standard output receives everything in the order it was written. */
void console_flush();
/* Forgets the trace lines kept for the program traced last (see
** print_trace_line); a new machine state calls it. */
void console_trace_reset();
/* Appends "for end N" and a newline, the machine's line per loop step. */
void console_for_end(uint32_t end);

/* ---- Output buffers -------------------------------------------------- */

/* A growable heap byte buffer. Once growing fails, err stays set and all
** further appends and patches are ignored. */
struct OutputBuffer {
    char *ptr;
    int len;
    int cap;
    bool err;
};

void output_buffer_free(OutputBuffer *out);
/* Makes room for len more bytes (the capacity at least doubles); false,
** with err set, when that fails. */
bool output_buffer_reserve(OutputBuffer *out, int len);

/* The appends are the assembler's innermost step, a thousand per page:
** the case with room left is written in place. The typed appends return
** the offset at which the value was written, so that a forward reference
** can be patched there later. */
inline void append_mem(OutputBuffer *out, const void *ptr, int len)
{
    if (out->err || (out->cap - out->len < len && !output_buffer_reserve(out, len))) return;
    if (len > 0) memcpy(out->ptr + out->len, ptr, (size_t)len);
    out->len += len;
}

inline int append_u8(OutputBuffer *out, uint8_t x)
{
    int off = out->len;
    append_mem(out, &x, sizeof x);
    return off;
}

inline int append_u32(OutputBuffer *out, uint32_t x)
{
    int off = out->len;
    append_mem(out, &x, sizeof x);
    return off;
}

inline int append_s64(OutputBuffer *out, int64_t x)
{
    int off = out->len;
    append_mem(out, &x, sizeof x);
    return off;
}

inline int append_f64(OutputBuffer *out, double x)
{
    int off = out->len;
    append_mem(out, &x, sizeof x);
    return off;
}
void patch_u32(OutputBuffer *out, int off, uint32_t x);
void patch_with_current_offset(OutputBuffer *out, int off);
int current_offset(OutputBuffer *out);

/* ---- Scopes and symbols ---------------------------------------------- */

constexpr int MAX_SCOPES = 32;
constexpr int MAX_SYMBOLS = 1024;
/* Slots are one byte wide: a function (or the top level) holds at most
** this many variables at one time. */
constexpr int MAX_VARS = 256;
/* Nesting of include statements being compiled in place. */
constexpr int MAX_INCLUDE_DEPTH = 32;
/* In-place compilations of included files in one program. A file that
** includes another twice, which includes a third twice, and so on,
** doubles the work at every level: the bound keeps such a template from
** holding the compiler for hours. */
constexpr int MAX_INCLUSIONS = 1024;

enum SymbolType { SYMBOL_VAR = 0, SYMBOL_FUNC = 1 };

struct Symbol {
    SymbolType type;
    String name; /* may be empty: hidden variables */
    int off;     /* variable: slot; function: code offset of the entry */
};

enum ScopeType {
    SCOPE_GLOBAL = 0,
    SCOPE_FUNC = 1,
    SCOPE_FOR = 2,
    SCOPE_WHILE = 3,
    SCOPE_IF = 4,
    SCOPE_ELSE = 5,
    SCOPE_BLOCK = 6,
};

/* A call whose operand waits for the callee's entry offset. */
struct FunctionCall {
    FunctionCall *next;
    String name;
    int off; /* code offset of the CALL operand */
};

struct Scope {
    ScopeType type;
    int sym_base;        /* index of the scope's first symbol */
    int max_vars;        /* function-level scopes: slots needed */
    FunctionCall *calls; /* pending calls, newest first */
};

/* ---- Assembler ------------------------------------------------------- */

struct AssembleResult {
    TESK_Program program; /* meaningful only when errlen is 0 */
    int errlen;
};

struct Assembler {
    TESK_Arena *a;
    OutputBuffer out;
    int num_syms;
    Symbol syms[MAX_SYMBOLS];
    int num_scopes;
    Scope scopes[MAX_SCOPES];
    int strings_len;
    int strings_cap;
    char *strings;
    char *errbuf;
    int errmax;
    int errlen;
    /* Roots of the included files being compiled in place, outermost
    ** first; a root met again is an include cycle. */
    int num_includes;
    const Node *includes[MAX_INCLUDE_DEPTH];
    int num_inclusions; /* in-place compilations so far */
};

struct HTMLAssembler {
    OutputBuffer tmp;
};

/* Compiles a NODE_GLOBAL_BLOCK (with its includes linked) to a program.
** On failure errlen > 0, the message is in errbuf and no program is
** returned; on success the program is a malloc'd block owned by the
** caller. */
AssembleResult assemble(Node *root, TESK_Arena *arena, char *errbuf, int errmax);

#endif
