/*
** The poll-driven socket pool (see socket_pool.h).
**
** The wait path allocates nothing: the poll set is rebuilt on every pass
** in two fixed arrays sized for the largest pool plus two listeners.
*/
#include "socket_pool.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>

#define POLL_SET_CAP (SOCKET_HARD_LIMIT + 2)

int socket_pool_global_init(void)
{
    if (socket_raw_global_init() < 0) return -1;
    secure_context_global_init();
    return 0;
}

void socket_pool_global_free(void)
{
    secure_context_global_free();
    socket_raw_global_free();
}

SocketPool *socket_pool_init(HTTP_String addr, uint16_t port, uint16_t secure_port, int max_socks,
                             bool reuse_addr, int backlog, HTTP_String cert_file,
                             HTTP_String key_file)
{
    (void)cert_file;
    (void)key_file;
    if (max_socks > SOCKET_HARD_LIMIT || max_socks < 0) return nullptr;
    SocketPool *pool =
        (SocketPool *)malloc(sizeof(SocketPool) + (size_t)max_socks * sizeof(Socket));
    if (pool == nullptr) return nullptr;
    pool->listen_sock = BAD_SOCKET;
    pool->secure_sock = BAD_SOCKET;
    pool->num_socks = 0;
    pool->max_socks = max_socks;
    for (int i = 0; i < max_socks; i++) {
        Socket *s = &pool->socks[i];
        s->state = SOCKET_STATE_FREE;
        s->raw = BAD_SOCKET;
        s->events = 0;
        s->user_data = nullptr;
        s->pending_connect = nullptr;
        s->sec = nullptr;
        s->drained = 0;
    }

    if (port != 0) {
        pool->listen_sock = listen_socket(addr, port, reuse_addr, backlog);
        if (pool->listen_sock == BAD_SOCKET) {
            free(pool);
            return nullptr;
        }
    }
    /* Secure listening needs TLS, which this build does not have. */
    if (secure_port != 0) {
        if (pool->listen_sock != BAD_SOCKET) CLOSE_SOCKET(pool->listen_sock);
        free(pool);
        return nullptr;
    }
    return pool;
}

void socket_pool_free(SocketPool *pool)
{
    for (int i = 0, freed = 0; i < pool->max_socks && freed < pool->num_socks; i++) {
        if (pool->socks[i].state == SOCKET_STATE_FREE) continue;
        socket_free(&pool->socks[i]);
        freed++;
    }
    secure_context_free(&pool->sec);
    if (pool->secure_sock != BAD_SOCKET) CLOSE_SOCKET(pool->secure_sock);
    if (pool->listen_sock != BAD_SOCKET) CLOSE_SOCKET(pool->listen_sock);
    free(pool);
}

int socket_pool_add_cert(SocketPool *pool, HTTP_String domain, HTTP_String cert_file,
                         HTTP_String key_file)
{
    (void)pool;
    (void)domain;
    (void)cert_file;
    (void)key_file;
    return -1;
}

void socket_pool_set_user_data(SocketPool *pool, SocketHandle handle, void *user_data)
{
    socket_set_user_data(&pool->socks[handle], user_data);
}

void socket_pool_close(SocketPool *pool, SocketHandle handle)
{
    socket_close(&pool->socks[handle]);
}

void socket_pool_linger(SocketPool *pool, SocketHandle handle)
{
    socket_linger(&pool->socks[handle]);
}

static Socket *find_free_socket(SocketPool *pool)
{
    if (pool->num_socks == pool->max_socks) return nullptr;
    for (int i = 0; i < pool->max_socks; i++)
        if (pool->socks[i].state == SOCKET_STATE_FREE) return &pool->socks[i];
    return nullptr;
}

/* Counts a freshly started socket in the pool, or frees it when it died
** at once. */
static int adopt_started(SocketPool *pool, Socket *s)
{
    if (socket_died(s)) {
        socket_free(s);
        return -1;
    }
    pool->num_socks++;
    return 0;
}

/* A free slot for an outgoing connection, or null. Secure connects are
** refused before a slot is taken: there is no TLS, and a secure request
** never falls back to a plain connection. */
static Socket *claim_outgoing(SocketPool *pool, bool secure)
{
    return secure ? nullptr : find_free_socket(pool);
}

int socket_pool_connect(SocketPool *pool, bool secure, HTTP_String addr, uint16_t port,
                        void *user_data)
{
    Socket *s = claim_outgoing(pool, secure);
    if (s == nullptr) return -1;
    socket_connect(s, nullptr, addr, port, user_data);
    return adopt_started(pool, s);
}

int socket_pool_connect_ipv4(SocketPool *pool, bool secure, HTTP_IPv4 addr, uint16_t port,
                             void *user_data)
{
    Socket *s = claim_outgoing(pool, secure);
    if (s == nullptr) return -1;
    socket_connect_ipv4(s, nullptr, addr, port, user_data);
    return adopt_started(pool, s);
}

int socket_pool_connect_ipv6(SocketPool *pool, bool secure, HTTP_IPv6 addr, uint16_t port,
                             void *user_data)
{
    Socket *s = claim_outgoing(pool, secure);
    if (s == nullptr) return -1;
    socket_connect_ipv6(s, nullptr, addr, port, user_data);
    return adopt_started(pool, s);
}

static SocketEvent make_event(SocketEventType type, SocketHandle handle, void *user_data)
{
    SocketEvent ev;
    ev.type = type;
    ev.handle = handle;
    ev.user_data = user_data;
    return ev;
}

/* The first socket that is dead or ready, in slot order; true if found. */
static bool scan_for_event(SocketPool *pool, SocketEvent *ev)
{
    for (int i = 0, seen = 0; i < pool->max_socks && seen < pool->num_socks; i++) {
        Socket *s = &pool->socks[i];
        if (s->state == SOCKET_STATE_FREE) continue;
        seen++;
        if (socket_died(s)) {
            void *user_data = socket_get_user_data(s);
            socket_free(s);
            pool->num_socks--;
            *ev = make_event(SOCKET_EVENT_DIED, -1, user_data);
            return true;
        }
        if (socket_ready(s)) {
            *ev = make_event(SOCKET_EVENT_READY, i, socket_get_user_data(s));
            return true;
        }
        HTTP_ASSERT(s->events != 0);
    }
    return false;
}

static void accept_one(SocketPool *pool, RAW_SOCKET listener)
{
    Socket *s = find_free_socket(pool);
    if (s == nullptr) return;
    RAW_SOCKET raw = accept(listener, nullptr, nullptr);
    if (raw == BAD_SOCKET) return; /* nothing pending, or out of resources: ignored */
    socket_accept(s, nullptr, raw);
    adopt_started(pool, s);
}

SocketEvent socket_pool_wait(SocketPool *pool)
{
    /* On the stack, not static: pools in different threads (a test's
    ** server and client) must not share a poll set. */
    struct pollfd fds[POLL_SET_CAP];
    int slots[POLL_SET_CAP];

    for (;;) {
        SocketEvent ev;
        if (scan_for_event(pool, &ev)) return ev;

        int n = 0;
        if (pool->num_socks < pool->max_socks) {
            if (pool->listen_sock != BAD_SOCKET) {
                fds[n] = {pool->listen_sock, POLLIN, 0};
                slots[n++] = -1;
            }
            if (pool->secure_sock != BAD_SOCKET) {
                fds[n] = {pool->secure_sock, POLLIN, 0};
                slots[n++] = -1;
            }
        }
        for (int i = 0, seen = 0; i < pool->max_socks && seen < pool->num_socks; i++) {
            Socket *s = &pool->socks[i];
            if (s->state == SOCKET_STATE_FREE) continue;
            seen++;
            fds[n] = {s->raw, (short)s->events, 0};
            slots[n++] = i;
        }

        if (n == 0) return make_event(SOCKET_EVENT_ERROR, -1, nullptr);
        if (POLL(fds, (nfds_t)n, -1) < 0) {
            if (errno == EINTR) return make_event(SOCKET_EVENT_SIGNAL, -1, nullptr);
            return make_event(SOCKET_EVENT_ERROR, -1, nullptr);
        }

        for (int k = 0; k < n; k++) {
            if (slots[k] < 0) {
                if (fds[k].revents != 0) accept_one(pool, fds[k].fd);
            } else if (fds[k].revents != 0) {
                socket_update(&pool->socks[slots[k]]);
            }
        }
    }
}

int socket_pool_read(SocketPool *pool, SocketHandle handle, char *dst, int len)
{
    return socket_read(&pool->socks[handle], dst, len);
}

int socket_pool_write(SocketPool *pool, SocketHandle handle, char *src, int len)
{
    return socket_write(&pool->socks[handle], src, len);
}
