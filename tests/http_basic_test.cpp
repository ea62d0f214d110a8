/*
 * Checks the string view helpers, the byte dump and the character classes of the HTTP library.
 * Most tests walk a table of inputs and expected results in a loop, then add single checks for
 * cases the table leaves out. Two static helpers bridge from std::string to pointer-and-length
 * strings and from captured stdout back to std::string. The tests share no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/basic.h"
#include "src/basic_internal.h"

using namespace http_internal;

// Borrows the bytes of s without copying, so the result is valid only while s lives unchanged. A
// temporary passed straight in lasts to the end of the full expression.
static HTTP_String S(const std::string &s)
{
    return HTTP_String{s.data(), (int)s.size()};
}

TEST(HttpString, Comparisons)
{
    struct Case {
        std::string a, b;
        bool eq, eqcase;
    } cases[] = {
        {"abc", "abcd", false, false},
        {"abc", "abc", true, true},
        {"Content-Length", "content-length", false, true},
        {"abc", "abd", false, false},
        {"\xC3\xA9", "\xC3\x89", false, false}, /* case above 0x7F is compared exactly */
        {"a-b", "A-B", false, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(http_streq(S(c.a), S(c.b)), c.eq) << c.a << " vs " << c.b;
        EXPECT_EQ(http_streqcase(S(c.a), S(c.b)), c.eqcase) << c.a << " vs " << c.b;
    }
    char buf[1];
    // Length 0 alone must decide equality: a null pointer and a real one both count as the empty
    // string.
    EXPECT_TRUE(http_streq(HTTP_String{nullptr, 0}, HTTP_String{buf, 0}));
    EXPECT_TRUE(http_streqcase(HTTP_String{buf, 0}, HTTP_String{nullptr, 0}));
}

TEST(HttpString, Trim)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \tx y \t", "x y"}, {"\r\nabc", "\r\nabc"}, {"abc\r\n", "abc\r\n"},
        {"x", "x"},           {"  x", "x"},           {"x\t\t", "x"},
    };
    for (const Case &c : cases) {
        HTTP_String r = http_trim(S(c.in));
        EXPECT_EQ(std::string(r.ptr, (size_t)r.len), c.out) << "input: " << c.in;
    }
    for (std::string blank : {"", " ", " \t \t"}) {
        HTTP_String r = http_trim(S(blank));
        EXPECT_EQ(r.ptr, nullptr);
        EXPECT_EQ(r.len, 0);
    }
}

TEST(HttpString, Macros)
{
    HTTP_String s = HTTP_STR("Host");
    EXPECT_EQ(s.len, 4);
    int arr[7];
    EXPECT_EQ(HTTP_COUNT(arr), 7);
    char out[16];
    snprintf(out, sizeof out, "[%.*s]", HTTP_UNPACK(s));
    EXPECT_STREQ(out, "[Host]");
}

static std::string dump(const std::string &prefix, const std::string &src)
{
    testing::internal::CaptureStdout();
    print_bytes(S(prefix), S(src));
    // The C library buffers stdout, so bytes still held there when the capture ends would be
    // missing from the result.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(HttpString, PrintBytes)
{
    struct Case {
        std::string src, out;
    } cases[] = {
        {"", ""},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
         ">> GET / HTTP/1.1\\r\\n\n>> Host: a\\r\\n\n>> \\r\\n\n>> \n"},
        {"abc", ">> abc\n"},
        {std::string("a\0b\xC3\x7F\tc", 7), ">> a.b...c\n"},
        {"x\ny", ">> x\\n\n>> y\n"},
        {"\r", ">> \\r\n"},
    };
    // In the 7-byte row NUL, 0xC3, DEL and tab each become one dot, giving a.b...c. That row
    // passes its length because the embedded NUL would otherwise end the literal.
    for (const Case &c : cases) EXPECT_EQ(dump(">> ", c.src), c.out);
}

TEST(HttpString, CharacterClasses)
{
    struct Case {
        int (*cls)(char);
        const char *members;
    } cases[] = {
        {is_digit, "0123456789"},
        {is_alpha, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {is_hex_digit, "0123456789abcdefABCDEF"},
        {is_sub_delim, "!$&'()*+,;="},
        {is_unreserved, "abcxyzABCXYZ0189-._~"},
        {is_pchar, "azAZ09-._~!$&'()*+,;=:@"},
        {is_tchar, "azAZ09!#$%&'*+-.^_~"},
    };
    for (const Case &c : cases) {
        std::string members = c.members;
        for (int b = 0; b < 256; b++) {
            bool in = members.find((char)b) != std::string::npos && b != 0;
            /* members lists every byte of the small classes; for the letter
            ** classes it lists the ends of each range */
            if (c.cls == is_unreserved || c.cls == is_pchar || c.cls == is_tchar) {
                // Both classes can serve as a reference here, since earlier rows check them
                // against complete member lists.
                if (is_alpha((char)b) || is_digit((char)b)) in = true;
            }
            EXPECT_EQ(c.cls((char)b), in ? 1 : 0) << "byte " << b;
        }
    }
    EXPECT_EQ(is_tchar('|'), 0);
    EXPECT_EQ(is_tchar('`'), 0);
    EXPECT_EQ(is_pchar('%'), 0);
    EXPECT_EQ(is_vchar(' '), 1);
    EXPECT_EQ(is_vchar('\t'), 0);
    EXPECT_EQ(is_vchar(0x7F), 0);
    EXPECT_EQ(is_vchar('~'), 1);
    // Where char is signed these bytes are -128 to -1, so a check with only an upper bound would
    // let them through.
    for (int b = 0x80; b < 0x100; b++) EXPECT_FALSE(is_printable((char)b));
    EXPECT_EQ(to_lower('Q'), 'q');
    EXPECT_EQ(to_lower('['), '[');
    EXPECT_EQ(to_lower((char)0xC9), (char)0xC9);
}
