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
    created INTEGER NOT NULL,  -- seconds since 1970; the message's Date
    -- A link's token is made by --send-mail when it sends (forum/links.h),
    -- so no row here ever holds one; subject and body are then empty.
    -- 'reset': a password reset asked for the address as typed; the run
    -- finds the account, so asking costs the same whether an account has
    -- the address or not. 'address': the confirmation of user_id's new
    -- address, sent only while that is still the account's unconfirmed
    -- address.
    kind    TEXT NOT NULL DEFAULT 'message'
            CHECK (kind IN ('message', 'reset', 'address')),
    user_id INTEGER REFERENCES Users(id),  -- 'address': the account; else NULL
    -- waiting (again at next_try after a failure), sent, failed (for good:
    -- the address is unusable or the tries ran out), dropped (nothing was
    -- sent: a reset that finds no account or is past the limit, an address
    -- confirmation the account no longer waits for).
    state   TEXT NOT NULL DEFAULT 'waiting'
            CHECK (state IN ('waiting', 'sent', 'failed', 'dropped')),
    tries   INTEGER NOT NULL DEFAULT 0,
    next_try INTEGER NOT NULL DEFAULT 0,
    sent    INTEGER,
    error   TEXT,     -- why the last try failed, or why it was dropped
    claim   TEXT,     -- the --send-mail run handing it over; NULL: none
    claimed INTEGER,  -- when that run took it
    message_id TEXT   -- the Message-ID, made at the first try
);
CREATE INDEX OutboxWaiting ON Outbox(state, next_try);

-- Single-use secrets sent by e-mail (forum/tokens.h): a password reset
-- ('reset', valid an hour) or the confirmation of a new address
-- ('address', valid 7 days). Only the hash is kept. A row is made when
-- --send-mail sends its link (forum/links.h), and deleted again when the
-- message did not leave. ended: when it was used, replaced by a newer one
-- (or, for 'address', by a newer change) or cancelled by a password
-- change; NULL while it may be used. Rows stay a while after they end:
-- reset requests are counted from them.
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
