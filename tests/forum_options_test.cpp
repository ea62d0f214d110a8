/* The forum's command line: options that are not understood stop it
** before anything starts, --help answers on standard output, and --port
** moves the listening socket. The options are those of the forum's table
** of them (forum/options.h): getopt_long, the usage, --help and the
** README's table must each name every row of it, and nothing else. */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "forum/options.h"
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

/* "--name ARG" (or "--name"), as the usage, --help and the README
** write an option of the table. */
static std::string spelled(const OptionRow &row)
{
    return std::string("--") + row.name + (row.argument ? std::string(" ") + row.argument : "");
}

static std::vector<std::string> spelled_options()
{
    std::vector<std::string> all;
    for (int i = 0; i < options_count; i++) all.push_back(spelled(options_table[i]));
    return all;
}

/* What `forum --help` prints, run in dir. */
static std::string help_output(const std::string &dir)
{
    ForumProcess p = forum_spawn(dir, {"--help"});
    EXPECT_EQ(forum_wait_exit(p, 20), 0);
    return p.out();
}

/* The usage: the lines --help opens with, the first "usage: forum ...",
** the others indented under it. */
static std::string usage_of(const std::string &help)
{
    if (help.rfind("usage: forum ", 0) != 0) return "";
    size_t end = 0;
    do {
        size_t line_end = help.find('\n', end);
        if (line_end == std::string::npos) return "";
        end = line_end + 1;
    } while (end < help.size() && help[end] == ' ');
    return help.substr(0, end);
}

/* The distinct "--name" words of text, sorted. */
static std::set<std::string> option_words(const std::string &text)
{
    std::set<std::string> words;
    static const std::regex word("--[a-z][a-z-]*");
    for (std::sregex_iterator m(text.begin(), text.end(), word), end; m != end; ++m)
        words.insert(m->str());
    return words;
}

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
    /* Each ends with the usage, as --help begins with it. */
    const std::string usage = usage_of(help_output(dir));
    ASSERT_NE(usage, "");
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
        EXPECT_GE(err.size(), usage.size()) << line;
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), usage.size())), usage)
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
        EXPECT_NE(usage_of(out), "") << out;
        for (const std::string &option : spelled_options())
            EXPECT_NE(out.find("\n  " + option + " "), std::string::npos) << option;
        EXPECT_EQ(p.err(), "");
    }
    remove_dir(dir);
}

/* The usage names every option of the table, each with its argument,
** and no other. */
TEST(Options, UsageNamesEveryOption)
{
    std::string dir = make_temp_dir();
    const std::string usage = usage_of(help_output(dir));
    ASSERT_NE(usage, "");
    std::set<std::string> names;
    for (int i = 0; i < options_count; i++) {
        const OptionRow &row = options_table[i];
        names.insert(std::string("--") + row.name);
        EXPECT_NE(usage.find(spelled(row)), std::string::npos) << usage << row.name;
    }
    EXPECT_EQ(option_words(usage), names) << usage;
    remove_dir(dir);
}

/* getopt_long knows each option of the table, and whether it takes an
** argument: one that does is refused without it, one that does not is
** refused with one. */
TEST(Options, EveryOptionIsReadWithOrWithoutItsArgument)
{
    std::string dir = make_temp_dir();
    for (int i = 0; i < options_count; i++) {
        const OptionRow &row = options_table[i];
        std::string option = std::string("--") + row.name;
        std::vector<std::string> args{row.argument ? option : option + "=x"};
        std::string says = "option '" + option + "' " +
                           (row.argument ? "requires an argument" : "doesn't allow an argument");
        ForumProcess p = forum_spawn(dir, args);
        EXPECT_EQ(forum_wait_exit(p, 20), 2) << option;
        EXPECT_NE(p.err().find(says), std::string::npos) << option << p.err();
    }
    remove_dir(dir);
}

/* The README's table of options ("| `--name ARG` | what it does |") has
** a row for each option of the table, and none for another. */
TEST(Options, ReadmeListsEveryOption)
{
    std::ifstream readme(FORUM_SOURCE_DIR "/README.md");
    ASSERT_TRUE(readme) << FORUM_SOURCE_DIR "/README.md";
    std::vector<std::string> listed;
    bool in_table = false;
    static const std::regex row("^\\| `(--[^`]+)` \\|");
    for (std::string line; std::getline(readme, line);) {
        if (line == "| option | what it does |") in_table = true;
        else if (in_table && line.empty()) break;
        std::smatch m;
        if (in_table && std::regex_search(line, m, row)) listed.push_back(m[1]);
    }
    std::vector<std::string> options = spelled_options();
    std::sort(listed.begin(), listed.end());
    std::sort(options.begin(), options.end());
    EXPECT_EQ(listed, options);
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
