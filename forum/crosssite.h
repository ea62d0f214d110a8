/*
** Whether a browser sent a request on behalf of another site. Browsers say
** where a request comes from in Sec-Fetch-Site ("same-origin" for the
** forum's own pages, "none" for one the visitor typed); older ones only
** send Origin, which names the page's scheme, host and port, compared
** with Host (a port of 80 or 443 counting as none). A request with neither
** header does not come from another site's page. The form routes change
** what the forum holds, so the request loop refuses such a request to them
** before anything else.
*/
#ifndef FORUM_CROSSSITE_H
#define FORUM_CROSSSITE_H

struct HTTP_Request;

bool crosssite_request(HTTP_Request *req);

#endif
