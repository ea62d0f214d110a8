/*
** Secrets the forum sends by e-mail: a password reset link's token, or the
** one that confirms a new address. A token is 256 bits from libsodium's
** random source, written in URL-safe base64 without padding (43
** characters); only its BLAKE2b-256 hash is stored (MailTokens.hash), so
** the database file and its backups never hold what a link needs, and a
** link's token is found by the hash of what it carries, compared by the
** database's index on the hash: what the lookup's time tells is about a
** hash, not the token.
*/
#ifndef FORUM_TOKENS_H
#define FORUM_TOKENS_H

#include <stdint.h>

#include "src/basic.h"

enum { TOKEN_BYTES = 32, TOKEN_HASH_BYTES = 32, TOKEN_CHARS = 43 };

struct MailToken {
    char text[TOKEN_CHARS + 1]; /* NUL-terminated, for a link */
    uint8_t hash[TOKEN_HASH_BYTES];
};

/* A fresh token and its hash. */
void token_new(MailToken *token);

/* The hash of the token a link carries; false when text is not a token's
** shape (43 URL-safe base64 characters), which then matches nothing. */
bool token_hash(HTTP_String text, uint8_t hash[TOKEN_HASH_BYTES]);

#endif
