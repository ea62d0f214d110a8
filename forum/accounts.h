/*
** Accounts: sign-up's new account, log-in's check of a name and password,
** and an account's standing. Works on the database connection db.
*/
#ifndef FORUM_ACCOUNTS_H
#define FORUM_ACCOUNTS_H

#include "src/basic.h"

/* Argon2id cost of every stored password: at least 19 MiB of memory and
** two passes; one hash (and so one log-in) takes about 21 ms here. */
enum {
    PASSWORD_HASH_PASSES = 2,
    PASSWORD_HASH_MEMORY = 19 * 1024 * 1024,
};

/* The new account's id; -409 when the name is taken (the schema's UNIQUE
** constraint refuses the row); -500 for any other failure. */
int create_user(HTTP_String name, HTTP_String email, HTTP_String pass);
/* The id of the account the name and password verify; -404 when none
** does; -500 for a database failure. */
int user_exists(HTTP_String name, HTTP_String pass);

/* Bits of an account's standing. */
enum { ACCOUNT_MODERATOR = 1, ACCOUNT_SUSPENDED = 2 };

/* The ACCOUNT_* bits of the account, -404 when there is no such account,
** -500 when the database fails. */
int account_standing(int user_id);

#endif
