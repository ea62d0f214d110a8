// Exchange engine driven by hand, without sockets: bytes go in through
// recvbuf/recvack in pieces of a chosen size, come out through
// sendbuf/sendack, and the exact bytes and states are checked.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "http_engine_alloc.h"
#include "src/engine.h"

namespace {

// Bundles an engine with the allocator it was initialised with. The engine is given the address of
// alloc, so an Engine must stay where it was built and not be copied or moved. The destructor body
// runs before the members are destroyed, so alloc is still there when the engine frees its blocks.
struct Engine {
    TrackingAlloc alloc;
    HTTP_Engine eng;
    explicit Engine(bool client = false)
    {
        http_engine_init(&eng, client, TrackingAlloc::func, &alloc);
    }
    ~Engine() { http_engine_free(&eng); }

    HTTP_EngineState state() { return http_engine_state(&eng); }

    // Receives `bytes` in pieces of at most `piece` bytes while the engine
    // wants input; returns the number of bytes it took.
    size_t feed(const std::string &bytes, size_t piece = SIZE_MAX)
    {
        size_t done = 0;
        // Tests the receive bit and not a full state, so the same loop works for client and server
        // engines. It ends early when the engine has a complete message, answers an error or
        // closes, so the result may be less than bytes.size(); callers use it as the offset for
        // the next feed.
        while (done < bytes.size() && (state() & HTTP_ENGINE_STATEBIT_RECV_BUF)) {
            int cap;
            char *dst = http_engine_recvbuf(&eng, &cap);
            if (!dst) break;
            // Limited by the room offered, the piece size the test asked for and what is left of
            // the input. Each recvbuf is paired with a recvack of exactly the bytes copied.
            size_t n = std::min({(size_t)cap, piece, bytes.size() - done});
            memcpy(dst, bytes.data() + done, n);
            http_engine_recvack(&eng, (int)n);
            done += n;
        }
        return done;
    }

    // Sends while the engine has output, `piece` bytes at a time.
    std::string drain(size_t piece = SIZE_MAX)
    {
        std::string out;
        // An ack can lead straight to more output, for instance when a malformed pipelined request
        // follows. The result may then hold more than one answer.
        while (state() & HTTP_ENGINE_STATEBIT_SEND_BUF) {
            int len;
            char *src = http_engine_sendbuf(&eng, &len);
            size_t n = std::min((size_t)len, piece);
            // With nothing to send the pointer may be null and the length 0. The ack of 0 bytes
            // below is still needed, since it moves the engine out of its sending state.
            out.append(src ? src : "", n);
            http_engine_sendack(&eng, (int)n);
        }
        return out;
    }

    // Gives the path alone, without the query. The "<no request>" text cannot be mistaken for a
    // path, so a comparison fails cleanly when no request is ready.
    std::string path()
    {
        HTTP_Request *req = http_engine_getreq(&eng);
        if (!req) return "<no request>";
        return std::string(req->url.path.ptr ? req->url.path.ptr : "", (size_t)req->url.path.len);
    }

    // Runs a complete answer in the order the engine expects: status, body, done. Nothing is sent
    // yet; the bytes come out through drain.
    void respond(int status, const std::string &body)
    {
        http_engine_status(&eng, status);
        http_engine_body(&eng, HTTP_String{body.data(), (int)body.size()});
        http_engine_done(&eng);
    }
};

std::string head_of(const char *status_line, const char *connection, size_t length)
{
    // The value is padded with spaces to 10 characters, so 5 becomes "5" and nine spaces. The head
    // therefore has the same size for any length of up to 10 digits; a longer value would make the
    // subtraction wrap.
    std::string value = std::to_string(length);
    value += std::string(10 - value.size(), ' ');
    // status_line may carry further fields after a line break. With an empty status_line the
    // result starts with a line break, which callers remove with substr(2) to get just the two
    // fields and the empty line.
    return std::string(status_line) + "\r\nConnection: " + connection +
           "\r\nContent-Length: " + value + "\r\n\r\n";
}

const char GET_A[] = "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n";
// Unlike the heads made by head_of, this fixed answer has its length written as a bare 0 without
// padding, so it cannot be built with that helper.
const std::string BAD_REQUEST =
    "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";

// The whole server exchange for every receive and send piece size: the
// state after each step and the exact bytes out.
TEST(ServerEngine, OneExchangeInPiecesOfEverySize)
{
    const std::string request = GET_A;
    const std::string want =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: Keep-Alive\r\n"
        "Content-Length: 5         \r\n\r\nhello";
    // The request has 36 bytes, so the pieces run from 1 byte to the whole request and the head
    // gets split at each position at least once.
    for (size_t piece = 1; piece <= request.size(); piece++) {
        SCOPED_TRACE(piece);
        Engine t;
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_RECV_BUF);
        for (size_t sent = 0; sent < request.size();) {
            // As long as a byte is missing the engine must keep asking for input; a request
            // reported too early would fail here.
            ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_RECV_BUF);
            int cap;
            char *dst = http_engine_recvbuf(&t.eng, &cap);
            ASSERT_NE(dst, nullptr);
            ASSERT_GE(cap, 512);
            // While the buffer is out the engine waits for the ack. It leaves this state only when
            // told how many bytes were written.
            EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_RECV_ACK);
            size_t n = std::min(piece, request.size() - sent);
            memcpy(dst, request.data() + sent, n);
            http_engine_recvack(&t.eng, (int)n);
            sent += n;
        }
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
        EXPECT_EQ(t.path(), "/a");

        http_engine_status(&t.eng, 200);
        EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_HEADER);
        http_engine_header(&t.eng, HTTP_STR("Content-Type: text/plain"));
        http_engine_body(&t.eng, HTTP_STR("hello"));
        // After the first body bytes the engine stays in the body stage, where more body may
        // follow until done is called.
        EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_BODY_BUF);
        http_engine_done(&t.eng);
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_SEND_BUF);

        EXPECT_EQ(t.drain(piece), want);
        EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_RECV_BUF);  // kept alive, input empty
        EXPECT_TRUE(byte_queue_empty(&t.eng.input));
    }
}

TEST(ServerEngine, ContentLengthIsPatchedOverThePlaceholder)
{
    // The length is known only at done, after the head has been written. The values range from one
    // digit to six, 1234567 / 2 being 617283, and each response stays below the 1 MiB output
    // limit.
    const size_t lengths[] = {0, 5, 42, 1234567 / 2, 999999};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        Engine t;
        t.feed(GET_A);
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
        std::string body(length, 'b');
        t.respond(200, body);
        EXPECT_EQ(t.drain(), head_of("HTTP/1.1 200 OK", "Keep-Alive", length) + body);
    }
}

// The body written in place through bodycap/bodybuf/bodyack, in pieces.
TEST(ServerEngine, BodyBuiltInPlace)
{
    Engine t;
    t.feed(GET_A);
    http_engine_status(&t.eng, 404);
    std::string body;
    for (int i = 0; i < 50; i++) {
        // Asks for room for 100 bytes before the buffer is taken, which is why the capacity
        // checked below must be at least that.
        http_engine_bodycap(&t.eng, 100);
        int cap;
        char *dst = http_engine_bodybuf(&t.eng, &cap);
        ASSERT_NE(dst, nullptr);
        ASSERT_GE(cap, 100);
        EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_BODY_ACK);
        // snprintf also writes a terminating NUL but does not count it in n. Only n bytes are
        // acknowledged, so the NUL does not become part of the body.
        int n = snprintf(dst, (size_t)cap, "line %d\n", i);
        body.append(dst, (size_t)n);
        http_engine_bodyack(&t.eng, n);
        EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_BODY_BUF);
    }
    http_engine_done(&t.eng);
    // Ten lines of 7 bytes and forty of 8 make a body of 390 bytes, which must be the total of the
    // 50 acks and the length in the head.
    EXPECT_EQ(t.drain(), head_of("HTTP/1.1 404 Not Found", "Keep-Alive", body.size()) + body);
}

// The output queue holds 1 MiB: a response of exactly that size goes out,
// one byte more breaks the queue and done closes without sending anything.
TEST(ServerEngine, OutputLimit)
{
    // Thanks to the padded length this size, 71 bytes, also holds for a body of a million bytes.
    // The largest body that fits is thus 1048576 - 71 = 1048505 bytes.
    const size_t head = head_of("HTTP/1.1 200 OK", "Keep-Alive", 0).size();
    for (size_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        Engine t;
        t.feed(GET_A);
        std::string body(1048576 - head + extra, 'x');
        t.respond(200, body);
        if (extra == 0) {
            ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_SEND_BUF);
            EXPECT_EQ(t.drain(65536).size(), 1048576u);
        } else {
            // A response that did not fit must not go out cut short, so no send buffer is offered
            // and the peer sees only the close.
            EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
            int len;
            EXPECT_EQ(http_engine_sendbuf(&t.eng, &len), nullptr);
        }
    }
    // The case above exceeds the limit by one byte; this one goes far beyond it in a single body
    // call.
    Engine t;
    t.feed(GET_A);
    t.respond(200, std::string(1200000, 'x'));
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
}

const std::string TOO_LARGE =
    "HTTP/1.1 413 Request Entity Too Large\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";
const std::string TARGET_TOO_LONG =
    "HTTP/1.1 414 Request-URI Too Long\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";
// The queue limit in bytes, 1 MiB. The tests build messages of exactly this size and one byte
// more.
const size_t QUEUE_LIMIT = 1048576;

// A request of exactly `total` bytes: `start` ends in a field name, whose
// value pads the request, and `rest` follows that field.
std::string sized_request(const std::string &start, const std::string &rest, size_t total)
{
    // The line break ends the padded field. total must be at least the size of start plus tail,
    // because the subtraction below is unsigned and would wrap to a huge count.
    std::string tail = "\r\n" + rest;
    return start + std::string(total - start.size() - tail.size(), 'a') + tail;
}

// The input queue holds 1 MiB: a request of exactly that size is served
// and one byte more is answered 413, whatever the request's shape and
// however its bytes are split between two writes. (A receive used to need
// 512 bytes of room, so a request whose last bytes came in a later write
// was closed without an answer while the same bytes in one write were
// served.)
TEST(ServerEngine, InputLimitHoweverSplit)
{
    // 600,000 bytes is 927c0 in hexadecimal, the chunk size used by the chunked shape. Changing
    // this number means changing that digit string and the Content-Length too.
    const std::string body(600000, 'b');
    const struct {
        const char *name;
        std::string start, rest;
    } shapes[] = {
        {"long field", "GET / HTTP/1.1\r\nHost: h\r\nX: ", "\r\n"},
        {"sized body",
         "POST / HTTP/1.1\r\nHost: h\r\nX: ", "Content-Length: 600000\r\n\r\n" + body},
        {"chunked body", "POST / HTTP/1.1\r\nHost: h\r\nX: ",
         "Transfer-Encoding: chunked\r\n\r\n927c0\r\n" + body + "\r\n0\r\n\r\n"},
    };
    // The held back tail lies on both sides of 512 bytes. The 70,000 byte tail is larger than the
    // 65,536 byte pieces, so it needs more than one receive itself.
    const size_t held_back[] = {0, 1, 100, 511, 512, 513, 70000};
    for (const auto &shape : shapes)
        for (size_t total : {QUEUE_LIMIT, QUEUE_LIMIT + 1})
            for (size_t back : held_back) {
                SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(total) +
                             " bytes, last " + std::to_string(back) + " later");
                std::string req = sized_request(shape.start, shape.rest, total);
                Engine t;
                size_t fed = t.feed(req.substr(0, req.size() - back), 65536);
                // Resumes at the byte where the first feed stopped, not at the planned split. When
                // the engine has already refused the request, this call takes nothing and fed
                // stays as it was.
                fed += t.feed(req.substr(fed), 65536);
                if (total == QUEUE_LIMIT) {
                    ASSERT_EQ(fed, req.size());
                    ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
                    t.respond(200, "ok");
                    EXPECT_EQ(t.drain(), head_of("HTTP/1.1 200 OK", "Keep-Alive", 2) + "ok");
                } else {
                    // The engine fills its queue with 1,048,576 bytes and answers without ever
                    // taking the extra one.
                    EXPECT_EQ(fed, QUEUE_LIMIT);
                    EXPECT_EQ(http_engine_getreq(&t.eng), nullptr);
                    EXPECT_EQ(t.drain(), TOO_LARGE);
                    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
                }
            }

    // The limit is per request: one that fills the queue can follow a
    // pipelined one whose bytes are gone once it has been answered.
    Engine t;
    std::string big = sized_request("GET /big HTTP/1.1\r\nHost: h\r\nX: ", "\r\n", QUEUE_LIMIT);
    // The feed stops once /a is complete, but the receive that completed it may have brought the
    // beginning of /big along. Those bytes stay in the input queue behind /a.
    size_t fed = t.feed(std::string(GET_A) + big, 65536);
    ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
    EXPECT_EQ(t.path(), "/a");
    t.respond(200, "");
    t.drain();
    ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_RECV_BUF);
    // fed counts the 36 bytes of GET_A as well; taking them off gives the number of bytes of big
    // already received. Resuming elsewhere would repeat or skip part of the padding.
    t.feed(big.substr(fed - strlen(GET_A)), 65536);
    ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
    EXPECT_EQ(t.path(), "/big");
}

// A target of 8,192 bytes is served, one byte more is answered 414 as
// soon as those bytes are in, before the rest of the request has come.
TEST(ServerEngine, TargetOverEightKiBGetsThe414)
{
    auto target = [](const std::string &start, size_t len) {
        return start + std::string(len - start.size(), 'p');
    };
    const struct {
        const char *name;
        std::string request;
        const std::string *answer;  // nullptr: served
    } cases[] = {
        {"path of 8192", "GET " + target("/", 8192) + " HTTP/1.1\r\nHost: h\r\n\r\n", nullptr},
        {"path of 8193", "GET " + target("/", 8193) + " HTTP/1.1\r\nHost: h\r\n\r\n",
         &TARGET_TOO_LONG},
        {"query of 8193", "GET " + target("/s?q=", 8193) + " HTTP/1.1\r\nHost: h\r\n\r\n",
         &TARGET_TOO_LONG},
        {"absolute form of 8192", "GET " + target("http://h/", 8192) + " HTTP/1.0\r\n\r\n",
         nullptr},
        {"absolute form of 8193, HTTP/1.0",
         "GET " + target("http://h/", 8193) + " HTTP/1.0\r\n\r\n", &TARGET_TOO_LONG},
        {"POST with a body",
         "POST " + target("/", 8193) + " HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok",
         &TARGET_TOO_LONG},
        {"no end of the target yet", "GET " + target("/", 8193), &TARGET_TOO_LONG},
        {"path of 897393", "GET " + target("/", 897393) + " HTTP/1.1\r\nHost: h\r\n\r\n",
         &TARGET_TOO_LONG},
        {"no method's space: judged as a whole",
         std::string(9000, 'G') + " / HTTP/1.1\r\nHost: h\r\n\r\n", &BAD_REQUEST},
        {"long field, short target",
         "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", nullptr},
    };
    for (const auto &c : cases)
        for (size_t piece : {(size_t)1000, SIZE_MAX}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Engine t;
            size_t fed = t.feed(c.request, piece);
            if (!c.answer) {
                ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
                // The raw view must span the complete request to its last byte, which shows that
                // the long target or field was taken in whole.
                EXPECT_EQ(http_engine_getreq(&t.eng)->raw.len, (int)c.request.size());
                continue;
            }
            // The comparison covers the entire output, so a second answer or bytes after the fixed
            // one would fail as well.
            EXPECT_EQ(t.drain(), *c.answer);
            EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
            // Comparing pointers is enough, as answer points at one of the named constants or is
            // null. The BAD_REQUEST case is left out because without a method's space its head is
            // read to the end first.
            if (c.answer == &TARGET_TOO_LONG) {
                // The bound is "GET " plus the limit plus 16 KiB of slack for the receive in
                // progress, 24,580 bytes. For the 897,393 byte target this means the engine
                // stopped after a small part.
                EXPECT_LT(fed, 8192u + 4 + 16384) << "answered once the target is too long";
            }
        }
}

// An HTTP/1.1 request needs exactly one Host, an HTTP/1.0 one at most one;
// any other is refused with the fixed 400 before the owner sees it.
TEST(ServerEngine, HostFieldRule)
{
    // Makes n distinct fields, X-1 to X-n, to push a Host to a chosen position: fields(31) in
    // front makes it the 32nd.
    auto fields = [](int n) {
        std::string s;
        for (int i = 1; i <= n; i++) s += "X-" + std::to_string(i) + ": v\r\n";
        return s;
    };
    // The last three rows set the edge at 32 fields. A Host in 33rd place does not satisfy the
    // rule, yet a second Host in 42nd place still breaks it, so the count of Hosts must not stop
    // at 32.
    const struct {
        const char *name;
        std::string request;
        bool served;
    } cases[] = {
        {"HTTP/1.1 with Host", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"host in lower case", "GET / HTTP/1.1\r\nhost: h:8080\r\n\r\n", true},
        {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", true},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", false},
        {"HTTP/1.1 with a Hostname field only", "GET / HTTP/1.1\r\nHostname: h\r\n\r\n", false},
        {"two equal Hosts", "GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", false},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\nhost: b\r\n\r\n", false},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", true},
        {"bare HTTP/1 without Host", "GET / HTTP/1\r\n\r\n", true},
        {"HTTP/1.0 with Host", "GET / HTTP/1.0\r\nHost: h\r\n\r\n", true},
        {"HTTP/1.0 with two Hosts", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", false},
        {"POST without Host", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", false},
        {"Host as the 32nd field", "GET / HTTP/1.1\r\n" + fields(31) + "Host: h\r\n\r\n", true},
        {"Host as the 33rd field", "GET / HTTP/1.1\r\n" + fields(32) + "Host: h\r\n\r\n", false},
        {"second Host beyond the 32nd",
         "GET / HTTP/1.1\r\nHost: h\r\n" + fields(40) + "Host: h\r\n\r\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Engine t;
        t.feed(c.request + GET_A);  // a valid request behind it
        if (c.served) {
            ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
            // The request behind asks for /a, so "/" proves that the request under test is the one
            // being served.
            EXPECT_EQ(t.path(), "/");
        } else {
            EXPECT_EQ(http_engine_getreq(&t.eng), nullptr);
            // The request behind the refused one is valid, but it must get no answer: after a
            // refusal the connection ends.
            EXPECT_EQ(t.drain(), BAD_REQUEST);
            EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
        }
    }

    // Behind a served request, one without Host gets the 400 after the
    // first answer, and nothing after it is served.
    Engine t;
    t.feed(std::string(GET_A) + "GET /b HTTP/1.1\r\n\r\n" + GET_A);
    ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
    t.respond(200, "");
    // One drain returns both answers. When the first has been sent, the engine judges the buffered
    // second request and is sending again at once, so the loop never sees a state without output.
    EXPECT_EQ(t.drain(), head_of("HTTP/1.1 200 OK", "Keep-Alive", 0) + BAD_REQUEST);
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
}

TEST(ServerEngine, PipelinedRequestsAreServedWithoutAnotherReceive)
{
    Engine t;
    std::string both =
        std::string(GET_A) + "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz";
    // Both requests together are 87 bytes, less than the 512 a fresh engine offers, so they arrive
    // in a single receive. Nothing more is fed in this test.
    t.feed(both);
    ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
    EXPECT_EQ(t.path(), "/a");
    t.respond(200, "first");
    // Sending 7 bytes at a time makes sure that the engine moves on to the next request only after
    // the last ack, not after the first.
    EXPECT_EQ(t.drain(7), head_of("HTTP/1.1 200 OK", "Keep-Alive", 5) + "first");

    ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
    EXPECT_EQ(t.path(), "/b");
    HTTP_Request *req = http_engine_getreq(&t.eng);
    // The body must be found at its place behind the first request, whose bytes were consumed in
    // between.
    EXPECT_EQ(std::string(req->body.ptr, (size_t)req->body.len), "xyz");
    t.respond(201, "");
    EXPECT_EQ(t.drain(), head_of("HTTP/1.1 201 Created", "Keep-Alive", 0));
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_RECV_BUF);
    EXPECT_TRUE(byte_queue_empty(&t.eng.input));
}

// What the owner writes for one request, the same for a GET and a HEAD.
struct Answer {
    const char *name;
    bool give_status;  // false: done right away, nothing is written
    int status;
    size_t body_len;
    bool in_place;    // body through bodycap/bodybuf/bodyack
    bool undo_first;  // a discarded attempt comes before the answer
};

// Plays the owner's part for one request, from an optional discarded attempt to done. Running the
// same calls against a GET and a HEAD is what makes their outputs comparable.
void give(HTTP_Engine *eng, const Answer &a)
{
    if (a.undo_first) {
        // This attempt has its own status and body. If undo left any of it behind, it would show
        // in the output or in the Content-Length.
        http_engine_status(eng, 200);
        http_engine_body(eng, HTTP_STR("discarded"));
        http_engine_undo(eng);
    }
    if (a.give_status) {
        http_engine_status(eng, a.status);
        http_engine_header(eng, HTTP_STR("Content-Type: text/plain"));
    }
    std::string body(a.body_len, 'b');
    if (a.in_place) {
        http_engine_bodycap(eng, (int)body.size());
        int cap;
        char *dst = http_engine_bodybuf(eng, &cap);
        // The buffer is null when the engine cannot supply one. The bytes are then skipped, but
        // done is still called below, so the exchange ends in any case.
        if (dst) {
            memcpy(dst, body.data(), body.size());
            http_engine_bodyack(eng, (int)body.size());
        }
    } else if (a.body_len > 0) {
        http_engine_body(eng, HTTP_String{body.data(), (int)body.size()});
    }
    http_engine_done(eng);
}

// A HEAD is answered with exactly the head the same GET gets, length
// included, and no body; the connection then serves the next request.
TEST(ServerEngine, HeadGetsTheHeadOfTheSameGet)
{
    // This head includes the Content-Type field that give adds, 97 bytes in all, which leaves
    // 1,048,479 for the body. The GET's response then fills the output queue exactly.
    const size_t limit_body =
        1048576 - head_of("HTTP/1.1 200 OK\r\nContent-Type: text/plain", "Keep-Alive", 0).size();
    const Answer answers[] = {
        {"short body", true, 200, 5, false, false},
        {"empty body", true, 200, 0, false, false},
        {"no body call", true, 404, 0, false, false},
        {"body in place", true, 200, 300, true, false},
        {"large body", true, 200, 700000, false, false},
        {"body filling the queue", true, 200, limit_body, true, false},
        {"after an undo", true, 500, 17, false, true},
        {"no status", false, 0, 0, false, false},
    };
    for (const Answer &a : answers) {
        SCOPED_TRACE(a.name);
        Engine get;
        get.feed("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
        give(&get.eng, a);
        std::string full = get.drain(65536);
        // Splits after the empty line. In the "no status" row the output is empty, nothing is
        // found and the head is the empty string, which the HEAD has to match.
        size_t head_end = full.find("\r\n\r\n");
        std::string head = head_end == std::string::npos ? full : full.substr(0, head_end + 4);
        if (a.give_status) {
            EXPECT_EQ(full.size() - head.size(), a.body_len);
        }

        Engine t;
        t.feed(std::string("HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n") + GET_A);
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
        give(&t.eng, a);
        // Compares with what the GET produced and not with a fixed text, so Content-Length must
        // still state the size of the body that is left out.
        EXPECT_EQ(t.drain(7), head);
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);  // the pipelined GET
        EXPECT_EQ(t.path(), "/a");
        t.respond(200, "second");
        EXPECT_EQ(t.drain(), head_of("HTTP/1.1 200 OK", "Keep-Alive", 6) + "second");
    }

    // Beyond the output limit the GET gets nothing and loses its
    // connection; so does the HEAD.
    Engine t;
    t.feed("HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n");
    // The HEAD would send only its short head, but the body the owner writes counts toward the
    // output limit just the same.
    give(&t.eng, Answer{"over the limit", true, 200, limit_body + 1, false, false});
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);

    // A HEAD that ends the connection says so and ends it, like the GET.
    for (const char *request :
         {"HEAD /a HTTP/1.0\r\n\r\n", "HEAD /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"}) {
        SCOPED_TRACE(request);
        Engine c;
        c.feed(std::string(request) + GET_A);
        c.respond(200, "hello");
        // The length stays 5 although no body follows, and the GET behind gets no answer.
        EXPECT_EQ(c.drain(), head_of("HTTP/1.1 200 OK", "Close", 5));
        EXPECT_EQ(c.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
    }
}

// A status that allows no body (204, 304) is answered without
// Content-Length and without body bytes, whatever the owner wrote, for a
// GET and a HEAD alike; the pipelined request after it is served as usual.
TEST(ServerEngine, BodilessStatusesHaveNoLengthAndNoBody)
{
    // Several rows write a body for a status that allows none. Those bytes must vanish from the
    // output, or the peer would take them for the start of the next response.
    const Answer answers[] = {
        {"304 without body", true, 304, 0, false, false},
        {"304 with a body written", true, 304, 40, false, false},
        {"304 with a body in place", true, 304, 300, true, false},
        {"204 with a body written", true, 204, 5, false, false},
        {"304 after an undo", true, 304, 0, false, true},
    };
    for (const char *method : {"GET", "HEAD"}) {
        for (const Answer &a : answers) {
            SCOPED_TRACE(std::string(method) + " " + a.name);
            Engine t;
            t.feed(std::string(method) + " /a HTTP/1.1\r\nHost: h\r\n\r\n" + GET_A);
            give(&t.eng, a);
            std::string status = a.status == 304 ? "304 Not Modified" : "204 No Content";
            EXPECT_EQ(t.drain(7), "HTTP/1.1 " + status +
                                      "\r\nContent-Type: text/plain\r\nConnection: "
                                      "Keep-Alive\r\n\r\n");
            ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
            t.respond(200, "second");
            // The second answer is an ordinary one with length and body, so leaving them out must
            // not carry over to the next exchange.
            EXPECT_EQ(t.drain(), head_of("HTTP/1.1 200 OK", "Keep-Alive", 6) + "second");
        }
    }
}

// Methods without a body need no length; the answer keeps its body for
// every method but HEAD.
TEST(ServerEngine, BodilessMethodsAreServed)
{
    for (const char *method : {"GET", "DELETE", "OPTIONS", "TRACE"}) {
        SCOPED_TRACE(method);
        Engine t;
        t.feed(std::string(method) + " /a HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
        t.respond(200, "hello");
        EXPECT_EQ(t.drain(), head_of("HTTP/1.1 200 OK", "Keep-Alive", 5) + "hello");
        EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_RECV_BUF);
    }
    // The same request without a length is refused for these methods. The engine does not wait for
    // a body or assume an empty one.
    for (const char *method : {"POST", "PUT", "PATCH", "CONNECT"}) {
        SCOPED_TRACE(method);
        Engine t;
        t.feed(std::string(method) + " /a HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(t.drain(), BAD_REQUEST);
        EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
    }
}

TEST(ServerEngine, MalformedRequestGetsTheFixed400AndNothingElse)
{
    // Pieces of 1 and 3 bytes split the head in many places, while SIZE_MAX passes it in one
    // receive together with the valid request behind it.
    for (size_t piece : {(size_t)1, (size_t)3, SIZE_MAX}) {
        SCOPED_TRACE(piece);
        Engine t;
        // The fragment is what makes this request malformed; the rest of its head is well formed.
        t.feed(std::string("GET /a#frag HTTP/1.1\r\nHost: h\r\n\r\n") + GET_A, piece);
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_SEND_BUF);
        EXPECT_EQ(http_engine_getreq(&t.eng), nullptr);
        EXPECT_EQ(t.drain(piece), BAD_REQUEST);
        EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
    }
    // Garbage waits for the empty line before it is judged.
    Engine t;
    t.feed("\x01\x02 garbage\r\n");
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_RECV_BUF);
    t.feed("\r\n");
    EXPECT_EQ(t.drain(), BAD_REQUEST);
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
}

TEST(ServerEngine, KeepAliveDecision)
{
    // The rows show the rule: HTTP/1.0 closes even when asked to stay. For HTTP/1.1 the first
    // Connection field decides, and only if its whole trimmed value is "close" in any letter case.
    // "close, upgrade" therefore keeps the connection, and so does a "close" in a second field.
    const struct {
        const char *request;
        bool keep;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: CLOSE\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\nconnection:   Close \t\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close, upgrade\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        Engine t;
        t.feed(std::string(c.request) + GET_A);  // a pipelined request behind it
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
        t.respond(200, "ok");
        EXPECT_EQ(t.drain(), head_of("HTTP/1.1 200 OK", c.keep ? "Keep-Alive" : "Close", 2) + "ok");
        // With the connection kept, the pipelined request is ready at once without another feed.
        // Otherwise it is dropped unanswered.
        EXPECT_EQ(t.state(),
                  c.keep ? HTTP_ENGINE_STATE_SERVER_PREP_STATUS : HTTP_ENGINE_STATE_SERVER_CLOSED);
    }
}

// A connection serves at most 100 exchanges; the 100th is told so.
TEST(ServerEngine, ConnectionEndsAfterOneHundredExchanges)
{
    Engine t;
    std::string many;
    // One request more than a connection may serve, so that the last one is left over and the
    // close cannot be explained by a lack of input.
    for (int i = 0; i < 101; i++) many += GET_A;
    size_t fed = 0;
    for (int i = 1; i <= 100; i++) {
        SCOPED_TRACE(i);
        while (t.state() == HTTP_ENGINE_STATE_SERVER_RECV_BUF) fed += t.feed(many.substr(fed));
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
        t.respond(200, "");
        // The 100th answer must already say Close, so the peer knows that its next request will
        // not be served here.
        EXPECT_EQ(t.drain(), head_of("HTTP/1.1 200 OK", i < 100 ? "Keep-Alive" : "Close", 0));
    }
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
    EXPECT_EQ(t.eng.numexch, 100);
}

TEST(ServerEngine, UndoLeavesNoTrace)
{
    Engine t;
    t.feed(GET_A);
    http_engine_status(&t.eng, 200);
    http_engine_header(&t.eng, HTTP_STR("X-First: 1"));
    http_engine_header_fmt(&t.eng, "X-Second: %d", 2);
    http_engine_undo(&t.eng);
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
    // The state alone is not enough: a status line left in the queue would be sent in front of the
    // next attempt.
    EXPECT_TRUE(byte_queue_empty(&t.eng.output));

    // Undo with a body buffer still out.
    http_engine_status(&t.eng, 500);
    int cap;
    http_engine_bodycap(&t.eng, 10);
    // The buffer is taken but not acknowledged. Undo has to work from this state too, where the
    // engine would otherwise expect a bodyack.
    ASSERT_NE(http_engine_bodybuf(&t.eng, &cap), nullptr);
    http_engine_undo(&t.eng);
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);

    http_engine_status(&t.eng, 404);
    http_engine_header_fmt(&t.eng, "X-Id: %s-%d", "n", 7);
    http_engine_done(&t.eng);
    // Only the third attempt may appear. No body call was made, so done has to supply the length
    // of 0 itself. substr(2) drops the line break that head_of puts after its empty status line.
    EXPECT_EQ(t.drain(),
              "HTTP/1.1 404 Not Found\r\nX-Id: n-7\r\n" + head_of("", "Keep-Alive", 0).substr(2));
}

TEST(ServerEngine, StatusLinesAndReasonPhrases)
{
    const struct {
        int code;
        const char *line;
    } cases[] = {
        {100, "HTTP/1.1 100 Continue"},
        {203, "HTTP/1.1 203 Non-Authoritative Information"},
        {308, "HTTP/1.1 308 Permanent Redirect"},
        {418, "HTTP/1.1 418 I'm a teapot"},
        {420, "HTTP/1.1 420 Enhance your calm"},
        {429, "HTTP/1.1 429 Too many requests"},
        {509, "HTTP/1.1 509 Bandwidth Limit Exceeded"},
        {299, "HTTP/1.1 299 ???"},
        {-1, "HTTP/1.1 -1 ???"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        Engine t;
        t.feed("GET / HTTP/1.0\r\n\r\n");  // answered as HTTP/1.1 all the same
        t.respond(c.code, "");
        EXPECT_EQ(t.drain(), head_of(c.line, "Close", 0));
    }
}

TEST(ServerEngine, DoneWithoutStatusSendsNothingForTheRequest)
{
    Engine t;
    t.feed(std::string(GET_A) + GET_A);
    http_engine_done(&t.eng);
    // The engine goes through the sending state even with nothing to send. An owner must still ask
    // for the buffer and acknowledge 0 bytes to reach the next request, as drain does.
    ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_SEND_BUF);
    EXPECT_EQ(t.drain(), "");
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);  // the second request
}

TEST(ServerEngine, PrepErrorIsReplacedByThe500)
{
    Engine t;
    t.feed(std::string(GET_A) + GET_A);
    http_engine_status(&t.eng, 200);
    http_engine_header(&t.eng, HTTP_STR("X-Partial: yes"));
    // The state is set by hand to reach the error path directly. The 200 line and the X-Partial
    // field are already in the output queue at this point and must be thrown away by done.
    t.eng.state = HTTP_ENGINE_STATE_SERVER_PREP_ERROR;
    http_engine_done(&t.eng);
    // The fixed 500 has its own field order, Content-Length before Connection, so neither head_of
    // nor the pattern of the 400 fits it. The request behind it gets no answer.
    EXPECT_EQ(
        t.drain(),
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n");
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
}

// A queue grows to the page it carries and gives the room back once the
// page has gone, so an idle keep-alive connection holds no page-sized
// block; a small answer keeps its small block, with no allocation per
// exchange; bytes of a pipelined request keep the input as it is.
TEST(ServerEngine, QueuesGiveBackAPageOnceItIsSent)
{
    Engine t;
    const std::string page(30000, 'p');
    const std::string post =
        "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'f');
    /* The request's last byte comes in one receive with the next request. */
    t.feed(post.substr(0, post.size() - 1), 4096);
    // Had the POST been fed whole, nothing would be waiting behind it. This way the receive that
    // completes the POST also brings GET_A into the input queue.
    t.feed(post.substr(post.size() - 1) + GET_A);
    ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
    // size is the capacity of the block, not the bytes in use. It has grown past 20,000 to hold
    // the form.
    EXPECT_GT(t.eng.input.size, 20000u);
    t.respond(200, page);
    EXPECT_GE(t.eng.output.size, 30000u);

    /* Half sent: the page stays where the socket reads it. */
    int len;
    ASSERT_NE(http_engine_sendbuf(&t.eng, &len), nullptr);
    http_engine_sendack(&t.eng, len / 2);
    EXPECT_GE(t.eng.output.size, 30000u);
    std::string rest = t.drain();
    // len - len / 2 gives the right remainder for an odd len as well, where the half is rounded
    // down.
    EXPECT_EQ(rest.size(), (size_t)(len - len / 2));
    // The block is larger than HTTP_ENGINE_QUEUE_KEEP, so it is released when its last byte has
    // been acknowledged.
    EXPECT_EQ(t.eng.output.data, nullptr);
    /* The next request still waits in the input, which keeps its block. */
    ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);
    EXPECT_EQ(t.path(), "/a");
    EXPECT_GT(t.eng.input.size, 20000u);

    t.respond(200, "small");
    EXPECT_EQ(t.drain(), head_of("HTTP/1.1 200 OK", "Keep-Alive", 5) + "small");
    // /a was the last request in the input, so the queue is empty now and its large block can go.
    // The output block is small enough to be kept.
    EXPECT_EQ(t.eng.input.data, nullptr);
    EXPECT_NE(t.eng.output.data, nullptr);
    EXPECT_LE(t.eng.output.size, (uint32_t)HTTP_ENGINE_QUEUE_KEEP);
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_RECV_BUF);

    /* Small exchanges from here on reuse both small blocks. */
    t.feed(GET_A);
    t.respond(200, "small");
    t.drain();
    // The count is taken after one more exchange, because the input had given its block back and
    // needed a new one for that round.
    int allocations = t.alloc.allocations;
    for (int i = 0; i < 3; i++) {
        t.feed(GET_A);
        t.respond(200, "small");
        EXPECT_EQ(t.drain(), head_of("HTTP/1.1 200 OK", "Keep-Alive", 5) + "small");
    }
    // Three more exchanges without a single allocation; the two live blocks checked next are the
    // input's and the output's.
    EXPECT_EQ(t.alloc.allocations, allocations);
    EXPECT_EQ(t.alloc.blocks.size(), 2u);

    /* Another page after the shrink comes out whole. */
    t.feed(GET_A);
    t.respond(200, page);
    // The output has to grow again from its small block. Comparing the bytes shows that growing
    // loses nothing of the head already written.
    EXPECT_EQ(t.drain(1000), head_of("HTTP/1.1 200 OK", "Keep-Alive", page.size()) + page);
    EXPECT_EQ(t.eng.output.data, nullptr);
}

TEST(ServerEngine, CallsOutOfTurnAreIgnored)
{
    Engine t;
    // These calls belong to later stages, while a fresh server engine waits for input. They must
    // neither change the state nor leave bytes in the output queue.
    http_engine_status(&t.eng, 200);
    http_engine_header(&t.eng, HTTP_STR("X: y"));
    http_engine_done(&t.eng);
    http_engine_sendack(&t.eng, 0);
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_RECV_BUF);
    EXPECT_EQ(http_engine_getreq(&t.eng), nullptr);
    int len;
    EXPECT_EQ(http_engine_sendbuf(&t.eng, &len), nullptr);
    // The length is set to 0 along with the null return, so a caller that looks only at len does
    // not use a leftover value.
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(byte_queue_empty(&t.eng.output));

    t.feed(GET_A);
    int cap;
    EXPECT_EQ(http_engine_recvbuf(&t.eng, &cap), nullptr);
    EXPECT_EQ(cap, 0);
    // No buffer is out, so these 10 bytes were never written. Accepting the ack would add garbage
    // to the input.
    http_engine_recvack(&t.eng, 10);
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_PREP_STATUS);

    http_engine_close(&t.eng);
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_SERVER_CLOSED);
}

TEST(ClientEngine, RequestLineAndHost)
{
    // The rows cover how the URL is rewritten: an empty path is sent as "/", also in front of a
    // bare query, and the fragment is dropped. Port 80 stays in Host as written while port 0 is
    // left out. Percent escapes in a query are passed on unchanged.
    const struct {
        const char *url;
        int minor;
        HTTP_Method method;
        const char *head;
    } cases[] = {
        {"http://example.org:8080/a?b", 1, HTTP_METHOD_GET,
         "GET /a?b HTTP/1.1\r\nHost: example.org:8080\r\n"},
        {"http://example.org", 1, HTTP_METHOD_GET, "GET / HTTP/1.1\r\nHost: example.org\r\n"},
        {"http://example.org?q", 1, HTTP_METHOD_DELETE,
         "DELETE /?q HTTP/1.1\r\nHost: example.org\r\n"},
        {"http://h/p?q#frag", 0, HTTP_METHOD_POST, "POST /p?q HTTP/1.0\r\nHost: h\r\n"},
        {"http://[::1]:80/x", 1, HTTP_METHOD_PUT, "PUT /x HTTP/1.1\r\nHost: [::1]:80\r\n"},
        {"http://127.0.0.1:0/", 1, HTTP_METHOD_PATCH, "PATCH / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"http://h/s?q=%C3%84rger+x#f", 1, HTTP_METHOD_GET,
         "GET /s?q=%C3%84rger+x HTTP/1.1\r\nHost: h\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Engine t(true);
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_PREP_URL);
        http_engine_url(&t.eng, c.method, HTTP_String{c.url, (int)strlen(c.url)}, c.minor);
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_PREP_HEADER);
        http_engine_header(&t.eng, HTTP_STR("Accept: */*"));
        // done adds Connection and Content-Length after the caller's own field, even for a request
        // without a body, which then announces length 0.
        http_engine_done(&t.eng);
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_SEND_BUF);
        EXPECT_EQ(t.drain(),
                  std::string(c.head) + "Accept: */*\r\n" + head_of("", "Keep-Alive", 0).substr(2));
        EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_RECV_BUF);
    }
}

TEST(ClientEngine, InvalidURLSendsNothing)
{
    // Among these are a trailing blank, a port one above 65535, a URL without scheme and host, a
    // percent escape in the path and a cut-off escape in the query.
    const char *urls[] = {"http://example.org/ ", "http://h:65536/", "/relative",     "",
                          "http://h/a b",         "http://h/a%20b",  "http://h/?q=%4"};
    for (const char *url : urls) {
        SCOPED_TRACE(url);
        Engine t(true);
        http_engine_url(&t.eng, HTTP_METHOD_GET, HTTP_String{url, (int)strlen(url)}, 1);
        EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_PREP_ERROR);
        // In the error state a further header is ignored, and done closes the engine. An owner can
        // thus make its calls in the usual order and check the result once at the end.
        http_engine_header(&t.eng, HTTP_STR("X: y"));
        http_engine_done(&t.eng);
        EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_CLOSED);
        EXPECT_TRUE(byte_queue_empty(&t.eng.output));
    }
    Engine t(true);
    http_engine_done(&t.eng);  // no request line at all
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_CLOSED);
}

TEST(ClientEngine, ReceivesTheResponseInPieces)
{
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // The pieces go up to the size of the response. The same value also sets how the request is
    // sent, where a piece larger than what is left just sends the remainder.
    for (size_t piece = 1; piece <= response.size(); piece++) {
        SCOPED_TRACE(piece);
        Engine t(true);
        http_engine_url(&t.eng, HTTP_METHOD_POST, HTTP_STR("http://h/up"), 1);
        http_engine_body(&t.eng, HTTP_STR("data"));
        http_engine_done(&t.eng);
        EXPECT_EQ(t.drain(piece), "POST /up HTTP/1.1\r\nHost: h\r\n" +
                                      head_of("", "Keep-Alive", 4).substr(2) + "data");
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_RECV_BUF);
        // No response may be visible between the end of sending and the last byte of the answer.
        EXPECT_EQ(http_engine_getres(&t.eng), nullptr);
        t.feed(response, piece);
        ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_READY);
        HTTP_Response *res = http_engine_getres(&t.eng);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(std::string(res->body.ptr, (size_t)res->body.len), "hello");
    }
    Engine t(true);
    http_engine_url(&t.eng, HTTP_METHOD_GET, HTTP_STR("http://h/"), 1);
    http_engine_done(&t.eng);
    t.drain();
    t.feed("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_CLOSED);
}

// A response is held to the request's framing rules: an ambiguous length
// closes the connection, and a response fits the 1 MiB input queue
// however it is split, one byte more closes the connection.
TEST(ClientEngine, ResponseFramingAndSize)
{
    // A repeated Content-Length is refused even when both values agree, and so is the list "2, 2".
    // The large rows pad a field so that the whole response, not just its body, has the stated
    // size.
    const struct {
        const char *name;
        std::string response;
        size_t held_back;
        bool ready;
    } cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, true},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", 0,
         false},
        {"list", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", 0, false},
        {"letters after the digits", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", 0, false},
        {"1 MiB, last byte later",
         sized_request("HTTP/1.1 200 OK\r\nX: ", "Content-Length: 2\r\n\r\nok", QUEUE_LIMIT), 1,
         true},
        {"1 MiB, last 511 bytes later",
         sized_request("HTTP/1.1 200 OK\r\nX: ", "Content-Length: 2\r\n\r\nok", QUEUE_LIMIT), 511,
         true},
        {"one byte over 1 MiB",
         sized_request("HTTP/1.1 200 OK\r\nX: ", "Content-Length: 2\r\n\r\nok", QUEUE_LIMIT + 1),
         100, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Engine t(true);
        http_engine_url(&t.eng, HTTP_METHOD_GET, HTTP_STR("http://h/"), 1);
        http_engine_done(&t.eng);
        t.drain();
        size_t fed = t.feed(c.response.substr(0, c.response.size() - c.held_back), 65536);
        // Continues from what the engine really took. For a refused response the engine is already
        // closed and this feed does nothing.
        t.feed(c.response.substr(fed), 65536);
        if (c.ready) {
            ASSERT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_READY);
            HTTP_Response *res = http_engine_getres(&t.eng);
            EXPECT_EQ(std::string(res->body.ptr, (size_t)res->body.len), "ok");
        } else {
            EXPECT_EQ(t.state(), HTTP_ENGINE_STATE_CLIENT_CLOSED);
            // A closed client engine must not hand out a partly received or ambiguous response.
            EXPECT_EQ(http_engine_getres(&t.eng), nullptr);
        }
    }
}

TEST(EngineState, Names)
{
    // 16704 is given as a plain number, so the name lookup is checked without relying on the enum
    // constant. The 7 below matches no state and must give "UNKNOWN".
    EXPECT_STREQ(http_engine_statestr((HTTP_EngineState)16704), "SERVER_PREP_STATUS");
    EXPECT_STREQ(http_engine_statestr((HTTP_EngineState)7), "UNKNOWN");
    // Pins the numeric values as well as the names. The values combine bits: receiving is 4 for a
    // server and 5 for a client, sending is 16 and 17. This is what allows feed and drain to test
    // one bit for both sides.
    const struct {
        HTTP_EngineState state;
        int value;
        const char *name;
    } states[] = {
        {HTTP_ENGINE_STATE_NONE, 0, "NONE"},
        {HTTP_ENGINE_STATE_CLIENT_PREP_URL, 8449, "CLIENT_PREP_URL"},
        {HTTP_ENGINE_STATE_CLIENT_PREP_HEADER, 769, "CLIENT_PREP_HEADER"},
        {HTTP_ENGINE_STATE_CLIENT_PREP_BODY_BUF, 1281, "CLIENT_PREP_BODY_BUF"},
        {HTTP_ENGINE_STATE_CLIENT_PREP_BODY_ACK, 2305, "CLIENT_PREP_BODY_ACK"},
        {HTTP_ENGINE_STATE_CLIENT_PREP_ERROR, 4353, "CLIENT_PREP_ERROR"},
        {HTTP_ENGINE_STATE_CLIENT_SEND_BUF, 17, "CLIENT_SEND_BUF"},
        {HTTP_ENGINE_STATE_CLIENT_SEND_ACK, 33, "CLIENT_SEND_ACK"},
        {HTTP_ENGINE_STATE_CLIENT_RECV_BUF, 5, "CLIENT_RECV_BUF"},
        {HTTP_ENGINE_STATE_CLIENT_RECV_ACK, 9, "CLIENT_RECV_ACK"},
        {HTTP_ENGINE_STATE_CLIENT_READY, 129, "CLIENT_READY"},
        {HTTP_ENGINE_STATE_CLIENT_CLOSED, 3, "CLIENT_CLOSED"},
        {HTTP_ENGINE_STATE_SERVER_RECV_BUF, 4, "SERVER_RECV_BUF"},
        {HTTP_ENGINE_STATE_SERVER_RECV_ACK, 8, "SERVER_RECV_ACK"},
        {HTTP_ENGINE_STATE_SERVER_PREP_STATUS, 16704, "SERVER_PREP_STATUS"},
        {HTTP_ENGINE_STATE_SERVER_PREP_HEADER, 832, "SERVER_PREP_HEADER"},
        {HTTP_ENGINE_STATE_SERVER_PREP_BODY_BUF, 1344, "SERVER_PREP_BODY_BUF"},
        {HTTP_ENGINE_STATE_SERVER_PREP_BODY_ACK, 2368, "SERVER_PREP_BODY_ACK"},
        {HTTP_ENGINE_STATE_SERVER_PREP_ERROR, 4416, "SERVER_PREP_ERROR"},
        {HTTP_ENGINE_STATE_SERVER_SEND_BUF, 16, "SERVER_SEND_BUF"},
        {HTTP_ENGINE_STATE_SERVER_SEND_ACK, 32, "SERVER_SEND_ACK"},
        {HTTP_ENGINE_STATE_SERVER_CLOSED, 2, "SERVER_CLOSED"},
    };
    for (const auto &s : states) {
        // Renumbering a state fails here, even if the names and the rest of the engine still agree
        // with each other.
        EXPECT_EQ((int)s.state, s.value) << s.name;
        EXPECT_STREQ(http_engine_statestr(s.state), s.name);
    }
}

}  // namespace
