-- The forum's database, created afresh in memory at every start.

-- Names are unique without regard to case, and log-in finds "Alice" for
-- "alice". NOCASE folds the ASCII letters only: "Ärger" and "ärger" are two
-- names.
-- moderator: 1 lets the account edit and delete every post and suspend
-- accounts; it is granted by the operator with SQL, never by the forum.
-- suspended: 1 ends the account's sessions and refuses its log-ins and
-- posts; its posts stay.
CREATE TABLE Users (
    id        INTEGER PRIMARY KEY,
    username  TEXT NOT NULL UNIQUE COLLATE NOCASE,
    email     TEXT NOT NULL,
    password  TEXT NOT NULL,   -- Argon2id hash string, never the password
    moderator INTEGER NOT NULL DEFAULT 0,
    suspended INTEGER NOT NULL DEFAULT 0
);

-- edited: when the title or text last changed (seconds since 1970), NULL
-- for a post never edited. An edit is not activity: it moves no thread.
CREATE TABLE Threads (
    id      INTEGER PRIMARY KEY,
    author  INTEGER NOT NULL REFERENCES Users(id),
    title   TEXT NOT NULL,
    content TEXT NOT NULL,
    created INTEGER NOT NULL,  -- seconds since 1970
    edited  INTEGER
);

-- A deleted reply keeps its row, so the replies after it keep their pages,
-- but not its text: content becomes '' and deleted 1.
CREATE TABLE Replies (
    id      INTEGER PRIMARY KEY,
    thread  INTEGER NOT NULL REFERENCES Threads(id),
    author  INTEGER NOT NULL REFERENCES Users(id),
    content TEXT NOT NULL,
    created INTEGER NOT NULL,
    edited  INTEGER,
    deleted INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX ThreadsByCreated ON Threads(created, id);
CREATE INDEX RepliesByThread ON Replies(thread, id);

-- The welcome thread belongs to an account nobody can log in to: '!' is
-- not a password hash, so no password ever verifies against it.
INSERT INTO Users (id, username, email, password) VALUES (1, 'forum', '', '!');
INSERT INTO Threads (author, title, content, created) VALUES (1, 'Welcome to the forum',
    'Sign up, start a thread, and reply to others. Be kind.', CAST(strftime('%s', 'now') AS INTEGER));
