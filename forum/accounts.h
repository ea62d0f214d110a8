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

/* What create_user answers when another account has the e-mail address
** (ASCII case aside), which the schema's unique index refuses; the route
** answers it 409 as it does a taken name. */
enum { ACCOUNT_EMAIL_TAKEN = -4091 };

/* The new account's id; -409 when the name is taken (the schema's UNIQUE
** constraint refuses the row), ACCOUNT_EMAIL_TAKEN when the address is;
** -503 when another process holds the database's write lock past the
** busy timeout; -500 for any other failure. */
int create_user(HTTP_String name, HTTP_String email, HTTP_String pass);
/* The stored form of a new password (Argon2id, NUL-terminated, in
** ACCOUNTS_HASH_BYTES); false when hashing fails. */
enum { ACCOUNTS_HASH_BYTES = 128 };
bool accounts_hash_password(HTTP_String pass, char hash[ACCOUNTS_HASH_BYTES]);
/* create_user with the password already hashed by accounts_hash_password:
** the tens of milliseconds of hashing then need not hold the write lock. */
int create_user_hashed(HTTP_String name, HTTP_String email, const char *hash);
/* The id of the account the name and password verify; -404 when none
** does (a member who left never does); -500 for a database failure. A
** name no account has, or a member who left, costs the same
** hash work as a wrong password: the password is verified against the
** stand-in hash, so the time taken does not tell which names exist. */
int user_exists(Database *database, HTTP_String name, HTTP_String pass);

/* Whether pass is the account's password: 1 yes, 0 no (or no such
** account), -500 for a database failure. Spends one
** verification either way, as log-in does. */
int accounts_check_password(Database *database, int user_id, HTTP_String pass);

/* Stores the Argon2id hash of pass as the account's password and ends its
** password reset links that are still open, in one transaction: 0, -503
** when another process holds the write lock past the busy timeout, -500
** for any other failure. pass has passed valid_pass. Ending sessions and
** telling the member are the caller's. */
int accounts_set_password(int user_id, HTTP_String pass);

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

/* Writes the account's name into out (cap bytes, no NUL) and returns its
** length; -1 when there is no such account, the database fails or the
** name does not fit. */
int account_name(int user_id, char *out, int cap);

#endif
