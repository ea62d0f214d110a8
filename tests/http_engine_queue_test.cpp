// Byte queue: windows, growth and compaction, reads that outlive a
// reallocation, formatted appends, offsets, the sticky error state and the
// contract checks.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "http_engine_alloc.h"
#include "src/engine.h"

namespace {

struct Queue {
    TrackingAlloc alloc;
    HTTP_ByteQueue q;
    explicit Queue(unsigned limit = 1048576)
    {
        byte_queue_init(&q, limit, TrackingAlloc::func, &alloc);
    }
    ~Queue() { byte_queue_free(&q); }

    void put(const std::string &s) { byte_queue_write(&q, s.data(), (int)s.size()); }

    std::string contents()
    {
        int len;
        char *p = byte_queue_read_buf(&q, &len);
        std::string s(p ? p : "", (size_t)len);
        byte_queue_read_ack(&q, 0);
        return s;
    }

    void consume(int n)
    {
        int len;
        byte_queue_read_buf(&q, &len);
        byte_queue_read_ack(&q, n);
    }
};

TEST(ByteQueue, FreshQueueHasNoBlock)
{
    Queue t;
    int len = -1, cap = -1;
    EXPECT_EQ(byte_queue_read_buf(&t.q, &len), nullptr);
    EXPECT_EQ(len, 0);
    byte_queue_read_ack(&t.q, 0);
    EXPECT_EQ(byte_queue_write_buf(&t.q, &cap), nullptr);
    EXPECT_EQ(cap, 0);
    EXPECT_EQ(t.q.flags & BYTE_QUEUE_WRITE, 0);
    EXPECT_TRUE(byte_queue_empty(&t.q));
    EXPECT_EQ(t.alloc.allocations, 0);

    EXPECT_EQ(byte_queue_write_setmincap(&t.q, 512), 1);
    EXPECT_EQ(t.q.size, 512u);
    char *w = byte_queue_write_buf(&t.q, &cap);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(cap, 512);
    memcpy(w, "abc", 3);
    byte_queue_write_ack(&t.q, 3);
    EXPECT_EQ(t.contents(), "abc");
    EXPECT_EQ(byte_queue_offset(&t.q), 3u);
}

TEST(ByteQueue, LimitIsExactAndErrorIsSticky)
{
    Queue t(1048576);
    std::string mib(1048576, 'x');
    t.put(mib);
    ASSERT_FALSE(byte_queue_error(&t.q));
    EXPECT_EQ(byte_queue_offset(&t.q), 1048576u);
    EXPECT_EQ(t.q.size, 1048576u);

    t.put("y");
    EXPECT_TRUE(byte_queue_error(&t.q));
    EXPECT_EQ(byte_queue_offset(&t.q), 0u);
    int len = -1, cap = -1;
    EXPECT_EQ(byte_queue_read_buf(&t.q, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(byte_queue_write_buf(&t.q, &cap), nullptr);
    EXPECT_EQ(cap, 0);
    EXPECT_EQ(byte_queue_write_setmincap(&t.q, 1), 0);

    // Everything is now a no-op, even calls that would break a contract on
    // a healthy queue.
    byte_queue_write_fmt(&t.q, "%d", 42);
    char ten[] = "0123456789";
    byte_queue_patch(&t.q, 5000000, ten, 10);
    byte_queue_remove_from_offset(&t.q, 0);
    byte_queue_read_ack(&t.q, 0);
    EXPECT_TRUE(byte_queue_error(&t.q));
    EXPECT_EQ(t.q.used, 1048576u);
}

TEST(ByteQueue, GrowthDoublesUpToTheLimit)
{
    Queue t(3000);
    t.put(std::string(100, 'a'));
    EXPECT_EQ(t.q.size, 100u);
    t.put(std::string(10, 'b'));
    EXPECT_EQ(t.q.size, 200u);
    t.put(std::string(500, 'c'));
    EXPECT_EQ(t.q.size, 610u);
    t.put(std::string(1000, 'd'));
    EXPECT_EQ(t.q.size, 1610u);
    t.put(std::string(1390, 'e'));
    EXPECT_EQ(t.q.size, 3000u);
    EXPECT_FALSE(byte_queue_error(&t.q));
    EXPECT_EQ(t.alloc.blocks.size(), 1u);  // each old block was released
    std::string want = std::string(100, 'a') + std::string(10, 'b') + std::string(500, 'c') +
                       std::string(1000, 'd') + std::string(1390, 'e');
    EXPECT_EQ(t.contents(), want);
}

TEST(ByteQueue, AllocationFailureBreaksTheQueue)
{
    Queue t;
    t.alloc.refuse = true;
    t.put("abc");
    EXPECT_TRUE(byte_queue_error(&t.q));
    EXPECT_EQ(byte_queue_offset(&t.q), 0u);
}

// A read opened on a block stays valid while a write forces the data into a
// new block: the old block is released by the read's acknowledgement.
TEST(ByteQueue, ReadSurvivesReallocation)
{
    Queue t;
    t.put("hello");
    int len;
    char *r = byte_queue_read_buf(&t.q, &len);
    ASSERT_EQ(len, 5);
    char *old_block = t.q.data;

    std::string big(4096, 'z');
    t.put(big);
    ASSERT_NE(t.q.data, old_block);
    EXPECT_TRUE(t.alloc.live(old_block));
    EXPECT_EQ(std::string(r, 5), "hello");  // ASan would flag a freed block

    // A second growth while the same read is open: the intermediate block
    // is not the read's, so it goes at once; the read's block stays.
    char *middle = t.q.data;
    t.put(std::string(20000, 'w'));
    EXPECT_FALSE(t.alloc.live(middle));
    EXPECT_TRUE(t.alloc.live(old_block));
    EXPECT_EQ(std::string(r, 5), "hello");

    byte_queue_read_ack(&t.q, 5);
    EXPECT_FALSE(t.alloc.live(old_block));
    EXPECT_EQ(t.alloc.blocks.size(), 1u);
    EXPECT_EQ(t.contents(), big + std::string(20000, 'w'));
    EXPECT_EQ(byte_queue_offset(&t.q), 5u + 4096u + 20000u);
}

TEST(ByteQueue, FreeReleasesAnOutstandingReadTarget)
{
    TrackingAlloc alloc;
    {
        HTTP_ByteQueue q;
        byte_queue_init(&q, 1 << 20, TrackingAlloc::func, &alloc);
        byte_queue_write(&q, "abc", 3);
        int len;
        byte_queue_read_buf(&q, &len);
        byte_queue_write(&q, std::string(1000, 'x').c_str(), 1000);
        EXPECT_EQ(alloc.blocks.size(), 2u);
        byte_queue_free(&q);
        EXPECT_EQ(q.data, nullptr);
    }
    EXPECT_TRUE(alloc.blocks.empty());
}

TEST(ByteQueue, CompactsInsteadOfAllocatingWhenNoReadIsOpen)
{
    Queue t;
    t.put("0123456789abcdef");  // block of exactly 16, full to its end
    t.consume(10);
    EXPECT_EQ(t.q.head, 10u);
    char *block = t.q.data;
    int allocations = t.alloc.allocations;

    EXPECT_EQ(byte_queue_write_setmincap(&t.q, 8), 1);
    EXPECT_EQ(t.q.data, block);
    EXPECT_EQ(t.q.head, 0u);
    EXPECT_EQ(t.alloc.allocations, allocations);
    EXPECT_EQ(t.contents(), "abcdef");
    EXPECT_EQ(byte_queue_write_setmincap(&t.q, 8), 0);  // room is there now

    // The same situation with a read open on the block: the bytes must not
    // move under the reader, so a new block is taken instead.
    t.put("ghijklmnop");
    t.consume(10);
    int len;
    char *r = byte_queue_read_buf(&t.q, &len);
    ASSERT_EQ(std::string(r, (size_t)len), "klmnop");
    EXPECT_EQ(byte_queue_write_setmincap(&t.q, 8), 1);
    EXPECT_NE(t.q.data, block);
    EXPECT_EQ(std::string(r, 6), "klmnop");
    byte_queue_read_ack(&t.q, 6);
    EXPECT_TRUE(byte_queue_empty(&t.q));
}

TEST(ByteQueue, FormattedAppendTakesASecondPassOnlyWhenNeeded)
{
    // The first pass makes room for 128 bytes; a fresh queue's block is
    // then exactly 128, so a 128-byte text needs the second pass and a
    // 127-byte text (plus its NUL) fits.
    const struct {
        int length;
        int allocations;
    } cases[] = {{127, 1}, {128, 2}, {129, 2}, {5, 1}, {0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        Queue t;
        std::string text(c.length, 'a');
        if (c.length > 0) text.back() = 'Z';
        byte_queue_write_fmt(&t.q, "%s", text.c_str());
        EXPECT_EQ(t.contents(), text);
        EXPECT_EQ(t.alloc.allocations, c.allocations);
        EXPECT_EQ(byte_queue_offset(&t.q), (uint64_t)c.length);
    }

    Queue t;
    t.put("x=");
    byte_queue_write_fmt(&t.q, "%d;%s;%05.1f", -17, "str", 2.5);
    EXPECT_EQ(t.contents(), "x=-17;str;002.5");
}

TEST(ByteQueue, WriteMeasuresTerminatedStringsAndAcceptsNull)
{
    Queue t;
    byte_queue_write(&t.q, "terminated", -1);
    byte_queue_write(&t.q, nullptr, 5);
    byte_queue_write(&t.q, "abcdef", 2);
    EXPECT_EQ(t.contents(), "terminatedab");
}

// Shrinking gives the block back only when nothing depends on it: the
// queue is empty, no read or write is open, and the block is over the
// size kept. Offsets go on counting, and the next write allocates anew.
TEST(ByteQueue, ShrinkReleasesOnlyAnEmptyIdleBlockOverTheKeptSize)
{
    enum Setup { EMPTY, HOLDS_BYTES, READ_OPEN, WRITE_OPEN, BROKEN };
    const struct {
        const char *name;
        Setup setup;
        unsigned keep;
        bool released;
    } cases[] = {
        {"empty, block over keep", EMPTY, 1024, true},
        {"empty, block exactly keep", EMPTY, 4096, false},
        {"one byte still queued", HOLDS_BYTES, 1024, false},
        {"a read is open", READ_OPEN, 1024, false},
        {"a write is open", WRITE_OPEN, 1024, false},
        {"broken", BROKEN, 1024, false},
    };
    for (const auto &c : cases) {
        Queue t(8192);
        t.put(std::string(4096, 'x'));
        ASSERT_EQ(t.q.size, 4096u) << c.name;
        int len, cap;
        if (c.setup == HOLDS_BYTES) t.consume(4095);
        else t.consume(4096);
        if (c.setup == READ_OPEN) byte_queue_read_buf(&t.q, &len);
        if (c.setup == WRITE_OPEN) byte_queue_write_buf(&t.q, &cap);
        if (c.setup == BROKEN) t.put(std::string(8193, 'y'));
        HTTP_ByteQueueOffset end = t.q.curs + t.q.used;

        EXPECT_EQ(byte_queue_shrink(&t.q, c.keep), c.released ? 1 : 0) << c.name;
        EXPECT_EQ(t.alloc.blocks.size(), c.released ? 0u : 1u) << c.name;
        EXPECT_EQ(t.q.data == nullptr, c.released) << c.name;
        if (c.setup == READ_OPEN) byte_queue_read_ack(&t.q, 0);
        if (c.setup == WRITE_OPEN) byte_queue_write_ack(&t.q, 0);
        if (c.setup == BROKEN) continue;

        /* The stream goes on where it was, in a block of the new size. */
        EXPECT_EQ(byte_queue_offset(&t.q), end) << c.name;
        t.put("abc");
        EXPECT_EQ(byte_queue_offset(&t.q), end + 3) << c.name;
        EXPECT_EQ(t.contents(), c.setup == HOLDS_BYTES ? "xabc" : "abc") << c.name;
        if (c.released) {
            EXPECT_EQ(t.q.size, 3u) << c.name;
        }
    }
}

TEST(ByteQueue, PatchAndRemoveWorkOnAbsoluteOffsets)
{
    Queue t;
    t.put("HTTP/1.1 200 OK\r\n");
    t.consume(5);  // offsets stay absolute after consumption
    HTTP_ByteQueueOffset response = byte_queue_offset(&t.q);
    EXPECT_EQ(response, 17u);
    t.put("Content-Length: ");
    HTTP_ByteQueueOffset value = byte_queue_offset(&t.q);
    t.put("          \r\n");
    t.put(std::string(3000, 'b'));  // forces a reallocation in between
    EXPECT_EQ(byte_queue_size_from_offset(&t.q, value), 12u + 3000u);

    char digits[] = "0123456789";
    byte_queue_patch(&t.q, value, digits, 10);
    EXPECT_EQ(t.contents(),
              "1.1 200 OK\r\nContent-Length: 0123456789\r\n" + std::string(3000, 'b'));

    byte_queue_remove_from_offset(&t.q, response);
    EXPECT_EQ(t.contents(), "1.1 200 OK\r\n");
    EXPECT_EQ(byte_queue_offset(&t.q), response);

    // Nothing lies at or after the end: the queue is unchanged.
    byte_queue_remove_from_offset(&t.q, response + 100);
    EXPECT_EQ(t.contents(), "1.1 200 OK\r\n");
}

// Each breach runs on a fresh queue holding "abcdef" with three bytes
// already consumed (curs 3, used 3).
void breach_ack_too_much(HTTP_ByteQueue *q)
{
    int n;
    byte_queue_read_buf(q, &n);
    byte_queue_read_ack(q, n + 1);
}
void breach_ack_negative(HTTP_ByteQueue *q)
{
    int n;
    byte_queue_read_buf(q, &n);
    byte_queue_read_ack(q, -1);
}
void breach_patch_at_end(HTTP_ByteQueue *q)
{
    char x = 'x';
    byte_queue_patch(q, byte_queue_offset(q), &x, 1);
}
void breach_patch_past_end(HTTP_ByteQueue *q)
{
    char x[2] = {'x', 'y'};
    byte_queue_patch(q, byte_queue_offset(q) - 1, x, 2);
}
void breach_patch_consumed(HTTP_ByteQueue *q)
{
    char x = 'x';
    byte_queue_patch(q, 2, &x, 1);
}
void breach_two_reads(HTTP_ByteQueue *q)
{
    int n;
    byte_queue_read_buf(q, &n);
    byte_queue_read_buf(q, &n);
}
void breach_two_writes(HTTP_ByteQueue *q)
{
    int n;
    byte_queue_write_buf(q, &n);
    byte_queue_write_buf(q, &n);
}
void breach_setmincap_in_write(HTTP_ByteQueue *q)
{
    int n;
    byte_queue_write_buf(q, &n);
    byte_queue_write_setmincap(q, 1);
}
void breach_setmincap_negative(HTTP_ByteQueue *q)
{
    byte_queue_write_setmincap(q, -1);
}
void breach_write_ack_negative(HTTP_ByteQueue *q)
{
    int n;
    byte_queue_write_buf(q, &n);
    byte_queue_write_ack(q, -1);
}
void breach_remove_consumed(HTTP_ByteQueue *q)
{
    byte_queue_remove_from_offset(q, 2);
}

TEST(ByteQueueDeathTest, ContractChecksStopTheProcess)
{
    const struct {
        const char *name;
        void (*breach)(HTTP_ByteQueue *);
    } cases[] = {
        {"ack more than queued", breach_ack_too_much},
        {"negative read ack", breach_ack_negative},
        {"patch at curs + used", breach_patch_at_end},
        {"patch reaching past the end", breach_patch_past_end},
        {"patch below curs", breach_patch_consumed},
        {"second read", breach_two_reads},
        {"second write", breach_two_writes},
        {"setmincap with a write open", breach_setmincap_in_write},
        {"negative setmincap", breach_setmincap_negative},
        {"negative write ack", breach_write_ack_negative},
        {"remove below curs", breach_remove_consumed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                Queue t;
                t.put("abcdef");
                t.consume(3);
                c.breach(&t.q);
            },
            "");
    }
    // The same queue without the breach lives on: the checks do not fire on
    // the boundary cases that are allowed.
    Queue t;
    t.put("abcdef");
    t.consume(3);
    char x[3] = {'x', 'y', 'z'};
    byte_queue_patch(&t.q, 3, x, 3);
    byte_queue_remove_from_offset(&t.q, 3);
    EXPECT_TRUE(byte_queue_empty(&t.q));
}

}  // namespace
