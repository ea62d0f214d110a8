// The tesk command: compiles template files from disk and runs them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fstream>
#include <sstream>
#include <string>

#ifdef TESK_BINARY

namespace {

// Scratch directory for one test, together with the means to launch the tool inside it. A test
// writes its templates, calls run, and compares the status, the captured streams and any file the
// tool left behind.
struct ToolDir {
    std::string dir;
    ToolDir()
    {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/tesk_tool_XXXXXX";
        const char *made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        dir = made ? made : "/tmp";
    }
    // The negation consumes the result before the cast drops it, since GCC still warns about an
    // ignored result under a plain cast to void.
    ~ToolDir() { (void)!system(("rm -rf '" + dir + "'").c_str()); }

    void write(const std::string &name, const std::string &text)
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the tool starts.
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
    std::string read(const std::string &name)
    {
        // A file that can't be opened reads as an empty string, the same as an empty file.
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    struct Result {
        int status;
        std::string out, err;
    };
    // Runs the tool in the directory, so that paths are relative to it.
    Result run(const std::string &args)
    {
        // The shell splits args into words, so one string can hold several options. Each run
        // truncates both capture files, so nothing from an earlier run is left in them.
        std::string cmd = "cd '" + dir + "' && " TESK_BINARY " " + args + " > .stdout 2> .stderr";
        int rc = system(cmd.c_str());
        // system returns a wait status, not an exit code. A shell that didn't exit normally gives
        // -1, which no test expects.
        Result r = {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read(".stdout"), read(".stderr")};
        return r;
    }
};

TEST(TeskTool, RunsAPageWithIncludes)
{
    ToolDir d;
    d.write("page.tesk", "include \"parts/layout.tesk\"\nprint \"first \"\n"
                         "frame(<ul>\\for x in [1, 2]: <li>\\x</li></ul>)\n");
    (void)!system(("mkdir -p '" + d.dir + "/parts'").c_str());
    // An ofstream creates no directories, so parts has to exist before this write.
    d.write("parts/layout.tesk", "fun frame(body) <main>\\body</main>\n");
    const std::string page = "first <main><ul><li>1</li><li>2</li></ul></main>";

    auto r = d.run("-o out.html page.tesk");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(d.read("out.html"), page);
    EXPECT_EQ(r.err, "");

    // Without -o the page goes to standard output: the printed text at
    // once, then the machine's line for each of the three loop steps, then
    // the accumulated page.
    r = d.run("page.tesk");
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, which makes it a prefix test. It is an
    // ASSERT because substr(6) below throws on a shorter string.
    ASSERT_EQ(r.out.rfind("first ", 0), 0u) << r.out;
    std::istringstream lines(r.out.substr(6));
    std::string line;
    // Two elements take three steps: one for 1, one for 2 and one that finds the end.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line.rfind("for end ", 0), 0u) << line;
    }
    std::getline(lines, line, '\0');
    EXPECT_EQ(line, page.substr(6));
}

TEST(TeskTool, ListingTraceAndCompileOnly)
{
    ToolDir d;
    d.write("t.tesk", "1\n");
    auto r = d.run("-l -c t.tesk");
    EXPECT_EQ(r.status, 0);
    // Offsets grow by instruction size: GTRUNC with its four-byte operand goes from 1 to 6, PUSHI
    // with eight bytes from 7 to 16.
    EXPECT_EQ(r.out, " 0  : GROUP\n 1  : GTRUNC 0\n 6  : GROUP\n 7  : PUSHI 1\n 16 : GPRINT\n"
                     " 17 : GPOP\n 18 : GPOP\n 19 : EXIT\n");

    r = d.run("-t -q t.tesk");
    EXPECT_EQ(r.status, 0);
    // With -q the page text "1" is absent and only the trace remains.
    EXPECT_EQ(r.out, "0  : GROUP\n1  : GTRUNC 0\n6  : GROUP\n7  : PUSHI 1\n16 : GPRINT\n"
                     "17 : GPOP\n18 : GPOP\n19 : EXIT\n");

    r = d.run("-lq t.tesk");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(" 0  : GROUP\n", 0), 0u);
    EXPECT_EQ(r.out.find("1 19"), std::string::npos);
}

TEST(TeskTool, HostRequestsYieldNone)
{
    ToolDir d;
    d.write("t.tesk", "if $login_user_id == none: \"anon\"\nlet rows = $query(\"SELECT 1\")\n"
                      "for r in rows: \"row\"\nif rows == none: \"empty\"\n");
    auto r = d.run("-o out t.tesk");
    EXPECT_EQ(r.status, 0) << r.err;
    // The variable and the query both give none, the loop over none is skipped, and so no "row"
    // appears.
    EXPECT_EQ(d.read("out"), "anonempty");
}

TEST(TeskTool, FailuresAndExitStatus)
{
    ToolDir d;
    d.write("undef.tesk", "x\n");
    d.write("syntax.tesk", "let\n");
    d.write("div.tesk", "print \"before\"\n1 / 0\n");
    d.write("inc.tesk", "include \"nope.tesk\"\n");
    d.write("cycle.tesk", "include \"cycle.tesk\"\n");
    // Compile errors are expected on standard output, run-time and file errors on standard error.
    // The last two rows fix the order of work: a compile error wins over an unwritable output
    // file, but that file is reported before the program runs, so neither "before" nor the
    // division error shows up.
    struct {
        std::string args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"undef.tesk", 1, "Error: Reference to undefined variable 'x'\n", ""},
        {"syntax.tesk", 1, "Error (line 2): Missing variable name after 'let' keyword\n", ""},
        {"div.tesk", 1, "before", "Error: Division by zero\n"},
        {"inc.tesk", 1, "", "tesk: couldn't read file 'nope.tesk'\n"},
        {"cycle.tesk", 1, "Error: Include cycle through 'cycle.tesk'\n", ""},
        {"missing.tesk", 1, "", "tesk: couldn't read file 'missing.tesk'\n"},
        {"-o /nonexistent/dir/out undef.tesk", 1, "Error: Reference to undefined variable 'x'\n",
         ""},
        {"-o /nonexistent/dir/out div.tesk", 1, "",
         "tesk: couldn't write file '/nonexistent/dir/out'\n"},
    };
    for (auto &c : cases) {
        auto r = d.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // Wrong usage exits with 2, which sets it apart from the 1 of a failed template.
    for (const char *bad : {"", "-x t.tesk", "a.tesk b.tesk", "-o"}) {
        auto r = d.run(bad);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err.rfind("usage: tesk", 0), 0u) << bad;
    }
}

}  // namespace

#endif
