/*
 * Runs the functions that read cookies, form and query fields and Accept headers over tables of
 * inputs, each with the result it must give. Text goes in as an HTTP_String that points into a
 * case's own strings, and values found come back as a std::string, so a mismatch prints both. The
 * header tests first build a request from a list of name and value pairs. The tables fix the edge
 * cases too: first match wins, malformed escapes, and output buffers that are exactly full or one
 * byte short.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forum/fields.h"
#include "src/parse.h"

// Copies nothing: the result points into s, so s must stay alive and unchanged while the result is
// in use. The case tables ensure this, as they outlive their loops.
static HTTP_String S(const std::string &s)
{
    return HTTP_String{s.data(), (int)s.size()};
}
static std::string str(HTTP_String s)
{
    // A null pointer becomes "", as std::string must not be built from null. A missing value and
    // an empty one therefore compare equal, and both are written "" in the tables.
    return std::string(s.ptr ? s.ptr : "", (size_t)s.len);
}

// A vector of pairs, not a map, because the cases need repeated header names and a fixed order.
typedef std::vector<std::pair<std::string, std::string>> Headers;

/* A request that carries the headers (names and values point into them). */
static HTTP_Request with_headers(const Headers &headers)
{
    // The braces zero the request, so num_headers starts at 0 and can serve as the index of the
    // next free header. A case may not list more headers than the request has room for.
    HTTP_Request req{};
    for (const auto &h : headers) {
        req.headers[req.num_headers].name = S(h.first);
        req.headers[req.num_headers].value = S(h.second);
        req.num_headers++;
    }
    return req;
}

TEST(Cookies, FirstMatchingCookieAcrossHeaders)
{
    // Header names match in any letter case, but a cookie's name and value are taken as they
    // stand: "sess_id =42" does not match because of the blank, "42 " keeps its blank and "\"7\""
    // its quotes.
    struct Case {
        Headers headers;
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
        HTTP_Request req = with_headers(c.headers);
        // The message reads the first header, so each case here needs at least one.
        EXPECT_EQ(str(http_getcookie(&req, HTTP_STR("sess_id"))), c.want) << c.headers[0].second;
    }
}

TEST(FormFields, RawValuesByName)
{
    // Values come back still encoded ("J%C3%A9+D"), so decoding is a separate step. A name without
    // '=' gives "" and, unlike in a cookie header, does not stop the search: "username&password=x"
    // still yields "x".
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
    // len counts decoded bytes: "J%C3%A9r%c3%b4me" is four letters and two characters of two bytes
    // each, so 8. A malformed escape anywhere fails the whole input with -1.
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
        // After a failure n is -1, which as a size_t would be a huge length, so the text is
        // compared only on success.
        if (n >= 0) {
            EXPECT_EQ(std::string(buf, (size_t)n), c.out) << c.in;
        }
    }
    char small[2];
    // Three bytes do not fit in two: the result is -1, not a shortened "ab".
    EXPECT_EQ(form_decode(HTTP_STR("abc"), small, 2), -1);
}

/* A query's field is read as a browser reads it: escapes decoded, and a
** '%' that starts none (as an address bar sends one typed) kept. */
TEST(FormFields, QueryFieldsKeepAPercentAsTyped)
{
    // In "%%41" the first '%' has no two hex digits after it and stays, then "%41" becomes 'A',
    // giving "%A"; form_decode refuses the same input.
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
    // Two bytes fill the buffer exactly, so no room is needed for a closing NUL; a third byte
    // gives -1.
    EXPECT_EQ(fields_query_decode(HTTP_STR("a%"), small, 2), 2);
    EXPECT_EQ(fields_query_decode(HTTP_STR("ab%"), small, 2), -1);
}

/* A browser asks for a page by naming text/html with a weight above 0;
** its fetch() (any type) and API clients (no Accept) do not. */
TEST(Accept, NamesHtmlWithAWeightAboveZero)
{
    // In the case with an escaped quote, the string runs on past the comma, so the last q=0 still
    // belongs to text/html and the answer is false. Were the string to end at that quote, the
    // comma would cut the weight off.
    struct Case {
        std::string accept;
        bool html;
    } cases[] = {
        /* Chromium's and Firefox's navigations, and the fetch() default. */
        {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
         true},
        {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
        {"*/*", false},
        {"", false},
        /* Type and subtype in any letter case, parameters, blanks. */
        {"text/html", true},
        {"TEXT/HTML", true},
        {"Text/Html;Level=1", true},
        {" \ttext/html\t ", true},
        {"text/html ; charset=utf-8", true},
        {"text/htmlx", false},
        {"text/html5", false},
        {"xtext/html", false},
        {"text / html", false},
        {"text/*", false},
        {"*/html", false},
        {"application/xhtml+xml", false},
        {"application/json, text/plain;q=0.5", false},
        /* The weight: the first q, any case, blanks around it. */
        {"text/html;q=1", true},
        {"text/html;q=0.5", true},
        {"text/html;q=0.001", true},
        {"text/html;q=1.", true},
        {"text/html;q=1.000", true},
        {"text/html;q=0", false},
        {"text/html;q=0.000", false},
        {"text/html;Q=0", false},
        {"text/html ; q = 0", false},
        {"text/html;q=0;q=1", false},
        {"text/html;level=1;q=0", false},
        {"text/html;q=0.5;level=1", true},
        /* A weight that is no qvalue counts as none. */
        {"text/html;q=", false},
        {"text/html;q=high", false},
        {"text/html;q=1.5", false},
        {"text/html;q=1.001", false},
        {"text/html;q=0.0001", false},
        {"text/html;q=-1", false},
        {"text/html;q=00.5", false},
        {"text/html;q=.5", false},
        /* Ranges: commas split them, but not inside a quoted string. */
        {"image/png, text/html;q=0.1", true},
        {"text/html;q=0, text/html;level=2", true},
        {" , ,text/html,", true},
        {"application/json;note=\"a, text/html\"", false},
        {"text/html;note=\"x;q=0\"", true},
        {"text/html;note=\"a\\\", q=0\";q=0", false},
        {"application/json;note=\"unclosed, text/html", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fields_accept_names_html(S(c.accept)), c.html) << c.accept;
}

TEST(Accept, AnyAcceptHeaderOfTheRequest)
{
    struct Case {
        Headers headers;
        bool html;
    } cases[] = {
        {{}, false},
        {{{"Accept", "text/html"}}, true},
        {{{"accept", "text/html"}}, true},
        {{{"ACCEPT", "text/html;q=0.2"}}, true},
        {{{"Accept", "*/*"}, {"Accept", "text/html"}}, true},
        {{{"Accept", "text/html;q=0"}, {"Accept", "*/*"}}, false},
        {{{"Accept-Language", "text/html"}, {"Content-Type", "text/html"}}, false},
    };
    for (const Case &c : cases) {
        HTTP_Request req = with_headers(c.headers);
        // The first case has no headers, so the message must not index the list unchecked.
        EXPECT_EQ(fields_accepts_html(&req), c.html)
            << (c.headers.empty() ? "no Accept" : c.headers[0].second);
    }
}

/* The fields no page shows again. */
TEST(FormFields, SecretsArePasswordsAndTokens)
{
    // The match is on the start of the name, in any letter case: "password1" and "tokens" count,
    // while "newpassword" and the shorter "passwor" do not.
    struct Case {
        std::string name;
        bool secret;
    } cases[] = {
        {"password", true},  {"password1", true},    {"password2", true}, {"Password", true},
        {"PASSWORD2", true}, {"token", true},        {"Token", true},     {"tokens", true},
        {"username", false}, {"email", false},       {"next", false},     {"passwor", false},
        {"pass", false},     {"newpassword", false}, {"content", false},  {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(fields_secret(S(c.name)), c.secret) << c.name;
}
