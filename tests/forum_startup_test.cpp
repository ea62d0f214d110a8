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

/* A listening socket on 127.0.0.1:port, as another server would hold it;
** -1 when it cannot be made. */
static int hold_port(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback_address((uint16_t)port);
    if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 1) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

/* dir/forum.db holding sql: a file of the forum's first schema version,
** with whatever a case adds. */
static bool make_file(const std::string &dir, const std::string &sql)
{
    sqlite3 *conn = nullptr;
    bool made = sqlite3_open((dir + "/forum.db").c_str(), &conn) == SQLITE_OK &&
                sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(conn);
    return made;
}

static std::string replace_port(std::string s, int port)
{
    size_t at = s.find("PORT");
    return at == std::string::npos ? s : s.replace(at, 4, std::to_string(port));
}

/* Every way out of start-up says why, in one line on standard error; the
** SQLite version stays the one line of standard output (none with
** --quiet) and the status 255. */
TEST(Startup, EveryFailureSaysWhyInOneLine)
{
    struct FailureCase {
        const char *name;
        std::vector<std::string> args;
        bool (*prepare)(const std::string &dir); /* in the shipped site's copy */
        int held; /* 0: none, else the port held (-1: the own port) */
        bool quiet;
        std::string err; /* all of standard error; PORT is the port */
    } cases[] = {
        {"the default port taken",
         {},
         nullptr,
         FORUM_DEFAULT_PORT,
         false,
         "Couldn't listen on 127.0.0.1:8080: Address already in use\n"},
        {"--port taken",
         {},
         nullptr,
         -1,
         false,
         "Couldn't listen on 127.0.0.1:PORT: Address already in use\n"},
        {"--port taken, --quiet",
         {"--quiet"},
         nullptr,
         -1,
         true,
         "Couldn't listen on 127.0.0.1:PORT: Address already in use\n"},
        {"a directory for the file",
         {"--database", "pages"},
         nullptr,
         0,
         false,
         "Cannot open database 'pages': unable to open database file (Is a directory)\n"},
        {"an upgrade step that is a directory",
         {"--database", "forum.db"},
         [](const std::string &dir) {
             return make_file(dir, FORUM_SCHEMA_VERSION_1 + FORUM_VERSION_1_MARK) &&
                    mkdir((dir + "/upgrades").c_str(), 0755) == 0 &&
                    mkdir((dir + "/upgrades/2.sql").c_str(), 0755) == 0;
         },
         0,
         false,
         "Couldn't load upgrades/2.sql: Is a directory\n"},
        {"an upgrade step that fails",
         {"--database", "forum.db"},
         [](const std::string &dir) {
             write_file(dir + "/upgrades/2.sql", "UPDATE Nowhere SET x = 1;\n");
             return make_file(dir, FORUM_SCHEMA_VERSION_1 + FORUM_VERSION_1_MARK);
         },
         0,
         false,
         "Cannot run upgrades/2.sql: no such table: Nowhere\n"},
        {"a file without its feed identity",
         {"--database", "forum.db"},
         [](const std::string &dir) {
             return make_file(dir, FORUM_SCHEMA_VERSION_1 + FORUM_VERSION_1_MARK +
                                       "CREATE TABLE FeedIdentity (uuid TEXT, born TEXT);");
         },
         0,
         false,
         "Cannot read the forum's feed identity: no row of FeedIdentity\n"},
    };
    std::string version = std::string(sqlite3_libversion()) + "\n";
    for (const FailureCase &c : cases) {
        std::string dir = make_shipped_site_dir();
        ASSERT_NE(dir, "") << c.name;
        if (c.prepare) {
            ASSERT_TRUE(c.prepare(dir)) << c.name;
        }
        std::vector<std::string> args = c.args;
        int port = c.held < 0 ? forum_own_port() : c.held;
        if (c.held < 0) args.insert(args.end(), {"--port", std::to_string(port)});
        int held = c.held != 0 ? hold_port(port) : -1;
        ASSERT_TRUE(c.held == 0 || held >= 0) << c.name << ": port " << port;
        ForumProcess p = forum_spawn(dir, args);
        int status = forum_wait_exit(p, 20);
        if (status == -1000) forum_stop(p);
        if (held >= 0) close(held);
        EXPECT_EQ(status, 255) << c.name;
        EXPECT_EQ(p.out(), c.quiet ? "" : version) << c.name;
        EXPECT_EQ(p.err(), replace_port(c.err, port)) << c.name;
        remove_dir(dir);
    }
}
