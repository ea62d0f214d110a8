// Source text to syntax tree (rendered by print_node) or to the exact
// error message; the include list, the nesting bound and the arena.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "tesk/parse.h"

namespace {

// Parses template sources and compares the printed tree, or the error message, with an expected
// string. Parsed keeps the source, arena, message buffer and result together; the tree points into
// the source and the arena, so it can be read only while its Parsed lives. tree_of and error_of
// serve the tables, and mark the result with a prefix when the parse went the other way, so a
// failed comparison shows what happened instead. The remaining tests look at node fields, the
// include list, the nesting bound and small arenas.
struct Parsed {
    std::string text; /* kept alive: the tree points into it */
    std::vector<char> arena_buf;
    TESK_Arena arena;
    char err[512];
    ParseResult r;

    // The storage is 8 bytes larger than the size the arena is told, so size 0 still has a real
    // buffer behind it. errmax must not exceed the 512 bytes of err.
    explicit Parsed(const std::string &src, int arena_size = 1 << 20, int errmax = 512)
        : text(src), arena_buf(arena_size + 8)
    {
        arena = TESK_Arena{arena_buf.data(), arena_size, 0};
        err[0] = '\0';
        // Parses the member and not src: src may be a temporary that is gone while the tree is
        // still in use.
        r = parse(String{text.data(), (int)text.size()}, &arena, err, errmax);
    }
};

std::string render(Node *n)
{
    // print_node writes to standard output, so the text is caught there. gtest allows one capture
    // at a time, and the call below must end it before another starts.
    testing::internal::CaptureStdout();
    print_node(n);
    return testing::internal::GetCapturedStdout();
}

std::string tree_of(const std::string &src)
{
    Parsed p(src);
    if (!p.r.node) return std::string("FAILED: ") + p.err;
    return render(p.r.node);
}

std::string error_of(const std::string &src)
{
    Parsed p(src);
    if (p.r.node) return "PARSED: " + render(p.r.node);
    // A failed parse reports the message length without the NUL. The two agree because the
    // messages here fit into err uncut.
    EXPECT_EQ(p.r.errlen, (int)strlen(p.err)) << src;
    return p.err;
}

struct Case {
    const char *src, *expected;
};

}  // namespace

TEST(TeskParse, Expressions)
{
    // Each operator prints its own parentheses, so the expected text shows the grouping;
    // parentheses in the source add a second pair. Assignment groups to the right and binds
    // loosest, while the other binary operators group to the left: "a = b + c * d == e" takes c*d,
    // then adds b, then compares with e, then assigns. Suffixes bind tighter than a sign, so
    // "-a.b" negates the member. Only a plain or '$' name takes a call: "a.b(1)" becomes two
    // statements.
    const Case cases[] = {
        {"", "{}"},
        {"  <!-- only a comment -->\n\t", "{}"},
        {"1 + 2 * 3 - 4", "{((1+(2*3))-4);}"},
        {"2 * 3 % 4", "{((2*3)%4);}"},
        {"8 / 4 / 2", "{((8/4)/2);}"},
        {"a == b == c", "{((a==b)==c);}"},
        {"a != b < c > d", "{(((a!=b)<c)>d);}"},
        {"a = b = 1", "{(a=(b=1));}"},
        {"x = a < b", "{(x=(a<b));}"},
        {"a + b = c", "{((a+b)=c);}"},
        {"a - b - c", "{((a-b)-c);}"},
        {"a * b + c * d", "{((a*b)+(c*d));}"},
        {"a = b + c * d == e", "{(a=((b+(c*d))==e));}"},
        {"- - a", "{(-(-a));}"},
        {"-a.b", "{(-a[\"b\"]);}"},
        {"-a[0]", "{(-a[0]);}"},
        {"-a + b", "{((-a)+b);}"},
        {"+1", "{(+1);}"},
        {"(1 + 2) * 3", "{(((1+2))*3);}"},
        {"a.b.c", "{a[\"b\"][\"c\"];}"},
        {"a[1][2]", "{a[1][2];}"},
        {"a[b + 1].c", "{a[(b+1)][\"c\"];}"},
        {"f()", "{f();}"},
        {"f(a, b + 1)", "{f(a, (b+1));}"},
        {"f(g(1))", "{f(g(1));}"},
        {"$query(\"select\", 1)", "{$query(\"select\", 1);}"},
        {"$ \n login_user_id", "{$login_user_id;}"},
        {"f(1).x[2]", "{f(1)[\"x\"][2];}"},
        {"a.b(1)", "{a[\"b\"];(1);}"},
        {"f(1)(2)", "{f(1);(2);}"},
        {"(f)(1)", "{(f);(1);}"},
        {"none true false", "{none;true;false;}"},
        {"3.25 + 0.5", "{(3.250000+0.500000);}"},
        {"18446744073709551615", "{18446744073709551615;}"},
        {"-18446744073709551615", "{(-18446744073709551615);}"},
        {"'single' + \"double\"", "{(\"single\"+\"double\");}"},
        {"[]", "{[];}"},
        {"[1 2 3]", "{[1, 2, 3, ];}"},
        {"[1, 2, 3,]", "{[1, 2, 3, ];}"},
        {"[1, [2], a.b]", "{[1, [2, ], a[\"b\"], ];}"},
        {"x = {}", "{(x={});}"},
        {"x = {a: 1 b: 2}", "{(x={\"a\": 1, \"b\": 2, });}"},
        {"x = {a: 1, 'b': 2,}", "{(x={\"a\": 1, \"b\": 2, });}"},
        {"x = {1: 2}", "{(x={1: 2, });}"},
        {"x = {(k): v}", "{(x={(k): v, });}"},
        {"x = <b>y</b>", "{(x=<b>\"y\"</b>);}"},
    };
    for (const Case &k : cases) EXPECT_EQ(tree_of(k.src), k.expected) << k.src;
}

TEST(TeskParse, EndOfLineRule)
{
    // A line feed before an operator such as '+' ends the expression, so "a\n+ b" is two
    // statements, but one after the operator doesn't. The suffixes '(', '[' and '.' are still
    // taken on the next line: "f\n(1)" is a call. Inside a list the same rule splits "1\n+2" into
    // two items.
    const Case cases[] = {
        {"a\n+ b", "{a;(+b);}"},
        {"a +\n b", "{(a+b);}"},
        {"a   \r\n- b", "{a;(-b);}"},
        {"a <!-- c -->\n+ b", "{(a+b);}"},
        {"f\n(1)", "{f(1);}"},
        {"a\n[0]", "{a[0];}"},
        {"a\n.b", "{a[\"b\"];}"},
        {"[1\n+2]", "{[1, (+2), ];}"},
        {"x = 1\ny = 2", "{(x=1);(y=2);}"},
        {"x =\n1", "{(x=1);}"},
    };
    for (const Case &k : cases) EXPECT_EQ(tree_of(k.src), k.expected) << k.src;
}

TEST(TeskParse, Statements)
{
    // Statements need no separator, and commas between parameters may be left out or trail, as
    // "fun f(a b,)" shows. An "= 1" on the line after "let x" still belongs to the let. "else if"
    // is an if nested in the else branch.
    const Case cases[] = {
        {"if a: print 1\nelse print 2", "{if a:print 1 else print 2;}"},
        {"if a: 1 else if b: 2 else 3", "{if a:1 else if b:2 else 3;}"},
        {"if a: { x = 1 y }", "{if a:{(x=1);y;};}"},
        {"if a < b: 1", "{if (a<b):1;}"},
        {"while a: { x = x - 1 }", "{while a:{(x=(x-1));};}"},
        {"for k, v in m: print k", "{for k, v in m: print k;}"},
        {"for x in [1]: x", "{for x in [1, ]: x;}"},
        {"fun f(a b,) { }", "{fun f(a, b){};}"},
        {"fun f(a, b) print a", "{fun f(a, b)print a;}"},
        {"fun f() { }", "{fun f(){};}"},
        {"let x", "{let x;}"},
        {"let x = 1 + 2", "{let x = (1+2);}"},
        {"let x\n= 1", "{let x = 1;}"},
        {"include \"a.tesk\"", "{include \"a.tesk\";}"},
        {"include 'b\\x41'", "{include \"bA\";}"},
        {"{ }\n{ a }", "{{};{a;};}"},
        {"print <p>x</p>", "{print <p>\"x\"</p>;}"},
    };
    for (const Case &k : cases) EXPECT_EQ(tree_of(k.src), k.expected) << k.src;
}

TEST(TeskParse, HtmlElements)
{
    // A backslash in element text starts one statement, and the text resumes where that statement
    // ends: in "Hi\name!" the '!' can't continue the expression and becomes text. After such a
    // statement '<' opens or closes a tag, so a comparison needs parentheses, while '>' is still
    // an operator. In an attribute value a bare '>' ends the tag, so "x=a>b>c" leaves "b>c" as
    // text. Closing tags match without regard to case, and comments inside an element are kept as
    // text.
    const Case cases[] = {
        {"<p>Hi\\print name!</p>", "{<p>\"Hi\"print name\"!\"</p>;}"},
        {"<p>Hi\\name!</p>", "{<p>\"Hi\"name\"!\"</p>;}"},
        {"<ul>\\for x in items: <li>\\x</li></ul>", "{<ul>for x in items: <li>x</li></ul>;}"},
        {"<p>a<!-- </p> -->b</p>", "{<p>\"a<!-- </p> -->b\"</p>;}"},
        {"<p>a<!-- unclosed</p>", "FAILED: Error (line 1): Missing closing HTML tag"},
        {"<br/>", "{<br></br>;}"},
        {"< br / >", "{<br></br>;}"},
        {"<DIV>x</div>", "{<DIV>\"x\"</DIV>;}"},
        {"<p>x< / P >", "{<p>\"x\"</p>;}"},
        {"<a href=\"x\" hidden>t</a>", "{<a href=\"x\" hidden>\"t\"</a>;}"},
        {"<img src=\"x\"/>", "{<img src=\"x\"></img>;}"},
        {"<a x=a>b>c</a>", "{<a x=a>\"b>c\"</a>;}"},
        {"<a x=(1 > 2) y=(4 / 2)>z</a>", "{<a x=((1>2)) y=((4/2))>\"z\"</a>;}"},
        {"<a x=1 + 2>z</a>", "{<a x=(1+2)>\"z\"</a>;}"},
        {"<p>caf\xc3\xa9 & \"q\" {}</p>", "{<p>\"caf\xc3\xa9 & \"q\" {}\"</p>;}"},
        {"<p>\\user is here</p>", "{<p>user\" is here\"</p>;}"},
        {"<p>\\(a < b)</p>", "{<p>((a<b))</p>;}"},
        {"<p>\\a<b>x</b></p>", "{<p>a<b>\"x\"</b></p>;}"},
        {"<p>\\a > b</p>", "{<p>(a>b)</p>;}"},
        {"<p>\\{ print 1 print 2 }done</p>", "{<p>{print 1;print 2;}\"done\"</p>;}"},
        {"<p>\n  <b>x</b>\n</p>", "{<p>\"\n  \"<b>\"x\"</b>\"\n\"</p>;}"},
        {"<p>x</p>\n<p>y</p>", "{<p>\"x\"</p>;<p>\"y\"</p>;}"},
        {"<p><!-- c -->x</p>", "{<p>\"<!-- c -->x\"</p>;}"},
    };
    for (const Case &k : cases) EXPECT_EQ(tree_of(k.src), k.expected) << k.src;
}

TEST(TeskParse, ErrorMessages)
{
    const Case cases[] = {
        {"a.1", "Error (line 1): Invalid token after '.' where an identifier was expected"},
        {"f(a b)", "Error (line 1): Expected ',' after argument in function call"},
        {"f(a,)", "Error (line 1): Invalid token ')' inside expression"},
        {"x = {a + 1: 2}", "Error (line 1): Missing ':' after key inside map literal"},
        {"x = {a 1}", "Error (line 1): Missing ':' after key inside map literal"},
        {"(a\n+ b)", "Error (line 2): Missing ')' after expression"},
        {"$ 1", "Error (line 1): Missing identifier after '$'"},
        {"a[1", "Error (line 1): Missing token ']'"},
        {"else print 2", "Error (line 1): Invalid token 'else' inside expression"},
        {"\n\n}", "Error (line 3): Invalid token '}' inside expression"},
        {"{ a", "Error (line 1): Invalid token 'EOF' inside expression"},
        {"[1, 2", "Error (line 1): Invalid token 'EOF' inside expression"},
        {"x = {a: 1", "Error (line 1): Invalid token 'EOF' inside expression"},
        {"1 +", "Error (line 1): Invalid token 'EOF' inside expression"},
        {"x = ]", "Error (line 1): Invalid token ']' inside expression"},
        {"if a print 1", "Error (line 1): Missing ':' after if condition"},
        {"while a print 1", "Error (line 1): Missing token ':' after while statement condition"},
        {"for , in m: x", "Error (line 1): Missing iteraion variable name in for statement"},
        {"for a, 1 in m: x",
         "Error (line 1): Missing iteration variable name after ',' in for statement"},
        {"for a b: x",
         "Error (line 1): Missing 'in' keyword after iteration variable name in for statement"},
        {"for a in m x", "Error (line 1): Missing ':' after for statement set expression"},
        {"fun 1() x", "Error (line 1): Missing function name after 'fun' keyword"},
        {"fun f x", "Error (line 1): Missing '(' after function name in declaration"},
        {"fun f(1) x", "Error (line 1): Missing argument name in function declaration"},
        {"fun f(a", "Error (line 1): Missing argument name in function declaration"},
        {"let 1", "Error (line 1): Missing variable name after 'let' keyword"},
        {"include x", "Error (line 1): Missing file path string after 'include' keyword"},
        {"<br>", "Error (line 1): Missing closing HTML tag"},
        {"<b>x</i>", "Error (line 1): HTML tag doesn't start with a name (got '/' instead)"},
        {"<1>", "Error (line 1): HTML tag doesn't start with a name (got '1' instead)"},
        {"<for>x</for>", "Error (line 1): HTML tag doesn't start with a name (got 'for' instead)"},
        {"<label for=\"x\">y</label>", "Error (line 1): Invalid token inside HTML tag"},
        {"<a data-x=1>y</a>", "Error (line 1): Invalid token inside HTML tag"},
        {"<a x=a/b>y</a>", "Error (line 1): Invalid token '/' inside an HTML tag"},
        {"<a / x>y</a>", "Error (line 1): Invalid token '/' inside an HTML tag"},
        {"<p>x</p y>", "Error (line 1): Unexpected token in closing HTML tag"},
        {"<p>\\user.</p>",
         "Error (line 1): Invalid token after '.' where an identifier was expected"},
        {"<p>\n\\x = </p>", "Error (line 2): HTML tag doesn't start with a name (got '/' instead)"},
        {"x = \"abc", "Error (line 1): String literal wasn't closed"},
        {"x = 18446744073709551616", "Error (line 1): Integer literal overflow"},
        {"x = \"\\x4\"", "Error (line 1): Missing two hexadecimal digits after escape \\x"},
        {"\n!", "Error (line 2): Invalid character '!'"},
        {"print", "Error (line 1): Invalid token 'EOF' inside expression"},
        /* Two elements on one line: the second '<' is the comparison
        ** operator and its right operand is the bare name p. */
        {"<p>x</p><p>y</p>", "Error (line 1): Invalid token '/' inside expression"},
    };
    for (const Case &k : cases) EXPECT_EQ(error_of(k.src), k.expected) << k.src;
}

TEST(TeskParse, MessageStoredWhileLookingAheadStays)
{
    /* The '!' after the name is met while looking for an operator: the
    ** parse succeeds, yet the lexer's message is stored... */
    Parsed ok("<p>Hi\\name!</p>");
    ASSERT_NE(ok.r.node, nullptr);
    // Success is told by the node and by a length of -1. The buffer can hold text even then, so it
    // must not be used to decide whether the parse failed.
    EXPECT_EQ(ok.r.errlen, -1);
    EXPECT_STREQ(ok.err, "Error (line 1): Invalid character '!'");

    /* ...and it is the message delivered for a later real error. */
    EXPECT_EQ(error_of("<p>Hi\\name!</p>\nfun 1"), "Error (line 1): Invalid character '!'");
}

TEST(TeskParse, IncludeListInSourceOrder)
{
    // The four includes stand at the top level, in a function's if, in element text and at the
    // end. The list must give them in source order however deep they lie in the tree.
    Parsed p("include 'a'\n"
             "fun f() { if x: include \"b\" }\n"
             "<p>\\include 'c'</p>\n"
             "include 'd'");
    ASSERT_NE(p.r.node, nullptr);
    EXPECT_EQ(p.r.node->type, NODE_GLOBAL_BLOCK);
    std::string paths;
    // The list has its own link, include_next, apart from the next link that joins statements in
    // the tree.
    for (Node *n = p.r.includes; n; n = n->include_next) {
        EXPECT_EQ(n->type, NODE_INCLUDE);
        // Parsing only records the path; the root is still null afterwards.
        EXPECT_EQ(n->include_root, nullptr);
        paths += std::string(n->include_path.ptr, n->include_path.len) + ",";
    }
    EXPECT_EQ(paths, "a,b,c,d,");

    Parsed none("print 1");
    ASSERT_NE(none.r.node, nullptr);
    EXPECT_EQ(none.r.includes, nullptr);

    Parsed failed("include 'a'\nlet 1");
    EXPECT_EQ(failed.r.node, nullptr);
    // The first include was read before the error, yet a failed parse hands out no list.
    EXPECT_EQ(failed.r.includes, nullptr);
}

TEST(TeskParse, NodeFields)
{
    Parsed p("for x in m: x\n<a b>\\c</a>\nf()");
    ASSERT_NE(p.r.node, nullptr);
    // Statements hang from the block's left as a chain through next, in source order: the loop,
    // the element, then the call.
    Node *loop = p.r.node->left;
    ASSERT_EQ(loop->type, NODE_FOR);
    // A loop with one variable is told from one with two by the empty second name.
    EXPECT_EQ(loop->for_var2.len, 0);
    Node *html = loop->next;
    ASSERT_EQ(html->type, NODE_VALUE_HTML);
    EXPECT_FALSE(html->no_body);
    ASSERT_EQ(html->params->type, NODE_HTML_PARAM);
    // An attribute without '=' has no value node, so code that walks the parameters must allow for
    // null.
    EXPECT_EQ(html->params->attr_value, nullptr);
    EXPECT_EQ(html->params->next, nullptr);
    EXPECT_EQ(html->child->next, nullptr);
    Node *call = html->next;
    ASSERT_EQ(call->type, NODE_FUNC_CALL);
    EXPECT_EQ(call->left->type, NODE_VALUE_VAR);
    // The called expression is on the left and the arguments on the right, which is null when
    // there are none.
    EXPECT_EQ(call->right, nullptr);
    EXPECT_EQ(call->next, nullptr);
    /* Names point into the template text. */
    EXPECT_EQ(loop->for_var1.ptr, p.text.data() + 4);

    Parsed m("x = {a: 1}");
    // From the block to its first statement, the assignment, and from there to the right operand,
    // which is the map.
    Node *map = m.r.node->left->right;
    ASSERT_EQ(map->type, NODE_VALUE_MAP);
    // The key hangs from the item's value node. A bare name before the ':' becomes a string and is
    // not read as a variable.
    EXPECT_EQ(map->child->key->type, NODE_VALUE_STR);
    EXPECT_EQ(map->child->next, nullptr);

    Parsed s("$query(1)");
    // The first left is the call, the second the name being called, which the '$' makes a system
    // variable node.
    EXPECT_EQ(s.r.node->left->left->type, NODE_VALUE_SYSVAR);
}

TEST(TeskParse, NestingBound)
{
    // Repeats open and close n times around mid: "(", "1", ")" with 2 gives "((1))". With an empty
    // open the source is flat, as "1+1+1" for "+1" twice.
    auto nest = [](const std::string &open, const std::string &mid, const std::string &close,
                   int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += open;
        s += mid;
        for (int i = 0; i < n; i++) s += close;
        return s;
    };
    const std::string deep = "Template nested too deeply (more than 1000 levels)";
    struct Kind {
        std::string open, mid, close;
    };
    // Covers nesting by brackets, elements, statements, signs and assignments, since the parser
    // may recurse in each. The last kind mixes parentheses with member chains, so that height
    // gathered inside the parentheses has to count outside them too.
    const Kind kinds[] = {
        {"(", "1", ")"},
        {"[", "1", "]"},
        {"x = {a: ", "1", "}"},
        {"<b>", "x", "</b>"},
        {"<b>\\", "x", "</b>"},
        {"{", "x", "}"},
        {"if a: ", "x", ""},
        {"-", "1", ""},
        {"a = ", "1", ""},
        {"f(", "1", ")"},
        {"a[", "1", "]"},
        /* Flat text, deep trees: chains are as tall as they are long. */
        {"", "a", ".b"},
        {"", "1", "+1"},
        {"", "a", "[0]"},
        {"(", "a.b.c.d.e.f.g.h.i.j", ").k"},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.open);
        // 100 repeats stay under the bound even for the mixed kind, which adds two levels with
        // each repeat.
        Parsed shallow(nest(k.open, k.mid, k.close, 100));
        EXPECT_NE(shallow.r.node, nullptr) << shallow.err;
        // The 64 MiB arena makes sure the depth bound is what stops 20000 repeats, and not a lack
        // of memory.
        Parsed p(nest(k.open, k.mid, k.close, 20000), 64 << 20);
        EXPECT_EQ(p.r.node, nullptr);
        // Looks for the text anywhere in the message, because the line prefix stands in front of
        // it.
        EXPECT_NE(std::string(p.err).find(deep), std::string::npos) << p.err;
    }
    /* Just inside the bound: the tree is built and a recursive walk of it
    ** goes through. */
    Parsed tall(nest("", "1", "+1", 990));
    ASSERT_NE(tall.r.node, nullptr) << tall.err;
    EXPECT_EQ(render(tall.r.node).size(), 4u + 990 * 4); /* {1;} and (, +, 1, ) each */
}

TEST(TeskParse, NodesAreAlignedInAnUnalignedArena)
{
    std::vector<char> buf(4096);
    char *start = buf.data();
    while ((uintptr_t)start % 8 != 1) start++;
    // The start is one byte past a multiple of 8, so aligning offsets alone would not do: the
    // address itself has to be rounded up. At most 7 bytes were skipped, so 2048 still fit into
    // the 4096.
    TESK_Arena a = {start, 2048, 0};
    char err[128];
    // The string bodies take 3 and 2 bytes with their spare byte, which puts the arena out of step
    // again between nodes.
    std::string src = "'ab' + 'c' + 1";
    ParseResult r = parse(String{src.data(), (int)src.size()}, &a, err, sizeof err);
    ASSERT_NE(r.node, nullptr);
    Node *add = r.node->left;
    // The block, both additions and all three operands.
    for (Node *n : {r.node, add, add->left, add->right, add->left->left, add->left->right})
        EXPECT_EQ((uintptr_t)n % 8, 0u);
    EXPECT_EQ(render(r.node), "{((\"ab\"+\"c\")+1);}");
}

TEST(TeskParse, ArenaExhaustion)
{
    const char *sources[] = {"a + b * c", "<p a=1>x\\y</p>", "'some string'", "[1, 2, 3]"};
    for (const char *src : sources) {
        /* Every arena size short of what the parse needs fails cleanly with
        ** the one message and never writes past the arena's end. */
        Parsed full(src);
        ASSERT_NE(full.r.node, nullptr) << src;
        // What a successful parse took is the measure; every size tried below is smaller than
        // this.
        int needed = full.arena.cur;
        // A step of 7 gives sizes such as 0, 7 and 14, so the arena runs out at varied points,
        // also in the middle of a node or a string.
        for (int size = 0; size < needed; size += 7) {
            Parsed p(src, size);
            ASSERT_EQ(p.r.node, nullptr) << src << " " << size;
            EXPECT_STREQ(p.err, "Error (line 1): Out of memory") << src << " " << size;
            // The fill mark must stay within the size given, also after the request that failed.
            EXPECT_LE(p.arena.cur, size);
        }
    }
}

TEST(TeskParse, NoMessageWanted)
{
    Parsed p("let 1", 1 << 16, 0);
    EXPECT_EQ(p.r.node, nullptr);
    // Without a buffer the length is 0, which still differs from the -1 of a successful parse.
    EXPECT_EQ(p.r.errlen, 0);
}
