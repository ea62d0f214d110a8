/*
 * Checks the path of a C++ value into an SQLite statement: its static type picks a tag, the tagged
 * values are packed into an array, and preparing the statement binds them in order. Compile-time
 * assertions fix which types and how many values are accepted. The tests that need SQLite share a
 * fixture with a fresh in-memory database, and read values back through SQL to see what was really
 * bound.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "forum/sqlite3utils.h"

/* What may and may not be wrapped is decided at compile time. */
template <typename... T>
concept Packable = requires(T... x)
{
    // Only has to be well formed and is never run. A pack that does not fit makes the concept
    // false instead of stopping the build, so the refusals below can be asserted.
    varg_array(x...);
};

static_assert(VArgTaggable<int> && VArgTaggable<const HTTP_String &> && VArgTaggable<bool>);
static_assert(!VArgTaggable<const char *>, "a pointer must not become a bool");
static_assert(!VArgTaggable<std::string>);
static_assert(!VArgTaggable<long double>);
static_assert(!VArgTaggable<int *>);
// Together with the next two lines this fixes the limits: one to five values pack, none or six do
// not.
static_assert(Packable<int> && Packable<int, double, HTTP_String, char, bool>);
static_assert(!Packable<>, "zero values do not compile");
static_assert(!Packable<int, int, int, int, int, int>, "six values do not compile");

// The type decides, not the value: 1 appears under many tags. signed short is the same type as
// short and gets its tag, while signed char is distinct from char and has its own.
TEST(VArg, TagChosenByStaticType)
{
    struct Case {
        VArg v;
        VArgType tag;
    } cases[] = {
        {VARG((char)'x'), VARG_TYPE_C},
        {VARG((short)1), VARG_TYPE_S},
        {VARG(1), VARG_TYPE_I},
        {VARG(1L), VARG_TYPE_L},
        {VARG(1LL), VARG_TYPE_LL},
        {VARG((signed char)1), VARG_TYPE_SC},
        {VARG((signed short)1), VARG_TYPE_S},
        {VARG((signed int)1), VARG_TYPE_I},
        {VARG((signed long)1), VARG_TYPE_L},
        {VARG((signed long long)1), VARG_TYPE_LL},
        {VARG((unsigned char)1), VARG_TYPE_UC},
        {VARG((unsigned short)1), VARG_TYPE_US},
        {VARG(1u), VARG_TYPE_UI},
        {VARG(1ul), VARG_TYPE_UL},
        {VARG(1ull), VARG_TYPE_ULL},
        {VARG(1.0f), VARG_TYPE_F},
        {VARG(1.0), VARG_TYPE_D},
        {VARG(true), VARG_TYPE_B},
        {VARG(HTTP_STR("x")), VARG_TYPE_STR},
    };
    for (const Case &c : cases) EXPECT_EQ(c.v.type, c.tag);
}

// Looks at the raw bytes behind v.c over the size of an HTTP_String: 'A' takes byte 0 and the rest
// must be zero, not leftovers from the stack.
TEST(VArg, ConstructorsZeroUnusedBytes)
{
    VArg v = varg_from_c('A');
    const unsigned char *bytes = (const unsigned char *)&v.c;
    EXPECT_EQ(bytes[0], 'A');
    for (size_t i = 1; i < sizeof(HTTP_String); i++) EXPECT_EQ(bytes[i], 0) << i;
    /* The packed array lives until the end of the full expression. */
    auto check = [](VArgs args) {
        ASSERT_EQ(args.len, 3);
        EXPECT_EQ(args.ptr[0].i, 1);
        EXPECT_EQ(args.ptr[1].str.len, 2);
        EXPECT_EQ(args.ptr[2].d, 2.5);
    };
    // VARGS has to stand inside the call. Kept in a variable and read in a later statement, the
    // VArgs would point at an array that is gone.
    check(VARGS(1, HTTP_STR("ab"), 2.5));
}

struct StatementsTest : testing::Test {
    sqlite3 *db = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        // Column v has no declared type and so no affinity: SQLite keeps a value in the storage
        // class it was bound with, which is what stored() reports.
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(v)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(db); }

    /* Binds one argument into a fresh row and reads back its storage class
    ** and its SQL literal. */
    std::string stored(VArg arg)
    {
        // Emptied first, so the SELECT below finds exactly the row of this call.
        sqlite3_exec(db, "DELETE FROM t", nullptr, nullptr, nullptr);
        sqlite3_stmt *stmt = nullptr;
        // Builds the one-element VArgs by hand from an existing VArg, so the tag under test
        // reaches the binding code unchanged.
        EXPECT_EQ(sqlite3utils_prepare_impl(db, &stmt, "INSERT INTO t VALUES (?)", VArgs{1, &arg}),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        sqlite3_prepare_v2(db, "SELECT typeof(v) || ' ' || quote(v) FROM t", -1, &stmt, nullptr);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        // Copied before the finalize below, which frees the text SQLite returned.
        std::string r = (const char *)sqlite3_column_text(stmt, 0);
        sqlite3_finalize(stmt);
        return r;
    }
};

TEST_F(StatementsTest, EachTagBindsItsValue)
{
    // SQLite integers are signed 64-bit. An unsigned 3000000000 still fits and stays positive, but
    // 9223372036854775808 is one past the maximum and comes back as the minimum, and the largest
    // unsigned value as -1. Text is bound by its length, and a null pointer with length 0 gives
    // empty text, not NULL.
    struct Case {
        VArg arg;
        const char *expect;
    } cases[] = {
        {varg_from_c('q'), "text 'q'"},
        {varg_from_s(-32768), "integer -32768"},
        {varg_from_ss(-5), "integer -5"},
        {varg_from_i(-2147483647 - 1), "integer -2147483648"},
        {varg_from_si(7), "integer 7"},
        {varg_from_l(-9000000000L), "integer -9000000000"},
        {varg_from_ll(9000000000LL), "integer 9000000000"},
        {varg_from_sl(-1L), "integer -1"},
        {varg_from_sll(1LL << 40), "integer 1099511627776"},
        {varg_from_sc(-128), "integer -128"},
        {varg_from_uc(255), "integer 255"},
        {varg_from_us(65535), "integer 65535"},
        {varg_from_b(true), "integer 1"},
        {varg_from_b(false), "integer 0"},
        {varg_from_ui(3000000000u), "integer 3000000000"},
        {varg_from_ui(4294967295u), "integer 4294967295"},
        {varg_from_ul(5ul), "integer 5"},
        {varg_from_ull(9223372036854775808ull), "integer -9223372036854775808"},
        {varg_from_ull(18446744073709551615ull), "integer -1"},
        {varg_from_d(2.5), "real 2.5"},
        {varg_from_f(0.5f), "real 0.5"},
        {varg_from_str(HTTP_STR("hello")), "text 'hello'"},
        {varg_from_str(HTTP_String{"abcdef", 3}), "text 'abc'"},
        {varg_from_str(HTTP_String{nullptr, 0}), "text ''"},
    };
    for (const Case &c : cases) EXPECT_EQ(stored(c.arg), c.expect) << "tag " << c.arg.type;
}

// 0.1f is not the double 0.1 but about 0.100000001490116. The comparison is exact on purpose:
// widening a float loses nothing, so both sides must be the same double.
TEST_F(StatementsTest, FloatIsWidenedNotRounded)
{
    sqlite3_stmt *stmt;
    ASSERT_EQ(sqlite3utils_prepare(db, &stmt, "SELECT ?", 0.1f), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_double(stmt, 0), (double)0.1f);
    sqlite3_finalize(stmt);
}

TEST_F(StatementsTest, TwoTextsBoundByLengthWithoutNul)
{
    // X and Y sit right behind the two texts where a terminator might be expected. Reading past
    // either length would bring them into the result.
    char buf[] = {'a', 'b', 'X', 'c', 'd', 'Y'};
    sqlite3_stmt *stmt;
    ASSERT_EQ(sqlite3utils_prepare(db, &stmt, "SELECT ? || '|' || ?", HTTP_String{buf, 2},
                                   HTTP_String{buf + 3, 2}),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ((const char *)sqlite3_column_text(stmt, 0), "ab|cd");
    sqlite3_finalize(stmt);
}

TEST_F(StatementsTest, FailuresLeaveStatementPointerUntouched)
{
    // A made-up address that is only compared, never followed. If it is still there after a failed
    // call, the call did not write to stmt.
    sqlite3_stmt *const sentinel = (sqlite3_stmt *)0x1234;
    sqlite3_stmt *stmt = sentinel;

    testing::internal::CaptureStderr();
    // The statement compiles, but the second value has no placeholder to go to, hence
    // SQLITE_RANGE.
    int code = sqlite3utils_prepare(db, &stmt, "SELECT ?", 1, 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, SQLITE_RANGE);
    EXPECT_EQ(stmt, sentinel);
    // rfind with position 0 can match only at the start, so this tests the prefix of the message.
    EXPECT_EQ(err.rfind("Failed to prepare statement: ", 0), 0u) << err;
    EXPECT_NE(err.find("sqlite3utils.cpp:"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    // This one fails earlier, in parsing, before any value is bound.
    code = sqlite3utils_prepare(db, &stmt, "SELEC ?", 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, SQLITE_ERROR);
    EXPECT_EQ(stmt, sentinel);
    EXPECT_NE(err.find("syntax error"), std::string::npos) << err;
}

TEST_F(StatementsTest, TextAfterFirstStatementIgnored)
{
    sqlite3_stmt *stmt;
    ASSERT_EQ(sqlite3utils_prepare(db, &stmt, "INSERT INTO t VALUES (?); DROP TABLE t;", 1),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    // Selecting from t fails if the table is gone, so success shows that the DROP TABLE behind the
    // first semicolon did not run.
    EXPECT_EQ(sqlite3_exec(db, "SELECT v FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
}
