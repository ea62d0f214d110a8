// Every library archive of the project linked whole into one program, with
// the public headers of both libraries in one translation unit: a function
// that two modules both define breaks this program's link, and a public
// name that the libraries both declare breaks its compilation. The test
// itself serves a parsed request's path through a compiled template, so
// both libraries do real work side by side.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <string>

#include "src/basic.h"
#include "src/client.h"
#include "src/engine.h"
#include "src/parse.h"
#include "src/router.h"
#include "src/server.h"
#include "tesk/TESK.h"

namespace {

// Compiles text as one template file and runs it; the variable $page is
// answered with page. Returns the output, or "error: ..." on a failure.
std::string render(const std::string &text, HTTP_String page)
{
    static char mem[1 << 20];
    TESK_Arena arena = {mem, (int)sizeof(mem), 0};
    TESK_Compiler *compiler = TESK_Compiler_init(&arena);
    if (!compiler) return "error: no compiler";
    TESK_CompileResult r =
        TESK_compile(compiler, TESK_String{"main", 4}, TESK_String{text.data(), (int)text.size()});
    TESK_Compiler_free(compiler);
    if (r.type != TESK_COMPILE_RESULT_DONE) return "error: not compiled";

    char err[128] = "";
    TESK_State *state = TESK_State_init(&arena, r.program, err, sizeof(err));
    std::string out = state ? "" : "error: no state";
    for (bool running = state != nullptr; running;) {
        TESK_Result res = TESK_eval(state);
        switch (res.type) {
        case TESK_OUTPUT: out.append(res.str.ptr, res.str.len); break;
        case TESK_VAR:
            if (TESK_streq(res.str, "page", -1))
                TESK_pushstr(state, TESK_String{page.ptr, page.len});
            else TESK_pushnone(state);
            break;
        case TESK_CALL: TESK_pushint(state, 0); break;
        case TESK_DONE: running = false; break;
        case TESK_ERROR:
            out = std::string("error: ") + err;
            running = false;
            break;
        }
    }
    if (state) TESK_State_free(state);
    free(r.program.ptr);
    return out;
}

TEST(LinkAll, ARequestPathRendersThroughATemplate)
{
    char raw[] = "GET /greet/../hello HTTP/1.1\r\nHost: a\r\n\r\n";
    HTTP_Request req;
    ASSERT_EQ(http_parse_request(raw, (int)strlen(raw), &req), (int)strlen(raw));

    char path[64];
    int len = sanitize_path(req.url.path, path, sizeof(path));
    ASSERT_EQ(std::string(path, len > 0 ? len : 0), "hello");

    EXPECT_EQ(render("\"<p>\"\n$page\n\"</p>\"\n", HTTP_String{path, len}), "<p>hello</p>");
}

}  // namespace
