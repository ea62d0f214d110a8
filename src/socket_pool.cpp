/*
** The poll-driven socket pool (see socket_pool.h).
**
** The wait path allocates nothing: the poll set is rebuilt at every turn
** in two fixed arrays sized for the largest pool plus two listeners. It
** holds the sockets that wait for an event; a socket still ready from the
** last turn is not polled, and makes the poll return at once.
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

/* As many accepted connections as leave the reserve of descriptors. */
static int accept_cap_for(int max_socks)
{
    long limit = socket_raw_descriptor_limit();
    if (limit < 0) return max_socks;
    long room = limit - SOCKET_POOL_DESCRIPTOR_RESERVE;
    if (room >= max_socks) return max_socks;
    return room > 1 ? (int)room : 1;
}

SocketPool *socket_pool_init(HTTP_String addr, uint16_t port, uint16_t secure_port, int max_socks,
                             bool reuse_addr, int backlog, HTTP_String cert_file,
                             HTTP_String key_file)
{
    (void)cert_file;
    (void)key_file;
    if (max_socks > SOCKET_HARD_LIMIT || max_socks < 0) {
        errno = EINVAL;
        return nullptr;
    }
    SocketPool *pool =
        (SocketPool *)malloc(sizeof(SocketPool) + (size_t)max_socks * sizeof(Socket));
    if (pool == nullptr) return nullptr;
    pool->listen_sock = BAD_SOCKET;
    pool->secure_sock = BAD_SOCKET;
    pool->num_socks = 0;
    pool->max_socks = max_socks;
    pool->accept_paused = false;
    pool->clock = 0;
    for (int i = 0; i < max_socks; i++) {
        Socket *s = &pool->socks[i];
        s->state = SOCKET_STATE_FREE;
        s->raw = BAD_SOCKET;
        s->events = 0;
        s->user_data = nullptr;
        s->pending_connect = nullptr;
        s->sec = nullptr;
        s->drained = 0;
        s->turn_reports = 0;
        s->idle = false;
        s->last_active = 0;
    }

    pool->accept_cap = max_socks;
    if (port != 0) {
        pool->listen_sock = listen_socket(addr, port, reuse_addr, backlog);
        if (pool->listen_sock == BAD_SOCKET) {
            int why = errno;
            free(pool);
            errno = why;
            return nullptr;
        }
        pool->accept_cap = accept_cap_for(max_socks);
    }
    /* Secure listening needs TLS, which this build does not have. */
    if (secure_port != 0) {
        if (pool->listen_sock != BAD_SOCKET) CLOSE_SOCKET(pool->listen_sock);
        free(pool);
        errno = EPROTONOSUPPORT;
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

void socket_pool_set_idle(SocketPool *pool, SocketHandle handle, bool idle)
{
    pool->socks[handle].idle = idle;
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

/* Frees a dead socket; its descriptor is closed, so an accept that ran out
** of descriptors may succeed again. */
static void *release_dead(SocketPool *pool, Socket *s)
{
    void *user_data = socket_get_user_data(s);
    socket_free(s);
    pool->num_socks--;
    pool->accept_paused = false;
    return user_data;
}

/* The first socket that is dead, or ready with some of its share left, in
** slot order; true if found. */
static bool scan_for_event(SocketPool *pool, SocketEvent *ev)
{
    for (int i = 0, seen = 0; i < pool->max_socks && seen < pool->num_socks; i++) {
        Socket *s = &pool->socks[i];
        if (s->state == SOCKET_STATE_FREE) continue;
        seen++;
        if (socket_died(s)) {
            *ev = make_event(SOCKET_EVENT_DIED, -1, release_dead(pool, s));
            return true;
        }
        if (socket_ready(s)) {
            if (s->turn_reports == SOCKET_POOL_TURN_SHARE) continue; /* next turn */
            s->turn_reports++;
            *ev = make_event(SOCKET_EVENT_READY, i, socket_get_user_data(s));
            return true;
        }
        HTTP_ASSERT(s->events != 0);
    }
    return false;
}

static bool has_room(SocketPool *pool)
{
    return pool->num_socks < pool->accept_cap && !pool->accept_paused;
}

/* The socket to close for a newcomer when there is no room: the lingering
** one idle longest, else the idle-marked one idle longest among those
** waiting for input (one that poll just woke may hold a request). */
static Socket *eviction_victim(SocketPool *pool)
{
    Socket *best = nullptr;
    bool best_lingers = false;
    for (int i = 0, seen = 0; i < pool->max_socks && seen < pool->num_socks; i++) {
        Socket *s = &pool->socks[i];
        if (s->state == SOCKET_STATE_FREE) continue;
        seen++;
        bool lingers = s->state == SOCKET_STATE_LINGER;
        if (!lingers && !(s->idle && s->state == SOCKET_STATE_ESTABLISHED_WAIT)) continue;
        bool better = best == nullptr || lingers > best_lingers ||
                      (lingers == best_lingers && s->last_active < best->last_active);
        if (better) {
            best = s;
            best_lingers = lingers;
        }
    }
    return best;
}

/* The listener is polled when a pending connection could be let in:
** there is room, or a socket that may be closed to make some. */
static bool wants_listener(SocketPool *pool)
{
    return has_room(pool) || eviction_victim(pool) != nullptr;
}

/* Errors of accept that concern only the one pending connection (it was
** aborted, or its network failed): the next may be fine. */
static bool accept_error_is_transient(int err)
{
    return err == EINTR || err == ECONNABORTED || err == EPROTO || err == ENETDOWN ||
           err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH ||
           err == EOPNOTSUPP || err == ENETUNREACH;
}

static bool accept_error_is_exhaustion(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

/* Accepts pending connections while there is room. Out of descriptors or
** memory, accepting pauses until a socket is freed; with no socket to free
** there is nothing to wait for, so the next turn tries again. */
static void accept_pending(SocketPool *pool, RAW_SOCKET listener)
{
    while (has_room(pool)) {
        RAW_SOCKET raw = accept(listener, nullptr, nullptr);
        if (raw == BAD_SOCKET) {
            if (accept_error_is_transient(errno)) continue;
            if (accept_error_is_exhaustion(errno) && pool->num_socks > 0)
                pool->accept_paused = true;
            return; /* nothing pending, or nothing to be done about it now */
        }
        Socket *s = find_free_socket(pool);
        HTTP_ASSERT(s != nullptr); /* accept_cap never exceeds the slots */
        socket_accept(s, nullptr, raw);
        if (adopt_started(pool, s) == 0) s->last_active = ++pool->clock;
    }
}

/* A listener reported readable: accept, or make room for the next turn. */
static void admit(SocketPool *pool, RAW_SOCKET listener)
{
    if (has_room(pool)) {
        accept_pending(pool, listener);
        return;
    }
    Socket *victim = eviction_victim(pool);
    if (victim != nullptr) socket_close(victim);
}

static void add_to_poll_set(struct pollfd *fds, int *slots, int *n, RAW_SOCKET fd, int events,
                            int slot)
{
    fds[*n] = {fd, (short)events, 0};
    slots[*n] = slot;
    (*n)++;
}

/* One turn's poll and what it woke: the sockets' events first, so that a
** socket woken now is not taken for idle, then the listeners. Returns false
** with *ev set when the wait must end (error, signal, nothing to wait for). */
static bool run_turn(SocketPool *pool, struct pollfd *fds, int *slots, SocketEvent *ev)
{
    int n = 0;
    if (wants_listener(pool)) {
        if (pool->listen_sock != BAD_SOCKET)
            add_to_poll_set(fds, slots, &n, pool->listen_sock, POLLIN, -1);
        if (pool->secure_sock != BAD_SOCKET)
            add_to_poll_set(fds, slots, &n, pool->secure_sock, POLLIN, -1);
    }
    bool still_ready = false;
    for (int i = 0, seen = 0; i < pool->max_socks && seen < pool->num_socks; i++) {
        Socket *s = &pool->socks[i];
        if (s->state == SOCKET_STATE_FREE) continue;
        seen++;
        s->turn_reports = 0;
        if (socket_ready(s)) still_ready = true;
        else add_to_poll_set(fds, slots, &n, s->raw, s->events, i);
    }

    if (n == 0 && !still_ready) {
        *ev = make_event(SOCKET_EVENT_ERROR, -1, nullptr);
        return false;
    }
    if (n > 0 && POLL(fds, (nfds_t)n, still_ready ? 0 : -1) < 0) {
        *ev = make_event(errno == EINTR ? SOCKET_EVENT_SIGNAL : SOCKET_EVENT_ERROR, -1, nullptr);
        return false;
    }
    for (int k = 0; k < n; k++)
        if (slots[k] >= 0 && fds[k].revents != 0) socket_update(&pool->socks[slots[k]]);
    for (int k = 0; k < n; k++)
        if (slots[k] < 0 && fds[k].revents != 0) admit(pool, fds[k].fd);
    return true;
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
        if (!run_turn(pool, fds, slots, &ev)) return ev;
    }
}

int socket_pool_read(SocketPool *pool, SocketHandle handle, char *dst, int len)
{
    int n = socket_read(&pool->socks[handle], dst, len);
    if (n > 0) pool->socks[handle].last_active = ++pool->clock;
    return n;
}

int socket_pool_write(SocketPool *pool, SocketHandle handle, char *src, int len)
{
    int n = socket_write(&pool->socks[handle], src, len);
    if (n > 0) pool->socks[handle].last_active = ++pool->clock;
    return n;
}
