// A test host for the template compiler and machine: serves files from a
// table, records the compiler's requests, runs the program and collects its
// output. System variables: $uid is 7, anything else none. System calls:
// $sum adds its integer arguments, $nothing yields no value, anything else
// yields none.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <map>
#include <string>
#include <vector>

#include "tesk/TESK.h"
#include "tesk_machine_run.h"

struct TemplateRun {
    std::vector<std::string> requests;  // paths the compiler asked for, in order
    bool compiled = false;
    bool missing = false;  // a requested file was not in the table
    bool ran = false;      // reached TESK_DONE
    std::string output;    // the pieces delivered, concatenated
    std::vector<std::string> pieces;
    std::string error;    // the machine's message
    std::string console;  // standard output during it all
};

inline void answer_request(TESK_State *state, TESK_Result r)
{
    std::string name(r.str.ptr, r.str.len);
    if (r.type == TESK_VAR) {
        if (name == "uid") TESK_pushint(state, 7);
        else TESK_pushnone(state);
        return;
    }
    long long argc = 0;
    EXPECT_EQ(TESK_popint(state, &argc), 1);
    if (name == "sum") {
        long long total = 0, x;
        for (int i = 0; i < argc; i++)
            if (TESK_peekint(state, (int)(-argc + i), &x)) total += x;
        TESK_pushint(state, total);
        TESK_pushint(state, 1);
    } else if (name == "nothing") {
        TESK_pushint(state, 0);
    } else {
        TESK_pushnone(state);
        TESK_pushint(state, 1);
    }
}

// Compiles files[main] with its includes and, unless compile_only, runs it.
inline TemplateRun run_template(const std::map<std::string, std::string> &files,
                                const std::string &main = "main", bool compile_only = false,
                                int arena_size = 4 << 20)
{
    TemplateRun run;
    std::vector<char> mem(arena_size);
    TESK_Arena arena = {mem.data(), (int)mem.size(), 0};

    testing::internal::CaptureStdout();
    TESK_Compiler *compiler = TESK_Compiler_init(&arena);
    EXPECT_NE(compiler, nullptr);
    TESK_Program program = {};
    // The compiler keeps the main file's name: it must stay unchanged.
    const std::string main_name = main;
    std::string path = main;
    while (compiler) {
        auto it = files.find(path);
        if (it == files.end()) {
            run.missing = true;
            break;
        }
        const std::string &text = it->second;
        const std::string &name = run.requests.empty() ? main_name : path;
        TESK_CompileResult r = TESK_compile(compiler, TESK_String{name.data(), (int)name.size()},
                                            TESK_String{text.data(), (int)text.size()});
        if (r.type == TESK_COMPILE_RESULT_FILE) {
            EXPECT_GE(r.path.len, 0);
            path.assign(r.path.ptr ? r.path.ptr : "", r.path.len);
            run.requests.push_back(path);
            continue;
        }
        if (r.type == TESK_COMPILE_RESULT_DONE) {
            EXPECT_NE(r.program.ptr, nullptr);
            program = r.program;
            run.compiled = true;
        } else {
            EXPECT_EQ(r.type, TESK_COMPILE_RESULT_ERROR);
            EXPECT_EQ(r.program.ptr, nullptr);
        }
        break;
    }
    if (compiler) TESK_Compiler_free(compiler);

    if (run.compiled && !compile_only) {
        char err[512] = "";
        TESK_State *state = TESK_State_init(&arena, program, err, sizeof err);
        EXPECT_NE(state, nullptr) << err;
        if (state) {
            TESK_ResultType end = tesk_run_machine(state, answer_request, 1000000, run.pieces);
            for (const std::string &piece : run.pieces) run.output += piece;
            run.ran = end == TESK_DONE;
            if (!run.ran && end != TESK_OUTPUT) run.error = err;
            TESK_State_free(state);
        }
    }
    free(program.ptr);
    run.console = testing::internal::GetCapturedStdout();
    return run;
}

inline TemplateRun run_source(const std::string &src)
{
    return run_template({{"main", src}});
}
