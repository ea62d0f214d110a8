// The compile protocol: include requests, their order, linking, limits,
// cycles and the messages of failed compilations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tesk/compiler.h"
#include "tesk_compiler_host.h"

namespace {

using Files = std::map<std::string, std::string>;
using Paths = std::vector<std::string>;

// Plays the host's side of compilation, mostly through run_template, which takes a map of files
// and reports the paths requested, the console text and the program's output. One test calls
// TESK_compile directly to show the exchange: the first call passes the main text, a FILE result
// names the path whose text the next call must bring, and DONE hands over the program. The
// remaining tests push the same exchange into failure: bad source, too many files and too little
// memory.
TEST(CompilerDriver, RequestsInFixedOrderAndLinksEveryInclude)
{
    struct {
        const char *what;
        Files files;
        // Paths in the order asked for, without the main file, whose text is passed in first. In
        // the second row C comes after B although A includes it, because a newly found path queues
        // behind those already waiting.
        Paths requests;
        // Output follows the place of the include, not the request order: C is compiled inside A,
        // before B, which gives "acb". In the loop row the prints go out first as "12" and the two
        // values of i follow, which gives "1212".
        std::string output;
    } cases[] = {
        {"no includes: one call", {{"main", "1"}}, {}, "1"},
        {"main includes A and B, A includes C",
         {{"main", "include \"A\"\ninclude \"B\"\n"},
          {"A", "\"a\"\ninclude \"C\"\n"},
          {"B", "\"b\""},
          {"C", "\"c\""}},
         {"A", "B", "C"},
         "acb"},
        {"same path twice: one request, compiled at both places",
         {{"main", "include \"h\"\n\"-\"\ninclude \"h\"\n"}, {"h", "\"x\""}},
         {"h"},
         "x-x"},
        {"two files include a third: one request for it",
         {{"main", "include \"a\"\ninclude \"b\"\n"},
          {"a", "include \"c\"\n"},
          {"b", "include \"c\"\n"},
          {"c", "\"c\""}},
         {"a", "b", "c"},
         "cc"},
        {"nested includes inside a loop and a function",
         {{"main", "fun f(x) { include \"body\" }\nfor i in [1, 2]: include \"item\"\n"},
          {"body", "print x\n"},
          {"item", "i\nf(i)\n"}},
         {"body", "item"},
         "1212"},
        {"paths are compared as written: two names, two requests",
         {{"main", "include \"a\"\ninclude \"./a\"\n"}, {"a", "1"}, {"./a", "2"}},
         {"a", "./a"},
         "12"},
        {"an include of the main file's own name is linked to it (a cycle)",
         {{"main", "include \"main\"\n"}},
         {},
         ""},
        {"the empty path is a path like any other",
         {{"main", "include \"\"\n"}, {"", "\"e\""}},
         {""},
         "e"},
    };
    for (auto &c : cases) {
        TemplateRun run = run_template(c.files);
        EXPECT_EQ(run.requests, c.requests) << c.what;
        // The description doubles as a switch: a row with "cycle" in its text is expected to fail,
        // so rewording it changes what is checked. The request list is compared before this branch
        // and therefore holds for the cycle row too.
        if (std::string(c.what).find("cycle") != std::string::npos) {
            EXPECT_FALSE(run.compiled) << c.what;
            EXPECT_EQ(run.console, "Error: Include cycle through 'main'\n") << c.what;
            continue;
        }
        EXPECT_TRUE(run.compiled) << c.what << "\n" << run.console;
        EXPECT_TRUE(run.ran) << c.what << ": " << run.error;
        EXPECT_EQ(run.output, c.output) << c.what;
    }
}

TEST(CompilerDriver, FilesTheTextUnderThePathItAskedFor)
{
    // The compiler itself is placed in this memory, so the vector has to outlive c.
    std::vector<char> mem(1 << 20);
    TESK_Arena arena = {mem.data(), (int)mem.size(), 0};
    TESK_Compiler *c = TESK_Compiler_init(&arena);
    ASSERT_NE(c, nullptr);
    // The header is included twice, yet a single FILE result is expected before DONE.
    std::string main = "include \"header\"\ninclude \"header\"\n";
    std::string header = "\"h\"";
    TESK_CompileResult r =
        TESK_compile(c, TESK_String{"main", 4}, TESK_String{main.data(), (int)main.size()});
    ASSERT_EQ(r.type, TESK_COMPILE_RESULT_FILE);
    EXPECT_EQ(std::string(r.path.ptr, r.path.len), "header");
    // Path and program exclude each other: the program is null while a file is wanted, and the
    // path is cleared once the program is there.
    EXPECT_EQ(r.program.ptr, nullptr);
    // The host names the file differently; it is still filed as "header".
    r = TESK_compile(c, TESK_String{"something else", 14},
                     TESK_String{header.data(), (int)header.size()});
    ASSERT_EQ(r.type, TESK_COMPILE_RESULT_DONE);
    EXPECT_NE(r.program.ptr, nullptr);
    EXPECT_EQ(r.path.ptr, nullptr);
    EXPECT_EQ(r.path.len, 0);
    TESK_Compiler_free(c);
    // The program is a heap block of its own that belongs to the caller, so it is still valid
    // after the compiler has been freed.
    free(r.program.ptr);
}

TEST(CompilerDriver, FailedCompilationsPrintTheirMessage)
{
    struct {
        const char *what;
        Files files;
        Paths requests;
        std::string console;
    } cases[] = {
        {"syntax error in the main file",
         {{"main", "let\n"}},
         {},
         "Error (line 2): Missing variable name after 'let' keyword\n"},
        {"syntax error in an included file ends after that file's call",
         {{"main", "include \"a\"\ninclude \"b\"\n"}, {"a", "\n\n)"}, {"b", "1"}},
         {"a"},
         "Error (line 3): Invalid token ')' inside expression\n"},
        {"name error while assembling",
         {{"main", "include \"a\"\n"}, {"a", "y\n"}},
         {"a"},
         "Error: Reference to undefined variable 'y'\n"},
        {"cycle through two files",
         {{"main", "include \"a\"\n"}, {"a", "include \"b\"\n"}, {"b", "include \"a\"\n"}},
         {"a", "b"},
         "Error: Include cycle through 'a'\n"},
    };
    for (auto &c : cases) {
        TemplateRun run = run_template(c.files);
        EXPECT_FALSE(run.compiled) << c.what;
        // Separates a compile error from a host that had no text for a requested path.
        EXPECT_FALSE(run.missing) << c.what;
        EXPECT_EQ(run.requests, c.requests) << c.what;
        EXPECT_EQ(run.console, c.console) << c.what;
    }
}

// A chain in which file i includes file i + 1 and outputs i.
Files chain(int n)
{
    Files files;
    for (int i = 0; i < n; i++) {
        std::string text = std::to_string(i) + "\n";
        if (i + 1 < n) text += "include \"f" + std::to_string(i + 1) + "\"\n";
        // File 0 is stored as "main", the name the run starts from, so there is no "f0".
        files[i == 0 ? "main" : "f" + std::to_string(i)] = text;
    }
    return files;
}

TEST(CompilerDriver, AtMostThirtyTwoFiles)
{
    TemplateRun ok = run_template(chain(32));
    EXPECT_TRUE(ok.compiled) << ok.console;
    // The main file takes one of the 32 places, which leaves 31 to request.
    EXPECT_EQ(ok.requests.size(), 31u);
    EXPECT_TRUE(ok.ran);
    std::string want;
    for (int i = 0; i < 32; i++) want += std::to_string(i);
    EXPECT_EQ(ok.output, want);

    // The files are main and f1 to f32. Main through f31 fill the 32 places, so compilation fails
    // on the include found in f31.
    TemplateRun over = run_template(chain(33));
    EXPECT_FALSE(over.compiled);
    EXPECT_EQ(over.requests.size(), 31u);  // the 33rd file is never asked for
    EXPECT_EQ(over.console, "Error: File limit reached (at most 32 files) including 'f32'\n");
}

TEST(CompilerDriver, FullArena)
{
    std::vector<char> mem(64);
    TESK_Arena arena = {mem.data(), (int)mem.size(), 0};
    EXPECT_EQ(TESK_Compiler_init(&arena), nullptr);
    // A failed init takes nothing, so the arena is left as it was.
    EXPECT_EQ(arena.cur, 0);

    // Room for the compiler but not for the tree: a parse error.
    TemplateRun run = run_template({{"main", "let a = [1, 2, 3]\n"}}, "main", true,
                                   (int)sizeof(TESK_Compiler) + 64);
    EXPECT_FALSE(run.compiled);
    EXPECT_NE(run.console.find("Out of memory"), std::string::npos) << run.console;
}

}  // namespace
