/*
** The pages' host names are listed twice for people, in host.h's header
** comment and in the README's table of what a page can ask the forum for;
** both must name exactly what the table the forum answers from holds, a
** variable as "$name" and a call as "$name(...)".
*/
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "forum/host.h"

/* Name to kind: "variable" or "call". */
using Names = std::map<std::string, std::string>;

static std::string read_source(const char *path)
{
    std::ifstream in(std::string(FORUM_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* The lines of text from the first that contains from up to the first
** after it that contains to (which is left out). */
static std::string section(const std::string &text, const std::string &from, const std::string &to)
{
    size_t start = text.find(from);
    if (start == std::string::npos) return "";
    size_t end = text.find(to, start + from.size());
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

/* Every "$name" or "$name(" that the pattern finds as its first group. */
static Names names_in(const std::string &text, const std::regex &pattern, std::string *twice)
{
    Names found;
    for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m) {
        std::string cell = (*m)[1];
        static const std::regex name("\\$([a-z_]+)(\\()?");
        for (std::sregex_iterator n(cell.begin(), cell.end(), name); n != end; ++n) {
            std::string key = (*n)[1];
            if (found.count(key)) *twice += key + " ";
            found[key] = (*n)[2].matched ? "call" : "variable";
        }
    }
    return found;
}

static Names table_names(std::string *twice)
{
    int count = 0;
    const HostName *table = host_names(&count);
    Names found;
    for (int i = 0; i < count; i++) {
        std::string key(table[i].name.ptr, (size_t)table[i].name.len);
        if (found.count(key)) *twice += key + " ";
        found[key] = table[i].kind == HOST_CALL ? "call" : "variable";
        EXPECT_TRUE(table[i].routine || table[i].kind == HOST_VARIABLE) << key;
    }
    return found;
}

TEST(HostNames, HeaderAndReadmeListTheTable)
{
    std::string twice;
    Names table = table_names(&twice);
    EXPECT_EQ(twice, "") << "named twice in the table";
    ASSERT_GT(table.size(), 0u);

    struct Listing {
        const char *file;
        const char *from, *to; /* the section that lists the names */
        const char *pattern;   /* one listed entry: its names in group 1 */
    } listings[] = {
        /* "**   $name ..." at the start of a line of the header comment. */
        {"forum/host.h", "The host names of the pages:", "Unknown variables",
         "\\n\\*\\*\\s+(\\$[a-z_]+\\(?)"},
        /* The first cell of each row: "| `$a`, `$b` | ...". */
        {"README.md", "What a page can ask the forum for:\n\n", "\n\n",
         "\\n\\| ([^|]*\\$[^|]*) \\|"},
    };
    for (const Listing &l : listings) {
        std::string text = section(read_source(l.file), l.from, l.to);
        ASSERT_NE(text, "") << l.file << " has no list after \"" << l.from << "\"";
        std::string listed_twice;
        Names listed = names_in(text, std::regex(l.pattern), &listed_twice);
        EXPECT_EQ(listed_twice, "") << "named twice in " << l.file;
        for (const auto &[name, kind] : table) {
            auto it = listed.find(name);
            if (it == listed.end()) ADD_FAILURE() << l.file << " does not list $" << name;
            else
                EXPECT_EQ(it->second, kind)
                    << l.file << " lists $" << name << " as a " << it->second;
        }
        for (const auto &entry : listed)
            if (!table.count(entry.first))
                ADD_FAILURE() << l.file << " lists $" << entry.first
                              << ", which the forum does not answer";
    }
}
