// Tokens, the newline rule, token texts and error messages of the lexer.
#include <gtest/gtest.h>
#include <string>

#include "tesk/parse.h"

using tesk_internal::Scanner;

namespace {

// Feeds short sources to the lexer and compares token kinds, values, cursor positions and error
// messages. Lexer ties a Parser to its own text, arena and message buffer; the parser points into
// these members, so a copied Lexer would still refer to the first one. lex_all turns a whole
// source into one line of text by way of render, while other tests call next_token themselves and
// then look at the scanner or the arena. Tokens must be drawn in order, since each call goes on
// from the cursor the last one left.
struct Lexer {
    std::string text;
    char arena_buf[4096];
    TESK_Arena arena;
    char err[128];
    Parser p;

    // errmax is the size the parser is told, not the size of err, which stays 128 bytes. A smaller
    // value tests cutting, and 0 asks for no message.
    explicit Lexer(const std::string &src, int errmax = 128)
    {
        text = src;
        arena = TESK_Arena{arena_buf, (int)sizeof arena_buf, 0};
        err[0] = '\0';
        p = Parser{};
        p.s = Scanner{text.data(), (int)text.size(), 0};
        p.a = &arena;
        p.errbuf = err;
        p.errmax = errmax;
        // An empty list: the tail points at the head slot, where the first include is to be
        // linked.
        p.include_tail = &p.include_head;
    }
};

/* One token per word: identifiers as id:NAME, everything else as tok2str
** gives it. Stops after the end or an error token. */
std::string render(Token t)
{
    char buf[256];
    String s = tok2str(t, buf, sizeof buf);
    // Copied by pointer and length, because the result may lie in buf, which ends with this call.
    std::string text(s.ptr, s.len);
    return t.type == TOKEN_IDENT ? "id:" + text : text;
}

std::string lex_all(const std::string &src, std::string *err = nullptr)
{
    Lexer l(src);
    std::string out;
    for (;;) {
        Token t = next_token(&l.p);
        if (!out.empty()) out += ' ';
        out += render(t);
        // An error token must end the loop too: an invalid character stays unread, so going on
        // would give the same error forever. "x !y" thus ends as "id:x ERROR".
        if (t.type == TOKEN_END || t.type == TOKEN_ERROR) break;
    }
    if (err) *err = l.err;
    return out;
}

}  // namespace

TEST(TeskLexer, TokenSequences)
{
    struct Case {
        const char *src, *tokens;
    };
    // A dot joins a number only when a digit follows and the number has no dot yet, so "1.5.2"
    // gives 1.500000, '.' and 2, while "3." gives 3 and '.'. Pairs that are not operators fall
    // apart: ">=" comes out as '>' and '='. Keywords match whole words in lower case, so "ifx" and
    // "If" are identifiers.
    const Case cases[] = {
        {"", "EOF"},
        {" \t\r\n ", "EOF"},
        {"<!-- a --> <!-- b -->\n", "EOF"},
        {"<!-- never closed if x", "EOF"},
        {"<!--x-->a", "id:a EOF"},
        {"<!---->b", "id:b EOF"},
        {"<!-->c-->d", "id:d EOF"}, /* the opener's dashes do not close it */
        {"if else while for in fun let print none true false include",
         "if else while for in fun let print none true false include EOF"},
        {"ifx If _if a_1 __ x9", "id:ifx id:If id:_if id:a_1 id:__ id:x9 EOF"},
        {"0 007 18446744073709551615", "0 7 18446744073709551615 EOF"},
        {"3.25 3. 3.x 1.5.2 .5", "3.250000 3 . 3 . id:x 1.500000 . 2 . 5 EOF"},
        {"12ab 0.0", "12 id:ab 0.000000 EOF"},
        {"\"a'b\" 'a\"b' \"\" ''", "\"a'b\" \"a\"b\" \"\" \"\" EOF"},
        {"\"\\x41\\x6a\\x4A\" '\\'\\\"\\\\'", "\"AjJ\" \"'\"\\\" EOF"},
        {"a == b a = = b", "id:a == id:b id:a = = id:b EOF"},
        {"a => b a >= b", "id:a = > id:b id:a > = id:b EOF"},
        {"!= < > + - * / % = ( ) [ ] { } . , : $", "!= < > + - * / % = ( ) [ ] { } . , : $ EOF"},
        {"a<!-- c -->b", "id:a id:b EOF"},
        {"x !y", "id:x ERROR"},
    };
    for (const Case &k : cases) EXPECT_EQ(lex_all(k.src), k.tokens) << k.src;
}

TEST(TeskLexer, StringBodiesAndEscapes)
{
    struct Case {
        const char *src;
        // The length is given apart from the body because a body may hold a NUL: for "\x00" it is
        // 1, where strlen would say 0.
        int len;
        const char *body;
    };
    const Case cases[] = {
        {"\"\\n\\r\\t\"", 3, "\n\r\t"},
        {"\"\\x00\"", 1, "\0"},
        {"\"\\xff\\x80\"", 2, "\xff\x80"},
        {"'a\\'b'", 3, "a'b"},
        {"\"\"", 0, ""},
        {"\"lead \\\\ trail\"", 12, "lead \\ trail"},
    };
    for (const Case &k : cases) {
        Lexer l(k.src);
        Token t = next_token(&l.p);
        ASSERT_EQ(t.type, TOKEN_VALUE_STR) << k.src;
        EXPECT_EQ(std::string(t.sval.ptr, t.sval.len), std::string(k.body, k.len)) << k.src;
        /* The body lives in the arena, with its one spare byte. */
        EXPECT_EQ(t.sval.ptr, l.arena_buf);
        EXPECT_EQ(l.arena.cur, k.len + 1) << k.src;
        // The cursor ends just past the closing quote, which is the end of each source here.
        EXPECT_EQ(l.p.s.cur, (int)strlen(k.src));
    }
}

/* Long bodies are scanned several bytes at a time: a byte that ends the
** plain run must be found wherever it stands in such a body. */
TEST(TeskLexer, LongBodiesStopAtEveryPosition)
{
    // 40 characters, so the largest start, 23, still leaves a full tail of 16 and no case gets
    // shorter text after the inserted byte.
    const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789 ~!#";
    for (size_t at = 0; at < 24; at++) {
        std::string head = plain.substr(0, at), tail = plain.substr(at, 16);
        struct Case {
            std::string insert, body;
            bool valid;
        };
        // With a quote inserted, the literal ends there and the tail is never read, so the body is
        // the head alone. Both the other quote and the escape let the scan go on into the tail.
        const Case cases[] = {
            {"\"", head, true},                /* the closing quote */
            {"\\n", head + "\n" + tail, true}, /* an escape */
            {"'", head + "'" + tail, true},    /* the other quote */
            {"\x01", "", false},
            {"\x1f", "", false},
            {"\x7f", "", false},
            {"\x80", "", false},
            {"\xff", "", false},
        };
        for (const Case &k : cases) {
            std::string src = "\"" + head + k.insert + tail + "\"";
            std::string err;
            Lexer l(src);
            Token t = next_token(&l.p);
            if (!k.valid) {
                EXPECT_EQ(t.type, TOKEN_ERROR) << at;
                EXPECT_STREQ(l.err, "Error (line 1): Invalid byte in string literal") << at;
                // The cursor rests on the bad byte itself: one for the opening quote plus the
                // plain bytes before it. With at = 5 that is 6.
                EXPECT_EQ(l.p.s.cur, (int)(1 + at)) << at;
                continue;
            }
            ASSERT_EQ(t.type, TOKEN_VALUE_STR) << at << " " << src;
            EXPECT_EQ(std::string(t.sval.ptr, t.sval.len), k.body) << at << " " << src;
        }
    }
}

TEST(TeskLexer, IntegerAndFloatValues)
{
    Lexer l("18446744073709551615 007 3.25 0.1");
    // The largest value 64 bits can hold, so the last one before the overflow error.
    EXPECT_EQ(next_token(&l.p).uval, 18446744073709551615ull);
    EXPECT_EQ(next_token(&l.p).uval, 7u);
    EXPECT_EQ(next_token(&l.p).dval, 3.25);
    Token f = next_token(&l.p);
    EXPECT_EQ(f.type, TOKEN_VALUE_FLOAT);
    // 0.1 has no exact binary form, so the last bits may depend on how the digits are summed. 3.25
    // is exact and can be compared directly.
    EXPECT_NEAR(f.dval, 0.1, 1e-15);
}

TEST(TeskLexer, ErrorMessages)
{
    struct Case {
        const char *src, *message;
    };
    // The line number is one more than the count of line feeds before the error. In the third-line
    // case the string starts after two of them, and the line feed inside it is the bad byte
    // itself, so it doesn't count. The first source is one above the largest 64-bit value.
    const Case cases[] = {
        {"18446744073709551616", "Error (line 1): Integer literal overflow"},
        {"99999999999999999999", "Error (line 1): Integer literal overflow"},
        {"\n\"abc", "Error (line 2): String literal wasn't closed"},
        {"\"a\tb\"", "Error (line 1): Invalid byte in string literal"},
        {"x\n\n\"a\nb\"", "Error (line 3): Invalid byte in string literal"},
        {"\"caf\xc3\xa9\"", "Error (line 1): Invalid byte in string literal"},
        {"\"\x7f\"", "Error (line 1): Invalid byte in string literal"},
        {"\"a\\", "Error (line 1): Missing special character after escape character \\"},
        {"\"\\q\"", "Error (line 1): Invalid character after escape character \\"},
        {"\"\\x4\"", "Error (line 1): Missing two hexadecimal digits after escape \\x"},
        {"\"\\xg0\"", "Error (line 1): Missing two hexadecimal digits after escape \\x"},
        {"\"\\x", "Error (line 1): Missing two hexadecimal digits after escape \\x"},
        {"\n\n  !", "Error (line 3): Invalid character '!'"},
        {"a\n\n\n#", "Error (line 4): Invalid character '#'"},
    };
    for (const Case &k : cases) {
        std::string err;
        std::string tokens = lex_all(k.src, &err);
        // Valid tokens may come before the error, as in "id:a ERROR", so only the last five
        // characters are compared.
        EXPECT_EQ(tokens.substr(tokens.size() - 5), "ERROR") << k.src;
        EXPECT_EQ(err, k.message) << k.src;
    }
}

TEST(TeskLexer, InvalidCharacterStaysUnread)
{
    Lexer l("a ;");
    next_token(&l.p);
    EXPECT_EQ(next_token(&l.p).type, TOKEN_ERROR);
    // Index 2 is the ';', after the name and the space. Since it is not consumed, the next call
    // fails on it again.
    EXPECT_EQ(l.p.s.cur, 2);
    EXPECT_EQ(next_token(&l.p).type, TOKEN_ERROR);
}

TEST(TeskLexer, OnlyTheFirstMessageIsKept)
{
    Lexer l("!\n#");
    EXPECT_EQ(next_token(&l.p).type, TOKEN_ERROR);
    // Steps over the '!' by hand; without this the next call would stop at the same character and
    // never reach the '#'.
    l.p.s.cur++;
    EXPECT_EQ(next_token(&l.p).type, TOKEN_ERROR);
    EXPECT_STREQ(l.err, "Error (line 1): Invalid character '!'");
    int len = l.p.errlen;
    EXPECT_EQ(len, (int)strlen(l.err));
    parser_report(&l.p, "later %d", 1);
    EXPECT_STREQ(l.err, "Error (line 1): Invalid character '!'");
    // A report that comes after the first changes neither the text nor the stored length.
    EXPECT_EQ(l.p.errlen, len);
}

TEST(TeskLexer, NoMessageWantedStillGivesErrorTokens)
{
    Lexer l("\"abc", 0);
    strcpy(l.err, "untouched");
    EXPECT_EQ(next_token(&l.p).type, TOKEN_ERROR);
    // With errmax 0 the buffer isn't written at all, not even with a terminating NUL, and the
    // length stays 0.
    EXPECT_STREQ(l.err, "untouched");
    EXPECT_EQ(l.p.errlen, 0);
}

TEST(TeskLexer, ReportIsCutToTheBuffer)
{
    /* The prefix alone does not fit; the length still counts everything. */
    Lexer small("x", 8);
    parser_report(&small.p, "%s", "message");
    // Eight bytes hold seven characters and the NUL. errlen is still 23: 16 for the prefix and 7
    // for the message.
    EXPECT_STREQ(small.err, "Error (");
    EXPECT_EQ(small.p.errlen, (int)strlen("Error (line 1): message"));

    Lexer mid("x\n", 20);
    mid.p.s.cur = 2; /* a line feed right before the position counts */
    parser_report(&mid.p, "%s", "message");
    // Of 20 bytes, 19 are text: the prefix takes 16 and leaves room for three letters of the
    // message.
    EXPECT_STREQ(mid.err, "Error (line 2): mes");
}

TEST(TeskLexer, NewlineRule)
{
    struct Case {
        const char *src;
        TokType type;
    };
    // The newline token appears when a line feed stands in the white space before the next token.
    // In "  +\n" the operator comes first, so the line feed after it plays no part, and blanks
    // running to the end give TOKEN_END.
    const Case cases[] = {
        {"  \r\n+", TOKEN_NEWLINE},
        {"\t\n", TOKEN_NEWLINE},
        {"  +\n", TOKEN_OPER_ADD},
        {"", TOKEN_END},
        {"   ", TOKEN_END},
        {" <!-- c -->\n+", TOKEN_OPER_ADD}, /* a comment hides the line break */
    };
    for (const Case &k : cases) {
        Lexer l(k.src);
        EXPECT_EQ(next_token_or_newline(&l.p).type, k.type) << k.src;
    }
    Lexer l("  \n  x");
    next_token_or_newline(&l.p);
    // Reading stops right after the line feed at index 2; the blanks behind it are left for the
    // next call.
    EXPECT_EQ(l.p.s.cur, 3);
}

TEST(TeskLexer, TokenTexts)
{
    char buf[256];
    std::string long_name(300, 'n');
    Token id = {};
    id.type = TOKEN_IDENT;
    id.sval = String{long_name.data(), 300};
    String s = tok2str(id, buf, sizeof buf);
    // The 300-character name is cut to 255, since one byte of the buffer is kept back.
    EXPECT_EQ(std::string(s.ptr, s.len), std::string(255, 'n'));

    Token f = {};
    f.type = TOKEN_VALUE_FLOAT;
    f.dval = 2.5;
    s = tok2str(f, buf, sizeof buf);
    EXPECT_EQ(std::string(s.ptr, s.len), "2.500000");

    Token str = {};
    str.type = TOKEN_VALUE_STR;
    str.sval = S("hi");
    s = tok2str(str, buf, 4);
    // Four bytes leave room for three characters, so the closing quote is lost and the text is cut
    // rather than refused.
    EXPECT_EQ(std::string(s.ptr, s.len), "\"hi");

    struct Case {
        TokType type;
        const char *text;
    };
    // The last entry is cast from a number without a name of its own and checks the fallback text.
    const Case fixed[] = {
        {TOKEN_END, "EOF"},     {TOKEN_ERROR, "ERROR"},
        {TOKEN_OPER_ASS, "="},  {TOKEN_KWORD_INCLUDE, "include"},
        {TOKEN_NEWLINE, "\\n"}, {TOKEN_DOLLAR, "$"},
        {(TokType)39, "???"},
    };
    for (const Case &k : fixed) {
        Token t = {};
        t.type = k.type;
        s = tok2str(t, buf, sizeof buf);
        EXPECT_EQ(std::string(s.ptr, s.len), k.text);
    }
}

TEST(TeskLexer, ConsumeStr)
{
    Scanner s = {(char *)"abc", 3, 0};
    // An empty string never matches, a longer one than the text is refused, and "b" is not at the
    // cursor though it occurs later. None of the three moves the cursor.
    EXPECT_FALSE(consume_str(&s, S("")));
    EXPECT_FALSE(consume_str(&s, S("abcd")));
    EXPECT_FALSE(consume_str(&s, S("b")));
    EXPECT_EQ(s.cur, 0);
    EXPECT_TRUE(consume_str(&s, S("ab")));
    EXPECT_EQ(s.cur, 2);
}

TEST(TeskLexer, StringLiteralOutOfMemory)
{
    char buf[4];
    // Room for "abc" and its spare byte exactly; "abcd" needs five bytes.
    TESK_Arena a = {buf, 4, 0};
    char err[64];
    Parser p = {};
    std::string text = "\"abc\" \"abcd\"";
    p.s = Scanner{text.data(), (int)text.size(), 0};
    p.a = &a;
    p.errbuf = err;
    p.errmax = sizeof err;
    EXPECT_EQ(next_token(&p).type, TOKEN_VALUE_STR);
    EXPECT_EQ(a.cur, 4);
    // Emptied so that the second literal fails for its own size and not because the first one
    // still fills the arena.
    a.cur = 0;
    EXPECT_EQ(next_token(&p).type, TOKEN_ERROR);
    EXPECT_STREQ(err, "Error (line 1): Out of memory");
    // The failed literal leaves nothing taken from the arena.
    EXPECT_EQ(a.cur, 0);
}
