-- The forum's database, created afresh in memory at every start.

CREATE TABLE Users (
    id       INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    email    TEXT NOT NULL,
    password TEXT NOT NULL
);
