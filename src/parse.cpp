/*
** Parsing of URIs, addresses and HTTP/1.x messages (being written).
*/
#include "parse.h"

int http_parse_ipv4(char *, int, HTTP_IPv4 *) { return -1; }
int http_parse_ipv6(char *, int, HTTP_IPv6 *) { return -1; }
int http_parse_url(char *, int, HTTP_URL *) { return -1; }
int http_parse_request(char *, int, HTTP_Request *) { return -1; }
int http_parse_response(char *, int, HTTP_Response *) { return -1; }
int http_find_header(HTTP_Header *headers, int num_headers, HTTP_String name)
{
    for (int i = 0; i < num_headers; i++)
        if (http_streqcase(headers[i].name, name)) return i;
    return -1;
}
int parse_request_target(Scanner *, HTTP_URL *) { return -1; }
bool consume_str_(Scanner *scan, HTTP_String token)
{
    HTTP_ASSERT(token.len > 0);
    if (scan->len - scan->cur < token.len) return false;
    for (int i = 0; i < token.len; i++)
        if (scan->src[scan->cur + i] != token.ptr[i]) return false;
    scan->cur += token.len;
    return true;
}
