/* The rule of the page to return to after logging in (text_next_path), on
** paths as they reach it after $param has decoded the query: the encoded
** forms of the attacks arrive decoded once ("%2F%2F" as "//"), or still
** encoded when they were encoded twice ("%252F" as "%2F"). */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forum/text.h"

/* The expected result of a path that may not be followed. */
static const std::string REFUSED = "(refused)";

TEST(NextPath, ResolvedPathsOfThisSiteOnly)
{
    struct Case {
        std::string path;
        std::string kept; /* what out holds, or REFUSED for -1 */
    } cases[] = {
        /* Plain paths, and the ";" the pages write for a query's "&". */
        {"/", "/"},
        {"/thread?id=7", "/thread?id=7"},
        {"/thread?id=7;page=2", "/thread?id=7&page=2"},
        {"/thread?id=7#reply-3", "/thread?id=7#reply-3"},
        {"/a:b@c/d.e~f_g-h", "/a:b@c/d.e~f_g-h"},
        {"/api", "/api"},
        {"/apis/x", "/apis/x"},
        {"/index?next=/api/logout", "/index?next=/api/logout"},       /* a query is no path */
        {"/" + std::string(1023, 'a'), "/" + std::string(1023, 'a')}, /* 1024 bytes */
        /* Dot segments, resolved as a browser resolves them. */
        {"/a/./b", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/..", "/a/"},
        {"/a/b/.", "/a/b/"},
        {"/..", "/"},
        {"/../index", "/index"},
        {"/a/..?x=1", "/?x=1"},
        {"/a/..#top", "/#top"},
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/c", "/a/..b/c"},
        {"/search?q=/x/../y", "/search?q=/x/../y"},
        /* Form routes, however written. */
        {"/api/logout", REFUSED},
        {"/api/", REFUSED},
        {"/./api/logout", REFUSED},
        {"/x/../api/logout", REFUSED},
        {"/x/y/../../api/post", REFUSED},
        {"/../api/logout", REFUSED},
        {"/.././api/logout?x", REFUSED},
        {"/api/./logout", REFUSED},
        /* Other hosts and schemes. */
        {"//evil.example", REFUSED},
        {"///evil.example", REFUSED},
        {"/x/..//evil.example", REFUSED},
        {"/.//evil.example", REFUSED},
        {"/\\evil.example", REFUSED}, /* "/%5Cevil.example" decoded */
        {"/\\/evil.example", REFUSED},
        {"https://evil.example/", REFUSED},
        {"http:evil.example", REFUSED},
        {"javascript:alert(1)", REFUSED},
        {"evil.example", REFUSED},
        {"", REFUSED},
        {"?next=/", REFUSED},
        /* Escapes that survive one decoding: a browser reads "%2e" in a
        ** path as a dot, and "%2F" names no page the forum serves. */
        {"/%2F%2Fevil.example", REFUSED},
        {"%2F%2Fevil.example", REFUSED},
        {"/%5Cevil.example", REFUSED},
        {"/x/%2E%2E/api/logout", REFUSED},
        {"/x/%2e%2e/api/logout", REFUSED},
        {"/%2e/api/logout", REFUSED},
        {"/x/.%2e/api/logout", REFUSED},
        {"/search?q=%2F%2F%2E%2E", "/search?q=%2F%2F%2E%2E"},
        /* Bytes: NUL, controls, blanks, quotes; UTF-8 only whole, valid and
        ** in the query. */
        {std::string("/a\0b", 4), REFUSED},
        {std::string("/index?x=\0", 10), REFUSED},
        {"/\t/evil.example", REFUSED},
        {"/a\nb", REFUSED},
        {"/a b", REFUSED},
        {"/a'b", REFUSED},
        {"/a\"onfocus=\"x", REFUSED},
        {"/a<b", REFUSED},
        {"/user?name=\xC3\x84rger", "/user?name=\xC3\x84rger"},
        {"/user/\xC3\x84rger", REFUSED},
        {"/user?name=\xC3", REFUSED},                /* cut short */
        {"/user?name=\x84rger", REFUSED},            /* a stray continuation byte */
        {"/user?name=\xC0\xAF", REFUSED},            /* overlong "/" */
        {"/user?name=\xE0\x80\xAE", REFUSED},        /* overlong "." */
        {"/x/\xC0\xAE\xC0\xAE/api/logout", REFUSED}, /* overlong dots in the path */
        {"/user?name=\xED\xA0\x80", REFUSED},        /* a surrogate */
        {"/user?name=\xF4\x90\x80\x80", REFUSED},    /* beyond U+10FFFF */
        {"/thread?id=1\xC2\x85", REFUSED},           /* U+0085, a C1 control */
        {"/" + std::string(1024, 'a'), REFUSED},     /* 1025 bytes */
    };
    for (const Case &c : cases) {
        /* Exactly the room the rule promises: a write past it is ASan's. */
        std::vector<char> out(c.path.size() + 1);
        int n = text_next_path(HTTP_String{c.path.data(), (int)c.path.size()}, out.data());
        std::string got = n < 0 ? REFUSED : std::string(out.data(), (size_t)n);
        EXPECT_EQ(got, c.kept) << c.path;
    }
}
