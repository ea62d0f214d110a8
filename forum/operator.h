/*
** The operator's own way into an account: --set-password NAME on a
** database file. The new password is read from standard input, one line
** without its newline (never from the command line, where other users and
** the shell's history would see it); on a terminal it is asked for
** without echo. It must follow sign-up's rules. Setting it ends the
** account's open reset links (accounts_set_password) and every session of
** the account, in every process on the file.
*/
#ifndef FORUM_OPERATOR_H
#define FORUM_OPERATOR_H

#include <stdio.h>

#include "forum/options.h"
#include "forum/sessions.h"

/* Runs the errand on the open database, whose sessions are in the store:
** the exit status, 0 when the password is set, 2 after one line on
** standard error saying why not (no such account, the password's rules,
** the database). */
int operator_set_password(const ForumOptions *opts, SessionStore *sessions, FILE *in);

#endif
