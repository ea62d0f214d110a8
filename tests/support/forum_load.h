/*
** Test support: a load driver for the forum on 127.0.0.1 (forum_port). Many
** keep-alive connections are driven from one thread with poll(); every
** connection sends one request, reads the whole response, checks it, and
** sends the next. A response announcing "Connection: Close" (the server
** recycles a connection after a number of exchanges) is followed by a
** fresh connection; that is counted, not taken as an error. Anything else
** the server does wrong is an error: a wrong status or body, a connection
** closed or reset with a request in flight, no answer within the request
** timeout.
**
** The driver knows no route: each request comes from a LoadCase, which
** builds the bytes and judges the reply.
*/
#ifndef FORUM_LOAD_H
#define FORUM_LOAD_H

#include <errno.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "forum_process.h"

/* One kind of request. make builds request number seq of this case;
** check returns an empty text for a right reply, or what is wrong. */
struct LoadCase {
    std::string name;
    std::function<std::string(long seq)> make;
    std::function<std::string(const HttpReply &reply, long seq)> check;
};

/* A fixed request whose reply must have this status and exactly this body. */
inline LoadCase fixed_case(const std::string &name, const std::string &request, int status,
                           const std::string &body)
{
    return LoadCase{name, [request](long) { return request; },
                    [status, body](const HttpReply &r, long) -> std::string {
                        if (r.status != status)
                            return "status " + std::to_string(r.status) + ", expected " +
                                   std::to_string(status);
                        if (r.body != body)
                            return "body of " + std::to_string(r.body.size()) +
                                   " bytes differs from the " + std::to_string(body.size()) +
                                   " expected";
                        return "";
                    }};
}

/* Opens n connections in batches of 16 and has each answer the probe
** request once, so that the server has accepted a batch before the next
** one arrives and no connection waits in its listen backlog. Returns how
** many were answered; the sockets stay open in fds, blocking. */
inline int open_probed_connections(int n, std::vector<int> &fds, const std::string &probe)
{
    int answered = 0;
    for (int i = 0; i < n; i += 16) {
        size_t first = fds.size();
        for (int j = i; j < n && j < i + 16; j++) {
            int fd = connect_loopback(forum_port);
            if (fd < 0) return answered;
            fds.push_back(fd);
            send_all(fd, probe);
        }
        for (size_t k = first; k < fds.size(); k++)
            if (read_reply(fds[k], 10).status > 0) answered++;
    }
    return answered;
}

/* The probe of open_probed_connections: cheap, and answered 405. */
static const char LOAD_PROBE[] = "GET /api/login HTTP/1.1\r\nHost: x\r\n\r\n";

struct LoadConfig {
    int connections = 100;
    double seconds = 0;    /* stop issuing requests after this long (0: no limit) */
    long max_requests = 0; /* stop after this many requests (0: no limit) */
    long min_requests = 0; /* and not for the time limit before this many */
    int trickle = 0;       /* the first `trickle` connections send one byte per millisecond */
    double request_timeout = 30;
    /* Called about every 10 ms with the seconds elapsed, and after every
    ** reply with the total number of replies so far. */
    std::function<void(double elapsed)> on_tick;
    std::function<void(long replies)> on_reply;
};

struct LoadStats {
    long replies = 0;
    long checked_bytes = 0; /* body bytes compared */
    long errors = 0;
    long reconnects = 0; /* connections the server ended with Connection: Close */
    double seconds = 0;
    double max_latency = 0;   /* longest time from a request's first byte to its reply */
    int peak_connections = 0; /* connections open at the same time */
    std::vector<long> per_case;
    std::vector<std::string> first_errors;
};

struct LoadConn {
    int fd = -1;
    std::string out; /* the request being sent */
    size_t sent = 0;
    std::string in; /* bytes of the reply received so far */
    int case_index = -1;
    long seq = 0;
    double started = 0;
    double last_send = 0;
    bool busy = false; /* a request is in flight */
};

/* Raises the soft limit on open files to the hard limit (the forum,
** started afterwards, inherits it). Returns the new soft limit. */
inline long raise_open_file_limit(long wanted)
{
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    if ((long)lim.rlim_cur < wanted) {
        lim.rlim_cur =
            lim.rlim_max == RLIM_INFINITY ? (rlim_t)wanted : std::min(lim.rlim_max, (rlim_t)wanted);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return (long)lim.rlim_cur;
}

inline void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline void load_error(LoadStats &st, const std::string &what)
{
    st.errors++;
    if (st.first_errors.size() < 10) st.first_errors.push_back(what);
}

/* Runs the load until the time or the request budget is spent and every
** request in flight has been answered (or has timed out). Cases are used
** in turn, each connection starting at its own offset. */
inline LoadStats run_load(const LoadConfig &cfg, const std::vector<LoadCase> &cases)
{
    LoadStats st;
    st.per_case.assign(cases.size(), 0);
    std::vector<LoadConn> conns((size_t)cfg.connections);
    long next_seq = 0;
    int open_conns = 0;
    std::vector<int> fds;
    if (open_probed_connections(cfg.connections, fds, LOAD_PROBE) != cfg.connections)
        load_error(st, "not every connection was accepted and answered");
    for (size_t i = 0; i < fds.size() && i < conns.size(); i++) {
        conns[i].fd = fds[i];
        set_nonblocking(fds[i]);
        open_conns++;
    }
    st.peak_connections = open_conns;
    double start = now_seconds();
    double last_tick = start;
    auto stopping = [&] {
        return (cfg.seconds > 0 && now_seconds() - start >= cfg.seconds &&
                next_seq >= cfg.min_requests) ||
               (cfg.max_requests > 0 && next_seq >= cfg.max_requests);
    };
    auto open_conn = [&](LoadConn &c) {
        c.fd = connect_loopback(forum_port);
        if (c.fd < 0) {
            load_error(st, "connect failed: " + std::string(strerror(errno)));
            return false;
        }
        set_nonblocking(c.fd);
        open_conns++;
        st.peak_connections = std::max(st.peak_connections, open_conns);
        c.in.clear();
        return true;
    };
    auto drop_conn = [&](LoadConn &c) {
        if (c.fd >= 0) {
            close(c.fd);
            open_conns--;
        }
        c.fd = -1;
        c.busy = false;
    };
    auto issue = [&](size_t i) {
        LoadConn &c = conns[i];
        if (stopping()) return;
        if (c.fd < 0 && !open_conn(c)) return;
        c.case_index = (int)((i + (size_t)next_seq) % cases.size());
        c.seq = next_seq++;
        c.out = cases[(size_t)c.case_index].make(c.seq);
        c.sent = 0;
        c.started = now_seconds();
        c.last_send = 0;
        c.busy = true;
    };

    for (size_t i = 0; i < conns.size(); i++) issue(i);

    std::vector<pollfd> pfds;
    std::vector<size_t> owner;
    char buf[65536];
    for (;;) {
        pfds.clear();
        owner.clear();
        int busy = 0;
        for (size_t i = 0; i < conns.size(); i++) {
            LoadConn &c = conns[i];
            if (!c.busy) continue;
            busy++;
            short ev = POLLIN;
            if (c.sent < c.out.size()) ev |= POLLOUT;
            pfds.push_back(pollfd{c.fd, ev, 0});
            owner.push_back(i);
        }
        if (busy == 0) break;
        poll(pfds.data(), pfds.size(), cfg.trickle > 0 ? 1 : 10);
        double now = now_seconds();
        for (size_t k = 0; k < pfds.size(); k++) {
            size_t i = owner[k];
            LoadConn &c = conns[i];
            if ((pfds[k].revents & POLLOUT) && c.sent < c.out.size()) {
                bool trickle = (int)i < cfg.trickle;
                if (!trickle || now - c.last_send >= 0.001) {
                    size_t len = trickle ? 1 : c.out.size() - c.sent;
                    ssize_t n = send(c.fd, c.out.data() + c.sent, len, MSG_NOSIGNAL);
                    if (n > 0) {
                        c.sent += (size_t)n;
                        c.last_send = now;
                    } else if (n < 0 && errno != EAGAIN) {
                        load_error(st, cases[(size_t)c.case_index].name +
                                           ": send failed: " + strerror(errno));
                        drop_conn(c);
                        issue(i);
                        continue;
                    }
                }
            }
            if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) {
                load_error(st, cases[(size_t)c.case_index].name + ": connection " +
                                   (n == 0 ? "closed" : strerror(errno)) +
                                   " with a request in flight");
                drop_conn(c);
                issue(i);
                continue;
            }
            c.in.append(buf, (size_t)n);
            HttpReply reply;
            if (!take_reply(c.in, &reply)) continue;
            const LoadCase &lc = cases[(size_t)c.case_index];
            std::string why = lc.check(reply, c.seq);
            st.replies++;
            st.per_case[(size_t)c.case_index]++;
            st.checked_bytes += (long)reply.body.size();
            st.max_latency = std::max(st.max_latency, now - c.started);
            if (!why.empty()) load_error(st, lc.name + ": " + why);
            if (!c.in.empty()) load_error(st, lc.name + ": bytes after the reply");
            c.busy = false;
            if (reply.header("Connection") == "Close") {
                st.reconnects++;
                drop_conn(c);
            }
            if (cfg.on_reply) cfg.on_reply(st.replies);
            issue(i);
        }
        for (size_t i = 0; i < conns.size(); i++) {
            LoadConn &c = conns[i];
            if (c.busy && now - c.started > cfg.request_timeout) {
                load_error(st, cases[(size_t)c.case_index].name + ": no reply within " +
                                   std::to_string((int)cfg.request_timeout) + " s");
                drop_conn(c);
            }
        }
        if (cfg.on_tick && now - last_tick >= 0.01) {
            last_tick = now;
            cfg.on_tick(now - start);
        }
    }
    for (LoadConn &c : conns) drop_conn(c);
    st.seconds = now_seconds() - start;
    return st;
}

/* A flood of pipelines: `connections` connections each send `depth`
** copies of one request at once and read every reply. When the server
** ends the connection (after its exchange limit, announced by the last
** reply), every request up to that one must have been answered whole, and
** the connection starts again; a connection that is reset, or ended
** before that reply, is an error. Connecting does not block, so that a
** server slow to accept slows the flood down no more than it would many
** clients. Runs until stop is set. */
struct FloodStats {
    long pipelines = 0; /* pipelines answered whole */
    long replies = 0;
    long errors = 0;
    std::vector<std::string> first_errors;
};

inline FloodStats run_pipeline_flood(int connections, int depth, const std::string &request,
                                     int status, const std::atomic<bool> &stop)
{
    struct Pipe {
        int fd = -1;
        std::string out; /* bytes of the pipeline not yet sent */
        std::string in;
        int replies = 0;
        bool ending = false; /* the reply that ends the connection came */
    };
    FloodStats st;
    auto error = [&st](const std::string &what) {
        st.errors++;
        if (st.first_errors.size() < 10) st.first_errors.push_back(what);
    };
    std::string batch;
    for (int i = 0; i < depth; i++) batch += request;
    auto begin = [&](Pipe &p) {
        p.fd = socket(AF_INET, SOCK_STREAM, 0);
        set_nonblocking(p.fd);
        sockaddr_in sa = loopback_address((uint16_t)forum_port);
        if (connect(p.fd, (sockaddr *)&sa, sizeof sa) < 0 && errno != EINPROGRESS)
            error("connect failed: " + std::string(strerror(errno)));
        p.out = batch;
        p.in.clear();
        p.replies = 0;
        p.ending = false;
    };
    auto restart = [&](Pipe &p) {
        close(p.fd);
        p.fd = -1;
        if (!stop) begin(p);
    };
    std::vector<Pipe> pipes((size_t)connections);
    for (Pipe &p : pipes) begin(p);
    std::vector<pollfd> pfds;
    std::vector<Pipe *> owner;
    char buf[65536];
    for (;;) {
        pfds.clear();
        owner.clear();
        for (Pipe &p : pipes) {
            if (p.fd < 0) continue;
            pfds.push_back(pollfd{p.fd, (short)(p.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
            owner.push_back(&p);
        }
        if (pfds.empty()) break;
        poll(pfds.data(), pfds.size(), 10);
        for (size_t k = 0; k < pfds.size(); k++) {
            Pipe &p = *owner[k];
            if ((pfds[k].revents & POLLOUT) && !p.out.empty()) {
                ssize_t n = send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
                if (n > 0) p.out.erase(0, (size_t)n);
            }
            if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(p.fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) continue;
            if (n <= 0) {
                if (!p.ending)
                    error("connection " + std::string(n == 0 ? "ended" : strerror(errno)) +
                          " after " + std::to_string(p.replies) + " of " + std::to_string(depth) +
                          " replies");
                else st.pipelines++;
                restart(p);
                continue;
            }
            p.in.append(buf, (size_t)n);
            HttpReply r;
            while (take_reply(p.in, &r)) {
                p.replies++;
                st.replies++;
                if (r.status != status) error("status " + std::to_string(r.status));
                if (r.header("Connection") == "Close") p.ending = true;
            }
            if (p.replies == depth && !p.ending) { /* still open: the next pipeline */
                st.pipelines++;
                if (stop) restart(p);
                else {
                    p.replies = 0;
                    p.out = batch;
                }
            }
        }
    }
    return st;
}

/* Seconds of CPU time a process has used, from /proc; -1 if unknown. */
inline double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')'); /* the name may hold spaces */
    if (at == std::string::npos) return -1;
    std::istringstream fields(stat.substr(at + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = atol(field.c_str());
        if (i == 15) stime = atol(field.c_str());
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

/* Resident memory of a process in KiB, from /proc; -1 if unknown. */
inline long rss_kib(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    if (at == std::string::npos) return -1;
    return atol(status.c_str() + at + 6);
}

#endif
