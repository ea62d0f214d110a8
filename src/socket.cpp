/*
** The socket state machine, asynchronous connect over the resolved
** addresses, reads and writes that report failure through the state, and
** the lingering close (see socket.h).
*/
#include "socket.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

/* One block: the record, then max_addrs addresses, then the host name and
** its NUL, so a single free releases everything. */
PendingConnect *pending_connect_init(HTTP_String hostname, uint16_t port, int max_addrs)
{
    if (hostname.len < 0 || max_addrs < 0) return nullptr;
    size_t size = sizeof(PendingConnect) + (size_t)max_addrs * sizeof(PendingConnectAddr) +
                  (size_t)hostname.len + 1;
    char *mem = (char *)malloc(size);
    if (mem == nullptr) return nullptr;
    PendingConnect *pc = (PendingConnect *)mem;
    pc->port = port;
    pc->cursor = 0;
    pc->num_addrs = 0;
    pc->max_addrs = max_addrs;
    pc->addrs = (PendingConnectAddr *)(mem + sizeof(PendingConnect));
    pc->hostname = (char *)(pc->addrs + max_addrs);
    pc->hostname_len = hostname.len;
    if (hostname.len > 0) memcpy(pc->hostname, hostname.ptr, (size_t)hostname.len);
    pc->hostname[hostname.len] = '\0';
    return pc;
}

static void pending_connect_free(PendingConnect *pc)
{
    free(pc);
}

static void pending_connect_add_ipv4(PendingConnect *pc, HTTP_IPv4 addr)
{
    if (pc->num_addrs == pc->max_addrs) return;
    PendingConnectAddr *a = &pc->addrs[pc->num_addrs++];
    a->is_ipv4 = true;
    a->ipv4 = addr;
}

static void pending_connect_add_ipv6(PendingConnect *pc, HTTP_IPv6 addr)
{
    if (pc->num_addrs == pc->max_addrs) return;
    PendingConnectAddr *a = &pc->addrs[pc->num_addrs++];
    a->is_ipv4 = false;
    a->ipv6 = addr;
}

static PendingConnectAddr *next_connect_addr(PendingConnect *pc)
{
    if (pc->cursor >= pc->num_addrs) return nullptr;
    return &pc->addrs[pc->cursor++];
}

static void socket_die(Socket *sock)
{
    sock->state = SOCKET_STATE_DIED;
    sock->events = 0;
}

/* Sets every field of a socket, so that socket_free is safe whatever
** happens next: nothing to wait for and no pending connect. */
static void socket_reset(Socket *sock, SocketState state, RAW_SOCKET raw, SecureContext *sec,
                         void *user_data)
{
    sock->state = state;
    sock->raw = raw;
    sock->events = 0;
    sock->user_data = user_data;
    sock->pending_connect = nullptr;
    sock->sec = sec;
    sock->drained = 0;
    sock->turn_reports = 0;
    sock->idle = false;
    sock->last_active = 0;
}

/* A socket about to start a connection. */
static void socket_begin(Socket *sock, SecureContext *sec, void *user_data)
{
    socket_reset(sock, SOCKET_STATE_PENDING, BAD_SOCKET, sec, user_data);
}

/* Fills pc from a blocking name lookup; 0 or -1. */
static int resolve_into(PendingConnect *pc)
{
    char port_text[16];
    int n = snprintf(port_text, sizeof(port_text), "%u", (unsigned)pc->port);
    if (n < 0 || n >= (int)sizeof(port_text)) return -1;

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(pc->hostname, port_text, &hints, &list) != 0) return -1;

    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            HTTP_IPv4 a;
            a.data = ((struct sockaddr_in *)ai->ai_addr)->sin_addr.s_addr;
            pending_connect_add_ipv4(pc, a);
        } else if (ai->ai_family == AF_INET6) {
            HTTP_IPv6 a;
            memcpy(a.data, &((struct sockaddr_in6 *)ai->ai_addr)->sin6_addr, 16);
            pending_connect_add_ipv6(pc, a);
        }
    }
    freeaddrinfo(list);
    return 0;
}

void socket_connect(Socket *sock, SecureContext *sec, HTTP_String hostname, uint16_t port,
                    void *user_data)
{
    socket_begin(sock, sec, user_data);
    PendingConnect *pc = pending_connect_init(hostname, port, PENDING_CONNECT_MAX_ADDRS);
    if (pc == nullptr) {
        socket_die(sock);
        return;
    }
    if (resolve_into(pc) < 0) {
        pending_connect_free(pc);
        socket_die(sock);
        return;
    }
    sock->pending_connect = pc;
    socket_update(sock);
}

/* Starts a connect to one known address; the socket dies when the
** pending record cannot be allocated. */
static PendingConnect *begin_single_connect(Socket *sock, SecureContext *sec, uint16_t port,
                                            void *user_data)
{
    socket_begin(sock, sec, user_data);
    PendingConnect *pc = pending_connect_init(HTTP_String{nullptr, 0}, port, 1);
    if (pc == nullptr) socket_die(sock);
    return pc;
}

void socket_connect_ipv4(Socket *sock, SecureContext *sec, HTTP_IPv4 addr, uint16_t port,
                         void *user_data)
{
    PendingConnect *pc = begin_single_connect(sock, sec, port, user_data);
    if (pc == nullptr) return;
    pending_connect_add_ipv4(pc, addr);
    sock->pending_connect = pc;
    socket_update(sock);
}

void socket_connect_ipv6(Socket *sock, SecureContext *sec, HTTP_IPv6 addr, uint16_t port,
                         void *user_data)
{
    PendingConnect *pc = begin_single_connect(sock, sec, port, user_data);
    if (pc == nullptr) return;
    pending_connect_add_ipv6(pc, addr);
    sock->pending_connect = pc;
    socket_update(sock);
}

void socket_accept(Socket *sock, SecureContext *sec, RAW_SOCKET raw)
{
    socket_reset(sock, SOCKET_STATE_ACCEPTED, raw, sec, nullptr);
    if (set_socket_blocking(raw, false) < 0) {
        socket_die(sock);
        return;
    }
    socket_update(sock);
}

void socket_close(Socket *sock)
{
    sock->state = SOCKET_STATE_SHUTDOWN;
    sock->events = 0;
    socket_update(sock);
}

/* Only an established connection can linger; any other socket has nothing
** of the peer's worth waiting for and is closed at once. The FIN goes after
** the bytes already written, so the peer reads them all before it sees the
** end. */
void socket_linger(Socket *sock)
{
    bool established = sock->state == SOCKET_STATE_ESTABLISHED_READY ||
                       sock->state == SOCKET_STATE_ESTABLISHED_WAIT;
    if (!established || shutdown(sock->raw, SHUT_WR) < 0) {
        socket_close(sock);
        return;
    }
    sock->state = SOCKET_STATE_LINGER;
    sock->drained = 0;
    socket_update(sock);
}

/* The errors after which the next address is worth a try. */
static bool is_unreachable_error(int err)
{
    return err == ENETUNREACH || err == ETIMEDOUT || err == ECONNREFUSED || err == EHOSTUNREACH;
}

/* Starts a connect to the next candidate address. Returns true when the
** state machine should take another step. */
static bool step_pending(Socket *sock)
{
    if (sock->raw != BAD_SOCKET) {
        CLOSE_SOCKET(sock->raw);
        sock->raw = BAD_SOCKET;
    }
    PendingConnect *pc = sock->pending_connect;
    PendingConnectAddr *addr = next_connect_addr(pc);
    if (addr == nullptr) {
        socket_die(sock);
        return false;
    }

    int family = addr->is_ipv4 ? AF_INET : AF_INET6;
    RAW_SOCKET raw = socket(family, SOCK_STREAM, 0);
    if (raw == BAD_SOCKET) return true; /* still PENDING: try the next address */
    if (set_socket_blocking(raw, false) < 0) {
        CLOSE_SOCKET(raw);
        socket_die(sock);
        return false;
    }

    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t sslen;
    if (addr->is_ipv4) {
        struct sockaddr_in *sa = (struct sockaddr_in *)&ss;
        sa->sin_family = AF_INET;
        sa->sin_port = htons(pc->port);
        sa->sin_addr.s_addr = addr->ipv4.data;
        sslen = sizeof(*sa);
    } else {
        struct sockaddr_in6 *sa = (struct sockaddr_in6 *)&ss;
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(pc->port);
        memcpy(&sa->sin6_addr, addr->ipv6.data, 16);
        sslen = sizeof(*sa);
    }

    if (connect(raw, (struct sockaddr *)&ss, sslen) == 0) {
        sock->raw = raw;
        sock->state = SOCKET_STATE_CONNECTED;
        return true;
    }
    if (errno == EINPROGRESS) {
        sock->raw = raw;
        sock->state = SOCKET_STATE_CONNECTING;
        sock->events = POLLOUT;
        return false;
    }
    int err = errno;
    CLOSE_SOCKET(raw);
    if (is_unreachable_error(err)) return true; /* still PENDING */
    socket_die(sock);
    return false;
}

static bool step_connecting(Socket *sock)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(sock->raw, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        sock->state = SOCKET_STATE_CONNECTED;
        return true;
    }
    if (err != 0 && is_unreachable_error(err)) {
        sock->state = SOCKET_STATE_PENDING; /* closes the descriptor there */
        return true;
    }
    socket_die(sock);
    return false;
}

/* Discards what the peer has sent so far. The socket dies once the peer
** has closed, the connection failed, or the limit is reached; otherwise it
** waits for more input. */
static void step_linger(Socket *sock)
{
    char scratch[4096];
    while (sock->drained < SOCKET_LINGER_LIMIT) {
        size_t room = (size_t)(SOCKET_LINGER_LIMIT - sock->drained);
        ssize_t n = recv(sock->raw, scratch, room < sizeof scratch ? room : sizeof scratch, 0);
        if (n > 0) {
            sock->drained += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            sock->events = POLLIN;
            return;
        }
        break; /* the peer closed, or the connection failed */
    }
    socket_die(sock);
}

void socket_update(Socket *sock)
{
    sock->events = 0;
    bool again = true;
    while (again) {
        again = false;
        switch (sock->state) {
        case SOCKET_STATE_PENDING: again = step_pending(sock); break;
        case SOCKET_STATE_CONNECTING: again = step_connecting(sock); break;
        case SOCKET_STATE_CONNECTED:
            pending_connect_free(sock->pending_connect);
            sock->pending_connect = nullptr;
            sock->events = 0;
            sock->state = SOCKET_STATE_ESTABLISHED_READY;
            break;
        case SOCKET_STATE_ACCEPTED:
        case SOCKET_STATE_ESTABLISHED_WAIT: sock->state = SOCKET_STATE_ESTABLISHED_READY; break;
        case SOCKET_STATE_SHUTDOWN: socket_die(sock); break;
        case SOCKET_STATE_LINGER: step_linger(sock); break;
        case SOCKET_STATE_FREE:
        case SOCKET_STATE_DIED:
        case SOCKET_STATE_ESTABLISHED_READY: break;
        }
    }
}

bool socket_ready(Socket *sock)
{
    return sock->state == SOCKET_STATE_ESTABLISHED_READY;
}

bool socket_died(Socket *sock)
{
    return sock->state == SOCKET_STATE_DIED;
}

bool socket_secure(Socket *sock)
{
    (void)sock;
    return false;
}

/* Shared tail of a failed recv or send: a would-block parks the socket
** until poll reports `wait_for`, a signal changes nothing, anything else
** ends the connection. */
static void socket_io_failed(Socket *sock, int err, int wait_for)
{
    if (err == EAGAIN || err == EWOULDBLOCK) {
        sock->state = SOCKET_STATE_ESTABLISHED_WAIT;
        sock->events = wait_for;
    } else if (err != EINTR) {
        socket_die(sock);
    }
}

int socket_read(Socket *sock, char *dst, int max)
{
    if (sock->state != SOCKET_STATE_ESTABLISHED_READY) {
        socket_die(sock);
        return 0;
    }
    /* A zero-byte recv would return 0 and look like the peer closing. */
    if (max <= 0) return 0;
    ssize_t n = recv(sock->raw, dst, (size_t)max, 0);
    if (n > 0) return (int)n;
    if (n == 0) {
        socket_die(sock);
        return 0;
    }
    socket_io_failed(sock, errno, POLLIN);
    return 0;
}

int socket_write(Socket *sock, char *src, int len)
{
    if (sock->state != SOCKET_STATE_ESTABLISHED_READY) {
        socket_die(sock);
        return 0;
    }
    if (len <= 0) return 0;
    ssize_t n = send(sock->raw, src, (size_t)len, MSG_NOSIGNAL);
    if (n >= 0) return (int)n;
    socket_io_failed(sock, errno, POLLOUT);
    return 0;
}

void socket_free(Socket *sock)
{
    if (sock->pending_connect != nullptr) pending_connect_free(sock->pending_connect);
    if (sock->raw != BAD_SOCKET) CLOSE_SOCKET(sock->raw);
    socket_reset(sock, SOCKET_STATE_FREE, BAD_SOCKET, nullptr, nullptr);
}

void socket_set_user_data(Socket *sock, void *user_data)
{
    sock->user_data = user_data;
}

void *socket_get_user_data(Socket *sock)
{
    return sock->user_data;
}
