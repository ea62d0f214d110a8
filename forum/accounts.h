/*
** Accounts: sign-up's new account, log-in's check of a name and password,
** and an account's standing. Works on the database connection db.
**
** accounts_init runs once the database is open and before any other call
** here: it reads which of the moderation columns (moderator, suspended)
** the Users table has, since a schema of only id, username, email and
** password is the forum's too (no moderators, nobody suspended), and it
** makes the stand-in hash that log-in verifies for a name no account has.
** Both are kept in the database record (database.h), which the functions
** that read them are handed.
*/
#ifndef FORUM_ACCOUNTS_H
#define FORUM_ACCOUNTS_H

#include "forum/outcome.h"
#include "src/basic.h"

struct Database;

/* Argon2id cost of every stored password: at least 19 MiB of memory and
** two passes; one hash (and so one log-in) takes about 21 ms here. */
enum {
    PASSWORD_HASH_PASSES = 2,
    PASSWORD_HASH_MEMORY = 19 * 1024 * 1024,
};

/* Reads the columns of Users and makes the stand-in hash. Returns -1,
** saying why on standard error, when either fails. A schema without a
** Users table is not a failure here: the account functions then fail as
** their statements do. */
int accounts_init(Database *database);

/* The new account's id; -409 when the name is taken (the schema's UNIQUE
** constraint refuses the row), ACCOUNT_EMAIL_TAKEN when the address is;
** -503 when another process holds the database's write lock past the
** busy timeout; -500 for any other failure. A thin form of
** accounts_create for those who count in these numbers. */
enum { ACCOUNT_EMAIL_TAKEN = -4091 };
int create_user(HTTP_String name, HTTP_String email, HTTP_String pass);
/* The stored form of a new password (Argon2id, NUL-terminated, in
** ACCOUNTS_HASH_BYTES); false when hashing fails. */
enum { ACCOUNTS_HASH_BYTES = 128 };
bool accounts_hash_password(HTTP_String pass, char hash[ACCOUNTS_HASH_BYTES]);
/* Makes the account, the password already hashed by accounts_hash_password
** (the tens of milliseconds of hashing then need not hold the write lock),
** its id into *id: OUTCOME_OK; OUTCOME_NAME_TAKEN when the schema's UNIQUE
** constraint refuses the name, OUTCOME_EMAIL_TAKEN the address; BUSY when
** another process holds the write lock past the busy timeout; FAILED. */
Outcome accounts_create(HTTP_String name, HTTP_String email, const char *hash, int *id);
/* The id of the account the name and password verify; -404 when none
** does; -500 for a database failure. A thin form of accounts_log_in. */
int user_exists(Database *database, HTTP_String name, HTTP_String pass);
/* The account the name and password verify, into *id: OUTCOME_OK;
** NOT_FOUND when none does (a member who left never does); FAILED for a
** database failure. A name no account has, or a member who left, costs the
** same hash work as a wrong password: the password is verified against the
** stand-in hash, so the time taken does not tell which names exist. */
Outcome accounts_log_in(Database *database, HTTP_String name, HTTP_String pass, int *id);

/* Whether pass is the account's password: OUTCOME_OK yes, FORBIDDEN no (or
** no such account), FAILED for a database failure. Spends one verification
** either way, as log-in does. */
Outcome accounts_check_password(Database *database, int user_id, HTTP_String pass);

/* Stores the Argon2id hash of pass as the account's password and ends its
** password reset links that are still open, in one transaction: OK, BUSY
** when another process holds the write lock past the busy timeout, FAILED
** for any other failure (no such account among them). pass has passed
** valid_pass. Ending sessions and telling the member are the caller's. */
Outcome accounts_set_password(int user_id, HTTP_String pass);

/* How many password verifications the process has done, for those who
** check that every log-in spends one. */
long accounts_verifications(const Database *database);

/* Bits of an account's standing. */
enum { ACCOUNT_MODERATOR = 1, ACCOUNT_SUSPENDED = 2, ACCOUNT_ADMIN = 4 };
/* A column bit only: Users records members who left (departed), whose
** log-ins then fail as a wrong password does. */
enum { ACCOUNT_DEPARTED = 8 };

/* The ACCOUNT_* bits of the account (none of them when Users lacks their
** columns), -404 when there is no such account, -500 when the database
** fails. */
int account_standing(const Database *database, int user_id);

/* Whether the account may act at all, its standing into *standing:
** OUTCOME_OK; FORBIDDEN when it is suspended or gone (a session that
** outlived its account); FAILED when the database fails. The one rule of
** who may act that the form routes and the modules that change posts
** apply. */
Outcome accounts_acting(const Database *database, int user_id, int *standing);

/* Writes the account's name into out (cap bytes, no NUL) and returns its
** length; -1 when there is no such account, the database fails or the
** name does not fit. */
int account_name(int user_id, char *out, int cap);

#endif
