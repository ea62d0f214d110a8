/*
 * Exercises accounts, log-in sessions, form validators and mail tokens against expected return
 * codes and stored state. The account tests run on a fixture that opens an in-memory SQLite
 * database, creates Users and only then calls accounts_init, because that call reads the table's
 * columns. The session tests work on a SessionSet directly, reading its entries where the order
 * matters, and one test drives the same steps through SessionStore in memory and as database rows.
 * The validator tests feed tables of strings and verdicts to one shared loop. Failures come back
 * as negative numbers such as -404, so an id is recognised by being zero or more.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <sodium.h>

#include "forum/accounts.h"
#include "forum/database.h"
#include "forum/sessions.h"
#include "forum/text.h"
#include "forum/tokens.h"

// The UNIQUE username is what makes a second account of the same name fail. Addresses carry no
// such rule here, so a test that needs one account per address adds its own index.
static const char *kSchema =
    "CREATE TABLE Users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE,"
    " email TEXT NOT NULL, password TEXT NOT NULL);";

// The db handle the tests use is not a member of this fixture: create_user takes no database
// argument, while user_exists is given the Database record. Both must therefore refer to the same
// connection, which SetUp opens afresh for each test.
struct AccountsTest : testing::Test {
    Database database = {}; /* what accounts_init finds */
    void SetUp() override
    {
        // sodium_init returns 1 when the library is already initialised, as it is from the second
        // test on, so the check is for zero or more and not for zero. A fatal failure in SetUp
        // makes the test body be skipped.
        ASSERT_GE(sodium_init(), 0);
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(accounts_init(&database), 0);
    }
    void TearDown() override
    {
        // An in-memory database disappears with its connection, so no account survives into the
        // next test and ids start again from an empty table.
        sqlite3_close(db);
        db = nullptr;
    }
    // Reads the column with plain SQL, past the accounts code, so that a test sees what was really
    // written. An id without a row gives the empty string.
    std::string stored_password(int id)
    {
        sqlite3_stmt *stmt;
        sqlite3_prepare_v2(db, "SELECT password FROM Users WHERE id = ?", -1, &stmt, nullptr);
        sqlite3_bind_int(stmt, 1, id);
        // SQLite owns the column's text and releases it at finalize, so it is copied into the
        // string first.
        std::string r =
            sqlite3_step(stmt) == SQLITE_ROW ? (const char *)sqlite3_column_text(stmt, 0) : "";
        sqlite3_finalize(stmt);
        return r;
    }
};

// Each id must lead back to its own account. The password "secret" is valid for ann but must fail
// for bob, and "Bob" must not match bob, since names are compared with case. A wrong password and
// an unknown name give the same -404.
TEST_F(AccountsTest, CreateAndVerify)
{
    int bob = create_user(HTTP_STR("bob"), HTTP_STR("bob@example.org"), HTTP_STR("hunter2"));
    int ann = create_user(HTTP_STR("ann"), HTTP_STR(""), HTTP_STR("secret"));
    ASSERT_GE(bob, 0);
    ASSERT_GE(ann, 0);
    EXPECT_NE(bob, ann);

    EXPECT_EQ(user_exists(&database, HTTP_STR("bob"), HTTP_STR("hunter2")), bob);
    EXPECT_EQ(user_exists(&database, HTTP_STR("ann"), HTTP_STR("secret")), ann);
    EXPECT_EQ(user_exists(&database, HTTP_STR("bob"), HTTP_STR("hunter3")), -404);
    EXPECT_EQ(user_exists(&database, HTTP_STR("bob"), HTTP_STR("secret")), -404);
    EXPECT_EQ(user_exists(&database, HTTP_STR("nobody"), HTTP_STR("hunter2")), -404);
    EXPECT_EQ(user_exists(&database, HTTP_STR("Bob"), HTTP_STR("hunter2")), -404);
}

TEST_F(AccountsTest, PasswordStoredAsArgon2idHashOnly)
{
    int id = create_user(HTTP_STR("carol"), HTTP_STR("c@x"), HTTP_STR("correct horse"));
    ASSERT_GE(id, 0);
    std::string stored = stored_password(id);
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test; text found further on, or nowhere, gives npos and fails.
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
    // The encoded hash carries its own cost: m is memory in KiB, so 19456 is 19 * 1024, or 19 MiB,
    // and t=2 is the number of passes. Changing the cost in the accounts code must be followed
    // here.
    EXPECT_NE(stored.find("m=19456,t=2"), std::string::npos) << stored;

    /* A fresh salt per hash: the same password never hashes the same. */
    int other = create_user(HTTP_STR("dave"), HTTP_STR("d@x"), HTTP_STR("correct horse"));
    EXPECT_NE(stored_password(other), stored);
}

TEST_F(AccountsTest, EmptyFieldsAndDuplicates)
{
    // A null pointer with length 0 stands for empty text. The columns are NOT NULL, so the insert
    // succeeds only if such a field reaches SQLite as an empty string and not as NULL.
    EXPECT_GE(
        create_user(HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0}), 0);
    EXPECT_GE(user_exists(&database, HTTP_String{nullptr, 0}, HTTP_String{nullptr, 0}), 0);

    /* A taken name is the visitor's to change: 409, and nothing printed. */
    ASSERT_GE(create_user(HTTP_STR("eve"), HTTP_STR("e@x"), HTTP_STR("one")), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_user(HTTP_STR("eve"), HTTP_STR("e2@x"), HTTP_STR("two")), -409);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The refused second creation must leave eve's row alone: had it replaced the password, "two"
    // would now log in.
    EXPECT_EQ(user_exists(&database, HTTP_STR("eve"), HTTP_STR("two")), -404);
}

/* With the shipped index of one account per address (ASCII case aside),
** a taken address is told apart from a taken name, the name first. */
TEST_F(AccountsTest, TakenAddressIsToldFromTakenName)
{
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE UNIQUE INDEX UsersByEmail ON Users(lower(email))"
                           " WHERE email != ''",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_GE(create_user(HTTP_STR("ann"), HTTP_STR("Ann@Example.org"), HTTP_STR("one")), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_user(HTTP_STR("bo"), HTTP_STR("ann@EXAMPLE.ORG"), HTTP_STR("two")),
              ACCOUNT_EMAIL_TAKEN);
    // First the name alone is taken, then both name and address are. Both give -409, which fixes
    // the order of the answers: the address is reported only when the name is free.
    EXPECT_EQ(create_user(HTTP_STR("ann"), HTTP_STR("other@example.org"), HTTP_STR("two")), -409);
    EXPECT_EQ(create_user(HTTP_STR("ann"), HTTP_STR("ann@example.org"), HTTP_STR("two")), -409);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    /* Only ASCII letters fold; an address without one is anyone's. */
    EXPECT_GE(create_user(HTTP_STR("cy"), HTTP_STR("\xC3\x84@example.org"), HTTP_STR("x")), 0);
    // The two addresses differ only in the case of a non-ASCII letter, C3 84 against C3 A4.
    // SQLite's built-in lower() leaves those bytes as they are, so the index keys stay different
    // and both accounts are accepted.
    EXPECT_GE(create_user(HTTP_STR("di"), HTTP_STR("\xC3\xA4@example.org"), HTTP_STR("x")), 0);
    EXPECT_GE(create_user(HTTP_STR("ed"), HTTP_STR(""), HTTP_STR("x")), 0);
    EXPECT_GE(create_user(HTTP_STR("fay"), HTTP_STR(""), HTTP_STR("x")), 0);
    char name[8];
    // Ann has id 1 as the first row of an empty table. The result is the name's length, and a name
    // that does not fit gives -1 instead of a shortened one: three bytes into room for two fails
    // in the last check.
    EXPECT_EQ(account_name(1, name, (int)sizeof name), 3);
    EXPECT_EQ(std::string(name, 3), "ann");
    EXPECT_EQ(account_name(99, name, (int)sizeof name), -1);
    EXPECT_EQ(account_name(1, name, 2), -1);
}

TEST_F(AccountsTest, OtherConstraintFailuresAre500)
{
    // Swaps in a table whose CHECK refuses one particular address. SQLite reports UNIQUE and CHECK
    // violations under the same primary constraint code, so answering 409 to that code alone would
    // give the wrong result here; only a taken name or address is the visitor's to change.
    ASSERT_EQ(
        sqlite3_exec(db,
                     "DROP TABLE Users; CREATE TABLE Users (id INTEGER PRIMARY KEY,"
                     " username TEXT UNIQUE, email TEXT CHECK (email <> 'refused'), password TEXT)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_user(HTTP_STR("frank"), HTTP_STR("refused"), HTTP_STR("password")), -500);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to prepare statement: CHECK constraint failed"), std::string::npos)
        << err;
    EXPECT_EQ(user_exists(&database, HTTP_STR("frank"), HTTP_STR("password")), -404);
}

/* A name no account has costs a log-in what a wrong password costs: one
** verification of a hash of the stored cost. */
TEST_F(AccountsTest, EveryLogInVerifiesOneHash)
{
    int bob = create_user(HTTP_STR("bob"), HTTP_STR("b@x"), HTTP_STR("hunter22"));
    ASSERT_GE(bob, 0);
    // This row is written with SQL because create_user would store a real hash. Its password
    // column holds "!", which is no Argon2 string, so no password can match it, not even the
    // identical text "!".
    ASSERT_EQ(
        sqlite3_exec(db, "INSERT INTO Users (username, email, password) VALUES ('nohash', '', '!')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    struct Case {
        HTTP_String name, pass;
        int result;
    } cases[] = {
        {HTTP_STR("bob"), HTTP_STR("hunter22"), bob},
        {HTTP_STR("bob"), HTTP_STR("hunter23"), -404},
        {HTTP_STR("nobody"), HTTP_STR("hunter22"), -404},
        {HTTP_STR(""), HTTP_STR(""), -404},
        {HTTP_STR("nohash"), HTTP_STR("!"), -404},
    };
    for (const Case &c : cases) {
        // The counter keeps running across log-ins, so each case takes the difference. It must be
        // exactly 1 for a correct password, a wrong one, a missing name, an empty name and an
        // unusable stored hash: returning early on any of these would show as 0.
        long before = accounts_verifications(&database);
        EXPECT_EQ(user_exists(&database, c.name, c.pass), c.result) << c.name.ptr;
        EXPECT_EQ(accounts_verifications(&database) - before, 1) << c.name.ptr;
    }
}

/* The standing comes from the moderation columns Users has, read once by
** accounts_init: a column that is not there is 0 for everyone. */
TEST_F(AccountsTest, StandingReadsTheColumnsUsersHas)
{
    // The columns text is spliced into CREATE TABLE, and the DEFAULT gives the new account its
    // value without create_user having to know the column. The last case has both columns in
    // another order and letter case, with moderator at 0, so a column that is present but zero
    // must add no bit.
    struct Case {
        const char *columns;
        int standing; /* of an account with 1 in each column it has */
    } cases[] = {
        {"", 0},
        {", moderator INTEGER NOT NULL DEFAULT 1", ACCOUNT_MODERATOR},
        {", suspended INTEGER NOT NULL DEFAULT 1", ACCOUNT_SUSPENDED},
        {", moderator INTEGER NOT NULL DEFAULT 1, suspended INTEGER NOT NULL DEFAULT 1",
         ACCOUNT_MODERATOR | ACCOUNT_SUSPENDED},
        {", SUSPENDED INTEGER NOT NULL DEFAULT 1, Moderator INTEGER NOT NULL DEFAULT 0",
         ACCOUNT_SUSPENDED},
    };
    for (const Case &c : cases) {
        std::string schema = std::string("DROP TABLE Users; CREATE TABLE Users (id INTEGER PRIMARY "
                                         "KEY, username TEXT, email TEXT, password TEXT") +
                             c.columns + ")";
        ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // Changing the table is not enough: the set of columns is remembered from the previous
        // accounts_init, so the call has to be repeated after each new schema and before the
        // account is looked at.
        ASSERT_EQ(accounts_init(&database), 0);
        int id = create_user(HTTP_STR("gil"), HTTP_STR("g@x"), HTTP_STR("password"));
        ASSERT_GE(id, 0);
        EXPECT_EQ(account_standing(&database, id), c.standing) << c.columns;
        // The table was just recreated and holds a single row, so the next id belongs to nobody.
        // That must be -404 and not 0, which would mean an ordinary account.
        EXPECT_EQ(account_standing(&database, id + 1), -404) << c.columns;
    }
}

TEST_F(AccountsTest, DatabaseFailureIs500)
{
    // The table goes away after accounts_init has succeeded, so the failure first appears in the
    // calls themselves. It must be -500 in both, kept apart from the -404 that means a wrong name
    // or password, with SQLite's own message on standard error.
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE Users", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_user(HTTP_STR("x"), HTTP_STR("y"), HTTP_STR("z")), -500);
    EXPECT_EQ(user_exists(&database, HTTP_STR("x"), HTTP_STR("z")), -500);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no such table: Users"), std::string::npos) << err;
}

/* A session as its holder sees it: the number and the cookie's value. */
struct Held {
    int id;
    std::string cookie;
    bool operator<(const Held &o) const { return id < o.id; }
};

// Adds a session and copies the cookie's text out by its length, since the SessionCookie is a
// local that ends with this call.
static Held add(SessionSet *set, int user_id)
{
    SessionCookie cookie;
    int id = session_set_add(set, user_id, &cookie);
    return Held{id, std::string(cookie.text, (size_t)cookie.len)};
}

// Looks a cookie up and checks the reported session number on the way: -1 when nothing is found,
// otherwise the number the cookie starts with, which atoi reads up to the first character that is
// no digit. A successful lookup also marks the session as just used, and the tests below call it
// for that effect alone.
static int find(SessionSet *set, const std::string &cookie)
{
    int sess_id;
    int user = session_set_find(set, HTTP_String{cookie.data(), (int)cookie.size()}, &sess_id);
    EXPECT_EQ(sess_id, user < 0 ? -1 : atoi(cookie.c_str()));
    return user;
}

static int find(SessionSet *set, const Held &held)
{
    return find(set, held.cookie);
}

/* A password change keeps the account's other data, makes the old password
** fail and the new one pass, and ends the reset links still open (and only
** those of the account); a failed change leaves everything as it was. */
TEST_F(AccountsTest, SetPasswordEndsOpenResetLinks)
{
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE MailTokens (id INTEGER PRIMARY KEY, user_id INTEGER,"
                           " purpose TEXT, hash BLOB, address TEXT, created INTEGER,"
                           " ended INTEGER);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    int bob = create_user(HTTP_STR("bob"), HTTP_STR("b@example.org"), HTTP_STR("old-password"));
    int ann = create_user(HTTP_STR("ann"), HTTP_STR("a@example.org"), HTTP_STR("ann-password"));
    ASSERT_GE(bob, 0);
    ASSERT_GE(ann, 0);
    // The four links differ in one respect each: bob's open reset link, one of his that had
    // already ended, his open link for another purpose, and ann's open reset link. Only the first
    // may change.
    std::string links = "INSERT INTO MailTokens (user_id, purpose, hash, address, created, ended)"
                        " VALUES (" +
                        std::to_string(bob) + ", 'reset', x'01', '', 1, NULL), (" +
                        std::to_string(bob) + ", 'reset', x'02', '', 1, 5), (" +
                        std::to_string(bob) + ", 'address', x'03', '', 1, NULL), (" +
                        std::to_string(ann) + ", 'reset', x'04', '', 1, NULL);";
    ASSERT_EQ(sqlite3_exec(db, links.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

    EXPECT_EQ(accounts_check_password(&database, bob, HTTP_STR("old-password")), OUTCOME_OK);
    EXPECT_EQ(accounts_check_password(&database, bob, HTTP_STR("ann-password")), OUTCOME_FORBIDDEN);
    // An id without an account is answered like a wrong password, so a caller cannot tell the two
    // apart from this result.
    EXPECT_EQ(accounts_check_password(&database, 9999, HTTP_STR("old-password")),
              OUTCOME_FORBIDDEN);
    ASSERT_EQ(accounts_set_password(bob, HTTP_STR("new-password")), OUTCOME_OK);
    EXPECT_EQ(accounts_check_password(&database, bob, HTTP_STR("old-password")), OUTCOME_FORBIDDEN);
    EXPECT_EQ(accounts_check_password(&database, bob, HTTP_STR("new-password")), OUTCOME_OK);
    EXPECT_EQ(user_exists(&database, HTTP_STR("bob"), HTTP_STR("new-password")), bob);
    EXPECT_EQ(accounts_check_password(&database, ann, HTTP_STR("ann-password")), OUTCOME_OK);

    sqlite3_stmt *stmt;
    // Folds the table into one string of hash and open flag, where ended IS NULL gives 1 for an
    // open link. The inner ORDER BY makes the order predictable. The expected text reads: both of
    // bob's reset links closed, his address link and ann's reset link still open.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT group_concat(hex(hash) || ':' || (ended IS NULL), ' ')"
                                 " FROM (SELECT * FROM MailTokens ORDER BY hash)",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ((const char *)sqlite3_column_text(stmt, 0), "01:0 02:0 03:1 04:1");
    sqlite3_finalize(stmt);

    /* No such account: nothing is written. */
    EXPECT_EQ(accounts_set_password(9999, HTTP_STR("new-password")), OUTCOME_FAILED);
    EXPECT_EQ(accounts_check_password(&database, ann, HTTP_STR("ann-password")), OUTCOME_OK);
}

TEST(Sessions, FindAddRemove)
{
    ASSERT_GE(sodium_init(), 0);
    static SessionSet set;
    session_set_init(&set);
    // These texts are bare numbers or nothing at all, up to the largest int. On an empty table
    // each must simply be not found.
    for (const char *c : {"", "-1", "0", "1", "42", "2147483647"}) EXPECT_EQ(find(&set, c), -1);

    Held a = add(&set, 10);
    Held b = add(&set, 20);
    Held c = add(&set, 30);
    for (const Held &h : {a, b, c}) EXPECT_GT(h.id, 0);
    session_set_remove(&set, a.id);
    ASSERT_EQ(set.count, 2);
    // Removal fills the gap with the last entry instead of shifting the rest: a, b, c without a
    // becomes c, b. Positions in the table therefore say nothing about age, and a session must be
    // looked up again after a removal.
    EXPECT_EQ(set.sessions[0].sess_id, c.id);
    EXPECT_EQ(set.sessions[1].sess_id, b.id);
    EXPECT_EQ(find(&set, a), -1);
    EXPECT_EQ(find(&set, b), 20);
    EXPECT_EQ(find(&set, c), 30);

    session_set_remove(&set, 12345); /* unknown id: nothing happens */
    session_set_remove(&set, -1);
    EXPECT_EQ(set.count, 2);
    session_set_remove(&set, b.id); /* the last entry is copied onto itself */
    ASSERT_EQ(set.count, 1);
    EXPECT_EQ(set.sessions[0].sess_id, c.id);
}

TEST(Sessions, SameUserTwiceAndFullTable)
{
    static SessionSet set;
    session_set_init(&set);
    Held first = add(&set, 7);
    Held second = add(&set, 7);
    // One user may hold several sessions, each with its own number and cookie, so that ending the
    // first leaves the second usable.
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(first.cookie, second.cookie);
    session_set_remove(&set, first.id);
    EXPECT_EQ(find(&set, second), 7);
    EXPECT_EQ(find(&set, first), -1);

    // Starting over drops the session still held, so the loop below can fill the table to exactly
    // SESSION_LIMIT.
    session_set_init(&set);
    std::set<int> ids;
    std::vector<Held> sess(SESSION_LIMIT);
    for (int i = 0; i < SESSION_LIMIT; i++) {
        sess[i] = add(&set, i);
        ASSERT_GT(sess[i].id, 0);
        ids.insert(sess[i].id);
    }
    EXPECT_EQ(ids.size(), (size_t)SESSION_LIMIT);
    for (int i = 0; i < SESSION_LIMIT; i++) EXPECT_EQ(set.sessions[i].user_id, i);

    /* A full table ends its least recently used session, the first one. */
    Held extra = add(&set, 5000);
    EXPECT_GT(extra.id, 0);
    // The new session takes over the place of an ended one but not its number: a number seen
    // during the filling must not come back for the next log-in.
    EXPECT_EQ(ids.count(extra.id), 0u);
    EXPECT_EQ(set.count, SESSION_LIMIT);
    EXPECT_EQ(find(&set, sess[0]), -1);
    EXPECT_EQ(find(&set, extra), 5000);
    for (int i = 1; i < SESSION_LIMIT; i++) ASSERT_EQ(find(&set, sess[i]), i) << i;
}

/* Ending a user's sessions ends all of them, wherever they sit (first,
** side by side, last), and no one else's. */
TEST(Sessions, RemoveUserEndsAllOfItsSessions)
{
    static SessionSet set;
    session_set_init(&set);
    // User 7 sits at positions 0, 1, 3 and 5. With gaps filled from the end, removing position 0
    // can bring the entry from position 5 there, again one of user 7's; a scan that moved on
    // without looking at the same position again would miss it.
    int users[] = {7, 7, 3, 7, 9, 7};
    Held ids[6];
    for (int i = 0; i < 6; i++) ids[i] = add(&set, users[i]);
    EXPECT_EQ(session_set_remove_user(&set, 7), 4);
    for (int i = 0; i < 6; i++) EXPECT_EQ(find(&set, ids[i]), users[i] == 7 ? -1 : users[i]);
    EXPECT_EQ(session_set_remove_user(&set, 7), 0);
    EXPECT_EQ(session_set_remove_user(&set, 9), 1);
    EXPECT_EQ(find(&set, ids[2]), 3);
    EXPECT_NE(add(&set, 7).id, -1);
}

/* A full table of sessions from 1024 accounts, 100 more log-ins: each one
** gets a session; the ones used lately and one in constant use stay; the
** 100 least recently used end. */
TEST(Sessions, ChurnEndsTheLeastRecentlyUsed)
{
    static SessionSet set;
    session_set_init(&set);
    std::vector<Held> sess(SESSION_LIMIT);
    // Each session belongs to a different user, so the limit per account plays no part and only
    // the age across the whole table decides.
    for (int i = 0; i < SESSION_LIMIT; i++) sess[i] = add(&set, 1000 + i);
    // Looking up the first 100 makes them the most recently used, although they were added first.
    // Without the refresh they would be the ones to end.
    for (int i = 0; i < 100; i++) ASSERT_EQ(find(&set, sess[i]), 1000 + i);
    /* Least recently used now: sess[100], sess[101], ... */
    const int busy = 150;
    std::vector<Held> fresh;
    for (int k = 0; k < 100; k++) {
        // The lookup comes before the add in each round, so session 150 is never the oldest when a
        // place is needed, although its neighbours on both sides end.
        ASSERT_EQ(find(&set, sess[busy]), 1000 + busy) << "busy session lost at " << k;
        Held s = add(&set, 5000 + k);
        ASSERT_GT(s.id, 0);
        fresh.push_back(s);
    }
    EXPECT_EQ(set.count, SESSION_LIMIT);
    for (int k = 0; k < 100; k++) EXPECT_EQ(find(&set, fresh[k]), 5000 + k);
    int ended = 0;
    for (int i = 0; i < SESSION_LIMIT; i++) {
        // Sessions 100 to 200 are 101 entries, and leaving out the busy one gives the 100 that had
        // to make room for the 100 new log-ins.
        bool should_end = i >= 100 && i <= 200 && i != busy;
        int got = find(&set, sess[i]);
        EXPECT_EQ(got, should_end ? -1 : 1000 + i) << "session " << i;
        ended += got == -1;
    }
    EXPECT_EQ(ended, 100);
}

/* One account holds at most 16 sessions: its 17th log-in ends its own
** least recently used one, even in a full table, and nobody else's. */
TEST(Sessions, SeventeenthLogInEndsTheAccountsOwnOldest)
{
    static SessionSet set;
    session_set_init(&set);
    // Leaves exactly enough room for one account to reach its own limit at the moment the table
    // becomes full, so that both limits apply to the next log-in.
    const int others = SESSION_LIMIT - SESSIONS_PER_USER;
    std::vector<Held> other(others), own(SESSIONS_PER_USER);
    for (int i = 0; i < others; i++) other[i] = add(&set, 100 + i);
    for (int i = 0; i < SESSIONS_PER_USER; i++) own[i] = add(&set, 7);
    ASSERT_EQ(set.count, SESSION_LIMIT);
    EXPECT_EQ(find(&set, own[0]), 7); /* own[1] is now the account's oldest */

    // The other accounts' sessions were added earlier and are older than any of user 7's. An
    // eviction by age alone would end other[0]; the account's limit must be looked at first, and
    // it ends own[1].
    Held seventeenth = add(&set, 7);
    EXPECT_GT(seventeenth.id, 0);
    EXPECT_EQ(set.count, SESSION_LIMIT);
    EXPECT_EQ(find(&set, seventeenth), 7);
    for (int i = 0; i < SESSIONS_PER_USER; i++) {
        int want = i == 1 ? -1 : 7;
        EXPECT_EQ(find(&set, own[i]), want) << i;
    }
    for (int i = 0; i < others; i++) ASSERT_EQ(find(&set, other[i]), 100 + i) << i;
    int held = 0;
    for (int i = 0; i < set.count; i++) held += set.sessions[i].user_id == 7;
    EXPECT_EQ(held, SESSIONS_PER_USER);

    /* Below its limit, an account in a full table ends someone else's
    ** least recently used session: the account's own stay. */
    session_set_remove(&set, own[5].id);
    Held other_lru = other[0];
    // Makes other[0] the least recently used of the whole table by touching everything else after
    // it. The lookups of own[1] and own[5] in the next loop find nothing and change nothing.
    for (int i = 1; i < others; i++) find(&set, other[i]);
    for (int i = 0; i < SESSIONS_PER_USER; i++) find(&set, own[i]);
    find(&set, seventeenth);
    add(&set, 999); /* refills the table */
    ASSERT_EQ(set.count, SESSION_LIMIT);
    // With 15 sessions the account is below its limit, so this log-in takes the place of the
    // oldest entry in the table, whoever owns it.
    EXPECT_GT(add(&set, 7).id, 0);
    EXPECT_EQ(find(&set, other_lru), -1);
    for (int i = 0; i < SESSIONS_PER_USER; i++) {
        int want = i == 1 || i == 5 ? -1 : 7;
        EXPECT_EQ(find(&set, own[i]), want) << i;
    }
}

/* ---- Validators --------------------------------------------------- */

/* The session store answers alike wherever its sessions are: in the memory
** table, and as rows of the database's Sessions table (the store keeps rows
** whenever the database record names a file; here the rows go into the
** fixture's connection). Only the cookie line tells them apart. */
TEST_F(AccountsTest, SessionStoreAnswersAlikeInMemoryAndInTheFile)
{
    ASSERT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE Sessions (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL,"
                     " secret_hash BLOB NOT NULL, created INTEGER NOT NULL,"
                     " last_used INTEGER NOT NULL, notice TEXT, agent TEXT NOT NULL DEFAULT '')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    static SessionSet table;
    Database file = {};
    // Setting the path is what selects rows over the memory table; nothing here opens a file of
    // that name.
    file.path = "forum.db";
    struct Place {
        const char *what;
        SessionStore store;
        // In memory the cookie has no Max-Age, so the browser drops it when its own session ends.
        // Rows outlive the process, and their cookie asks for 2592000 seconds, which is 30 * 24 *
        // 3600, or 30 days.
        const char *cookie_end; /* of the Set-Cookie line */
    } places[] = {
        {"memory", session_store_open(&database, &table), "; Path=/; HttpOnly"},
        {"file", session_store_open(&file, &table), "; Path=/; HttpOnly; Max-Age=2592000"},
    };
    for (Place &p : places) {
        SessionStore *store = &p.store;
        // The two lambdas hide the functions of the same names above, so the steps below read
        // alike but go through the store.
        auto add = [&](int user_id) {
            SessionCookie cookie;
            int id = session_store_add(store, user_id, HTTP_STR("Firefox on Linux"), &cookie);
            EXPECT_GT(id, 0) << p.what;
            return Held{id, std::string(cookie.text, (size_t)cookie.len)};
        };
        auto find = [&](const Held &h) {
            SessionFound found;
            session_store_find(store, HTTP_String{h.cookie.data(), (int)h.cookie.size()}, false,
                               &found);
            EXPECT_EQ(found.sess_id, found.user_id < 0 ? -1 : h.id) << p.what;
            return found;
        };
        Held a = add(7), b = add(7), c = add(7), d = add(9);
        EXPECT_EQ(find(a).user_id, 7) << p.what;
        EXPECT_EQ(find(d).user_id, 9) << p.what;
        Held forged = {b.id, b.cookie};
        // Picks a replacement that is sure to differ from the last character. The number in front
        // stays valid, so the lookup can fail only because the rest of the cookie is checked too.
        forged.cookie.back() = forged.cookie.back() == 'A' ? 'B' : 'A';
        EXPECT_EQ(find(forged).user_id, -1) << p.what;

        char line[128];
        int n = session_store_cookie_line(store, HTTP_String{a.cookie.data(), (int)a.cookie.size()},
                                          line, (int)sizeof line);
        EXPECT_EQ(std::string(line, (size_t)n), "Set-Cookie: sess_id=" + a.cookie + p.cookie_end);

        EXPECT_TRUE(session_store_put_notice(store, b.id, HTTP_STR("bob is suspended")));
        SessionFound noticed = find(b);
        EXPECT_EQ(std::string(noticed.notice.ptr, (size_t)noticed.notice.len), "bob is suspended")
            << p.what;
        // An empty notice takes the earlier one away again; the session itself stays.
        EXPECT_TRUE(session_store_put_notice(store, b.id, HTTP_String{nullptr, 0}));
        EXPECT_EQ(find(b).notice.len, 0) << p.what;

        SessionInfo list[SESSIONS_PER_USER];
        // The count is asserted because the next lines read three entries. They are compared as a
        // set, since the order of the list is not part of what both places promise.
        ASSERT_EQ(session_store_list(store, 7, list, SESSIONS_PER_USER), 3) << p.what;
        std::set<int> listed = {list[0].sess_id, list[1].sess_id, list[2].sess_id};
        EXPECT_EQ(listed, (std::set<int>{a.id, b.id, c.id})) << p.what;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(std::string(list[i].agent, (size_t)list[i].agent_len), "Firefox on Linux")
                << p.what;

        /* One session ends by itself, and only for its own account. */
        EXPECT_EQ(session_store_end_own(store, 9, b.id), 0) << p.what;
        EXPECT_EQ(find(b).user_id, 7) << p.what;
        EXPECT_EQ(session_store_end_own(store, 7, c.id), 1) << p.what;
        EXPECT_EQ(find(c).user_id, -1) << p.what;
        EXPECT_EQ(find(b).user_id, 7) << p.what;
        EXPECT_EQ(session_store_end_own(store, 7, c.id), 0) << p.what;

        EXPECT_TRUE(session_store_remove_others(store, 7, a.id));
        EXPECT_EQ(find(a).user_id, 7) << p.what;
        EXPECT_EQ(find(b).user_id, -1) << p.what;
        EXPECT_EQ(find(c).user_id, -1) << p.what;
        session_store_remove(store, a.id);
        EXPECT_EQ(find(a).user_id, -1) << p.what;
        EXPECT_TRUE(session_store_remove_user(store, 9));
        EXPECT_EQ(find(d).user_id, -1) << p.what;

        /* A session opened in a transaction that is rolled back is gone. */
        ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        Held e = add(7);
        ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        // The rollback takes the row away but cannot reach the memory table, which is no part of
        // the transaction. The undo removes the session there, and has to be harmless when the row
        // has already gone.
        session_store_undo_add(store, e.id);
        EXPECT_EQ(find(e).user_id, -1) << p.what;
        EXPECT_EQ(session_store_list(store, 7, list, SESSIONS_PER_USER), 0) << p.what;
    }
}

/* A log-in's User-Agent becomes a short description from a fixed table:
** the first browser and the first system in the table's order, never
** anything of the header itself. */
TEST(SessionAgent, DescribesTheBrowserAndSystem)
{
    // A user agent often names several browsers and systems: this one holds both Chrome and
    // Safari, one with Edg holds those two as well, and one with Android also says Linux. The more
    // specific word must therefore come earlier in the table, or the general one would win.
    const std::string chrome_linux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, "
                                     "like Gecko) Chrome/124.0.0.0 Safari/537.36";
    // The last two cases sit on either side of the scan limit. "Firefox/125.0" is 13 bytes, so
    // after SESSION_AGENT_SCAN - 13 spaces it ends on the last byte looked at and is found; after
    // SESSION_AGENT_SCAN spaces it begins just past the limit and is not.
    const struct {
        std::string user_agent, description;
    } cases[] = {
        {"Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
         "Firefox on Linux"},
        {chrome_linux, "Chrome on Linux"},
        {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/124.0.0.0 Mobile Safari/537.36",
         "Chrome on Android"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
         "like Gecko) Version/17.4 Mobile/15E148 Safari/604.1",
         "Safari on iPhone"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
         "like Gecko) CriOS/124.0.6367.88 Mobile/15E148 Safari/604.1",
         "Chrome on iPhone"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.4 Safari/605.1.15",
         "Safari on macOS"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/124.0.0.0 Safari/537.36 Edg/124.0.2478.67",
         "Edge on Windows"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/124.0.0.0 Safari/537.36 OPR/109.0.0.0",
         "Opera on Windows"},
        {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/124.0.0.0 Safari/537.36",
         "Chrome on ChromeOS"},
        {"curl/8.5.0", "curl"},
        {"Wget/1.21.4", "Wget"},
        {"", "Unknown browser"},
        {"<script>alert(1)</script>", "Unknown browser"},
        {"SomeBot/1.0 (Linux)", "Unknown browser on Linux"},
        {"firefox/125.0", "Unknown browser"}, /* the words are matched as written */
        /* Only the first bytes are looked at, however long the header. */
        {std::string(SESSION_AGENT_SCAN, ' ') + "Firefox/125.0 (Linux)", "Unknown browser"},
        {std::string(SESSION_AGENT_SCAN - 13, ' ') + "Firefox/125.0", "Firefox"},
    };
    for (const auto &c : cases) {
        char out[SESSION_AGENT_MAX];
        int n =
            session_describe_agent(HTTP_String{c.user_agent.data(), (int)c.user_agent.size()}, out);
        EXPECT_EQ(std::string(out, (size_t)n), c.description) << c.user_agent;
        // The returned length leaves out the terminator, so the text and its final zero must fit
        // in SESSION_AGENT_MAX bytes together.
        EXPECT_EQ(out[n], '\0') << c.user_agent;
    }
}

// Repeats a byte sequence, so for a multi-byte character n is the count in characters and the size
// in bytes is a multiple of it.
static std::string rep(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

struct ValidatorCase {
    // A std::string keeps its own length, so a case can contain a zero byte if it is built with an
    // explicit size.
    std::string in;
    bool ok;
};

// Runs one validator over its table, passing pointer and length. The checks are not fatal, so one
// wrong verdict does not hide the rest, and a failure shows the first 40 bytes escaped with the
// full size.
static void check_table(bool (*valid)(HTTP_String), const char *field,
                        const std::vector<ValidatorCase> &cases)
{
    for (const ValidatorCase &c : cases)
        EXPECT_EQ(valid(HTTP_String{c.in.data(), (int)c.in.size()}), c.ok)
            << field << ": " << testing::PrintToString(c.in.substr(0, 40)) << " (" << c.in.size()
            << " bytes)";
}

/* Text that breaks UTF-8 in each way: stray continuation, cut short,
** overlong, surrogate, beyond U+10FFFF, a byte that never occurs. */
static const char *const kInvalidUtf8[] = {
    "a\x80",        "a\xC3",        "\xE2\x82",         "\xC0\xAF",
    "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
    "a\xFF"};

TEST(Validators, Name)
{
    // Names have 1 to 32 characters, counted as characters and not bytes. Spaces, the no-break
    // space C2 A0 included, are fine inside but not at either end, and control characters are
    // refused up to C2 9F, with C2 A1 the first case accepted after them. Some literals are split
    // because a hex escape would otherwise swallow a following letter such as b or D.
    std::vector<ValidatorCase> cases = {
        {"", false},
        {"a", true},
        {rep("a", 32), true},
        {rep("a", 33), false},
        {rep("\xC3\xA9", 32), true}, /* 32 characters in 64 bytes */
        {rep("\xC3\xA9", 33), false},
        {rep("\xF0\x9F\x98\x80", 32), true}, /* 32 characters in 128 bytes */
        {rep("\xF0\x9F\x98\x80", 33), false},
        {rep("\"", 32), true}, /* 192 bytes shown */
        {"Jane Doe", true},
        {"Jane\xC2\xA0"
         "Doe",
         true},
        {"<b>&amp;", true},
        {" bob", false},
        {"bob ", false},
        {"\tbob", false},
        {"bob\t", false},
        {"\xC2\xA0"
         "bob",
         false},
        {"bob\xC2\xA0", false},
        {"   ", false},
        {std::string("a\0b", 3), false},
        {"a\x1F"
         "b",
         false},
        {"a\nb", false},
        {"a\x7F", false},
        {"a\xC2\x80", false},
        {"a\xC2\x9F"
         "b",
         false},
        {"a\xC2\xA1", true},
    };
    for (const char *bad : kInvalidUtf8) cases.push_back({bad, false});
    check_table(valid_name, "name", cases);
}

TEST(Validators, Pass)
{
    // A password is taken as raw bytes, 8 to 1024 of them, with no demand on encoding or content,
    // which is why the invalid UTF-8 strings are not added here. Four two-byte letters make 8 and
    // pass; three and an "a" make 7 and fail.
    check_table(valid_pass, "pass",
                {
                    {"", false},
                    {"1234567", false},
                    {"12345678", true},
                    {rep("p", 1024), true},
                    {rep("p", 1025), false},
                    {rep("\xC3\xA9", 4), true}, /* bytes, not characters */
                    {rep("\xC3\xA9", 3) + "a", false},
                    {"        ", true},
                    {std::string("\0\x01\xFF\n\t \x7F\x80", 8), true},
                    {"correct horse battery staple", true},
                });
}

TEST(Validators, Email)
{
    // The limit is 254 bytes: 64 + 1 + 189 reaches it and one more fails. There must be exactly
    // one @ with something on both sides and no space or control character anywhere, but letters
    // outside ASCII are allowed.
    std::vector<ValidatorCase> cases = {
        {"", false},
        {"a@b", true},
        {"alice@example.org", true},
        {"j\xC3\xB6rg@ex\xC3\xA4mple.org", true},
        {rep("a", 64) + "@" + rep("b", 189), true}, /* 254 bytes */
        {rep("a", 64) + "@" + rep("b", 190), false},
        {"@b", false},
        {"a@", false},
        {"@", false},
        {"ab", false},
        {"a@@b", false},
        {"a@b@c", false},
        {"a b@c", false},
        {"a@b c", false},
        {" a@b", false},
        {"a@b ", false},
        {"a\tb@c", false},
        {"a\xC2\xA0"
         "b@c",
         false},
        {"a@b\xC2\xA0", false},
        {"a@b\r\n", false},
        {"a\x01@b", false},
        {"a@b\xC2\x85", false},
    };
    // The "@b" gives each broken string the shape of an address, so that the encoding is the only
    // reason left to refuse it.
    for (const char *bad : kInvalidUtf8) cases.push_back({std::string(bad) + "@b", false});
    check_table(valid_email, "email", cases);
}

TEST(Validators, PostTitle)
{
    // Titles may be empty and may begin or end with spaces, unlike names, but stay on one line:
    // tabs and line breaks are refused. The 200 are code points, so neither bytes, UTF-16 units
    // nor the escaped length matter.
    std::vector<ValidatorCase> cases = {
        {"", true}, /* a reply's */
        {"T", true},
        {rep("t", 200), true},
        {rep("t", 201), false},
        {rep("\xE2\x82\xAC", 200), true}, /* 200 characters in 600 bytes */
        {rep("\xE2\x82\xAC", 201), false},
        {rep("\"", 200), true}, /* 1200 bytes shown: still 200 characters */
        {rep("\"", 201), false},
        {rep("\xF0\x9F\x98\x80", 200), true}, /* 200 emoji, 400 UTF-16 units */
        {" spaced out ", true},
        {"\xC2\xA0nbsp\xC2\xA0", true},
        {"a\tb", false},
        {"a\r\nb", false},
        {"a\x7F", false},
        {"a\xC2\x85", false},
        {std::string("a\0", 2), false},
    };
    for (const char *bad : kInvalidUtf8) cases.push_back({bad, false});
    check_table(valid_post_title, "title", cases);
}

TEST(Validators, PostContent)
{
    // Content needs something besides white space and at most 3000 characters. In the line break
    // cases, 1499 times "a" and a break is 2998, and "ab" makes 3000; 1500 times and one more "a"
    // is 3001. A lone CR counts as one as well.
    std::vector<ValidatorCase> cases = {
        {"", false},
        {"x", true},
        {"   ", false},
        {"\r\n\r\n", false},
        {"\t \xC2\xA0\n", false},
        {" x ", true},
        {"\r\nx\r\n", true},
        {"line one\r\nline two", true},
        {"a\tb", true},
        /* Characters are what counts, whatever they become written out. */
        {rep("c", 3000), true},
        {rep("c", 3001), false},
        {rep("\xC3\xA9", 3000), true},
        {rep("\xF0\x9F\x98\x80", 3000), true}, /* 12,000 bytes of emoji */
        {rep("\xF0\x9F\x98\x80", 3001), false},
        {rep("\"", 3000), true}, /* 18,000 bytes shown */
        {rep("<", 3000) + "x", false},
        {rep("e\xCC\x81", 1500), true}, /* a combining mark is a character */
        {rep("e\xCC\x81", 1500) + "x", false},
        /* A line break sent as CR LF counts once. */
        {rep("a\r\n", 1499) + "ab", true},
        {rep("a\r\n", 1500) + "a", false},
        {rep("a\r", 1499) + "ab", true},
        {"a\x01"
         "b",
         false},
        {"a\x0B"
         "b",
         false},
        {"a\x7F", false},
        {"a\xC2\x9F", false},
        {std::string("a\0b", 3), false},
    };
    for (const char *bad : kInvalidUtf8) cases.push_back({bad, false});
    check_table(valid_post_content, "content", cases);
}

TEST(Validators, ReportReason)
{
    // Reasons follow the rules of post content, blank text refused and tabs and line breaks
    // allowed, with a limit of 500 characters.
    std::vector<ValidatorCase> cases = {
        {"", false},
        {" \r\n ", false},
        {"spam", true},
        {"\r\nspam\r\n", true},
        {"line one\r\nline two\tand a tab", true},
        {rep("r", 500), true},
        {rep("r", 501), false},
        {rep("\xC3\xA9", 500), true},
        {rep("\xC3\xA9", 501), false},
        {rep("<", 500), true},
        {"a\x01"
         "b",
         false},
        {"a\x7F", false},
        {std::string("a\0b", 3), false},
    };
    for (const char *bad : kInvalidUtf8) cases.push_back({bad, false});
    check_table(valid_report_reason, "reason", cases);
}

/* A token's hash is found again from its text, and only from a token's
** exact shape: a link cut short, padded, or in another alphabet matches
** nothing. */
TEST(Tokens, HashIsFoundFromTheLinkOnly)
{
    ASSERT_GE(sodium_init(), 0);
    MailToken a, b;
    token_new(&a);
    token_new(&b);
    EXPECT_EQ(strlen(a.text), (size_t)TOKEN_CHARS);
    EXPECT_NE(std::string(a.text), std::string(b.text));
    uint8_t hash[TOKEN_HASH_BYTES];
    // Hashing the text again must give the hash that token_new produced with it, since that is how
    // a link is matched to its record.
    ASSERT_TRUE(token_hash(HTTP_String{a.text, TOKEN_CHARS}, hash));
    EXPECT_EQ(memcmp(hash, a.hash, sizeof hash), 0);
    EXPECT_NE(memcmp(a.hash, b.hash, sizeof hash), 0);
    std::string text = a.text;
    // Each text breaks one rule: one character short, padded with "=", one too long, a "+" or "/"
    // from the ordinary base64 alphabet, the right length in dots, and empty. They must be refused
    // outright and not hashed to something that merely matches no record.
    for (std::string bad : {text.substr(0, 42), text + "=", text + "A", "+" + text.substr(1),
                            "/" + text.substr(1), std::string(43, '.'), std::string()}) {
        HTTP_String s{bad.data(), (int)bad.size()};
        EXPECT_FALSE(token_hash(s, hash)) << bad;
    }
}
