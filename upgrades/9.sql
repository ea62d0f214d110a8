-- Version 9: members look after their own accounts. Members may leave
-- (Users.departed), and the forum's messages wait in an outbox until a
-- --send-mail run delivers them. schema.sql creates the same in a new
-- file.

ALTER TABLE Users ADD COLUMN departed INTEGER;

CREATE TABLE Outbox (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    address TEXT NOT NULL,
    subject TEXT NOT NULL,
    body    TEXT NOT NULL,
    created INTEGER NOT NULL
);
