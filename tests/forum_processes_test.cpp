/* Several forum processes on one database file (--database): members post
** through any of them as fast as they can and every post a process
** acknowledged is in the file, none answered 500, and the file stays
** sound; processes started at the same moment on a new file or on a file
** of the previous schema version all come up, and the schema is made or
** upgraded exactly once. */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "forum_process.h"

namespace {

const int PROCESSES = 4;

struct Db {
    sqlite3 *db = nullptr;
    explicit Db(const std::string &path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        }
    }
    ~Db() { sqlite3_close(db); }
    /* The first column of the first row as text; "(none)" without a row. */
    std::string text(const std::string &sql, long long bind = -1)
    {
        sqlite3_stmt *stmt = nullptr;
        std::string v = "(failed)";
        if (db && sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            if (bind >= 0) sqlite3_bind_int64(stmt, 1, bind);
            int code = sqlite3_step(stmt);
            if (code == SQLITE_ROW) {
                const unsigned char *t = sqlite3_column_text(stmt, 0);
                v = t ? (const char *)t : "(null)";
            } else if (code == SQLITE_DONE) {
                v = "(none)";
            }
        }
        sqlite3_finalize(stmt);
        return v;
    }
};

/* Free ports for n forums, distinct, found before any of them binds. They
** lie above the ports forum_own_port hands out (20000 to 30099), where no
** other test's forum can bind one between the check and the start; the
** two tests here hold the same lock and never run side by side. */
std::vector<int> free_ports(int n)
{
    std::vector<int> ports;
    for (int port = 30200 + (int)(getpid() % 500) * 4; (int)ports.size() < n && port < 32768;
         port++)
        if (loopback_port_free(port)) ports.push_back(port);
    return ports;
}

/* Starts PROCESSES forums on dir/forum.db at once, each on its own port,
** and waits for every one to listen (or to have exited). */
bool start_together(const std::string &dir, std::vector<ForumProcess> &forums,
                    std::vector<int> &ports)
{
    ports = free_ports(PROCESSES);
    if ((int)ports.size() < PROCESSES) return false;
    forums.resize(PROCESSES);
    for (int i = 0; i < PROCESSES; i++) {
        std::string sub = dir + "/p" + std::to_string(i);
        if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) return false;
        /* Each runs in a directory of its own (its standard output and
        ** error), with the site's files linked in. */
        for (const char *name : {"schema.sql", "pages", "upgrades"}) {
            std::string from = dir + "/" + name, to = sub + "/" + name;
            if (access(from.c_str(), F_OK) == 0 && access(to.c_str(), F_OK) != 0 &&
                symlink(from.c_str(), to.c_str()) != 0)
                return false;
        }
        forums[(size_t)i].dir = sub;
    }
    for (int i = 0; i < PROCESSES; i++) {
        std::vector<std::string> args = {"--database", "../forum.db", "--port",
                                         std::to_string(ports[(size_t)i])};
        forums[(size_t)i] = forum_spawn(forums[(size_t)i].dir, args);
    }
    bool all = true;
    for (int i = 0; i < PROCESSES; i++)
        all = wait_for_port(ports[(size_t)i], &forums[(size_t)i], 60) && all;
    return all;
}

void stop_all(std::vector<ForumProcess> &forums)
{
    for (ForumProcess &p : forums) forum_stop(p);
}

std::string site_with_upgrades()
{
    std::string dir = make_shipped_site_dir();
    std::string cmd = "cp -r '" FORUM_SOURCE_DIR "/upgrades' '" + dir + "/'";
    return !dir.empty() && system(cmd.c_str()) == 0 ? dir : "";
}

std::string cookie_of(const HttpReply &r)
{
    std::string sc = r.header("Set-Cookie");
    return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
}

/* One member posting through a keep-alive connection to each process in
** turn: even requests open a thread, odd ones reply to the member's
** newest thread. */
struct Poster {
    int number = 0;
    std::string cookie;
    std::vector<int> fds;
    std::map<int, std::string> threads; /* acknowledged: id -> title */
    std::map<int, std::string> replies; /* acknowledged: id -> content */
    long busy = 0;                      /* 503 with Retry-After */
    std::vector<std::string> errors;

    HttpReply exchange(int process, const std::vector<int> &ports, const std::string &raw)
    {
        int &fd = fds[(size_t)process];
        if (fd < 0) fd = connect_loopback((uint16_t)ports[(size_t)process]);
        HttpReply r;
        if (fd >= 0 && send_all(fd, raw)) r = read_reply(fd, 20);
        if (r.status == 0 || r.closed || strcasecmp(r.header("Connection").c_str(), "close") == 0) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        return r;
    }

    void run(const std::vector<int> &ports, double until)
    {
        fds.assign(ports.size(), -1);
        int newest = 1;
        for (long seq = 0; now_seconds() < until; seq++) {
            int process = (int)((number + seq) % (long)ports.size());
            std::string tag = "m" + std::to_string(number) + "-" + std::to_string(seq);
            bool thread = seq % 2 == 0;
            std::string body = thread ? "title=T+" + tag + "&content=c+" + tag
                                      : "thread=" + std::to_string(newest) + "&content=r+" + tag;
            HttpReply r = exchange(process, ports, request_text("POST", "/api/post", body, cookie));
            std::string where = r.header("Location");
            if (r.status == 503 && r.header("Retry-After") != "") {
                busy++;
            } else if (r.status == 303 && thread && where.rfind("/thread?id=", 0) == 0) {
                newest = atoi(where.c_str() + 11);
                threads[newest] = "T " + tag;
            } else if (r.status == 303 && !thread && where.find("#reply-") != std::string::npos) {
                replies[atoi(where.c_str() + where.find("#reply-") + 7)] = "r " + tag;
            } else {
                errors.push_back("process " + std::to_string(process) + ", " + tag + ": status " +
                                 std::to_string(r.status) + " " + where);
                if (errors.size() > 20) break;
            }
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

}  // namespace

/* Eight members post as fast as they can for ten seconds through four
** processes on one file, each member's requests going to every process
** in turn (so the session made through one process is honoured by all):
** every 303 names a row that is in the file with what was sent, no answer
** is anything but a 303 or a 503 with Retry-After, and the file is sound. */
TEST(Processes, EveryAcknowledgedPostOfEightMembersOnFourProcessesIsInTheFile)
{
    std::string dir = site_with_upgrades();
    ASSERT_NE(dir, "");
    std::vector<ForumProcess> forums;
    std::vector<int> ports;
    ASSERT_TRUE(start_together(dir, forums, ports));

    std::vector<Poster> posters(8);
    for (int i = 0; i < 8; i++) {
        posters[(size_t)i].number = i;
        HttpReply r = http_exchange(request_text("POST", "/api/signup",
                                                 "username=member" + std::to_string(i) +
                                                     "&email=m" + std::to_string(i) +
                                                     "%40example.org&password1=pass-word"
                                                     "&password2=pass-word"),
                                    ports[(size_t)(i % PROCESSES)]);
        ASSERT_EQ(r.status, 303) << r.head;
        posters[(size_t)i].cookie = cookie_of(r);
    }
    double until = now_seconds() + 10;
    std::vector<std::thread> running;
    for (Poster &p : posters) running.emplace_back([&p, &ports, until] { p.run(ports, until); });
    for (std::thread &t : running) t.join();
    for (ForumProcess &p : forums) EXPECT_TRUE(forum_running(p)) << p.err();
    stop_all(forums);

    Db file(dir + "/forum.db");
    long threads = 0, replies = 0, busy = 0;
    for (Poster &p : posters) {
        for (const std::string &e : p.errors) ADD_FAILURE() << "member " << p.number << ": " << e;
        for (auto &[id, title] : p.threads)
            EXPECT_EQ(file.text("SELECT title FROM Threads WHERE id = ?", id), title);
        for (auto &[id, content] : p.replies)
            EXPECT_EQ(file.text("SELECT content FROM Replies WHERE id = ?", id), content);
        EXPECT_GT(p.threads.size(), 0u) << "member " << p.number;
        threads += (long)p.threads.size();
        replies += (long)p.replies.size();
        busy += p.busy;
    }
    EXPECT_EQ(file.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(file.text("SELECT count(*) FROM Threads"), std::to_string(threads + 1));
    EXPECT_EQ(file.text("SELECT count(*) FROM Replies"), std::to_string(replies));
    printf("4 processes, 8 members, 10 s: %ld threads and %ld replies acknowledged, %ld answers "
           "503 (busy)\n",
           threads, replies, busy);
    remove_dir(dir);
}

/* Four processes started at the same moment, on a new file and on a file
** of the previous schema version: all come up and serve, the file is at
** the newest version and sound, the schema was made once (one welcome
** thread) and each step ran once (a second run of a step that adds a
** column fails, and its process with it). */
TEST(Processes, FourStartedAtOnceOnANewFileOrAnOlderOne)
{
    const int newest = forum_newest_schema_version();
    for (bool older : {false, true}) {
        SCOPED_TRACE(older ? "file of the previous version" : "new file");
        std::string dir = make_shipped_site_dir();
        ASSERT_NE(dir, "");
        std::string file = dir + "/forum.db";
        if (older) {
            /* A file one version back: a file of version 1 taken through
            ** the steps before the newest by a forum that knows no newer
            ** one, with a member and a thread in it. */
            sqlite3 *made = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &made), SQLITE_OK);
            const std::string welcome =
                "INSERT INTO Users VALUES (1, 'forum', '', '!');"
                "INSERT INTO Threads VALUES (1, 1, 'Welcome to the forum', 'Hello.', 1700000000);";
            EXPECT_EQ(sqlite3_exec(
                          made, (FORUM_SCHEMA_VERSION_1 + welcome + FORUM_VERSION_1_MARK).c_str(),
                          nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(made);
            ASSERT_EQ(mkdir((dir + "/upgrades").c_str(), 0755), 0);
            for (int step = 2; step < newest; step++) {
                std::string name = "/upgrades/" + std::to_string(step) + ".sql";
                write_file(dir + name, read_file(FORUM_SOURCE_DIR + name));
            }
            ForumProcess p;
            ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db"})) << p.err();
            /* The forum under test keeps each session's browser, a column
            ** of step 11: the sign-up's row has it, and then the file its
            ** shape of before again. */
            const bool agent = newest - 1 < 11;
            if (agent) Db(file).text("ALTER TABLE Sessions ADD COLUMN agent TEXT DEFAULT ''");
            std::string cookie = cookie_of(forum_post(
                "/api/signup",
                "username=kept&email=k%40example.org&password1=pass-word&password2=pass-word"));
            EXPECT_EQ(forum_post("/api/post", "title=Kept&content=still+here", cookie).status, 303);
            forum_stop(p);
            if (agent) Db(file).text("ALTER TABLE Sessions DROP COLUMN agent");
            ASSERT_EQ(Db(file).text("PRAGMA user_version"), std::to_string(newest - 1));
            std::string name = "/upgrades/" + std::to_string(newest) + ".sql";
            write_file(dir + name, read_file(FORUM_SOURCE_DIR + name));
        } else {
            std::string cmd = "cp -r '" FORUM_SOURCE_DIR "/upgrades' '" + dir + "/'";
            ASSERT_EQ(system(cmd.c_str()), 0);
        }

        std::vector<ForumProcess> forums;
        std::vector<int> ports;
        bool up = start_together(dir, forums, ports);
        for (ForumProcess &p : forums) EXPECT_TRUE(forum_running(p)) << p.err();
        ASSERT_TRUE(up);
        for (int i = 0; i < PROCESSES; i++) {
            HttpReply r = http_exchange(request_text("GET", "/index"), ports[(size_t)i]);
            EXPECT_EQ(r.status, 200) << "process " << i;
            EXPECT_NE(r.body.find(older ? "Kept" : "Welcome to the forum"), std::string::npos)
                << "process " << i;
        }
        stop_all(forums);

        Db db(file);
        EXPECT_EQ(db.text("PRAGMA user_version"), std::to_string(newest));
        EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(db.text("SELECT count(*) FROM pragma_foreign_key_check"), "0");
        EXPECT_EQ(db.text("SELECT count(*) FROM Threads WHERE title = 'Welcome to the forum'"),
                  "1");
        if (older) {
            EXPECT_EQ(db.text("SELECT count(*) FROM Threads WHERE title = 'Kept'"), "1");
            EXPECT_EQ(db.text("SELECT count(*) FROM Users WHERE username = 'kept'"), "1");
        }
        remove_dir(dir);
    }
}
