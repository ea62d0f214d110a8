// Parser throughput on a realistic browser request and on a 64 KiB chunked
// body, each beside a memchr scan of the same bytes: the floor that any
// parser touching every byte pays.
#include <benchmark/benchmark.h>

#include <string.h>
#include <string>
#include <vector>

#include "src/parse.h"

// Times http_parse_request against a plain memchr pass over identical bytes, so each parser figure
// has a floor to be read against. Both inputs are built in memory before the timed loop, and a
// parse counts as good only if it returns the full length of the buffer. The parser benchmarks
// need a writable buffer, since chunked decoding changes it. Neither input contains a zero byte,
// so each memchr for 0 runs to the end.
static const char BROWSER_REQUEST[] =
    "GET /thread?id=12&page=2 HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: "
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://127.0.0.1:8080/index\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: sess_id=1234567890\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "\r\n";

static void BM_ParseBrowserRequest(benchmark::State &state)
{
    std::string buf = BROWSER_REQUEST;
    HTTP_Request req;
    for (auto _ : state) {
        int r = http_parse_request(buf.data(), (int)buf.size(), &req);
        if (r != (int)buf.size()) state.SkipWithError("parse failed");
        // Makes the compiler treat req as used, so the parser's writes to it are not dropped as
        // dead stores.
        benchmark::DoNotOptimize(req);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
    state.SetLabel(std::to_string(buf.size()) + " bytes, " + std::to_string(req.num_headers) +
                   " headers");
}
BENCHMARK(BM_ParseBrowserRequest);

static void BM_MemchrBrowserRequest(benchmark::State &state)
{
    std::string buf = BROWSER_REQUEST;
    for (auto _ : state) {
        const void *p = memchr(buf.data(), 0, buf.size());
        benchmark::DoNotOptimize(p);
        // The buffer never changes, so without this barrier the compiler could do the scan once
        // and reuse its result in every iteration.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_MemchrBrowserRequest);

// A POST with a 64 KiB body sent in chunks of state.range(0) bytes.
static std::string chunked_message(int chunk)
{
    std::string msg =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nTransfer-Encoding: chunked\r\n\r\n";
    int total = 64 * 1024;
    char line[32];
    // With chunk 4096 this writes 16 chunks, each headed "1000"; with 512 it writes 128, each
    // headed "200". chunk must be positive, or sent never advances.
    for (int sent = 0; sent < total; sent += chunk) {
        int n = total - sent < chunk ? total - sent : chunk;
        snprintf(line, sizeof line, "%x\r\n", n);
        msg += line;
        for (int i = 0; i < n; i++) msg += (char)('a' + (sent + i) % 26);
        msg += "\r\n";
    }
    // The zero-sized chunk ends the body, and the empty line after it closes a trailer section
    // with no fields.
    return msg + "0\r\n\r\n";
}

// Decoding joins the chunks in place, so the encoded bytes are restored
// outside the timed region before every parse.
static void BM_ParseChunked64K(benchmark::State &state)
{
    std::string original = chunked_message((int)state.range(0));
    std::vector<char> buf(original.begin(), original.end());
    HTTP_Request req;
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(buf.data(), original.data(), original.size());
        state.ResumeTiming();
        int r = http_parse_request(buf.data(), (int)buf.size(), &req);
        // r counts encoded bytes, size lines included, while body.len counts the decoded ones, so
        // both are needed to show that the whole message was consumed and joined correctly.
        if (r != (int)buf.size() || req.body.len != 64 * 1024) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(req);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_ParseChunked64K)->Arg(4096)->Arg(512);

static void BM_MemchrChunked64K(benchmark::State &state)
{
    std::string buf = chunked_message((int)state.range(0));
    for (auto _ : state) {
        const void *p = memchr(buf.data(), 0, buf.size());
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_MemchrChunked64K)->Arg(4096)->Arg(512);

BENCHMARK_MAIN();
