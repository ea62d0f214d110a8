/*
** Descriptor helpers and the listening socket (see socket_raw.h).
*/
#include "socket_raw.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>

/* Nothing needs preparing on POSIX systems. */
int socket_raw_global_init(void)
{
    return 0;
}

void socket_raw_global_free(void) {}

long socket_raw_descriptor_limit(void)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    return lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (rlim_t)LONG_MAX ? LONG_MAX
                                                                            : (long)lim.rlim_cur;
}

/* A failed raise leaves the limit as it was, which is then what counts. */
long socket_raw_raise_descriptor_limit(void)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        struct rlimit raised = {lim.rlim_max, lim.rlim_max};
        (void)setrlimit(RLIMIT_NOFILE, &raised);
    }
    return socket_raw_descriptor_limit();
}

int set_socket_blocking(RAW_SOCKET sock, bool value)
{
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return -1;
    if (value) flags &= ~O_NONBLOCK;
    else flags |= O_NONBLOCK;
    if (fcntl(sock, F_SETFL, flags) < 0) return -1;
    return 0;
}

/* Fills *out from a dotted IPv4 text, or with INADDR_ANY for an empty one.
** The text is copied to a NUL-terminated buffer because inet_pton wants
** one and the caller's string is a view. */
static int listen_address(HTTP_String addr, struct in_addr *out)
{
    if (addr.len == 0) {
        out->s_addr = htonl(INADDR_ANY);
        return 0;
    }
    char buf[100];
    if (addr.len < 0 || addr.len >= (int)sizeof(buf)) return -1;
    memcpy(buf, addr.ptr, (size_t)addr.len);
    buf[addr.len] = '\0';
    if (inet_pton(AF_INET, buf, out) != 1) return -1;
    return 0;
}

RAW_SOCKET listen_socket(HTTP_String addr, uint16_t port, bool reuse_addr, int backlog)
{
    RAW_SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock == BAD_SOCKET) return BAD_SOCKET;

    if (set_socket_blocking(sock, false) < 0) goto fail;

    if (reuse_addr) {
        int one = 1;
        (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }

    {
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        if (listen_address(addr, &sa.sin_addr) < 0) {
            errno = EINVAL;
            goto fail;
        }
        if (bind(sock, (struct sockaddr *)&sa, sizeof(sa)) < 0) goto fail;
    }
    if (listen(sock, backlog) < 0) goto fail;
    return sock;

fail:
    /* The caller may say why: the failing call's errno outlives the close. */
    int why = errno;
    CLOSE_SOCKET(sock);
    errno = why;
    return BAD_SOCKET;
}
