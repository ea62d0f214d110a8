/*
** Parsing of URIs, network addresses and HTTP/1.x messages.
**
** Everything here works in place: results are HTTP_String views into the
** caller's buffer or fixed-size records, and nothing is copied. The only
** exceptions are the in-place joining of a chunked body (which is why the
** message parsers take a writable buffer) and the chunk list of a body of
** more than 128 chunks, which lives on the heap for the duration of one
** call and is always released before it returns.
**
** Results: the address and URL parsers return -1 or the number of bytes
** consumed; the message parsers return 0 while the message is incomplete,
** -1 when it is malformed and its length when it is complete.
*/
#ifndef HTTP_PARSE_H
#define HTTP_PARSE_H

#include <stdint.h>

#include "src/basic.h"

/* Four octets in network byte order: the first octet is the byte at the
** lowest address, whatever the host's byte order. */
struct HTTP_IPv4 {
    uint32_t data;
};

/* Eight groups, group 0 first, each stored high byte first, so the sixteen
** bytes are the address's wire form. */
struct HTTP_IPv6 {
    uint16_t data[8];
};

enum HTTP_HostMode {
    HTTP_HOST_MODE_VOID = 0,
    HTTP_HOST_MODE_NAME = 1,
    HTTP_HOST_MODE_IPV4 = 2,
    HTTP_HOST_MODE_IPV6 = 3,
};

struct HTTP_Host {
    HTTP_HostMode mode;
    HTTP_String text; /* as written; for IPv6 without the brackets */
    union {
        HTTP_String name; /* HTTP_HOST_MODE_NAME */
        HTTP_IPv4 ipv4;   /* HTTP_HOST_MODE_IPV4 */
        HTTP_IPv6 ipv6;   /* HTTP_HOST_MODE_IPV6 */
    };
};

struct HTTP_Authority {
    HTTP_String userinfo; /* without the '@'; null when absent */
    HTTP_Host host;
    int port; /* 0 when no port digits were given */
};

struct HTTP_URL {
    HTTP_String scheme; /* without the ':' */
    HTTP_Authority authority;
    HTTP_String path;     /* null when empty */
    HTTP_String query;    /* with the leading '?', escapes as sent; null when absent */
    HTTP_String fragment; /* with the leading '#'; null when absent */
};

enum HTTP_Method {
    HTTP_METHOD_GET = 0,
    HTTP_METHOD_HEAD = 1,
    HTTP_METHOD_POST = 2,
    HTTP_METHOD_PUT = 3,
    HTTP_METHOD_DELETE = 4,
    HTTP_METHOD_CONNECT = 5,
    HTTP_METHOD_OPTIONS = 6,
    HTTP_METHOD_TRACE = 7,
    HTTP_METHOD_PATCH = 8,
};

#define HTTP_MAX_HEADERS 32

struct HTTP_Header {
    HTTP_String name;  /* exactly as received */
    HTTP_String value; /* without leading and trailing blanks */
};

struct HTTP_Request {
    HTTP_Method method;
    HTTP_URL url;
    int minor; /* 1 for HTTP/1.1, 0 for HTTP/1.0 and HTTP/1 */
    int num_headers;
    HTTP_Header headers[HTTP_MAX_HEADERS];
    HTTP_String body; /* null and empty when there is none */
    HTTP_String raw;  /* the whole message from the buffer's start */
};

struct HTTP_Response {
    void *context; /* the caller's; never touched by the parser */
    int minor;
    int status; /* 0 to 999 */
    HTTP_String reason;
    int num_headers;
    HTTP_Header headers[HTTP_MAX_HEADERS];
    HTTP_String body;
};

int http_parse_ipv4(char *src, int len, HTTP_IPv4 *ipv4);
int http_parse_ipv6(char *src, int len, HTTP_IPv6 *ipv6);
int http_parse_url(char *src, int len, HTTP_URL *url);

int http_parse_request(char *src, int len, HTTP_Request *req);
int http_parse_response(char *src, int len, HTTP_Response *res);
int http_find_header(HTTP_Header *headers, int num_headers, HTTP_String name);

/* Library-internal: the cursor over one input and the pieces of the
** grammar that the tests call directly. The template language has a
** Scanner of its own; each lives in its library's namespace, so the two
** stay distinct types in a program (and a file) that has both. */
namespace http_internal {
struct Scanner {
    char *src;
    int len;
    int cur;
};
}  // namespace http_internal

int parse_request_target(http_internal::Scanner *s, HTTP_URL *url);
bool consume_str_(http_internal::Scanner *scan, HTTP_String token);

#endif
