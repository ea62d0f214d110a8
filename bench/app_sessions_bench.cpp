// What the session table costs at its size of 1024: the lookup that every
// request makes (a live cookie, whose secret is hashed and compared, and a
// request without one), and the log-in that has to end the least recently
// used session to make room.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <sodium.h>

#include "forum/sessions.h"

static SessionSet sessions;
static SessionCookie live[SESSION_LIMIT];

static void fill_table()
{
    if (sodium_init() < 0) abort();
    session_set_init(&sessions);
    for (int i = 0; i < SESSION_LIMIT; i++) session_set_add(&sessions, i, &live[i]);
}

/* A live session picked by a cheap generator, so that hits land all over
** the table (half a scan on average). */
static void BM_SessionFindLive(benchmark::State &state)
{
    fill_table();
    uint32_t x = 12345;
    for (auto _ : state) {
        x = x * 1664525u + 1013904223u;
        const SessionCookie &c = live[x % SESSION_LIMIT];
        int sess_id;
        benchmark::DoNotOptimize(session_set_find(&sessions, HTTP_String{c.text, c.len}, &sess_id));
    }
    state.counters["lookups/s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionFindLive);

/* A request without a cookie. */
static void BM_SessionFindMissing(benchmark::State &state)
{
    fill_table();
    int sess_id;
    for (auto _ : state)
        benchmark::DoNotOptimize(session_set_find(&sessions, HTTP_String{nullptr, 0}, &sess_id));
    state.counters["lookups/s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionFindMissing);

/* A log-in into the full table: a fresh id, one scan for the slot, and
** the least recently used session ended. */
static void BM_SessionAddFull(benchmark::State &state)
{
    fill_table();
    int user = SESSION_LIMIT;
    SessionCookie cookie;
    for (auto _ : state) benchmark::DoNotOptimize(session_set_add(&sessions, user++, &cookie));
    state.counters["adds/s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionAddFull);

BENCHMARK_MAIN();
