/*
** The HTTP client over a listener-less socket pool and one client-mode
** engine per request (see client.h).
**
** Slots run FREE -> INIT (builder handed out) -> WAIT (submitted) -> DONE
** (socket gone, response complete or not) -> FREE (response freed, or at
** once when there is none). A request that cannot be started (bad URL,
** unsupported scheme, no host, connect refused at once, or no request line
** at all) is INIT_ERROR and comes back from the next wait without a
** response. The ready ring holds finished slots in the order their
** exchanges ended.
*/
#include "client.h"
#include "basic_internal.h"

#include <stdlib.h>

#include "engine.h"
#include "socket_pool.h"

using namespace http_internal;

#define CLIENT_MAX_CONNS 256
#define CLIENT_MAX_SOCKETS 100

enum ClientConnectionState {
    CLIENT_CONNECTION_FREE = 0,
    CLIENT_CONNECTION_INIT = 1,
    CLIENT_CONNECTION_INIT_ERROR = 2,
    CLIENT_CONNECTION_WAIT = 3,
    CLIENT_CONNECTION_DONE = 4,
};

struct ClientConnection {
    ClientConnectionState state;
    uint16_t gen;
    SocketHandle sock; /* -1 until the socket's first event */
    HTTP_Engine eng;
    bool trace;
    void *user_data;
};

struct HTTP_Client {
    SocketPool *socket_pool;
    int num_conns;
    ClientConnection conns[CLIENT_MAX_CONNS];
    int ready_head;
    int ready_count;
    int ready[CLIENT_MAX_CONNS];
};

static HTTP_Client *default_client___ = nullptr;

static void *client_memfunc(HTTP_MemoryFuncTag tag, void *ptr, int len, void *data)
{
    (void)data;
    if (tag == HTTP_MEMFUNC_MALLOC) return malloc((size_t)len);
    free(ptr);
    return nullptr;
}

HTTP_Client *http_client_init(void)
{
    HTTP_Client *client = (HTTP_Client *)calloc(1, sizeof(HTTP_Client));
    if (client == nullptr) return nullptr;
    client->socket_pool = socket_pool_init(HTTP_String{nullptr, 0}, 0, 0, CLIENT_MAX_SOCKETS, false,
                                           0, HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0});
    if (client->socket_pool == nullptr) {
        free(client);
        return nullptr;
    }
    for (int i = 0; i < CLIENT_MAX_CONNS; i++) {
        client->conns[i].state = CLIENT_CONNECTION_FREE;
        client->conns[i].gen = 1;
    }
    client->num_conns = 0;
    client->ready_head = 0;
    client->ready_count = 0;
    return client;
}

/* Also releases the engines of slots still in use: responses not yet
** freed become invalid with the client. */
void http_client_free(HTTP_Client *client)
{
    socket_pool_free(client->socket_pool);
    for (int i = 0; i < CLIENT_MAX_CONNS; i++)
        if (client->conns[i].state != CLIENT_CONNECTION_FREE)
            http_engine_free(&client->conns[i].eng);
    free(client);
}

int http_client_get_builder(HTTP_Client *client, HTTP_RequestBuilder *builder)
{
    if (client->num_conns == CLIENT_MAX_CONNS) return -1;
    int i = 0;
    while (client->conns[i].state != CLIENT_CONNECTION_FREE) i++;
    ClientConnection *conn = &client->conns[i];
    conn->sock = -1;
    conn->user_data = nullptr;
    conn->trace = false;
    conn->state = CLIENT_CONNECTION_INIT;
    http_engine_init(&conn->eng, 1, client_memfunc, nullptr);
    client->num_conns++;
    *builder = HTTP_RequestBuilder{client, i, conn->gen};
    return 0;
}

static ClientConnection *client_builder_to_conn(HTTP_RequestBuilder builder)
{
    HTTP_Client *client = builder.data0;
    if (client == nullptr || builder.data1 < 0 || builder.data1 >= CLIENT_MAX_CONNS) return nullptr;
    ClientConnection *conn = &client->conns[builder.data1];
    if (conn->gen != builder.data2) return nullptr;
    return conn;
}

/* The slot a builder names while its request is still being built. */
static ClientConnection *building_conn(HTTP_RequestBuilder builder)
{
    ClientConnection *conn = client_builder_to_conn(builder);
    if (conn == nullptr || conn->state != CLIENT_CONNECTION_INIT) return nullptr;
    return conn;
}

void http_request_builder_user_data(HTTP_RequestBuilder builder, void *user_data)
{
    ClientConnection *conn = building_conn(builder);
    if (conn != nullptr) conn->user_data = user_data;
}

void http_request_builder_trace(HTTP_RequestBuilder builder, bool trace)
{
    ClientConnection *conn = building_conn(builder);
    if (conn != nullptr) conn->trace = trace;
}

/* Starts the connection for a parsed URL; 0 or -1. */
static int connect_to(SocketPool *pool, HTTP_URL *url, ClientConnection *conn)
{
    uint16_t port = url->authority.port > 0 ? (uint16_t)url->authority.port : 80;
    HTTP_Host *host = &url->authority.host;
    switch (host->mode) {
    case HTTP_HOST_MODE_NAME: return socket_pool_connect(pool, false, host->name, port, conn);
    case HTTP_HOST_MODE_IPV4: return socket_pool_connect_ipv4(pool, false, host->ipv4, port, conn);
    case HTTP_HOST_MODE_IPV6: return socket_pool_connect_ipv6(pool, false, host->ipv6, port, conn);
    case HTTP_HOST_MODE_VOID: break;
    }
    return -1;
}

void http_request_builder_line(HTTP_RequestBuilder builder, HTTP_Method method, HTTP_String url)
{
    ClientConnection *conn = building_conn(builder);
    if (conn == nullptr) return;
    /* A HEAD response announces a length without sending the body, and the
    ** response parser waits for the body any length announces: HEAD is
    ** refused before anything is sent. */
    HTTP_URL parsed;
    if (method == HTTP_METHOD_HEAD ||
        http_parse_url((char *)url.ptr, url.len, &parsed) != url.len ||
        !http_streq(parsed.scheme, HTTP_STR("http")) /* "https" too: no TLS */
        || connect_to(builder.data0->socket_pool, &parsed, conn) < 0) {
        conn->state = CLIENT_CONNECTION_INIT_ERROR;
        return;
    }
    http_engine_url(&conn->eng, method, url, 1);
}

void http_request_builder_header(HTTP_RequestBuilder builder, HTTP_String str)
{
    ClientConnection *conn = building_conn(builder);
    if (conn != nullptr) http_engine_header(&conn->eng, str);
}

void http_request_builder_body(HTTP_RequestBuilder builder, HTTP_String str)
{
    ClientConnection *conn = building_conn(builder);
    if (conn != nullptr) http_engine_body(&conn->eng, str);
}

static void ready_push(HTTP_Client *client, ClientConnection *conn)
{
    HTTP_ASSERT(client->ready_count < CLIENT_MAX_CONNS);
    int index = (int)(conn - client->conns);
    client->ready[(client->ready_head + client->ready_count) % CLIENT_MAX_CONNS] = index;
    client->ready_count++;
}

void http_request_builder_submit(HTTP_RequestBuilder builder)
{
    ClientConnection *conn = client_builder_to_conn(builder);
    if (conn == nullptr) return;
    /* Without a request line there is no socket that could ever end the
    ** exchange, so it is handed back like a failed line. */
    if (conn->state == CLIENT_CONNECTION_INIT &&
        http_engine_state(&conn->eng) == HTTP_ENGINE_STATE_CLIENT_PREP_URL)
        conn->state = CLIENT_CONNECTION_INIT_ERROR;

    if (conn->state == CLIENT_CONNECTION_INIT_ERROR) {
        conn->state = CLIENT_CONNECTION_DONE;
        ready_push(builder.data0, conn);
    } else if (conn->state == CLIENT_CONNECTION_INIT) {
        http_engine_done(&conn->eng);
        conn->state = CLIENT_CONNECTION_WAIT;
    } else {
        return;
    }
    conn->gen++;
    if (conn->gen == 0 || conn->gen == 65535) conn->gen = 1;
}

/* One read or one write, as the engine asks; close once it is over. */
static void drive_connection(HTTP_Client *client, ClientConnection *conn)
{
    SocketPool *pool = client->socket_pool;
    HTTP_Engine *eng = &conn->eng;
    HTTP_EngineState state = http_engine_state(eng);

    if (state == HTTP_ENGINE_STATE_CLIENT_RECV_BUF) {
        int cap;
        char *buf = http_engine_recvbuf(eng, &cap);
        if (buf != nullptr) {
            int n = socket_pool_read(pool, conn->sock, buf, cap);
            if (conn->trace) print_bytes(HTTP_STR(">> "), HTTP_String{buf, n});
            http_engine_recvack(eng, n);
        }
    } else if (state == HTTP_ENGINE_STATE_CLIENT_SEND_BUF) {
        int len;
        char *buf = http_engine_sendbuf(eng, &len);
        if (buf != nullptr) {
            int n = socket_pool_write(pool, conn->sock, buf, len);
            if (conn->trace) print_bytes(HTTP_STR("<< "), HTTP_String{buf, n});
            http_engine_sendack(eng, n);
        }
    }

    state = http_engine_state(eng);
    if (state == HTTP_ENGINE_STATE_CLIENT_CLOSED || state == HTTP_ENGINE_STATE_CLIENT_READY)
        socket_pool_close(pool, conn->sock); /* the DIED event ends the slot */
}

static void release_slot(HTTP_Client *client, ClientConnection *conn)
{
    http_engine_free(&conn->eng);
    conn->state = CLIENT_CONNECTION_FREE;
    client->num_conns--;
}

int http_client_wait(HTTP_Client *client, HTTP_Response **result, void **user_data)
{
    while (client->ready_count == 0) {
        SocketEvent ev = socket_pool_wait(client->socket_pool);
        ClientConnection *conn = (ClientConnection *)ev.user_data;
        switch (ev.type) {
        case SOCKET_EVENT_DIED:
            conn->state = CLIENT_CONNECTION_DONE;
            ready_push(client, conn);
            break;
        case SOCKET_EVENT_READY:
            if (conn->sock == -1) conn->sock = ev.handle;
            drive_connection(client, conn);
            break;
        case SOCKET_EVENT_ERROR: return -1;
        case SOCKET_EVENT_SIGNAL: return 1;
        }
    }

    int index = client->ready[client->ready_head];
    client->ready_head = (client->ready_head + 1) % CLIENT_MAX_CONNS;
    client->ready_count--;
    ClientConnection *conn = &client->conns[index];

    HTTP_Response *res = http_engine_getres(&conn->eng);
    if (result != nullptr) *result = res;
    if (user_data != nullptr) *user_data = conn->user_data;
    if (res != nullptr) res->context = client; /* lets http_response_free find the slot */
    else release_slot(client, conn);
    return 0;
}

void http_response_free(HTTP_Response *res)
{
    if (res == nullptr) return;
    HTTP_Client *client = (HTTP_Client *)res->context;
    for (int i = 0, seen = 0; i < CLIENT_MAX_CONNS && seen < client->num_conns; i++) {
        ClientConnection *conn = &client->conns[i];
        if (conn->state == CLIENT_CONNECTION_FREE) continue;
        seen++;
        if (conn->state == CLIENT_CONNECTION_DONE && http_engine_getres(&conn->eng) == res) {
            release_slot(client, conn);
            return;
        }
    }
    HTTP_ASSERT(false); /* not a response of this client */
}

/* The process-wide client of http_get and http_post, made on first use. */
static HTTP_Client *get_default_client(void)
{
    if (default_client___ == nullptr) default_client___ = http_client_init();
    return default_client___;
}

/* The one-call requests: a signal during the wait just waits again, since
** the caller has no way to resume an interrupted call. */
static HTTP_Response *one_request(HTTP_Method method, HTTP_String url, HTTP_String *headers,
                                  int num_headers, const HTTP_String *body)
{
    HTTP_Client *client = get_default_client();
    if (client == nullptr) return nullptr;
    HTTP_RequestBuilder builder;
    if (http_client_get_builder(client, &builder) < 0) return nullptr;
    http_request_builder_line(builder, method, url);
    for (int i = 0; i < num_headers; i++) http_request_builder_header(builder, headers[i]);
    if (body != nullptr) http_request_builder_body(builder, *body);
    http_request_builder_submit(builder);

    HTTP_Response *res = nullptr;
    int r;
    do r = http_client_wait(client, &res, nullptr);
    while (r == 1);
    return r == 0 ? res : nullptr;
}

HTTP_Response *http_get(HTTP_String url, HTTP_String *headers, int num_headers)
{
    return one_request(HTTP_METHOD_GET, url, headers, num_headers, nullptr);
}

HTTP_Response *http_post(HTTP_String url, HTTP_String *headers, int num_headers, HTTP_String body)
{
    return one_request(HTTP_METHOD_POST, url, headers, num_headers, &body);
}
