/* The forum's command line: options that are not understood stop it
** before anything starts, --help answers on standard output, and --port
** moves the listening socket. */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "forum_process.h"

/* The TCP ports that process pid listens on: its descriptors' socket
** inodes looked up in the kernel's socket tables. Unlike a connection
** attempt, this does not mistake another program's listener for the
** forum's. */
static std::vector<int> listening_ports(pid_t pid)
{
    std::set<std::string> inodes;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fd_dir.c_str());
    if (!dir) return {};
    while (dirent *e = readdir(dir)) {
        char target[64];
        ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target);
        std::string link(target, n > 0 ? (size_t)n : 0);
        if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    closedir(dir);
    std::vector<int> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table));
        std::string line;
        std::getline(lines, line); /* the column names */
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state == "0A" && inodes.count(inode)) /* 0A: listening */
                ports.push_back(
                    (int)strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
        }
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

static const std::string kUsage =
    "usage: forum [--database PATH] [--quiet] [--port N] [--cache] [--public-url URL]\n"
    "             [--mail-from ADDRESS] [--help]\n"
    "       forum --database PATH --send-mail --mail-from ADDRESS [--public-url URL]\n"
    "       forum --database PATH --set-password NAME   (the password on standard input)\n";

TEST(Options, CommandLinesThatDoNotRun)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_has; /* a line that standard error holds */
    } cases[] = {
        {{"--bogus"}, 2, "unrecognized option '--bogus'"},
        {{"-q"}, 2, "invalid option -- 'q'"},
        {{"--port"}, 2, "option '--port' requires an argument"},
        {{"--database"}, 2, "option '--database' requires an argument"},
        {{"--database="}, 2, "forum: --database needs a file path\n"},
        {{"--port", "0"}, 2, "forum: --port needs a number from 1 to 65535, not '0'\n"},
        {{"--port", "65536"}, 2, "forum: --port needs a number from 1 to 65535, not '65536'\n"},
        {{"--port", "abc"}, 2, "forum: --port needs a number from 1 to 65535, not 'abc'\n"},
        {{"--port=80x"}, 2, "forum: --port needs a number from 1 to 65535, not '80x'\n"},
        {{"--port", "-1"}, 2, "forum: --port needs a number from 1 to 65535, not '-1'\n"},
        {{"--port", ""}, 2, "forum: --port needs a number from 1 to 65535, not ''\n"},
        {{"serve"}, 2, "forum: unexpected argument 'serve'\n"},
        {{"--quiet", "--", "x"}, 2, "forum: unexpected argument 'x'\n"},
        {{"--help", "--bogus"}, 2, "unrecognized option '--bogus'"},
        /* Links in mail and feeds are this address with a path after it. */
        {{"--public-url", "forum.example.org"}, 2, "--public-url needs an http or https address"},
        {{"--public-url", "ftp://forum.example.org"}, 2, "--public-url needs an http or https"},
        {{"--public-url", "https://"}, 2, "--public-url needs an http or https address"},
        {{"--public-url", "https:///x"}, 2, "--public-url needs an http or https address"},
        {{"--public-url", "https://a.org/?x=1"}, 2, "--public-url needs an http or https"},
        {{"--public-url", "https://a.org/#top"}, 2, "--public-url needs an http or https"},
        {{"--public-url", "https://user@a.org"}, 2, "--public-url needs an http or https"},
        {{"--public-url", "https://a.org/x y"}, 2, "--public-url needs an http or https"},
        /* The From address goes into headers and to sendmail. */
        {{"--mail-from", "forum"}, 2, "--mail-from needs an address such as"},
        {{"--mail-from", "-oQ/tmp/x@a.org"}, 2, "--mail-from needs an address such as"},
        {{"--mail-from", "a@b.org\r\nBcc: c@d.org"}, 2, "--mail-from needs an address such as"},
        {{"--mail-from", "a b@c.org"}, 2, "--mail-from needs an address such as"},
        {{"--mail-from", "a@-b.org"}, 2, "--mail-from needs an address such as"},
        {{"--mail-from", "a..b@c.org"}, 2, "--mail-from needs an address such as"},
        /* The errands work on a file, one at a time. */
        {{"--send-mail"}, 2, "forum: --send-mail and --set-password work on a --database file\n"},
        {{"--set-password", "alice"}, 2, "work on a --database file\n"},
        {{"--database", "f.db", "--send-mail", "--set-password", "a"}, 2, "one errand each\n"},
        /* A message needs a From. */
        {{"--database", "f.db", "--send-mail"}, 2, "--send-mail needs --mail-from ADDRESS\n"},
    };
    /* schema.sql and pages are there, so a command line taken for a good
    ** one would start serving instead of ending. */
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += "[" + a + "] ";
        ForumProcess p = forum_spawn(dir, c.args);
        int status = forum_wait_exit(p, 20);
        if (status == -1000) forum_stop(p);
        EXPECT_EQ(status, c.status) << line;
        EXPECT_EQ(p.out(), "") << line;
        std::string err = p.err();
        EXPECT_NE(err.find(c.err_has), std::string::npos) << line << err;
        EXPECT_GE(err.size(), kUsage.size()) << line;
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), kUsage.size())), kUsage)
            << line << err;
    }
    remove_dir(dir);
}

TEST(Options, HelpGoesToStandardOutput)
{
    std::string dir = make_temp_dir(); /* nothing to serve: --help must not need it */
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"--port", "9", "--help"}}) {
        ForumProcess p = forum_spawn(dir, args);
        EXPECT_EQ(forum_wait_exit(p, 20), 0);
        std::string out = p.out();
        EXPECT_EQ(out.rfind(kUsage, 0), 0u) << out;
        for (const char *option :
             {"--database PATH", "--quiet", "--port N", "--cache", "--public-url URL",
              "--mail-from ADDRESS", "--send-mail", "--set-password NAME", "--help"})
            EXPECT_NE(out.find(std::string("\n  ") + option), std::string::npos) << option;
        EXPECT_EQ(p.err(), "");
    }
    remove_dir(dir);
}

TEST(Options, PortMovesTheListeningSocket)
{
    const int port = forum_own_port();
    ASSERT_GT(port, 0);
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {"--port", std::to_string(port)}, port)) << p.err();
    HttpReply index = http_exchange(request_text("GET", "/index"), port);
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("Welcome to the forum"), std::string::npos);
    EXPECT_EQ(listening_ports(p.pid), std::vector<int>{port})
        << "the forum listens on 8080 or another port as well";
    /* Without --quiet the console is as without options. */
    EXPECT_NE(p.out().find("/index\n=== PROGRAM ===\n"), std::string::npos);
    forum_stop(p);
    remove_dir(dir);
}
