/*
** Helpers shared by the socket, pool, server and client tests: free
** loopback ports, reads from blocking peers driven from the test itself
** (the peers and the reply framing are in loopback_testutil.h), and a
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

#include "loopback_testutil.h"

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
    struct sockaddr_in sa = loopback_address(0);
    bind(fd, (struct sockaddr *)&sa, sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

/* Reads until `want` bytes arrived, the peer closed, or `ms` passed. */
static inline std::string recv_some(int fd, size_t want, int ms = 3000)
{
    std::string out;
    while (out.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

/* Reads until the peer closes (or `ms` passes without a byte). */
static inline std::string recv_until_close(int fd, int ms = 3000)
{
    return recv_some(fd, (size_t)-1, ms);
}

static inline int count_open_fds(void)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n - 1; /* the directory stream's own descriptor */
}

/* Reads one response with a Content-Length body; what arrived (maybe
** nothing) if it did not come whole within `ms` of silence. */
static inline std::string read_response(int fd, int ms = 3000)
{
    std::string out;
    for (;;) {
        size_t length = http_reply_length(out);
        if (length != std::string::npos) return out.substr(0, length);
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return out;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return out;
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
