// Addresses, URLs and request targets: each table row is one input with the
// result and every field that must come out of it.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "src/parse.h"

using http_internal::Scanner;

namespace {

// nullptr means "must be the empty view with a null pointer".
void expect_view(HTTP_String got, const char *want, const char *what)
{
    // A null expectation demands ptr == nullptr as well as len == 0, so an empty view that points
    // into the input does not pass. The return also keeps the null want away from std::string
    // below, which cannot be built from a null pointer.
    if (!want) {
        EXPECT_EQ(got.ptr, nullptr) << what;
        EXPECT_EQ(got.len, 0) << what;
        return;
    }
    // Compares by length, since a view need not end in a NUL. A null got.ptr is swapped for "" so
    // that a field the parser left out shows up as a failed comparison instead of a crash.
    EXPECT_EQ(std::string(got.ptr ? got.ptr : "", (size_t)got.len), std::string(want)) << what;
}

// Walks the bytes in ascending address order, so the text shows how an address lies in memory
// whatever the byte order of the host. The byte 0xc0 gives b >> 4 = 12 and b & 15 = 0, hence "c0".
std::string hex_bytes(const void *p, int n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; i++) {
        // Read as unsigned char because a plain char may be signed: 0xc0 would then be negative
        // and b >> 4 would index in front of digits.
        unsigned char b = ((const unsigned char *)p)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// result is the number of bytes consumed, or -1 on failure. bytes is null in the failing rows,
// which skips the comparison of the address.
struct IPv4Case {
    const char *input;
    int result;
    const char *bytes;  // memory order, hex
};

TEST(ParseIPv4, Table)
{
    const IPv4Case cases[] = {
        {"192.168.0.1", 11, "c0a80001"},
        {"1.2.3.4.5", 7, "01020304"},
        {"001.02.3.4", 10, "01020304"},
        {"0000.0.0.0", 10, "00000000"},
        {"255.255.255.255", 15, "ffffffff"},
        {"10.0.0.1:80", 8, "0a000001"},
        {"1.2.3", -1, nullptr},
        {"1.2.3.256", -1, nullptr},
        {"256.1.1.1", -1, nullptr},
        {"1.2.3.", -1, nullptr},
        {"1..2.3", -1, nullptr},
        {".1.2.3.4", -1, nullptr},
        {"1.2.3.4444", -1, nullptr},
        {"", -1, nullptr},
        {"a.b.c.d", -1, nullptr},
    };
    for (const IPv4Case &c : cases) {
        SCOPED_TRACE(c.input);
        std::string buf = c.input;
        // Starts from a value that no row expects, so a parser that reports success without
        // storing the address is caught, even for "0000.0.0.0".
        HTTP_IPv4 addr = {0xdeadbeef};
        int r = http_parse_ipv4(buf.data(), (int)buf.size(), &addr);
        EXPECT_EQ(r, c.result);
        if (c.bytes) {
            EXPECT_EQ(hex_bytes(&addr.data, 4), c.bytes);
        }
    }
}

// The parser must not look past len even when the bytes beyond would make
// the address longer.
TEST(ParseIPv4, StopsAtLength)
{
    char buf[] = "1.2.3.45";
    HTTP_IPv4 addr;
    EXPECT_EQ(http_parse_ipv4(buf, 7, &addr), 7);
    EXPECT_EQ(hex_bytes(&addr.data, 4), "01020304");
    EXPECT_EQ(http_parse_ipv4(buf, 6, &addr), -1);
}

struct IPv6Case {
    const char *input;
    int result;
    const char *bytes;  // sixteen bytes in memory order, hex
};

TEST(ParseIPv6, Table)
{
    const IPv6Case cases[] = {
        {"::", 2, "00000000000000000000000000000000"},
        {"::1", 3, "00000000000000000000000000000001"},
        {"1:2:3:4:5:6:7:8", 15, "00010002000300040005000600070008"},
        {"1:2:3:4:5:6:7:8:9", 15, "00010002000300040005000600070008"},
        {"1::2:3:4:5:6:7:8", 16, "00010002000300040005000600070008"},
        {"fe80::1%eth0", 7, "fe800000000000000000000000000001"},
        {"ABCD:ef01::", 11, "abcdef01000000000000000000000000"},
        {"2001:db8::ff00:42:8329", 22, "20010db8000000000000ff0000428329"},
        {"1:2:3:4:5:6:7::", 15, "00010002000300040005000600070000"},
        {"::ffff:1.2.3.4", 8, "000000000000000000000000ffff0001"},
        {"1:2:3", -1, nullptr},
        {"12345::", -1, nullptr},
        {":1", -1, nullptr},
        {"1:", -1, nullptr},
        {"", -1, nullptr},
        {"g::", -1, nullptr},
    };
    for (const IPv6Case &c : cases) {
        SCOPED_TRACE(c.input);
        std::string buf = c.input;
        HTTP_IPv6 addr;
        // A nonzero fill proves that the parser writes the zero groups itself; with a cleared
        // record "::" would pass even if nothing were stored.
        memset(&addr, 0xAA, sizeof addr);
        int r = http_parse_ipv6(buf.data(), (int)buf.size(), &addr);
        EXPECT_EQ(r, c.result);
        if (c.bytes) {
            EXPECT_EQ(hex_bytes(addr.data, 16), c.bytes);
        }
    }
}

// A null string means the part must come out as a null view. In rows with result -1 the remaining
// fields are placeholders and are not compared.
struct URLCase {
    const char *input;
    int result;  // -1, or the number of bytes consumed
    const char *scheme;
    const char *userinfo;
    HTTP_HostMode mode;
    // For an IPv6 host this is the text between the brackets, "::1" for "[::1]".
    const char *host;
    int port;
    const char *path;
    // The view keeps its leading '?', and the fragment below keeps its '#'.
    const char *query;
    const char *fragment;
};

TEST(ParseURL, Table)
{
    const URLCase cases[] = {
        {"http://u:p@[::1]:8080/a?b#c", 27, "http", "u:p", HTTP_HOST_MODE_IPV6, "::1", 8080, "/a",
         "?b", "#c"},
        {"http://example.org:8080/a?b", 27, "http", nullptr, HTTP_HOST_MODE_NAME, "example.org",
         8080, "/a", "?b", nullptr},
        {"http://h:/x", 11, "http", nullptr, HTTP_HOST_MODE_NAME, "h", 0, "/x", nullptr, nullptr},
        {"http://h:00080", 14, "http", nullptr, HTTP_HOST_MODE_NAME, "h", 80, nullptr, nullptr,
         nullptr},
        {"http://h:65535", 14, "http", nullptr, HTTP_HOST_MODE_NAME, "h", 65535, nullptr, nullptr,
         nullptr},
        {"http://10.0.0.1/", 16, "http", nullptr, HTTP_HOST_MODE_IPV4, "10.0.0.1", 0, "/", nullptr,
         nullptr},
        {"http://1.2.3.4x/", 14, "http", nullptr, HTTP_HOST_MODE_IPV4, "1.2.3.4", 0, nullptr,
         nullptr, nullptr},
        {"http://256.1.1.1/", 17, "http", nullptr, HTTP_HOST_MODE_NAME, "256.1.1.1", 0, "/",
         nullptr, nullptr},
        {"http://1.2.3/", 13, "http", nullptr, HTTP_HOST_MODE_NAME, "1.2.3", 0, "/", nullptr,
         nullptr},
        {"http://h//a/?q/?#f/?", 20, "http", nullptr, HTTP_HOST_MODE_NAME, "h", 0, "//a/", "?q/?",
         "#f/?"},
        {"mailto:a@b.c", 12, "mailto", nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "a@b.c", nullptr,
         nullptr},
        {"s:/", 3, "s", nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/", nullptr, nullptr},
        {"s:/a//b", 7, "s", nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/a//b", nullptr, nullptr},
        {"a+b-c.d:", 8, "a+b-c.d", nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr,
         nullptr},
        {"http://h/a%20b", 10, "http", nullptr, HTTP_HOST_MODE_NAME, "h", 0, "/a", nullptr,
         nullptr},
        {"http://h/?a%41", 14, "http", nullptr, HTTP_HOST_MODE_NAME, "h", 0, "/", "?a%41", nullptr},
        {"http://h/s?q=%C3%84rger+x%2f", 28, "http", nullptr, HTTP_HOST_MODE_NAME, "h", 0, "/s",
         "?q=%C3%84rger+x%2f", nullptr},
        {"http://h/?a%4", 11, "http", nullptr, HTTP_HOST_MODE_NAME, "h", 0, "/", "?a", nullptr},
        {"http://h/?a%zz", 11, "http", nullptr, HTTP_HOST_MODE_NAME, "h", 0, "/", "?a", nullptr},
        {"http://h/\xc3\xa9", 9, "http", nullptr, HTTP_HOST_MODE_NAME, "h", 0, "/", nullptr,
         nullptr},
        {"http://h:65536/", -1, nullptr, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr,
         nullptr},
        {"http://h:99999999999/", -1, nullptr, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr,
         nullptr, nullptr},
        {"http:///x", -1, nullptr, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr,
         nullptr},
        {"http://[::1/", -1, nullptr, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr,
         nullptr},
        {"http://[1:2]/", -1, nullptr, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr,
         nullptr},
        {"1http://h/", -1, nullptr, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr,
         nullptr},
        {"http", -1, nullptr, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr, nullptr},
        {"/just/a/path", -1, nullptr, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr,
         nullptr},
        {"", -1, nullptr, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr, nullptr},
    };
    for (const URLCase &c : cases) {
        SCOPED_TRACE(c.input);
        std::string buf = c.input;
        HTTP_URL url;
        memset(&url, 0x5A, sizeof url);
        // Snapshot of the filled record, against which the failing rows are compared below.
        HTTP_URL before = url;
        int r = http_parse_url(buf.data(), (int)buf.size(), &url);
        // Has to be fatal: if the parse failed where success was expected, url would still hold
        // the fill pattern, and expect_view would follow its pointers.
        ASSERT_EQ(r, c.result);
        if (r < 0) {
            // A failed parse leaves the record untouched.
            EXPECT_EQ(memcmp(&url, &before, sizeof url), 0);
            continue;
        }
        expect_view(url.scheme, c.scheme, "scheme");
        expect_view(url.authority.userinfo, c.userinfo, "userinfo");
        EXPECT_EQ(url.authority.host.mode, c.mode);
        expect_view(url.authority.host.text, c.host, "host");
        // Checked in name mode only, since the two address modes deliver the host as decoded
        // bytes. The table covers just their text; HostAddressesAreDecoded covers the bytes.
        if (c.mode == HTTP_HOST_MODE_NAME) expect_view(url.authority.host.name, c.host, "name");
        EXPECT_EQ(url.authority.port, c.port);
        expect_view(url.path, c.path, "path");
        expect_view(url.query, c.query, "query");
        expect_view(url.fragment, c.fragment, "fragment");
    }
}

TEST(ParseURL, HostAddressesAreDecoded)
{
    char v6[] = "http://[2001:db8::1]:443/";
    HTTP_URL url;
    // Equality with strlen shows that the whole URL was consumed, including the closing bracket,
    // the port and the final slash.
    ASSERT_EQ(http_parse_url(v6, (int)strlen(v6), &url), (int)strlen(v6));
    EXPECT_EQ(hex_bytes(url.authority.host.ipv6.data, 16), "20010db8000000000000000000000001");
    EXPECT_EQ(url.authority.port, 443);

    char v4[] = "http://127.0.0.1:8080";
    // Parses into the same record again, so the IPv4 host and port must replace what the first URL
    // left there.
    ASSERT_EQ(http_parse_url(v4, (int)strlen(v4), &url), (int)strlen(v4));
    EXPECT_EQ(hex_bytes(&url.authority.host.ipv4.data, 4), "7f000001");
    EXPECT_EQ(url.authority.port, 8080);
}

// Unlike in URLCase, result is no byte count: it is 1 when the target carries a scheme, 0 for the
// other accepted forms and -1 on failure. How far the parse got is read from the cursor.
struct TargetCase {
    const char *target;
    int result;
    int consumed;  // cursor after a successful parse
    const char *scheme;
    HTTP_HostMode mode;
    const char *host;
    int port;
    const char *path;
    const char *query;
};

TEST(ParseRequestTarget, Table)
{
    const TargetCase cases[] = {
        {"*", 0, 1, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr},
        {"/", 0, 1, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/", nullptr},
        {"/a/b?x=1&y", 0, 10, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/a/b", "?x=1&y"},
        {"/a#frag", 0, 2, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/a", nullptr},
        {"/a%20b", 0, 2, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/a", nullptr},
        {"http://h:80/p?q#f", 1, 15, "http", HTTP_HOST_MODE_NAME, "h", 80, "/p", "?q"},
        {"example.com:443", 1, 15, "example.com", HTTP_HOST_MODE_VOID, nullptr, 0, "443", nullptr},
        {"127.0.0.1:8080", 0, 14, nullptr, HTTP_HOST_MODE_IPV4, "127.0.0.1", 8080, nullptr,
         nullptr},
        {"[::1]:443", 0, 9, nullptr, HTTP_HOST_MODE_IPV6, "::1", 443, nullptr, nullptr},
        {"1.2.3.4:", 0, 8, nullptr, HTTP_HOST_MODE_IPV4, "1.2.3.4", 0, nullptr, nullptr},
        {"127.0.0.1:65536", -1, 0, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr},
        {"", -1, 0, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr},
        {"%2F", -1, 0, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, nullptr, nullptr},
        /* Escapes stay encoded in the query, and so does a '%' without two
        ** hex digits after it, as a browser sends one typed; a URL to send
        ** (http_parse_url) takes only whole escapes. */
        {"/s?q=%C3%84rger+%22x%22", 0, 23, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/s",
         "?q=%C3%84rger+%22x%22"},
        {"/a?%2F%2F%5C%2E%2E%00", 0, 21, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/a",
         "?%2F%2F%5C%2E%2E%00"},
        {"/s?%", 0, 4, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/s", "?%"},
        {"/s?q=%4", 0, 7, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/s", "?q=%4"},
        {"/s?q=%g1", 0, 8, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/s", "?q=%g1"},
        {"/s?q=%%41", 0, 9, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/s", "?q=%%41"},
        {"/s?q=100% x", 0, 9, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/s", "?q=100%"},
        {"http://h/?q=%zz", 1, 15, "http", HTTP_HOST_MODE_NAME, "h", 0, "/", "?q=%zz"},
        {"/s?q=\xc3\x84", 0, 5, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/s", "?q="},
        /* The path takes none: the request parser then fails on the '%'. */
        {"/%2F%2Fevil.example", 0, 1, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/", nullptr},
        {"/a%5Cb", 0, 2, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/a", nullptr},
        {"/%2E%2E/etc", 0, 1, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/", nullptr},
        {"/a%00", 0, 2, nullptr, HTTP_HOST_MODE_VOID, nullptr, 0, "/a", nullptr},
        {"http://h/%2E%2E?x", 1, 9, "http", HTTP_HOST_MODE_NAME, "h", 0, "/", nullptr},
    };
    for (const TargetCase &c : cases) {
        SCOPED_TRACE(c.target);
        std::string buf = c.target;
        // A new scanner with its cursor at 0 for each row, because the parser advances the cursor.
        Scanner s = {buf.data(), (int)buf.size(), 0};
        HTTP_URL url;
        // With this fill, the fields that a target form does not have must be cleared by the
        // parser to pass as null views or zero.
        memset(&url, 0x5A, sizeof url);
        int r = parse_request_target(&s, &url);
        ASSERT_EQ(r, c.result);
        // After a failure neither the cursor nor the record is checked, so the table promises
        // nothing about them.
        if (r < 0) continue;
        EXPECT_EQ(s.cur, c.consumed);
        expect_view(url.scheme, c.scheme, "scheme");
        EXPECT_EQ(url.authority.host.mode, c.mode);
        expect_view(url.authority.host.text, c.host, "host");
        EXPECT_EQ(url.authority.port, c.port);
        expect_view(url.path, c.path, "path");
        expect_view(url.query, c.query, "query");
        // A request target never yields a fragment, so the expectation is fixed here and
        // TargetCase has no field for it.
        expect_view(url.fragment, nullptr, "fragment");
    }
}

// Stricter than the "*" row of the table, which looks at single fields: here every byte of the
// record must be zero. This also ties HTTP_HOST_MODE_VOID to the value 0, as that row expects this
// mode.
TEST(ParseRequestTarget, AsteriskLeavesAllZeroURL)
{
    char buf[] = "*";
    Scanner s = {buf, 1, 0};
    HTTP_URL url;
    memset(&url, 0x5A, sizeof url);
    ASSERT_EQ(parse_request_target(&s, &url), 0);
    HTTP_URL zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&url, &zero, sizeof url), 0);
}

TEST(ConsumeStr, MatchesExactlyOrLeavesCursor)
{
    char buf[] = "GET / HTTP/1.1";
    Scanner s = {buf, (int)strlen(buf), 0};
    // Matching is case-sensitive, and a mismatch must not move the cursor, so the caller can try
    // another token from the same place.
    EXPECT_FALSE(consume_str_(&s, HTTP_STR("get ")));
    EXPECT_EQ(s.cur, 0);
    EXPECT_TRUE(consume_str_(&s, HTTP_STR("GET ")));
    EXPECT_EQ(s.cur, 4);
    s.len = 6;  // the token runs past the end of the input
    // From cursor 4 only two bytes remain, while the token has six. The bytes in buf would match,
    // so it is the length alone that must reject it.
    EXPECT_FALSE(consume_str_(&s, HTTP_STR("/ HTTP")));
    EXPECT_EQ(s.cur, 4);
}

// The token has a valid pointer and zero length, so it is the empty length that must end the
// process. The empty pattern accepts whatever is printed on the way out.
TEST(ConsumeStrDeathTest, EmptyTokenIsAContractBreach)
{
    char buf[] = "x";
    Scanner s = {buf, 1, 0};
    EXPECT_DEATH(consume_str_(&s, HTTP_String{buf, 0}), "");
}

}  // namespace
