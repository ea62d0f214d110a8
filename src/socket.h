/*
** One non-blocking TCP socket as a small state machine.
**
** The socket pool drives many of these from one poll loop. Between calls a
** socket in use is DIED, ESTABLISHED_WAIT, ESTABLISHED_READY, CONNECTING or
** LINGER; the other states are transient and exist only inside
** socket_update. A socket that waits (ESTABLISHED_WAIT, CONNECTING, LINGER)
** always has nonzero events, which is what the pool polls for.
**
** Two ways to end a connection: socket_close drops it at once, and
** socket_linger ends it gracefully. Closing a TCP socket whose peer's bytes
** are still unread (pipelined requests behind the last answer) makes the
** kernel send a reset, and a reset can destroy answers the peer has not
** read yet. So a lingering socket sends a FIN after everything written
** (shutdown for writing), then reads and discards what the peer still
** sends until the peer closes or SOCKET_LINGER_LIMIT bytes were discarded,
** and only then dies. There is no timer: a peer that neither sends nor
** closes keeps a lingering socket until its owner (the pool, when it needs
** the slot) closes it.
**
** Failures are never reported through counts: socket_read and socket_write
** return 0 or more, and a connection that is gone shows as DIED. Writes use
** MSG_NOSIGNAL, so a peer that reset the connection never raises SIGPIPE.
**
** An outgoing connection keeps a PendingConnect, one heap block holding the
** record, the candidate addresses and a copy of the host name, until it is
** established; each address is tried in turn while the failures are of the
** "this address does not answer" kind.
*/
#ifndef HTTP_SOCKET_H
#define HTTP_SOCKET_H

#include <stdint.h>

#include "basic.h"
#include "parse.h"
#include "sec.h"
#include "socket_raw.h"

struct PendingConnectAddr {
    bool is_ipv4;
    union {
        HTTP_IPv4 ipv4;
        HTTP_IPv6 ipv6;
    };
};

struct PendingConnect {
    uint16_t port; /* host byte order */
    int cursor;    /* next address to try */
    int num_addrs;
    int max_addrs;
    PendingConnectAddr *addrs; /* in the order found */
    char *hostname;            /* NUL-terminated; empty for literals */
    int hostname_len;
};

enum SocketState {
    SOCKET_STATE_FREE = 0,
    SOCKET_STATE_DIED = 1,
    SOCKET_STATE_ESTABLISHED_WAIT = 2,
    SOCKET_STATE_ESTABLISHED_READY = 3,
    SOCKET_STATE_PENDING = 4,
    SOCKET_STATE_ACCEPTED = 5,
    SOCKET_STATE_CONNECTED = 6,
    SOCKET_STATE_CONNECTING = 7,
    SOCKET_STATE_SHUTDOWN = 8,
    SOCKET_STATE_LINGER = 9, /* half-closed, discarding input until the peer closes */
};

struct Socket {
    SocketState state;
    RAW_SOCKET raw; /* BAD_SOCKET when none */
    int events;     /* POLLIN, POLLOUT or 0 */
    void *user_data;
    PendingConnect *pending_connect; /* outgoing, until established */
    SecureContext *sec;              /* always null in this build */
    int drained;                     /* LINGER: input bytes discarded so far */
    /* Kept by the socket pool, reset with the rest when the socket starts. */
    int turn_reports;     /* READY reports in the pool's current turn */
    bool idle;            /* the owner has nothing in progress on it */
    uint64_t last_active; /* the pool's activity clock when bytes last moved */
};

/* A lingering socket discards at most this many input bytes. */
#define SOCKET_LINGER_LIMIT (64 * 1024)

/* Addresses kept from one name resolution. */
#define PENDING_CONNECT_MAX_ADDRS 30

PendingConnect *pending_connect_init(HTTP_String hostname, uint16_t port, int max_addrs);

void socket_connect(Socket *sock, SecureContext *sec, HTTP_String hostname, uint16_t port,
                    void *user_data);
void socket_connect_ipv4(Socket *sock, SecureContext *sec, HTTP_IPv4 addr, uint16_t port,
                         void *user_data);
void socket_connect_ipv6(Socket *sock, SecureContext *sec, HTTP_IPv6 addr, uint16_t port,
                         void *user_data);
void socket_accept(Socket *sock, SecureContext *sec, RAW_SOCKET raw);
void socket_close(Socket *sock);
void socket_linger(Socket *sock);
void socket_update(Socket *sock);

bool socket_ready(Socket *sock);
bool socket_died(Socket *sock);
bool socket_secure(Socket *sock);

int socket_read(Socket *sock, char *dst, int max);
int socket_write(Socket *sock, char *src, int len);

void socket_free(Socket *sock);
void socket_set_user_data(Socket *sock, void *user_data);
void *socket_get_user_data(Socket *sock);

#endif
