// The internal headers of both libraries in one translation unit. Each
// library has its own Scanner, and the HTTP library has character classes
// named like the template language's: they live apart (namespaces
// http_internal and tesk_internal, static inline classes on the template
// side), so they are distinct entities side by side here. Were two of
// them one name at file scope again, this file would stop compiling,
// instead of a program that holds both libraries quietly carrying two
// different records under one name. The cases drive each library's own
// scanner over the same bytes and hold the two sets of classes against
// each other over every byte.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <type_traits>

#include "src/basic.h"
#include "src/basic_internal.h"
#include "src/client.h"
#include "src/engine.h"
#include "src/parse.h"
#include "src/router.h"
#include "src/sec.h"
#include "src/server.h"
#include "src/socket.h"
#include "src/socket_pool.h"
#include "src/socket_raw.h"
#include "tesk/TESK.h"
#include "tesk/assemble.h"
#include "tesk/basic.h"
#include "tesk/compiler.h"
#include "tesk/eval.h"
#include "tesk/file.h"
#include "tesk/parse.h"
#include "tesk/value.h"

namespace {

static_assert(!std::is_same_v<http_internal::Scanner, tesk_internal::Scanner>,
              "each library keeps its own Scanner");

std::string text_of(HTTP_String s)
{
    return std::string(s.ptr ? s.ptr : "", s.ptr ? (size_t)s.len : 0);
}

TEST(LinkInternal, EachScannerDrivesItsOwnLibraryOverTheSameBytes)
{
    char text[] = "/a/b?x=1 if";
    const int target_len = 8; /* "/a/b?x=1" */

    http_internal::Scanner hs = {text, target_len, 0};
    HTTP_URL url;
    ASSERT_GE(parse_request_target(&hs, &url), 0);
    EXPECT_EQ(text_of(url.path), "/a/b");
    EXPECT_EQ(text_of(url.query), "?x=1");
    EXPECT_EQ(hs.cur, target_len);

    char arena_buf[256];
    TESK_Arena arena = {arena_buf, (int)sizeof arena_buf, 0};
    char err[64] = "";
    Parser p{};
    p.s = tesk_internal::Scanner{text, (int)strlen(text), target_len};
    p.a = &arena;
    p.errbuf = err;
    p.errmax = (int)sizeof err;
    p.include_tail = &p.include_head;
    EXPECT_EQ(next_token(&p).type, TOKEN_KWORD_IF) << err;
    EXPECT_EQ(p.s.cur, (int)strlen(text));
    EXPECT_EQ(next_token(&p).type, TOKEN_END);

    /* The two token matchers, each on its own cursor over the same text. */
    http_internal::Scanner hs2 = {text, (int)strlen(text), 0};
    tesk_internal::Scanner ts = {text, (int)strlen(text), 0};
    EXPECT_TRUE(consume_str_(&hs2, HTTP_STR("/a/")));
    EXPECT_TRUE(consume_str(&ts, S("/a/b?")));
    EXPECT_EQ(hs2.cur, 3);
    EXPECT_EQ(ts.cur, 5);
    EXPECT_FALSE(consume_str_(&hs2, HTTP_STR("x")));
    EXPECT_TRUE(consume_str(&ts, S("x")));
}

// Both libraries take a plain char, so bytes from 0x80 up are negative and
// belong to no class on either side; below that the classes both have
// mean the same.
TEST(LinkInternal, SharedCharacterClassesAgreeOnEveryByte)
{
    for (int b = 0; b < 256; b++) {
        char c = (char)b;
        EXPECT_EQ((bool)http_internal::is_digit(c), is_digit(c)) << b;
        EXPECT_EQ((bool)http_internal::is_alpha(c), is_alpha(c)) << b;
        EXPECT_EQ((bool)http_internal::is_hex_digit(c), is_hex_digit(c)) << b;
        EXPECT_EQ(http_internal::is_printable(c), is_printable(c)) << b;
        EXPECT_EQ(http_internal::to_lower(c), to_lower(c)) << b;
    }
}

}  // namespace
