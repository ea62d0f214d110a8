/*
** The session table (see sessions.h): a fixed array scanned in full, which
** at 1,024 slots costs less than a page view's smallest query.
*/
#include "forum/sessions.h"

#include <sodium.h>

void session_set_init(SessionSet *set)
{
    set->count = 0;
    set->clock = 0;
}

static int session_index(const SessionSet *set, int sess_id)
{
    for (int i = 0; i < set->count; i++)
        if (set->sessions[i].sess_id == sess_id) return i;
    return -1;
}

/* Called once per request: the one scan also marks the session used. */
int session_set_find(SessionSet *set, int sess_id)
{
    int i = session_index(set, sess_id);
    if (i < 0) return -1;
    set->sessions[i].last_used = ++set->clock;
    return set->sessions[i].user_id;
}

/* The slot for a new session of user_id: the user's least recently used
** session when the user holds SESSIONS_PER_USER, else the table's least
** recently used one when the table is full, else the next free slot. */
static int session_slot(const SessionSet *set, int user_id)
{
    int held = 0, user_lru = -1, lru = -1;
    for (int i = 0; i < set->count; i++) {
        uint64_t used = set->sessions[i].last_used;
        if (set->sessions[i].user_id == user_id) {
            held++;
            if (user_lru < 0 || used < set->sessions[user_lru].last_used) user_lru = i;
        }
        if (lru < 0 || used < set->sessions[lru].last_used) lru = i;
    }
    if (held >= SESSIONS_PER_USER) return user_lru;
    if (set->count == SESSION_LIMIT) return lru;
    return set->count;
}

/* Ids are drawn uniformly from 1 .. 2147483647 by the secure random
** source, so a cookie cannot be guessed from the ones handed out before.
** The id is new among all live sessions, the one about to be ended
** included, so an ended session's cookie never names the new one. */
int session_set_add(SessionSet *set, int user_id)
{
    int sess_id;
    do {
        sess_id = (int)randombytes_uniform(2147483647u) + 1;
    } while (session_index(set, sess_id) >= 0);
    int slot = session_slot(set, user_id);
    if (slot == set->count) set->count++;
    set->sessions[slot] = Session{sess_id, user_id, ++set->clock};
    return sess_id;
}

void session_set_remove(SessionSet *set, int sess_id)
{
    int i = session_index(set, sess_id);
    if (i < 0) return;
    set->count--;
    set->sessions[i] = set->sessions[set->count];
}

int session_set_remove_user(SessionSet *set, int user_id)
{
    int removed = 0;
    for (int i = 0; i < set->count;) {
        if (set->sessions[i].user_id == user_id) {
            set->sessions[i] = set->sessions[--set->count];
            removed++;
        } else {
            i++;
        }
    }
    return removed;
}
