/*
** NFC and confusable keys of names (see names.h). ICU works in UTF-16:
** names are converted into fixed buffers on the stack, which bound the
** length taken (NAMES_UNITS_MAX units; a valid name has at most 64).
*/
#include "forum/names.h"

#include <string.h>

#include <unicode/uspoof.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "forum/database.h"
#include "forum/sqlite3utils.h"

// Reduces names to keys that are equal when the names look alike, and keeps the keys in
// Users.name_key. names_open comes first: it opens the checker names_key needs and finds out
// whether the column exists; without it names_claim and names_fill_keys do nothing. Text goes from
// UTF-8 to UTF-16 in NFC, for a key on through case folding, dropping of joiners and the skeleton,
// then back to UTF-8. The unique index decides whether a key is taken, and store_key turns its
// refusal into -409.
enum { NAMES_UNITS_MAX = 1024, NAMES_KEY_MAX = 4 * NAMES_UNITS_MAX };

int names_open(NameRules *rules)
{
    UErrorCode status = U_ZERO_ERROR;
    rules->spoof = uspoof_open(&status);
    if (U_FAILURE(status)) {
        fprintf(stderr, "Cannot open ICU's spoof checker: %s\n", u_errorName(status));
        rules->spoof = nullptr;
        return -1;
    }
    sqlite3_stmt *stmt = nullptr;
    // The query is only prepared, never run: SQLite resolves column names at that point, so a
    // missing name_key already shows here.
    rules->keys_kept = sqlite3_prepare_v2(db, "SELECT name_key FROM Users LIMIT 0", -1, &stmt,
                                          nullptr) == SQLITE_OK;
    sqlite3_finalize(stmt);
    return 0;
}

void names_close(NameRules *rules)
{
    if (rules->spoof) uspoof_close(rules->spoof);
    // Cleared so that a second close does nothing, as after a names_open that failed.
    rules->spoof = nullptr;
}

/* The name as UTF-16 in NFC; its length in units, or -1. */
static int nfc_units(HTTP_String name, UChar *out, int cap)
{
    UChar units[NAMES_UNITS_MAX];
    int32_t n = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(units, NAMES_UNITS_MAX, &n, name.ptr ? name.ptr : "", name.len, &status);
    // Text of exactly 1024 units only draws a warning, which U_FAILURE lets through, so it is
    // tested by name. The longest text taken has 1023 units.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n > NAMES_UNITS_MAX)
        return -1;
    // The normalizer is ICU's own shared instance and must not be closed.
    const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return -1;
    int32_t len = unorm2_normalize(nfc, units, n, out, cap, &status);
    return U_FAILURE(status) || len >= cap ? -1 : len;
}

static int to_utf8(const UChar *units, int n, char *out, int cap)
{
    int32_t len = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out, cap, &len, units, n, &status);
    // A length equal to cap is refused because the terminating NUL would not fit: with cap 4,
    // "abc" passes and "abcd" does not.
    return U_FAILURE(status) || len >= cap ? -1 : len;
}

int names_nfc(HTTP_String name, char *out, int cap)
{
    UChar units[NAMES_UNITS_MAX];
    int n = nfc_units(name, units, NAMES_UNITS_MAX);
    // An "e" followed by U+0301, three bytes, comes out as the two bytes of U+00E9.
    return n < 0 ? -1 : to_utf8(units, n, out, cap);
}

/* The joiners and variation selectors a name may hold change nothing that
** is seen, so they make no difference between two keys. */
static bool seen_as_nothing(UChar u)
{
    // Testing single units is enough: all four lie outside the surrogate range, so none can be
    // half of another character.
    return u == 0x200C || u == 0x200D || u == 0xFE0E || u == 0xFE0F;
}

int names_key(const NameRules *rules, HTTP_String name, char *out, int cap)
{
    UChar nfc[NAMES_UNITS_MAX], folded[NAMES_UNITS_MAX], skeleton[NAMES_KEY_MAX];
    int n = nfc_units(name, nfc, NAMES_UNITS_MAX);
    if (n < 0) return -1;
    UErrorCode status = U_ZERO_ERROR;
    // Case is folded before the skeleton is taken, since the skeleton alone keeps "ALICE" and
    // "alice" apart.
    int32_t len = u_strFoldCase(folded, NAMES_UNITS_MAX, nfc, n, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status) || len >= NAMES_UNITS_MAX) return -1;
    int kept = 0;
    // Compacts in place, which works because kept never passes i: "al", ZWJ, "ice" shrinks from 6
    // units to 5. The old terminator is not moved, so kept must be passed on as the length.
    for (int i = 0; i < len; i++)
        if (!seen_as_nothing(folded[i])) folded[kept++] = folded[i];
    len = uspoof_getSkeleton(rules->spoof, 0, folded, kept, skeleton, NAMES_KEY_MAX, &status);
    if (U_FAILURE(status) || len >= NAMES_KEY_MAX) return -1;
    return to_utf8(skeleton, len, out, cap);
}

/* ---- Keys in the database ------------------------------------------------ */

/* Sets the account's key: 0, -409 on the unique index, -500. */
static int store_key(int user_id, HTTP_String key)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "UPDATE Users SET name_key = ? WHERE id = ?", key,
                             user_id) != SQLITE_OK)
        return -500;
    int code = database_step_expecting(stmt, SQLITE_CONSTRAINT_UNIQUE);
    // The extended code belongs to the connection's latest call, so it is read before anything
    // else uses db.
    bool taken = code != SQLITE_DONE && sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE;
    sqlite3_finalize(stmt);
    return code == SQLITE_DONE ? 0 : taken ? -409 : -500;
}

int names_claim(const NameRules *rules, int user_id, HTTP_String name)
{
    if (!rules->keys_kept) return 0;
    char key[NAMES_KEY_MAX];
    int n = names_key(rules, name, key, sizeof key);
    // A name that yields no key fails the claim, whereas fill_batch passes over such an account.
    if (n < 0) return -500;
    return store_key(user_id, HTTP_String{key, n});
}

/* Says which older account an account's name looks like. */
static void report_collision(FILE *report, int user_id, const char *name, HTTP_String key)
{
    sqlite3_stmt *stmt;
    if (sqlite3utils_prepare(db, &stmt, "SELECT id, username FROM Users WHERE name_key = ?", key) !=
        SQLITE_OK)
        return;
    // The unique index allows one holder of a key, so a single step finds it. Its name is printed
    // before the finalize, which ends the life of the column text.
    if (database_step(stmt) == SQLITE_ROW)
        fprintf(report,
                "Names alike: '%s' (account %d) looks like '%s' (account %d); it keeps its name, "
                "and no new name may look like either\n",
                name, user_id, (const char *)sqlite3_column_text(stmt, 1),
                sqlite3_column_int(stmt, 0));
    sqlite3_finalize(stmt);
}

/* One batch: the accounts without a key after last, in order of their
** ids. Returns how many were looked at, or -1; *last and *alike move on. */
static int fill_batch(const NameRules *rules, FILE *report, int *last, int *alike)
{
    sqlite3_stmt *stmt;
    // The id condition is what moves the batches on: accounts that collide or yield no key keep a
    // NULL name_key and would otherwise be selected again each time.
    if (sqlite3utils_prepare(db, &stmt,
                             "SELECT id, username FROM Users WHERE name_key IS NULL AND id > ?"
                             " ORDER BY id LIMIT ?",
                             *last, (int)NAMES_FILL_BATCH) != SQLITE_OK)
        return -1;
    int seen = 0, code = SQLITE_DONE;
    bool failed = false;
    while (!failed && (code = database_step(stmt)) == SQLITE_ROW) {
        int id = sqlite3_column_int(stmt, 0);
        const char *name = (const char *)sqlite3_column_text(stmt, 1);
        HTTP_String typed = {name ? name : "", sqlite3_column_bytes(stmt, 1)};
        char key[NAMES_KEY_MAX];
        int n = names_key(rules, typed, key, sizeof key);
        // An account whose name yields no key counts as looked at but not as alike. Its key stays
        // NULL, so the next fill tries it again.
        int r = n < 0 ? 0 : store_key(id, HTTP_String{key, n});
        if (r == -409) {
            report_collision(report, id, typed.ptr, HTTP_String{key, n});
            (*alike)++;
        }
        *last = id;
        seen++;
        // Only a database failure ends the batch; a collision (-409) does not.
        failed = r == -500;
    }
    sqlite3_finalize(stmt);
    return !failed && code == SQLITE_DONE ? seen : -1;
}

int names_fill_keys(const NameRules *rules, FILE *report)
{
    if (!rules->keys_kept) return 0;
    int last = 0, alike = 0;
    for (;;) {
        if (!database_exec("BEGIN IMMEDIATE")) return -1;
        int seen = fill_batch(rules, report, &last, &alike);
        if (!database_end_transaction(seen >= 0)) return -1;
        // A batch that is not full was the last: 1200 accounts go as 500, 500 and 200, while
        // exactly 1000 need a third, empty batch to end the loop.
        if (seen < NAMES_FILL_BATCH) return alike;
    }
}
