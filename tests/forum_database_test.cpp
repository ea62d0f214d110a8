/* The forum on a database file (--database): what visitors were told
** succeeded outlasts a kill -9, schema.sql runs once per file and in one
** transaction, upgrade steps run in order and once, and files that are not
** the forum's are refused without being written to. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "forum_process.h"

/* The integer answer of sql on the database file, or -1 when it fails. */
static long long db_int(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    long long v = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            v = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return v;
}

static std::string db_text(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    std::string v = "(failed)";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            v = (const char *)sqlite3_column_text(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return v;
}

static bool db_exec(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

static int thread_id_of(const HttpReply &r)
{
    std::string loc = r.header("Location");
    EXPECT_EQ(loc.rfind("/thread?id=", 0), 0u) << loc;
    return atoi(loc.c_str() + 11);
}

/* Names and contents of everything in dir and its subdirectories. */
static void snapshot_into(const std::string &dir, std::map<std::string, std::string> *out)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            (*out)[path] = "(directory)";
            snapshot_into(path, out);
        } else {
            (*out)[path] = read_file(path);
        }
    }
    closedir(d);
}

static std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    snapshot_into(dir, &files);
    return files;
}

/* Runs the forum on dir/forum.db once, signed up as one user, then kills
** it: a forum file as a running forum leaves it. */
static void make_forum_file(const std::string &dir)
{
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
    EXPECT_EQ(
        forum_post("/api/signup",
                   "username=first&email=e%40example.org&password1=pass-word&password2=pass-word")
            .status,
        303);
    forum_stop(p);
}

TEST(Database, AcknowledgedWritesSurviveKill)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    std::vector<std::string> args = {"--database", "forum.db"};
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
    std::string cookie = session_cookie_header(forum_post(
        "/api/signup",
        "username=ann&email=a%40example.org&password1=secret-word&password2=secret-word"));
    int id = thread_id_of(forum_post("/api/post", "title=Bikes&content=Which+one%3F", cookie));
    EXPECT_EQ(
        forum_post("/api/post", "thread=" + std::to_string(id) + "&content=Trains.", cookie).status,
        303);
    /* A burst of posts, the process killed the moment the last one is
    ** acknowledged. */
    std::vector<int> burst;
    for (int i = 0; i < 30; i++)
        burst.push_back(thread_id_of(
            forum_post("/api/post", "title=Burst+" + std::to_string(i) + "&content=c", cookie)));
    forum_stop(p);

    ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
    EXPECT_EQ(p.err(), "");
    HttpReply login = forum_post("/api/login", "username=ann&password=secret-word");
    EXPECT_EQ(login.status, 303);
    EXPECT_NE(login.header("Set-Cookie"), "");
    EXPECT_EQ(forum_post("/api/login", "username=ann&password=wrong-word").status, 404);
    HttpReply thread = forum_get("/thread?id=" + std::to_string(id));
    EXPECT_NE(thread.body.find("<h1 dir=\"auto\">Bikes</h1>"), std::string::npos);
    EXPECT_NE(thread.body.find("Which one?"), std::string::npos);
    EXPECT_NE(thread.body.find("Trains."), std::string::npos);
    for (int i = 0; i < 30; i++)
        EXPECT_NE(forum_get("/thread?id=" + std::to_string(burst[i]))
                      .body.find("<h1 dir=\"auto\">Burst " + std::to_string(i) + "</h1>"),
                  std::string::npos)
            << i;
    /* The session is in the file: the old cookie outlives the process. */
    EXPECT_NE(forum_get("/index", cookie).body.find("Logged in as <strong><bdi>ann</bdi></strong>"),
              std::string::npos);
    forum_stop(p);

    /* A file that holds the forum needs no schema.sql. */
    remove((dir + "/schema.sql").c_str());
    ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
    EXPECT_NE(forum_get("/thread?id=" + std::to_string(id)).body.find("Trains."),
              std::string::npos);
    forum_stop(p);

    std::string file = dir + "/forum.db";
    EXPECT_EQ(db_int(file, "SELECT count(*) FROM Threads WHERE title = 'Welcome to the forum'"), 1);
    EXPECT_EQ(db_int(file, "SELECT count(*) FROM Users"), 2);
    EXPECT_EQ(db_int(file, "SELECT count(*) FROM Threads"), 32);
    EXPECT_EQ(db_int(file, "PRAGMA user_version"), 1);
    EXPECT_EQ(db_text(file, "PRAGMA journal_mode"), "wal");
    remove_dir(dir);
}

TEST(Database, FilesThatAreNotTheForumsAreRefusedUntouched)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    std::string data = dir + "/data";
    write_file(data + "/notes.txt", "These are notes, not a database.\n");
    ASSERT_EQ(mkdir((data + "/dir").c_str(), 0755), 0);
    ASSERT_TRUE(db_exec(data + "/other.db",
                        "CREATE TABLE Accounts (id INTEGER PRIMARY KEY, name TEXT);"
                        "INSERT INTO Accounts (name) VALUES ('x');"));
    /* A forum file from a newer build: another forum's file, moved to the
    ** rollback journal so that it is one file, with a version above ours. */
    std::string forum_dir = make_shipped_site_dir();
    ASSERT_NE(forum_dir, "");
    make_forum_file(forum_dir);
    ASSERT_TRUE(db_exec(forum_dir + "/forum.db",
                        "PRAGMA journal_mode = DELETE; PRAGMA user_version = 99;"));
    ASSERT_EQ(system(("cp '" + forum_dir + "/forum.db' '" + data + "/future.db'").c_str()), 0);

    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    std::string real_dir = real;
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {"data/notes.txt", "Cannot open database 'data/notes.txt': file is not a database\n"},
        {"data/dir",
         "Cannot open database 'data/dir': unable to open database file (Is a directory)\n"},
        {"data/missing/forum.db", "Cannot open database 'data/missing/forum.db': unable to open "
                                  "database file (No such file or directory)\n"},
        {"data/other.db",
         "Cannot use database 'data/other.db': it holds another program's data, not the forum's\n"},
        /* Started where there is no upgrades/: the message says where it looked. */
        {"data/future.db", "Cannot use database 'data/future.db': it holds forum schema version "
                           "99, and this forum knows versions 1 to 1 (no upgrades/ in " +
                               real_dir + ")\n"},
    };
    std::string version = std::string(sqlite3_libversion()) + "\n";
    for (const Case &c : cases) {
        std::map<std::string, std::string> before = snapshot(data);
        ForumProcess p = forum_spawn(dir, {"--database", c.path});
        int status = forum_wait_exit(p, 20);
        if (status == -1000) forum_stop(p);
        EXPECT_EQ(status, 255) << c.path;
        EXPECT_EQ(p.out(), version) << c.path;
        EXPECT_EQ(p.err(), c.message) << c.path;
        EXPECT_TRUE(snapshot(data) == before) << c.path << ": the data directory changed";
    }
    /* With an upgrades/ that lacks the newer steps, the version alone is the reason. */
    ASSERT_EQ(mkdir((dir + "/upgrades").c_str(), 0755), 0);
    ForumProcess p = forum_spawn(dir, {"--database", "data/future.db"});
    int status = forum_wait_exit(p, 20);
    if (status == -1000) forum_stop(p);
    EXPECT_EQ(status, 255);
    EXPECT_EQ(p.err(), "Cannot use database 'data/future.db': it holds forum schema version 99, "
                       "and this forum knows versions 1 to 1\n");
    EXPECT_EQ(db_int(data + "/other.db", "SELECT count(*) FROM Accounts"), 1);
    remove_dir(dir);
    remove_dir(forum_dir);
}

TEST(Database, SchemaRunsOnceInOneTransaction)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    std::string file = dir + "/forum.db";
    std::string good = read_file(dir + "/schema.sql");
    write_file(dir + "/schema.sql", good + "INSERT INTO Nowhere VALUES (1);\n");
    ForumProcess p = forum_spawn(dir, {"--database", "forum.db"});
    EXPECT_EQ(forum_wait_exit(p, 20), 255);
    EXPECT_EQ(p.err(), "Cannot run schema: no such table: Nowhere\n");
    /* Nothing of the failed run is left: the next start finds an empty file. */
    EXPECT_EQ(db_int(file, "SELECT count(*) FROM sqlite_schema"), 0);
    EXPECT_EQ(db_int(file, "PRAGMA user_version"), 0);

    write_file(dir + "/schema.sql", good);
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
    EXPECT_EQ(
        forum_post("/api/signup",
                   "username=bo&email=e%40example.org&password1=pass-word&password2=pass-word")
            .status,
        303);
    forum_stop(p);
    /* A missing schema.sql does not matter to a file that holds the forum,
    ** and the schema is not run a second time on it. */
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
    EXPECT_EQ(forum_post("/api/login", "username=bo&password=pass-word").status, 303);
    forum_stop(p);
    EXPECT_EQ(db_int(file, "SELECT count(*) FROM Threads WHERE title = 'Welcome to the forum'"), 1);

    /* A new file without schema.sql cannot be set up. */
    remove((dir + "/schema.sql").c_str());
    p = forum_spawn(dir, {"--database", "fresh.db"});
    EXPECT_EQ(forum_wait_exit(p, 20), 255);
    EXPECT_EQ(p.out(), std::string(sqlite3_libversion()) + "\nCouldn't load schema\n");
    EXPECT_EQ(db_int(dir + "/fresh.db", "SELECT count(*) FROM sqlite_schema"), 0);
    remove_dir(dir);
}

TEST(Database, UpgradeStepsRunInOrderOnce)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    std::string file = dir + "/forum.db";
    make_forum_file(dir);
    ASSERT_EQ(db_int(file, "PRAGMA user_version"), 1);

    write_file(dir + "/upgrades/2.sql",
               "ALTER TABLE Threads ADD COLUMN sticky INTEGER NOT NULL DEFAULT 0;\n");
    write_file(dir + "/upgrades/3.sql",
               "CREATE TABLE Tags (thread INTEGER NOT NULL REFERENCES Threads(id), tag TEXT);\n"
               "INSERT INTO Tags SELECT id, 'sticky' FROM Threads WHERE sticky = 0;\n");
    /* Not in the unbroken row from 2, so not a step of this forum. */
    write_file(dir + "/upgrades/5.sql", "DROP TABLE Users;\n");
    std::vector<std::string> args = {"--database", "forum.db"};
    for (int start = 0; start < 2; start++) {
        ForumProcess p;
        ASSERT_TRUE(forum_start(p, dir, args)) << start << p.err();
        EXPECT_EQ(forum_post("/api/login", "username=first&password=pass-word").status, 303)
            << start;
        EXPECT_NE(forum_get("/index").body.find("Welcome to the forum"), std::string::npos)
            << start;
        forum_stop(p);
        EXPECT_EQ(db_int(file, "PRAGMA user_version"), 3) << start;
        EXPECT_EQ(db_int(file, "SELECT count(*) FROM Tags"), 1) << start;
    }

    /* A failing step leaves the file at the version before it. */
    write_file(dir + "/upgrades/4.sql",
               "CREATE TABLE Half (x);\nALTER TABLE Nowhere ADD COLUMN y;\n");
    ForumProcess p = forum_spawn(dir, args);
    EXPECT_EQ(forum_wait_exit(p, 20), 255);
    EXPECT_EQ(p.err(), "Cannot run upgrades/4.sql: no such table: Nowhere\n");
    EXPECT_EQ(db_int(file, "PRAGMA user_version"), 3);
    EXPECT_EQ(db_int(file, "SELECT count(*) FROM sqlite_schema WHERE name = 'Half'"), 0);
    remove((dir + "/upgrades/4.sql").c_str());

    /* A new file gets schema.sql, which is the newest schema: it is marked
    ** with the last step's version and no step runs on it. */
    write_file(dir + "/upgrades/2.sql", "CREATE TABLE StepRan (x);\n");
    ASSERT_TRUE(forum_start(p, dir, {"--database", "new.db"})) << p.err();
    forum_stop(p);
    EXPECT_EQ(db_int(dir + "/new.db", "PRAGMA user_version"), 3);
    EXPECT_EQ(db_int(dir + "/new.db",
                     "SELECT count(*) FROM sqlite_schema WHERE name IN ('StepRan', 'Tags')"),
              0);
    remove_dir(dir);
}

/* A file of schema version 1 with two threads and three replies, as a
** forum of that version left it. */
static const std::string kVersionOneFile = FORUM_SCHEMA_VERSION_1 + R"sql(
INSERT INTO Users VALUES (1, 'ann', '', '!'), (2, 'bob', '', '!');
INSERT INTO Threads VALUES (1, 1, 'Older', 'first', 1700000000), (2, 1, 'Newer', 'second', 1700000600);
INSERT INTO Replies VALUES (1, 1, 2, 'early', 1700001000), (2, 1, 2, 'late', 1700001200),
    (3, 1, 1, 'taken back', 1700001300);
)sql" + FORUM_VERSION_1_MARK;

/* The names of a table's columns, or of the triggers, in order. */
static std::string db_names(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    std::string names;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                names += std::string((const char *)sqlite3_column_text(stmt, 0)) + " ";
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return names;
}

/* Stops the forum however the test leaves, so that no process holds the
** port for the tests after it. */
struct StopsForum {
    ForumProcess &p;
    ~StopsForum() { forum_stop(p); }
};

TEST(Database, OlderFilesGainThreadActivity)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    std::vector<std::string> args = {"--database", "forum.db"};
    std::string file = dir + "/forum.db";
    ForumProcess p;
    StopsForum stops{p};
    ASSERT_TRUE(db_exec(file, kVersionOneFile.c_str()));

    /* At version 2 (edited and deleted posts), the last reply is deleted. */
    write_file(dir + "/upgrades/2.sql", read_file(FORUM_SOURCE_DIR "/upgrades/2.sql"));
    ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
    forum_stop(p);
    ASSERT_EQ(db_int(file, "PRAGMA user_version"), 2);
    ASSERT_TRUE(db_exec(file, "UPDATE Replies SET content = '', deleted = 1 WHERE id = 3"));

    /* The shipped step 3 counts the replies left and finds each thread's
    ** newest post, its author and the order of the newest posts. The pages
    ** of this build want the newest schema, so the file at version 3 is
    ** read with SQL. */
    write_file(dir + "/upgrades/3.sql", read_file(FORUM_SOURCE_DIR "/upgrades/3.sql"));
    ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
    EXPECT_EQ(p.err(), "");
    forum_stop(p);
    ASSERT_EQ(db_int(file, "PRAGMA user_version"), 3);
    const std::string activity_sql =
        "SELECT group_concat(row, ' ; ') FROM (SELECT id || ' ' || replies || ' ' || "
        "last_activity || ' ' || last_author || ' ' || bumped || ' ' || created_utc || ' / ' || "
        "last_utc AS row FROM Threads ORDER BY id)";
    const std::string replies_sql =
        "SELECT group_concat(row, ' ; ') FROM (SELECT id || ' ' || thread || ' ' || author || ' "
        "' || content || ' ' || deleted || ' ' || created_utc AS row FROM Replies ORDER BY id)";
    std::string activity = db_text(file, activity_sql), replies = db_text(file, replies_sql);
    EXPECT_EQ(activity, "1 2 1700001200 2 2 2023-11-14 22:13:20 / 2023-11-14 22:33:20 ; "
                        "2 0 1700000600 1 1 2023-11-14 22:23:20 / 2023-11-14 22:23:20");

    /* Step 4 (sessions in the file) leaves the posts as they are, and so
    ** does step 5, which makes the tables again (numbers never given
    ** twice) and adds pins, locks and reports, and so does every step
    ** after it up to the newest, whose columns the pages read (step 9:
    ** members who left). */
    for (int n = 4; n <= forum_newest_schema_version(); n++) {
        std::string step = "/upgrades/" + std::to_string(n) + ".sql";
        write_file(dir + step, read_file(std::string(FORUM_SOURCE_DIR) + step));
        ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
        EXPECT_EQ(p.err(), "") << step;
        forum_stop(p);
        EXPECT_EQ(db_text(file, activity_sql), activity) << step;
        EXPECT_EQ(db_text(file, replies_sql), replies) << step;
    }

    /* The pages show what the steps made. */
    ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
    std::string index = forum_get("/index").body;
    size_t older_at = index.find(">Older</a>"), newer_at = index.find(">Newer</a>");
    ASSERT_NE(older_at, std::string::npos) << index;
    EXPECT_LT(older_at, newer_at) << "the thread with the newest reply is first";
    EXPECT_NE(index.find("<span>by <a href=\"/user?name=ann\"><bdi>ann</bdi></a></span><span>2 "
                         "replies</span><span>last post by "
                         "<a href=\"/user?name=bob\"><bdi>bob</bdi></a> <a href=\"/thread?id="),
              std::string::npos)
        << index;
    EXPECT_NE(index.find("\"><time datetime=\"2023-11-14 22:33:20Z\">2023-11-14 22:33:20 "
                         "UTC</time>"),
              std::string::npos)
        << index;
    EXPECT_NE(index.find("<span>by <a href=\"/user?name=ann\"><bdi>ann</bdi></a></span><span>0 "
                         "replies</span><span>last post by "
                         "<a href=\"/user?name=ann\"><bdi>ann</bdi></a> <a href=\"/thread?id="),
              std::string::npos)
        << index;
    EXPECT_NE(index.find("\"><time datetime=\"2023-11-14 22:23:20Z\">"), std::string::npos)
        << index;
    HttpReply thread = forum_get("/thread?id=1");
    EXPECT_EQ(thread.status, 200);
    EXPECT_NE(thread.body.find(
                  "<strong><a href=\"/user?name=bob\"><bdi>bob</bdi></a></strong> wrote <time "
                  "datetime=\"2023-11-14 22:30:00Z\">"
                  "2023-11-14 22:30:00 UTC</time>"),
              std::string::npos);
    EXPECT_NE(thread.body.find("This reply was deleted."), std::string::npos);

    /* Step 4 (sessions in the file) leaves the posts as they are. */
    forum_stop(p);
    /* Every later step, as shipped. */
    int newest = 3;
    for (std::string step;
         !(step = read_file(FORUM_SOURCE_DIR "/upgrades/" + std::to_string(newest + 1) + ".sql"))
              .empty();
         newest++)
        write_file(dir + "/upgrades/" + std::to_string(newest + 1) + ".sql", step);
    ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
    EXPECT_EQ(forum_get("/index").body, index);

    /* The triggers work on the upgraded file: a reply brings its thread up. */
    std::string cookie = session_cookie_header(
        forum_post("/api/signup",
                   "username=cy&email=c%40example.org&password1=pass-word&password2=pass-word"));
    EXPECT_EQ(forum_post("/api/post", "thread=2&content=up", cookie).header("Location"),
              "/thread?id=2&page=1#reply-4");
    index = forum_get("/index").body;
    EXPECT_LT(index.find(">Newer</a>"), index.find(">Older</a>"));
    EXPECT_NE(
        index.find("<span>1 reply</span><span>last post by <a href=\"/user?name=cy\"><bdi>cy"),
        std::string::npos);
    forum_stop(p);
    EXPECT_EQ(db_int(file, "PRAGMA user_version"), newest);

    /* The upgraded file has the tables, indexes and triggers of a new one. */
    ASSERT_TRUE(forum_start(p, dir, {"--database", "new.db"})) << p.err();
    forum_stop(p);
    for (const char *sql :
         {"SELECT name FROM pragma_table_info('Threads')",
          "SELECT name FROM pragma_table_info('Replies')",
          "SELECT name FROM pragma_table_info('Users')",
          "SELECT name FROM pragma_table_info('Sessions')",
          "SELECT name FROM pragma_table_info('Reports')",
          "SELECT name FROM pragma_table_info('ModerationLog')",
          "SELECT name FROM pragma_table_info('EmailsSetAside')",
          "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name",
          "SELECT name FROM sqlite_schema WHERE type IN ('trigger', 'index') ORDER BY name"})
        EXPECT_EQ(db_names(file, sql), db_names(dir + "/new.db", sql)) << sql;
    EXPECT_EQ(db_int(dir + "/new.db", "PRAGMA user_version"), forum_newest_schema_version());
    remove_dir(dir);
}

/* A forum file at version 4, as a forum of that version left it: the
** version-1 tables and rows taken through the shipped steps 2 to 4 by the
** forum, with one member signed up, whose cookie is returned. */
static std::string make_version_four_file(const std::string &dir, ForumProcess &p)
{
    std::string file = dir + "/forum.db";
    EXPECT_TRUE(db_exec(file, kVersionOneFile.c_str()));
    for (const char *step : {"/upgrades/2.sql", "/upgrades/3.sql", "/upgrades/4.sql"})
        write_file(dir + step, read_file(std::string(FORUM_SOURCE_DIR) + step));
    EXPECT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
    /* The forum under test keeps each session's browser, a column of a
    ** later step: the sign-up's row has it, and then the file its shape of
    ** version 4 again. */
    EXPECT_TRUE(db_exec(file, "ALTER TABLE Sessions ADD COLUMN agent TEXT NOT NULL DEFAULT ''"));
    std::string cookie = session_cookie_header(forum_post(
        "/api/signup",
        "username=kept&email=Kept%40Example.org&password1=pass-word&password2=pass-word"));
    forum_stop(p);
    EXPECT_TRUE(db_exec(file, "ALTER TABLE Sessions DROP COLUMN agent"));
    EXPECT_EQ(db_int(file, "PRAGMA user_version"), 4);
    return cookie;
}

/* Step 5 makes Users, Threads and Replies again with AUTOINCREMENT and
** gives every address one account: on a real file of version 4, whose
** accounts share addresses (ASCII case aside), every account and post
** stays with its number, the oldest account keeps an address and each
** later one has it set aside; from then on a deleted thread's number is
** never given again. */
TEST(Database, StepFiveKeepsEveryAccountAndNumber)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    std::string file = dir + "/forum.db";
    ForumProcess p;
    StopsForum stops{p};
    std::string kept = make_version_four_file(dir, p);
    /* Addresses as older forums took them, and a session row whose account
    ** an operator removed with SQL (foreign keys off): a reference without
    ** its row from before the step, which the step may leave as it is. */
    ASSERT_TRUE(db_exec(file,
                        "UPDATE Users SET email = 'ann@example.org' WHERE id = 1;"
                        "UPDATE Users SET email = 'ANN@Example.ORG' WHERE id = 2;"
                        "INSERT INTO Users (id, username, email, password) VALUES"
                        " (9, 'cy', 'ann@example.org', '!'), (10, 'di', 'kept@example.org', '!'),"
                        " (11, 'ed', '', '!'), (12, 'fay', '', '!');"
                        "INSERT INTO Sessions VALUES (77, 404, zeroblob(32), 0, 0);"));
    std::string accounts = db_names(file, "SELECT id || ':' || username FROM Users ORDER BY id");
    std::string posts = db_names(file, "SELECT 't' || id || ':' || author || ':' || title FROM "
                                       "Threads UNION ALL SELECT 'r' || id || ':' || thread || "
                                       "':' || content FROM Replies ORDER BY 1");

    write_file(dir + "/upgrades/5.sql", read_file(FORUM_SOURCE_DIR "/upgrades/5.sql"));
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(db_int(file, "PRAGMA user_version"), 5);
    EXPECT_EQ(db_names(file, "SELECT id || ':' || username FROM Users ORDER BY id"), accounts);
    EXPECT_EQ(db_names(file, "SELECT 't' || id || ':' || author || ':' || title FROM Threads "
                             "UNION ALL SELECT 'r' || id || ':' || thread || ':' || content FROM "
                             "Replies ORDER BY 1"),
              posts);
    EXPECT_EQ(db_names(file, "SELECT id || '=' || email FROM Users WHERE id IN (1, 2, 3, 9, 10, "
                             "11, 12) ORDER BY id"),
              "1=ann@example.org 2= 3=Kept@Example.org 9= 10= 11= 12= ");
    EXPECT_EQ(db_names(file, "SELECT user_id || '=' || email FROM EmailsSetAside ORDER BY user_id"),
              "2=ANN@Example.ORG 9=ann@example.org 10=kept@example.org ");
    EXPECT_EQ(db_text(file, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db_int(file, "SELECT count(*) FROM pragma_foreign_key_check"), 1);
    EXPECT_EQ(db_int(file,
                     "SELECT count(*) FROM sqlite_sequence WHERE name IN ('Users', 'Threads', "
                     "'Replies')"),
              3);

    /* The pages read the newest schema, so the file takes the later steps
    ** before they are viewed. The session from before the step still logs
    ** in; the address is taken. */
    forum_stop(p);
    for (int n = 6; n <= forum_newest_schema_version(); n++) {
        std::string step = "/upgrades/" + std::to_string(n) + ".sql";
        write_file(dir + step, read_file(std::string(FORUM_SOURCE_DIR) + step));
    }
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
    EXPECT_NE(forum_get("/index", kept).body.find("Logged in as <strong><bdi>kept</bdi></strong>"),
              std::string::npos);
    HttpReply again =
        forum_post("/api/signup",
                   "username=new&email=KEPT%40example.org&password1=pass-word&password2=pass-word");
    EXPECT_EQ(again.status, 409);
    /* The newest thread deleted, its number stays its own. */
    ASSERT_TRUE(db_exec(file, "UPDATE Users SET moderator = 1 WHERE username = 'kept'"));
    ASSERT_EQ(forum_post("/api/post", "delete_thread=2", kept).status, 303);
    EXPECT_EQ(thread_id_of(forum_post("/api/post", "title=After&content=the+step", kept)), 3);
    EXPECT_EQ(forum_get("/thread?id=2").status, 410);
    EXPECT_EQ(forum_get("/thread?id=4").status, 404);
    remove_dir(dir);
}

/* Upgrade steps run with foreign keys off, so that a step may make a
** table again; one that leaves a reference without its row is rolled
** back, while references an operator's SQL broke before do not stop the
** next step. */
TEST(Database, AStepThatBreaksReferencesIsRolledBack)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    std::string file = dir + "/forum.db";
    std::string cmd = "cp -r '" FORUM_SOURCE_DIR "/upgrades' '" + dir + "/'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ForumProcess p;
    StopsForum stops{p};
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
    forum_stop(p);
    const int newest = forum_newest_schema_version();
    const std::string step = "upgrades/" + std::to_string(newest + 1) + ".sql";
    ASSERT_EQ(db_int(file, "PRAGMA user_version"), newest);

    /* The welcome thread's author goes: the thread would name nobody. */
    write_file(dir + "/" + step, "DELETE FROM Users WHERE username = 'forum';\n");
    p = forum_spawn(dir, {"--database", "forum.db"});
    EXPECT_EQ(forum_wait_exit(p, 20), 255);
    EXPECT_EQ(p.err(), "Cannot run " + step +
                           ": it leaves references to rows that are not "
                           "there (PRAGMA foreign_key_check)\n");
    EXPECT_EQ(db_int(file, "PRAGMA user_version"), newest);
    EXPECT_EQ(db_int(file, "SELECT count(*) FROM Users WHERE username = 'forum'"), 1);

    /* A session of an account removed with SQL breaks a reference already;
    ** a step that breaks none more runs, and so does one that makes a
    ** table others refer to again. */
    ASSERT_TRUE(db_exec(file, "INSERT INTO Sessions (id, user_id, secret_hash, created, last_used) "
                              "VALUES (5, 404, zeroblob(32), 0, 0)"));
    write_file(dir + "/" + step,
               /* the search triggers name Users: renaming a table to it checks them */
               "PRAGMA legacy_alter_table = ON;\n"
               "CREATE TABLE Again (id INTEGER PRIMARY KEY, username TEXT, email TEXT,"
               " password TEXT, moderator INTEGER, suspended INTEGER, admin INTEGER,"
               " joined INTEGER, name_key TEXT, departed INTEGER, reset_email TEXT,"
               " read_horizon INTEGER);\n"
               "INSERT INTO Again SELECT * FROM Users;\n"
               "DROP TABLE Users;\n"
               "ALTER TABLE Again RENAME TO Users;\n"
               "PRAGMA legacy_alter_table = OFF;\n");
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
    EXPECT_EQ(p.err(), "");
    forum_stop(p);
    EXPECT_EQ(db_int(file, "PRAGMA user_version"), newest + 1);
    EXPECT_EQ(db_int(file, "SELECT count(*) FROM Users WHERE username = 'forum'"), 1);
    EXPECT_EQ(db_int(file, "SELECT count(*) FROM pragma_foreign_key_check"), 1);
    remove_dir(dir);
}

/* The sqlite3 command on a database file, as an operator runs it beside
** the forum: statements go to its input, and each run waits (bounded) for
** the line it prints last, so the statements have taken effect when run
** returns. Killed by its pid at the end. */
struct SqliteShell {
    pid_t pid = -1;
    int in = -1, out = -1;
    int runs = 0;

    explicit SqliteShell(const std::string &file)
    {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            dup2(from[1], 2);
            close(to[1]);
            close(from[0]);
            execlp("sqlite3", "sqlite3", file.c_str(), (char *)nullptr);
            _exit(121);
        }
        close(to[0]);
        close(from[1]);
        in = to[1];
        out = from[0];
    }
    ~SqliteShell()
    {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    /* What the statements printed before the closing line, or "(no answer)". */
    std::string run(const std::string &sql)
    {
        std::string mark = "done-" + std::to_string(++runs);
        std::string text = sql + "\nSELECT '" + mark + "';\n";
        if (write(in, text.data(), text.size()) != (ssize_t)text.size()) return "(no answer)";
        std::string got;
        double end = now_seconds() + 10;
        while (got.find(mark + "\n") == std::string::npos && now_seconds() < end) {
            pollfd pfd = {out, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return "(no answer)";
            got.append(buf, (size_t)n);
        }
        size_t at = got.find(mark + "\n");
        return at == std::string::npos ? "(no answer)" : got.substr(0, at);
    }
};

static long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

/* Another process on the file: its read transaction holds back the log
** the deletion's checkpoint would empty, its write lock the forum's
** writes. Neither holds up the loop: pages are served throughout, writes
** are answered at once (503 with Retry-After while the lock is held), and
** once the process lets go, the next request finishes the checkpoint. */
TEST(Database, AnotherProcessOnTheFileHoldsUpNothing)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    ForumProcess p;
    StopsForum stops{p};
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db", "--quiet"})) << p.err();
    std::string file = dir + "/forum.db";
    auto file_bytes = [&] { return read_file(file) + read_file(file + "-wal"); };
    std::string ann = session_cookie_header(forum_post(
        "/api/signup", "username=ann&email=a%40x&password1=pass-word&password2=pass-word"));
    std::string thread =
        std::to_string(thread_id_of(forum_post("/api/post", "title=Busy&content=Opening", ann)));
    const std::string secret = "OnlyInTheDeletedReply";
    HttpReply reply = forum_post("/api/post", "thread=" + thread + "&content=" + secret, ann);
    ASSERT_EQ(reply.status, 303);
    std::string reply_id =
        reply.header("Location").substr(reply.header("Location").find("#reply-") + 7);

    SqliteShell shell(file);
    ASSERT_EQ(shell.run("BEGIN; SELECT count(*) FROM Replies;"), "1\n");
    /* A reader: everything is served, the deletion included. */
    EXPECT_EQ(forum_post("/api/post", "thread=" + thread + "&content=Beside+a+reader", ann).status,
              303);
    EXPECT_EQ(forum_post("/api/post", "delete_reply=" + reply_id, ann).status, 303);
    EXPECT_EQ(forum_get("/thread?id=" + thread).status, 200);
    EXPECT_NE(file_bytes().find(secret), std::string::npos) << "the reader did not hold the log";

    ASSERT_EQ(shell.run("COMMIT; BEGIN IMMEDIATE;"), "");
    /* A writer: pages are served, writes are refused busy. */
    struct Case {
        std::string path, body, cookie;
    } writes[] = {
        {"/api/post", "thread=" + thread + "&content=Beside+a+writer", ann},
        {"/api/post", "title=New&content=Thread", ann},
        {"/api/post", "edit_thread=" + thread + "&title=Busy&content=Edited", ann},
        {"/api/post", "delete_thread=" + thread, ann},
        {"/api/signup", "username=bob&email=b%40x&password1=pass-word&password2=pass-word", ""},
        /* A log-in writes its session into the file. */
        {"/api/login", "username=ann&password=pass-word", ""},
    };
    for (const Case &w : writes) {
        HttpReply r = forum_post(w.path, w.body, w.cookie);
        EXPECT_EQ(r.status, 503) << w.body;
        EXPECT_EQ(r.header("Retry-After"), "1") << w.body;
        EXPECT_EQ(r.header("Set-Cookie"), "") << w.body;
    }
    for (const std::string &page :
         {std::string("/index"), std::string("/hot"), "/thread?id=" + thread})
        EXPECT_EQ(forum_get(page).status, 200) << page;
    EXPECT_NE(file_bytes().find(secret), std::string::npos);

    /* Let go: the next requests empty the log, and writes work again. */
    ASSERT_EQ(shell.run("COMMIT;"), "");
    EXPECT_EQ(forum_get("/index").status, 200);
    EXPECT_EQ(forum_get("/index").status, 200);
    EXPECT_EQ(file_size(file + "-wal"), 0);
    EXPECT_EQ(file_bytes().find(secret), std::string::npos);
    EXPECT_EQ(forum_post("/api/signup",
                         "username=bob&email=b%40x&password1=pass-word&password2=pass-word")
                  .status,
              303);
    EXPECT_EQ(shell.run("SELECT count(*) FROM Users WHERE username = 'bob';"), "1\n");
    EXPECT_TRUE(forum_running(p));
    remove_dir(dir);
}

/* A forum killed while another process's read held a deletion's log: the
** next forum on the file empties it with its first request. */
TEST(Database, ADeletionLeftInTheLogIsScrubbedByTheNextStart)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    ForumProcess p;
    StopsForum stops{p};
    std::vector<std::string> args = {"--database", "forum.db", "--quiet"};
    ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
    std::string file = dir + "/forum.db";
    auto file_bytes = [&] { return read_file(file) + read_file(file + "-wal"); };
    std::string ann = session_cookie_header(forum_post(
        "/api/signup", "username=ann&email=a%40x&password1=pass-word&password2=pass-word"));
    std::string thread =
        std::to_string(thread_id_of(forum_post("/api/post", "title=Kept&content=Opening", ann)));
    const std::string secret = "GoneAfterTheRestart";
    HttpReply reply = forum_post("/api/post", "thread=" + thread + "&content=" + secret, ann);
    std::string location = reply.header("Location");
    std::string reply_id = location.substr(location.find("#reply-") + 7);

    SqliteShell shell(file);
    ASSERT_EQ(shell.run("BEGIN; SELECT count(*) FROM Replies;"), "1\n");
    EXPECT_EQ(forum_post("/api/post", "delete_reply=" + reply_id, ann).status, 303);
    forum_stop(p);
    /* The reader ends, but its connection stays, so closing it does not
    ** empty the log in the forum's place. */
    ASSERT_EQ(shell.run("COMMIT;"), "");
    ASSERT_NE(file_bytes().find(secret), std::string::npos);

    ASSERT_TRUE(forum_start(p, dir, args)) << p.err();
    EXPECT_EQ(forum_get("/thread?id=" + thread).status, 200);
    EXPECT_EQ(forum_get("/index").status, 200);
    EXPECT_EQ(file_size(file + "-wal"), 0);
    EXPECT_EQ(file_bytes().find(secret), std::string::npos);
    remove_dir(dir);
}
