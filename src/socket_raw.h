/*
** Raw descriptors: the platform layer under the socket state machine.
**
** Descriptors are plain POSIX ints. listen_socket is the only way a
** listening socket is made; it accepts a dotted IPv4 text or an empty text
** (any address) and never resolves names, so the listener's address is
** exactly what the caller wrote. Every failure closes what was opened.
*/
#ifndef HTTP_SOCKET_RAW_H
#define HTTP_SOCKET_RAW_H

#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "basic.h"

typedef int RAW_SOCKET;
#define BAD_SOCKET (-1)
#define POLL poll
#define CLOSE_SOCKET close

int socket_raw_global_init(void);
void socket_raw_global_free(void);

/* The soft limit on open descriptors (LONG_MAX when there is none), or -1
** when it cannot be read. */
long socket_raw_descriptor_limit(void);

/* Raises the soft limit on open descriptors to the hard limit; the soft
** limit then in force, as socket_raw_descriptor_limit reads it. */
long socket_raw_raise_descriptor_limit(void);

/* value true clears O_NONBLOCK, false sets it; 0 or -1. */
int set_socket_blocking(RAW_SOCKET sock, bool value);

/* The longest listen backlog the system offers. */
#define SOCKET_BACKLOG_MAX SOMAXCONN

/* A non-blocking listening IPv4 descriptor, or BAD_SOCKET with errno
** saying why (EINVAL for an address text that is not dotted IPv4). */
RAW_SOCKET listen_socket(HTTP_String addr, uint16_t port, bool reuse_addr, int backlog);

#endif
