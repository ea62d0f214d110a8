// A representative page through the template language: a layout include
// with the page's head, navigation and footer functions, a loop over 20
// rows of maps answered by the host as a query result, and a few
// conditionals. Reported: whole page views (compile and run), compile only,
// run only. Listing and trace are off; the machine's per-step "for end"
// lines go to /dev/null, as their cost is part of every run.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "tesk/TESK.h"

namespace {

// Plays the host for a template page: compiles it, then answers what the running machine asks for.
// Bench holds the arena, which each iteration rewinds by setting cur to 0, and the compiled
// program lives in its own heap buffer that the caller frees. During a run the machine hands
// control back at each output, variable or call, and the host pushes its answer before evaluating
// again. QuietStdout must be in place around whatever runs the page.
const char LAYOUT[] = R"(
fun page_start(title) {
  <head>
    <meta charset="utf-8"/>
    <title>\title</title>
    <style>body { margin: 0; font: 16px/1.5 system-ui, sans-serif; } .meta { color: #5d6b7e; }</style>
  </head>
}

fun page_nav(user) {
  <header class="bar">
    <a class="brand" href="/index">Forum</a>
    <nav>
      <a href="/index">Newest</a>
      <a href="/hot">Hot</a>
      \if user == none: <a href="/login">Log in</a>
      else <span class="me">Logged in as <strong>\user</strong></span>
    </nav>
  </header>
}

fun page_end() {
  <footer>A small forum, served by one process.</footer>
}
)";

// The host's answers fix the path taken: threads is an array, so the loop branch runs, and the
// user is "bob", so page_nav prints the logged-in branch.
const char PAGE[] = R"(
include "layout.tesk"

fun thread_row(t) {
  <li>
    <a class="title" href=t.link>\t.title</a>
    <div class="meta">by \t.author, \t.replies replies
      \if t.replies > 10: <strong>hot</strong>
    </div>
  </li>
}

let threads = $query("SELECT id, title, author, link, replies FROM Threads LIMIT ?", 20)
print "<!DOCTYPE html>"
print "<html lang=\"en\">"
print page_start("Forum: newest threads")
print "<body>"
print page_nav($login_user_id)
print "<main>"
if threads == none: print <p class="empty">No threads on this page.</p>
else {
  print "<ul class=\"threads\">"
  for t in threads: print thread_row(t)
  print "</ul>"
}
print "</main>"
print page_end()
print "</body></html>"
)";

TESK_String text(const char *s, int len)
{
    return TESK_String{s, len};
}

struct Bench {
    static constexpr int ARENA_SIZE = 1 << 20;
    // Must stay declared above arena, whose initializer reads it: members are initialized in
    // declaration order.
    char *mem = (char *)malloc(ARENA_SIZE);
    TESK_Arena arena{mem, ARENA_SIZE, 0};
    FILE *devnull = fopen("/dev/null", "w");
    size_t out_bytes = 0;

    ~Bench()
    {
        free(mem);
        fclose(devnull);
    }

    TESK_Program compile()
    {
        TESK_Compiler *c = TESK_Compiler_init(&arena);
        TESK_CompileResult r = TESK_compile(c, text("page.tesk", 9), text(PAGE, sizeof(PAGE) - 1));
        // The compiler stops with a path when it meets an include, and is called again with that
        // file's text. Any path gets LAYOUT, which suffices because PAGE has a single include and
        // LAYOUT has none.
        while (r.type == TESK_COMPILE_RESULT_FILE)
            r = TESK_compile(c, r.path, text(LAYOUT, sizeof(LAYOUT) - 1));
        TESK_Compiler_free(c);
        if (r.type != TESK_COMPILE_RESULT_DONE) abort();
        return r.program;
    }

    // The rows a forum query would give: an array of maps, one per row.
    static void answer_query(TESK_State *s)
    {
        long long argc = 0;
        // Just one integer is popped. The query text and its limit are not looked at, so the same
        // 20 rows come back whatever the page asks for.
        TESK_popint(s, &argc);
        char title[64], link[32];
        TESK_pusharray(s, 20);
        for (int i = 0; i < 20; i++) {
            int n = snprintf(title, sizeof title, "Thread number %d about templates", i);
            int m = snprintf(link, sizeof link, "/thread?id=%d", i);
            TESK_pushmap(s, 5);
            // For each field the value is pushed first and its key last, then TESK_insert puts the
            // pair into the map beneath them. The 5 given to TESK_pushmap matches the five
            // inserts.
            TESK_pushint(s, 1000 + i);
            TESK_pushstr(s, text("id", 2));
            TESK_insert(s);
            TESK_pushstr(s, text(title, n));
            TESK_pushstr(s, text("title", 5));
            TESK_insert(s);
            TESK_pushstr(s, text("alice", 5));
            TESK_pushstr(s, text("author", 6));
            TESK_insert(s);
            TESK_pushstr(s, text(link, m));
            TESK_pushstr(s, text("link", 4));
            TESK_insert(s);
            // Replies run from 0 to 19, so the page's "replies > 10" test holds for the nine rows
            // 11 to 19 and both outcomes are exercised.
            TESK_pushint(s, i);
            TESK_pushstr(s, text("replies", 7));
            TESK_insert(s);
            TESK_append(s);
        }
        // The number of values answered goes on top, as the argument count did on the way in: one,
        // the array.
        TESK_pushint(s, 1);
    }

    void run(TESK_Program program)
    {
        char err[256];
        // err is handed over here and not to TESK_eval, so it has to outlive the state; the
        // failure branch below prints it.
        TESK_State *s = TESK_State_init(&arena, program, err, sizeof err);
        if (!s) abort();
        for (;;) {
            TESK_Result r = TESK_eval(s);
            if (r.type == TESK_OUTPUT) {
                // Output is counted and then dropped, so the figures include no cost for storing
                // or sending the page.
                out_bytes += r.str.len;
            } else if (r.type == TESK_VAR) {
                TESK_pushstr(s, text("bob", 3));
            } else if (r.type == TESK_CALL) {
                answer_query(s);
            } else if (r.type == TESK_DONE) {
                break;
            } else {
                fprintf(stderr, "%s\n", err);
                abort();
            }
        }
        TESK_State_free(s);
    }
};

// printf of the machine's loop lines goes through the stdout variable; the
// benchmark's own report does not.
struct QuietStdout {
    FILE *saved;
    // The initializer saves the old stream before the body replaces it. This relies on stdout
    // being an assignable variable, as it is in glibc.
    explicit QuietStdout(FILE *to) : saved(stdout) { stdout = to; }
    ~QuietStdout() { stdout = saved; }
};

void BM_PageCompileAndRun(benchmark::State &st)
{
    Bench b;
    // Declared after b so that it is destroyed first: stdout is restored before ~Bench closes
    // devnull.
    QuietStdout quiet(b.devnull);
    for (auto _ : st) {
        b.arena.cur = 0;
        TESK_Program p = b.compile();
        b.run(p);
        // Rewinding the arena does not release the program, which is a separate heap block.
        free(p.ptr);
    }
    st.counters["pages/s"] =
        benchmark::Counter((double)st.iterations(), benchmark::Counter::kIsRate);
    // out_bytes adds up over all iterations, so the division gives the bytes of one page.
    st.counters["page_bytes"] = (double)b.out_bytes / (double)st.iterations();
    // The rewind comes at the start of an iteration, so cur still shows what the last compile and
    // run left in use.
    st.counters["arena_bytes"] = b.arena.cur;
}

void BM_PageCompile(benchmark::State &st)
{
    Bench b;
    int size = 0;
    for (auto _ : st) {
        b.arena.cur = 0;
        TESK_Program p = b.compile();
        size = p.len;
        free(p.ptr);
    }
    st.counters["compiles/s"] =
        benchmark::Counter((double)st.iterations(), benchmark::Counter::kIsRate);
    st.counters["program_bytes"] = size;
}

void BM_PageRun(benchmark::State &st)
{
    Bench b;
    TESK_Program p = b.compile();
    QuietStdout quiet(b.devnull);
    for (auto _ : st) {
        // This also discards what compile left in the arena; p stays usable because its bytes are
        // outside it.
        b.arena.cur = 0;
        b.run(p);
    }
    free(p.ptr);
    st.counters["runs/s"] =
        benchmark::Counter((double)st.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PageCompileAndRun);
BENCHMARK(BM_PageCompile);
BENCHMARK(BM_PageRun);

}  // namespace

BENCHMARK_MAIN();
