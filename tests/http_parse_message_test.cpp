// Requests, responses, header blocks and chunked bodies. Every parse runs
// on a heap copy of exactly the input bytes, so that AddressSanitizer
// catches any read past the length handed to the parser.
#include <gtest/gtest.h>

#include <string.h>
#include <memory>
#include <string>

#include "src/parse.h"

namespace {

// Negative and unlike -1, so it can't be mistaken for a parser result: 0 means incomplete, -1
// malformed, and a positive value is the length of the message. Tests swap it for the length of
// the buffer they built, so a row needn't count its own bytes.
constexpr int FULL = -100;  // "the whole input" in a table row

// Owns the bytes that a parse works on. Parsed strings point into this block, so a Buffer has to
// outlive the request or response read from it. The parser may also rewrite the block, as it does
// when joining chunks, so each parse gets a fresh Buffer.
struct Buffer {
    std::unique_ptr<char[]> bytes;
    int len;
    // An empty input gets a one-byte block while len stays 0, so the parser still receives a real
    // pointer. EveryPrefixIsIncomplete relies on this when its cut is 0.
    explicit Buffer(const std::string &s)
        : bytes(new char[s.size() ? s.size() : 1]), len((int)s.size())
    {
        // No NUL is copied after the text, so a parser that looked for a terminator instead of
        // minding len would run off the block.
        memcpy(bytes.get(), s.data(), s.size());
    }
    // Not const, because the parser joins chunked bodies inside the buffer it is given.
    char *data() { return bytes.get(); }
};

// Copies a parsed slice out for comparison. A null pointer must come with length 0, and both a
// null and an empty slice give "", so a test that cares about the difference has to look at ptr
// itself.
std::string str(HTTP_String s)
{
    return std::string(s.ptr ? s.ptr : "", (size_t)s.len);
}

const std::string GET_HEAD = "GET / HTTP/1.1\r\n\r\n";

// The columns after result are compared only when the parse returns a positive length. In rows
// expecting 0 or -1 they are fillers and state nothing about the parser.
struct RequestCase {
    const char *name;
    std::string input;
    // An explicit length is for inputs holding more than one message. "HEAD /a HTTP/1.1" is 16
    // bytes and its two CRLFs add 4, so that row expects 20 although a GET follows.
    int result;  // 0, -1, FULL or an explicit length
    HTTP_Method method;
    int minor;
    int num_headers;
    // An empty string asks only for a body of length 0, whatever its pointer; nullptr asks for the
    // null pointer as well.
    const char *body;  // nullptr: no body (null pointer, length 0)
};

// Runs each row through one parse and compares first the result, then the fields. The split
// between 0 and -1 matters most: 0 tells a caller to wait for more bytes, while -1 says that no
// further bytes can help.
TEST(ParseRequest, Table)
{
    // The garbage rows show that a head is judged only once its empty line has arrived: the same
    // bytes give 0 without it and -1 with it. For lengths the border is the largest int:
    // 2147483647 is accepted and waits for its body with 0, while 2147483648 is malformed at once.
    // In the DELETE row the head takes 41 bytes and the body 3, hence 44 with "def" left over.
    const RequestCase cases[] = {
        {"plain GET", "GET / HTTP/1.1\r\n\r\n", FULL, HTTP_METHOD_GET, 1, 0, nullptr},
        {"bare HTTP/1", "GET / HTTP/1\r\n\r\n", FULL, HTTP_METHOD_GET, 0, 0, nullptr},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", FULL, HTTP_METHOD_GET, 0, 0, nullptr},
        {"headers", "GET /x?y HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", FULL, HTTP_METHOD_GET, 1,
         2, nullptr},
        {"no final CRLF", "GET / HTTP/1.1\r\n", 0, HTTP_METHOD_GET, 0, 0, nullptr},
        {"header line open", "GET / HTTP/1.1\r\nHost: a", 0, HTTP_METHOD_GET, 0, 0, nullptr},
        {"bare LFs are no head", "GET / HTTP/1.1\n\n", 0, HTTP_METHOD_GET, 0, 0, nullptr},
        {"garbage then empty line", "\x01\x7f q\xc3\xa9 zz\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0,
         nullptr},
        {"garbage without empty line", "\x01\x7f q\xc3\xa9 zz\r\n", 0, HTTP_METHOD_GET, 0, 0,
         nullptr},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"unknown method", "FETCH / HTTP/1.1\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"two spaces after method", "GET  / HTTP/1.1\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"no space after target", "GET /\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"HTTP/2", "GET / HTTP/2\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"bare LF after version", "GET / HTTP/1.1\n\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"fragment in target", "GET /a#b HTTP/1.1\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"percent in path", "GET /a%20b HTTP/1.1\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"escapes and plus in query", "GET /a?b=%41+%c3%84rger HTTP/1.1\r\n\r\n", FULL,
         HTTP_METHOD_GET, 1, 0, nullptr},
        {"a '%' as typed in the query", "GET /a?b=%4&c=100% HTTP/1.1\r\n\r\n", FULL,
         HTTP_METHOD_GET, 1, 0, nullptr},
        {"raw non-ASCII in query", "GET /a?b=\xc3\x84 HTTP/1.1\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0,
         nullptr},
        {"rootless target", "GET x/index HTTP/1.1\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"non-ASCII target", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"absolute form", "GET http://h:8/p?q HTTP/1.1\r\n\r\n", FULL, HTTP_METHOD_GET, 1, 0,
         nullptr},
        {"authority form", "CONNECT 127.0.0.1:443 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", FULL,
         HTTP_METHOD_CONNECT, 1, 1, ""},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\nContent-Length: 0\r\n\r\n", FULL,
         HTTP_METHOD_OPTIONS, 1, 1, ""},
        {"asterisk form, no length", "OPTIONS * HTTP/1.1\r\n\r\n", FULL, HTTP_METHOD_OPTIONS, 1, 0,
         nullptr},
        {"HEAD then a pipelined GET", "HEAD /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 20,
         HTTP_METHOD_HEAD, 1, 0, nullptr},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0,
         nullptr},
        {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0,
         nullptr},
        {"empty header name", "GET / HTTP/1.1\r\n: a\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"bar in header name", "GET / HTTP/1.1\r\nA|B: c\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0,
         nullptr},
        {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"0xC3 in value", "GET / HTTP/1.1\r\nA: b\xc3\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"control byte in value", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0,
         nullptr},
        {"DEL in value", "GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0, nullptr},
        {"bare LF in value", "GET / HTTP/1.1\r\nA: b\nc\r\n\r\n", -1, HTTP_METHOD_GET, 0, 0,
         nullptr},
        {"GET with Content-Length", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", FULL,
         HTTP_METHOD_GET, 1, 1, "abc"},
        {"DELETE with Content-Length", "DELETE /r HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", 44,
         HTTP_METHOD_DELETE, 1, 1, "abc"},
        {"length, short body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", 0,
         HTTP_METHOD_POST, 0, 0, nullptr},
        {"length, exact body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", FULL,
         HTTP_METHOD_POST, 1, 1, "hello"},
        {"length, extra bytes", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET", 43,
         HTTP_METHOD_POST, 1, 1, "hello"},
        {"length 0", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", FULL, HTTP_METHOD_POST, 1, 1,
         ""},
        {"length leading blanks", "POST / HTTP/1.1\r\nContent-Length: \t 2\r\n\r\nhi", FULL,
         HTTP_METHOD_POST, 1, 1, "hi"},
        {"length trailing blanks", "POST / HTTP/1.1\r\nContent-Length: 2 \t\r\n\r\nhi", FULL,
         HTTP_METHOD_POST, 1, 1, "hi"},
        {"length 2^31", "POST / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", -1,
         HTTP_METHOD_POST, 0, 0, nullptr},
        {"length 2^31-1, short", "POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\nabc", 0,
         HTTP_METHOD_POST, 0, 0, nullptr},
        {"length 2^64", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", -1,
         HTTP_METHOD_POST, 0, 0, nullptr},
        {"length 2^64-1", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", -1,
         HTTP_METHOD_POST, 0, 0, nullptr},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: x1\r\n\r\n", -1,
         HTTP_METHOD_POST, 0, 0, nullptr},
        {"length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", -1, HTTP_METHOD_POST, 0, 0,
         nullptr},
        {"length name in lower case", "POST / HTTP/1.1\r\ncontent-length: 1\r\n\r\nx", FULL,
         HTTP_METHOD_POST, 1, 1, "x"},
        {"both length and chunked",
         "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", -1,
         HTTP_METHOD_POST, 0, 0, nullptr},
        {"Chunked capitalised", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
         -1, HTTP_METHOD_POST, 0, 0, nullptr},
        {"gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         -1, HTTP_METHOD_POST, 0, 0, nullptr},
        {"gzip alone", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", -1,
         HTTP_METHOD_POST, 0, 0, nullptr},
        {"chunked, trailing comma",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked,\r\n\r\n0\r\n\r\n", -1, HTTP_METHOD_POST, 0,
         0, nullptr},
        {"nine codings",
         "POST / HTTP/1.1\r\nTransfer-Encoding: "
         "gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,chunked\r\n\r\n0\r\n\r\n",
         -1, HTTP_METHOD_POST, 0, 0, nullptr},
        {"chunked padded", "POST / HTTP/1.1\r\nTransfer-Encoding:  chunked \t\r\n\r\n0\r\n\r\n",
         FULL, HTTP_METHOD_POST, 1, 1, ""},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf(c.input);
        HTTP_Request req;
        int r = http_parse_request(buf.data(), buf.len, &req);
        // FULL can be resolved only here, once the buffer and its length exist.
        int want = c.result == FULL ? buf.len : c.result;
        // A mismatch ends the whole table, since the checks below would otherwise read fields on
        // the strength of a wrong result.
        ASSERT_EQ(r, want);
        // The request starts out uninitialised and is not read after a result of 0 or -1, so the
        // rows promise nothing about its fields then.
        if (r <= 0) continue;
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.minor, c.minor);
        EXPECT_EQ(req.num_headers, c.num_headers);
        // The raw slice starts at the first byte handed in and spans exactly the returned length,
        // so bytes of a following message stay outside it.
        EXPECT_EQ(req.raw.ptr, buf.data());
        EXPECT_EQ(req.raw.len, r);
        // Separates a request that announced no body from one that announced an empty one: a plain
        // GET must give a null pointer, which str() alone would hide.
        if (!c.body) {
            EXPECT_EQ(req.body.ptr, nullptr);
            EXPECT_EQ(req.body.len, 0);
        } else {
            EXPECT_EQ(str(req.body), c.body);
        }
    }
}

// Every way of stating a length that two readers could take for two
// different lengths is malformed, and so is a second Transfer-Encoding
// (the two would combine to a list other than a lone chunked). Each row's
// plain form, with the same body, is complete: only the ambiguity fails.
TEST(ParseMessage, AmbiguousFramingIsMalformed)
{
    // One five-byte chunk and the closing zero chunk, so the plain chunked form is a complete
    // message.
    const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
    const struct {
        const char *name;
        const char *fields;
        const char *plain;
        // Matches the length in the plain field. It is also what a lenient reader would settle
        // for: "0, 5" and "0x5" read up to the first odd character give 0, so their body is empty,
        // and "2 3" with the blank dropped gives 23, so 23 bytes follow. Such a reader would
        // report a complete message instead of -1.
        std::string body;
    } cases[] = {
        {"trailing letters", "Content-Length: 5abc\r\n", "Content-Length: 5\r\n", "hello"},
        {"list", "Content-Length: 0, 5\r\n", "Content-Length: 0\r\n", ""},
        {"list of equal values", "Content-Length: 5, 5\r\n", "Content-Length: 5\r\n", "hello"},
        {"inner blank", "Content-Length: 2 3\r\n", "Content-Length: 23\r\n", std::string(23, 'x')},
        {"sign", "Content-Length: +5\r\n", "Content-Length: 5\r\n", "hello"},
        {"hex", "Content-Length: 0x5\r\n", "Content-Length: 0\r\n", ""},
        {"two fields, different", "Content-Length: 5\r\nContent-Length: 0\r\n",
         "Content-Length: 5\r\n", "hello"},
        {"two fields, equal", "Content-Length: 5\r\nContent-Length: 5\r\n", "Content-Length: 5\r\n",
         "hello"},
        {"two fields, case differs", "Content-Length: 5\r\ncontent-length: 5\r\n",
         "Content-Length: 5\r\n", "hello"},
        {"two fields apart", "Content-Length: 5\r\nA: b\r\nContent-Length: 5\r\n",
         "Content-Length: 5\r\nA: b\r\n", "hello"},
        {"two chunked fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         "Transfer-Encoding: chunked\r\n", chunked},
        {"chunked and an empty coding", "Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n",
         "Transfer-Encoding: chunked\r\n", chunked},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The plain form goes first and must parse to its end, which shows that the rest of the
        // message is sound and that a later -1 comes from the fields.
        for (bool ambiguous : {false, true}) {
            std::string fields = ambiguous ? c.fields : c.plain;
            Buffer req_buf("POST / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n" + c.body);
            HTTP_Request req;
            // Only the return value is checked, so a failure here need not stop the remaining
            // rows.
            EXPECT_EQ(http_parse_request(req_buf.data(), req_buf.len, &req),
                      ambiguous ? -1 : req_buf.len);
            // The same fields and body go behind a status line, as requests and responses must
            // agree on how a message is framed.
            Buffer res_buf("HTTP/1.1 200 OK\r\n" + fields + "\r\n" + c.body);
            HTTP_Response res;
            EXPECT_EQ(http_parse_response(res_buf.data(), res_buf.len, &res),
                      ambiguous ? -1 : res_buf.len);
        }
    }
}

// Checks what each slice covers: where blanks are trimmed, what an empty value looks like, and
// that the body is a view of the input and not a copy.
TEST(ParseRequest, FieldsPointIntoTheBuffer)
{
    Buffer buf(std::string("POST /form?a=1 HTTP/1.1\r\nHost:  example.org \t\r\nX-Empty:\r\n"
                           "Content-Length: 4\r\n\r\nbody"));
    HTTP_Request req;
    ASSERT_EQ(http_parse_request(buf.data(), buf.len, &req), buf.len);
    EXPECT_EQ(str(req.url.path), "/form");
    // The query keeps its leading '?', so code that splits it into parameters has to step over
    // that character.
    EXPECT_EQ(str(req.url.query), "?a=1");
    // Must hold before the entries are indexed, since slots beyond num_headers have no stated
    // content.
    ASSERT_EQ(req.num_headers, 3);
    EXPECT_EQ(str(req.headers[0].name), "Host");
    // Both spaces before the value and the space and tab after it are cut off.
    EXPECT_EQ(str(req.headers[0].value), "example.org");
    EXPECT_EQ(str(req.headers[1].name), "X-Empty");
    // Only the length is checked; where the pointer of an empty value leads is left open.
    EXPECT_EQ(req.headers[1].value.len, 0);
    // Comparing addresses proves that the body is the last four bytes of the buffer itself.
    EXPECT_EQ(req.body.ptr, buf.data() + buf.len - 4);
}

// Every method, with and without a length: POST, PUT, PATCH and CONNECT
// must announce one; the others without one have an empty body.
TEST(ParseRequest, BodyRulePerMethod)
{
    const struct {
        const char *word;
        HTTP_Method method;
        // True where a request without a length is refused. It does not say that the other methods
        // can't carry a body: the second parse below gives each of them one.
        bool needs_length;
    } methods[] = {
        {"GET", HTTP_METHOD_GET, false},         {"HEAD", HTTP_METHOD_HEAD, false},
        {"POST", HTTP_METHOD_POST, true},        {"PUT", HTTP_METHOD_PUT, true},
        {"DELETE", HTTP_METHOD_DELETE, false},   {"CONNECT", HTTP_METHOD_CONNECT, true},
        {"OPTIONS", HTTP_METHOD_OPTIONS, false}, {"TRACE", HTTP_METHOD_TRACE, false},
        {"PATCH", HTTP_METHOD_PATCH, true},
    };
    for (const auto &m : methods) {
        SCOPED_TRACE(m.word);
        // Shared by both parses of a method, so the second one has to overwrite what the first
        // left behind, such as the null body.
        HTTP_Request req;
        Buffer bare(std::string(m.word) + " /p HTTP/1.1\r\nHost: h\r\n\r\n");
        int r = http_parse_request(bare.data(), bare.len, &req);
        // The result for a missing length is -1 and not 0; with 0 a caller would go on waiting for
        // a body that was never announced.
        EXPECT_EQ(r, m.needs_length ? -1 : bare.len);
        if (r > 0) {
            EXPECT_EQ(req.method, m.method);
            EXPECT_EQ(req.body.ptr, nullptr);
        }
        Buffer sized(std::string(m.word) + " /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
        // With a length present the body is taken for each method in the table, GET, HEAD and
        // TRACE included. If it were ignored, "ok" would be left in the buffer as the start of the
        // next request.
        ASSERT_EQ(http_parse_request(sized.data(), sized.len, &req), sized.len);
        EXPECT_EQ(req.method, m.method);
        EXPECT_EQ(str(req.body), "ok");
    }
}

// With two requests in the buffer, the result must be the length of the first: 39 bytes of head
// and 3 of body make 42 out of 61. The remaining 19 bytes are for the next parse.
TEST(ParseRequest, OnlyTheFirstPipelinedRequestIsCounted)
{
    std::string first = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
    std::string second = "GET /b HTTP/1.1\r\n\r\n";
    Buffer buf(first + second);
    HTTP_Request req;
    ASSERT_EQ(http_parse_request(buf.data(), buf.len, &req), (int)first.size());
    EXPECT_EQ(str(req.url.path), "/a");
    EXPECT_EQ(str(req.raw), first);
    EXPECT_EQ(str(req.body), "xyz");
}

// A field beyond the 32nd is validated and dropped, unless it is one that
// frames the message (or, in a request, names its host): unseen, it would
// let the forum and a proxy in front of it read different messages.
TEST(ParseRequest, FieldsBeyondThirtyTwo)
{
    const struct {
        const char *name;
        const char *field;
        // Counts from 1 and holds for the request; the response has one more field in front.
        int position;  // 33: right after the 32 kept; 40: after dropped ones
        int request;   // FULL or -1
        int response;
    } cases[] = {
        {"other field", "X-Late: 1\r\n", 33, FULL, FULL},
        {"cookie", "Cookie: sess_id=1\r\n", 40, FULL, FULL},
        {"Content-Length", "Content-Length: 0\r\n", 33, -1, -1},
        {"content-length in lower case", "content-length: 0\r\n", 40, -1, -1},
        {"Transfer-Encoding", "Transfer-Encoding: chunked\r\n", 33, -1, -1},
        {"Host", "Host: h\r\n", 33, -1, FULL},
        {"HOST far out", "HOST: h\r\n", 40, -1, FULL},
        {"malformed field", "Bad Field: x\r\n", 33, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string fields;
        // Writes position - 1 fillers so that the tested field lands on its position. For 33 these
        // are X-H1 to X-H32, which fill the kept slots exactly; for 40 there are 39, of which the
        // last seven are dropped.
        for (int i = 1; i < c.position; i++) fields += "X-H" + std::to_string(i) + ": v\r\n";
        fields += c.field;
        Buffer req_buf("GET / HTTP/1.1\r\n" + fields + "\r\n");
        HTTP_Request req;
        int r = http_parse_request(req_buf.data(), req_buf.len, &req);
        EXPECT_EQ(r, c.request == FULL ? req_buf.len : -1);
        if (r > 0) {
            // The count stops at 32 and does not report how many fields were sent.
            EXPECT_EQ(req.num_headers, 32);
            // The first 32 fields are the ones kept, so the last slot holds X-H32 and later fields
            // push nothing out.
            EXPECT_EQ(str(req.headers[31].name), "X-H32");
        }
        // The response is framed by the first of the kept fields.
        Buffer res_buf("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + fields + "\r\n");
        HTTP_Response res;
        // The leading Content-Length moves each field one place back, so X-H32 is already dropped
        // here and a row's 33 becomes the 34th field. Host is harmless in a response, so those
        // rows now succeed.
        r = http_parse_response(res_buf.data(), res_buf.len, &res);
        EXPECT_EQ(r, c.response == FULL ? res_buf.len : -1);
        if (r > 0) {
            EXPECT_EQ(res.num_headers, 32);
        }
    }
}

TEST(FindHeader, IgnoresCaseAndReturnsTheFirst)
{
    Buffer buf(std::string("GET / HTTP/1.1\r\nHost: a\r\nAccept: 1\r\naccept: 2\r\n\r\n"));
    HTTP_Request req;
    ASSERT_GT(http_parse_request(buf.data(), buf.len, &req), 0);
    // Both "Accept" at index 1 and "accept" at index 2 match; the lower index wins.
    EXPECT_EQ(http_find_header(req.headers, req.num_headers, HTTP_STR("ACCEPT")), 1);
    EXPECT_EQ(http_find_header(req.headers, req.num_headers, HTTP_STR("HOST")), 0);
    // A name has to match over its whole length, so a prefix of "Host" is not found.
    EXPECT_EQ(http_find_header(req.headers, req.num_headers, HTTP_STR("Hos")), -1);
    // With a count of 0 the result is -1 even though the array still holds a Host entry.
    EXPECT_EQ(http_find_header(req.headers, 0, HTTP_STR("Host")), -1);
}

// Ends with the empty line, so whatever a test appends starts with the first chunk's size line,
// and this string's size is the offset at which the body begins.
const std::string CHUNKED_HEAD = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// The data is moved over the size lines between the chunks. "hello" moves 3 bytes to the left,
// past "5\r\n", and "world!" moves 8, past both size lines and the CRLF between them, which leaves
// 11 bytes in a row right after the head.
TEST(ParseChunked, JoinsChunksInPlace)
{
    std::string msg = CHUNKED_HEAD + "5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n";
    Buffer buf(msg);
    HTTP_Request req;
    ASSERT_EQ(http_parse_request(buf.data(), buf.len, &req), buf.len);
    EXPECT_EQ(req.body.ptr, buf.data() + CHUNKED_HEAD.size());
    EXPECT_EQ(str(req.body), "helloworld!");
    // raw still spans the message as it was sent, size lines included, though its body part has
    // been overwritten by the join. It is good for counting consumed bytes, not for reading the
    // original text again.
    EXPECT_EQ(req.raw.len, buf.len);
}

// Every cut of a valid chunked message is incomplete, never malformed.
TEST(ParseChunked, EveryPrefixIsIncomplete)
{
    // The sizes use both cases of hex digits: A is 10 and 1f is 31.
    std::string msg =
        CHUNKED_HEAD + "A\r\n0123456789\r\n1f\r\n" + std::string(31, 'z') + "\r\n0\r\n\r\n";
    for (size_t cut = 0; cut < msg.size(); cut++) {
        SCOPED_TRACE(cut);
        // A fresh copy for each cut keeps one parse from seeing bytes that another may have moved.
        Buffer buf(msg.substr(0, cut));
        HTTP_Request req;
        ASSERT_EQ(http_parse_request(buf.data(), buf.len, &req), 0);
    }
    // Without this parse the loop would also pass for a message that could never be completed.
    Buffer whole(msg);
    HTTP_Request req;
    ASSERT_EQ(http_parse_request(whole.data(), whole.len, &req), whole.len);
    EXPECT_EQ(str(req.body), "0123456789" + std::string(31, 'z'));
}

// Each row follows a valid chunked head, so the result depends on the chunk lines alone.
TEST(ParseChunked, MalformedChunkLines)
{
    const struct {
        const char *name;
        const char *chunks;
        // A wrong byte gives -1 without waiting for the rest, as "g\r\n" shows, while a correct
        // but unfinished text gives 0. The limit is on the value and not on the number of digits:
        // 7fffffff is the largest int and waits for data, 80000000 is refused, and a long run of
        // zeros before a 5 is still 5.
        int result;
    } cases[] = {
        {"extension", "5;x=1\r\nhello\r\n0\r\n\r\n", -1},
        {"trailer field", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", -1},
        {"size 2^31", "80000000\r\n", -1},
        {"size 2^31-1, short", "7fffffff\r\nabc", 0},
        {"leading zeros", "0000000000005\r\nhello\r\n0\r\n\r\n", FULL},
        {"not hex", "g\r\n", -1},
        {"bare LF after size", "5\nhello\r\n0\r\n\r\n", -1},
        {"CR then junk after size", "5\rxhello\r\n0\r\n\r\n", -1},
        {"data overruns its size", "5\r\nhelloXX\r\n0\r\n\r\n", -1},
        {"space before size", " 5\r\nhello\r\n0\r\n\r\n", -1},
        {"zero chunk without final CRLF", "0\r\n", 0},
        {"zero chunk then junk", "0\r\nxx", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf(CHUNKED_HEAD + c.chunks);
        HTTP_Request req;
        EXPECT_EQ(http_parse_request(buf.data(), buf.len, &req),
                  c.result == FULL ? buf.len : c.result);
    }
}

// 300 chunks: the list outgrows its 128 stack entries and then 256 heap
// entries. The leak checker verifies that the heap lists are released.
TEST(ParseChunked, ThreeHundredChunks)
{
    std::string msg = CHUNKED_HEAD, expect;
    for (int i = 0; i < 300; i++) {
        // Sizes run from 1 to 23 and start over, so size lines have one hex digit up to f and two
        // from 10 to 17.
        int n = 1 + i % 23;
        // Letters repeat after 26 chunks and sizes after 23, so no two of the 300 chunks share
        // both, and a lost or swapped chunk changes the joined text.
        std::string data(n, (char)('a' + i % 26));
        char size[16];
        snprintf(size, sizeof size, "%x\r\n", n);
        msg += size + data + "\r\n";
        expect += data;
    }
    msg += "0\r\n\r\n";
    Buffer buf(msg);
    HTTP_Request req;
    ASSERT_EQ(http_parse_request(buf.data(), buf.len, &req), buf.len);
    EXPECT_EQ(str(req.body), expect);

    // The same message cut short, and broken at its end, releases its list too.
    Buffer cut(msg.substr(0, msg.size() - 3));
    // Built from msg and not from buf, whose bytes the first parse has rearranged. Dropping 3
    // bytes leaves "0\r" at the end, so parsing stops only after the 300 data chunks have been
    // listed.
    EXPECT_EQ(http_parse_request(cut.data(), cut.len, &req), 0);
    Buffer broken(msg.substr(0, msg.size() - 2) + "x\n");
    // The text now ends in "0\r\nx\n": the zero chunk's own line is intact, and the x stands where
    // the final CRLF must begin.
    EXPECT_EQ(http_parse_request(broken.data(), broken.len, &req), -1);
}

struct ResponseCase {
    const char *name;
    std::string input;
    // Read like the request table's result: 0, -1, FULL or an explicit length.
    int result;
    int minor;
    int status;
    // Like body, a null pointer in rows that expect 0 or -1. It must not reach the string
    // comparison, which needs a real C string.
    const char *reason;
    const char *body;
};

// Besides the status line this pins the body rule for responses: a length or chunked coding must
// be stated, and even a 204 without one is malformed.
TEST(ParseResponse, Table)
{
    // A code is exactly three digits with no check on its range, so 000 and 999 both pass. The
    // space after it is required even if the reason is empty, which is why "HTTP/1 500 " parses
    // and "HTTP/1.1 200" does not. In the 404 row the head takes 45 bytes and the body 3, hence
    // 48.
    const ResponseCase cases[] = {
        {"200 OK", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", FULL, 1, 200, "OK", ""},
        {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nabcdef", 48, 0, 404,
         "Not Found", "abc"},
        {"bare HTTP/1", "HTTP/1 500 \r\nContent-Length: 0\r\n\r\n", FULL, 0, 500, "", ""},
        {"tabs in reason", "HTTP/1.1 999 Odd\t phrase\r\nContent-Length: 0\r\n\r\n", FULL, 1, 999,
         "Odd\t phrase", ""},
        {"status 000", "HTTP/1.1 000 x\r\nContent-Length: 0\r\n\r\n", FULL, 1, 0, "x", ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         FULL, 1, 200, "OK", "abc"},
        {"204 without length", "HTTP/1.1 204 No Content\r\n\r\n", -1, 0, 0, nullptr, nullptr},
        {"two spaces before code", "HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n", -1, 0, 0,
         nullptr, nullptr},
        {"no space after code", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", -1, 0, 0, nullptr,
         nullptr},
        {"four-digit code", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", -1, 0, 0, nullptr,
         nullptr},
        {"letter in code", "HTTP/1.1 20x OK\r\nContent-Length: 0\r\n\r\n", -1, 0, 0, nullptr,
         nullptr},
        {"0xC3 in reason", "HTTP/1.1 200 O\xc3K\r\nContent-Length: 0\r\n\r\n", -1, 0, 0, nullptr,
         nullptr},
        {"HTTP/2", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", -1, 0, 0, nullptr, nullptr},
        {"lower-case version", "http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", -1, 0, 0, nullptr,
         nullptr},
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, 0, 0, nullptr,
         nullptr},
        {"no head yet", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", 0, 0, 0, nullptr, nullptr},
    };
    for (const ResponseCase &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf(c.input);
        HTTP_Response res;
        int marker;
        // Set before the parse, because context belongs to the caller and the parser must leave it
        // alone. Only the address of marker is used, so it needs no value.
        res.context = &marker;
        int r = http_parse_response(buf.data(), buf.len, &res);
        ASSERT_EQ(r, c.result == FULL ? buf.len : c.result);
        // Stands before the early continue so that it also covers incomplete and malformed
        // responses.
        EXPECT_EQ(res.context, &marker);
        // Keeps rows with null reason and body away from the comparisons below.
        if (r <= 0) continue;
        EXPECT_EQ(res.minor, c.minor);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(str(res.reason), c.reason);
        EXPECT_EQ(str(res.body), c.body);
    }
}

}  // namespace
