/*
** Helpers shared by the socket, pool, server and client tests: free
** loopback ports, blocking peers driven from the test itself, and a
** watchdog so that a test that would wait forever fails instead.
*/
#ifndef HTTP_SOCKET_TESTUTIL_H
#define HTTP_SOCKET_TESTUTIL_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

/* Ends the test process with SIGALRM if a test blocks for too long. */
static inline void watchdog(unsigned seconds)
{
    signal(SIGALRM, SIG_DFL);
    alarm(seconds);
}

/* A loopback port that was free a moment ago. */
static inline uint16_t free_port(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    bind(fd, (struct sockaddr *)&sa, sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

/* A blocking client connected to 127.0.0.1:port, or -1. */
static inline int connect_loopback(uint16_t port, const char *ip = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static inline void send_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

/* Reads until `want` bytes arrived, the peer closed, or `ms` passed. */
static inline std::string recv_some(int fd, size_t want, int ms = 3000)
{
    std::string out;
    while (out.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

/* Reads until the peer closes (or `ms` passes without a byte). */
static inline std::string recv_until_close(int fd, int ms = 3000)
{
    return recv_some(fd, (size_t)-1, ms);
}

/* Makes close() send a reset instead of a FIN. */
static inline void close_with_reset(int fd)
{
    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

static inline int count_open_fds(void)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1;  /* the directory stream's own descriptor */
}

/* Reads one response with a Content-Length body; "" if none arrived. */
static inline std::string read_response(int fd, int ms = 3000)
{
    std::string out;
    for (;;) {
        size_t head = out.find("\r\n\r\n");
        if (head != std::string::npos) {
            size_t cl = out.find("Content-Length: ");
            size_t len = cl == std::string::npos ? 0 : strtoul(out.c_str() + cl + 16, nullptr, 10);
            if (out.size() >= head + 4 + len)
                return out.substr(0, head + 4 + len);
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return out;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return out;
        out.append(buf, (size_t)n);
    }
}

/* The body of a response read by read_response. */
static inline std::string body_of(const std::string &res)
{
    size_t head = res.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : res.substr(head + 4);
}
#endif
