// Values and containers: the word encoding, the batch-chained containers,
// equality and the text conversion.
#include <gtest/gtest.h>
#include <math.h>
#include <string>
#include "tesk/value.h"

namespace {

// Google Test builds a new fixture for each test, so every test starts with an empty 64 KiB arena
// and nothing carries over. Boxed values live in buf, so a Value must not outlive its test.
struct ArenaFixture : ::testing::Test {
    // Starting on a multiple of 8 lets aligned addresses keep their low three bits clear, the same
    // bits that the integer test reads as a tag with v & 7.
    alignas(8) char buf[1 << 16];
    TESK_Arena arena{buf, (int)sizeof(buf), 0};
    TESK_Arena *a = &arena;

    Value str(const char *s) { return make_str(a, String{(char *)s, (int)strlen(s)}); }
    Value integer(int64_t x) { return make_int(a, x); }

    // Use this only for values whose text fits in 4096 bytes. The count returned by
    // value_to_string is the full length even when the output was cut, so n within the buffer size
    // is what proves the text is whole.
    static std::string text(Value v)
    {
        char out[4096];
        int n = value_to_string(v, out, sizeof(out));
        EXPECT_LE(n, (int)sizeof(out));
        return std::string(out, n);
    }
};

using ValueTest = ArenaFixture;

// Three bits of the 64-bit word hold the tag, which leaves 61 for a signed number: -2^60 to 2^60 -
// 1. The cases sit on both sides of each end.
TEST_F(ValueTest, IntegersInlineWithinSixtyOneBitsBoxedBeyond)
{
    const int64_t two60 = (int64_t)1 << 60;
    struct {
        int64_t x;
        bool inline_form;
    } cases[] = {
        {0, true},      {-1, true},          {two60 - 1, true},  {-two60, true},
        {two60, false}, {-two60 - 1, false}, {INT64_MAX, false}, {INT64_MIN, false},
    };
    for (auto c : cases) {
        // Read again in each round, because the second make_int in the valeq check below also
        // allocates when the number is boxed.
        int before = arena.cur;
        Value v = make_int(a, c.x);
        EXPECT_EQ(type_of(v), TYPE_INT) << c.x;
        EXPECT_EQ((v & 7) == 3, c.inline_form) << c.x;
        EXPECT_EQ(arena.cur - before, c.inline_form ? 0 : (int)sizeof(IntValue)) << c.x;
        EXPECT_EQ(get_int(v), c.x);
        // For a boxed number the two calls yield separate boxes, so equality has to compare the
        // numbers and not the words.
        EXPECT_TRUE(valeq(v, make_int(a, c.x))) << c.x;
    }
    // Each ordering check pairs a boxed number with its inline neighbour, so valgrt must decode
    // both forms before comparing.
    EXPECT_TRUE(valgrt(make_int(a, two60), make_int(a, two60 - 1)));
    EXPECT_FALSE(valgrt(make_int(a, -two60 - 1), make_int(a, -two60)));
}

TEST_F(ValueTest, WordTagsGiveTypes)
{
    EXPECT_EQ(type_of(VALUE_NONE), TYPE_NONE);
    EXPECT_EQ(type_of(VALUE_TRUE), TYPE_BOOL);
    EXPECT_EQ(type_of(VALUE_FALSE), TYPE_BOOL);
    EXPECT_EQ(type_of(VALUE_ERROR), TYPE_ERROR);
    // These words are cast directly instead of coming from a make function; type_of must classify
    // them from the bits alone.
    EXPECT_EQ(type_of((Value)4), TYPE_ERROR);
    EXPECT_EQ(type_of((Value)5), TYPE_ERROR);
    EXPECT_EQ(type_of(make_float(a, 1)), TYPE_FLOAT);
    EXPECT_EQ(type_of(str("x")), TYPE_STRING);
    EXPECT_EQ(type_of(make_array(a)), TYPE_ARRAY);
    EXPECT_EQ(type_of(make_map(a)), TYPE_MAP);
}

TEST_F(ValueTest, FloatsHaveSinglePrecisionAndSixDecimals)
{
    Value v = make_float(a, 0.1f);
    EXPECT_EQ(get_float(v), 0.1f);
    // Widening the stored 0.1f to double exposes its rounding error; the two would be equal if the
    // value had kept double precision.
    EXPECT_NE((double)get_float(v), 0.1);
    EXPECT_EQ(text(v), "0.100000");
    EXPECT_EQ(text(make_float(a, -0.25f)), "-0.250000");
    EXPECT_EQ(text(make_float(a, INFINITY)), "inf");
    EXPECT_EQ(text(make_float(a, 3.4028235e38f)), "340282346638528859811704183484516925440.000000");
}

TEST_F(ValueTest, TruncatedConversionWritesOnlyWhatFitsAndCountsAll)
{
    // One byte longer than the text "1.500000", so the last '#' reveals a terminator or any other
    // write past the given capacity.
    char out[9];
    memset(out, '#', sizeof(out));
    EXPECT_EQ(value_to_string(make_float(a, 1.5f), out, 8), 8);
    EXPECT_EQ(std::string(out, 9), "1.500000#");

    memset(out, '#', sizeof(out));
    // With capacity 4 the result is still 8, so a caller detects truncation by comparing the
    // result with the capacity.
    EXPECT_EQ(value_to_string(make_float(a, 1.5f), out, 4), 8);
    EXPECT_EQ(std::string(out, 9), "1.50#####");

    Value m = make_map(a);
    map_insert(a, m, str("name"), str("Bob"));
    memset(out, '#', sizeof(out));
    EXPECT_EQ(value_to_string(m, out, 5), (int)strlen("{ name: Bob }"));
    EXPECT_EQ(std::string(out, 9), "{ nam####");
    EXPECT_EQ(value_to_string(m, out, 0), 13);
    EXPECT_EQ(out[0], '{');
}

TEST_F(ValueTest, SeventeenthElementStartsSecondBatch)
{
    Value arr = make_array(a);
    // The head batch holds 16 elements, so the append at i = 16 has to chain a new one.
    for (int i = 0; i < 17; i++) ASSERT_EQ(array_append(a, arr, integer(i * 10)), 0);
    ArrayValue *av = get_array(arr);
    EXPECT_EQ(av->count, 17);
    EXPECT_EQ(value_length(arr), 17);
    ASSERT_NE(av->head.next, nullptr);
    EXPECT_EQ(av->tail, av->head.next);
    // tail_count covers the last batch only: 17 - 16 = 1, while count covers the whole chain.
    EXPECT_EQ(av->tail_count, 1);
    for (int i = 0; i < 17; i++) EXPECT_EQ(get_int(*array_select(arr, i)), i * 10);
    EXPECT_EQ(array_select(arr, 17), nullptr);
    EXPECT_EQ(array_select(arr, -1), nullptr);

    // Slots handed out stay valid and writable across later appends.
    Value *slot = array_select(arr, 3);
    // Brings the count to 57, which needs four batches. Growth must link new batches and never
    // move old ones, or the pointer in slot would dangle.
    for (int i = 0; i < 40; i++) array_append(a, arr, VALUE_NONE);
    *slot = str("x");
    EXPECT_TRUE(valeq(*array_select(arr, 3), str("x")));
}

// map_insert appends without looking for an existing key, and map_select returns the first match,
// so the older value 1 hides the 2.
TEST_F(ValueTest, MapKeepsDuplicateKeysInInsertionOrder)
{
    Value m = make_map(a);
    EXPECT_EQ(map_insert(a, m, str("a"), integer(1)), 0);
    EXPECT_EQ(map_insert(a, m, str("a"), integer(2)), 0);
    EXPECT_EQ(value_length(m), 2);
    Value got = VALUE_NONE;
    ASSERT_EQ(map_select(m, str("a"), &got), 0);
    EXPECT_EQ(get_int(got), 1);
    // A failed lookup returns -1 and leaves the output argument alone, so got still holds 1 from
    // the lookup before.
    EXPECT_EQ(map_select(m, str("b"), &got), -1);
    EXPECT_EQ(get_int(got), 1);
    EXPECT_EQ(text(m), "{ a: 1, a: 2 }");

    // Across batches of eight: index 8 and beyond live in the second batch.
    for (int i = 0; i < 10; i++) map_insert(a, m, integer(i), integer(100 + i));
    EXPECT_EQ(value_length(m), 12);
    ASSERT_EQ(map_select(m, integer(9), &got), 0);
    EXPECT_EQ(get_int(got), 109);
    // map_select_by_index yields the key slot, not the value. The two "a" entries come first, so
    // key 9 is at index 2 + 9 = 11.
    EXPECT_EQ(get_int(*map_select_by_index(m, 11)), 9);
    EXPECT_EQ(map_select_by_index(m, 12), nullptr);
    EXPECT_EQ(map_select_by_index(m, -1), nullptr);
}

TEST_F(ValueTest, Equality)
{
    // Named so that one and the same word can stand on both sides: arrays compare unequal even
    // then, so valeq must not take a shortcut on identical words.
    Value arr = make_array(a);
    struct {
        Value x, y;
        bool eq;
        const char *what;
    } cases[] = {
        {integer(1), make_float(a, 1.0f), false, "int and float"},
        {make_array(a), make_array(a), false, "two empty arrays"},
        {arr, arr, false, "an array with itself"},
        {make_map(a), make_map(a), false, "two empty maps"},
        {VALUE_NONE, VALUE_NONE, true, "none"},
        {VALUE_TRUE, VALUE_TRUE, true, "true"},
        {VALUE_TRUE, VALUE_FALSE, false, "true and false"},
        {VALUE_NONE, VALUE_FALSE, false, "none and false"},
        {str("abc"), str("abc"), true, "same strings"},
        {str("abc"), str("abd"), false, "different strings"},
        {str("ab"), str("abc"), false, "prefix"},
        {str(""), str(""), true, "empty strings"},
        {make_float(a, 0.0f), make_float(a, -0.0f), true, "zero and minus zero"},
        {make_float(a, NAN), make_float(a, NAN), false, "NaN"},
        {integer(0), VALUE_NONE, false, "zero and none"},
        {VALUE_ERROR, VALUE_ERROR, true, "errors"},
    };
    for (auto c : cases) EXPECT_EQ(valeq(c.x, c.y), c.eq) << c.what;
}

TEST_F(ValueTest, Texts)
{
    Value p = make_array(a);
    array_append(a, p, str("<p>"));
    array_append(a, p, integer(5));
    array_append(a, p, str("</p>"));
    EXPECT_EQ(text(p), "<p>5</p>");

    Value row = make_map(a);
    map_insert(a, row, str("name"), str("Bob"));
    map_insert(a, row, str("id"), integer(3));
    EXPECT_EQ(text(row), "{ name: Bob, id: 3 }");

    Value nested = make_array(a);
    array_append(a, nested, p);
    // True and none both convert to empty text, so nothing appears between "</p>" and the row in
    // the expected result.
    array_append(a, nested, VALUE_TRUE);
    array_append(a, nested, VALUE_NONE);
    array_append(a, nested, row);
    Value inner = make_map(a);
    map_insert(a, inner, integer(-7), p);
    array_append(a, nested, inner);
    EXPECT_EQ(text(nested), "<p>5</p>{ name: Bob, id: 3 }{ -7: <p>5</p> }");

    // The two spaces are the one after the opening brace and the one before the closing brace,
    // with no entry between them.
    EXPECT_EQ(text(make_map(a)), "{  }");
    EXPECT_EQ(text(make_array(a)), "");
    EXPECT_EQ(text(VALUE_NONE), "");
    EXPECT_EQ(text(VALUE_FALSE), "");
    EXPECT_EQ(text(VALUE_ERROR), "error");
    // The magnitude of INT64_MIN does not fit in int64_t, so a conversion that simply negates the
    // number before printing digits would overflow.
    EXPECT_EQ(text(integer(INT64_MIN)), "-9223372036854775808");
}

TEST_F(ValueTest, SelfContainingContainersConvertToFiniteText)
{
    Value arr = make_array(a);
    array_append(a, arr, str("x"));
    array_append(a, arr, VALUE_NONE);
    array_append(a, arr, VALUE_NONE);
    *array_select(arr, 1) = arr;
    *array_select(arr, 2) = arr;
    // A container met again inside itself adds nothing. With a depth limit alone, "x" would be
    // repeated at every level.
    EXPECT_EQ(text(arr), "x");

    Value m = make_map(a);
    map_insert(a, m, str("self"), VALUE_NONE);
    *map_select_by_index(m, 0) = m;  // the key itself is the map
    // Key and value both give empty text, which leaves just the braces, the colon and their
    // spaces.
    EXPECT_EQ(text(m), "{ :  }");

    // A chain nested deeper than the conversion follows is cut, not recursed.
    Value chain = str("leaf");
    // The leaf ends up below the cut, and arrays add no text of their own, so the whole result is
    // empty.
    for (int i = 0; i < TOSTR_DEPTH_LIMIT + 5; i++) {
        Value outer = make_array(a);
        array_append(a, outer, chain);
        chain = outer;
    }
    EXPECT_EQ(text(chain), "");
}

TEST_F(ValueTest, SharedSubtreesSaturateInsteadOfRunningAway)
{
    // Each level holds the previous one twice: 2^40 leaves.
    Value level = str("ab");
    // Only 40 small arrays exist in memory, yet the full text would be 2^41 bytes. The leaves must
    // show up in the output, so TOSTR_DEPTH_LIMIT has to allow this nesting.
    for (int i = 0; i < 40; i++) {
        Value next = make_array(a);
        array_append(a, next, level);
        array_append(a, next, level);
        level = next;
    }
    char out[16];
    // INT_MAX stands for a length too large to count. The walk has to stop early to return at all,
    // but the buffer is still filled with the first eight leaves.
    EXPECT_EQ(value_to_string(level, out, sizeof(out)), INT_MAX);
    EXPECT_EQ(std::string(out, 16), "abababababababab");
}

TEST_F(ValueTest, BoundedConversionGivesUpAtTheTextOrWalkLimit)
{
    // Ten levels that each hold the previous one twice: 1024 leaves "ab",
    // a text of 2048 bytes, 2047 values visited (1024 leaves, 1023 arrays).
    Value level = str("ab");
    for (int i = 0; i < 10; i++) {
        Value next = make_array(a);
        array_append(a, next, level);
        array_append(a, next, level);
        level = next;
    }
    struct {
        // Both bounds are inclusive, and arrays count as visits just as leaves do. Exceeding
        // either one turns the result into INT_MAX.
        int limit, max_visits, want;
    } cases[] = {
        {INT_MAX, TOSTR_VISIT_LIMIT, 2048},
        {2048, 2047, 2048},     // both limits met exactly
        {2047, 2047, INT_MAX},  // one byte too long
        {2048, 2046, INT_MAX},  // one value too many
        {0, 2047, INT_MAX},
    };
    for (auto c : cases) {
        char out[8];
        EXPECT_EQ(value_to_string_bounded(level, out, sizeof(out), c.limit, c.max_visits), c.want)
            << c.limit << " " << c.max_visits;
        // Giving up affects the returned length, not the start of the output: even a limit of 0
        // leaves the first leaf in the buffer.
        EXPECT_EQ(std::string(out, 2), "ab");
    }
    char out[8];
    EXPECT_EQ(value_to_string(level, out, sizeof(out)), 2048);
}

TEST(ValueArenaTest, FullArenaFailsWithoutChangingAnything)
{
    // Room for one array and 8 spare bytes, so the next allocation of any larger object fails.
    alignas(8) char buf[sizeof(ArrayValue) + 8];
    TESK_Arena arena{buf, (int)sizeof(buf), 0};
    Value arr = make_array(&arena);
    ASSERT_EQ(type_of(arr), TYPE_ARRAY);
    int used = arena.cur;

    // 2^62 lies outside the inline range and therefore needs a box, unlike the 42 further down.
    EXPECT_EQ(make_int(&arena, (int64_t)1 << 62), VALUE_ERROR);
    EXPECT_EQ(make_float(&arena, 1.0f), VALUE_ERROR);
    EXPECT_EQ(make_str(&arena, S("0123456789")), VALUE_ERROR);
    EXPECT_EQ(make_array(&arena), VALUE_ERROR);
    EXPECT_EQ(make_map(&arena), VALUE_ERROR);
    EXPECT_EQ(arena.cur, used);
    // Inline integers and short strings still fit.
    EXPECT_EQ(get_int(make_int(&arena, 42)), 42);
    EXPECT_EQ(arena.cur, used);
    Value empty = make_str(&arena, String{nullptr, 0});
    EXPECT_EQ(get_str(empty).len, 0);

    // The first batch is part of ArrayValue itself, and small integers are inline, so these
    // appends succeed without arena space.
    for (int i = 0; i < ITEMS_PER_ARRAY_BATCH; i++)
        ASSERT_EQ(array_append(&arena, arr, make_int(&arena, i)), 0);
    // Taken afresh instead of reusing the earlier mark, since the empty string may have used some
    // of the spare bytes.
    int before = arena.cur;
    // This element needs a second batch. When that allocation fails, count, chain and arena cursor
    // must all stay as they were, so the array remains usable.
    EXPECT_EQ(array_append(&arena, arr, VALUE_TRUE), -1);
    EXPECT_EQ(value_length(arr), ITEMS_PER_ARRAY_BATCH);
    EXPECT_EQ(get_array(arr)->head.next, nullptr);
    EXPECT_EQ(arena.cur, before);
}

}  // namespace
