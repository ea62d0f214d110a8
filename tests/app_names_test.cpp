/* Names that cannot pass for others, and titles that keep the text around
** them the way it was written: invisible and direction-changing
** characters, stacked marks, NFC, and the keys of names that look alike,
** on a real SQLite database. */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "forum/database.h"
#include "forum/names.h"
#include "forum/text.h"

// The HTTP_String only borrows the bytes of s by pointer and length, so it must not outlive the
// call. The explicit length also lets a name hold bytes a terminator would cut off.
static bool name_ok(const std::string &s)
{
    return valid_name(HTTP_String{s.data(), (int)s.size()});
}

static bool title_ok(const std::string &s)
{
    return valid_post_title(HTTP_String{s.data(), (int)s.size()});
}

// Repeats whole strings, not characters: rep(acute, 4) is eight bytes, four two-byte marks. An n
// of 0 gives an empty string.
static std::string rep(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// Each row goes through both validators because their rules differ. An invisible character makes a
// name pass for another but does no such harm in a title, while direction controls and a fifth
// stacked mark are refused in both.
TEST(NameCharacters, InvisibleAndDirectionChangingOnesAreRefused)
{
    // Kept as separate strings so that a hex escape ends where the character does. Written in one
    // literal, "\xAA" followed by "b" would be read as one longer escape, which is also why some
    // rows below split their literals.
    const std::string acute = "\xCC\x81", zwj = "\xE2\x80\x8D", zwnj = "\xE2\x80\x8C";
    struct Case {
        const char *what;
        std::string name;
        // The two expected answers share their names with the helpers above. Inside the loop
        // c.name_ok is the expectation and name_ok(...) is the call.
        bool name_ok, title_ok;
    } cases[] = {
        {"plain", "alice", true, true},
        {"zero-width space", "alice\xE2\x80\x8B", false, true},
        {"byte-order mark", "alice\xEF\xBB\xBF", false, true},
        {"word joiner", "al\xE2\x81\xA0ice", false, true},
        {"soft hyphen", "al\xC2\xADice", false, true},
        {"left-to-right mark", "alice\xE2\x80\x8E", false, true},
        {"Arabic letter mark", "alice\xD8\x9C", false, true},
        {"tag character", "alice\xF3\xA0\x81\xA1", false, true},
        {"Hangul filler", "\xE3\x85\xA4", false, true},
        {"right-to-left override", "won\xE2\x80\xAEgnp.exe", false, false},
        {"left-to-right embedding",
         "a\xE2\x80\xAA"
         "b",
         false, false},
        {"pop directional formatting",
         "a\xE2\x80\xAC"
         "b",
         false, false},
        {"right-to-left isolate",
         "a\xE2\x81\xA7"
         "b",
         false, false},
        {"pop directional isolate",
         "a\xE2\x81\xA9"
         "b",
         false, false},
        /* What scripts need is kept: ZWNJ inside a Persian word, ZWJ in
        ** an emoji sequence, the emoji variation selector. */
        {"ZWNJ in a Persian word", "\xD9\x85\xDB\x8C" + zwnj + "\xD8\xAE\xD9\x88\xD8\xA7\xD9\x85",
         true, true},
        {"ZWJ in an emoji", "\xF0\x9F\x91\xA9" + zwj + "\xF0\x9F\x92\xBB", true, true},
        {"variation selector after a heart", "\xE2\x9D\xA4\xEF\xB8\x8F", true, true},
        {"ZWJ at the end", "alice" + zwj, false, true},
        {"ZWJ after a space", "a " + zwj + "b", false, true},
        {"variation selector alone", "\xEF\xB8\x8F", false, true},
        /* Marks: up to four on one character; none before the first. */
        {"one mark", "a" + acute + "lice", true, true},
        {"four marks", "a" + rep(acute, 4), true, true},
        {"five marks", "a" + rep(acute, 5), false, false},
        {"a mark first", acute + "alice", false, true},
        {"Arabic", "\xD8\xB9\xD9\x84\xD9\x8A", true, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(name_ok(c.name), c.name_ok) << c.what;
        EXPECT_EQ(title_ok(c.name), c.title_ok) << c.what;
    }
}

/* A database in memory with the Users table of schema.sql. */
struct Names : testing::Test {
    // Filled by names_open and released by names_close, so the helpers that pass it work only
    // between SetUp and TearDown.
    NameRules rules = {};
    // The order matters: database_exec takes no handle and works on the global db, so that is
    // opened first, and the table must exist before names_open, which sets keys_kept according to
    // whether Users has a name_key column. A failed ASSERT here skips the test body, but TearDown
    // still runs.
    void SetUp() override
    {
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        // NOCASE folds ASCII letters only, so the username constraint lets a Cyrillic look-alike
        // in. The index on name_key is what makes two equal keys clash, while rows whose key is
        // NULL stay outside it.
        ASSERT_TRUE(database_exec(
            "CREATE TABLE Users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE COLLATE "
            "NOCASE, email TEXT NOT NULL, password TEXT NOT NULL, name_key TEXT);"
            "CREATE UNIQUE INDEX UsersByNameKey ON Users(name_key) WHERE name_key IS NOT NULL;"));
        ASSERT_EQ(names_open(&rules), 0);
        ASSERT_TRUE(rules.keys_kept);
    }
    // The rules are closed while their connection is still open, and db is reset so that no later
    // test finds a stale handle in the global.
    void TearDown() override
    {
        names_close(&rules);
        sqlite3_close(db);
        db = nullptr;
    }
    // Builds the result from the returned length. A negative return becomes "<failed>", so two
    // failures compare equal and callers have to test for it.
    std::string key(const std::string &name)
    {
        char out[4096];
        int n = names_key(&rules, HTTP_String{name.data(), (int)name.size()}, out, sizeof out);
        return n < 0 ? "<failed>" : std::string(out, (size_t)n);
    }
    std::string nfc(const std::string &name)
    {
        char out[4096];
        int n = names_nfc(HTTP_String{name.data(), (int)name.size()}, out, sizeof out);
        return n < 0 ? "<failed>" : std::string(out, (size_t)n);
    }
};

// NFC joins "a" and U+0301, three bytes, into the two bytes of U+00E1. The name ending in a lone
// \xC3 is a sequence cut short, which is an error and not something to store.
TEST_F(Names, StoredInNfcAndKeyedByWhatTheyLookLike)
{
    EXPECT_EQ(nfc("a\xCC\x81lice"), "\xC3\xA1lice");
    EXPECT_EQ(nfc("\xC3\xA1lice"), "\xC3\xA1lice");
    EXPECT_EQ(nfc("caf\xC3"), "<failed>");

    struct Case {
        const char *what;
        std::string a, b;
        bool alike;
    } cases[] = {
        {"case", "alice", "ALICE", true},
        {"Cyrillic a", "alice", "\xD0\xB0lice", true},
        {"a joiner between Latin letters", "alice",
         "al\xE2\x80\x8D"
         "ice",
         true},
        {"digit one and letter l", "alice", "a1ice", true},
        {"rn and m", "modern", "rnodern", true},
        {"composed and decomposed", "\xC3\xA1lice", "a\xCC\x81lice", true},
        {"an accent", "alice", "\xC3\xA1lice", false},
        {"other names", "alice", "bob", false},
        {"umlaut's case", "\xC3\x84rger", "\xC3\xA4rger", true},
    };
    for (const Case &c : cases) {
        std::string ka = key(c.a), kb = key(c.b);
        // Without this check, two failed keys would both read "<failed>" and pass as alike.
        EXPECT_NE(ka, "<failed>") << c.what;
        EXPECT_EQ(ka == kb, c.alike) << c.what;
    }
}

TEST_F(Names, ALookAlikeIsTakenAndOldOnesAreReportedNotDeleted)
{
    // The rows are inserted without name_key, like accounts from before keys were kept. Names 3
    // and 4 differ from 1 and 2 in their bytes, so the username constraint accepts them.
    ASSERT_TRUE(database_exec(
        "INSERT INTO Users (id, username, email, password) VALUES (1, 'alice', '', '!'),"
        " (2, 'bob', '', '!'), (3, '\xD0\xB0lice', '', '!'), (4, 'b\xD0\xBE"
        "b', '', '!');"));
    FILE *report = tmpfile();
    ASSERT_NE(report, nullptr);
    // The result counts the accounts left without a key because another holds it: 3 against 1, and
    // 4 against 2.
    EXPECT_EQ(names_fill_keys(&rules, report), 2);
    rewind(report);
    char line[512] = "";
    ASSERT_NE(fgets(line, sizeof line, report), nullptr);
    fclose(report);
    EXPECT_NE(std::string(line).find("(account 3) looks like 'alice' (account 1)"),
              std::string::npos)
        << line;

    sqlite3_stmt *stmt;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT count(*), count(name_key) FROM Users", -1, &stmt, nullptr),
        SQLITE_OK);
    // count(name_key) skips NULLs, so the second column counts only the accounts that got a key.
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 4) << "nobody is deleted";
    EXPECT_EQ(sqlite3_column_int(stmt, 1), 2) << "bob and b\u043Eb look alike too";
    sqlite3_finalize(stmt);

    /* A new account whose name looks like a kept one is refused. */
    ASSERT_TRUE(database_exec(
        "INSERT INTO Users (id, username, email, password) VALUES (5, 'A1ice', '', '!');"));
    // "A1ice" has the key of "alice", since case is ignored and 1 counts as l, and account 1 holds
    // it already.
    EXPECT_EQ(names_claim(&rules, 5, HTTP_STR("A1ice")), -409);
    ASSERT_TRUE(database_exec(
        "INSERT INTO Users (id, username, email, password) VALUES (6, 'carol', '', '!');"));
    EXPECT_EQ(names_claim(&rules, 6, HTTP_STR("carol")), 0);
    /* The next start fills nothing new and names the same collisions. */
    report = tmpfile();
    // Now three accounts collide: 3 and 4 as before, and 5, whose claim was refused but whose row
    // is still there. Carol has her key and is not counted.
    EXPECT_EQ(names_fill_keys(&rules, report), 3);
    fclose(report);
}

// A Users table without name_key is no error: the rules open with keys_kept false, and filling and
// claiming then both return 0. It opens the global db itself, as the fixture's table has the
// column.
TEST(NamesWithoutTheColumn, FourColumnUsersKeepNoKeys)
{
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_TRUE(database_exec("CREATE TABLE Users (id INTEGER PRIMARY KEY, username TEXT, email "
                              "TEXT, password TEXT);"
                              "INSERT INTO Users VALUES (1, 'alice', '', '!');"));
    NameRules rules = {};
    ASSERT_EQ(names_open(&rules), 0);
    EXPECT_FALSE(rules.keys_kept);
    EXPECT_EQ(names_fill_keys(&rules, stderr), 0);
    EXPECT_EQ(names_claim(&rules, 1, HTTP_STR("alice")), 0);
    names_close(&rules);
    sqlite3_close(db);
    db = nullptr;
}
