/*
** Test support: runs the forum binary as a real process in a temporary
** working directory, talks HTTP to it on 127.0.0.1 (replies framed by
** their Content-Length as in loopback_testutil.h) and stops it by its
** pid. Every wait is bounded so a broken server fails the test instead
** of hanging it.
**
** Ports: forum_start gives each forum a port of its own test process
** (--port, see forum_own_port), so tests run side by side; only a test of
** the default port itself starts the forum on 8080, and CTest keeps those
** apart with a lock (tests/README.md). The request helpers talk to the
** port of the forum started last unless given one.
*/
#ifndef FORUM_PROCESS_H
#define FORUM_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_testutil.h"

inline std::string make_temp_dir()
{
    char tmpl[] = "/tmp/forum-test-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    return dir ? dir : "";
}

inline void write_file(const std::string &path, const std::string &content)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        std::string parent = path.substr(0, slash);
        std::string cmd = "mkdir -p '" + parent + "'";
        if (system(cmd.c_str()) != 0) return;
    }
    std::ofstream(path, std::ios::binary) << content;
}

/* The text as a page shows what someone typed: the five characters that
** could open markup or end an attribute as entities. */
inline std::string html_escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* A fresh temporary directory holding copies of the shipped schema.sql
** and pages/; "" if it could not be made. */
inline std::string make_shipped_site_dir()
{
    std::string dir = make_temp_dir();
    std::string cmd =
        "cp -r '" FORUM_SOURCE_DIR "/schema.sql' '" FORUM_SOURCE_DIR "/pages' '" + dir + "/'";
    return !dir.empty() && system(cmd.c_str()) == 0 ? dir : "";
}

/* The shipped site with the upgrade steps too, for a forum on a file. */
inline std::string make_shipped_site_dir_with_upgrades()
{
    std::string dir = make_shipped_site_dir();
    std::string cmd = "cp -r '" FORUM_SOURCE_DIR "/upgrades' '" + dir + "/'";
    return !dir.empty() && system(cmd.c_str()) == 0 ? dir : "";
}

/* Removes a test's directory with all it holds. */
inline bool remove_dir(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    return system(cmd.c_str()) == 0;
}

inline double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct ForumProcess {
    pid_t pid = -1;
    std::string dir;
    std::string out_path() const { return dir + "/stdout.txt"; }
    std::string err_path() const { return dir + "/stderr.txt"; }
    std::string out() const { return read_file(out_path()); }
    std::string err() const { return read_file(err_path()); }
};

/* Runs the forum in dir with the given command-line arguments; with
** max_open_files > 0 under that limit on open files (soft and hard, so
** that the forum cannot raise it); in_child, when given, runs in the new
** process before the forum starts (to set a limit as a shell's ulimit
** would). */
inline ForumProcess forum_spawn(const std::string &dir, const std::vector<std::string> &args = {},
                                long max_open_files = 0, void (*in_child)() = nullptr)
{
    ForumProcess p;
    p.dir = dir;
    p.pid = fork();
    if (p.pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        if (max_open_files > 0) {
            rlimit lim = {(rlim_t)max_open_files, (rlim_t)max_open_files};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(122);
        }
        if (in_child) in_child();
        int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv = {(char *)FORUM_BINARY};
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(FORUM_BINARY, argv.data());
        _exit(121);
    }
    return p;
}

/* Exit status of the process, or -1000 if it is still running after the
** timeout. */
inline int forum_wait_exit(ForumProcess &p, double timeout = 10)
{
    double end = now_seconds() + timeout;
    while (now_seconds() < end) {
        int status;
        pid_t r = waitpid(p.pid, &status, WNOHANG);
        if (r == p.pid) {
            p.pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        usleep(10000);
    }
    return -1000;
}

inline bool forum_running(ForumProcess &p)
{
    if (p.pid <= 0) return false;
    int status;
    return waitpid(p.pid, &status, WNOHANG) == 0;
}

inline bool wait_for_port(int port, ForumProcess *p, double timeout = 20)
{
    double end = now_seconds() + timeout;
    while (now_seconds() < end) {
        if (p && !forum_running(*p)) return false;
        int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(20000);
    }
    return false;
}

inline void forum_stop(ForumProcess &p)
{
    if (p.pid > 0) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, nullptr, 0);
        p.pid = -1;
    }
}

/* Where the forum listens when started without --port. */
static const int FORUM_DEFAULT_PORT = 8080;

/* The port the request helpers below talk to when given none: that of the
** forum this process started last. */
inline int forum_port = FORUM_DEFAULT_PORT;

/* Whether nothing listens on 127.0.0.1:port, tried as the forum binds it
** (SO_REUSEADDR, so the leftovers of a forum stopped before count as
** free). */
inline bool loopback_port_free(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = loopback_address((uint16_t)port);
    bool bound = bind(fd, (sockaddr *)&sa, sizeof sa) == 0;
    close(fd);
    return bound;
}

/* A free port of this test process's own: the first free one from 20000
** plus the pid modulo 10000, so test processes that run side by side
** start from different ports. The range lies below the kernel's ephemeral
** ports (32768 up), which outgoing connections and binds of port 0 take
** theirs from, so none of those can be holding it when the forum binds.
** -1 when the 100 ports from there are all taken. */
inline int forum_own_port()
{
    int first = 20000 + (int)(getpid() % 10000);
    for (int port = first; port < first + 100; port++)
        if (loopback_port_free(port)) return port;
    return -1;
}

/* Starts the forum in dir with args and waits until it accepts
** connections. With port 0 it listens on a port found by forum_own_port
** (--port is added to args); any other port is where args make it listen
** (FORUM_DEFAULT_PORT without --port). The port must be free first:
** otherwise a forum left by someone else would answer in place of ours.
** max_open_files and in_child are forum_spawn's. On
** success, forum_port is the forum's port. */
inline bool forum_start(ForumProcess &p, const std::string &dir, std::vector<std::string> args = {},
                        int port = 0, long max_open_files = 0, void (*in_child)() = nullptr)
{
    if (port == 0) {
        port = forum_own_port();
        if (port < 0) {
            fprintf(stderr, "no free port for the forum\n");
            return false;
        }
        args.push_back("--port");
        args.push_back(std::to_string(port));
    }
    /* Tried by binding rather than connecting: a connection to a listener
    ** whose backlog is full would hang past every bound here. */
    double end = now_seconds() + 30;
    while (!loopback_port_free(port)) {
        if (now_seconds() > end) {
            fprintf(stderr, "port %d is taken by another process\n", port);
            return false;
        }
        usleep(100000);
    }
    p = forum_spawn(dir, args, max_open_files, in_child);
    if (!wait_for_port(port, &p)) return false;
    usleep(20000);
    forum_port = port;
    return forum_running(p);
}

struct HttpReply {
    int status = 0;
    std::string head; /* status line and headers, CRLFs included */
    std::string body;
    bool closed = false; /* read_reply: the peer ended the connection before the reply came whole */
    std::string header(const std::string &name) const { return http_header_value(head, name); }
};

/* Splits a complete reply off the front of buf; false while incomplete. */
inline bool take_reply(std::string &buf, HttpReply *out)
{
    size_t length = http_reply_length(buf);
    if (length == std::string::npos) return false;
    size_t head_end = buf.find("\r\n\r\n");
    HttpReply r;
    r.head = buf.substr(0, head_end + 2);
    r.status = atoi(r.head.c_str() + 9);
    r.body = buf.substr(head_end + 4, length - head_end - 4);
    buf.erase(0, length);
    *out = r;
    return true;
}

/* Reads whatever arrives within timeout seconds of silence, until EOF. */
inline std::string recv_some(int fd, double timeout, bool *eof)
{
    std::string got;
    char buf[65536];
    double end = now_seconds() + timeout;
    *eof = false;
    while (now_seconds() < end) {
        pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, 50);
        if (r <= 0) {
            if (!got.empty()) break;
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            *eof = true;
            break;
        }
        got.append(buf, (size_t)n);
    }
    return got;
}

/* Reads one reply from fd. If none comes whole within timeout seconds or
** before the peer ends the connection (closed), what came of it: the status
** and body so far once the head is in, else status 0. */
inline HttpReply read_reply(int fd, double timeout = 10)
{
    HttpReply r;
    std::string buf;
    double end = now_seconds() + timeout;
    char tmp[65536];
    while (now_seconds() < end) {
        if (take_reply(buf, &r)) return r;
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
            r.closed = true;
            break;
        }
        buf.append(tmp, (size_t)n);
    }
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
        r.head = buf.substr(0, head_end + 2);
        r.status = atoi(r.head.c_str() + 9);
        r.body = buf.substr(head_end + 4);
    }
    return r;
}

/* The text of one request; a POST or PUT carries its body with its
** length. headers are whole lines, each ended by CR LF. */
inline std::string request_text(const std::string &method, const std::string &path,
                                const std::string &body = "", const std::string &headers = "")
{
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (method == "POST" || method == "PUT")
        raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
    return raw + "\r\n" + body;
}

/* One request on a fresh connection. */
inline HttpReply http_exchange(const std::string &raw, int port = forum_port)
{
    int fd = connect_loopback(port);
    if (fd < 0) return HttpReply{};
    send_all(fd, raw);
    HttpReply r = read_reply(fd);
    close(fd);
    return r;
}

inline HttpReply forum_get(const std::string &path, const std::string &headers = "")
{
    return http_exchange(request_text("GET", path, "", headers));
}

inline HttpReply forum_post(const std::string &path, const std::string &body,
                            const std::string &headers = "")
{
    return http_exchange(request_text("POST", path, body, headers));
}

/* The session cookie an answer sets: its value (after "sess_id="), empty
** when it sets none; or the request header line that sends it back. */
inline std::string session_cookie_value(const HttpReply &r)
{
    std::string sc = r.header("Set-Cookie");
    size_t eq = sc.find('='), semi = sc.find(';');
    return eq == std::string::npos ? "" : sc.substr(eq + 1, semi - eq - 1);
}

inline std::string session_cookie_header(const HttpReply &r)
{
    std::string sc = r.header("Set-Cookie");
    return "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
}

/* One forum process of a test that runs several, and a request to it
** with the session cookie value, if any. */
struct SiteProcess {
    ForumProcess process;
    std::string dir;
    int port = 0;
};

inline HttpReply site_request(const SiteProcess &site, const std::string &method,
                              const std::string &path, const std::string &body = "",
                              const std::string &cookie = "")
{
    std::string headers = cookie.empty() ? "" : "Cookie: sess_id=" + cookie + "\r\n";
    return http_exchange(request_text(method, path, body, headers), site.port);
}

/* A page that prints the rows of the SQL in its query field "sql", a
** line each, columns separated by tabs: tests read the database through
** the forum's own connection with it. */
static const char *const FORUM_SQL_PAGE = R"(let rows = $query($param("sql"))
for r in rows: {
  for k, n in r: {
    if n > 1: print "\t"
    print r[k]
  }
  print "\n"
}
)";

/* The tables of a database file as the first forum of schema version 1
** made them, and the marks that name such a file the forum's; tests of
** the upgrade steps put their own rows between the two. */
/* The newest schema version: the last N of the row of steps upgrades/N.sql
** from 2 that the source tree ships. */
inline int forum_newest_schema_version()
{
    int version = 1;
    while (
        access((std::string(FORUM_SOURCE_DIR "/upgrades/") + std::to_string(version + 1) + ".sql")
                   .c_str(),
               F_OK) == 0)
        version++;
    return version;
}

static const std::string FORUM_SCHEMA_VERSION_1 = R"sql(
CREATE TABLE Users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE COLLATE NOCASE,
    email TEXT NOT NULL, password TEXT NOT NULL);
CREATE TABLE Threads (id INTEGER PRIMARY KEY, author INTEGER NOT NULL REFERENCES Users(id),
    title TEXT NOT NULL, content TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE Replies (id INTEGER PRIMARY KEY, thread INTEGER NOT NULL REFERENCES Threads(id),
    author INTEGER NOT NULL REFERENCES Users(id), content TEXT NOT NULL, created INTEGER NOT NULL);
CREATE INDEX ThreadsByCreated ON Threads(created, id);
CREATE INDEX RepliesByThread ON Replies(thread, id);
)sql";
static const std::string FORUM_VERSION_1_MARK = R"sql(
PRAGMA application_id = 1181708917;
PRAGMA user_version = 1;
)sql";
#endif
