/* Search: whatever a visitor types becomes a query FTS5 accepts, its
** quotes a phrase and its leading '-' a word left out but nothing else
** syntax, and a snippet's marks go in only after its text is escaped. */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "forum/search.h"

/* The query for typed, or "<none>" for no words, "<left out>" when every
** word is one to leave out, and "<refused>" for input that is not text. */
static std::string query_of(const std::string &typed)
{
    HTTP_String in = {typed.data(), (int)typed.size()};
    std::string out((size_t)search_query_room(in), '\0');
    int n = search_query(in, out.data(), (int)out.size());
    if (n == SEARCH_ONLY_EXCLUDED) return "<left out>";
    if (n < 0) return "<refused>";
    if (n == 0) return "<none>";
    return out.substr(0, (size_t)n);
}

/* A real index of a few posts, searched with the query made of each
** input: the query must run (never an FTS5 syntax error) and find what
** it should. */
struct SearchIndex : testing::Test {
    sqlite3 *db = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_EQ(search_register_sql(db), SQLITE_OK);
        const char *setup =
            "CREATE VIRTUAL TABLE PostSearch USING fts5(title, content, thread UNINDEXED,"
            " author UNINDEXED, tokenize = 'unicode61 remove_diacritics 2');"
            "INSERT INTO PostSearch VALUES ('Bikes and trains', 'Which do you prefer?', 1, 1);"
            "INSERT INTO PostSearch VALUES ('', 'Trains, always. The caf\xC3\xA9 car.', 1, 2);"
            "INSERT INTO PostSearch VALUES ('NEAR AND OR NOT', 'title: column filters', 2, 1);"
            "INSERT INTO PostSearch VALUES ('Gear ratio', 'A low gear ratio climbs well.', 3, 1);"
            "INSERT INTO PostSearch VALUES ('', 'Ratio gear: the words turned round, an x-ray of"
            " the gearbox.', 3, 2);"
            "INSERT INTO PostSearch VALUES ('', 'A gear for the hill, e-mail me.', 3, 2);";
        ASSERT_EQ(sqlite3_exec(db, setup, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
    }
    void TearDown() override { sqlite3_close(db); }

    /* How many posts the typed words find; -1 when the query fails. */
    int found(const std::string &typed)
    {
        return number("SELECT count(*) FROM PostSearch WHERE PostSearch MATCH search_query(?)",
                      typed);
    }

    /* The first column of the statement's one row with typed bound; -1
    ** when it fails. */
    int number(const char *sql, const std::string &typed)
    {
        sqlite3_stmt *stmt;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
        sqlite3_bind_text(stmt, 1, typed.data(), (int)typed.size(), SQLITE_STATIC);
        int code = sqlite3_step(stmt);
        int n = code == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return n;
    }
};

TEST(SearchQuery, TypedTextBecomesQuotedWords)
{
    std::string eleven, long_word(250, 'w');
    for (int i = 0; i < 11; i++) eleven += "w" + std::to_string(i) + " ";
    struct Case {
        std::string typed, query;
    } cases[] = {
        {"", "<none>"},
        {"   ", "<none>"},
        {"\"*-:()^+{}", "<none>"},
        {"trains", "\"trains\"*"},
        {"bikes trains", "\"bikes\" \"trains\"*"},
        {"\"bikes", "\"bikes\"*"},
        {"bikes\" OR \"x", "\"bikes\" \"OR\" \"x\"*"},
        {"a NEAR(b c)", "\"a\" \"NEAR\" \"b\" \"c\"*"},
        {"title:bikes", "\"title\" \"bikes\"*"},
        {"-bikes +trains", "\"trains\"* NOT \"bikes\""},
        {"bik*", "\"bik\"*"},
        {"NOT", "\"NOT\"*"},
        {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9\" \"\xE2\x9C\x93\"*"},
        {eleven, "\"w0\" \"w1\" \"w2\" \"w3\" \"w4\" \"w5\" \"w6\" \"w7\" \"w8\" \"w9\"*"},
        /* Quotes make a phrase: whole when closed, the rest of the input
        ** (its last word a prefix) when not; inside, all else separates. */
        {"\"ratio gear\"", "\"ratio gear\""},
        {"\"ratio gear", "\"ratio gear\"*"},
        {"gear \"ratio, box!\" shift", "\"gear\" \"ratio box\" \"shift\"*"},
        {"\"NEAR(a b) OR c*\"", "\"NEAR a b OR c\""},
        {"\"\" \" - \" x", "\"x\"*"},
        {"a\"b\"c", "\"a\" \"b\" \"c\"*"},
        {"\"" + eleven, "\"w0 w1 w2 w3 w4 w5 w6 w7 w8 w9\"*"},
        /* A leading '-' leaves out a word, the words up to a blank or a
        ** phrase, never as a prefix; any other '-' separates. */
        {"gear -bike", "\"gear\" NOT \"bike\""},
        {"-bike gear", "\"gear\"* NOT \"bike\""},
        {"gear -\"bike shed\" -car", "\"gear\" NOT \"bike shed\" NOT \"car\""},
        {"gear -\"bike shed", "\"gear\" NOT \"bike shed\""},
        {"-x-ray e-mail", "\"e\" \"mail\"* NOT \"x ray\""},
        {"y\t-title:x*", "\"y\" NOT \"title x\""},
        {"a-b a--b (-c) \"d\"-e", "\"a\" \"b\" \"a\" \"b\" \"c\" \"d\" \"e\"*"},
        {"a - b -", "\"a\" \"b\"*"},
        {"z -a -b -c -d -e -f -g -h -i",
         "\"z\" NOT \"a\" NOT \"b\" NOT \"c\" NOT \"d\" NOT \"e\" NOT \"f\" NOT \"g\" NOT "
         "\"h\" NOT \"i\""},
        /* FTS5's operators typed stay words, with or without a '-'. */
        {"gear NOT ratio", "\"gear\" \"NOT\" \"ratio\"*"},
        {"gear AND -NOT", "\"gear\" \"AND\" NOT \"NOT\""},
        {"\"a\" OR \"b\"", "\"a\" \"OR\" \"b\""},
        /* Only words to leave out: FTS5 has no NOT alone, so no query. */
        {"-bike", "<left out>"},
        {"-\"bike shed\" -car", "<left out>"},
        {"-\"\" -", "<none>"},
        /* Only the first 200 bytes are read. */
        {long_word, "\"" + std::string(200, 'w') + "\"*"},
        {std::string(199, 'w') + "\xC3\xA9", "\"" + std::string(199, 'w') + "\"*"},
        /* Not text at all: refused before any query is made. */
        {std::string("a\0b", 3), "<refused>"},
        {"caf\xC3", "<refused>"},
        {"\xC0\xAF", "<refused>"},
        {"\xED\xA0\x80", "<refused>"},
        {"\xF4\x90\x80\x80", "<refused>"},
    };
    for (const Case &c : cases) EXPECT_EQ(query_of(c.typed), c.query) << c.typed;
}

TEST_F(SearchIndex, EveryInputRunsAndFindsItsWords)
{
    struct Case {
        std::string typed;
        int found;
        bool only_excluded = false;
    } cases[] = {
        {"trains", 2},
        {"TRAINS", 2},
        {"train", 2}, /* the last word is a prefix */
        {"bikes trains", 1},
        {"cafe", 1}, /* diacritics are folded */
        {"caf\xC3\xA9", 1},
        {"NEAR", 1},
        {"AND OR", 1},
        {"title:", 1},
        {"\"unbalanced", 0},
        {"a OR b) (c", 0},
        {"NEAR(trains bikes, 1)", 0},
        {"*", -1},               /* no words: no query, MATCH NULL finds nothing or fails */
        {"\xC2\xAB\xC2\xBB", 0}, /* a word of separators only */
        {"trains \xF0\x9F\x98\x80", 2},
        {"^trains", 2},
        {"content:trains", 0},
        {"{title content}:bikes", 0},
        /* A phrase finds its words side by side, in order. */
        {"\"gear ratio\"", 1},
        {"\"ratio gear\"", 1},
        {"gear ratio", 2},
        {"\"ratio ge\"", 0},
        {"\"ratio ge", 1},
        {"gear \"ratio climbs", 1},
        {"\"gear, ratio!\"", 1},
        /* What is left out is not found, a word or a phrase. */
        {"gear -ratio", 1},
        {"gear -\"gear ratio\"", 2},
        {"-x-ray gear", 2},
        {"-gearbox gear", 2},
        {"e-mail", 1},
        {"gear -e-mail -ratio", 0},
        {"-NOT gear", 3},
        {"\"NEAR AND\" -trains", 1},
        {"gear OR -ratio", 0},
        {"-\"\xC2\xAB\xC2\xBB\" gear", 3},
        {"\xC2\xAB\xC2\xBB -gear", 0},
        /* Only words to leave out: no query, and said so. */
        {"-gear", -1, true},
        {"-\"gear ratio\" -trains", -1, true},
        {"-", -1},
        {"-\"\"", -1},
    };
    for (const Case &c : cases) {
        int n = found(c.typed);
        if (c.found >= 0) EXPECT_EQ(n, c.found) << c.typed;
        else EXPECT_LE(n, 0) << c.typed;
        EXPECT_EQ(number("SELECT search_only_excluded(?)", c.typed), c.only_excluded) << c.typed;
    }
}

/* Inputs drawn from FTS5's syntax, quotes, dashes, blanks and words,
** 5,000 of them from a fixed seed: every one gives a query that runs,
** fits the room promised for it, and says "only left out" exactly when
** the SQL function does. */
TEST_F(SearchIndex, EveryMixOfSyntaxRuns)
{
    const char *pieces[] = {"\"",    "-",   " ",    "*",     "(",  ")",        ":",
                            "^",     "+",   ",",    "{",     "}",  "NEAR",     "AND",
                            "OR",    "NOT", "gear", "ratio", "x",  "\xC3\xA9", "\xC2\xAB",
                            "title", "\t",  "--",   "-\"",   "\"-"};
    unsigned seed = 12345;
    for (int round = 0; round < 5000; round++) {
        std::string typed;
        int n = 1 + round % 40;
        for (int k = 0; k < n; k++) {
            seed = seed * 1103515245u + 12345u;
            typed += pieces[(seed >> 16) % std::size(pieces)];
        }
        std::string query = query_of(typed);
        ASSERT_NE(query, "<refused>") << typed;
        bool left_out = query == "<left out>";
        ASSERT_EQ(number("SELECT search_only_excluded(?)", typed), left_out) << typed;
        if (query[0] != '<') {
            ASSERT_GE(found(typed), 0) << typed << " made " << query;
        }
    }
}

TEST(SearchMarks, TextIsEscapedBeforeTheMarksGoIn)
{
    struct Case {
        std::string snippet, html;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a \x01word\x02 b", "a <mark>word</mark> b"},
        {"\x01<script>\x02", "<mark>&lt;script&gt;</mark>"},
        {"&amp; \"'", "&amp;amp; &quot;&#39;"},
        {"<mark>not ours</mark>", "&lt;mark&gt;not ours&lt;/mark&gt;"},
        /* Marks stay balanced whatever the text holds. */
        {"\x01open", "<mark>open</mark>"},
        {"close\x02", "close"},
        {"\x01\x01twice\x02\x02", "<mark>twice</mark>"},
        {"ctl\x03\x7F", "ctl \x7F"},
    };
    for (const Case &c : cases) {
        HTTP_String in = {c.snippet.data(), (int)c.snippet.size()};
        std::string out((size_t)search_marks_room(in), '\0');
        long n = search_marks(in, out.data());
        EXPECT_EQ(out.substr(0, (size_t)n), c.html) << c.snippet;
    }
}
