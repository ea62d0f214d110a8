/*
** The byte queue and the exchange engine.
**
** Byte queue invariants: head + used <= size; data[head + i] has the
** absolute offset curs + i. A read records the block it points into
** (read_target); that block is never compacted, moved or released until the
** read is acknowledged, even when the queue meanwhile moves to a bigger
** block, whose predecessor is then released by the acknowledgement. The
** error flag is sticky: a broken queue answers every call with nothing.
**
** Engine: one state word made of bits (see engine.h) says what the owner
** must do next. A server engine keeps the read of a parsed request open
** while the response is prepared, so the request's strings stay valid, and
** consumes the request's bytes only when the response is done; bytes of a
** pipelined next request stay queued and are parsed as soon as the
** response has been sent. Responses are formatted straight into the output
** queue; the Content-Length value is a ten-space placeholder patched with
** the body's length when the message is done. The answer to a HEAD request
** is built like the answer to a GET and loses its body bytes at done; so
** does an answer whose status allows no body (204, 304), which also has
** no Content-Length.
**
** A request the server role will not serve is answered by the engine with
** a fixed response and the connection ends after it: 400 when malformed
** or when it lacks exactly one Host (none is allowed in HTTP/1.0), 414
** when its target is over HTTP_ENGINE_MAX_TARGET bytes, 413 when it fills
** the whole input queue without being complete.
**
** Memory: each queue grows to the message it holds, and once the output
** has drained, both queues give back a block over HTTP_ENGINE_QUEUE_KEEP
** (the input only when no pipelined bytes wait in it). A thousand idle
** keep-alive connections that each fetched a 30 KB page so hold two small
** blocks each, not a page apiece.
*/
#include "engine.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

/* ---------------------------------------------------------------------
** Byte queue.
*/

void byte_queue_init(HTTP_ByteQueue *queue, unsigned limit, HTTP_MemoryFunc memfunc,
                     void *memfuncdata)
{
    *queue = HTTP_ByteQueue{};
    queue->limit = limit;
    queue->memfunc = memfunc;
    queue->memfuncdata = memfuncdata;
}

static void byte_queue_release(HTTP_ByteQueue *queue, char *block, uint32_t size)
{
    queue->memfunc(HTTP_MEMFUNC_FREE, block, (int)size, queue->memfuncdata);
}

void byte_queue_free(HTTP_ByteQueue *queue)
{
    if (queue->read_target && queue->read_target != queue->data)
        byte_queue_release(queue, queue->read_target, queue->read_target_size);
    if (queue->data) byte_queue_release(queue, queue->data, queue->size);
    queue->data = nullptr;
    queue->read_target = nullptr;
    queue->read_target_size = 0;
    queue->head = queue->size = queue->used = 0;
    queue->flags &= ~(BYTE_QUEUE_READ | BYTE_QUEUE_WRITE);
}

int byte_queue_error(HTTP_ByteQueue *queue)
{
    return queue->flags & BYTE_QUEUE_ERROR;
}

int byte_queue_empty(HTTP_ByteQueue *queue)
{
    return queue->used == 0;
}

char *byte_queue_read_buf(HTTP_ByteQueue *queue, int *len)
{
    *len = 0;
    if (byte_queue_error(queue)) return nullptr;
    HTTP_ASSERT(!(queue->flags & BYTE_QUEUE_READ));
    if (!queue->data) return nullptr;
    queue->flags |= BYTE_QUEUE_READ;
    queue->read_target = queue->data;
    queue->read_target_size = queue->size;
    *len = (int)queue->used;
    return queue->data + queue->head;
}

void byte_queue_read_ack(HTTP_ByteQueue *queue, int num)
{
    HTTP_ASSERT(num >= 0);
    if (byte_queue_error(queue) || !(queue->flags & BYTE_QUEUE_READ)) return;
    HTTP_ASSERT((uint32_t)num <= queue->used);
    queue->flags &= ~BYTE_QUEUE_READ;
    queue->head += (uint32_t)num;
    queue->used -= (uint32_t)num;
    queue->curs += (uint64_t)num;
    if (queue->read_target && queue->read_target != queue->data)
        byte_queue_release(queue, queue->read_target, queue->read_target_size);
    queue->read_target = nullptr;
    queue->read_target_size = 0;
}

char *byte_queue_write_buf(HTTP_ByteQueue *queue, int *cap)
{
    *cap = 0;
    if (byte_queue_error(queue) || !queue->data) return nullptr;
    HTTP_ASSERT(!(queue->flags & BYTE_QUEUE_WRITE));
    uint32_t room = queue->size - queue->head - queue->used;
    *cap = room > (uint32_t)INT_MAX ? INT_MAX : (int)room;
    queue->flags |= BYTE_QUEUE_WRITE;
    return queue->data + queue->head + queue->used;
}

void byte_queue_write_ack(HTTP_ByteQueue *queue, int num)
{
    HTTP_ASSERT(num >= 0);
    if (byte_queue_error(queue) || !(queue->flags & BYTE_QUEUE_WRITE)) return;
    queue->flags &= ~BYTE_QUEUE_WRITE;
    queue->used += (uint32_t)num;
}

/* Compaction is preferred to a new block, but only when no open read
** points into the current block: moving the bytes would pull them from
** under the reader. */
int byte_queue_write_setmincap(HTTP_ByteQueue *queue, int mincap)
{
    HTTP_ASSERT(mincap >= 0);
    if (byte_queue_error(queue)) return 0;
    HTTP_ASSERT(!(queue->flags & BYTE_QUEUE_WRITE));

    uint32_t want = (uint32_t)mincap;
    if (queue->size - queue->used - queue->head >= want) return 0;

    bool read_here = (queue->flags & BYTE_QUEUE_READ) && queue->read_target == queue->data;
    if (queue->size - queue->used >= want && !read_here) {
        memmove(queue->data, queue->data + queue->head, queue->used);
        queue->head = 0;
        return 1;
    }

    uint64_t needed = (uint64_t)queue->used + want;
    if (needed > queue->limit) {
        queue->flags |= BYTE_QUEUE_ERROR;
        return 0;
    }
    uint64_t size = queue->size >= (1u << 31) ? UINT32_MAX : (uint64_t)queue->size * 2;
    if (size < needed) size = needed;
    if (size > queue->limit) size = queue->limit;

    char *block =
        (char *)queue->memfunc(HTTP_MEMFUNC_MALLOC, nullptr, (int)size, queue->memfuncdata);
    if (!block) {
        queue->flags |= BYTE_QUEUE_ERROR;
        return 0;
    }
    if (queue->used) memcpy(block, queue->data + queue->head, queue->used);
    /* A block that an open read points into is released by its ack. */
    if (queue->data && !read_here) byte_queue_release(queue, queue->data, queue->size);
    queue->data = block;
    queue->head = 0;
    queue->size = (uint32_t)size;
    return 1;
}

void byte_queue_write(HTTP_ByteQueue *queue, const char *str, int len)
{
    if (!str) len = 0;
    else if (len < 0) len = (int)strlen(str);
    if (byte_queue_error(queue)) return;
    byte_queue_write_setmincap(queue, len);
    int cap;
    char *dst = byte_queue_write_buf(queue, &cap);
    if (dst && len > 0) memcpy(dst, str, (size_t)len);
    byte_queue_write_ack(queue, len);
}

/* Formats straight into the free space; a second pass runs only when the
** text and its NUL did not fit. The NUL is written but never queued. */
__attribute__((format(printf, 2, 0))) static void
byte_queue_write_fmt2(HTTP_ByteQueue *queue, const char *fmt, va_list args)
{
    if (byte_queue_error(queue)) return;
    va_list again;
    va_copy(again, args);

    byte_queue_write_setmincap(queue, 128);
    int cap;
    char *dst = byte_queue_write_buf(queue, &cap);
    if (!dst) {
        va_end(again);
        return;
    }
    int n = vsnprintf(dst, (size_t)cap, fmt, args);
    if (n < 0 || n == INT_MAX) {
        byte_queue_write_ack(queue, 0);
        queue->flags |= BYTE_QUEUE_ERROR;
        va_end(again);
        return;
    }
    if (n >= cap) {
        byte_queue_write_ack(queue, 0);
        byte_queue_write_setmincap(queue, n + 1);
        dst = byte_queue_write_buf(queue, &cap);
        if (!dst) {
            va_end(again);
            return;
        }
        vsnprintf(dst, (size_t)cap, fmt, again);
    }
    va_end(again);
    byte_queue_write_ack(queue, n);
}

void byte_queue_write_fmt(HTTP_ByteQueue *queue, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    byte_queue_write_fmt2(queue, fmt, args);
    va_end(args);
}

HTTP_ByteQueueOffset byte_queue_offset(HTTP_ByteQueue *queue)
{
    if (byte_queue_error(queue)) return 0;
    return queue->curs + queue->used;
}

uint32_t byte_queue_size_from_offset(HTTP_ByteQueue *queue, HTTP_ByteQueueOffset off)
{
    return (uint32_t)(queue->curs + queue->used - off);
}

void byte_queue_patch(HTTP_ByteQueue *queue, HTTP_ByteQueueOffset off, char *src, unsigned len)
{
    if (byte_queue_error(queue)) return;
    uint64_t end = queue->curs + queue->used;
    HTTP_ASSERT(off >= queue->curs && off < end && len <= end - off);
    memcpy(queue->data + queue->head + (off - queue->curs), src, len);
}

int byte_queue_shrink(HTTP_ByteQueue *queue, unsigned keep)
{
    if (byte_queue_error(queue) || queue->used != 0) return 0;
    if (queue->flags & (BYTE_QUEUE_READ | BYTE_QUEUE_WRITE)) return 0;
    if (!queue->data || queue->size <= keep) return 0;
    byte_queue_release(queue, queue->data, queue->size);
    queue->data = nullptr;
    queue->head = queue->size = 0;
    return 1;
}

/* An offset at or past the end leaves the queue as it is: there is nothing
** after it to drop, and used must never grow here. */
void byte_queue_remove_from_offset(HTTP_ByteQueue *queue, HTTP_ByteQueueOffset offset)
{
    if (byte_queue_error(queue)) return;
    HTTP_ASSERT(offset >= queue->curs);
    if (offset >= queue->curs + queue->used) return;
    queue->used = (uint32_t)(offset - queue->curs);
}

/* ---------------------------------------------------------------------
** Engine.
*/

static const char BAD_REQUEST[] =
    "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";
static const char TOO_LARGE[] =
    "HTTP/1.1 413 Request Entity Too Large\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";
static const char TARGET_TOO_LONG[] =
    "HTTP/1.1 414 Request-URI Too Long\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";
static const char SERVER_ERROR[] =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n";

static inline bool is_client(HTTP_Engine *eng)
{
    return (eng->state & HTTP_ENGINE_STATEBIT_CLIENT) != 0;
}

static inline bool has_bit(HTTP_Engine *eng, int bit)
{
    return (eng->state & bit) != 0;
}

static inline void queue_str(HTTP_ByteQueue *queue, HTTP_String s)
{
    byte_queue_write(queue, s.ptr, s.len);
}

void http_engine_init(HTTP_Engine *eng, int client, HTTP_MemoryFunc memfunc, void *memfuncdata)
{
    memset(eng, 0, sizeof *eng);
    eng->state = client ? HTTP_ENGINE_STATE_CLIENT_PREP_URL : HTTP_ENGINE_STATE_SERVER_RECV_BUF;
    byte_queue_init(&eng->input, HTTP_ENGINE_QUEUE_LIMIT, memfunc, memfuncdata);
    byte_queue_init(&eng->output, HTTP_ENGINE_QUEUE_LIMIT, memfunc, memfuncdata);
}

void http_engine_free(HTTP_Engine *eng)
{
    byte_queue_free(&eng->input);
    byte_queue_free(&eng->output);
    eng->state = HTTP_ENGINE_STATE_NONE;
}

void http_engine_close(HTTP_Engine *eng)
{
    eng->state = is_client(eng) ? HTTP_ENGINE_STATE_CLIENT_CLOSED : HTTP_ENGINE_STATE_SERVER_CLOSED;
}

HTTP_EngineState http_engine_state(HTTP_Engine *eng)
{
    return eng->state;
}

const char *http_engine_statestr(HTTP_EngineState state)
{
    switch (state) {
    case HTTP_ENGINE_STATE_NONE: return "NONE";
    case HTTP_ENGINE_STATE_CLIENT_PREP_URL: return "CLIENT_PREP_URL";
    case HTTP_ENGINE_STATE_CLIENT_PREP_HEADER: return "CLIENT_PREP_HEADER";
    case HTTP_ENGINE_STATE_CLIENT_PREP_BODY_BUF: return "CLIENT_PREP_BODY_BUF";
    case HTTP_ENGINE_STATE_CLIENT_PREP_BODY_ACK: return "CLIENT_PREP_BODY_ACK";
    case HTTP_ENGINE_STATE_CLIENT_PREP_ERROR: return "CLIENT_PREP_ERROR";
    case HTTP_ENGINE_STATE_CLIENT_SEND_BUF: return "CLIENT_SEND_BUF";
    case HTTP_ENGINE_STATE_CLIENT_SEND_ACK: return "CLIENT_SEND_ACK";
    case HTTP_ENGINE_STATE_CLIENT_RECV_BUF: return "CLIENT_RECV_BUF";
    case HTTP_ENGINE_STATE_CLIENT_RECV_ACK: return "CLIENT_RECV_ACK";
    case HTTP_ENGINE_STATE_CLIENT_READY: return "CLIENT_READY";
    case HTTP_ENGINE_STATE_CLIENT_CLOSED: return "CLIENT_CLOSED";
    case HTTP_ENGINE_STATE_SERVER_RECV_BUF: return "SERVER_RECV_BUF";
    case HTTP_ENGINE_STATE_SERVER_RECV_ACK: return "SERVER_RECV_ACK";
    case HTTP_ENGINE_STATE_SERVER_PREP_STATUS: return "SERVER_PREP_STATUS";
    case HTTP_ENGINE_STATE_SERVER_PREP_HEADER: return "SERVER_PREP_HEADER";
    case HTTP_ENGINE_STATE_SERVER_PREP_BODY_BUF: return "SERVER_PREP_BODY_BUF";
    case HTTP_ENGINE_STATE_SERVER_PREP_BODY_ACK: return "SERVER_PREP_BODY_ACK";
    case HTTP_ENGINE_STATE_SERVER_PREP_ERROR: return "SERVER_PREP_ERROR";
    case HTTP_ENGINE_STATE_SERVER_SEND_BUF: return "SERVER_SEND_BUF";
    case HTTP_ENGINE_STATE_SERVER_SEND_ACK: return "SERVER_SEND_ACK";
    case HTTP_ENGINE_STATE_SERVER_CLOSED: return "SERVER_CLOSED";
    }
    return "UNKNOWN";
}

/* HTTP/1.0 (and the bare HTTP/1) never stays open; HTTP/1.1 stays open
** unless its Connection header says exactly "close" in any case. A
** connection also ends after HTTP_ENGINE_MAX_EXCHANGES requests. */
static int should_keep_alive(HTTP_Engine *eng)
{
    HTTP_ASSERT(has_bit(eng, HTTP_ENGINE_STATEBIT_PREP));
    if (eng->numexch >= HTTP_ENGINE_MAX_EXCHANGES) return 0;
    HTTP_Request *req = &eng->result.req;
    if (req->minor == 0) return 0;
    int i = http_find_header(req->headers, req->num_headers, HTTP_STR("Connection"));
    if (i >= 0 && http_streqcase(http_trim(req->headers[i].value), HTTP_STR("Close"))) return 0;
    return 1;
}

/* Answers the request at the head of the input with a fixed response and
** ends the connection after it. The offending bytes stay unread: nothing
** after them is served. */
static void refuse_request(HTTP_Engine *eng, const char *answer, int len)
{
    byte_queue_read_ack(&eng->input, 0);
    byte_queue_write(&eng->output, answer, len);
    if (byte_queue_error(&eng->output)) {
        eng->state = HTTP_ENGINE_STATE_SERVER_CLOSED;
        return;
    }
    eng->closing = 1;
    eng->state = HTTP_ENGINE_STATE_SERVER_SEND_BUF;
}

/* Whether the request line at src names a target longer than
** HTTP_ENGINE_MAX_TARGET: the bytes after the method's space up to the
** next space or line end. A target still arriving counts with the bytes
** in so far, so it is refused long before it could fill the queue. Before
** the method's space has arrived nothing is known. */
static bool target_too_long(const char *src, int len)
{
    int i = 0;
    while (i < len && i < 16 && src[i] != ' ') i++;
    if (i == len || src[i] != ' ') return false;
    int start = i + 1;
    int end = len - start > HTTP_ENGINE_MAX_TARGET ? start + HTTP_ENGINE_MAX_TARGET + 1 : len;
    for (int j = start; j < end; j++)
        if (src[j] == ' ' || src[j] == '\r' || src[j] == '\n') return false;
    return end - start > HTTP_ENGINE_MAX_TARGET;
}

/* Exactly one Host field, or none in HTTP/1.0. With none or several,
** which site a request is for depends on who reads it; the parser has
** already refused a Host beyond the fields it keeps. */
static bool host_fields_valid(HTTP_Request *req)
{
    int count = 0;
    for (int i = 0; i < req->num_headers; i++)
        if (http_streqcase(req->headers[i].name, HTTP_STR("Host"))) count++;
    return count == 1 || (count == 0 && req->minor == 0);
}

/* The input holds as much as it ever can. */
static bool input_full(HTTP_Engine *eng)
{
    return eng->input.used >= eng->input.limit;
}

static void process_incoming_request(HTTP_Engine *eng)
{
    int len;
    char *src = byte_queue_read_buf(&eng->input, &len);
    int n = http_parse_request(src, len, &eng->result.req);
    if (n < 0 || (n > 0 && !host_fields_valid(&eng->result.req))) {
        refuse_request(eng, BAD_REQUEST, (int)sizeof BAD_REQUEST - 1);
        return;
    }
    if (target_too_long(src, len)) {
        refuse_request(eng, TARGET_TOO_LONG, (int)sizeof TARGET_TOO_LONG - 1);
        return;
    }
    if (n == 0) {
        /* A request that fills the whole queue can never arrive. */
        if (input_full(eng)) {
            refuse_request(eng, TOO_LARGE, (int)sizeof TOO_LARGE - 1);
            return;
        }
        byte_queue_read_ack(&eng->input, 0);
        eng->state = HTTP_ENGINE_STATE_SERVER_RECV_BUF;
        return;
    }
    eng->state = HTTP_ENGINE_STATE_SERVER_PREP_STATUS;
    eng->reqsize = n;
    eng->numexch++;
    eng->keepalive = should_keep_alive(eng);
    eng->response_offset = byte_queue_offset(&eng->output);
}

static void process_incoming_response(HTTP_Engine *eng)
{
    int len;
    char *src = byte_queue_read_buf(&eng->input, &len);
    int n = http_parse_response(src, len, &eng->result.res);
    if (n == 0 && !input_full(eng)) {
        byte_queue_read_ack(&eng->input, 0);
        eng->state = HTTP_ENGINE_STATE_CLIENT_RECV_BUF;
    } else if (n <= 0) {
        /* Malformed, or too large ever to arrive whole. */
        byte_queue_read_ack(&eng->input, 0);
        eng->state = HTTP_ENGINE_STATE_CLIENT_CLOSED;
    } else {
        /* The read stays open: the response's strings point into it. */
        eng->state = HTTP_ENGINE_STATE_CLIENT_READY;
    }
}

/* Room for one receive: 512 bytes, or what is left below the queue's
** limit, so that a message of up to the limit fits however its bytes are
** split across receives. */
char *http_engine_recvbuf(HTTP_Engine *eng, int *cap)
{
    *cap = 0;
    if (!has_bit(eng, HTTP_ENGINE_STATEBIT_RECV_BUF)) return nullptr;
    eng->state = (HTTP_EngineState)((eng->state & ~HTTP_ENGINE_STATEBIT_RECV_BUF) |
                                    HTTP_ENGINE_STATEBIT_RECV_ACK);
    uint32_t left = input_full(eng) ? 0 : eng->input.limit - eng->input.used;
    if (left > 0) byte_queue_write_setmincap(&eng->input, left < 512 ? (int)left : 512);
    if (left == 0 || byte_queue_error(&eng->input)) {
        http_engine_close(eng);
        return nullptr;
    }
    return byte_queue_write_buf(&eng->input, cap);
}

void http_engine_recvack(HTTP_Engine *eng, int num)
{
    if (!has_bit(eng, HTTP_ENGINE_STATEBIT_RECV_ACK)) return;
    byte_queue_write_ack(&eng->input, num);
    if (is_client(eng)) process_incoming_response(eng);
    else process_incoming_request(eng);
}

char *http_engine_sendbuf(HTTP_Engine *eng, int *len)
{
    *len = 0;
    if (!has_bit(eng, HTTP_ENGINE_STATEBIT_SEND_BUF)) return nullptr;
    eng->state = (HTTP_EngineState)((eng->state & ~HTTP_ENGINE_STATEBIT_SEND_BUF) |
                                    HTTP_ENGINE_STATEBIT_SEND_ACK);
    return byte_queue_read_buf(&eng->output, len);
}

void http_engine_sendack(HTTP_Engine *eng, int num)
{
    if (eng->state != HTTP_ENGINE_STATE_SERVER_SEND_ACK &&
        eng->state != HTTP_ENGINE_STATE_CLIENT_SEND_ACK)
        return;
    byte_queue_read_ack(&eng->output, num);
    bool drained = byte_queue_empty(&eng->output);
    if (drained) {
        byte_queue_shrink(&eng->output, HTTP_ENGINE_QUEUE_KEEP);
        byte_queue_shrink(&eng->input, HTTP_ENGINE_QUEUE_KEEP);
    }
    if (is_client(eng)) {
        eng->state =
            drained ? HTTP_ENGINE_STATE_CLIENT_RECV_BUF : HTTP_ENGINE_STATE_CLIENT_SEND_BUF;
    } else if (!drained) {
        eng->state = HTTP_ENGINE_STATE_SERVER_SEND_BUF;
    } else if (!eng->closing && eng->keepalive) {
        process_incoming_request(eng);
    } else {
        eng->state = HTTP_ENGINE_STATE_SERVER_CLOSED;
    }
}

HTTP_Request *http_engine_getreq(HTTP_Engine *eng)
{
    return has_bit(eng, HTTP_ENGINE_STATEBIT_REQUEST) ? &eng->result.req : nullptr;
}

HTTP_Response *http_engine_getres(HTTP_Engine *eng)
{
    return has_bit(eng, HTTP_ENGINE_STATEBIT_RESPONSE) ? &eng->result.res : nullptr;
}

static const char *method_word(HTTP_Method method)
{
    switch (method) {
    case HTTP_METHOD_GET: return "GET ";
    case HTTP_METHOD_HEAD: return "HEAD ";
    case HTTP_METHOD_POST: return "POST ";
    case HTTP_METHOD_PUT: return "PUT ";
    case HTTP_METHOD_DELETE: return "DELETE ";
    case HTTP_METHOD_CONNECT: return "CONNECT ";
    case HTTP_METHOD_OPTIONS: return "OPTIONS ";
    case HTTP_METHOD_TRACE: return "TRACE ";
    case HTTP_METHOD_PATCH: return "PATCH ";
    }
    return "??? ";
}

void http_engine_url(HTTP_Engine *eng, HTTP_Method method, HTTP_String url, int minor)
{
    if (eng->state != HTTP_ENGINE_STATE_CLIENT_PREP_URL) return;
    eng->response_offset = byte_queue_offset(&eng->output);

    HTTP_URL parsed;
    if (http_parse_url((char *)url.ptr, url.len, &parsed) != url.len) {
        eng->state = HTTP_ENGINE_STATE_CLIENT_PREP_ERROR;
        return;
    }
    HTTP_ByteQueue *out = &eng->output;
    byte_queue_write(out, method_word(method), -1);
    if (parsed.path.len > 0) queue_str(out, parsed.path);
    else byte_queue_write(out, "/", 1);
    queue_str(out, parsed.query);
    byte_queue_write(out, minor ? " HTTP/1.1\r\nHost: " : " HTTP/1.0\r\nHost: ", -1);

    HTTP_Host *host = &parsed.authority.host;
    if (host->mode == HTTP_HOST_MODE_IPV6) byte_queue_write(out, "[", 1);
    queue_str(out, host->text);
    if (host->mode == HTTP_HOST_MODE_IPV6) byte_queue_write(out, "]", 1);
    if (parsed.authority.port > 0) byte_queue_write_fmt(out, ":%d", parsed.authority.port);
    byte_queue_write(out, "\r\n", 2);

    eng->keepalive = 1;
    eng->state = HTTP_ENGINE_STATE_CLIENT_PREP_HEADER;
}

static const char *get_status_text(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "Switch Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 420: return "Enhance your calm";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too many requests";
    case 431: return "Request Header Fields Too Large";
    case 449: return "Retry With";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 509: return "Bandwidth Limit Exceeded";
    }
    return "???";
}

void http_engine_status(HTTP_Engine *eng, int status)
{
    if (eng->state != HTTP_ENGINE_STATE_SERVER_PREP_STATUS) return;
    byte_queue_write_fmt(&eng->output, "HTTP/1.1 %d %s\r\n", status, get_status_text(status));
    eng->bodiless = status == 204 || status == 304;
    eng->state = HTTP_ENGINE_STATE_SERVER_PREP_HEADER;
}

void http_engine_header(HTTP_Engine *eng, HTTP_String str)
{
    if (!has_bit(eng, HTTP_ENGINE_STATEBIT_PREP_HEADER)) return;
    queue_str(&eng->output, str);
    byte_queue_write(&eng->output, "\r\n", 2);
}

void http_engine_header_fmt2(HTTP_Engine *eng, const char *fmt, va_list args)
{
    if (!has_bit(eng, HTTP_ENGINE_STATEBIT_PREP_HEADER)) return;
    byte_queue_write_fmt2(&eng->output, fmt, args);
    byte_queue_write(&eng->output, "\r\n", 2);
}

void http_engine_header_fmt(HTTP_Engine *eng, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    http_engine_header_fmt2(eng, fmt, args);
    va_end(args);
}

/* Ends the head with the engine's own Connection and Content-Length lines;
** the length is ten spaces until the body is complete. A 204 or 304 gets
** no Content-Length (RFC 9110 forbids one on a 204, and on a 304 allows
** only the length the 200 would have had, which the engine cannot know),
** and its body bytes are dropped at done. */
static void complete_head(HTTP_Engine *eng)
{
    HTTP_ByteQueue *out = &eng->output;
    if (eng->keepalive) byte_queue_write(out, "Connection: Keep-Alive\r\n", -1);
    else byte_queue_write(out, "Connection: Close\r\n", -1);
    if (eng->bodiless && !is_client(eng)) {
        byte_queue_write(out, "\r\n", -1);
        eng->content_length_offset = byte_queue_offset(out);
        eng->state = HTTP_ENGINE_STATE_SERVER_PREP_BODY_BUF;
        return;
    }
    byte_queue_write(out, "Content-Length: ", -1);
    eng->content_length_value_offset = byte_queue_offset(out);
    byte_queue_write(out, "          \r\n\r\n", -1);
    eng->content_length_offset = byte_queue_offset(out);
    eng->state = is_client(eng) ? HTTP_ENGINE_STATE_CLIENT_PREP_BODY_BUF
                                : HTTP_ENGINE_STATE_SERVER_PREP_BODY_BUF;
}

/* Writes the body length over the start of the placeholder; the spaces
** left over stay as trailing blanks of the field value. */
static void complete_body_length(HTTP_Engine *eng)
{
    HTTP_ByteQueue *out = &eng->output;
    if (byte_queue_error(out) || (eng->bodiless && !is_client(eng))) return;
    uint32_t length = byte_queue_size_from_offset(out, eng->content_length_offset);
    char digits[10];
    for (int i = 9; i >= 0; i--) {
        digits[i] = (char)('0' + length % 10);
        length /= 10;
    }
    int skip = 0;
    while (skip < 9 && digits[skip] == '0') skip++;
    byte_queue_patch(out, eng->content_length_value_offset, digits + skip, (unsigned)(10 - skip));
}

static bool in_body_entry_state(HTTP_Engine *eng)
{
    return has_bit(eng, HTTP_ENGINE_STATEBIT_PREP_HEADER) ||
           has_bit(eng, HTTP_ENGINE_STATEBIT_PREP_BODY_BUF);
}

static void enter_body(HTTP_Engine *eng)
{
    if (has_bit(eng, HTTP_ENGINE_STATEBIT_PREP_HEADER)) complete_head(eng);
}

void http_engine_bodycap(HTTP_Engine *eng, int mincap)
{
    if (!in_body_entry_state(eng)) return;
    enter_body(eng);
    byte_queue_write_setmincap(&eng->output, mincap);
}

char *http_engine_bodybuf(HTTP_Engine *eng, int *cap)
{
    *cap = 0;
    if (!in_body_entry_state(eng)) return nullptr;
    enter_body(eng);
    char *dst = byte_queue_write_buf(&eng->output, cap);
    if (dst)
        eng->state = is_client(eng) ? HTTP_ENGINE_STATE_CLIENT_PREP_BODY_ACK
                                    : HTTP_ENGINE_STATE_SERVER_PREP_BODY_ACK;
    return dst;
}

void http_engine_bodyack(HTTP_Engine *eng, int num)
{
    if (!has_bit(eng, HTTP_ENGINE_STATEBIT_PREP_BODY_ACK)) return;
    byte_queue_write_ack(&eng->output, num);
    eng->state = is_client(eng) ? HTTP_ENGINE_STATE_CLIENT_PREP_BODY_BUF
                                : HTTP_ENGINE_STATE_SERVER_PREP_BODY_BUF;
}

void http_engine_body(HTTP_Engine *eng, HTTP_String str)
{
    if (!in_body_entry_state(eng)) return;
    http_engine_bodycap(eng, str.len);
    int cap;
    char *dst = http_engine_bodybuf(eng, &cap);
    if (!dst) return;
    if (str.len > 0) memcpy(dst, str.ptr, (size_t)str.len);
    http_engine_bodyack(eng, str.len);
}

/* Brings a message in any preparing state to its finished form: head
** completed, a body buffer left open closed empty, the length patched. */
static void finish_message(HTTP_Engine *eng)
{
    if (has_bit(eng, HTTP_ENGINE_STATEBIT_PREP_HEADER)) complete_head(eng);
    if (has_bit(eng, HTTP_ENGINE_STATEBIT_PREP_BODY_ACK)) http_engine_bodyack(eng, 0);
    if (has_bit(eng, HTTP_ENGINE_STATEBIT_PREP_BODY_BUF)) complete_body_length(eng);
}

/* A HEAD request is answered with the head the same GET would get,
** Content-Length included: the owner builds the whole response as usual,
** and once the length is patched the body bytes after the head go. */
static void drop_body(HTTP_Engine *eng)
{
    byte_queue_remove_from_offset(&eng->output, eng->content_length_offset);
}

void http_engine_done(HTTP_Engine *eng)
{
    if (!has_bit(eng, HTTP_ENGINE_STATEBIT_PREP)) return;
    if (is_client(eng)) {
        if (eng->state == HTTP_ENGINE_STATE_CLIENT_PREP_URL) {
            eng->state = HTTP_ENGINE_STATE_CLIENT_CLOSED;
            return;
        }
        finish_message(eng);
        if (eng->state == HTTP_ENGINE_STATE_CLIENT_PREP_ERROR || byte_queue_error(&eng->output))
            eng->state = HTTP_ENGINE_STATE_CLIENT_CLOSED;
        else eng->state = HTTP_ENGINE_STATE_CLIENT_SEND_BUF;
        return;
    }
    finish_message(eng);
    if (eng->state == HTTP_ENGINE_STATE_SERVER_PREP_BODY_BUF &&
        (eng->result.req.method == HTTP_METHOD_HEAD || eng->bodiless))
        drop_body(eng);
    if (eng->state == HTTP_ENGINE_STATE_SERVER_PREP_ERROR) {
        byte_queue_remove_from_offset(&eng->output, eng->response_offset);
        byte_queue_write(&eng->output, SERVER_ERROR, (int)sizeof SERVER_ERROR - 1);
        /* The 500 announces the end of the connection, so keep to it. */
        eng->keepalive = 0;
    }
    if (byte_queue_error(&eng->output)) {
        eng->state = HTTP_ENGINE_STATE_SERVER_CLOSED;
        return;
    }
    byte_queue_read_ack(&eng->input, eng->reqsize);
    eng->state = HTTP_ENGINE_STATE_SERVER_SEND_BUF;
}

void http_engine_undo(HTTP_Engine *eng)
{
    if (!has_bit(eng, HTTP_ENGINE_STATEBIT_PREP)) return;
    byte_queue_write_ack(&eng->output, 0);
    byte_queue_remove_from_offset(&eng->output, eng->response_offset);
    eng->state =
        is_client(eng) ? HTTP_ENGINE_STATE_CLIENT_PREP_URL : HTTP_ENGINE_STATE_SERVER_PREP_STATUS;
}
