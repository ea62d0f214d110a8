/*
** What formatted post HTML may hold, checked by reading it back: only the
** tags the formatter writes, properly nested, links never inside links;
** attributes only href and rel on a (rel exactly "nofollow ugc noopener",
** href an allowed target in printable ASCII) and start on ol; text with
** every & < > " ' written as an entity. Used by the formatter's unit test
** and its fuzz target. Returns null when the HTML passes, else what broke.
*/
#ifndef TESTS_SUPPORT_FORMAT_CHECK_H
#define TESTS_SUPPORT_FORMAT_CHECK_H

#include <string.h>

#include <string>
#include <vector>

#include "forum/format.h"

namespace format_check {

inline bool is_allowed_tag(const std::string &name)
{
    static const char *const tags[] = {
        "p",  "blockquote", "ul",  "ol",     "li",    "hr",    "h3",    "h4",
        "h5", "h6",         "pre", "code",   "table", "thead", "tbody", "tr",
        "th", "td",         "em",  "strong", "del",   "br",    "a",
    };
    for (const char *t : tags)
        if (name == t) return true;
    return false;
}

inline bool is_void(const std::string &name)
{
    return name == "hr" || name == "br";
}

/* An entity at s[i] ("&amp;", "&#39;", or a named one as typed): its
** length, or 0. */
inline size_t entity_length(const std::string &s, size_t i)
{
    size_t k = i + 1;
    if (k < s.size() && s[k] == '#') {
        k++;
        bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
        if (hex) k++;
        size_t digits = k;
        while (k < s.size() && (hex ? isxdigit((unsigned char)s[k]) : isdigit((unsigned char)s[k])))
            k++;
        if (k == digits) return 0;
    } else {
        size_t name = k;
        while (k < s.size() && isalnum((unsigned char)s[k])) k++;
        if (k == name || !isalpha((unsigned char)s[name])) return 0;
    }
    return k < s.size() && s[k] == ';' ? k + 1 - i : 0;
}

/* The value of href as the browser reads it: &amp; and &#39; decoded. */
inline bool href_value(const std::string &raw, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < raw.size(); i++) {
        unsigned char c = (unsigned char)raw[i];
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') return false;
        if (c != '&') {
            *out += (char)c;
        } else if (raw.compare(i, 5, "&amp;") == 0) {
            *out += '&';
            i += 4;
        } else if (raw.compare(i, 5, "&#39;") == 0) {
            *out += '\'';
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

inline const char *check_tag(const std::string &html, size_t *i, std::vector<std::string> *open)
{
    size_t end = html.find('>', *i);
    if (end == std::string::npos) return "a tag is not closed";
    std::string tag = html.substr(*i + 1, end - *i - 1);
    *i = end;
    bool closing = !tag.empty() && tag[0] == '/';
    if (closing) tag.erase(0, 1);
    size_t space = tag.find(' ');
    std::string name = tag.substr(0, space),
                attrs = space == std::string::npos ? "" : tag.substr(space);
    if (!is_allowed_tag(name)) return "a tag the formatter does not write";
    if (closing) {
        if (!attrs.empty()) return "attributes on an end tag";
        if (open->empty() || open->back() != name) return "an end tag that closes nothing open";
        open->pop_back();
        return nullptr;
    }
    if (name == "a") {
        static const std::string rel = "\" rel=\"nofollow ugc noopener\"";
        if (attrs.compare(0, 7, " href=\"") != 0 || attrs.size() < 7 + rel.size() ||
            attrs.compare(attrs.size() - rel.size(), rel.size(), rel) != 0)
            return "a link without exactly href and rel";
        std::string target;
        if (!href_value(attrs.substr(7, attrs.size() - 7 - rel.size()), &target))
            return "a link target with a byte it may not hold";
        if (!format_link_allowed(HTTP_String{target.data(), (int)target.size()}))
            return "a link to a target that is not allowed";
        for (const std::string &o : *open)
            if (o == "a") return "a link inside a link";
    } else if (name == "ol" && !attrs.empty()) {
        if (attrs.compare(0, 8, " start=\"") != 0 || attrs.back() != '"' || attrs.size() < 10)
            return "an ol attribute other than start";
        for (size_t k = 8; k + 1 < attrs.size(); k++)
            if (!isdigit((unsigned char)attrs[k])) return "a start that is not a number";
    } else if (!attrs.empty()) {
        return "an attribute the formatter does not write";
    }
    if (!is_void(name)) open->push_back(name);
    return nullptr;
}

inline const char *check(const std::string &html)
{
    std::vector<std::string> open;
    for (size_t i = 0; i < html.size(); i++) {
        char c = html[i];
        if (c == '<') {
            if (const char *why = check_tag(html, &i, &open)) return why;
        } else if (c == '&') {
            size_t n = entity_length(html, i);
            if (n == 0) return "an & that starts no entity";
            i += n - 1;
        } else if (c == '>' || c == '"' || c == '\'') {
            return "a > or a quote in text, unescaped";
        }
    }
    return open.empty() ? nullptr : "an element left open";
}

}  // namespace format_check

#endif
