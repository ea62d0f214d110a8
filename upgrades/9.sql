-- Version 9: members look after their own accounts. Members may leave
-- (Users.departed), change their address (Users.reset_email keeps the
-- one resets go to until the new one is confirmed, MailTokens the links
-- sent), and the forum's messages wait in an outbox until a
-- --send-mail run delivers them. schema.sql creates the same in a new
-- file.

ALTER TABLE Users ADD COLUMN departed INTEGER;
ALTER TABLE Users ADD COLUMN reset_email TEXT;

CREATE TABLE Outbox (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    address TEXT NOT NULL,
    subject TEXT NOT NULL,
    body    TEXT NOT NULL,
    created INTEGER NOT NULL
);

-- Single-use secrets sent by e-mail (forum/tokens.h): a password reset
-- ('reset', valid an hour) or the confirmation of a new address
-- ('address'). Only the hash is kept. ended: when it was used, replaced
-- by a newer one or cancelled by a password change; NULL while it may be
-- used. Rows stay a while after they end: reset requests are counted
-- from them.
CREATE TABLE MailTokens (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES Users(id) ON DELETE CASCADE,
    purpose TEXT NOT NULL CHECK (purpose IN ('reset', 'address')),
    hash    BLOB NOT NULL UNIQUE,  -- BLAKE2b-256 of the token
    address TEXT NOT NULL,         -- where it was sent
    created INTEGER NOT NULL,      -- seconds since 1970
    ended   INTEGER
);
CREATE INDEX MailTokensByUser ON MailTokens(user_id, purpose, created);
