// Whole templates compiled by the driver and run by the machine: source
// text against the exact output, and every run-time error.
#include <gtest/gtest.h>

#include <string>

#include "tesk_compiler_host.h"

namespace {

// One template source and the whole text its run must print. The output is compared as one string,
// so how it was split into pieces is not checked through this table.
struct OutputCase {
    const char *src;
    const char *output;
};

void expect_outputs(const OutputCase *cases, size_t n)
{
    // The checks are EXPECT rather than ASSERT, so a failing case does not hide the ones after it.
    // The source goes into every message because all cases fail on the same lines.
    for (size_t i = 0; i < n; i++) {
        TemplateRun run = run_source(cases[i].src);
        EXPECT_TRUE(run.compiled) << cases[i].src << "\n" << run.console;
        EXPECT_TRUE(run.ran) << cases[i].src << "\n" << run.error;
        EXPECT_EQ(run.output, cases[i].output) << cases[i].src;
    }
}

// Integer division cuts toward zero and the remainder takes the sign of the left operand: -7 / 2
// is -3, -7 % 2 is -1 and 7 % -2 is 1. One float operand makes the result a float, printed with
// six decimals. Integer addition wraps, so the largest value plus 1 prints as the smallest.
TEST(TemplateRun, Arithmetic)
{
    static const OutputCase cases[] = {
        {"7 / 2", "3"},
        {"-7 / 2", "-3"},
        {"-7 % 2", "-1"},
        {"7 % -2", "1"},
        {"7 / 2.0", "3.500000"},
        {"1 + 2.5", "3.500000"},
        {"0.1", "0.100000"},
        {"1 + 2 * 3 - 4", "3"},
        {"(1 + 2) * 3", "9"},
        {"- -5", "5"},
        {"-2.5", "-2.500000"},
        {"9223372036854775807 + 1", "-9223372036854775808"},
        {"\"a\"", "a"},
        {"none", ""},
        {"[1, \"b\", [2]]", "1b2"},  // arrays print their elements joined
        {"let m = {name: \"Bob\", id: 3}\nm", "{ name: Bob, id: 3 }"},
        {"let m = {}\nm", "{  }"},
    };
    // The count has to be worked out here, where cases is still an array; inside expect_outputs it
    // is a pointer and sizeof would measure that.
    expect_outputs(cases, sizeof cases / sizeof cases[0]);
}

// Equality does not convert between integer and float, so 1 == 1.0 is false. A loop over a map
// visits its keys in the order written and keeps duplicates: {a: 1, a: 2} gives "aa". A loop over
// none runs zero times. An inner let hides the outer variable only within its block, hence 2 and
// then 1 in the last case.
TEST(TemplateRun, ComparisonsAndControlFlow)
{
    static const OutputCase cases[] = {
        {"if 1 < 2: \"y\" else \"n\"", "y"},
        {"if 2 < 1: \"y\" else \"n\"", "n"},
        {"if 2 > 1: \"y\"", "y"},
        {"if 1 == 1.0: \"eq\" else \"ne\"", "ne"},
        {"if \"a\" == \"a\": \"eq\" else \"ne\"", "eq"},
        {"if 1 != 2: \"ne\"", "ne"},
        {"if none == none: \"eq\"", "eq"},
        {"if false: 1 else if true: 2 else 3", "2"},
        {"let i = 0\nwhile i < 3: { i = i + 1\n i }", "123"},
        {"for x in [1, 2, 3]: x * 10", "102030"},
        {"for k in {a: 1, b: 2}: k", "ab"},
        {"for k in {a: 1, a: 2}: k", "aa"},
        {"let m = {a: 1, b: 2}\nfor k in m: m[k]", "12"},
        {"for x in []: x\n\"done\"", "done"},
        {"for x in none: x\n\"skipped\"", "skipped"},
        {"for x in [1, 2]: for y in [3, 4]: x * y", "3468"},
        {"let a = [1, 2]\na[1] = 5\na", "515"},
        {"let m = {k: 1}\nm.k", "1"},
        {"let x = 1\n{ let x = 2\n x }\nx", "21"},
    };
    expect_outputs(cases, sizeof cases / sizeof cases[0]);
}

TEST(TemplateRun, FunctionsAndOutputOrder)
{
    // Extra arguments are dropped and absent ones are none, which prints as nothing: pair(1, 2, 3)
    // gives "12" and pair(4) gives "4". A print writes at once while bare values wait for the end,
    // so "b1" comes before "ac". Arrays are shared with the callee: fact takes a[0] through 5, 20,
    // 60 and 120, and the caller reads 120.
    static const OutputCase cases[] = {
        {"fun two() 2\ntwo() + two()", "4"},
        {"fun pair(a, b) [a, b]\npair(1, 2, 3) pair(4)", "124"},
        {"fun items(x) <i>\\x</i>\nitems(1)", "<i>1</i>"},
        // The body's pieces are the results; one value wanted keeps the first.
        {"fun items(x) <i>\\x</i>\nlet v = items(1)\nv", "<i>"},
        {"later()\nfun later() \"late\"", "late"},
        // Recursion: the results of the inner calls stay inside the element.
        {"fun r(n) <b>\\n\\if n > 0: r(n - 1)</b>\nr(2)", "<b>2<b>1<b>0</b></b></b>"},
        {"fun fact(acc, n) {\n if n > 1: {\n  acc[0] = acc[0] * n\n  fact(acc, n - 1)\n }\n}\n"
         "let a = [1]\nfact(a, 5)\na[0]",
         "120"},
        {"fun f() { 1\n <p>x</p>\n }\nf()", "<p>x</p>"},
        {"\"a\"\nprint \"b\"\n\"c\"\nprint 1", "b1ac"},
        {"print [1, 2]", "12"},
        {"<ul>\\for x in [1, 2]: <li>\\x</li></ul>", "<ul><li>1</li><li>2</li></ul>"},
        {"let c = \"big\"\n<p class=c id=\"i\">t</p>", "<p class=\"big\" id=\"i\">t</p>"},
        {"$uid + 1", "8"},
        {"$sum(1, 2, 3)", "6"},
        {"let r = $nothing()\nif r == none: \"none\"", "none"},
        {"$unknown", ""},
        {"let x\nlet y = (x = 4)\nx + y", "8"},
    };
    expect_outputs(cases, sizeof cases / sizeof cases[0]);
}

TEST(TemplateRun, OutputPiecesOneValueAtATime)
{
    TemplateRun run = run_source("let x = 1\n<p>Hi \\x there</p>\n");
    ASSERT_TRUE(run.ran) << run.error;
    // The tag and the constant text next to it form one piece; only the inserted value splits
    // them.
    EXPECT_EQ(run.pieces, (std::vector<std::string>{"<p>Hi ", "1", " there</p>"}));
}

// The values an element or a block makes wait on the evaluation stack (128
// values) until their print, so rows made inside one element are bounded by
// it, while rows printed one by one are not: a list grows only the second
// way. Each row here is five values.
TEST(TemplateRun, RowsPrintedOneByOneAreNotBoundByTheStack)
{
    // The five values of a row are "<li>", k, ": <b>", k and "</b></li>". Thirty rows held
    // together would need 150 slots, more than the 128 there are.
    const std::string row = "fun row(k) <li>\\k: <b>\\k</b></li>\n";
    struct {
        const char *what;
        std::string src;
        int rows;
        bool ran;
    } cases[] = {
        {"each row printed", row + "let k = 0\nwhile 1000 > k: {\n  print row(k)\n  k = k + 1\n}\n",
         1000, true},
        {"30 rows in one element",
         row + "print <ul>\\{\n  let k = 0\n  while 30 > k: {\n    row(k)\n    k = k + 1\n  "
               "}\n}</ul>\n",
         0, false},
    };
    for (auto &c : cases) {
        TemplateRun run = run_source(c.src.c_str());
        ASSERT_TRUE(run.compiled) << c.what << "\n" << run.console;
        EXPECT_EQ(run.ran, c.ran) << c.what << ": " << run.error;
        EXPECT_EQ(run.error, c.ran ? "" : "Error: Stack limit reached") << c.what;
        size_t n = 0;
        // Counts the rows that reached the output. The failing case expects 0 because its print
        // would run only after the whole element was built, so no part of the list gets out.
        for (size_t at = run.output.find("<li>"); at != std::string::npos;
             at = run.output.find("<li>", at + 1))
            n++;
        EXPECT_EQ(n, (size_t)c.rows) << c.what;
    }
}

TEST(TemplateRun, IncludesThroughTheDriver)
{
    // The file row never declares r: it uses the variable visible where it is included, the loop's
    // 1 and 2 in main and then the 9 set by row2.
    TemplateRun run = run_template({
        {"main",
         "include \"layout\"\nheader(\"T\")\nfor r in [1, 2]: include \"row\"\ninclude \"row2\"\n"},
        {"layout", "fun header(t) <h1>\\t</h1>\n"},
        {"row", "<td>\\r</td>"},
        {"row2", "let r = 9\ninclude \"row\"\n"},
    });
    // Both main and row2 include row, yet its source is requested once.
    EXPECT_EQ(run.requests, (std::vector<std::string>{"layout", "row", "row2"}));
    ASSERT_TRUE(run.ran) << run.console << run.error;
    EXPECT_EQ(run.output, "<h1>T</h1><td>1</td><td>2</td><td>9</td>");

    TemplateRun missing = run_template({{"main", "include \"gone\"\n"}});
    EXPECT_TRUE(missing.missing);
    EXPECT_EQ(missing.requests, (std::vector<std::string>{"gone"}));
}

TEST(TemplateRun, RunTimeErrors)
{
    struct {
        const char *src;
        const char *error;
        // Text already written when the error stops the run. It stays in the output, as the
        // "before" printed ahead of 1 / 0 shows.
        const char *output_before;
    } cases[] = {
        {"1 < 2.0", "Error: Invalid operation on non-numeric value", ""},
        {"\"a\" + \"b\"", "Error: Invalid operation on non-numeric value", ""},
        {"-\"a\"", "Error: Invalid operation on non-numeric value", ""},
        {"[1] * 2", "Error: Invalid operation on non-numeric value", ""},
        {"1 % 2.0", "Error: Invalid modulo operation on non-integer value", ""},
        {"if 1: 2", "Error: Invalid operation on non-boolean value", ""},
        {"while none: 2", "Error: Invalid operation on non-boolean value", ""},
        {"[1, 2, 3][3]", "Error: Index out of range", ""},
        {"let a = [1]\na[-1] = 2", "Error: Index out of range", ""},
        {"let m = {a: 1}\nm.b", "Error: Key not contained in map", ""},
        {"1[0]", "Error: Invalid selection from non-array and non-map value", ""},
        {"let x = 1\nx[0] = 2", "Error: Invalid insertion on non-array and non-map value", ""},
        {"print \"before\"\n1 / 0", "Error: Division by zero", "before"},
        {"1 % 0", "Error: Division by zero", ""},
        {"fun f(n) <b>\\f(n)</b>\nf(1)", "Error: Group limit reached", ""},
    };
    for (auto &c : cases) {
        TemplateRun run = run_source(c.src);
        EXPECT_TRUE(run.compiled) << c.src << "\n" << run.console;
        EXPECT_FALSE(run.ran) << c.src;
        EXPECT_EQ(run.error, c.error) << c.src;
        EXPECT_EQ(run.output, c.output_before) << c.src;
    }
}

}  // namespace
