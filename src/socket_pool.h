/*
** A fixed table of sockets and an optional listener, driven by poll.
**
** socket_pool_wait hands back exactly one event per call, and works in
** turns. A turn begins with one poll, which blocks only when no socket is
** still ready, and lets in every pending connection there is room for, so
** a newcomer is accepted before any connection is served further. Then the
** turn reports, in slot order, the sockets that died (freed as they are
** reported: each death exactly once, with the socket's user data) and those
** that are ready. A ready socket is reported again and again until its
** owner's read or write finds it blocking or dead, the owner closes it, or
** it has been reported SOCKET_POOL_TURN_SHARE times in the turn; once
** every ready socket has had its share, the next turn begins. An owner
** that does one read or one write per report thus moves at most that many
** buffers per connection and turn, and no busy peer holds up the others or
** the next accept for longer.
**
** Room for a newcomer means a free slot among the first accept_cap, and
** accepting not paused. accept_cap is the number of slots, or fewer when
** the limit on open descriptors in force at creation would otherwise leave
** fewer than SOCKET_POOL_DESCRIPTOR_RESERVE of them to the rest of the
** process: connections must not take the descriptors (the listener, the
** host's files) that their host needs to answer them. When accept fails
** for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM),
** accepting pauses until one of the pool's sockets is freed, instead of
** polling a listener the pool cannot serve; a pool with no socket at all
** has nothing to wait for and keeps trying.
**
** With a connection pending and no room, the pool closes the socket idle
** longest to make room: a lingering one first, else one that waits for
** input and that its owner marked idle (socket_pool_set_idle: nothing in
** progress on it). Its death is reported as any other. With no such socket
** the listener is left out of the poll set and new connections wait in
** the kernel's backlog. Idleness is read off an activity clock, a counter
** the pool advances whenever it accepts a connection or bytes move on one
** of its sockets: no time is read and there are no timers.
**
** socket_pool_close drops a connection at once; socket_pool_linger ends it
** gracefully (see socket.h), and its death is reported once the peer has
** closed or enough of its input was discarded.
**
** Handles are slot indices and are not validated: callers pass only
** handles they got in a READY event and have not yet seen die.
*/
#ifndef HTTP_SOCKET_POOL_H
#define HTTP_SOCKET_POOL_H

#include <stdint.h>

#include "basic.h"
#include "parse.h"
#include "sec.h"
#include "socket.h"

#define SOCKET_HARD_LIMIT (1 << 10)
#define MAX_CERTS 10

/* READY reports of one socket in one turn. */
#define SOCKET_POOL_TURN_SHARE 2

/* Descriptors a listening pool leaves to the rest of the process. */
#define SOCKET_POOL_DESCRIPTOR_RESERVE 32

typedef int SocketHandle;

enum SocketEventType {
    SOCKET_EVENT_DIED = 0, /* handle -1, the dead socket's user data */
    SOCKET_EVENT_READY = 1,
    SOCKET_EVENT_ERROR = 2,  /* poll failed, or nothing to wait for */
    SOCKET_EVENT_SIGNAL = 3, /* poll was interrupted */
};

struct SocketEvent {
    SocketEventType type;
    SocketHandle handle;
    void *user_data;
};

struct SocketPool {
    SecureContext sec;
    RAW_SOCKET listen_sock; /* BAD_SOCKET when not listening */
    RAW_SOCKET secure_sock; /* always BAD_SOCKET: no TLS */
    int num_socks;          /* slots not FREE */
    int max_socks;
    int accept_cap;     /* accepted connections stop at this many sockets */
    bool accept_paused; /* accept ran out of resources; until a socket is freed */
    uint64_t clock;     /* activity clock: accepts and reads or writes that moved bytes */
    Socket socks[];     /* max_socks slots, allocated with the record */
};

int socket_pool_global_init(void);
void socket_pool_global_free(void);

/* A pool listening on addr:port (none for port 0), or null with errno
** saying why: the failing call's (bind's EADDRINUSE for a taken port),
** EINVAL for a slot count out of range, EPROTONOSUPPORT for a secure
** port. */
SocketPool *socket_pool_init(HTTP_String addr, uint16_t port, uint16_t secure_port, int max_socks,
                             bool reuse_addr, int backlog, HTTP_String cert_file,
                             HTTP_String key_file);
void socket_pool_free(SocketPool *pool);
int socket_pool_add_cert(SocketPool *pool, HTTP_String domain, HTTP_String cert_file,
                         HTTP_String key_file);

void socket_pool_set_user_data(SocketPool *pool, SocketHandle handle, void *user_data);
void socket_pool_close(SocketPool *pool, SocketHandle handle);
void socket_pool_linger(SocketPool *pool, SocketHandle handle);
void socket_pool_set_idle(SocketPool *pool, SocketHandle handle, bool idle);

int socket_pool_connect(SocketPool *pool, bool secure, HTTP_String addr, uint16_t port,
                        void *user_data);
int socket_pool_connect_ipv4(SocketPool *pool, bool secure, HTTP_IPv4 addr, uint16_t port,
                             void *user_data);
int socket_pool_connect_ipv6(SocketPool *pool, bool secure, HTTP_IPv6 addr, uint16_t port,
                             void *user_data);

SocketEvent socket_pool_wait(SocketPool *pool);

int socket_pool_read(SocketPool *pool, SocketHandle handle, char *dst, int len);
int socket_pool_write(SocketPool *pool, SocketHandle handle, char *src, int len);

#endif
