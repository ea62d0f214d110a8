/*
** What members change about their own accounts beyond the password: the
** e-mail address with its confirmation link, and leaving the forum.
** Works on the database connection db; the routes check the current
** password and the fields first.
**
** Invariants: a changed address takes effect at once, but password resets
** keep going to the address before it (Users.reset_email, the first one
** kept when the member changes again) until a link sent to the new one
** is followed. The change only queues an Outbox row of kind 'address';
** the --send-mail run makes the link's token when it sends it
** (settings_link_prepare, links.h), so no row ever holds the token and
** only its hash is stored. A token ends when it is used, when a newer
** change replaces it (the change ends the account's open links, and a
** link made at send time ends any still open), and when the member
** leaves. A member who left (Users.departed) keeps the account's row,
** name and name_key, so nobody can take the name and pass for them on
** their old posts, but has no address, no password and no session.
*/
#ifndef FORUM_SETTINGS_H
#define FORUM_SETTINGS_H

#include "forum/links.h"
#include "forum/outcome.h"
#include "src/basic.h"

/* A confirmation link stays valid this long. */
enum { SETTINGS_LINK_SECONDS = 7 * 24 * 3600 };

/* How an address change went, when it went. */
enum EmailChange {
    EMAIL_UNCHANGED,   /* the address is the account's already, and confirmed */
    EMAIL_CONFIRMED,   /* back to the address resets go to: nothing to confirm */
    EMAIL_LINK_SENT,   /* a confirmation link to the new address is queued */
    EMAIL_UNCONFIRMED, /* no link could be sent: resets keep the old address */
};

/* Where mail may go and what its links start with. */
struct SettingsMail {
    bool queue;           /* a database file, whose outbox a sending run reads */
    HTTP_String link_url; /* the forum's public address, empty without one: no
                          ** link can be sent then (the sending run's own
                          ** --public-url starts the link) */
};

/* Gives the account the address email (which has passed valid_email) and
** tells the old address, in one transaction; how it went into *how.
** OUTCOME_OK; EMAIL_TAKEN when another account has the address;
** FORBIDDEN when there is no such member (one who left); BUSY; FAILED.
** When the address is the account's already but not yet confirmed, the
** link is sent again. */
Outcome settings_change_email(int user_id, HTTP_String email, SettingsMail mail, EmailChange *how);

/* At send time: makes the confirmation link of an 'address' row queued
** for the account user_id and address, in one write transaction, only
** while the account has not left, the address is still its e-mail
** address (ASCII case aside) and not yet confirmed (reset_email kept);
** else LINK_NO_ACCOUNT, and nothing is to be sent. The link is valid for
** SETTINGS_LINK_SECONDS from now. */
LinkPrepared settings_link_prepare(int user_id, HTTP_String address, MailLink *link);

/* Uses a confirmation token: the account's new address receives resets
** from now on. OUTCOME_OK with the account's id in *user_id; NOT_FOUND
** when the token is unknown, used, replaced or expired; BUSY; FAILED. */
Outcome settings_confirm_email(HTTP_String token, int *user_id);

/* Tells the account's address that its password changed: OUTCOME_OK (also
** when the account has no address the forum sends to), BUSY, FAILED. */
Outcome settings_tell_password_changed(int user_id, SettingsMail mail);

/* The member leaves: the account is marked departed, loses its address,
** its password and its open links, and its sessions in the file end, in
** one transaction. OUTCOME_OK; FORBIDDEN when there is no such member (one
** who left); BUSY; FAILED. */
Outcome settings_leave(int user_id);

#endif
