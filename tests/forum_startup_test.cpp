#include <gtest/gtest.h>

#include <sqlite3.h>

#include "forum_process.h"

struct StartupCase {
    const char *name;
    bool has_schema;
    std::string schema;
    const char *stdout_tail;    /* what standard output ends with */
    const char *stderr_prefix;  /* what standard error begins with */
};

TEST(Startup, FailingSchemaEndsWithStatus255)
{
    const StartupCase cases[] = {
        {"missing", false, "", "Couldn't load schema\n", ""},
        {"syntax error", true, "CREATE TABLE Users (id INTEGER PRIMARY KEY,;", "",
         "Cannot run schema: near \";\": syntax error"},
        {"failing statement", true, "CREATE TABLE a(x); CREATE TABLE a(y);", "",
         "Cannot run schema: table a already exists"},
    };
    for (const StartupCase &c : cases) {
        std::string dir = make_temp_dir();
        if (c.has_schema) write_file(dir + "/schema.sql", c.schema);
        ForumProcess p = forum_spawn(dir);
        EXPECT_EQ(forum_wait_exit(p), 255) << c.name;
        std::string out = p.out();
        std::string version = std::string(sqlite3_libversion()) + "\n";
        EXPECT_EQ(out.rfind(version, 0), 0u) << c.name << ": " << out;
        EXPECT_EQ(out, version + c.stdout_tail) << c.name;
        EXPECT_EQ(p.err().rfind(c.stderr_prefix, 0), 0u) << c.name << ": " << p.err();
        forum_stop(p);
    }
}
