/*
** The cross-site check of the form routes (see crosssite.h).
*/
#include "forum/crosssite.h"

#include "src/parse.h"

/* Whether the request has a header called name; *value is the first one's. */
static bool find_header(HTTP_Request *req, HTTP_String name, HTTP_String *value)
{
    int i = http_find_header(req->headers, req->num_headers, name);
    if (i < 0) return false;
    *value = req->headers[i].value;
    return true;
}

/* host[:port] without a port of 80 or 443, which count as no port. */
static HTTP_String without_default_port(HTTP_String authority)
{
    static const HTTP_String default_ports[] = {HTTP_STR(":80"), HTTP_STR(":443")};
    for (HTTP_String port : default_ports) {
        if (authority.len < port.len) continue;
        HTTP_String tail = {authority.ptr + authority.len - port.len, port.len};
        if (http_streq(tail, port)) return HTTP_String{authority.ptr, authority.len - port.len};
    }
    return authority;
}

bool crosssite_request(HTTP_Request *req)
{
    HTTP_String site, origin, host = {nullptr, 0};
    if (find_header(req, HTTP_STR("Sec-Fetch-Site"), &site))
        return !http_streq(site, HTTP_STR("same-origin")) && !http_streq(site, HTTP_STR("none"));
    if (!find_header(req, HTTP_STR("Origin"), &origin)) return false;
    int start = 0;
    while (start + 2 < origin.len && !(origin.ptr[start] == ':' && origin.ptr[start + 1] == '/' &&
                                       origin.ptr[start + 2] == '/'))
        start++;
    if (start + 2 >= origin.len) return true; /* "null", or not scheme://host */
    HTTP_String authority = {origin.ptr + start + 3, origin.len - start - 3};
    find_header(req, HTTP_STR("Host"), &host);
    return !http_streqcase(without_default_port(authority), without_default_port(host));
}
