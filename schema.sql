-- The forum's database, created afresh in memory at every start.

-- Names are unique without regard to case, and log-in finds "Alice" for
-- "alice". NOCASE folds the ASCII letters only: "Ärger" and "ärger" are two
-- names.
CREATE TABLE Users (
    id       INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE COLLATE NOCASE,
    email    TEXT NOT NULL,
    password TEXT NOT NULL    -- Argon2id hash string, never the password
);

CREATE TABLE Threads (
    id      INTEGER PRIMARY KEY,
    author  INTEGER NOT NULL REFERENCES Users(id),
    title   TEXT NOT NULL,
    content TEXT NOT NULL,
    created INTEGER NOT NULL  -- seconds since 1970
);

CREATE TABLE Replies (
    id      INTEGER PRIMARY KEY,
    thread  INTEGER NOT NULL REFERENCES Threads(id),
    author  INTEGER NOT NULL REFERENCES Users(id),
    content TEXT NOT NULL,
    created INTEGER NOT NULL
);

CREATE INDEX ThreadsByCreated ON Threads(created, id);
CREATE INDEX RepliesByThread ON Replies(thread, id);

-- The welcome thread belongs to an account nobody can log in to: '!' is
-- not a password hash, so no password ever verifies against it.
INSERT INTO Users (id, username, email, password) VALUES (1, 'forum', '', '!');
INSERT INTO Threads (author, title, content, created) VALUES (1, 'Welcome to the forum',
    'Sign up, start a thread, and reply to others. Be kind.', CAST(strftime('%s', 'now') AS INTEGER));
