// Hand assembly of small programs for the machine's tests, and a runner
// that collects a run's output pieces and its end.
#ifndef TESTS_TESK_EVAL_PROGRAM_H
#define TESTS_TESK_EVAL_PROGRAM_H

#include <functional>
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>
#include "tesk/assemble.h"
#include "tesk/eval.h"
#include "tesk_machine_run.h"

struct Prog {
    std::string code, data;

    int here() const { return (int)code.size(); }
    Prog &op(uint8_t o)
    {
        code += (char)o;
        return *this;
    }
    Prog &u8(uint8_t x)
    {
        code += (char)x;
        return *this;
    }
    Prog &raw(const void *p, int n)
    {
        code.append((const char *)p, n);
        return *this;
    }
    Prog &u32(uint32_t x) { return raw(&x, 4); }
    Prog &s64(int64_t x) { return raw(&x, 8); }
    Prog &f64(double x) { return raw(&x, 8); }
    Prog &text(uint8_t o, const std::string &s)
    {
        uint32_t off = (uint32_t)data.size();
        data += s;
        return op(o).u32(off).u32((uint32_t)s.size());
    }

    Prog &pushi(int64_t x) { return op(OPCODE_PUSHI).s64(x); }
    Prog &pushf(double x) { return op(OPCODE_PUSHF).f64(x); }
    Prog &pushs(const std::string &s) { return text(OPCODE_PUSHS, s); }
    Prog &sysvar(const std::string &s) { return text(OPCODE_SYSVAR, s); }
    Prog &syscall(const std::string &s) { return text(OPCODE_SYSCALL, s); }
    Prog &pushv(uint8_t slot) { return op(OPCODE_PUSHV).u8(slot); }
    Prog &setv(uint8_t slot) { return op(OPCODE_SETV).u8(slot); }
    Prog &gtrunc(uint32_t n) { return op(OPCODE_GTRUNC).u32(n); }
    Prog &jump(uint32_t to) { return op(OPCODE_JUMP).u32(to); }
    Prog &forstep(uint8_t c, uint8_t e, uint8_t i, uint32_t end)
    {
        return op(OPCODE_FOR).u8(c).u8(e).u8(i).u32(end);
    }
    /* Opcode with a u32 operand to patch later; returns the operand's offset. */
    int forward(uint8_t o)
    {
        op(o).u32(0);
        return here() - 4;
    }
    void patch(int at, uint32_t x) { memcpy(&code[at], &x, 4); }

    /* Turns the boolean on top into the text T or F. */
    Prog &bool_text()
    {
        int jifp = forward(OPCODE_JIFP);
        pushs("T");
        int skip = forward(OPCODE_JUMP);
        patch(jifp, here());
        pushs("F");
        patch(skip, here());
        return *this;
    }

    /* The top-level frame of an assembled program: the variable group with
    ** n slots and the output group; end() prints the output group. */
    Prog &begin(uint32_t vars = 0) { return op(OPCODE_GROUP).gtrunc(vars).op(OPCODE_GROUP); }
    Prog &end() { return op(OPCODE_GPRINT).op(OPCODE_GPOP).op(OPCODE_GPOP).op(OPCODE_EXIT); }

    std::string bytes() const
    {
        std::string p;
        uint32_t head[3] = {0xFEEDBEEFu, (uint32_t)code.size(), (uint32_t)data.size()};
        p.append((const char *)head, sizeof(head));
        return p + code + data;
    }
};

struct RunResult {
    std::vector<std::string> out;
    TESK_ResultType end = TESK_DONE;
    std::string err;
};

struct Machine {
    alignas(8) char mem[1 << 16];
    TESK_Arena arena{mem, (int)sizeof(mem), 0};
    std::string program;
    char err[256] = {0};
    TESK_State *state = nullptr;

    TESK_State *load(const Prog &p, int arena_size = (int)sizeof(mem))
    {
        program = p.bytes();
        arena = TESK_Arena{mem, arena_size, 0};
        state = TESK_State_init(&arena, TESK_Program{&program[0], (int)program.size()}, err,
                                sizeof(err));
        return state;
    }

    /* Runs to the end; VAR and CALL requests go to the host (none: the
    ** run stops there and the request's type is the end). */
    RunResult run(const Host &host = nullptr, int max_steps = 100000)
    {
        RunResult r;
        TESK_ResultType end = tesk_run_machine(state, host, max_steps, r.out);
        if (end != TESK_OUTPUT) r.end = end;
        r.err = err;
        return r;
    }
};

#endif
