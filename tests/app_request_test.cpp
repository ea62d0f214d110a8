#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forum/fields.h"
#include "src/parse.h"

static HTTP_String S(const std::string &s)
{
    return HTTP_String{s.data(), (int)s.size()};
}
static std::string str(HTTP_String s)
{
    return std::string(s.ptr ? s.ptr : "", (size_t)s.len);
}

TEST(Cookies, FirstMatchingCookieAcrossHeaders)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string want;
    } cases[] = {
        {{{"Cookie", "a=1; sess_id=42"}}, "42"},
        {{{"Cookie", "sess_id =42"}}, ""},
        {{{"Cookie", "sess_id=42 ; a=1"}}, "42 "},
        {{{"cookie", "sess_id=\"7\""}}, "\"7\""},
        {{{"Cookie", "a=1"}, {"COOKIE", "sess_id=9"}}, "9"},
        {{{"Cookie", "sess_id=1"}, {"Cookie", "sess_id=2"}}, "1"},
        {{{"Set-Cookie", "sess_id=3"}}, ""},
        {{{"Cookie", "novalue; sess_id=5"}}, ""}, /* no '=' in the first: header ends */
        {{{"Cookie", "x=;sess_id=6"}}, "6"},
        {{{"Cookie", "sess_id="}}, ""},
        {{{"Cookie", ""}}, ""},
    };
    for (const Case &c : cases) {
        HTTP_Request req{};
        for (const auto &h : c.headers) {
            req.headers[req.num_headers].name = S(h.first);
            req.headers[req.num_headers].value = S(h.second);
            req.num_headers++;
        }
        EXPECT_EQ(str(http_getcookie(&req, HTTP_STR("sess_id"))), c.want) << c.headers[0].second;
    }
}

TEST(FormFields, RawValuesByName)
{
    struct Case {
        std::string body, field, want;
    } cases[] = {
        {"username=bob&password=x", "username", "bob"},
        {"username=bob&password=x", "password", "x"},
        {"?username=bob", "username", "bob"},
        {"username&password=x", "username", ""},
        {"username&password=x", "password", "x"},
        {"a=1&username=J%C3%A9+D", "username", "J%C3%A9+D"},
        {"username=a&username=b", "username", "a"},
        {"user=bob", "username", ""},
        {"username=", "username", ""},
        {"&&username=z&", "username", "z"},
        {"", "username", ""},
        {"?", "username", ""},
        {"x=1&", "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(str(http_getparam(S(c.body), S(c.field))), c.want) << c.body << " / " << c.field;
}

TEST(FormFields, PercentDecoding)
{
    struct Case {
        std::string in;
        int len;
        std::string out;
    } cases[] = {
        {"Jane+Doe", 8, "Jane Doe"},
        {"J%C3%A9r%c3%b4me", 8, "J\xC3\xA9r\xC3\xB4me"},
        {"100%25", 4, "100%"},
        {"a%2Bb", 3, "a+b"},
        {"%00", 1, std::string("\0", 1)},
        {"", 0, ""},
        {"%", -1, ""},
        {"%4", -1, ""},
        {"%G1", -1, ""},
        {"ab%2", -1, ""},
        {"%%41", -1, ""},
    };
    for (const Case &c : cases) {
        char buf[64];
        int n = form_decode(S(c.in), buf, sizeof buf);
        EXPECT_EQ(n, c.len) << c.in;
        if (n >= 0) {
            EXPECT_EQ(std::string(buf, (size_t)n), c.out) << c.in;
        }
    }
    char small[2];
    EXPECT_EQ(form_decode(HTTP_STR("abc"), small, 2), -1);
}

/* A query's field is read as a browser reads it: escapes decoded, and a
** '%' that starts none (as an address bar sends one typed) kept. */
TEST(FormFields, QueryFieldsKeepAPercentAsTyped)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"J%C3%A9r%c3%b4me+x", "J\xC3\xA9r\xC3\xB4me x"},
        {"100%", "100%"},
        {"100%25", "100%"},
        {"%", "%"},
        {"%4", "%4"},
        {"%G1", "%G1"},
        {"ab%2", "ab%2"},
        {"%%41", "%A"},
        {"a%2Bb+%+c", "a+b % c"},
        {"%C3%", "\xC3%"},
    };
    for (const Case &c : cases) {
        char buf[64];
        int n = fields_query_decode(S(c.in), buf, sizeof buf);
        ASSERT_GE(n, 0) << c.in;
        EXPECT_EQ(std::string(buf, (size_t)n), c.out) << c.in;
    }
    char small[2];
    EXPECT_EQ(fields_query_decode(HTTP_STR("a%"), small, 2), 2);
    EXPECT_EQ(fields_query_decode(HTTP_STR("ab%"), small, 2), -1);
}
