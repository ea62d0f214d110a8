/*
** The SQLite set-up of the forum: with its own block lists in place,
** every size SQLite asks for, growing and shrinking, keeps its bytes, and a
** database worked hard through them gives back what was stored.
*/
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "forum/sqlite3utils.h"

/* The set-up must come before SQLite's first use in this process. */
static bool configured()
{
    static int code = sqlite3utils_configure();
    return code == SQLITE_OK;
}

static void fill(unsigned char *p, int n, int seed)
{
    for (int i = 0; i < n; i++) p[i] = (unsigned char)(i * 31 + seed);
}

static bool intact(const unsigned char *p, int n, int seed)
{
    for (int i = 0; i < n; i++)
        if (p[i] != (unsigned char)(i * 31 + seed)) return false;
    return true;
}

TEST(SqliteMemory, BlocksOfEverySizeHoldTheirBytes)
{
    ASSERT_TRUE(configured());
    /* Sizes around each list's edge and beyond the largest list. */
    std::vector<int> sizes = {1,   2,   7,   8,    9,    24,   25,   56,   57,
                              100, 120, 121, 1000, 4087, 4088, 4089, 5000, 70000};
    std::vector<unsigned char *> blocks;
    for (size_t k = 0; k < sizes.size(); k++) {
        unsigned char *p = (unsigned char *)sqlite3_malloc(sizes[k]);
        ASSERT_NE(p, nullptr);
        EXPECT_GE(sqlite3_msize(p), (sqlite3_uint64)sizes[k]);
        EXPECT_EQ((uintptr_t)p % 8, 0u);
        fill(p, (int)sqlite3_msize(p), (int)k);
        blocks.push_back(p);
    }
    for (size_t k = 0; k < sizes.size(); k++) {
        EXPECT_TRUE(intact(blocks[k], (int)sqlite3_msize(blocks[k]), (int)k)) << sizes[k];
        sqlite3_free(blocks[k]);
    }
    /* Freed blocks are handed out again, whole. */
    for (size_t k = 0; k < sizes.size(); k++) {
        unsigned char *p = (unsigned char *)sqlite3_malloc(sizes[k]);
        ASSERT_NE(p, nullptr);
        EXPECT_GE(sqlite3_msize(p), (sqlite3_uint64)sizes[k]);
        fill(p, sizes[k], 7);
        EXPECT_TRUE(intact(p, sizes[k], 7));
        sqlite3_free(p);
    }
}

TEST(SqliteMemory, ReallocKeepsTheBytesAcrossEveryList)
{
    ASSERT_TRUE(configured());
    unsigned char *p = nullptr;
    int have = 0;
    for (int n = 1; n <= 20000; n = n * 3 / 2 + 1) {
        p = (unsigned char *)sqlite3_realloc(p, n);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(intact(p, have, 3)) << n;
        fill(p, n, 3);
        have = n;
    }
    /* Shrinking keeps the front. */
    p = (unsigned char *)sqlite3_realloc(p, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(intact(p, 10, 3));
    sqlite3_free(p);
}

TEST(SqliteMemory, DatabaseWorkReadsBackWhatWasStored)
{
    ASSERT_TRUE(configured());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    /* Bodies of growing sizes, so rows, pages and statements use every list. */
    std::vector<std::string> bodies;
    for (int i = 0; i < 300; i++) {
        std::string b((size_t)(i * 37 % 9000), '\0');
        fill((unsigned char *)b.data(), (int)b.size(), i);
        bodies.push_back(b);
        sqlite3_stmt *stmt;
        ASSERT_EQ(
            sqlite3_prepare_v2(db, "INSERT INTO t (id, body) VALUES (?, ?)", -1, &stmt, nullptr),
            SQLITE_OK);
        sqlite3_bind_int(stmt, 1, i);
        sqlite3_bind_blob(stmt, 2, b.data(), (int)b.size(), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }
    sqlite3_stmt *stmt;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT id, body, length(group_concat(hex(body)) OVER ()) FROM t"
                                 " ORDER BY id",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    size_t hex_total = bodies.size() - 1; /* the commas between */
    for (const std::string &b : bodies) hex_total += 2 * b.size();
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        int id = sqlite3_column_int(stmt, 0);
        ASSERT_LT(id, (int)bodies.size());
        const std::string &b = bodies[(size_t)id];
        ASSERT_EQ(sqlite3_column_bytes(stmt, 1), (int)b.size()) << id;
        EXPECT_TRUE(b.empty() || memcmp(sqlite3_column_blob(stmt, 1), b.data(), b.size()) == 0)
            << id;
        EXPECT_EQ((size_t)sqlite3_column_int64(stmt, 2), hex_total);
        rows++;
    }
    EXPECT_EQ(rows, (int)bodies.size());
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}
