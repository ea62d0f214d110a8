// Templates compiled by the assembler, compared instruction by instruction
// with listings derived by hand, and every compile-time message.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sstream>
#include <string>
#include <vector>

#include "tesk/assemble.h"
#include "tesk/parse.h"

namespace {

// Template sources are parsed into trees, assembled into programs and printed as listings, which
// are compared with expected text. A Fixture holds the arena and the source texts that parsing and
// assembling work with, so a tree may be used only while its Fixture lives. compile turns a tree
// into one string, either the listing or the assembler's message, so that success and failure are
// checked the same way. Tests with includes parse several texts in one Fixture and link the trees
// by hand before compiling.
struct Fixture {
    // Must stay declared before arena: members are initialised in order of declaration, and arena
    // takes its pointer and size from this vector. A copied Fixture would have an arena still
    // pointing into the original's memory.
    std::vector<char> mem = std::vector<char>(1 << 20);
    TESK_Arena arena = {mem.data(), (int)mem.size(), 0};
    std::vector<std::string> texts;  // parsed texts must outlive the trees

    // A parse error is recorded as a test failure and gives null. Callers either assert the node
    // before touching it or pass it to compile, which accepts null.
    Node *parse_text(const std::string &src)
    {
        texts.push_back(src);
        std::string &t = texts.back();
        char err[512] = "";
        ParseResult r = parse(String{t.data(), (int)t.size()}, &arena, err, sizeof err);
        EXPECT_NE(r.node, nullptr) << err << "\nin: " << src;
        return r.node;
    }
};

std::string listing_of(TESK_Program p)
{
    // googletest allows one capture of standard output at a time, so this can't be called while
    // another is active.
    testing::internal::CaptureStdout();
    print_program(p);
    return testing::internal::GetCapturedStdout();
}

// The listing of the compiled program, or the assembler's message.
std::string compile(Fixture &f, Node *root)
{
    if (!root) return "(parse failed)";
    char err[512] = "";
    AssembleResult r = assemble(root, &f.arena, err, sizeof err);
    // errlen decides between failure and success. A failed run hands back no program, so this path
    // has nothing to free.
    if (r.errlen > 0) {
        EXPECT_EQ(r.program.ptr, nullptr);
        // errlen counts the whole message even where it was cut, so it equals strlen only because
        // 512 bytes are enough for these messages.
        EXPECT_EQ(r.errlen, (int)strlen(err));
        return err;
    }
    std::string text = listing_of(r.program);
    // The program belongs to the caller and comes from the C heap, not from the arena. The listing
    // has to be taken before this.
    free(r.program.ptr);
    return text;
}

std::string compile(const std::string &src)
{
    // A new Fixture for each source keeps cases apart: arena use and trees from one can't affect
    // the next. Only the returned string outlives it.
    Fixture f;
    return compile(f, f.parse_text(src));
}

std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    // getline drops the line ends, so the newline after the last instruction gives no extra empty
    // entry.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Compares line by line so that a failure names the first wrong line.
void expect_listing(const std::string &got, const std::vector<std::string> &want,
                    const std::string &src)
{
    std::vector<std::string> have = lines(got);
    // Runs to the end of the longer list, so both missing and surplus instructions are reported,
    // against "(nothing)".
    for (size_t i = 0; i < want.size() || i < have.size(); i++) {
        std::string w = i < want.size() ? want[i] : "(nothing)";
        std::string h = i < have.size() ? have[i] : "(nothing)";
        EXPECT_EQ(h, w) << "line " << i << " of the listing of:\n" << src;
        // One wrong instruction usually shifts the offsets of those after it, so going on would
        // only add noise.
        if (h != w) break;
    }
}

struct ListingCase {
    const char *what;
    const char *src;
    std::vector<std::string> want;
};

// The programs share a frame: GROUP, GTRUNC with the number of variable slots, GROUP for the
// output, and at the end GPRINT, two GPOPs and EXIT. The slot count is the most slots in use at
// once, not the number of declarations: four variables in sibling and nested blocks below need
// GTRUNC 2, because a slot is free again when its block ends.
TEST(AssembleListing, HandDerivedPrograms)
{
    // Offsets follow from the instruction lengths: 1 byte for a bare opcode, 2 with a slot (PUSHV,
    // SETV), 5 with a u32 (GTRUNC, JUMP, JIFP, CALL, PUSHA, PUSHM), 8 for FOR, and 9 for PUSHI,
    // PUSHF, PUSHS, SYSVAR and SYSCALL. For "let x = 1", PUSHI at 7 puts SETV at 16 and the next
    // instruction at 18. When an instruction is added or removed, the later offsets and the jump
    // and call targets have to be worked out again.
    ListingCase cases[] = {
        {"empty template",
         "",
         {" 0  : GROUP", " 1  : GTRUNC 0", " 6  : GROUP", " 7  : GPRINT", " 8  : GPOP",
          " 9  : GPOP", " 10 : EXIT"}},
        {"dynamic value in the middle of an element gives three values",
         "let x = 1\n<p>Hi \\x there</p>\n",
         {" 0  : GROUP", " 1  : GTRUNC 1", " 6  : GROUP", " 7  : PUSHI 1", " 16 : SETV 0",
          " 18 : PUSHS \"<p>Hi \"", " 27 : PUSHV 0", " 29 : PUSHS \" there</p>\"", " 38 : GPRINT",
          " 39 : GPOP", " 40 : GPOP", " 41 : EXIT"}},
        {"static text merged across nested elements and attributes, split by dynamic parts",
         "let x = 1\n<div class=\"c\" hidden><p>a</p>\\x<br/><a href=x>t</a></div>\n",
         {" 0  : GROUP", " 1  : GTRUNC 1", " 6  : GROUP", " 7  : PUSHI 1", " 16 : SETV 0",
          " 18 : PUSHS \"<div class=\"c\" hidden><p>a</p>\"", " 27 : PUSHV 0",
          " 29 : PUSHS \"<br /><a href=\"\"", " 38 : PUSHV 0", " 40 : PUSHS \"\">t</a></div>\"",
          " 49 : GPRINT", " 50 : GPOP", " 51 : GPOP", " 52 : EXIT"}},
        {"function called before its declaration",
         "f()\nfun f() 1\n",
         {" 0  : GROUP", " 1  : GTRUNC 0", " 6  : GROUP", " 7  : GROUP", " 8  : CALL 19",
          " 13 : GCOALESCE", " 14 : JUMP 41", " 19 : GTRUNC 0", " 24 : GTRUNC 0", " 29 : GROUP",
          " 30 : PUSHI 1", " 39 : GOVERWRITE", " 40 : RET", " 41 : GPRINT", " 42 : GPOP",
          " 43 : GPOP", " 44 : EXIT"}},
        {"parameters padded and truncated by the entry code",
         "fun g(a, b) a\ng(1, 2, 3)\ng(4)\n",
         {" 0  : GROUP",      " 1  : GTRUNC 0", " 6  : GROUP",   " 7  : JUMP 27",
          " 12 : GTRUNC 2",   " 17 : GTRUNC 2", " 22 : GROUP",   " 23 : PUSHV 0",
          " 25 : GOVERWRITE", " 26 : RET",      " 27 : GROUP",   " 28 : PUSHI 1",
          " 37 : PUSHI 2",    " 46 : PUSHI 3",  " 55 : CALL 12", " 60 : GCOALESCE",
          " 61 : GROUP",      " 62 : PUSHI 4",  " 71 : CALL 12", " 76 : GCOALESCE",
          " 77 : GPRINT",     " 78 : GPOP",     " 79 : GPOP",    " 80 : EXIT"}},
        {"recursion: the inner call binds once the declaring scope closes",
         "fun f(n) {\n  if n > 0: f(n - 1)\n}\nf(2)\n",
         {" 0  : GROUP",    " 1  : GTRUNC 0", " 6  : GROUP",   " 7  : JUMP 62",    " 12 : GTRUNC 1",
          " 17 : GTRUNC 1", " 22 : GROUP",    " 23 : PUSHV 0", " 25 : PUSHI 0",    " 34 : GRT",
          " 35 : JIFP 59",  " 40 : GROUP",    " 41 : PUSHV 0", " 43 : PUSHI 1",    " 52 : SUB",
          " 53 : CALL 12",  " 58 : GPOP",     " 59 : PUSHN",   " 60 : GOVERWRITE", " 61 : RET",
          " 62 : GROUP",    " 63 : PUSHI 2",  " 72 : CALL 12", " 77 : GCOALESCE",  " 78 : GPRINT",
          " 79 : GPOP",     " 80 : GPOP",     " 81 : EXIT"}},
        {"for with one and two variables; the second loop reuses the slots",
         "for v in [1]: v\nfor k, v in [2]: k\n",
         {" 0  : GROUP",   " 1  : GTRUNC 3",     " 6  : GROUP",        " 7  : PUSHA 1",
          " 12 : PUSHI 1", " 21 : APPEND",       " 22 : SETV 2",       " 24 : PUSHI 0",
          " 33 : SETV 1",  " 35 : FOR 2 0 1 50", " 43 : PUSHV 0",      " 45 : JUMP 35",
          " 50 : PUSHA 1", " 55 : PUSHI 2",      " 64 : APPEND",       " 65 : SETV 2",
          " 67 : PUSHI 0", " 76 : SETV 1",       " 78 : FOR 2 0 1 93", " 86 : PUSHV 0",
          " 88 : JUMP 78", " 93 : GPRINT",       " 94 : GPOP",         " 95 : GPOP",
          " 96 : EXIT"}},
        {"while and if/else jumps",
         "let i = 0\nwhile i < 2: i = i + 1\nif i == 2: \"y\" else \"n\"\n",
         {" 0  : GROUP",       " 1  : GTRUNC 1", " 6  : GROUP",       " 7  : PUSHI 0",
          " 16 : SETV 0",      " 18 : PUSHV 0",  " 20 : PUSHI 2",     " 29 : LSS",
          " 30 : JIFP 54",     " 35 : PUSHV 0",  " 37 : PUSHI 1",     " 46 : ADD",
          " 47 : SETV 0",      " 49 : JUMP 18",  " 54 : PUSHV 0",     " 56 : PUSHI 2",
          " 65 : EQL",         " 66 : JIFP 85",  " 71 : PUSHS \"y\"", " 80 : JUMP 94",
          " 85 : PUSHS \"n\"", " 94 : GPRINT",   " 95 : GPOP",        " 96 : GPOP",
          " 97 : EXIT"}},
        {"sibling blocks share a slot; a shadowing variable gets its own",
         "{ let a }\n{ let b }\nlet x = 1\n{ let x = 2\n x }\nx\n",
         {" 0  : GROUP", " 1  : GTRUNC 2", " 6  : GROUP", " 7  : PUSHN", " 8  : SETV 0",
          " 10 : PUSHN", " 11 : SETV 0", " 13 : PUSHI 1", " 22 : SETV 0", " 24 : PUSHI 2",
          " 33 : SETV 1", " 35 : PUSHV 1", " 37 : PUSHV 0", " 39 : GPRINT", " 40 : GPOP",
          " 41 : GPOP", " 42 : EXIT"}},
        {"an assignment where one value is wanted yields the assigned value",
         "let x\nlet y = (x = 5)\nx = 6\n",
         {" 0  : GROUP", " 1  : GTRUNC 2", " 6  : GROUP", " 7  : PUSHN", " 8  : SETV 0",
          " 10 : PUSHI 5", " 19 : SETV 0", " 21 : PUSHV 0", " 23 : SETV 1", " 25 : PUSHI 6",
          " 34 : SETV 0", " 36 : GPRINT", " 37 : GPOP", " 38 : GPOP", " 39 : EXIT"}},
        {"the initialiser already sees the declared variable",
         "let x = x\n",
         {" 0  : GROUP", " 1  : GTRUNC 1", " 6  : GROUP", " 7  : PUSHV 0", " 9  : SETV 0",
          " 11 : GPRINT", " 12 : GPOP", " 13 : GPOP", " 14 : EXIT"}},
        {"containers, selections, selection assignment, unary signs, print",
         "let m = {a: 1}\nm.a = -2\nprint [+m[\"a\"], 2.5]\n",
         {" 0  : GROUP",       " 1  : GTRUNC 1",    " 6  : GROUP",   " 7  : PUSHM 1",
          " 12 : PUSHI 1",     " 21 : PUSHS \"a\"", " 30 : INSERT1", " 31 : SETV 0",
          " 33 : PUSHI 2",     " 42 : NEG",         " 43 : PUSHV 0", " 45 : PUSHS \"a\"",
          " 54 : INSERT2",     " 55 : GROUP",       " 56 : PUSHA 2", " 61 : PUSHV 0",
          " 63 : PUSHS \"a\"", " 72 : SELECT",      " 73 : APPEND",  " 74 : PUSHF 2.500000",
          " 83 : APPEND",      " 84 : GPRINT",      " 85 : GPOP",    " 86 : GPRINT",
          " 87 : GPOP",        " 88 : GPOP",        " 89 : EXIT"}},
        {"system variables and calls; a call where one value is wanted",
         "let r = $query(\"q\", $uid)\nnone true false\n",
         {" 0  : GROUP", " 1  : GTRUNC 1", " 6  : GROUP", " 7  : GROUP", " 8  : PUSHS \"q\"",
          " 17 : SYSVAR \"uid\"", " 26 : SYSCALL \"query\"", " 35 : GTRUNC 1", " 40 : GCOALESCE",
          " 41 : SETV 0", " 43 : PUSHN", " 44 : PUSHT", " 45 : PUSHFL", " 46 : GPRINT",
          " 47 : GPOP", " 48 : GPOP", " 49 : EXIT"}},
        {"inside a block-bodied function only elements stay, packed, then none",
         "fun f() {\n  1\n  g()\n  <b>x</b>\n}\nfun g() 2\n",
         {" 0  : GROUP",      " 1  : GTRUNC 0",
          " 6  : GROUP",      " 7  : JUMP 54",
          " 12 : GTRUNC 0",   " 17 : GTRUNC 0",
          " 22 : GROUP",      " 23 : PUSHI 1",
          " 32 : POP",        " 33 : GROUP",
          " 34 : CALL 59",    " 39 : GPOP",
          " 40 : GROUP",      " 41 : PUSHS \"<b>x</b>\"",
          " 50 : GPACK",      " 51 : PUSHN",
          " 52 : GOVERWRITE", " 53 : RET",
          " 54 : JUMP 81",    " 59 : GTRUNC 0",
          " 64 : GTRUNC 0",   " 69 : GROUP",
          " 70 : PUSHI 2",    " 79 : GOVERWRITE",
          " 80 : RET",        " 81 : GPRINT",
          " 82 : GPOP",       " 83 : GPOP",
          " 84 : EXIT"}},
    };
    // Two patterns recur in the table. A function body lies where it is declared, with a JUMP
    // around it: g starts at 12, JUMP 27 skips it, and both calls are CALL 12. A for loop takes
    // three slots: in the first one v is slot 0, slot 1 starts at 0 and slot 2 holds the array,
    // hence FOR 2 0 1 50, where 50 is the offset just after the closing JUMP 35.
    for (auto &c : cases)
        expect_listing(compile(c.src), c.want, std::string(c.what) + ":\n" + c.src);
}

TEST(AssembleListing, IncludesCompiledInPlaceEachTime)
{
    Fixture f;
    Node *main = f.parse_text("include \"a\"\nfor x in [1]: include \"a\"\n");
    Node *a = f.parse_text("7\n");
    ASSERT_TRUE(main && a);
    // Link both include statements to the included tree, as the driver does.
    int linked = 0;
    // Top-level statements hang off the root's left as a list linked by next. The body of a for
    // statement is in its own left, which is where the second include sits.
    for (Node *stmt = main->left; stmt; stmt = stmt->next) {
        Node *inc = stmt->type == NODE_FOR ? stmt->left : stmt;
        ASSERT_EQ(inc->type, NODE_INCLUDE);
        inc->include_root = a;
        linked++;
    }
    // Without this count a parser that lost a statement would leave the loop short and the cause
    // unclear.
    ASSERT_EQ(linked, 2);
    // The included tree is shared, but its code is not: PUSHI 7 appears at 7 and again at 52
    // inside the loop, with no call between them. The loop's three slots give GTRUNC 3.
    expect_listing(compile(f, main),
                   {" 0  : GROUP", " 1  : GTRUNC 3", " 6  : GROUP", " 7  : PUSHI 7",
                    " 16 : PUSHA 1", " 21 : PUSHI 1", " 30 : APPEND", " 31 : SETV 2",
                    " 33 : PUSHI 0", " 42 : SETV 1", " 44 : FOR 2 0 1 66", " 52 : PUSHI 7",
                    " 61 : JUMP 44", " 66 : GPRINT", " 67 : GPOP", " 68 : GPOP", " 69 : EXIT"},
                   "include twice");
}

TEST(AssembleListing, IncludeCycleIsAnError)
{
    Fixture f;
    Node *main = f.parse_text("include \"a\"\n");
    Node *a = f.parse_text("1\ninclude \"b\"\n");
    Node *b = f.parse_text("include \"a\"\n");
    ASSERT_TRUE(main && a && b);
    main->left->include_root = a;
    // The first statement of a is the number, so its include is the one after it.
    a->left->next->include_root = b;
    b->left->include_root = a;
    // The chain is main, a, b and then a again while a is still being compiled. The message names
    // the path that closes the circle, not the file containing that include.
    EXPECT_EQ(compile(f, main), "Error: Include cycle through 'a'");

    Fixture g;
    Node *self = g.parse_text("include \"me\"\n");
    ASSERT_TRUE(self);
    self->left->include_root = self;
    // The root itself is not on the include stack, so it is compiled once
    // more before the repetition is seen.
    EXPECT_EQ(compile(g, self), "Error: Include cycle through 'me'");
}

TEST(AssembleListing, SameStringStoredTwice)
{
    Fixture f;
    Node *root = f.parse_text("\"ab\"\n\"ab\"\n");
    ASSERT_TRUE(root);
    char err[128] = "";
    AssembleResult r = assemble(root, &f.arena, err, sizeof err);
    ASSERT_EQ(r.errlen, 0) << err;
    // These are views into r.program, so the program may be freed only after the last use of code
    // and data.
    String code, data;
    ASSERT_EQ(parse_program_header(r.program, &code, &data, err, sizeof err), 0);
    // Equal literals are not merged: each one appends its own bytes to the data section.
    EXPECT_EQ(std::string(data.ptr, data.len), "abab");
    expect_listing(listing_of(r.program),
                   {" 0  : GROUP", " 1  : GTRUNC 0", " 6  : GROUP", " 7  : PUSHS \"ab\"",
                    " 16 : PUSHS \"ab\"", " 25 : GPRINT", " 26 : GPOP", " 27 : GPOP", " 28 : EXIT"},
                   "same string twice");
    // The operands point at the two copies.
    uint32_t off1, off2;
    // PUSHS is at 7 and at 16, and its first operand, the data offset, follows the opcode byte, so
    // the operands are at 8 and 17. The second copy starts after the two bytes of the first.
    memcpy(&off1, code.ptr + 8, 4);
    memcpy(&off2, code.ptr + 17, 4);
    EXPECT_EQ(off1, 0u);
    EXPECT_EQ(off2, 2u);
    // EXIT at 28 makes the code 29 bytes long, so the program is 12 + 29 + 4 = 45 bytes.
    EXPECT_EQ(r.program.len, 12 + code.len + 4);
    free(r.program.ptr);
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// fmt must take exactly one int. With "let v%d\n" and 2 the result is "let v0\nlet v1\n". A
// formatted line longer than 63 characters would be cut.
std::string numbered(const char *fmt, int n)
{
    std::string out;
    char line[64];
    for (int i = 0; i < n; i++) {
        snprintf(line, sizeof line, fmt, i);
        out += line;
    }
    return out;
}

TEST(AssembleMessages, EveryCompileError)
{
    // An empty want means that the source must compile. The limits are tested from both sides: 31
    // nested blocks pass and 32 fail, 256 variables pass and 257 fail, 1024 functions pass and
    // 1025 fail. The variable limit fits the one-byte slot operand, which can name slots 0 to 255,
    // and it applies inside a function body too. Other cases fix the scope rules: a function
    // doesn't see variables declared outside it, a parameter hides a function of the same name,
    // and a function declared in a block is unknown after it.
    struct {
        std::string src;
        std::string want;
    } cases[] = {
        {"x\n", "Error: Reference to undefined variable 'x'"},
        {"fun f() 1\nf\n", "Error: Symbol 'f' is not a variable"},
        {"x = 1\n", "Error: Undeclared variable 'x'"},
        {"fun f() 1\nf = 2\n", "Error: Symbol 'f' can't be assigned to"},
        {"1 = 2\n", "Error: Assignment left side can't be assigned to"},
        {"let a\na + 1 = 2\n", "Error: Assignment left side can't be assigned to"},
        {"let x\nlet x\n", "Error: Symbol 'x' already declared in this scope"},
        {"fun f() 1\nlet f\n", "Error: Symbol 'f' already declared in this scope"},
        {"for k, k in []: 1\n", "Error: Symbol 'k' already declared in this scope"},
        {"fun f(a, a) 1\n", "Error: Symbol 'a' already declared in this scope"},
        {"let f\nf()\n", "Error: Symbol 'f' is not a function"},
        {"fun f(f) f()\nf(1)\n", "Error: Symbol 'f' is not a function"},
        {"g()\n", "Error: Undefined function 'g'"},
        {"{ fun h() 1 }\n{ h() }\n", "Error: Undefined function 'h'"},
        {"let x = 1\nfun f() x\n", "Error: Reference to undefined variable 'x'"},
        {"fun f() { let y = 1 }\ny\n", "Error: Reference to undefined variable 'y'"},
        {"for v in []: 1\nv\n", "Error: Reference to undefined variable 'v'"},
        {"x\ny\n", "Error: Reference to undefined variable 'x'"},  // first message only
        {repeat("{", 31) + repeat("}", 31), ""},
        {repeat("{", 32) + repeat("}", 32), "Error: Scope limit reached"},
        {numbered("let v%d\n", 256), ""},
        {numbered("let v%d\n", 257), "Error: Variable limit reached"},
        {"fun f() {\n" + numbered("let v%d\n", 257) + "}\n", "Error: Variable limit reached"},
        {numbered("fun f%d() 1\n", 1024), ""},
        {numbered("fun f%d() 1\n", 1025), "Error: Symbol limit reached"},
    };
    for (auto &c : cases) {
        std::string got = compile(c.src);
        // rfind with position 0 matches only at the very start, so this is a prefix test. An error
        // text starts differently and can't pass. Failure output is cut to 200 characters because
        // the limit cases have very long sources and listings.
        if (c.want.empty()) EXPECT_EQ(got.rfind(" 0  : GROUP", 0), 0u) << got.substr(0, 200);
        else EXPECT_EQ(got, c.want) << c.src.substr(0, 200);
    }
}

TEST(AssembleMessages, TruncatedAndMissingBuffers)
{
    Fixture f;
    Node *root = f.parse_text("undefined_name\n");
    ASSERT_TRUE(root);
    std::string full = "Error: Reference to undefined variable 'undefined_name'";

    // Room for 11 characters and the terminator, so the message is cut to "Error: Refe" while
    // errlen still reports all 55 characters.
    char small[12];
    AssembleResult r = assemble(root, &f.arena, small, sizeof small);
    EXPECT_EQ(r.errlen, (int)full.size());  // the untruncated length
    EXPECT_STREQ(small, full.substr(0, 11).c_str());
    EXPECT_EQ(r.program.ptr, nullptr);

    // Without a buffer the failure must still show.
    r = assemble(root, &f.arena, nullptr, 0);
    EXPECT_EQ(r.errlen, (int)full.size());
    EXPECT_EQ(r.program.ptr, nullptr);
}

TEST(AssembleMessages, PendingCallsNeedArena)
{
    Fixture f;
    Node *root = f.parse_text("fun f() 1\nf()\n");
    ASSERT_TRUE(root);
    // Done after parsing, which needs the arena for the tree. The call then can't be recorded,
    // even though f is declared before it, and the assembler must report that instead of leaving
    // the call out.
    f.arena.cur = f.arena.len;  // nothing left for the pending-call record
    EXPECT_EQ(compile(f, root), "Error: Out of memory");
}

}  // namespace
