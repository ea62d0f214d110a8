/*
** Reliability of the whole forum process under load, faults and hostile
** input. Every test starts the real binary with the shipped schema and
** pages in a temporary directory and drives it over 127.0.0.1, on a port
** of its own.
**
** Load: 1000 concurrent keep-alive connections for a fixed time with every
** body compared; the connection beyond the 1024-slot table takes the slot
** of the connection idle longest, or waits in the listen backlog while
** every slot holds a request in progress and is served as soon as one
** frees; a new visitor served beside 64 connections pipelining 100
** requests each, and beside 1,100 idle connections; 100,000 requests with
** the resident memory sampled after a warm-up.
** Faults: peers that reset mid-request, mid-body and mid-response, peers
** that never read, peers that send one byte at a time, pipelines past the
** exchange limit, the server stopped and continued, all in the middle of
** other traffic, and a forum out of descriptors; afterwards every
** acknowledged account, session and post must still be there.
** Hostile input: tables of malformed, oversized and odd requests, form
** fields and templates.
**
** Figures are printed at the end of each test and of the whole run, and
** appended to reliability-figures.txt in the build directory.
** FORUM_SOAK_SECONDS=N stretches the timed load phases to N seconds each.
*/
#include <gtest/gtest.h>

#include <ctype.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forum_load.h"

/* ---- Figures ------------------------------------------------------ */

struct Figure {
    std::string test, name, value;
};
static std::vector<Figure> all_figures;

static std::string current_test()
{
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    return t ? std::string(t->test_suite_name()) + "." + t->name() : "";
}

static void figure(const std::string &name, const std::string &value)
{
    all_figures.push_back(Figure{current_test(), name, value});
}

static std::string fmt(const char *f, double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, f, v);
    return buf;
}

static void print_figures(size_t from, FILE *to)
{
    for (size_t i = from; i < all_figures.size(); i++)
        fprintf(to, "  %-44s %-40s %s\n", all_figures[i].test.c_str(), all_figures[i].name.c_str(),
                all_figures[i].value.c_str());
}

struct FiguresAtEnd : testing::Environment {
    void TearDown() override
    {
        if (all_figures.empty()) return;
        printf("\n==== reliability figures ====\n");
        print_figures(0, stdout);
    }
};
[[maybe_unused]] static testing::Environment *const figures_env =
    testing::AddGlobalTestEnvironment(new FiguresAtEnd);

static double soak_seconds()
{
    const char *s = getenv("FORUM_SOAK_SECONDS");
    return s ? atof(s) : 0;
}

/* ---- Requests and the ledger of what the forum acknowledged --------- */

static std::string form_encode(const std::string &s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c)) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

static std::string cookie_line(const std::string &cookie)
{
    return cookie.empty() ? "" : "Cookie: " + cookie + "\r\n";
}

static std::string get_req(const std::string &path, const std::string &cookie = "")
{
    return request_text("GET", path, "", cookie_line(cookie));
}

static std::string post_req(const std::string &path, const std::string &body,
                            const std::string &cookie = "")
{
    return request_text("POST", path, body, cookie_line(cookie));
}

static std::string signup_body(const std::string &name, const std::string &pass)
{
    return "username=" + form_encode(name) + "&email=" + form_encode(name + "@example.org") +
           "&password1=" + form_encode(pass) + "&password2=" + form_encode(pass);
}

static std::string login_body(const std::string &name, const std::string &pass)
{
    return "username=" + form_encode(name) + "&password=" + form_encode(pass);
}

struct Account {
    std::string name, pass, cookie; /* cookie: "sess_id=N" */
};
struct Thread {
    int id;
    std::string title, content;
};
/* What the forum acknowledged during a test, to be found again at its end. */
struct Ledger {
    std::vector<Account> accounts;
    std::vector<Thread> threads;
};

/* The session cookie of a sign-up or log-in answer; empty unless it is
** the 303 to /index with a fresh positive session id. */
static std::string session_of(const HttpReply &r)
{
    std::string sc = r.header("Set-Cookie");
    if (r.status != 303 || r.header("Location") != "/index" || sc.rfind("sess_id=", 0) != 0)
        return "";
    std::string cookie = sc.substr(0, sc.find(';'));
    return atoi(cookie.c_str() + 8) > 0 ? cookie : "";
}

static Account signup(const std::string &name, const std::string &pass = "reliable-pw")
{
    HttpReply r = http_exchange(post_req("/api/signup", signup_body(name, pass)));
    Account a{name, pass, session_of(r)};
    EXPECT_FALSE(a.cookie.empty()) << "sign-up of " << name << " answered " << r.status;
    return a;
}

static int post_thread(const std::string &cookie, const std::string &title,
                       const std::string &content)
{
    HttpReply r = http_exchange(post_req(
        "/api/post", "title=" + form_encode(title) + "&content=" + form_encode(content), cookie));
    std::string loc = r.header("Location");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(loc.rfind("/thread?id=", 0), 0u) << loc;
    return loc.rfind("/thread?id=", 0) == 0 ? atoi(loc.c_str() + 11) : -1;
}

static std::string logged_in_marker(const std::string &name)
{
    return "Logged in as <strong><bdi>" + html_escaped(name) + "</bdi></strong>";
}

/* Every acknowledged session still names its account, every account
** still logs in with its password, every thread still shows. */
/* A post's text as its page shows it: the forum's own formatting, asked
** of the preview route. */
static std::string shown_post(const std::string &content)
{
    HttpReply r = http_exchange(post_req("/api/preview", "content=" + form_encode(content)));
    EXPECT_EQ(r.status, 200) << content;
    return "<div class=\"post\" dir=\"auto\">" + r.body + "</div>";
}

static void expect_ledger_intact(const Ledger &ledger)
{
    const std::vector<Account> &accounts = ledger.accounts;
    const std::vector<Thread> &threads = ledger.threads;
    int sessions_ok = 0, logins_ok = 0, threads_ok = 0;
    for (const Account &a : accounts) {
        HttpReply page = http_exchange(get_req("/index", a.cookie));
        if (page.status == 200 && page.body.find(logged_in_marker(a.name)) != std::string::npos)
            sessions_ok++;
        else ADD_FAILURE() << "session of " << a.name << " lost";
        /* The check's own session is ended again: the table holds 1024. */
        std::string fresh =
            session_of(http_exchange(post_req("/api/login", login_body(a.name, a.pass))));
        if (!fresh.empty() && http_exchange(get_req("/api/logout", fresh)).status == 303)
            logins_ok++;
        else ADD_FAILURE() << "account " << a.name << " does not log in";
    }
    for (const Thread &t : threads) {
        HttpReply page = http_exchange(get_req("/thread?id=" + std::to_string(t.id)));
        if (page.body.find("<h1 dir=\"auto\">" + html_escaped(t.title) + "</h1>") !=
                std::string::npos &&
            page.body.find(shown_post(t.content)) != std::string::npos)
            threads_ok++;
        else ADD_FAILURE() << "thread " << t.id << " (" << t.title << ") lost";
    }
    figure("acknowledged sessions still valid",
           std::to_string(sessions_ok) + " of " + std::to_string(accounts.size()));
    figure("acknowledged accounts still log in",
           std::to_string(logins_ok) + " of " + std::to_string(accounts.size()));
    figure("acknowledged threads still shown",
           std::to_string(threads_ok) + " of " + std::to_string(threads.size()));
}

/* ---- Raw connections ---------------------------------------------- */

/* Reads until the peer ends the connection or timeout seconds pass, or
** with one_reply until a whole reply has arrived. */
static std::string read_to_end(int fd, double timeout, bool *ended, bool one_reply = false)
{
    std::string got;
    char buf[65536];
    double end = now_seconds() + timeout;
    *ended = false;
    while (now_seconds() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            *ended = true;
            break;
        }
        got.append(buf, (size_t)n);
        if (one_reply && http_reply_length(got) != std::string::npos) break;
    }
    return got;
}

/* Sends the bytes (as far as the server takes them), optionally ends the
** sending side, and returns everything the server answers until it ends
** the connection. */
static std::string raw_exchange(const std::string &bytes, bool *ended, bool half_close = false,
                                bool one_reply = false)
{
    int fd = connect_loopback(forum_port);
    if (fd < 0) {
        *ended = false;
        return "<no connection>";
    }
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    send_all(fd, bytes);
    if (half_close) shutdown(fd, SHUT_WR);
    std::string got = read_to_end(fd, 10, ended, one_reply);
    close(fd);
    return got;
}

/* Opens n connections and has each answered once; the sockets stay open. */
static int open_served_connections(int n, std::vector<int> &fds)
{
    return open_probed_connections(n, fds, LOAD_PROBE);
}

static void close_all(std::vector<int> &fds)
{
    for (int fd : fds) close(fd);
    fds.clear();
}

/* ---- The fixture -------------------------------------------------- */

struct Reliability : testing::Test {
    ForumProcess forum;
    std::string dir;
    size_t first_figure = 0;

    /* quiet: the page listings and traces go to /dev/null instead of a
    ** file that would grow by some 12 KiB per page view. */
    void start(bool quiet, long max_open_files = 0)
    {
        ASSERT_GE(raise_open_file_limit(4096), 2400);
        dir = make_shipped_site_dir();
        ASSERT_FALSE(dir.empty());
        if (quiet) {
            ASSERT_EQ(symlink("/dev/null", (dir + "/stdout.txt").c_str()), 0);
        }
        ASSERT_TRUE(forum_start(forum, dir, {}, 0, max_open_files)) << forum.err();
    }
    void SetUp() override { first_figure = all_figures.size(); }
    void TearDown() override
    {
        EXPECT_TRUE(forum_running(forum)) << "the forum died; stderr:\n" << forum.err();
        forum_stop(forum);
        if (!HasFailure() && !dir.empty()) {
            if (!remove_dir(dir)) fprintf(stderr, "could not remove %s\n", dir.c_str());
        } else if (!dir.empty()) {
            fprintf(stderr, "forum directory kept: %s\n", dir.c_str());
        }
        printf("---- figures ----\n");
        print_figures(first_figure, stdout);
        FILE *f = fopen(FORUM_BUILD_DIR "/reliability-figures.txt", "a");
        if (f) {
            print_figures(first_figure, f);
            fclose(f);
        }
    }

    void expect_load_clean(const LoadStats &st)
    {
        EXPECT_EQ(st.errors, 0) << "first errors:\n"
                                << [&] {
                                       std::string s;
                                       for (const std::string &e : st.first_errors)
                                           s += "  " + e + "\n";
                                       return s;
                                   }();
        EXPECT_GT(st.replies, 0);
        EXPECT_TRUE(forum_running(forum));
    }

    void load_figures(const std::string &what, const LoadStats &st)
    {
        figure(what + ": replies checked", std::to_string(st.replies));
        figure(what + ": errors", std::to_string(st.errors));
        figure(what + ": seconds", fmt("%.1f", st.seconds));
        figure(what + ": replies per second", fmt("%.0f", st.replies / st.seconds));
        figure(what + ": body bytes compared", std::to_string(st.checked_bytes));
        figure(what + ": longest reply (s)", fmt("%.3f", st.max_latency));
        figure(what + ": connections recycled by the server", std::to_string(st.reconnects));
    }

    /* The cheap and the rendered answers that the load phases check. The
    ** index lists the newest threads, so it is left out when the phase
    ** posts threads of its own. */
    std::vector<LoadCase> standard_cases(bool with_index = true)
    {
        HttpReply notfound = http_exchange(get_req("/nowhere"));
        HttpReply welcome = http_exchange(get_req("/thread?id=1"));
        HttpReply index = http_exchange(get_req("/index"));
        EXPECT_EQ(notfound.status, 404);
        EXPECT_NE(welcome.body.find("Welcome to the forum"), std::string::npos);
        EXPECT_NE(index.body.find("Welcome to the forum"), std::string::npos);
        LoadCase logout{
            "logout", [](long) { return get_req("/api/logout", "sess_id=12345"); },
            [](const HttpReply &r, long) -> std::string {
                if (r.status != 303 || r.header("Location") != "/index" ||
                    r.header("Set-Cookie") != "sess_id=; Path=/; HttpOnly" || !r.body.empty())
                    return "not the log-out redirect (status " + std::to_string(r.status) + ")";
                return "";
            }};
        std::vector<LoadCase> cases = {
            logout, fixed_case("login by GET", get_req("/api/login"), 405, ""),
            fixed_case("not-found page", get_req("/nowhere"), 404, notfound.body),
            fixed_case("post by GET", get_req("/api/post"), 405, ""),
            fixed_case("welcome thread", get_req("/thread?id=1"), 200, welcome.body)};
        if (with_index) cases.push_back(fixed_case("index", get_req("/index"), 200, index.body));
        return cases;
    }

    /* Sign-ups issued by the load driver, each recorded once acknowledged.
    ** Sessions never expire and the table holds 1024, so after 600 the
    ** case asks for the log-in page instead (long soak runs). */
    LoadCase signup_case(const std::string &prefix, Ledger &ledger)
    {
        auto name = [prefix](long seq) { return prefix + std::to_string(seq); };
        auto made = std::make_shared<std::map<long, bool>>(); /* seq: was a sign-up */
        return LoadCase{
            "sign-up",
            [name, made, &ledger](long seq) {
                bool signup = ledger.accounts.size() + made->size() < 600;
                if (!signup) return get_req("/api/login");
                (*made)[seq] = true;
                return post_req("/api/signup", signup_body(name(seq), "pw" + name(seq)));
            },
            [name, made, &ledger](const HttpReply &r, long seq) -> std::string {
                if (made->erase(seq) == 0)
                    return r.status == 405
                               ? ""
                               : "log-in page by GET answered " + std::to_string(r.status);
                std::string cookie = session_of(r);
                if (cookie.empty()) return "sign-up answered " + std::to_string(r.status);
                ledger.accounts.push_back(Account{name(seq), "pw" + name(seq), cookie});
                return "";
            }};
    }

    /* New threads issued by the load driver as one account, each recorded
    ** once acknowledged. */
    LoadCase post_case(const std::string &cookie, Ledger &ledger)
    {
        return LoadCase{
            "new thread",
            [cookie](long seq) {
                return post_req(
                    "/api/post",
                    "title=T" + std::to_string(seq) + "&content=C" + std::to_string(seq), cookie);
            },
            [&ledger](const HttpReply &r, long seq) -> std::string {
                std::string loc = r.header("Location");
                if (r.status != 303 || loc.rfind("/thread?id=", 0) != 0)
                    return "new thread answered " + std::to_string(r.status);
                ledger.threads.push_back(Thread{atoi(loc.c_str() + 11), "T" + std::to_string(seq),
                                                "C" + std::to_string(seq)});
                return "";
            }};
    }

    /* A thread with the longest content a post may have and 20 replies
    ** as long, each of angle brackets that are written out four bytes
    ** each: a page of some 270 KB, with its exact reference copy. */
    int big_thread(const std::string &cookie, std::string *page)
    {
        const std::string text(3000, '<');
        int id = post_thread(cookie, "Big", text);
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(
                http_exchange(post_req("/api/post",
                                       "thread=" + std::to_string(id) + "&content=" + text, cookie))
                    .status,
                303);
        HttpReply r = http_exchange(get_req("/thread?id=" + std::to_string(id)));
        EXPECT_EQ(r.status, 200);
        EXPECT_GT(r.body.size(), 21u * 12000u);
        *page = r.body;
        return id;
    }

    /* The load of the fault phases: the standard answers but the index,
    ** beside sign-ups and new threads by the poster, each recorded in the
    ** ledger once the forum acknowledges it. */
    std::vector<LoadCase> recorded_traffic(const std::string &signup_prefix,
                                           const std::string &poster_cookie, Ledger &ledger)
    {
        std::vector<LoadCase> cases = standard_cases(false);
        cases.push_back(signup_case(signup_prefix, ledger));
        cases.push_back(post_case(poster_cookie, ledger));
        return cases;
    }

    /* The shipped welcome thread and all that the ledger holds are still there. */
    void expect_database_unharmed(const Ledger &ledger)
    {
        HttpReply welcome = http_exchange(get_req("/thread?id=1"));
        EXPECT_NE(welcome.body.find("<h1 dir=\"auto\">Welcome to the forum</h1>"),
                  std::string::npos);
        expect_ledger_intact(ledger);
    }
};

/* ---- Load --------------------------------------------------------- */

/* 1000 keep-alive connections at once are all served, every reply right to the byte. */
TEST_F(Reliability, ThousandKeepAliveConnections)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    LoadConfig cfg;
    cfg.connections = 1000;
    cfg.seconds = soak_seconds() > 0 ? soak_seconds() : 10;
    LoadStats st = run_load(cfg, standard_cases());
    expect_load_clean(st);
    EXPECT_EQ(st.peak_connections, 1000);
    figure("connections at once", std::to_string(st.peak_connections));
    load_figures("1000 connections", st);
}

/* Sends "GET /api/login" and the first header line, never the rest: a
** request in progress on each connection. */
static void start_requests(const std::vector<int> &fds)
{
    for (int fd : fds) send_all(fd, "GET /api/login HTTP/1.1\r\n");
}

/* With all 1024 slots holding a request in progress a 1025th connection waits, and is served once one frees. */
TEST_F(Reliability, ConnectionBeyondTheTableWaitsWhileEverySlotHoldsARequest)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    std::vector<int> fds;
    ASSERT_EQ(open_served_connections(1024, fds), 1024);
    start_requests(fds);
    usleep(200000);

    int extra = connect_loopback(forum_port); /* completes in the kernel's backlog */
    ASSERT_GE(extra, 0);
    ASSERT_TRUE(send_all(extra, get_req("/api/login")));
    pollfd p = {extra, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1500), 0)
        << "the 1025th connection was answered while every slot held a request";

    double freed = now_seconds();
    close(fds[0]);
    fds.erase(fds.begin());
    HttpReply r = read_reply(extra, 10);
    double waited = now_seconds() - freed;
    EXPECT_EQ(r.status, 405);
    EXPECT_LT(waited, 5);
    figure("1025th connection: answered while every slot held a request", "no (1.5 s watched)");
    figure("1025th connection: served after a slot freed (s)", fmt("%.3f", waited));

    /* The 1023 others finish their requests and are served. */
    int again = 0;
    for (int fd : fds) send_all(fd, "Host: x\r\n\r\n");
    for (int fd : fds)
        if (read_reply(fd, 10).status == 405) again++;
    EXPECT_EQ(again, 1023);
    figure("held connections served again", std::to_string(again) + " of 1023");
    close(extra);
    close_all(fds);
}

/* Has a new visitor ask for the newest threads on a fresh connection;
** the seconds from the connect to the whole answer, -1 if it was not the
** page. */
static double visit_index()
{
    double start = now_seconds();
    int fd = connect_loopback(forum_port);
    if (fd < 0) return -1;
    send_all(fd, get_req("/index"));
    HttpReply r = read_reply(fd, 60);
    close(fd);
    return r.status == 200 && r.body.find("Welcome to the forum") != std::string::npos
               ? now_seconds() - start
               : -1;
}

static std::string latency_summary(std::vector<double> seconds)
{
    std::sort(seconds.begin(), seconds.end());
    if (seconds.empty()) return "none";
    return fmt("median %.1f ms", 1000 * seconds[seconds.size() / 2]) +
           fmt(", longest %.1f ms", 1000 * seconds.back());
}

/* With 1,100 idle connections held open, the newcomers take the slots of those idle longest: a new visitor is served. */
TEST_F(Reliability, NewVisitorIsServedBesideElevenHundredIdleConnections)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    std::vector<int> idle;
    for (int i = 0; i < 1100; i++) {
        int fd = connect_loopback(forum_port);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    std::vector<double> waits;
    for (int i = 0; i < 5; i++) {
        double t = visit_index();
        EXPECT_GE(t, 0) << "visitor " << i << " was not served";
        if (t >= 0) waits.push_back(t);
    }
    /* Those closed to make room are the oldest. */
    int ended = 0, first_open = -1;
    for (size_t i = 0; i < idle.size(); i++) {
        pollfd p = {idle[i], POLLIN, 0};
        bool closed = poll(&p, 1, 0) == 1;
        if (closed) ended++;
        else if (first_open < 0) first_open = (int)i;
    }
    EXPECT_GE(ended, 1100 + 1 - 1024);
    EXPECT_EQ(first_open, ended) << "a younger connection was closed before an older one";
    /* The held connections that are left are served too. */
    int served = 0;
    for (size_t i = (size_t)ended; i < idle.size(); i++) {
        send_all(idle[i], get_req("/api/login"));
        if (read_reply(idle[i], 10).status == 405) served++;
    }
    EXPECT_EQ(served, (int)idle.size() - ended);
    close_all(idle);
    figure("1,100 idle connections: visitor connect to answer", latency_summary(waits));
    figure("1,100 idle connections: closed to make room", std::to_string(ended));
    figure("1,100 idle connections: the rest served", std::to_string(served));
}

/* 64 connections each pipelining 100 requests, over and over, all answered whole; new visitors are served beside them. */
TEST_F(Reliability, NewVisitorIsServedBesidePipelineFloods)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    struct Flood {
        const char *name;
        std::string request;
        int status;
    };
    const Flood floods[] = {{"405 answers", get_req("/api/login"), 405},
                            {"page views", get_req("/index"), 200}};
    for (const Flood &f : floods) {
        SCOPED_TRACE(f.name);
        std::atomic<bool> stop{false};
        FloodStats flood;
        std::thread flooder(
            [&] { flood = run_pipeline_flood(64, 100, f.request, f.status, stop); });
        usleep(500000);
        std::vector<double> waits;
        for (int i = 0; i < 8; i++) {
            double t = visit_index();
            EXPECT_GE(t, 0) << "visitor " << i << " was not served";
            if (t >= 0) waits.push_back(t);
            usleep(50000);
        }
        stop = true;
        flooder.join();
        EXPECT_EQ(flood.errors, 0) << [&] {
            std::string e;
            for (const std::string &x : flood.first_errors) e += "  " + x + "\n";
            return e;
        }();
        EXPECT_GT(flood.pipelines, 0);
        std::string what = std::string("64x100 pipelined ") + f.name;
        figure(what + ": visitor connect to answer", latency_summary(waits));
        figure(what + ": pipelines answered whole", std::to_string(flood.pipelines));
        figure(what + ": replies", std::to_string(flood.replies));
    }
    EXPECT_TRUE(forum_running(forum));
}

/* 100,000 requests leave the resident memory flat (at most 2 MiB of growth after a warm-up). */
TEST_F(Reliability, HundredThousandRequestsWithFlatMemory)
{
    /* A small quarantine: freed blocks are recycled soon, so that what the
    ** sanitizer keeps of freed memory does not look like growth. */
    setenv("ASAN_OPTIONS", "quarantine_size_mb=4", 1);
    ASSERT_NO_FATAL_FAILURE(start(true));
    unsetenv("ASAN_OPTIONS");
    std::vector<LoadCase> cases = standard_cases();
    /* Mostly the cheap answers (log-out, GET on the form routes), one
    ** page view in eight. */
    std::vector<LoadCase> mix;
    for (int i : {0, 1, 0, 3, 0, 1, 3, 2, 0, 1, 0, 3, 0, 1, 3, 4}) mix.push_back(cases[(size_t)i]);

    LoadConfig cfg;
    cfg.connections = 64;
    cfg.max_requests = 100000;
    if (soak_seconds() > 0) {
        cfg.max_requests = 0;
        cfg.min_requests = 100000;
        cfg.seconds = soak_seconds();
    }
    std::vector<std::pair<long, long>> samples; /* replies, RSS KiB */
    pid_t pid = forum.pid;
    cfg.on_reply = [&](long n) {
        if (n % 5000 == 0) samples.push_back({n, rss_kib(pid)});
    };
    LoadStats st = run_load(cfg, mix);
    expect_load_clean(st);
    EXPECT_GE(st.replies, 100000);
    ASSERT_GE(samples.size(), 10u);

    /* Warm-up: the first fifth of the run. */
    size_t warm = samples.size() / 5;
    long at_warm = samples[warm].second, peak = 0;
    for (size_t i = warm; i < samples.size(); i++) peak = std::max(peak, samples[i].second);
    long growth = peak - at_warm;
    std::string curve;
    for (size_t i = 0; i < samples.size(); i += std::max<size_t>(1, samples.size() / 10))
        curve += std::to_string(samples[i].second / 1024) + " ";
    EXPECT_LE(growth, 2048) << "RSS grew from " << at_warm << " KiB to " << peak
                            << " KiB after warm-up";
    load_figures("100k requests", st);
    figure("RSS after warm-up (KiB)",
           std::to_string(at_warm) + " at reply " + std::to_string(samples[warm].first));
    figure("RSS peak after warm-up (KiB)", std::to_string(peak));
    figure("RSS growth after warm-up (KiB)", std::to_string(growth));
    figure("RSS every tenth of the run (MiB)", curve);
}

/* ---- Faults ------------------------------------------------------- */

/* Resets after connect, mid-head, mid-body and mid-response disturb no traffic, leak no slot, lose nothing. */
TEST_F(Reliability, ResetsMidRequestMidBodyMidResponse)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Ledger ledger{{signup("before-resets-1"), signup("before-resets-2")}, {}};
    std::string big_page;
    int big = big_thread(ledger.accounts[0].cookie, &big_page);
    ledger.threads.push_back(Thread{big, "Big", std::string(3000, '<')});
    std::vector<LoadCase> cases =
        recorded_traffic("during-resets-", ledger.accounts[1].cookie, ledger);

    const std::string half_head = "POST /api/signup HTTP/1.1\r\nHost: x\r\nContent-Le";
    const std::string part_body =
        post_req("/api/signup", signup_body("never-finished", "reliable-pw")).substr(0, 120);
    long resets[4] = {0, 0, 0, 0};
    int kind = 0;
    LoadConfig cfg;
    cfg.connections = 64;
    cfg.seconds = soak_seconds() > 0 ? soak_seconds() : 5;
    cfg.on_tick = [&](double) {
        int fd = connect_loopback(forum_port);
        if (fd < 0) return;
        switch (kind) {
        case 0: /* right after connecting */ break;
        case 1: /* in the request head */ send_all(fd, half_head); break;
        case 2: /* in the body: Content-Length promises more than is sent */
            send_all(fd, part_body);
            break;
        case 3: { /* in the response: the big page, of which 1 KiB is read */
            send_all(fd, get_req("/thread?id=" + std::to_string(big)));
            char buf[1024];
            size_t got = 0;
            double end = now_seconds() + 5;
            while (got < sizeof buf && now_seconds() < end) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 10) <= 0) continue;
                ssize_t n = recv(fd, buf, sizeof buf - got, 0);
                if (n <= 0) break;
                got += (size_t)n;
            }
            break;
        }
        }
        usleep(2000); /* let the server take the bytes before the reset */
        close_with_reset(fd);
        resets[kind]++;
        kind = (kind + 1) % 4;
    };
    LoadStats st = run_load(cfg, cases);
    expect_load_clean(st);
    load_figures("traffic during resets", st);
    figure("resets right after connect", std::to_string(resets[0]));
    figure("resets mid-request head", std::to_string(resets[1]));
    figure("resets mid-body", std::to_string(resets[2]));
    figure("resets mid-response (270 KB page)", std::to_string(resets[3]));

    /* No slot was lost to the reset peers: the whole table is available. */
    std::vector<int> fds;
    int served = open_served_connections(1024, fds);
    close_all(fds);
    EXPECT_EQ(served, 1024);
    figure("slots available after the resets", std::to_string(served) + " of 1024");
    expect_ledger_intact(ledger);
}

/* Answers a peer leaves unread wait in the server, stall no one, and arrive whole once read. */
TEST_F(Reliability, ClientsThatNeverRead)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Ledger ledger{{signup("reader")}, {}};
    std::string big_page;
    int big = big_thread(ledger.accounts[0].cookie, &big_page);

    /* Forty pipelined requests for the big page, about 7 MB of answers, on
    ** a connection with a small receive buffer that is not read: most of
    ** it must wait on the server's side. */
    const int pipelined = 40;
    int lazy = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(lazy, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr = loopback_address(forum_port);
    ASSERT_EQ(connect(lazy, (sockaddr *)&addr, sizeof addr), 0);
    std::string reqs;
    for (int i = 0; i < pipelined; i++) reqs += get_req("/thread?id=" + std::to_string(big));
    ASSERT_TRUE(send_all(lazy, reqs));
    /* A second one asks and leaves without ever reading. */
    int gone = connect_loopback(forum_port);
    send_all(gone, reqs);

    std::vector<LoadCase> cases =
        recorded_traffic("beside-lazy-", ledger.accounts[0].cookie, ledger);
    LoadConfig cfg;
    cfg.connections = 64;
    cfg.seconds = soak_seconds() > 0 ? soak_seconds() : 4;
    LoadStats st = run_load(cfg, cases);
    expect_load_clean(st);
    close_with_reset(gone);

    int queued_at_client = 0;
    ioctl(lazy, FIONREAD, &queued_at_client);
    long expected = (long)pipelined * (long)big_page.size();
    EXPECT_LT(queued_at_client, expected / 2);

    /* Now read it all: every answer complete and right. */
    set_nonblocking(lazy);
    std::string in;
    int complete = 0, right = 0;
    double end = now_seconds() + 60;
    char buf[65536];
    while (complete < pipelined && now_seconds() < end) {
        pollfd p = {lazy, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(lazy, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, (size_t)n);
        HttpReply r;
        while (take_reply(in, &r)) {
            complete++;
            if (r.status == 200 && r.body == big_page) right++;
        }
    }
    close(lazy);
    EXPECT_EQ(complete, pipelined);
    EXPECT_EQ(right, pipelined);
    load_figures("traffic beside idle readers", st);
    figure("unread answers queued (bytes)", std::to_string(expected));
    figure("of which in the client's buffer", std::to_string(queued_at_client));
    figure("answers delivered once read",
           std::to_string(right) + " of " + std::to_string(pipelined));
    expect_ledger_intact(ledger);
}

/* Peers sending one byte a millisecond are served beside the others; nothing acknowledged is lost. */
TEST_F(Reliability, ClientsSendingOneByteAtATime)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Ledger ledger{{signup("trickle-poster")}, {}};
    std::vector<LoadCase> cases = recorded_traffic("trickle-", ledger.accounts[0].cookie, ledger);
    LoadConfig cfg;
    cfg.connections = 40;
    cfg.trickle = 20; /* half of them, beside the others */
    cfg.seconds = soak_seconds() > 0 ? soak_seconds() : 5;
    LoadStats st = run_load(cfg, cases);
    expect_load_clean(st);
    EXPECT_GE(st.per_case[cases.size() - 2], 1);
    load_figures("20 of 40 connections one byte per ms", st);
    figure("sign-ups acknowledged during the run", std::to_string(ledger.accounts.size() - 1));
    expect_ledger_intact(ledger);
}

/* Reads what a connection carries until the forum ends it, the replies
** split off; clean_end tells the end of the stream from a reset. */
static std::vector<HttpReply> replies_until_end(int fd, bool *clean_end, std::string *rest)
{
    std::string in;
    char buf[65536];
    *clean_end = false;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) *clean_end = true;
        if (n <= 0) break;
        in.append(buf, (size_t)n);
    }
    std::vector<HttpReply> replies;
    HttpReply r;
    while (take_reply(in, &r)) replies.push_back(r);
    *rest = in;
    return replies;
}

/* 150 pipelined page views or replies on one connection, read only after the forum has closed it: all 100 answers before the close arrive whole, and exactly those 100 replies are stored. */
TEST_F(Reliability, PipelinesPastTheExchangeLimitAreAnsweredWholeBeforeTheClose)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Account poster = signup("pipeliner");
    std::string welcome = http_exchange(get_req("/thread?id=1")).body;
    ASSERT_FALSE(welcome.empty());
    struct Case {
        const char *name;
        std::function<std::string(int)> request;
    };
    const Case cases[] = {
        {"page views", [](int) { return get_req("/thread?id=1"); }},
        {"replies",
         [&](int i) {
             return post_req("/api/post", "thread=1&content=pipelined" + std::to_string(i),
                             poster.cookie);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string pipeline;
        for (int i = 0; i < 150; i++) pipeline += c.request(i);
        int fd = connect_loopback(forum_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, pipeline));
        usleep(1500000); /* answered and closed before the first byte is read */
        bool clean_end;
        std::string rest;
        std::vector<HttpReply> replies = replies_until_end(fd, &clean_end, &rest);
        close(fd);
        EXPECT_TRUE(clean_end) << "a reset destroyed what was on its way";
        EXPECT_EQ(rest, "") << "a reply arrived in part";
        ASSERT_EQ(replies.size(), 100u);
        EXPECT_EQ(replies.back().header("Connection"), "Close");
        std::vector<int> reply_ids;
        for (const HttpReply &r : replies) {
            if (std::string(c.name) == "page views") {
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, welcome);
                continue;
            }
            std::string loc = r.header("Location");
            size_t hash = loc.find("#reply-");
            EXPECT_EQ(r.status, 303);
            EXPECT_NE(hash, std::string::npos) << loc;
            if (hash != std::string::npos) reply_ids.push_back(atoi(loc.c_str() + hash + 7));
        }
        if (reply_ids.empty()) continue;
        /* 100 stored, one after the other, and none of the 50 unread: the
        ** next reply follows the last acknowledged one. */
        for (size_t i = 1; i < reply_ids.size(); i++) EXPECT_EQ(reply_ids[i], reply_ids[i - 1] + 1);
        HttpReply next =
            http_exchange(post_req("/api/post", "thread=1&content=after", poster.cookie));
        std::string loc = next.header("Location");
        size_t hash = loc.find("#reply-");
        ASSERT_NE(hash, std::string::npos) << loc;
        EXPECT_EQ(atoi(loc.c_str() + hash + 7), reply_ids.back() + 1);
        figure("150 pipelined replies: acknowledged and stored", std::to_string(reply_ids.size()));
    }
}

/* Under a limit of 64 open files, connections beyond what the descriptors allow neither make the forum spin nor shut new visitors out for good, and leave it the descriptors its pages need. */
TEST_F(Reliability, FewDescriptorsNeitherSpinNorShutVisitorsOut)
{
    ASSERT_NO_FATAL_FAILURE(start(true, 64));
    /* Each connection holds a request in progress, so none may be closed
    ** for a newcomer: the forum runs out of room for connections. */
    std::vector<int> busy;
    for (int i = 0; i < 100; i++) {
        int fd = connect_loopback(forum_port);
        ASSERT_GE(fd, 0);
        send_all(fd, "GET /api/login HTTP/1.1\r\n");
        busy.push_back(fd);
    }
    usleep(500000);
    double cpu = cpu_seconds(forum.pid);
    usleep(1000000);
    cpu = cpu_seconds(forum.pid) - cpu;
    EXPECT_LT(cpu, 0.3) << "the forum spun with no room for connections";

    int visitor = connect_loopback(forum_port);
    ASSERT_GE(visitor, 0);
    send_all(visitor, get_req("/index"));
    pollfd p = {visitor, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 500), 0) << "answered with no room for it";
    /* Once connections close it serves again: those that waited in the
    ** backlog first, then the visitor, with its page. */
    for (int i = 0; i < 90; i++) close(busy[(size_t)i]);
    busy.erase(busy.begin(), busy.begin() + 90);
    HttpReply page = read_reply(visitor, 20);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Welcome to the forum"), std::string::npos);
    close(visitor);
    int finished = 0;
    for (int fd : busy) send_all(fd, "Host: x\r\n\r\n");
    for (int fd : busy)
        if (read_reply(fd, 20).status == 405) finished++;
    EXPECT_EQ(finished, (int)busy.size());

    /* Idle connections, more than the descriptors allow: each newcomer
    ** takes the place of the one idle longest, and pages still render. */
    std::vector<int> idle;
    for (int i = 0; i < 100; i++) idle.push_back(connect_loopback(forum_port));
    double t = visit_index();
    EXPECT_GE(t, 0) << "shut out by idle connections, or the page failed";
    close_all(idle);
    close_all(busy);
    figure("64 open files: CPU in 1 s with no room (s)", fmt("%.2f", cpu));
    figure("64 open files: visitor beside 100 idle connections (s)", fmt("%.3f", t));
}

/* Requests in flight across SIGSTOP and SIGCONT are answered; nothing acknowledged is lost. */
TEST_F(Reliability, ServerStoppedAndContinuedMidTraffic)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Ledger ledger{{signup("stop-poster")}, {}};
    std::vector<LoadCase> cases = recorded_traffic("stopped-", ledger.accounts[0].cookie, ledger);
    LoadConfig cfg;
    cfg.connections = 100;
    double soak = soak_seconds();
    cfg.seconds = soak > 0 ? soak : 6;
    /* Stopped for 2 s in every 4 s, starting 1.5 s in. */
    bool stopped = false;
    int stops = 0;
    pid_t pid = forum.pid;
    cfg.on_tick = [&](double t) {
        double phase = fmod(t - 1.5, 4.0);
        bool want_stopped = t >= 1.5 && phase < 2.0 && t < cfg.seconds - 1;
        if (want_stopped && !stopped) {
            kill(pid, SIGSTOP);
            stops++;
        } else if (!want_stopped && stopped) {
            kill(pid, SIGCONT);
        }
        stopped = want_stopped;
    };
    LoadStats st = run_load(cfg, cases);
    if (stopped) kill(pid, SIGCONT);
    expect_load_clean(st);
    EXPECT_GE(stops, 1);
    EXPECT_GE(st.max_latency, 1.5) << "no request was in flight across a stop";
    load_figures("traffic across SIGSTOP/SIGCONT", st);
    figure("stops of 2 s", std::to_string(stops));
    expect_ledger_intact(ledger);
}

/* ---- Hostile input ------------------------------------------------ */

static const std::string FIXED_400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";

/* Every malformed request gets exactly the fixed 400 and a close; nothing behind it is read. */
TEST_F(Reliability, MalformedRequestsGetTheFixed400)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    struct Case {
        std::string name, bytes;
    };
    const std::string post = "POST /api/login HTTP/1.1\r\nHost: x\r\n";
    std::vector<Case> cases = {
        {"garbage line", "hello there\r\n\r\n"},
        {"lower-case method", "get /index HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"unknown method", "FETCH /index HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"two spaces after the method", "GET  /index HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"no target", "GET HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"no version", "GET /index\r\nHost: x\r\n\r\n"},
        {"HTTP/2.0", "GET /index HTTP/2.0\r\nHost: x\r\n\r\n"},
        {"HTTP/1.2", "GET /index HTTP/1.2\r\nHost: x\r\n\r\n"},
        {"lower-case version", "GET /index http/1.1\r\nHost: x\r\n\r\n"},
        {"bare LF after the request line", "GET /index HTTP/1.1\nHost: x\r\n\r\n"},
        {"percent in the path", "GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"fragment in the target", "GET /index#top HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"space in the target", "GET /in dex HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"folded header line", "GET /index HTTP/1.1\r\nHost: x\r\n  folded\r\n\r\n"},
        {"space before the colon", "GET /index HTTP/1.1\r\nHost : x\r\n\r\n"},
        {"header without colon", "GET /index HTTP/1.1\r\nHost: x\r\nAccept\r\n\r\n"},
        {"empty header name", "GET /index HTTP/1.1\r\nHost: x\r\n: x\r\n\r\n"},
        {"bare LF between headers", "GET /index HTTP/1.1\r\nHost: x\r\nA: b\nC: d\r\n\r\n"},
        {"control byte in a value", "GET /index HTTP/1.1\r\nHost: x\r\nA: b\x01"
                                    "c\r\n\r\n"},
        {"POST without length", post + "\r\n"},
        {"Content-Length not a number", post + "Content-Length: abc\r\n\r\n"},
        {"Content-Length negative", post + "Content-Length: -1\r\n\r\n"},
        {"Content-Length 2147483648", post + "Content-Length: 2147483648\r\n\r\n"},
        {"Content-Length beyond 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n"},
        {"Content-Length with chunked",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"Transfer-Encoding gzip", post + "Transfer-Encoding: gzip\r\n\r\n"},
        {"Transfer-Encoding gzip, chunked",
         post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"Transfer-Encoding Chunked",
         post + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"chunk extension", post + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n"},
        {"trailer field",
         post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: y\r\n\r\n"},
        {"chunk size 80000000 (past 2147483647)",
         post + "Transfer-Encoding: chunked\r\n\r\n80000000\r\nab\r\n0\r\n\r\n"},
        {"chunk size FFFFFFFFFFFFFFFFF",
         post + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\nab\r\n0\r\n\r\n"},
        {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
        {"chunk longer than its size",
         post + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n"},
        {"blank after the chunk size",
         post + "Transfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n"},
        {"Content-Length only in the 33rd header",
         [&] {
             std::string r = post;
             for (int i = 0; i < 31; i++) r += "X-" + std::to_string(i) + ": 1\r\n";
             return r + "Content-Length: 5\r\n\r\nabcde";
         }()},
        {"Transfer-Encoding in the 33rd header",
         [&] {
             std::string r = post + "Content-Length: 5\r\n";
             for (int i = 0; i < 30; i++) r += "X-" + std::to_string(i) + ": 1\r\n";
             return r + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
         }()},
        {"two Content-Length, equal", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nabcde"},
        {"two Content-Length, different",
         post + "Content-Length: 0\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'a')},
        {"Content-Length 0, 40", post + "Content-Length: 0, 40\r\n\r\n" + std::string(40, 'a')},
        {"Content-Length 5abc",
         post + "Content-Length: 5abc\r\n\r\nabcdeGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"two Transfer-Encoding",
         post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"HTTP/1.1 without Host", "GET /index HTTP/1.1\r\n\r\n"},
        {"two Hosts", "GET /index HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
        {"two equal Hosts, HTTP/1.0", "GET /index HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n"},
        {"Host only in the 33rd header",
         [] {
             std::string r = "GET /index HTTP/1.1\r\n";
             for (int i = 0; i < 32; i++) r += "X-" + std::to_string(i) + ": 1\r\n";
             return r + "Host: x\r\n\r\n";
         }()},
        {"escaped dot segments in the path", "GET /%2E%2E/schema.sql HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"escaped slashes in the path", "GET /%2F%2Fevil.example HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"escaped backslash in the path", "GET /a%5Cb HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"escaped NUL in the path", "GET /index%00 HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    /* NUL and bytes above 0x7F in every position of the head. */
    const char *odd_bytes[] = {"\x00", "\x7F", "\x80", "\xC3", "\xFF"};
    struct Position {
        const char *name, *before, *after;
    } positions[] = {
        {"before the method", "", "GET /index HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"in the method", "GE", "T /index HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"in the path", "GET /in", "dex HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"in the query", "GET /index?page=", "1 HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"in the version", "GET /index HTTP/1", ".1\r\nHost: x\r\n\r\n"},
        {"at the line end", "GET /index HTTP/1.1", "\r\nHost: x\r\n\r\n"},
        {"in a header name", "GET /index HTTP/1.1\r\nHost: x\r\nAc", "cept: */*\r\n\r\n"},
        {"in a header value", "GET /index HTTP/1.1\r\nHost: ", "x\r\n\r\n"},
        {"in a cookie", "GET /index HTTP/1.1\r\nHost: x\r\nCookie: sess_id=1", "\r\n\r\n"},
        {"at a header line start", "GET /index HTTP/1.1\r\nHost: x\r\n", "A: b\r\n\r\n"},
    };
    for (const Position &pos : positions)
        for (const char *b : odd_bytes) {
            char hex[8];
            snprintf(hex, sizeof hex, "0x%02X", (unsigned char)b[0]);
            cases.push_back(Case{std::string("byte ") + hex + " " + pos.name,
                                 std::string(pos.before) + std::string(b, 1) + pos.after});
        }

    int exact = 0;
    for (const Case &c : cases) {
        bool ended;
        std::string got = raw_exchange(c.bytes, &ended);
        if (got == FIXED_400 && ended) exact++;
        else
            ADD_FAILURE() << c.name << ": got " << (ended ? "" : "(still open) ")
                          << testing::PrintToString(got);
    }
    /* A valid request on the same connection after the malformed one is
    ** never read. */
    bool ended;
    std::string got =
        raw_exchange("GET /index HTTP/1.3\r\nHost: x\r\n\r\n" + get_req("/index"), &ended);
    EXPECT_EQ(got, FIXED_400);
    EXPECT_TRUE(ended);
    figure("malformed requests tried", std::to_string(cases.size() + 1));
    figure("answered exactly the fixed 400 and closed", std::to_string(exact + (got == FIXED_400)));
    EXPECT_EQ(http_exchange(get_req("/index")).status, 200);
}

static const std::string FIXED_413 =
    "HTTP/1.1 413 Request Entity Too Large\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";
static const std::string FIXED_414 =
    "HTTP/1.1 414 Request-URI Too Long\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";

/* Requests past the size limits get the fixed 413 or 414 and a close, oddly framed ones within
** them are answered. */
TEST_F(Reliability, OversizedAndOddlyFramedRequests)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    const std::string mib_plus(1200000, 'a');
    const std::string get = "GET /index HTTP/1.1\r\nHost: x\r\n";
    const std::string chunked_post =
        "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name, bytes;
        bool half_close;
        int status; /* 0: closed without any answer; 413, 414: exactly the fixed answer */
    } cases[] = {
        {"head over 1 MiB without an end", get + "X: " + mib_plus, false, 413},
        {"head over 1 MiB with an end", get + "X: " + mib_plus + "\r\n\r\n", false, 413},
        {"body over 1 MiB", post_req("/api/login", mib_plus), false, 413},
        {"chunked body over 1 MiB",
         [&] {
             std::string r = chunked_post;
             for (int i = 0; i < 120; i++) r += "2710\r\n" + std::string(10000, 'c') + "\r\n";
             return r + "0\r\n\r\n";
         }(),
         false, 413},
        {"chunk size 7FFFFFFF, then 1.2 MB", chunked_post + "7FFFFFFF\r\n" + mib_plus, false, 413},
        {"chunk size 7fffffff, then the peer stops sending", chunked_post + "7fffffff\r\nabc", true,
         0},
        {"path of 897,393 bytes",
         "GET /" + std::string(897392, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", false, 414},
        {"query making a target of 8,193 bytes",
         "GET /index?q=" + std::string(8193 - 9, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", false, 414},
        {"target of 8,192 bytes",
         "GET /index?q=" + std::string(8192 - 9, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", false, 200},
        {"body of 1,000,000 bytes (within the limit)",
         post_req("/api/login",
                  "username=nobody&password=wrong-password&pad=" + std::string(1000000 - 44, 'p')),
         false, 404},
        {"300 chunks with long zero-padded sizes",
         [&] {
             std::string body = "username=nobody&password=x";
             std::string r = chunked_post;
             for (char c : body) r += "00000000000000000001\r\n" + std::string(1, c) + "\r\n";
             for (int i = 0; i < 300; i++) r += "1\r\nx\r\n";
             return r + "0\r\n\r\n";
         }(),
         false, 404},
        {"33 headers",
         [&] {
             std::string r = get;
             for (int i = 0; i < 32; i++)
                 r += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
             return r + "Connection: close\r\n\r\n";
         }(),
         false, 200},
        {"1000 headers",
         [&] {
             std::string r = get;
             for (int i = 0; i < 1000; i++)
                 r += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
             return r + "\r\n";
         }(),
         false, 200},
        {"a single header value of 1,000,000 bytes",
         get + "X: " + std::string(1000000, 'v') + "\r\n\r\n", false, 200},
        {"query with escapes, plus signs and quotes",
         "GET /index?q=%C3%84rger+%22quoted%22+%27x%27 HTTP/1.1\r\nHost: x\r\n\r\n", false, 200},
    };
    int as_expected = 0;
    for (const Case &c : cases) {
        bool fixed = c.status == 413 || c.status == 414;
        bool ended;
        std::string got = raw_exchange(c.bytes, &ended, c.half_close, c.status != 0 && !fixed);
        bool ok = c.status == 0 ? got.empty() && ended
                  : fixed       ? got == (c.status == 413 ? FIXED_413 : FIXED_414) && ended
                                : got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0) == 0;
        if (ok) as_expected++;
        else
            ADD_FAILURE() << c.name << ": got " << got.size() << " bytes "
                          << testing::PrintToString(got.substr(0, 80))
                          << (ended ? " and the end" : "");
        ASSERT_TRUE(forum_running(forum)) << c.name;
    }
    figure("oversized and oddly framed requests tried",
           std::to_string(sizeof cases / sizeof cases[0]));
    figure("closed or answered as expected", std::to_string(as_expected));
    EXPECT_EQ(http_exchange(get_req("/index")).status, 200);
}

/* A request of exactly the 1 MiB the forum holds is served, and one byte more answered 413,
** also when its last bytes come in a later write than the rest. */
TEST_F(Reliability, RequestAtTheSizeLimitHoweverSplit)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    const std::string start = "GET /index HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX: ";
    std::string seen;
    for (size_t total : {(size_t)1048576, (size_t)1048577})
        for (size_t later : {(size_t)0, (size_t)1, (size_t)300, (size_t)100000}) {
            SCOPED_TRACE(std::to_string(total) + " bytes, the last " + std::to_string(later) +
                         " later");
            std::string req = start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
            int fd = connect_loopback(forum_port);
            ASSERT_GE(fd, 0);
            timeval tv = {10, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            send_all(fd, req.substr(0, req.size() - later));
            usleep(200000); /* the forum reads all of the first write */
            send_all(fd, req.substr(req.size() - later));
            bool ended;
            std::string got = read_to_end(fd, 10, &ended);
            close(fd);
            if (total == 1048576) {
                EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 80);
            } else {
                EXPECT_EQ(got, FIXED_413);
            }
            EXPECT_TRUE(ended);
            seen += seen.empty() ? "" : " / ";
            seen += got.substr(9, 3);
        }
    figure("1 MiB / 1 MiB + 1, last 0, 1, 300, 100000 bytes later", seen);
}

/* The session cookie counts in the first 32 headers of a request, not beyond. */
TEST_F(Reliability, SessionCookieCountsOnlyInTheFirst32Headers)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Account a = signup("counted");
    std::string seen;
    for (int position : {1, 32, 33, 1000}) {
        std::string r = "GET /index HTTP/1.1\r\n";
        int host = position == 1 ? 2 : 1;
        for (int i = 1; i <= std::max(position, 40); i++)
            r += i == position ? "Cookie: " + a.cookie + "\r\n"
                 : i == host   ? "Host: x\r\n"
                               : "X-" + std::to_string(i) + ": 1\r\n";
        HttpReply page = http_exchange(r + "\r\n");
        EXPECT_EQ(page.status, 200);
        bool in = page.body.find(logged_in_marker(a.name)) != std::string::npos;
        EXPECT_EQ(in, position <= 32) << "cookie in header " << position;
        seen += seen.empty() ? "" : " / ";
        seen += in ? "yes" : "no";
    }
    figure("session cookie seen in header 1 / 32 / 33 / 1000", seen);
    EXPECT_EQ(http_exchange(get_req("/index")).status, 200);
}

/* A broken percent escape in any form field is a bare 400 and stores nothing. */
TEST_F(Reliability, BrokenPercentEscapesInEveryFieldAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Account owner = signup("owner", "owner-pass");
    const char *broken[] = {"%", "%4", "%zz", "%G0", "ab%", "%%41", "%+1"};
    struct Field {
        const char *route, *name;
        bool logged_in;
        const char *rest;
    } fields[] = {
        {"/api/signup", "username", false, "&email=e%40x&password1=password&password2=password"},
        {"/api/signup", "email", false,
         "&username=bad-email&password1=password&password2=password"},
        {"/api/signup", "password1", false, "&username=bad-pass1&email=e%40x&password2=password"},
        {"/api/signup", "password2", false, "&username=bad-pass2&email=e%40x&password1=password"},
        {"/api/login", "username", false, "&password=owner-pass"},
        {"/api/login", "password", false, "&username=owner"},
        {"/api/post", "title", true, "&content=c"},
        {"/api/post", "content", true, "&title=t"},
        {"/api/post", "thread", true, "&content=c"},
    };
    int refused = 0;
    for (const Field &f : fields)
        for (const char *b : broken) {
            std::string body = std::string(f.name) + "=x" + b + f.rest;
            HttpReply r = http_exchange(post_req(f.route, body, f.logged_in ? owner.cookie : ""));
            if (r.status == 400 && r.body.empty()) refused++;
            else ADD_FAILURE() << f.route << " " << body << ": " << r.status;
        }
    for (const char *name : {"bad-email", "bad-pass1", "bad-pass2"})
        EXPECT_EQ(http_exchange(post_req("/api/login", login_body(name, "password"))).status, 404)
            << name;
    figure("broken percent escapes refused with 400",
           std::to_string(refused) + " of " +
               std::to_string(std::size(fields) * std::size(broken)));
    expect_database_unharmed(Ledger{{owner}, {}});
}

/* A '%' that starts no escape in a page's query, as an address bar sends
** one typed, is read as typed: every field a page reads from its query
** answers as the same text sent escaped does, never the engine's 400. */
TEST_F(Reliability, APercentTypedInAnyPagesQueryIsReadAsTyped)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Account member = signup("typist");
    Account moderator = signup("overseer");
    write_file(dir + "/pages/notfound.tesk", FORUM_SQL_PAGE);
    auto sql = [](const std::string &query) {
        return http_exchange(get_req("/sql?sql=" + form_encode(query))).body;
    };
    sql("UPDATE Users SET moderator = 1 WHERE username = 'overseer'");
    ASSERT_EQ(sql("SELECT moderator FROM Users WHERE username = 'overseer'"), "1\n");
    const char *typed[] = {"%", "%4", "%zz", "%G0", "7%"};
    struct Field {
        const char *page, *before;
        const Account *viewer;
    } fields[] = {
        {"/index", "page=", nullptr},
        {"/hot", "page=", nullptr},
        {"/thread", "id=", nullptr},
        {"/thread", "id=1&page=", nullptr},
        {"/thread", "id=1&quote=", &member},
        {"/thread", "id=1&edit=", &moderator},
        {"/user", "name=typist", nullptr},
        {"/user", "id=", nullptr},
        {"/user", "name=typist&page=", nullptr},
        {"/search", "q=welcome", nullptr},
        {"/search", "q=welcome&author=", nullptr},
        {"/search", "q=welcome&page=", nullptr},
        {"/feed", "thread=", nullptr},
        {"/login", "next=/thread?id=1", nullptr},
        {"/signup", "next=/search?q=", nullptr},
        {"/reset", "token=", nullptr},
        {"/confirm-email", "token=", nullptr},
        {"/confirm-email", "confirmed=", nullptr},
        {"/forgot", "sent=", nullptr},
        {"/notifications", "page=", &member},
        {"/moderation", "q=", &moderator},
        {"/moderation", "reports=", &moderator},
        {"/moderation", "members=", &moderator},
        {"/moderation", "suspended=", &moderator},
        {"/moderation", "log=", &moderator},
    };
    int same = 0;
    for (const Field &f : fields)
        for (const char *t : typed) {
            std::string escaped;
            for (const char *c = t; *c; c++) escaped += *c == '%' ? "%25" : std::string(1, *c);
            std::string cookie = f.viewer ? f.viewer->cookie : "";
            std::string path = std::string(f.page) + "?" + f.before;
            HttpReply as_typed = http_exchange(get_req(path + t, cookie));
            HttpReply as_escaped = http_exchange(get_req(path + escaped, cookie));
            /* The way back from a moderator's form is the address as sent. */
            std::string back = "name=\"back\" value=\"" + path;
            for (size_t at = 0;
                 (at = as_typed.body.find(back + t + "\"", at)) != std::string::npos;)
                as_typed.body.replace(at + back.size(), strlen(t), escaped);
            if (as_typed.status != 400 && as_typed.status == as_escaped.status &&
                as_typed.body == as_escaped.body && !as_typed.body.empty())
                same++;
            else
                ADD_FAILURE() << path << t << ": " << as_typed.status << " against "
                              << as_escaped.status;
        }
    figure("a '%' typed in a page's query read as typed",
           std::to_string(same) + " of " + std::to_string(std::size(fields) * std::size(typed)));
}

/* SQL, markup and raw UTF-8 in every field are stored and shown (escaped) as typed. */
TEST_F(Reliability, HostileTextsAreStoredAndShownAsTyped)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Account owner = signup("owner", "owner-pass");
    const std::string nasty[] = {
        "'",
        "\"",
        "';--",
        "x'); DROP TABLE Users; --",
        "\" OR \"1\"=\"1",
        "' OR '1'='1",
        "1; DELETE FROM Threads",
        "\\' \\\" \\\\",
        "100% _match_ ?1 ?",
        "<script>alert(1)</script>",
        "\"><img src=x onerror=alert(1)>",
        "<b>bold</b> &amp; &lt;",
        std::string("caf\xC3\xA9 \xE2\x82\xAC raw", 13),
        std::string(40, '\''),
    };
    Ledger ledger;
    int shown = 0, n = 0;
    for (const std::string &s : nasty) {
        /* Names hold 32 characters, passwords at least 8 bytes, and an
        ** address has no blanks: each carries the text as far as its
        ** rule lets it. */
        std::string as_name = s.substr(0, 28), pass = s + "|padded", email;
        for (char c : s)
            if (c != ' ') email += c;
        email += "@example.org";
        std::string name = "u" + std::to_string(n++) + as_name;
        HttpReply r = http_exchange(post_req("/api/signup", "username=" + form_encode(name) +
                                                                "&email=" + form_encode(email) +
                                                                "&password1=" + form_encode(pass) +
                                                                "&password2=" + form_encode(pass)));
        Account a{name, pass, session_of(r)};
        ASSERT_FALSE(a.cookie.empty())
            << "sign-up with " << testing::PrintToString(s) << ": " << r.status;
        ledger.accounts.push_back(a);
        HttpReply page = http_exchange(get_req("/index", a.cookie));
        bool ok = page.body.find(logged_in_marker(name)) != std::string::npos;
        if (s.find('<') != std::string::npos) ok = ok && page.body.find(s) == std::string::npos;
        EXPECT_TRUE(ok) << "name shown as typed: " << testing::PrintToString(name);

        /* The same text as a log-in name, and as the password of another name. */
        EXPECT_EQ(http_exchange(post_req("/api/login", login_body(as_name, pass))).status, 404)
            << s;
        EXPECT_EQ(http_exchange(post_req("/api/login", login_body("owner", pass))).status, 404)
            << s;

        int id = post_thread(a.cookie, "t " + s, "c " + s);
        ledger.threads.push_back(Thread{id, "t " + s, "c " + s});
        HttpReply reply = http_exchange(post_req(
            "/api/post", "thread=" + std::to_string(id) + "&content=" + form_encode("r " + s),
            owner.cookie));
        EXPECT_EQ(reply.status, 303);
        HttpReply thread = http_exchange(get_req("/thread?id=" + std::to_string(id)));
        bool thread_ok = thread.body.find("<h1 dir=\"auto\">" + html_escaped("t " + s) + "</h1>") !=
                             std::string::npos &&
                         thread.body.find(shown_post("c " + s)) != std::string::npos &&
                         thread.body.find(shown_post("r " + s)) != std::string::npos &&
                         thread.body.find(">" + html_escaped(name) +
                                          "</bdi></a></strong> wrote <time") == std::string::npos;
        if (s.find('<') != std::string::npos)
            thread_ok = thread_ok && thread.body.find(s) == std::string::npos;
        EXPECT_TRUE(thread_ok) << "thread shown as typed: " << testing::PrintToString(s);
        if (ok && thread_ok) shown++;
    }
    figure("hostile texts in every field", std::to_string(std::size(nasty)));
    figure("stored and shown as typed (escaped)", std::to_string(shown));
    ledger.accounts.push_back(owner);
    expect_database_unharmed(ledger);
}

/* Text that is not valid UTF-8 or holds control characters is refused in
** names, titles and posts, and nothing is stored; a password is only
** bytes, and holds it. */
TEST_F(Reliability, UnshowableTextsAreRefusedInNamesAndPostsKeptInPasswords)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Account owner = signup("owner", "owner-pass");
    const std::string unshowable[] = {
        std::string("caf\xC3\xA9 \xFF\xFE raw", 13),
        std::string("nul\0inside", 10),
        "bell\x07",
        "next\xC2\x85line",
        "cut\xE2\x82",
    };
    Ledger ledger{{owner}, {}};
    int refused_texts = 0, n = 0;
    for (const std::string &s : unshowable) {
        std::string pass = s + "|padded", name = "v" + std::to_string(n++);
        HttpReply named = http_exchange(post_req("/api/signup", signup_body(name + s, "password")));
        bool ok =
            named.status == 400 && named.header("Set-Cookie").empty() &&
            http_exchange(post_req("/api/login", login_body(name + s, "password"))).status == 400;
        HttpReply title = http_exchange(
            post_req("/api/post", "title=" + form_encode("t " + s) + "&content=c", owner.cookie));
        HttpReply content = http_exchange(
            post_req("/api/post", "title=t&content=" + form_encode("c " + s), owner.cookie));
        HttpReply reply = http_exchange(
            post_req("/api/post", "thread=1&content=" + form_encode("r " + s), owner.cookie));
        ok = ok && title.status == 400 && content.status == 400 && reply.status == 400 &&
             title.header("Location").empty();
        Account a{name, pass,
                  session_of(http_exchange(post_req("/api/signup", signup_body(name, pass))))};
        ok = ok && !a.cookie.empty() &&
             !session_of(http_exchange(post_req("/api/login", login_body(name, pass)))).empty();
        if (!a.cookie.empty()) ledger.accounts.push_back(a);
        EXPECT_TRUE(ok) << "refused in names and posts, kept in passwords: "
                        << testing::PrintToString(s);
        refused_texts += ok;
    }
    HttpReply welcome_thread = http_exchange(get_req("/thread?id=1"));
    EXPECT_EQ(welcome_thread.body.find("wrote on"), std::string::npos)
        << "a refused reply was stored";
    figure("invalid UTF-8 and control texts refused",
           std::to_string(refused_texts) + " of " + std::to_string(std::size(unshowable)));
    expect_database_unharmed(ledger);
}

/* SQL in the thread field, the query string or the cookie finds no thread and no session. */
TEST_F(Reliability, SqlInThreadFieldQueryAndCookieMatchesNothing)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Account owner = signup("owner", "owner-pass");
    struct Case {
        std::string request;
        int status;                 /* 0: not checked */
        std::string shown, unshown; /* "": not checked */
    } cases[] = {
        {post_req("/api/post", "thread=" + form_encode("1 OR 1=1") + "&content=x", owner.cookie),
         404, "", ""},
        {get_req("/thread?id=1'OR'1'='1"), 0, "Thread not found", ""},
        {get_req("/thread?id=1;DROP"), 0, "Thread not found", ""},
        {get_req("/thread?id=0x1"), 0, "Thread not found", ""},
        {get_req("/index?page=1;DROP"), 0, "Welcome to the forum", ""},
        {get_req("/index", "sess_id=1 OR 1=1"), 0, "", "Logged in as"},
    };
    for (const Case &c : cases) {
        std::string line = c.request.substr(0, c.request.find('\r'));
        HttpReply r = http_exchange(c.request);
        if (c.status) {
            EXPECT_EQ(r.status, c.status) << line;
        }
        if (!c.shown.empty()) {
            EXPECT_NE(r.body.find(c.shown), std::string::npos) << line;
        }
        if (!c.unshown.empty()) {
            EXPECT_EQ(r.body.find(c.unshown), std::string::npos) << line;
        }
    }
    figure("SQL in the thread field, query and cookie tried", std::to_string(std::size(cases)));
    expect_database_unharmed(Ledger{{owner}, {}});
}

/* A 600-byte cookie value is no session; a live sess_id behind long or many cookies counts. */
TEST_F(Reliability, LongCookiesNeitherForgeNorHideASession)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    Account owner = signup("owner", "owner-pass");
    struct CookieCase {
        std::string name, cookie;
        bool logged_in;
    } cookies[] = {
        {"sess_id of 600 digits", "sess_id=" + std::string(600, '7'), false},
        {"sess_id of 600 bytes starting with a live id",
         owner.cookie + std::string(600 - owner.cookie.size(), 'x'), false},
        {"600 zeros, then a live id", "sess_id=" + std::string(600, '0') + owner.cookie.substr(8),
         false},
        {"a 600-byte cookie before a live sess_id",
         "a=" + std::string(598, 'z') + "; " + owner.cookie, true},
        {"120 short cookies before a live sess_id",
         [&] {
             std::string c;
             for (int i = 0; i < 120; i++) c += "a=1; ";
             return c + owner.cookie;
         }(),
         true},
    };
    for (const CookieCase &c : cookies) {
        HttpReply r = http_exchange(get_req("/index", c.cookie));
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.body.find(logged_in_marker("owner")) != std::string::npos, c.logged_in)
            << c.name;
    }
    figure("600-byte cookies tried", std::to_string(std::size(cookies)));
    expect_database_unharmed(Ledger{{owner}, {}});
}

/* Fields at their limits, in the characters that grow most when written out or formatted, render on every page; one character more is a 400, formatting past its bound a 422. */
TEST_F(Reliability, FieldsAtTheirBoundRenderAndOneByteMoreIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    /* The limits are characters (32 for a name, 200 for a title, 3000 for
    ** a post) and 18,432 bytes of a post's HTML: a thread page holds 21
    ** posts at the bound, the member's edit form and a quote, and a list
    ** page 20 titles (docs/limits.md). */
    const int name_max = 32, title_max = 200, content_max = 3000, html_max = 18432;
    auto rep = [](const std::string &unit, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += unit;
        return out;
    };
    /* Quotes become six bytes each, an emoji is four bytes stored; nested
    ** quote marks make nearly the whole bound of HTML (25 bytes a level)
    ** from a short text. */
    const int depth = (html_max - 7 - 45 * 6) / 25;
    const std::string nested = rep(">", depth) + " " + rep("\"", 45);
    struct Bound {
        const char *what;
        std::string unit;
        std::string content;
    } bounds[] = {
        {"quotes", "\"", rep("\"", content_max)},
        {"emoji", "\xF0\x9F\x98\x80", rep("\xF0\x9F\x98\x80", content_max)},
        {"nested quotes", "z", nested},
    };
    Ledger ledger;
    for (const Bound &b : bounds) {
        SCOPED_TRACE(b.what);
        std::string name = rep(b.unit, name_max), title = rep(b.unit, title_max);
        Account a{
            name, "reliable-pw",
            session_of(http_exchange(post_req("/api/signup", signup_body(name, "reliable-pw"))))};
        ASSERT_FALSE(a.cookie.empty()) << "longest name refused";
        int id = post_thread(a.cookie, title, b.content);
        int last = 0;
        for (int i = 0; i < 20; i++) {
            HttpReply r = http_exchange(post_req(
                "/api/post", "thread=" + std::to_string(id) + "&content=" + form_encode(b.content),
                a.cookie));
            EXPECT_EQ(r.status, 303);
            std::string loc = r.header("Location");
            last = atoi(loc.c_str() + loc.find("#reply-") + 7);
        }
        for (int i = 0; i < 19; i++) post_thread(a.cookie, title, "x");
        /* The fullest view: the thread, its 20 replies, one of them open in
        ** its edit form and one quoted into the reply form. */
        std::string path = "/thread?id=" + std::to_string(id) + "&edit=" + std::to_string(last) +
                           "&quote=" + std::to_string(last - 1);
        HttpReply thread = http_exchange(get_req(path, a.cookie));
        EXPECT_EQ(thread.status, 200) << "thread at the bounds: " << thread.body.substr(0, 300);
        EXPECT_NE(thread.body.find("<h1 dir=\"auto\">" + html_escaped(title) + "</h1>"),
                  std::string::npos);
        EXPECT_NE(thread.body.find("wrote:](/thread?id="), std::string::npos) << "the quote";
        EXPECT_NE(thread.body.find("name=\"edit_reply\""), std::string::npos) << "the edit form";
        for (const char *page : {"/index", "/hot", "/thread?id=1"}) {
            HttpReply r = http_exchange(get_req(page, a.cookie));
            EXPECT_EQ(r.status, 200) << page << " with 20 titles at the bound: " << r.body;
            EXPECT_NE(r.body.find(logged_in_marker(name)), std::string::npos) << page;
        }
        ledger.accounts.push_back(a);
        /* The ledger finds a thread by its text escaped: the nested quotes
        ** show as quotes instead. */
        if (b.content != nested) ledger.threads.push_back(Thread{id, title, b.content});
        std::string long_name = rep(b.unit, name_max + 1), long_title = rep(b.unit, title_max + 1);
        std::string long_content = b.content + "a";
        if (b.content == nested) long_content = rep(">", depth + 2) + " " + rep("\"", 45);
        int long_status = b.content == nested ? 422 : 400;
        EXPECT_EQ(
            http_exchange(post_req("/api/signup", signup_body(long_name, "reliable-pw"))).status,
            400);
        EXPECT_EQ(
            http_exchange(post_req("/api/login", login_body(long_name, "reliable-pw"))).status,
            400);
        EXPECT_EQ(
            http_exchange(
                post_req("/api/post", "title=" + form_encode(long_title) + "&content=x", a.cookie))
                .status,
            400);
        EXPECT_EQ(http_exchange(post_req("/api/post",
                                         "title=x&content=" + form_encode(long_content), a.cookie))
                      .status,
                  long_status);
        EXPECT_EQ(http_exchange(post_req("/api/post",
                                         "thread=" + std::to_string(id) +
                                             "&content=" + form_encode(long_content),
                                         a.cookie))
                      .status,
                  long_status);
    }
    figure("bounds: name / title / post / a post's HTML",
           "32 / 200 / 3000 characters / 18432 bytes (one character more: 400; more HTML: 422)");
    figure("thread of 21 posts, index of 20 titles at the bounds", "200 (quotes and plain text)");
    expect_database_unharmed(ledger);
}

/* Include cycles and limits, deep nesting and missing includes are a clean 500; bounded ones render. */
TEST_F(Reliability, HostileTemplates)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    std::string pages = dir + "/pages/";
    std::string deep_parens =
        "print " + std::string(1100, '(') + "1" + std::string(1100, ')') + "\n";
    std::string deep_elements;
    for (int i = 0; i < 1100; i++) deep_elements += "<b>";
    deep_elements += "x";
    for (int i = 0; i < 1100; i++) deep_elements += "</b>";
    std::string includes_40, includes_31;
    for (int i = 0; i < 40; i++) {
        write_file(pages + "inc/f" + std::to_string(i) + ".tesk",
                   "fun f" + std::to_string(i) + "() { <i>" + std::to_string(i) + ";</i> }\n");
        std::string line = "include \"pages/inc/f" + std::to_string(i) + ".tesk\"\n";
        includes_40 += line;
        if (i < 31) includes_31 += line;
    }
    write_file(pages + "cycle_a.tesk", "include \"pages/cycle_b.tesk\"\nprint \"a\"\n");
    write_file(pages + "cycle_b.tesk", "include \"pages/cycle_a.tesk\"\nprint \"b\"\n");
    std::string long_path = "pages/" + std::string(1100, 'p') + ".tesk";
    /* Eight files that each include all eight four times: a cycle met on
    ** billions of branches. And a chain in which each file includes the
    ** next twice: 2^21 copies. */
    std::string wide;
    for (int i = 0; i < 8; i++)
        for (int rep = 0; rep < 4; rep++)
            wide += "include \"pages/w" + std::to_string(i) + ".tesk\"\n";
    for (int i = 0; i < 8; i++)
        write_file(pages + "w" + std::to_string(i) + ".tesk", wide + "print \"w\"\n");
    for (int k = 1; k <= 20; k++) {
        std::string next = "include \"pages/d" + std::to_string(k + 1) + ".tesk\"\n";
        write_file(pages + "d" + std::to_string(k) + ".tesk", next + next);
    }
    write_file(pages + "d21.tesk", "print \"leaf\"\n");

    struct Case {
        std::string name, notfound;
        int status;
        std::string body;    /* expected part of the body (all of it for a 500) */
        std::string console; /* expected in the forum's output, if any */
    } cases[] = {
        {"include cycle of two files", "include \"pages/cycle_a.tesk\"\nprint \"top\"\n", 500,
         "Couldn't compile the template", "cycle"},
        {"file that includes itself", "include \"pages/notfound.tesk\"\nprint \"top\"\n", 500,
         "Couldn't compile the template", "cycle"},
        {"40 included files", includes_40 + "print \"many\"\n", 500,
         "Couldn't compile the template", "File limit"},
        {"31 included files (32 in all)", includes_31 + "print f30()\n", 200, "<i>30;</i>", ""},
        {"parentheses 1100 deep", deep_parens, 500, "Couldn't compile the template",
         "nested too deeply"},
        {"elements 1100 deep", "print " + deep_elements + "\n", 500,
         "Couldn't compile the template", "nested too deeply"},
        {"blocks 1100 deep",
         std::string("if 1: ") +
             [] {
                 std::string s;
                 for (int i = 0; i < 1099; i++) s += "if 1: ";
                 return s;
             }() +
             "print 1\n",
         500, "Couldn't compile the template", "nested too deeply"},
        {"parentheses 990 deep (within the bound)",
         "print " + std::string(990, '(') + "7" + std::string(990, ')') + "\n", 200, "7", ""},
        {"include cycle behind a wide include tree", "include \"pages/w0.tesk\"\n", 500,
         "Couldn't compile the template", "cycle"},
        {"each file including the next twice, 21 deep", "include \"pages/d1.tesk\"\n", 500,
         "Couldn't compile the template", "Include limit"},
        {"missing include", "include \"pages/nope.tesk\"\n", 500,
         "Couldn't find file 'pages/nope.tesk'", ""},
        {"include path of 1100 bytes", "include \"" + long_path + "\"\n", 500,
         "Couldn't find file '" + long_path + "'", ""},
    };
    int clean = 0;
    for (const Case &c : cases) {
        write_file(pages + "notfound.tesk", c.notfound);
        size_t out_before = forum.out().size();
        HttpReply r = http_exchange(get_req("/anything"));
        std::string console = forum.out().substr(out_before);
        bool ok = r.status == c.status &&
                  (c.status == 500 ? r.body == c.body : r.body.find(c.body) != std::string::npos) &&
                  (c.console.empty() || console.find(c.console) != std::string::npos);
        ASSERT_TRUE(forum_running(forum)) << c.name;
        if (ok) clean++;
        else
            ADD_FAILURE() << c.name << ": " << r.status << " "
                          << testing::PrintToString(r.body.substr(0, 200))
                          << "\nconsole: " << console.substr(0, 400);
    }
    figure("hostile templates tried", std::to_string(sizeof cases / sizeof cases[0]));
    figure("clean compile errors or pages", std::to_string(clean));
    EXPECT_EQ(http_exchange(get_req("/index")).status, 200);
}
