/* The database helpers' reports on standard error: one line naming the
** statement (on one line, its start only when long, never cut inside a
** character) and the database's reason; nothing for the outcome a caller
** expects, and a line for any other failure of the same statement. */
#include <gtest/gtest.h>

#include <string>

#include "forum/database.h"

class DatabaseReports : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_TRUE(database_exec("CREATE TABLE T (k TEXT UNIQUE, n INTEGER CHECK (n > 0))"));
        ASSERT_TRUE(database_exec("INSERT INTO T VALUES ('taken', 1)"));
    }
    void TearDown() override
    {
        sqlite3_close(db);
        db = nullptr;
    }
};

TEST_F(DatabaseReports, OneLineNamingTheStatement)
{
    const std::string long_sql = "SELECT " + std::string(70, 'x') + " FROM Nowhere";
    /* "é" takes bytes 72 and 73: the cut comes before it. */
    const std::string accented = "SELECT '" + std::string(63, 'a') + "\xC3\xA9' FROM Nowhere";
    struct Case {
        std::string sql, err;
    } cases[] = {
        {"SELECT * FROM Nowhere",
         "Failed to run \"SELECT * FROM Nowhere\": no such table: Nowhere\n"},
        {"  SELECT *\n    FROM\tNowhere\n  ",
         "Failed to run \"SELECT * FROM Nowhere\": no such table: Nowhere\n"},
        {long_sql, "Failed to run \"" + long_sql.substr(0, 72) + "...\": no such table: Nowhere\n"},
        {accented, "Failed to run \"" + accented.substr(0, 71) + "...\": no such table: Nowhere\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(database_exec(c.sql.c_str())) << c.sql;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.sql;
    }
}

TEST_F(DatabaseReports, TheExpectedOutcomeIsNotReported)
{
    struct Case {
        const char *what, *sql;
        int expected; /* SQLITE_OK: none */
        int code;
        std::string err;
    } cases[] = {
        {"a taken key, expected", "INSERT INTO T VALUES ('taken', 2)", SQLITE_CONSTRAINT_UNIQUE,
         SQLITE_CONSTRAINT, ""},
        {"a taken key, not expected", "INSERT INTO T VALUES ('taken', 2)", SQLITE_OK,
         SQLITE_CONSTRAINT,
         "Failed to run \"INSERT INTO T VALUES ('taken', 2)\": UNIQUE constraint failed: T.k\n"},
        {"another constraint", "INSERT INTO T VALUES ('new', 0)", SQLITE_CONSTRAINT_UNIQUE,
         SQLITE_CONSTRAINT,
         "Failed to run \"INSERT INTO T VALUES ('new', 0)\": CHECK constraint failed: n > 0\n"},
        {"done", "INSERT INTO T VALUES ('new', 3)", SQLITE_CONSTRAINT_UNIQUE, SQLITE_DONE, ""},
    };
    for (const Case &c : cases) {
        sqlite3_stmt *stmt = nullptr;
        int prepared = sqlite3_prepare_v2(db, c.sql, -1, &stmt, nullptr);
        testing::internal::CaptureStderr();
        int code = database_run_expecting(prepared, &stmt, c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(stmt, nullptr) << c.what;
    }
}
