/* Post formatting: what members write becomes HTML of the formatter's own
** tags only, links only where they are safe, and within its bound. */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "format_check.h"
#include "forum/format.h"

static std::string rep(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

/* The whole HTML of text, which must pass the check and agree with the
** measured length. */
static std::string format(const std::string &text)
{
    HTTP_String in = {text.data(), (int)text.size()};
    long len = format_post(in, nullptr, 0);
    EXPECT_GE(len, 0) << text.substr(0, 80);
    std::string out((size_t)(len > 0 ? len : 0), '?');
    EXPECT_EQ(format_post(in, out.data(), len), len);
    const char *why = format_check::check(out);
    EXPECT_EQ(why, nullptr) << (why ? why : "") << " in " << out.substr(0, 300);
    return out;
}

static std::string anchor(const std::string &href, const std::string &text)
{
    return "<a href=\"" + href + "\" rel=\"nofollow ugc noopener\">" + text + "</a>";
}

TEST(Format, WhatMembersWrite)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain", "<p>plain</p>"},
        {"*emphasis* and **strong** and `code` and ~~gone~~",
         "<p><em>emphasis</em> and <strong>strong</strong> and <code>code</code> and "
         "<del>gone</del></p>"},
        {"line one\nline two", "<p>line one\nline two</p>"},
        {"para\n\npara", "<p>para</p><p>para</p>"},
        {"> quoted\n\nanswer", "<blockquote><p>quoted</p></blockquote><p>answer</p>"},
        {"- one\n- two", "<ul><li>one</li><li>two</li></ul>"},
        {"3. three\n4. four", "<ol start=\"3\"><li>three</li><li>four</li></ol>"},
        {"# Big\n###### Small", "<h3>Big</h3><h6>Small</h6>"},
        {"```\nint a = 1 < 2;\n```", "<pre><code>int a = 1 &lt; 2;\n</code></pre>"},
        {"---", "<hr>"},
        {"| a | b |\n|---|---|\n| 1 | 2 |",
         "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr>"
         "</tbody></table>"},
        {"[site](https://example.org/a?b=1&c=2)",
         "<p>" + anchor("https://example.org/a?b=1&amp;c=2", "site") + "</p>"},
        {"see https://example.org/x.",
         "<p>see " + anchor("https://example.org/x", "https://example.org/x") + ".</p>"},
        {"www.example.org", "<p>" + anchor("http://www.example.org", "www.example.org") + "</p>"},
        {"mail a@example.org",
         "<p>mail " + anchor("mailto:a@example.org", "a@example.org") + "</p>"},
        {"[back](/thread?id=7&page=2#reply-31)",
         "<p>" + anchor("/thread?id=7&amp;page=2#reply-31", "back") + "</p>"},
        {"hard  \nbreak", "<p>hard<br>break</p>"},
        {"&copy; &#65; &#x3c;", "<p>&copy; A &lt;</p>"},
    };
    for (const Case &c : cases) EXPECT_EQ(format(c.in), c.out) << c.in;
}

TEST(Format, HostileInputIsShownSafely)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        /* Raw HTML is text, shown as typed. */
        {"<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        {"<b onclick=\"x\">hi</b>", "<p>&lt;b onclick=&quot;x&quot;&gt;hi&lt;/b&gt;</p>"},
        {"<div>\nblock\n</div>", "<p>&lt;div&gt;\nblock\n&lt;/div&gt;</p>"},
        {"<!-- c --> <?php x ?> <![CDATA[x]]>",
         "<p>&lt;!-- c --&gt; &lt;?php x ?&gt; &lt;![CDATA[x]]&gt;</p>"},
        /* Only http, https, mailto and this site's paths become links. */
        {"[x](javascript:alert(1))", "<p>x</p>"},
        {"[x](JaVaScRiPt:alert(1))", "<p>x</p>"},
        {"[x](data:text/html;base64,PHNjcmlwdD4=)", "<p>x</p>"},
        {"[x](vbscript:msgbox)", "<p>x</p>"},
        {"[x](file:///etc/passwd)", "<p>x</p>"},
        {"[x](//evil.example/)", "<p>x</p>"},
        {"[x](/\\evil.example/)", "<p>x</p>"},
        {"[x](relative/path)", "<p>x</p>"},
        {"<javascript:alert(1)>", "<p>javascript:alert(1)</p>"},
        /* A scheme hidden behind entities, tabs or a NUL is still refused. */
        {"[x](&#106;avascript:alert(1))", "<p>x</p>"},
        {"[x](java&#9;script:alert(1))", "<p>x</p>"},
        {"[x](javascript&colon;alert(1))", "<p>x</p>"},
        {"[x](&#x6A;avascript:alert(1))", "<p>x</p>"},
        {std::string("[x](java\0script:1)", 18), "<p>[x](java\xEF\xBF\xBDscript:1)</p>"},
        /* What an allowed target holds cannot leave its attribute. */
        {"[x](<http://a.example/\"onmouseover=\"alert(1)>)",
         "<p>" + anchor("http://a.example/%22onmouseover=%22alert(1)", "x") + "</p>"},
        {"[x](<http://a.example/ b>)", "<p>" + anchor("http://a.example/%20b", "x") + "</p>"},
        {"[x](http://a.example/&#34;&#60;)",
         "<p>" + anchor("http://a.example/%22%3C", "x") + "</p>"},
        {"[x](http://a.example/&quot;)", "<p>" + anchor("http://a.example/%22", "x") + "</p>"},
        {"[x](http://a.example/&nbsp;)",
         "<p>" + anchor("http://a.example/&amp;nbsp;", "x") + "</p>"},
        {"[x](http://a.example/\xC3\xA9)", "<p>" + anchor("http://a.example/%C3%A9", "x") + "</p>"},
        /* An image is a link to the picture; inside a link, its words. */
        {"![a cat](https://img.example/cat.png)",
         "<p>" + anchor("https://img.example/cat.png", "a cat") + "</p>"},
        {"![](https://img.example/cat.png)",
         "<p>" + anchor("https://img.example/cat.png", "https://img.example/cat.png") + "</p>"},
        {"![x](javascript:alert(1))", "<p>x</p>"},
        {"[![cat](https://img.example/c.png)](https://a.example/)",
         "<p>" + anchor("https://a.example/", "cat") + "</p>"},
        {"[a [b](http://b.example/) c](http://a.example/)",
         "<p>[a " + anchor("http://b.example/", "b") + " c](" +
             anchor("http://a.example/", "http://a.example/") + ")</p>"},
        /* md4c's events for an address run into emphasis do not nest (an
        ** end without its start, a start without its end); the output
        ** nests all the same. */
        {"www.a.example*them* x",
         "<p>" + anchor("http://www.a.example*them", "www.a.example*them") + " x</p>"},
        {"*a www.b.example*e* f*",
         "<p><em>a " + anchor("http://www.b.example*e", "www.b.example*e") + "* f*</em></p>"},
        /* Entities can only ever be text. */
        {"&lt;script&gt;", "<p>&lt;script&gt;</p>"},
        {"&#0; &#xD800; &#1114112; &#x202E;x",
         "<p>\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD \xE2\x80\xAEx</p>"},
        {"&#1;&#x9F;", "<p>\xEF\xBF\xBD\xEF\xBF\xBD</p>"},
        {"&notanentity", "<p>&amp;notanentity</p>"},
        {"`<code>` & 'quotes' \"double\"",
         "<p><code>&lt;code&gt;</code> &amp; &#39;quotes&#39; &quot;double&quot;</p>"},
    };
    for (const Case &c : cases) EXPECT_EQ(format(c.in), c.out) << c.in;
}

/* Deep nesting, many links and big tables: each formats within the bound
** or is refused by it, and what is formatted passes the check. 10,000
** nested quotes are more than a post can hold; the formatter meets them
** here only. */
TEST(Format, DeepAndHugeInputStaysWithinItsBound)
{
    struct Case {
        const char *what;
        std::string in;
        bool fits;
    } cases[] = {
        {"10,000 nested >", rep(">", 10000) + " deep", false},
        {"10,000 lines of > deepening", rep("> ", 10000) + "x", false},
        {"700 nested >", rep(">", 700) + " deep", true},
        {"5,000 nested lists", rep("- ", 5000) + "x", false},
        {"10,000 [", rep("[", 10000) + "a", true},
        {"10,000 *a", rep("*a", 10000), false},
        {"3,000 *a", rep("*a", 3000), true},
        {"10,000 backquotes", rep("`", 10000) + "a", true},
        {"4,000 ![", rep("![", 4000) + "a", true},
        {"2,000 [a](", rep("[a](", 2000), true},
        {"800 www links", rep("www.a.example ", 800), false},
        {"a table of 128 columns and 400 rows padded from empty ones",
         rep("|a", 128) + "|\n" + rep("|---", 128) + "|\n" + rep("x\n", 400), false},
        {"a table of 3 columns and 200 rows", "|a|b|c|\n|---|---|---|\n" + rep("|1|2|3|\n", 200),
         true},
        {"a table of 3 columns and 1,000 rows", "|a|b|c|\n|---|---|---|\n" + rep("|1|2|3|\n", 1000),
         false},
        {"3,000 quotes in text", rep("\"", 3000), true},
        {"3,100 quotes in text", rep("\"", 3100), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HTTP_String in = {c.in.data(), (int)c.in.size()};
        long len = format_post(in, nullptr, 0);
        EXPECT_EQ(format_fits(in), c.fits) << len;
        EXPECT_EQ(len <= FORMAT_HTML_MAX, c.fits) << len;
        if (c.fits) {
            EXPECT_EQ((long)format(c.in).size(), len);
        }
    }
    /* A short buffer gets whole pieces only, and the call says how much
    ** room the whole result needs. */
    std::string text = "**a** <b> [x](http://x.example/)";
    std::string whole = format(text);
    for (long cap = 0; cap < (long)whole.size(); cap++) {
        std::string out((size_t)cap + 1, '#');
        long len = format_post(HTTP_String{text.data(), (int)text.size()}, out.data(), cap);
        EXPECT_EQ(len, (long)whole.size());
        EXPECT_EQ(out[(size_t)cap], '#') << "written past the room given";
    }
}

TEST(Format, LinkTargets)
{
    struct Case {
        const char *target;
        bool allowed;
    } cases[] = {
        {"http://a.example", true},
        {"HTTPS://a.example", true},
        {"mailto:a@b.example", true},
        {"http:relative", true},
        {"/thread?id=1", true},
        {"/", true},
        {"#reply-3", true},
        {"", false},
        {"//a.example", false},
        {"/\\a.example", false},
        {"javascript:1", false},
        {"java\tscript:1", false},
        {" http://a.example", false},
        {"\x01http://a.example", false},
        {"ftp://a.example", false},
        {"httpx://a.example", false},
        {"data:text/html,x", false},
        {"relative", false},
        {"mailto", false},
        {":", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(format_link_allowed(HTTP_String{c.target, (int)strlen(c.target)}), c.allowed)
            << c.target;
}

/* What follows the text in memory changes nothing: md4c reads past the
** end of the text it is given, and on these inputs (found by the fuzzer)
** it crashed when ')' followed, and handed over runs past the end. */
TEST(Format, TheByteAfterTheTextChangesNothing)
{
    for (const char *seed : {"crash_after_the_end", "run_past_the_end", "run_beyond_the_end"}) {
        std::ifstream in(std::string(FORUM_SOURCE_DIR "/fuzz/corpus/forum_format_post_fuzz/") +
                             seed,
                         std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        ASSERT_FALSE(text.empty()) << seed;
        std::string first;
        for (char after : {'\0', ')', '\n', '*', '[', '>', '|', 'x', '\xFF'}) {
            std::string buffer = text + std::string(64, after);
            HTTP_String source = {buffer.data(), (int)text.size()};
            long len = format_shown(source, nullptr, 0);
            std::string out((size_t)len, '?');
            ASSERT_EQ(format_shown(source, out.data(), len), len);
            EXPECT_EQ(format_check::check(out), nullptr) << seed;
            if (after == '\0') first = out;
            EXPECT_EQ(out, first) << seed << " followed by " << (int)(unsigned char)after << "s";
        }
    }
}

/* The plain text within its bound: whole when it fits, else cut after its
** last whole character within the bound, blanks before the cut dropped,
** and the ellipsis after it; never a byte past bound + FORMAT_PLAIN_MORE. */
TEST(Format, PlainTextCutsAfterAWholeCharacter)
{
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        std::string text;
        long bound;
        std::string plain;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abc", 2, "ab" + ellipsis},
        {"abc", 0, ellipsis},
        {"a\xC3\xA4", 2, "a" + ellipsis},
        {"a\xC3\xA4", 3, "a\xC3\xA4"},
        {"a\xE2\x82\xAC", 3, "a" + ellipsis},
        {"\xF0\x9F\x98\x80z", 3, ellipsis},
        {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80" + ellipsis},
        {"ab cd", 3, "ab" + ellipsis},
        {"ab   \n\n  cd", 3, "ab" + ellipsis},
        {"  # x\n\n", 10, "x"},
        {"```\n```\n\n---", 10, ""},
        {std::string("a\0b", 3), 10,
         "a\xEF\xBF\xBD"
         "b"},
        {"*a* " + rep("b", 200), 8, "a bbbbbb" + ellipsis},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40) + " within " + std::to_string(c.bound));
        std::string out((size_t)c.bound + FORMAT_PLAIN_MORE + 8, '#');
        long len =
            format_plain(HTTP_String{c.text.data(), (int)c.text.size()}, out.data(), c.bound);
        ASSERT_GE(len, 0);
        ASSERT_LE(len, c.bound + FORMAT_PLAIN_MORE);
        EXPECT_EQ(out.substr((size_t)c.bound + FORMAT_PLAIN_MORE), std::string(8, '#'));
        EXPECT_EQ(out.substr(0, (size_t)len), c.plain);
    }
}
