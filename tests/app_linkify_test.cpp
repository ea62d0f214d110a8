/* Web addresses in posts turned into links, with everything else escaped;
** names percent-escaped for the links to member pages. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "forum/text.h"

/* The text is handed over in a heap block of exactly its size, so that a
** read past its end (an address cut short there) is caught. */
static std::string linkify(const std::string &text)
{
    // The block has no terminating NUL, so the length in HTTP_String is the only thing that marks
    // the end. For empty text, new char[0] still gives a non-null pointer, so that case takes the
    // same path.
    std::unique_ptr<char[]> exact(new char[text.size()]);
    memcpy(exact.get(), text.data(), text.size());
    HTTP_String in = {exact.get(), (int)text.size()};
    // With no buffer and no room, this call only measures. The second call gets exactly that much
    // room and must report the same length.
    long len = html_linkify(in, nullptr, 0);
    // The filler shows up in the comparison if the second call leaves a byte unwritten.
    std::string out((size_t)len, '?');
    EXPECT_EQ(html_linkify(in, out.data(), len), len) << text;
    return out;
}

// The argument goes into the attribute and the text unchanged, so a caller must pass it already
// escaped: an address with x=1&y=2 is given here as x=1&amp;y=2.
static std::string link(const std::string &href_and_text)
{
    return "<a href=\"" + href_and_text + "\" rel=\"nofollow ugc noopener\">" + href_and_text +
           "</a>";
}

TEST(Linkify, AddressesBecomeLinksAndTheRestStaysText)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"no links <here> & \"there\" 'too'",
         "no links &lt;here&gt; &amp; &quot;there&quot; &#39;too&#39;"},
        {"http://example.com", link("http://example.com")},
        {"see https://example.com/a/b?x=1&y=2 now",
         "see " + link("https://example.com/a/b?x=1&amp;y=2") + " now"},
        {"HTTPS://EXAMPLE.COM/A", link("HTTPS://EXAMPLE.COM/A")},
        {"two: http://a.org and http://b.org",
         "two: " + link("http://a.org") + " and " + link("http://b.org")},
        {"line\nhttp://a.org\nnext", "line\n" + link("http://a.org") + "\nnext"},
        /* The punctuation of the sentence stays outside the link. */
        {"Look at http://a.org.", "Look at " + link("http://a.org") + "."},
        {"http://a.org/x, or http://b.org/y; http://c.org/z!?", link("http://a.org/x") + ", or " +
                                                                    link("http://b.org/y") + "; " +
                                                                    link("http://c.org/z") + "!?"},
        {"(see http://a.org/wiki/Foo_(bar))", "(see " + link("http://a.org/wiki/Foo_(bar)") + ")"},
        {"(http://a.org/x)", "(" + link("http://a.org/x") + ")"},
        {"[http://a.org/x]", "[" + link("http://a.org/x") + "]"},
        {"http://a.org/x:", link("http://a.org/x") + ":"},
        /* Markup written into an address ends it: nothing reaches the attribute or the page. */
        {"http://a.org/\"onmouseover=\"alert(1)",
         link("http://a.org/") + "&quot;onmouseover=&quot;alert(1)"},
        {"http://a.org/'onclick='x'", link("http://a.org/") + "&#39;onclick=&#39;x&#39;"},
        {"http://a.org/<script>alert(1)</script>",
         link("http://a.org/") + "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"<b>http://a.org</b>", "&lt;b&gt;" + link("http://a.org") + "&lt;/b&gt;"},
        {"http://a.org/`x`", link("http://a.org/") + "`x`"},
        {"http://a.org/&lt;", link("http://a.org/&amp;lt") + ";"},
        /* Other schemes and things that only look like addresses stay text. */
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"JavaScript:http://a.org", "JavaScript:" + link("http://a.org")},
        {"data:text/html,<b>x</b>", "data:text/html,&lt;b&gt;x&lt;/b&gt;"},
        {"ftp://a.org mailto:a@b.org", "ftp://a.org mailto:a@b.org"},
        {"xhttp://a.org", "xhttp://a.org"},
        {"http://", "http://"},
        {"see https://", "see https://"},
        {"https://.", "https://."},
        {"http:// a.org", "http:// a.org"},
        {"http:/a.org", "http:/a.org"},
        {"httpx://a.org", "httpx://a.org"},
        {"http://-a.org", "http://-a.org"},
        {"https://[::1]:8080/x", link("https://[::1]:8080/x")},
        /* Non-ASCII ends an address; the text around it is untouched. */
        {"http://a.org/caf\xC3\xA9 ok", link("http://a.org/caf") + "\xC3\xA9 ok"},
    };
    for (const Case &c : cases) EXPECT_EQ(linkify(c.in), c.out) << c.in;
}

TEST(Linkify, LinksPerTextAreBounded)
{
    std::string in, want;
    // The last two addresses are over the limit and must come out as plain text.
    for (int i = 0; i < LINKIFY_MAX_LINKS + 2; i++) {
        std::string url = "http://a.org/" + std::to_string(i);
        in += url + " ";
        // These addresses hold nothing that needs escaping, so the same string serves as link and
        // as plain text.
        want += (i < LINKIFY_MAX_LINKS ? link(url) : url) + " ";
    }
    EXPECT_EQ(linkify(in), want);
}

TEST(Linkify, ShortBufferGetsAPrefixAndTheFullLength)
{
    std::string text = "a http://b.org &";
    std::string full = "a " + link("http://b.org") + " &amp;";
    /* cap: 0, inside the first run, inside the tag, inside the final entity, exact. */
    for (long cap : {0L, 1L, 5L, (long)full.size() - 3, (long)full.size()}) {
        // The four spare bytes ensure that a '#' is found even when the whole result fits. This
        // relies on the expected output holding no '#', so an apostrophe, written as &#39;, must
        // not be added to the text.
        std::string buf(full.size() + 4, '#');
        EXPECT_EQ(html_linkify(HTTP_String{text.data(), (int)text.size()}, buf.data(), cap),
                  (long)full.size());
        size_t kept = buf.find('#');
        // The output may stop short of the cap, as long as what was written is a prefix.
        EXPECT_LE((long)kept, cap);
        EXPECT_EQ(buf.substr(0, kept), full.substr(0, kept)) << cap;
        // Nothing may be written after the first untouched byte, whether below the cap or beyond
        // it.
        EXPECT_EQ(buf.substr(kept), std::string(buf.size() - kept, '#')) << cap;
        // Without this check, a function that wrote nothing would pass for every cap.
        if (cap == (long)full.size()) {
            EXPECT_EQ(kept, full.size());
        }
    }
}

TEST(QueryEscape, EveryByteButTheUnreservedIsEscaped)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"alice", "alice"},
        {"A-Z_a.z~0", "A-Z_a.z~0"},
        {"bob <b>", "bob%20%3Cb%3E"},
        {"J\xC3\xB6rg O'Neil", "J%C3%B6rg%20O%27Neil"},
        {"a&b=c;d#e?f/g+h%i", "a%26b%3Dc%3Bd%23e%3Ff%2Fg%2Bh%25i"},
        {"\"quote\"", "%22quote%22"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
    };
    for (const Case &c : cases) {
        HTTP_String in = {c.in.data(), (int)c.in.size()};
        // An escaped byte takes three characters, so "bob <b>" needs 4 + 3 * 3 = 13. Multi-byte
        // characters are escaped byte by byte.
        long len = text_query_escaped_length(in);
        EXPECT_EQ(len, (long)c.out.size()) << c.in;
        std::string out((size_t)len, '?');
        // This call is given no capacity, so the buffer's size rests entirely on the length
        // measured before.
        EXPECT_EQ(text_query_escape(in, out.data()), len) << c.in;
        EXPECT_EQ(out, c.out);
    }
}
