// Drives a loaded template machine the way a host does: each TESK_eval
// result is a piece of output, a request for the host, or the end. Shared by
// the machine's tests (hand-assembled programs) and the compiler's tests
// (compiled templates) so that both read a run the same way.
#ifndef TESTS_TESK_MACHINE_RUN_H
#define TESTS_TESK_MACHINE_RUN_H

#include <functional>
#include <string>
#include <vector>

#include "tesk/TESK.h"

// Answers one TESK_VAR or TESK_CALL request on the machine's stack.
using Host = std::function<void(TESK_State *, TESK_Result)>;

// Runs state for at most max_steps results: output pieces are appended to
// out, requests go to host (without a host the run stops at the first one).
// Returns the result the run stopped at, or TESK_OUTPUT if it was still
// running when the steps were spent.
inline TESK_ResultType tesk_run_machine(TESK_State *state, const Host &host, int max_steps,
                                        std::vector<std::string> &out)
{
    for (int i = 0; i < max_steps; i++) {
        TESK_Result res = TESK_eval(state);
        if (res.type == TESK_OUTPUT) {
            out.emplace_back(res.str.ptr ? res.str.ptr : "", res.str.len);
            continue;
        }
        if ((res.type == TESK_VAR || res.type == TESK_CALL) && host) {
            host(state, res);
            continue;
        }
        return res.type;
    }
    return TESK_OUTPUT;
}

#endif
