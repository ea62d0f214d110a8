-- Version 4: log-in sessions live in the file, so that a restart keeps
-- members logged in and every forum process on the file shares them. A
-- row keeps only the hash of its cookie's secret. schema.sql creates the
-- same table in a new file.

CREATE TABLE Sessions (
    id          INTEGER PRIMARY KEY,  -- the number in the cookie, drawn at random
    user_id     INTEGER NOT NULL REFERENCES Users(id) ON DELETE CASCADE,
    secret_hash BLOB NOT NULL,        -- BLAKE2b-256 of the cookie's secret
    created     INTEGER NOT NULL,     -- seconds since 1970
    last_used   INTEGER NOT NULL      -- written at most once a minute
);
CREATE INDEX SessionsByUser ON Sessions(user_id, last_used);
CREATE INDEX SessionsByLastUse ON Sessions(last_used);
