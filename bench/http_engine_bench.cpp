// Exchanges per second through a server engine: receive a keep-alive
// browser-like request, answer 200 with a 1 KiB body, send it all, and
// return to waiting for the next request on the same connection.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include "src/engine.h"

static void *heap(HTTP_MemoryFuncTag tag, void *ptr, int len, void *)
{
    if (tag == HTTP_MEMFUNC_MALLOC) return malloc((size_t)len);
    free(ptr);
    return nullptr;
}

static const char REQUEST[] =
    "GET /index HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: sess_id=1234567890\r\n"
    "\r\n";

static void BM_ServerExchange1K(benchmark::State &state)
{
    char body[1024];
    memset(body, 'x', sizeof body);
    char sink[4096];
    HTTP_Engine eng;
    http_engine_init(&eng, 0, heap, nullptr);
    int64_t sent = 0;
    for (auto _ : state) {
        int cap;
        char *dst = http_engine_recvbuf(&eng, &cap);
        memcpy(dst, REQUEST, sizeof REQUEST - 1);
        http_engine_recvack(&eng, (int)sizeof REQUEST - 1);
        if (http_engine_state(&eng) != HTTP_ENGINE_STATE_SERVER_PREP_STATUS) {
            state.SkipWithError("request not parsed");
            break;
        }
        http_engine_status(&eng, 200);
        http_engine_header(&eng, HTTP_STR("Content-Type: text/html"));
        http_engine_body(&eng, HTTP_String{body, (int)sizeof body});
        http_engine_done(&eng);
        while (http_engine_state(&eng) & HTTP_ENGINE_STATEBIT_SEND_BUF) {
            int len;
            char *src = http_engine_sendbuf(&eng, &len);
            memcpy(sink, src, (size_t)len);  // stands in for send()
            benchmark::DoNotOptimize(sink);
            sent += len;
            http_engine_sendack(&eng, len);
        }
        if (http_engine_state(&eng) != HTTP_ENGINE_STATE_SERVER_RECV_BUF) {
            // The exchange limit closed the connection: start a new one, as
            // the server would for the next client.
            http_engine_free(&eng);
            http_engine_init(&eng, 0, heap, nullptr);
        }
    }
    http_engine_free(&eng);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(sent);
    state.counters["exchanges/s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerExchange1K);

BENCHMARK_MAIN();
