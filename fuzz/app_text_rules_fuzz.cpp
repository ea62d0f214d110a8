// Feeds arbitrary text to the input rules, the escaping and the link-making
// of posts. What the validators accept is checked against a reference
// reading of well-formed UTF-8 (the byte ranges of Unicode's table of
// well-formed sequences, independent of the forum's decoder); escaping
// and link-making must give back exactly the text once their markup is
// taken away, and make only links of http:// and https:// addresses.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "forum/text.h"
#include "fuzz/http_parse_fuzz.h"

// Well-formed UTF-8 without the controls the rule forbids (C0 but the
// allowed ones, DEL, C1).
static bool reference_text(const unsigned char *s, int n, const char *allowed_controls)
{
    for (int i = 0; i < n;) {
        unsigned char b = s[i];
        if (b < 0x80) {
            bool allowed = b != 0 && strchr(allowed_controls, b);
            if ((b < 0x20 || b == 0x7F) && !allowed) return false;
            i++;
            continue;
        }
        unsigned lo = 0x80, hi = 0xBF;
        int len;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) len = 3;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        else return false;
        if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return false;
        for (int k = 2; k < len; k++)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        if (b == 0xC2 && s[i + 1] <= 0x9F) return false;  // C1 controls
        i += len;
    }
    return true;
}

static const char *const entities[][2] = {
    {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
};

// HTML text back to what was escaped; "(bad)" when it holds a raw markup
// byte or an '&' that starts none of the five entities.
static std::string unescape(const std::string &html)
{
    std::string out;
    for (size_t i = 0; i < html.size();) {
        char c = html[i];
        if (c == '<' || c == '>' || c == '"' || c == '\'') return "(bad)";
        if (c != '&') {
            out += c;
            i++;
            continue;
        }
        bool known = false;
        for (const auto &e : entities) {
            size_t n = strlen(e[0]);
            if (html.compare(i, n, e[0]) != 0) continue;
            out += e[1];
            i += n;
            known = true;
            break;
        }
        if (!known) return "(bad)";
    }
    return out;
}

// The text a linkified HTML shows, each link made of an http:// or https://
// address shown as it links; "(bad)" for any other markup.
static std::string unlinkify(const std::string &html, int *links)
{
    static const std::string open = "<a href=\"", mid = "\" rel=\"nofollow ugc noopener\">",
                             close = "</a>";
    std::string text;
    size_t at = 0;
    *links = 0;
    for (;;) {
        size_t tag = html.find('<', at);
        text += html.substr(at, tag == std::string::npos ? std::string::npos : tag - at);
        if (tag == std::string::npos) break;
        if (html.compare(tag, open.size(), open) != 0) return "(bad)";
        size_t href = tag + open.size(), href_end = html.find(mid, href);
        if (href_end == std::string::npos) return "(bad)";
        std::string address = html.substr(href, href_end - href);
        size_t shown = href_end + mid.size(), shown_end = html.find(close, shown);
        if (shown_end == std::string::npos || html.substr(shown, shown_end - shown) != address)
            return "(bad)";
        std::string scheme = address.substr(0, 8);
        for (char &c : scheme) c = (char)(c | 0x20);
        if (scheme.rfind("http://", 0) != 0 && scheme.rfind("https://", 0) != 0) return "(bad)";
        text += address;
        (*links)++;
        at = shown_end + close.size();
    }
    return unescape(text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (size_t)1 << 16) return 0;
    char *buf = exact_copy(data, size);
    HTTP_String s = {size ? buf : nullptr, (int)size};
    const unsigned char *u = (const unsigned char *)buf;
    int n = (int)size;

    if (valid_name(s) && !reference_text(u, n, "")) __builtin_trap();
    if (valid_post_title(s) && !reference_text(u, n, "")) __builtin_trap();
    if (valid_post_content(s) && !reference_text(u, n, "\t\r\n")) __builtin_trap();
    if (valid_email(s)) {
        const char *at = (const char *)memchr(buf, '@', size);
        if (!reference_text(u, n, "") || n > TEXT_EMAIL_MAX || !at || at == buf ||
            at == buf + n - 1 || memchr(at + 1, '@', (size_t)(buf + n - at - 1)))
            __builtin_trap();
    }
    if (valid_pass(s) != (n >= TEXT_PASS_MIN && n <= TEXT_PASS_MAX)) __builtin_trap();

    std::string text(buf, size);
    long shown = text_shown_length(s);
    std::string escaped((size_t)shown, '\0');
    if (text_escape(s, escaped.data()) != shown || unescape(escaped) != text) __builtin_trap();

    long len = html_linkify(s, nullptr, 0);
    char *html = (char *)malloc((size_t)len + 1);
    if (html_linkify(s, html, len) != len) __builtin_trap();
    int links = 0;
    if (unlinkify(std::string(html, (size_t)len), &links) != text || links > LINKIFY_MAX_LINKS)
        __builtin_trap();
    free(html);
    free(buf);
    return 0;
}
