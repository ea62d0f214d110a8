/*
** Tokens sent by e-mail (see tokens.h).
*/
#include "forum/tokens.h"

#include <sodium.h>

// Makes mailed secrets and recomputes their hashes from links; both directions hash the 32 raw
// bytes, without a key, so equal tokens give equal hashes.
static const int base64_variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

void token_new(MailToken *token)
{
    uint8_t secret[TOKEN_BYTES];
    randombytes_buf(secret, sizeof secret);
    crypto_generichash(token->hash, TOKEN_HASH_BYTES, secret, sizeof secret, nullptr, 0);
    sodium_bin2base64(token->text, sizeof token->text, secret, sizeof secret, base64_variant);
    sodium_memzero(secret, sizeof secret);
}

bool token_hash(HTTP_String text, uint8_t hash[TOKEN_HASH_BYTES])
{
    if (text.len != TOKEN_CHARS) return false;
    uint8_t secret[TOKEN_BYTES];
    size_t got = 0;
    const char *end = nullptr;
    // Given an end pointer, the decoder can succeed after stopping at a foreign character, so size
    // and end are checked too: 42 good characters yield at most 31 bytes.
    if (sodium_base642bin(secret, sizeof secret, text.ptr, (size_t)text.len, nullptr, &got, &end,
                          base64_variant) != 0 ||
        got != sizeof secret || end != text.ptr + text.len)
        return false;
    crypto_generichash(hash, TOKEN_HASH_BYTES, secret, sizeof secret, nullptr, 0);
    sodium_memzero(secret, sizeof secret);
    return true;
}
