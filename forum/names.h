/*
** Names that cannot pass for others. A name is stored in NFC, so the same
** name typed composed or decomposed is one name; and no two accounts have
** names that look alike: each account keeps, in Users.name_key, the
** confusable skeleton (Unicode UTS #39, from ICU's spoof checker) of its
** name case-folded and without the joiners and variation selectors a name
** may hold, and a partial unique index on the column refuses a second
** account with the same key ("alice", "ALICE", "аlice" with a Cyrillic а,
** "al" + ZWJ + "ice" are one key). The character rules themselves (no
** invisible characters, no bidi controls) are valid_name's (forum/text.h).
**
** Keys are computed by the forum, never by SQL, so the operator's sqlite3
** sessions need no function of ours: at start the forum fills the keys
** that are missing (accounts made before the column, or by hand), in
** batches, and names each account whose name looks like an older one's on
** standard error; such an account keeps its name and no key, and no new
** name may look like either. A schema without the column (the four
** columns of Users alone) keeps names unique only as its own UNIQUE says.
*/
#ifndef FORUM_NAMES_H
#define FORUM_NAMES_H

#include <stdio.h>

#include "src/basic.h"

struct USpoofChecker;

struct NameRules {
    USpoofChecker *spoof;
    bool keys_kept; /* Users has the name_key column */
};

/* Opens ICU's spoof checker and looks at the schema of db. 0, or -1 with
** the reason on standard error. */
int names_open(NameRules *rules);
void names_close(NameRules *rules);

/* The name in NFC into out (cap bytes): its length, or -1 for text that is
** not valid UTF-8 or does not fit. */
int names_nfc(HTTP_String name, char *out, int cap);

/* The key two names share when they look alike, as UTF-8 into out (cap
** bytes): its length, or -1. */
int names_key(const NameRules *rules, HTTP_String name, char *out, int cap);

/* Records the key of the account's name, inside the caller's transaction:
** 0; -409 when another account's name looks the same; -500 when the
** database fails. Without the column, 0 and nothing is written. */
int names_claim(const NameRules *rules, int user_id, HTTP_String name);

/* Fills the keys that are missing, NAMES_FILL_BATCH accounts to a
** transaction, and names each collision on report. Returns how many
** accounts were left without a key for looking like an older one, or -1
** when the database failed. */
enum { NAMES_FILL_BATCH = 500 };
int names_fill_keys(const NameRules *rules, FILE *report);

#endif
