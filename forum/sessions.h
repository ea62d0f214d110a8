/*
** The session table: which account each log-in cookie stands for.
**
** The table holds SESSION_LIMIT sessions and one account at most
** SESSIONS_PER_USER of them. A full table makes room by ending its least
** recently used session, and an account at its limit by ending its own, so
** a log-in never fails and one account cannot push everyone else out.
** Sessions have no expiry by time.
*/
#ifndef FORUM_SESSIONS_H
#define FORUM_SESSIONS_H

#include <stdint.h>

enum { SESSION_LIMIT = 1024, SESSIONS_PER_USER = 16 };

struct Session {
    int sess_id;
    int user_id;
    uint64_t last_used; /* the set's clock when it was made or last found */
};

/* Live sessions occupy sessions[0 .. count-1], densely and in no order;
** every live sess_id is positive and unique. clock counts the adds and
** finds, so a smaller last_used means less recently used. */
struct SessionSet {
    Session sessions[SESSION_LIMIT];
    int count;
    uint64_t clock;
};

void session_set_init(SessionSet *set);
/* Always yields a new positive sess_id, ending a session first when the
** table or the account is full. */
int session_set_add(SessionSet *set, int user_id);
void session_set_remove(SessionSet *set, int sess_id);
/* The user_id of the live session, which counts as used from now; -1 when
** there is none. */
int session_set_find(SessionSet *set, int sess_id);
/* Ends every session of the user; returns how many there were. */
int session_set_remove_user(SessionSet *set, int user_id);

#endif
