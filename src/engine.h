/*
** The byte queue and the sans-I/O exchange engine of one HTTP/1.x
** connection.
**
** HTTP_ByteQueue is a growable FIFO of bytes with absolute 64-bit offsets.
** Producers ask for a writable region, fill it and acknowledge what they
** wrote; consumers ask for the readable region, use it in place and
** acknowledge what they consumed. A queue grows on demand and gives its
** block back only through byte_queue_shrink, when it is empty. A block that an open read points into is
** never moved, overwritten or released before that read is acknowledged.
** Errors are sticky: once broken, every operation does nothing or answers
** empty, and the owner checks byte_queue_error where it can react.
**
** HTTP_Engine never touches a socket. Its owner asks it for a buffer to
** receive into or send from, does the I/O, and reports how many bytes
** moved; the engine parses what arrived, builds the outgoing message in its
** output queue and says through its state what it needs next. A server
** engine answers a HEAD request with the head its owner builds, body
** bytes left out; the owner answers it as it would the same GET.
*/
#ifndef HTTP_ENGINE_H
#define HTTP_ENGINE_H

#include <stdarg.h>
#include <stdint.h>

#include "src/basic.h"
#include "src/parse.h"

enum HTTP_MemoryFuncTag {
    HTTP_MEMFUNC_MALLOC = 0,
    HTTP_MEMFUNC_FREE = 1,
};

/* MALLOC: ptr is null; return a block of len bytes or null.
** FREE: ptr is a block returned earlier (or null) and len its size. */
typedef void *(*HTTP_MemoryFunc)(HTTP_MemoryFuncTag tag, void *ptr, int len, void *data);

typedef uint64_t HTTP_ByteQueueOffset;

enum {
    BYTE_QUEUE_ERROR = 1,
    BYTE_QUEUE_READ = 2,
    BYTE_QUEUE_WRITE = 4,
};

struct HTTP_ByteQueue {
    HTTP_MemoryFunc memfunc;
    void *memfuncdata;
    uint64_t curs; /* bytes consumed so far: offset of data[head] */
    char *data;    /* current block; null until the first growth */
    uint32_t head;
    uint32_t size;
    uint32_t used;
    uint32_t limit;    /* largest block the queue may allocate */
    char *read_target; /* block an open read points into */
    uint32_t read_target_size;
    int flags;
};

void byte_queue_init(HTTP_ByteQueue *queue, unsigned limit, HTTP_MemoryFunc memfunc,
                     void *memfuncdata);
void byte_queue_free(HTTP_ByteQueue *queue);
int byte_queue_error(HTTP_ByteQueue *queue);
int byte_queue_empty(HTTP_ByteQueue *queue);
char *byte_queue_read_buf(HTTP_ByteQueue *queue, int *len);
void byte_queue_read_ack(HTTP_ByteQueue *queue, int num);
char *byte_queue_write_buf(HTTP_ByteQueue *queue, int *cap);
void byte_queue_write_ack(HTTP_ByteQueue *queue, int num);
int byte_queue_write_setmincap(HTTP_ByteQueue *queue, int mincap);
void byte_queue_write(HTTP_ByteQueue *queue, const char *str, int len);
void byte_queue_write_fmt(HTTP_ByteQueue *queue, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
HTTP_ByteQueueOffset byte_queue_offset(HTTP_ByteQueue *queue);
uint32_t byte_queue_size_from_offset(HTTP_ByteQueue *queue, HTTP_ByteQueueOffset off);
void byte_queue_patch(HTTP_ByteQueue *queue, HTTP_ByteQueueOffset off, char *src, unsigned len);
void byte_queue_remove_from_offset(HTTP_ByteQueue *queue, HTTP_ByteQueueOffset offset);
/* Gives the block back when the queue is empty, no read or write is open
** and the block is larger than keep bytes; offsets go on counting, and
** the next write allocates anew. Returns 1 when it released the block. */
int byte_queue_shrink(HTTP_ByteQueue *queue, unsigned keep);

/* State bits: plain constants, so that owners can test them against a
** state without mixing two enumeration types. */
constexpr int HTTP_ENGINE_STATEBIT_CLIENT = 1 << 0;
constexpr int HTTP_ENGINE_STATEBIT_CLOSED = 1 << 1;
constexpr int HTTP_ENGINE_STATEBIT_RECV_BUF = 1 << 2;
constexpr int HTTP_ENGINE_STATEBIT_RECV_ACK = 1 << 3;
constexpr int HTTP_ENGINE_STATEBIT_SEND_BUF = 1 << 4;
constexpr int HTTP_ENGINE_STATEBIT_SEND_ACK = 1 << 5;
constexpr int HTTP_ENGINE_STATEBIT_REQUEST = 1 << 6;
constexpr int HTTP_ENGINE_STATEBIT_RESPONSE = 1 << 7;
constexpr int HTTP_ENGINE_STATEBIT_PREP = 1 << 8;
constexpr int HTTP_ENGINE_STATEBIT_PREP_HEADER = 1 << 9;
constexpr int HTTP_ENGINE_STATEBIT_PREP_BODY_BUF = 1 << 10;
constexpr int HTTP_ENGINE_STATEBIT_PREP_BODY_ACK = 1 << 11;
constexpr int HTTP_ENGINE_STATEBIT_PREP_ERROR = 1 << 12;
constexpr int HTTP_ENGINE_STATEBIT_PREP_URL = 1 << 13;
constexpr int HTTP_ENGINE_STATEBIT_PREP_STATUS = 1 << 14;
constexpr int HTTP_ENGINE_STATEBIT_CLOSING = 1 << 15;

enum HTTP_EngineState {
    HTTP_ENGINE_STATE_NONE = 0,
    HTTP_ENGINE_STATE_CLIENT_PREP_URL =
        HTTP_ENGINE_STATEBIT_CLIENT | HTTP_ENGINE_STATEBIT_PREP | HTTP_ENGINE_STATEBIT_PREP_URL,
    HTTP_ENGINE_STATE_CLIENT_PREP_HEADER =
        HTTP_ENGINE_STATEBIT_CLIENT | HTTP_ENGINE_STATEBIT_PREP | HTTP_ENGINE_STATEBIT_PREP_HEADER,
    HTTP_ENGINE_STATE_CLIENT_PREP_BODY_BUF = HTTP_ENGINE_STATEBIT_CLIENT |
                                             HTTP_ENGINE_STATEBIT_PREP |
                                             HTTP_ENGINE_STATEBIT_PREP_BODY_BUF,
    HTTP_ENGINE_STATE_CLIENT_PREP_BODY_ACK = HTTP_ENGINE_STATEBIT_CLIENT |
                                             HTTP_ENGINE_STATEBIT_PREP |
                                             HTTP_ENGINE_STATEBIT_PREP_BODY_ACK,
    HTTP_ENGINE_STATE_CLIENT_PREP_ERROR =
        HTTP_ENGINE_STATEBIT_CLIENT | HTTP_ENGINE_STATEBIT_PREP | HTTP_ENGINE_STATEBIT_PREP_ERROR,
    HTTP_ENGINE_STATE_CLIENT_SEND_BUF = HTTP_ENGINE_STATEBIT_CLIENT | HTTP_ENGINE_STATEBIT_SEND_BUF,
    HTTP_ENGINE_STATE_CLIENT_SEND_ACK = HTTP_ENGINE_STATEBIT_CLIENT | HTTP_ENGINE_STATEBIT_SEND_ACK,
    HTTP_ENGINE_STATE_CLIENT_RECV_BUF = HTTP_ENGINE_STATEBIT_CLIENT | HTTP_ENGINE_STATEBIT_RECV_BUF,
    HTTP_ENGINE_STATE_CLIENT_RECV_ACK = HTTP_ENGINE_STATEBIT_CLIENT | HTTP_ENGINE_STATEBIT_RECV_ACK,
    HTTP_ENGINE_STATE_CLIENT_READY = HTTP_ENGINE_STATEBIT_CLIENT | HTTP_ENGINE_STATEBIT_RESPONSE,
    HTTP_ENGINE_STATE_CLIENT_CLOSED = HTTP_ENGINE_STATEBIT_CLIENT | HTTP_ENGINE_STATEBIT_CLOSED,
    HTTP_ENGINE_STATE_SERVER_RECV_BUF = HTTP_ENGINE_STATEBIT_RECV_BUF,
    HTTP_ENGINE_STATE_SERVER_RECV_ACK = HTTP_ENGINE_STATEBIT_RECV_ACK,
    HTTP_ENGINE_STATE_SERVER_PREP_STATUS =
        HTTP_ENGINE_STATEBIT_REQUEST | HTTP_ENGINE_STATEBIT_PREP | HTTP_ENGINE_STATEBIT_PREP_STATUS,
    HTTP_ENGINE_STATE_SERVER_PREP_HEADER =
        HTTP_ENGINE_STATEBIT_REQUEST | HTTP_ENGINE_STATEBIT_PREP | HTTP_ENGINE_STATEBIT_PREP_HEADER,
    HTTP_ENGINE_STATE_SERVER_PREP_BODY_BUF = HTTP_ENGINE_STATEBIT_REQUEST |
                                             HTTP_ENGINE_STATEBIT_PREP |
                                             HTTP_ENGINE_STATEBIT_PREP_BODY_BUF,
    HTTP_ENGINE_STATE_SERVER_PREP_BODY_ACK = HTTP_ENGINE_STATEBIT_REQUEST |
                                             HTTP_ENGINE_STATEBIT_PREP |
                                             HTTP_ENGINE_STATEBIT_PREP_BODY_ACK,
    HTTP_ENGINE_STATE_SERVER_PREP_ERROR =
        HTTP_ENGINE_STATEBIT_REQUEST | HTTP_ENGINE_STATEBIT_PREP | HTTP_ENGINE_STATEBIT_PREP_ERROR,
    HTTP_ENGINE_STATE_SERVER_SEND_BUF = HTTP_ENGINE_STATEBIT_SEND_BUF,
    HTTP_ENGINE_STATE_SERVER_SEND_ACK = HTTP_ENGINE_STATEBIT_SEND_ACK,
    HTTP_ENGINE_STATE_SERVER_CLOSED = HTTP_ENGINE_STATEBIT_CLOSED,
};

/* Both queues of an engine hold at most this many bytes. */
#define HTTP_ENGINE_QUEUE_LIMIT 1048576

/* A queue grows to the size of the message it holds; once that message
** has gone, a block larger than this is given back, so an idle
** keep-alive connection holds at most this much per queue. */
#define HTTP_ENGINE_QUEUE_KEEP 2048

/* A request whose target is longer is answered 414. */
#define HTTP_ENGINE_MAX_TARGET 8192

/* A connection is closed after this many exchanges. */
#define HTTP_ENGINE_MAX_EXCHANGES 100

struct HTTP_Engine {
    HTTP_EngineState state;
    HTTP_ByteQueue input;
    HTTP_ByteQueue output;
    int numexch;
    int reqsize;
    int closing;
    int keepalive;
    int bodiless; /* the response's status allows no body (204, 304) */
    HTTP_ByteQueueOffset response_offset;
    HTTP_ByteQueueOffset content_length_offset;
    HTTP_ByteQueueOffset content_length_value_offset;
    union {
        HTTP_Request req;
        HTTP_Response res;
    } result;
};

void http_engine_init(HTTP_Engine *eng, int client, HTTP_MemoryFunc memfunc, void *memfuncdata);
void http_engine_free(HTTP_Engine *eng);
void http_engine_close(HTTP_Engine *eng);
HTTP_EngineState http_engine_state(HTTP_Engine *eng);
const char *http_engine_statestr(HTTP_EngineState state);

char *http_engine_recvbuf(HTTP_Engine *eng, int *cap);
void http_engine_recvack(HTTP_Engine *eng, int num);
char *http_engine_sendbuf(HTTP_Engine *eng, int *len);
void http_engine_sendack(HTTP_Engine *eng, int num);

HTTP_Request *http_engine_getreq(HTTP_Engine *eng);
HTTP_Response *http_engine_getres(HTTP_Engine *eng);

void http_engine_url(HTTP_Engine *eng, HTTP_Method method, HTTP_String url, int minor);
void http_engine_status(HTTP_Engine *eng, int status);
void http_engine_header(HTTP_Engine *eng, HTTP_String str);
void http_engine_header_fmt(HTTP_Engine *eng, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void http_engine_header_fmt2(HTTP_Engine *eng, const char *fmt, va_list args)
    __attribute__((format(printf, 2, 0)));
void http_engine_body(HTTP_Engine *eng, HTTP_String str);
void http_engine_bodycap(HTTP_Engine *eng, int mincap);
char *http_engine_bodybuf(HTTP_Engine *eng, int *cap);
void http_engine_bodyack(HTTP_Engine *eng, int num);
void http_engine_done(HTTP_Engine *eng);
void http_engine_undo(HTTP_Engine *eng);

#endif
