/*
** The HTTP server over the socket pool and one engine per connection
** (see server.h).
**
** All connection state is preallocated in the server record: MAX_CONNS
** slots with their engines inline, and a ring of slots whose engine holds
** a complete request not yet handed out. Accepting a connection allocates
** only the engine's queues. A slot's generation changes whenever an
** exchange is finished and whenever the slot is released, so a builder
** addresses exactly one exchange.
**
** Each READY event leads to at most one read or one write on that
** connection and hands out at most one request; the pool reports a socket
** at most SOCKET_POOL_TURN_SHARE times per turn and accepts every pending
** connection at the start of each turn, so a connection pipelining many
** requests is served a few of them per turn, between the others, and
** delays no newcomer's accept.
**
** A connection whose engine has closed (the exchange limit reached, an
** answer that ends the connection, an error) lingers: the engine sent
** everything it built, and the socket is half-closed and drained of what
** the peer still sends before it is closed, so that unread pipelined
** requests do not make the kernel reset the connection and destroy answers
** on their way. The engine's queues are released when the linger starts;
** the slot is released when the pool reports the socket dead.
**
** After every serve the connection tells the pool whether it is idle: no
** request in progress (the engine waits for a request and holds no byte of
** one). The pool may close the one idle longest to make room when a
** newcomer finds every slot in use.
*/
#include "server.h"
#include "basic_internal.h"

#include <errno.h>
#include <stdlib.h>

#include "engine.h"
#include "socket_pool.h"

using namespace http_internal;

#define MAX_CONNS (1 << 10)

struct Connection {
    bool used;
    uint16_t gen;
    HTTP_Engine engine;
    SocketHandle sock;
};

struct HTTP_Server {
    bool trace;
    SocketPool *socket_pool;
    int num_conns;
    Connection conns[MAX_CONNS];
    int ready_head;
    int ready_count;
    int ready[MAX_CONNS];
};

static void *server_memfunc(HTTP_MemoryFuncTag tag, void *ptr, int len, void *data)
{
    (void)data;
    if (tag == HTTP_MEMFUNC_MALLOC) return malloc((size_t)len);
    free(ptr);
    return nullptr;
}

int http_global_init(void)
{
    return socket_pool_global_init();
}

void http_global_free(void)
{
    socket_pool_global_free();
}

long http_raise_descriptor_limit(void)
{
    return socket_raw_raise_descriptor_limit();
}

HTTP_Server *http_server_init(HTTP_String addr, uint16_t port)
{
    return http_server_init_ex(addr, port, 0, HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0});
}

HTTP_Server *http_server_init_ex(HTTP_String addr, uint16_t port, uint16_t secure_port,
                                 HTTP_String cert_file, HTTP_String key_file)
{
    /* Zeroed, so that the engines of unused slots are in the NONE state. */
    HTTP_Server *server = (HTTP_Server *)calloc(1, sizeof(HTTP_Server));
    if (server == nullptr) return nullptr;
    server->trace = false;
    server->socket_pool = socket_pool_init(addr, port, secure_port, MAX_CONNS, true,
                                           SOCKET_BACKLOG_MAX, cert_file, key_file);
    if (server->socket_pool == nullptr) {
        int why = errno;
        free(server);
        errno = why;
        return nullptr;
    }
    server->num_conns = 0;
    server->ready_head = 0;
    server->ready_count = 0;
    for (int i = 0; i < MAX_CONNS; i++) {
        server->conns[i].used = false;
        server->conns[i].gen = 1;
    }
    return server;
}

/* Also releases the queues of connections still open, so nothing of the
** server outlives it. */
void http_server_free(HTTP_Server *server)
{
    socket_pool_free(server->socket_pool);
    for (int i = 0; i < MAX_CONNS; i++)
        if (server->conns[i].used) http_engine_free(&server->conns[i].engine);
    free(server);
}

void http_server_set_trace(HTTP_Server *server, bool trace)
{
    server->trace = trace;
}

int http_server_add_website(HTTP_Server *server, HTTP_String domain, HTTP_String cert_file,
                            HTTP_String key_file)
{
    return socket_pool_add_cert(server->socket_pool, domain, cert_file, key_file);
}

static void ready_push(HTTP_Server *server, int index)
{
    HTTP_ASSERT(server->ready_count < MAX_CONNS);
    server->ready[(server->ready_head + server->ready_count) % MAX_CONNS] = index;
    server->ready_count++;
}

static int ready_pop(HTTP_Server *server)
{
    int index = server->ready[server->ready_head];
    server->ready_head = (server->ready_head + 1) % MAX_CONNS;
    server->ready_count--;
    return index;
}

static void release_connection(HTTP_Server *server, Connection *conn)
{
    http_engine_free(&conn->engine);
    conn->used = false;
    conn->gen++;
    server->num_conns--;
}

/* Gives a newly accepted socket the lowest free slot; null when full. */
static Connection *open_connection(HTTP_Server *server, SocketHandle sock)
{
    if (server->num_conns == MAX_CONNS) return nullptr;
    int i = 0;
    while (server->conns[i].used) i++;
    Connection *conn = &server->conns[i];
    conn->used = true;
    conn->sock = sock;
    http_engine_init(&conn->engine, 0, server_memfunc, nullptr);
    socket_pool_set_user_data(server->socket_pool, sock, conn);
    server->num_conns++;
    return conn;
}

/* The engine has closed: nothing more is read or built. Its queues go now,
** the socket lingers, and the slot is freed when the socket is reported
** dead. */
static void end_connection(HTTP_Server *server, Connection *conn)
{
    http_engine_free(&conn->engine);
    socket_pool_linger(server->socket_pool, conn->sock);
}

/* One read or one write, as the engine asks, then follow its state. */
static void serve_connection(HTTP_Server *server, Connection *conn)
{
    HTTP_Engine *eng = &conn->engine;
    SocketPool *pool = server->socket_pool;
    HTTP_EngineState state = http_engine_state(eng);

    if (state == HTTP_ENGINE_STATE_SERVER_RECV_BUF) {
        int cap;
        char *buf = http_engine_recvbuf(eng, &cap);
        if (buf != nullptr) {
            int n = socket_pool_read(pool, conn->sock, buf, cap);
            if (server->trace) print_bytes(HTTP_STR(">> "), HTTP_String{buf, n});
            http_engine_recvack(eng, n);
        }
    } else if (state == HTTP_ENGINE_STATE_SERVER_SEND_BUF) {
        int len;
        char *buf = http_engine_sendbuf(eng, &len);
        if (buf != nullptr) {
            int n = socket_pool_write(pool, conn->sock, buf, len);
            if (server->trace) print_bytes(HTTP_STR("<< "), HTTP_String{buf, n});
            http_engine_sendack(eng, n);
        }
    }

    state = http_engine_state(eng);
    if (state == HTTP_ENGINE_STATE_SERVER_CLOSED) {
        end_connection(server, conn);
        return;
    }
    if (state == HTTP_ENGINE_STATE_SERVER_PREP_STATUS)
        ready_push(server, (int)(conn - server->conns));
    bool idle = state == HTTP_ENGINE_STATE_SERVER_RECV_BUF && byte_queue_empty(&eng->input);
    socket_pool_set_idle(pool, conn->sock, idle);
}

int http_server_wait(HTTP_Server *server, HTTP_Request **req, HTTP_ResponseBuilder *builder)
{
    while (server->ready_count == 0) {
        SocketEvent ev = socket_pool_wait(server->socket_pool);
        Connection *conn = (Connection *)ev.user_data;
        switch (ev.type) {
        case SOCKET_EVENT_DIED:
            /* A socket refused by the full-table guard had no slot. */
            if (conn != nullptr) release_connection(server, conn);
            break;
        case SOCKET_EVENT_READY:
            if (conn == nullptr) {
                conn = open_connection(server, ev.handle);
                if (conn == nullptr) {
                    socket_pool_close(server->socket_pool, ev.handle);
                    break;
                }
            }
            serve_connection(server, conn);
            break;
        case SOCKET_EVENT_ERROR: return -1;
        case SOCKET_EVENT_SIGNAL: return 1;
        }
    }

    int index = ready_pop(server);
    Connection *conn = &server->conns[index];
    *req = http_engine_getreq(&conn->engine);
    *builder = HTTP_ResponseBuilder{server, index, conn->gen};
    return 0;
}

/* The connection a builder names, or null when it is stale or forged.
** The used flag is checked too, so that no builder can reach the engine
** of an empty slot. */
static Connection *server_builder_to_conn(HTTP_ResponseBuilder res)
{
    HTTP_Server *server = res.data0;
    if (server == nullptr || res.data1 < 0 || res.data1 >= MAX_CONNS) return nullptr;
    Connection *conn = &server->conns[res.data1];
    if (!conn->used || conn->gen != res.data2) return nullptr;
    return conn;
}

void http_response_builder_status(HTTP_ResponseBuilder res, int status)
{
    Connection *conn = server_builder_to_conn(res);
    if (conn != nullptr) http_engine_status(&conn->engine, status);
}

void http_response_builder_header(HTTP_ResponseBuilder res, HTTP_String str)
{
    Connection *conn = server_builder_to_conn(res);
    if (conn != nullptr) http_engine_header(&conn->engine, str);
}

void http_response_builder_body(HTTP_ResponseBuilder res, HTTP_String str)
{
    Connection *conn = server_builder_to_conn(res);
    if (conn != nullptr) http_engine_body(&conn->engine, str);
}

void http_response_builder_bodycap(HTTP_ResponseBuilder res, int mincap)
{
    Connection *conn = server_builder_to_conn(res);
    if (conn != nullptr) http_engine_bodycap(&conn->engine, mincap);
}

char *http_response_builder_bodybuf(HTTP_ResponseBuilder res, int *cap)
{
    Connection *conn = server_builder_to_conn(res);
    if (conn == nullptr) {
        *cap = 0;
        return nullptr;
    }
    return http_engine_bodybuf(&conn->engine, cap);
}

void http_response_builder_bodyack(HTTP_ResponseBuilder res, int num)
{
    Connection *conn = server_builder_to_conn(res);
    if (conn != nullptr) http_engine_bodyack(&conn->engine, num);
}

void http_response_builder_undo(HTTP_ResponseBuilder res)
{
    Connection *conn = server_builder_to_conn(res);
    if (conn != nullptr) http_engine_undo(&conn->engine);
}

void http_response_builder_done(HTTP_ResponseBuilder res)
{
    Connection *conn = server_builder_to_conn(res);
    if (conn == nullptr) return;
    http_engine_done(&conn->engine);
    conn->gen++;
    if (conn->gen == 0 || conn->gen == 65535) conn->gen = 1;
    if (http_engine_state(&conn->engine) == HTTP_ENGINE_STATE_SERVER_CLOSED)
        end_connection(res.data0, conn);
}
