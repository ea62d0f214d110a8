/*
** The HTTP client: outgoing requests, each on its own connection.
**
** A request is built through an HTTP_RequestBuilder (line, headers, body,
** submit); http_client_wait drives every connection until one exchange has
** ended and hands it back with its user data, in the order the exchanges
** end. A connection carries exactly one request and is closed once the
** response is complete; there is no keep-alive on this side. The library
** has no TLS, so "https" URLs are refused before anything is sent; HEAD
** requests are refused the same way, since a HEAD response carries a
** Content-Length without the body it counts.
**
** A response handed out stays valid until http_response_free. A builder is
** checked by generation: after submit, it and its copies change nothing.
*/
#ifndef HTTP_CLIENT_H
#define HTTP_CLIENT_H

#include "src/basic.h"
#include "src/parse.h"
#include "src/server.h" /* http_global_init, http_global_free */

struct HTTP_Client;

struct HTTP_RequestBuilder {
    HTTP_Client *data0; /* the client */
    int data1;          /* slot */
    int data2;          /* the slot's generation */
};

HTTP_Client *http_client_init(void);
void http_client_free(HTTP_Client *client);
int http_client_get_builder(HTTP_Client *client, HTTP_RequestBuilder *builder);

void http_request_builder_user_data(HTTP_RequestBuilder builder, void *user_data);
void http_request_builder_trace(HTTP_RequestBuilder builder, bool trace);
void http_request_builder_line(HTTP_RequestBuilder builder, HTTP_Method method, HTTP_String url);
void http_request_builder_header(HTTP_RequestBuilder builder, HTTP_String str);
void http_request_builder_body(HTTP_RequestBuilder builder, HTTP_String str);
void http_request_builder_submit(HTTP_RequestBuilder builder);

/* 0 when an exchange ended (*result is its response, or null when it
** failed); 1 when a signal interrupted the wait; -1 when the socket pool
** failed. Either out-pointer may be null. */
int http_client_wait(HTTP_Client *client, HTTP_Response **result, void **user_data);
void http_response_free(HTTP_Response *res);

/* One request on the process-wide client; null when it failed. */
HTTP_Response *http_get(HTTP_String url, HTTP_String *headers, int num_headers);
HTTP_Response *http_post(HTTP_String url, HTTP_String *headers, int num_headers, HTTP_String body);

#endif
