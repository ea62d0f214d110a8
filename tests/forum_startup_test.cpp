/* Start-up as the plain command runs it: the schema, then the forum on its
** default port (no --port), so these tests hold CTest's port8080 lock. */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "forum_process.h"

struct StartupCase {
    const char *name;
    bool has_schema;
    std::string schema;
    const char *stdout_tail;   /* what standard output ends with */
    const char *stderr_prefix; /* what standard error begins with */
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

TEST(Startup, EmptySchemaIsAcceptedAndServes)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/schema.sql", "");
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {}, FORUM_DEFAULT_PORT)) << p.err();
    /* Without Users, the first request that needs it fails as a database error. */
    std::string body = "username=a&password=password";
    HttpReply r = forum_post("/api/login", body);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(p.err().find("no such table: Users"), std::string::npos) << p.err();
    EXPECT_TRUE(forum_running(p));
    forum_stop(p);
}

TEST(Startup, SchemaRunsUpToItsFirstNulByte)
{
    std::string dir = make_temp_dir();
    std::string schema = read_file(FORUM_SOURCE_DIR "/schema.sql");
    write_file(dir + "/schema.sql", schema + std::string("\0 this is not SQL", 17));
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {}, FORUM_DEFAULT_PORT)) << p.err();
    std::string body = "username=a&email=e%40x&password1=password&password2=password";
    HttpReply r = forum_post("/api/signup", body);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(p.err(), "");
    forum_stop(p);
}
