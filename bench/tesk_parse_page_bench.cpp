// Parsing speed of the template front end: the shipped page templates
// (bytes per second of template text) and a synthetic expression-heavy text.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "tesk/file.h"
#include "tesk/parse.h"

// Measures parsing alone, with file reading and text generation done before the timed loop.
// read_page finds a template relative to this source file and returns an empty string on failure,
// which BM_parse_page reports as a missing page. Both benchmarks pass their text to parse_text,
// which stops with the parser's message if no node comes back.
static std::string read_page(const char *name)
{
    /* The build passes absolute source paths, so the pages sit beside. */
    std::string here = __FILE__;
    std::string path = here.substr(0, here.rfind('/')) + "/../pages/" + name;
    String text;
    if (file_read_all(String{path.data(), (int)path.size()}, &text) != 0) return "";
    std::string s(text.ptr, text.len);
    free(text.ptr);
    return s;
}

static void parse_text(benchmark::State &state, const std::string &src)
{
    std::vector<char> buf(1 << 22);
    char err[512];
    for (auto _ : state) {
        // A new arena over the same 4 MiB buffer starts at 0, so each parse overwrites the last
        // one's nodes and no allocation of the buffer is timed.
        TESK_Arena a = {buf.data(), (int)buf.size(), 0};
        ParseResult r = parse(String{(char *)src.data(), (int)src.size()}, &a, err, sizeof err);
        if (!r.node) {
            state.SkipWithError(err);
            break;
        }
        benchmark::DoNotOptimize(r.node);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)src.size());
}

static void BM_parse_page(benchmark::State &state, const char *name)
{
    std::string src = read_page(name);
    if (src.empty()) {
        state.SkipWithError("page not found");
        return;
    }
    parse_text(state, src);
}
// The second argument becomes the suffix of the benchmark's name, the third is passed as name.
BENCHMARK_CAPTURE(BM_parse_page, thread, "thread.tesk");
BENCHMARK_CAPTURE(BM_parse_page, index, "index.tesk");
BENCHMARK_CAPTURE(BM_parse_page, layout, "layout.tesk");

static void BM_parse_expressions(benchmark::State &state)
{
    std::string src;
    // None of these names is defined apart from the x's, which is enough because the text is
    // parsed and never run.
    for (int i = 0; i < 500; i++)
        src += "let x" + std::to_string(i) + " = a.b[c] + f(1, 2.5, 'str\\n') * (d - 3) % 7\n";
    parse_text(state, src);
}
BENCHMARK(BM_parse_expressions);

BENCHMARK_MAIN();
