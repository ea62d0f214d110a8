/*
** The HTTP server: complete requests in, response builders out.
**
** http_server_wait does all network work (accepting, reading, writing,
** keep-alive, closing) and returns the next complete request with an
** HTTP_ResponseBuilder. The builder names one exchange by slot index and
** generation; once the response is done, or the connection is gone, every
** operation on it (and on every copy of it) does nothing.
**
** A request and its strings live in the connection's input buffer and are
** valid until http_response_builder_done is called for its builder.
** Returning to http_server_wait without finishing a response hands the
** same request out again.
**
** One response: status, then any headers (whole lines without the line
** end, such as "Location: /index"), then the body through body or
** bodycap/bodybuf/bodyack, then done. undo returns to the empty start.
*/
#ifndef HTTP_SERVER_H
#define HTTP_SERVER_H

#include <stdint.h>

#include "src/basic.h"
#include "src/parse.h"

struct HTTP_Server;

struct HTTP_ResponseBuilder {
    HTTP_Server *data0; /* the server */
    int data1;          /* connection slot */
    int data2;          /* the slot's generation when handed out */
};

/* Library-wide start-up and shutdown of the socket layer. */
int http_global_init(void);
void http_global_free(void);

/* Raises the process's soft limit on open descriptors to its hard limit, so
** that a server can hold a socket in each of its slots (a common soft
** limit is 1024, as many as the slots, with nothing left for the listener
** and the host's files). Returns the soft limit then in force, or -1 when
** it cannot be read. A host calls it once at start, before it creates its
** server, which sizes its share of descriptors by the limit in force then;
** it changes the whole process, so the library never calls it by itself. */
long http_raise_descriptor_limit(void);

/* A server listening on addr:port, or null with errno saying why (EADDRINUSE
** for a port another socket holds; see socket_pool_init). */
HTTP_Server *http_server_init(HTTP_String addr, uint16_t port);
HTTP_Server *http_server_init_ex(HTTP_String addr, uint16_t port, uint16_t secure_port,
                                 HTTP_String cert_file, HTTP_String key_file);
void http_server_free(HTTP_Server *server);
void http_server_set_trace(HTTP_Server *server, bool trace);
int http_server_add_website(HTTP_Server *server, HTTP_String domain, HTTP_String cert_file,
                            HTTP_String key_file);

/* 0 with *req and *builder set; 1 when a signal interrupted the wait;
** -1 when the socket pool failed. */
int http_server_wait(HTTP_Server *server, HTTP_Request **req, HTTP_ResponseBuilder *builder);

void http_response_builder_status(HTTP_ResponseBuilder res, int status);
void http_response_builder_header(HTTP_ResponseBuilder res, HTTP_String str);
void http_response_builder_body(HTTP_ResponseBuilder res, HTTP_String str);
void http_response_builder_bodycap(HTTP_ResponseBuilder res, int mincap);
char *http_response_builder_bodybuf(HTTP_ResponseBuilder res, int *cap);
void http_response_builder_bodyack(HTTP_ResponseBuilder res, int num);
void http_response_builder_undo(HTTP_ResponseBuilder res);
void http_response_builder_done(HTTP_ResponseBuilder res);

/* Always -1: this build has no TLS. */
int http_create_test_certificate(HTTP_String C, HTTP_String O, HTTP_String CN,
                                 HTTP_String cert_file, HTTP_String key_file);

#endif
