/*
** Path sanitizing and rewriting: the tables of accepted and refused
** request paths, the buffer bounds, and the route-table limit.
*/
#include <gtest/gtest.h>

#include <string>

#include "src/router.h"

namespace {

// Borrows the string's bytes without copying, so s must outlive the view. The length comes from
// size(), which lets a path with an embedded NUL through whole.
HTTP_String view(const std::string &s)
{
    return HTTP_String{s.data(), (int)s.size()};
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

/* The sanitized text, or "<invalid>" for -1. */
std::string sanitized(const std::string &path, int max = 4096)
{
    // Filled with a non-zero byte, so the NUL checked below must have been written by
    // sanitize_path.
    std::string buf((size_t)max, '\x7f');
    int n = sanitize_path(view(path), buf.data(), max);
    // The marker cannot be mistaken for a real result, since '<' is not allowed in a path
    // component.
    if (n < 0) return "<invalid>";
    EXPECT_EQ(buf[(size_t)n], '\0');
    return buf.substr(0, (size_t)n);
}

TEST(RouterPaths, SanitizeTable)
{
    struct Case {
        std::string in, out;
    };
    // One trailing slash is dropped, but any other empty component is refused. ".." removes the
    // component before it and fails when there is none, so "/a/.." gives "" while "/.." is
    // invalid. The limit of 32 applies to the components held at any moment, not to what is left
    // at the end.
    const Case cases[] = {
        {"/", ""},
        {"", "<invalid>"},
        {"/a/b", "a/b"},
        {"a/b", "a/b"},
        {"/a/b/", "a/b"},
        {"/a/b//", "<invalid>"},
        {"/a//b", "<invalid>"},
        {"//", "<invalid>"},
        {"/a/./b", "a/b"},
        {"/./a", "a"},
        {"/a/../b", "b"},
        {"/a/..", ""},
        {"/..", "<invalid>"},
        {"/../x", "<invalid>"},
        {"/a/../../x", "<invalid>"},
        {"/.hidden", ".hidden"},
        {"/...", "..."},
        {"/..a", "..a"},
        {"/a%2e%2e", "<invalid>"},
        {"/%2e%2e/x", "<invalid>"},
        {"/%2F%2Fevil", "<invalid>"},
        {"/a%5Cb", "<invalid>"},
        {"/a%00", "<invalid>"},
        {"/a b", "<invalid>"},
        {"/~x", "<invalid>"},
        {"/a:b", "<invalid>"},
        {"/a\\b", "<invalid>"},
        {std::string("/a\0b", 4), "<invalid>"},
        {"/caf\xc3\xa9", "<invalid>"},
        {"/Az09-_.x/y", "Az09-_.x/y"},
        {repeat("/a", 32), repeat("a/", 31) + "a"},
        {repeat("/a", 33), "<invalid>"},
        {repeat("/a", 33) + "/..", "<invalid>"}, /* the 33rd is stored first */
        {repeat("/a", 40) + repeat("/..", 39), "<invalid>"},
        {"/" + std::string(4094, 'x'), std::string(4094, 'x')},
        {"/" + std::string(4095, 'x'), "<invalid>"}, /* no room for the NUL */
    };
    for (const Case &c : cases) EXPECT_EQ(sanitized(c.in), c.out) << "path '" << c.in << "'";
}

TEST(RouterPaths, SerializeStaysInsideTheBuffer)
{
    HTTP_String comps[] = {HTTP_STR("ab"), HTTP_STR("c")};
    char buf[8];
    // The '#' marks bytes that have not been written, for the checks on buf[0] and buf[5].
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(serialize_parsed_path(comps, 2, buf, 5), -1);
    EXPECT_EQ(buf[0], '#') << "nothing written on failure";
    // The size needed counts one separator per component plus the NUL: 2 + 1 + 1 + 1 + 1 = 6 for
    // "ab" and "c", although "ab/c" and its NUL fill only 5 bytes. By the same count "/abc/def"
    // needs 9.
    EXPECT_EQ(serialize_parsed_path(comps, 2, buf, 6), 4);
    EXPECT_STREQ(buf, "ab/c");
    EXPECT_EQ(buf[5], '#');
    // With no components only the NUL is written, so a size of 1 is enough and 0 fails.
    EXPECT_EQ(serialize_parsed_path(comps, 0, buf, 1), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(serialize_parsed_path(comps, 0, buf, 0), -1);
    EXPECT_EQ(sanitized("/abc/def", 8), "<invalid>");
    EXPECT_EQ(sanitized("/abc/def", 9), "abc/def");
}

TEST(RouterPaths, SwapParentsTable)
{
    struct Case {
        std::string from, to, path;
        int ret;
        std::string out;
    };
    // A positive return is the length of the new path, 0 means the path is not below from, and -1
    // means one of the three inputs or the result was refused. Dots are resolved before the prefix
    // is compared, so "/static/../x" counts as "/x" and gives 0. Whole components are compared,
    // which keeps "/staticx/a" out of "/static". In the last row 30 + 2 = 32 components just fit,
    // with a length of 60 + 3 = 63.
    const Case cases[] = {
        {"/static", "public", "/static/css/site.css", 19, "public/css/site.css"},
        {"/static", "public", "/static", 6, "public"},
        {"/static", "public", "/static/", 6, "public"},
        {"/static", "public", "/static/a/../b.txt", 12, "public/b.txt"},
        {"/static", "public", "/static/x/", 8, "public/x"},
        {"/static", "/var/www", "/static/a", 9, "var/www/a"},
        {"/", "public", "/x", 8, "public/x"},
        {"/a/b", "c", "/a/b/d", 3, "c/d"},
        {"/static", "public", "/other", 0, ""},
        {"/static", "public", "/stat", 0, ""},
        {"/static", "public", "/staticx/a", 0, ""},
        {"/static", "public", "/static/../x", 0, ""},
        {"/a/b", "c", "/a", 0, ""},
        {"/static", "public", "/static//x", -1, ""},
        {"/static", "public", "/../x", -1, ""},
        {"/static", "public", "/static/a~b", -1, ""},
        {"/static", "..", "/static/x", -1, ""},
        {"/st//atic", "public", "/static/x", -1, ""},
        {"/static", repeat("/d", 30), "/static/a/b/c", -1, ""}, /* 33 components */
        {"/static", repeat("/d", 30), "/static/a/b", 63, repeat("d/", 30) + "a/b"},
    };
    for (const Case &c : cases) {
        char mem[4096];
        int n = swap_parents(view(c.from), view(c.to), view(c.path), mem, sizeof(mem));
        EXPECT_EQ(n, c.ret) << c.from << " -> " << c.to << " : " << c.path;
        // For 0 and -1 the content of mem is not examined; it starts uninitialised.
        if (n > 0) {
            EXPECT_EQ(std::string(mem), c.out) << c.path;
        }
    }
}

TEST(RouterPaths, ComponentAlphabet)
{
    // Covers all 256 byte values; the negative half stands for bytes from 0x80 up, which must be
    // refused.
    for (int c = -128; c < 128; c++) {
        bool want = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
        EXPECT_EQ(valid_component_char((char)c), want) << c;
    }
}

void noop(HTTP_Request *, HTTP_ResponseBuilder, void *) {}

TEST(RouterPathsDeathTest, MoreThanThirtyTwoRoutesAbort)
{
    HTTP_Router *r = http_router_init();
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 32; i++) http_router_func(r, HTTP_METHOD_GET, HTTP_STR("x"), noop, nullptr);
    EXPECT_EQ(r->num_routes, 32);
    // Directory routes count against the same limit as function routes. The abort happens in a
    // child process, so the router here still holds 32 routes and is freed normally.
    EXPECT_DEATH(http_router_dir(r, HTTP_STR("/s"), HTTP_STR("p")), "");
    http_router_free(r);
}

}  // namespace
