// Character classes, string comparisons and the bump arena.
#include <gtest/gtest.h>
#include <string.h>

#include "tesk/basic.h"

// Checks the low-level helpers by exact values: character predicates over a byte range and a
// boundary table, comparisons over pairs of counted strings, and the arena by building it directly
// from buffer, capacity and used offset. The arena tests look at cur as well as the returned
// pointer, because a wrong cur would harm the next allocation, not the current one. Calls within
// an arena test build on the cur left by the previous call, so their order matters except where
// cur is set by hand.
TEST(TeskCharClass, BytesOutsideAsciiBelongToNoClass)
{
    for (int b = 0x80; b <= 0xFF; b++) {
        // Where char is signed, 0x80 becomes -128 here, so a predicate that tests just an upper
        // bound would wrongly accept it.
        char c = (char)b;
        EXPECT_FALSE(is_space(c) || is_digit(c) || is_alpha(c) || is_printable(c) ||
                     is_hex_digit(c))
            << b;
        EXPECT_EQ(to_lower(c), c);
    }
}

TEST(TeskCharClass, AsciiTable)
{
    struct Case {
        char c;
        bool space, digit, alpha, print, hex;
    };
    // The rows sit on the edges of the ranges: '@' and '[' enclose the capitals, '`' and '{' the
    // small letters, and 'f' and 'g' part hex from plain letters. '\v' and '\f' are not spaces
    // here, unlike in C's isspace.
    const Case cases[] = {
        {' ', 1, 0, 0, 1, 0},  {'\t', 1, 0, 0, 0, 0},   {'\r', 1, 0, 0, 0, 0},
        {'\n', 1, 0, 0, 0, 0}, {'\v', 0, 0, 0, 0, 0},   {'\f', 0, 0, 0, 0, 0},
        {'0', 0, 1, 0, 1, 1},  {'9', 0, 1, 0, 1, 1},    {'a', 0, 0, 1, 1, 1},
        {'f', 0, 0, 1, 1, 1},  {'g', 0, 0, 1, 1, 0},    {'F', 0, 0, 1, 1, 1},
        {'G', 0, 0, 1, 1, 0},  {'z', 0, 0, 1, 1, 0},    {'Z', 0, 0, 1, 1, 0},
        {'_', 0, 0, 0, 1, 0},  {'~', 0, 0, 0, 1, 0},    {'\x7f', 0, 0, 0, 0, 0},
        {'\0', 0, 0, 0, 0, 0}, {'\x1f', 0, 0, 0, 0, 0}, {'@', 0, 0, 0, 1, 0},
        {'[', 0, 0, 0, 1, 0},  {'`', 0, 0, 0, 1, 0},    {'{', 0, 0, 0, 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE((int)k.c);
        EXPECT_EQ(is_space(k.c), k.space);
        EXPECT_EQ(is_digit(k.c), k.digit);
        EXPECT_EQ(is_alpha(k.c), k.alpha);
        EXPECT_EQ(is_printable(k.c), k.print);
        EXPECT_EQ(is_hex_digit(k.c), k.hex);
    }
    EXPECT_EQ(to_lower('A'), 'a');
    EXPECT_EQ(to_lower('Z'), 'z');
    EXPECT_EQ(to_lower('['), '[');
    EXPECT_EQ(to_lower('@'), '@');
    EXPECT_EQ(hex_digit_to_int('f'), 15);
    EXPECT_EQ(hex_digit_to_int('F'), 15);
    EXPECT_EQ(hex_digit_to_int('a'), 10);
    EXPECT_EQ(hex_digit_to_int('9'), 9);
    EXPECT_EQ(hex_digit_to_int('0'), 0);
}

TEST(TeskString, Comparisons)
{
    struct Case {
        String a, b;
        bool eq, eqcase;
    };
    // Two arrays with equal contents have different addresses, so their row passes through the
    // bytes and not through a pointer shortcut.
    char x[] = "div", y[] = "div";
    const Case cases[] = {
        {S("DIV"), S("div"), false, true},
        {S("div"), S("dive"), false, false},
        {S(""), S(""), true, true},
        {String{nullptr, 0}, S(""), true, true},
        {String{x, 3}, String{y, 3}, true, true},
        {S("a\0b"), S("a\0c"), false, false},
        {S("[x"), S("{x"), false, false}, /* '[' and '{' differ by 0x20 too */
        {S("abc"), S("abd"), false, false},
    };
    for (const Case &k : cases) {
        // Among the rows just the a side holds a null pointer; a row with a null b would need the
        // same guard.
        SCOPED_TRACE(std::string(k.a.ptr ? k.a.ptr : "", k.a.len) + " vs " +
                     std::string(k.b.ptr, k.b.len));
        EXPECT_EQ(streq(k.a, k.b), k.eq);
        EXPECT_EQ(streqcase(k.a, k.b), k.eqcase);
    }
}

/* A buffer whose start is a multiple of 8, so that offsets are addresses
** modulo 8. */
struct alignas(8) Buffer {
    char bytes[64];
};

TEST(TeskArena, AlignmentIsTakenFromTheAddress)
{
    Buffer buf;
    TESK_Arena a = {buf.bytes, 64, 3};
    // Offset 3 rounds up to 8, and 8 + 16 = 24, so the gap counts as used.
    EXPECT_EQ(alloc(&a, 16, 8), buf.bytes + 8);
    EXPECT_EQ(a.cur, 24);

    a.cur = 3;
    EXPECT_EQ(alloc(&a, 16, 1), buf.bytes + 3);
    EXPECT_EQ(a.cur, 19);

    /* An odd buffer start: the gap follows the address, not the offset. */
    TESK_Arena odd = {buf.bytes + 1, 63, 0};
    char *p = alloc(&odd, 4, 8);
    EXPECT_EQ(p, buf.bytes + 8);
    EXPECT_EQ(odd.cur, 11);
}

TEST(TeskArena, ExhaustionLeavesTheArenaUnchanged)
{
    Buffer buf;
    TESK_Arena a = {buf.bytes, 32, 20};
    EXPECT_EQ(alloc(&a, 12, 1), buf.bytes + 20);
    EXPECT_EQ(a.cur, 32);
    EXPECT_EQ(alloc(&a, 1, 1), nullptr);
    EXPECT_EQ(a.cur, 32);
    // A zero-size request succeeds even when the arena is full, and its pointer is one past the
    // end.
    EXPECT_EQ(alloc(&a, 0, 1), buf.bytes + 32);
    EXPECT_EQ(a.cur, 32);

    a.cur = 20;
    // Twelve bytes remain, but aligning 20 to 24 leaves eight: nine fail and eight fit.
    EXPECT_EQ(alloc(&a, 9, 8), nullptr);
    EXPECT_EQ(a.cur, 20);
    EXPECT_EQ(alloc(&a, 8, 8), buf.bytes + 24);
    EXPECT_EQ(a.cur, 32);

    /* A huge request must not wrap around the room check. */
    a.cur = 1;
    EXPECT_EQ(alloc(&a, 0x7fffffff, 8), nullptr);
    EXPECT_EQ(a.cur, 1);
}

TEST(TeskArena, GrowInPlace)
{
    Buffer buf;
    TESK_Arena a = {buf.bytes, 32, 0};
    alloc(&a, 4, 1);
    char *p = alloc(&a, 8, 1);
    ASSERT_EQ(p, buf.bytes + 4);
    memcpy(p, "abcdefgh", 8);

    // The size is the new total, counted from p: 4 + 28 = 32 just fits, while 29 would need 33.
    EXPECT_TRUE(grow_alloc(&a, p, 28));
    EXPECT_EQ(a.cur, 32);
    EXPECT_EQ(memcmp(p, "abcdefgh", 8), 0);
    EXPECT_FALSE(grow_alloc(&a, p, 29));
    EXPECT_EQ(a.cur, 32);
    // Shrinking gives bytes back: cur falls to 4 + 2 = 6, where the next allocation starts.
    EXPECT_TRUE(grow_alloc(&a, p, 2));
    EXPECT_EQ(a.cur, 6);
    EXPECT_EQ(alloc(&a, 1, 1), buf.bytes + 6);
}

TEST(TeskArena, CopyString)
{
    Buffer buf;
    TESK_Arena a = {buf.bytes, 8, 0};
    String c = copystr(S("hello"), &a);
    ASSERT_NE(c.ptr, nullptr);
    EXPECT_EQ(c.ptr, buf.bytes);
    EXPECT_TRUE(streq(c, S("hello")));
    EXPECT_EQ(a.cur, 5);

    // Three bytes are left for five, and nothing is copied in part.
    String full = copystr(S("world"), &a);
    EXPECT_EQ(full.ptr, nullptr);
    EXPECT_EQ(full.len, 0);
    EXPECT_EQ(a.cur, 5);

    String empty = copystr(String{nullptr, 0}, &a);
    EXPECT_EQ(empty.len, 0);
    EXPECT_EQ(a.cur, 5);
}
