#include <gtest/gtest.h>

#include <set>
#include <string>

#include <sodium.h>

#include "main.h"

static const char *kSchema =
    "CREATE TABLE Users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE,"
    " email TEXT NOT NULL, password TEXT NOT NULL);";

struct AccountsTest : testing::Test {
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void TearDown() override
    {
        sqlite3_close(db);
        db = nullptr;
    }
    std::string stored_password(int id)
    {
        sqlite3_stmt *stmt;
        sqlite3_prepare_v2(db, "SELECT password FROM Users WHERE id = ?", -1, &stmt, nullptr);
        sqlite3_bind_int(stmt, 1, id);
        std::string r = sqlite3_step(stmt) == SQLITE_ROW ? (const char *)sqlite3_column_text(stmt, 0) : "";
        sqlite3_finalize(stmt);
        return r;
    }
};

TEST_F(AccountsTest, CreateAndVerify)
{
    int bob = create_user(HTTP_STR("bob"), HTTP_STR("bob@example.org"), HTTP_STR("hunter2"));
    int ann = create_user(HTTP_STR("ann"), HTTP_STR(""), HTTP_STR("secret"));
    ASSERT_GE(bob, 0);
    ASSERT_GE(ann, 0);
    EXPECT_NE(bob, ann);

    EXPECT_EQ(user_exists(HTTP_STR("bob"), HTTP_STR("hunter2")), bob);
    EXPECT_EQ(user_exists(HTTP_STR("ann"), HTTP_STR("secret")), ann);
    EXPECT_EQ(user_exists(HTTP_STR("bob"), HTTP_STR("hunter3")), -404);
    EXPECT_EQ(user_exists(HTTP_STR("bob"), HTTP_STR("secret")), -404);
    EXPECT_EQ(user_exists(HTTP_STR("nobody"), HTTP_STR("hunter2")), -404);
    EXPECT_EQ(user_exists(HTTP_STR("Bob"), HTTP_STR("hunter2")), -404);
}

TEST_F(AccountsTest, PasswordStoredAsArgon2idHashOnly)
{
    int id = create_user(HTTP_STR("carol"), HTTP_STR("c@x"), HTTP_STR("correct horse"));
    ASSERT_GE(id, 0);
    std::string stored = stored_password(id);
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
    EXPECT_NE(stored.find("m=19456,t=2"), std::string::npos) << stored;

    /* A fresh salt per hash: the same password never hashes the same. */
    int other = create_user(HTTP_STR("dave"), HTTP_STR("d@x"), HTTP_STR("correct horse"));
    EXPECT_NE(stored_password(other), stored);
}

TEST_F(AccountsTest, EmptyFieldsAndDuplicates)
{
    EXPECT_GE(create_user(HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0}), 0);
    EXPECT_GE(user_exists(HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0}), 0);

    ASSERT_GE(create_user(HTTP_STR("eve"), HTTP_STR("e@x"), HTTP_STR("one")), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_user(HTTP_STR("eve"), HTTP_STR("e2@x"), HTTP_STR("two")), -500);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to prepare statement: UNIQUE constraint failed"), std::string::npos) << err;
    EXPECT_EQ(user_exists(HTTP_STR("eve"), HTTP_STR("two")), -404);
}

TEST_F(AccountsTest, DatabaseFailureIs500)
{
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE Users", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_user(HTTP_STR("x"), HTTP_STR("y"), HTTP_STR("z")), -500);
    EXPECT_EQ(user_exists(HTTP_STR("x"), HTTP_STR("z")), -500);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no such table: Users"), std::string::npos) << err;
}

TEST(Sessions, FindAddRemove)
{
    ASSERT_GE(sodium_init(), 0);
    static SessionSet set;
    session_set_init(&set);
    for (int id : {-1, 0, 1, 42, 2147483647}) EXPECT_EQ(session_set_find(&set, id), -1);

    int a = session_set_add(&set, 10);
    int b = session_set_add(&set, 20);
    int c = session_set_add(&set, 30);
    for (int s : {a, b, c}) EXPECT_GT(s, 0);
    session_set_remove(&set, a);
    ASSERT_EQ(set.count, 2);
    EXPECT_EQ(set.sessions[0].sess_id, c);
    EXPECT_EQ(set.sessions[1].sess_id, b);
    EXPECT_EQ(session_set_find(&set, a), -1);
    EXPECT_EQ(session_set_find(&set, b), 20);
    EXPECT_EQ(session_set_find(&set, c), 30);

    session_set_remove(&set, 12345);  /* unknown id: nothing happens */
    session_set_remove(&set, -1);
    EXPECT_EQ(set.count, 2);
    session_set_remove(&set, b);      /* the last entry is copied onto itself */
    ASSERT_EQ(set.count, 1);
    EXPECT_EQ(set.sessions[0].sess_id, c);
}

TEST(Sessions, SameUserTwiceAndFullTable)
{
    static SessionSet set;
    session_set_init(&set);
    int first = session_set_add(&set, 7);
    int second = session_set_add(&set, 7);
    EXPECT_NE(first, second);
    session_set_remove(&set, first);
    EXPECT_EQ(session_set_find(&set, second), 7);
    EXPECT_EQ(session_set_find(&set, first), -1);

    session_set_init(&set);
    std::set<int> ids;
    for (int i = 0; i < SESSION_LIMIT; i++) {
        int s = session_set_add(&set, i);
        ASSERT_GT(s, 0);
        ids.insert(s);
    }
    EXPECT_EQ(ids.size(), (size_t)SESSION_LIMIT);
    EXPECT_EQ(session_set_add(&set, 5000), -1);
    EXPECT_EQ(set.count, SESSION_LIMIT);
    for (int i = 0; i < SESSION_LIMIT; i++) EXPECT_EQ(set.sessions[i].user_id, i);
}

/* Ending a user's sessions ends all of them, wherever they sit (first,
** side by side, last), and no one else's. */
TEST(Sessions, RemoveUserEndsAllOfItsSessions)
{
    static SessionSet set;
    session_set_init(&set);
    int users[] = {7, 7, 3, 7, 9, 7};
    int ids[6];
    for (int i = 0; i < 6; i++) ids[i] = session_set_add(&set, users[i]);
    EXPECT_EQ(session_set_remove_user(&set, 7), 4);
    for (int i = 0; i < 6; i++) EXPECT_EQ(session_set_find(&set, ids[i]), users[i] == 7 ? -1 : users[i]);
    EXPECT_EQ(session_set_remove_user(&set, 7), 0);
    EXPECT_EQ(session_set_remove_user(&set, 9), 1);
    EXPECT_EQ(session_set_find(&set, ids[2]), 3);
    EXPECT_NE(session_set_add(&set, 7), -1);
}

TEST(Validators, AcceptEverything)
{
    HTTP_String inputs[] = {HTTP_String{nullptr, 0}, HTTP_STR(" "), HTTP_STR("<b>x</b>"),
                            HTTP_STR("\x01\xFF")};
    for (HTTP_String s : inputs) {
        EXPECT_TRUE(valid_name(s));
        EXPECT_TRUE(valid_email(s));
        EXPECT_TRUE(valid_pass(s));
        EXPECT_TRUE(valid_post_title(s));
        EXPECT_TRUE(valid_post_content(s));
    }
}
