// Include trees whose in-place compilation would multiply without end: a
// cycle reached through many branches, and files that include the next one
// twice. Both must end in a clean compile error instead of holding the
// compiler (and the single-threaded server that calls it) for hours.
#include <gtest/gtest.h>

#include <string>

#include "tesk/assemble.h"
#include "tesk_compiler_host.h"

namespace {

using Files = std::map<std::string, std::string>;

// main includes f1 twice, f1 includes f2 twice, ..., f<levels> prints x:
// 2^(levels+1) - 2 in-place compilations.
Files doubling_chain(int levels)
{
    Files files;
    for (int k = 0; k < levels; k++) {
        std::string next = "f" + std::to_string(k + 1);
        files[k == 0 ? "main" : "f" + std::to_string(k)] =
            "include \"" + next + "\"\ninclude \"" + next + "\"\n";
    }
    files["f" + std::to_string(levels)] = "print \"x\"\n";
    return files;
}

TEST(CompilerIncludeBound, CycleBehindAWideTreeFailsAtOnce)
{
    // Eight files that each include all eight, four times over: the cycle is
    // met on every branch, of which there are billions.
    Files files;
    std::string includes;
    for (int i = 0; i < 8; i++)
        for (int rep = 0; rep < 4; rep++)
            includes +=
                "include \"f" + std::to_string(i) + "\"\nprint \"" + std::to_string(i) + "\"\n";
    files["main"] = "include \"f0\"\n";
    for (int i = 0; i < 8; i++) files["f" + std::to_string(i)] = includes;
    TemplateRun run = run_template(files, "main", true);
    EXPECT_FALSE(run.compiled);
    EXPECT_EQ(run.console.rfind("Error: Include cycle through '", 0), 0u) << run.console;
}

TEST(CompilerIncludeBound, InclusionsAreCountedUpToTheLimit)
{
    // 2^10 - 2 = 1022 inclusions: within the bound, compiled and run.
    TemplateRun within = run_template(doubling_chain(9));
    ASSERT_TRUE(within.compiled) << within.console;
    EXPECT_TRUE(within.ran) << within.error;
    EXPECT_EQ(within.output, std::string(512, 'x'));

    // 2046 and 2^21 - 2 inclusions: refused with the limit's message.
    for (int levels : {10, 20}) {
        TemplateRun beyond = run_template(doubling_chain(levels), "main", true);
        EXPECT_FALSE(beyond.compiled) << levels;
        EXPECT_EQ(beyond.console, "Error: Include limit reached (at most " +
                                      std::to_string(MAX_INCLUSIONS) + " inclusions)\n")
            << levels;
    }
}

}  // namespace
