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
    created INTEGER NOT NULL, -- seconds since 1970
    -- Kept by the triggers below, so that a list needs no count or
    -- formatting per row (upgrades/2.sql added them to older files):
    replies       INTEGER NOT NULL DEFAULT 0,   -- the thread's replies
    last_activity INTEGER,                      -- time of its newest post
    last_author   INTEGER REFERENCES Users(id), -- and who wrote it
    bumped        INTEGER,                      -- order of the newest posts
    created_utc   TEXT,                         -- "2023-11-14 22:13:20", UTC
    last_utc      TEXT                          -- last_activity likewise
);

CREATE TABLE Replies (
    id      INTEGER PRIMARY KEY,
    thread  INTEGER NOT NULL REFERENCES Threads(id),
    author  INTEGER NOT NULL REFERENCES Users(id),
    content TEXT NOT NULL,
    created INTEGER NOT NULL,
    created_utc TEXT  -- kept by ReplyAdded
);

CREATE INDEX ThreadsByActivity ON Threads(last_activity, bumped);
CREATE INDEX RepliesByThread ON Replies(thread, id);

-- A thread's opening post is its first activity; each reply brings the
-- thread up and counts; a reply taken away gives the thread back its
-- previous newest post. Times have whole seconds, so each post also
-- takes the next number of "bumped", which orders the threads whose
-- newest posts came within the same second. The times are written out as
-- pages show them once, when they change.
CREATE TRIGGER ThreadTimes AFTER UPDATE OF created, last_activity ON Threads
BEGIN
    UPDATE Threads SET created_utc = datetime(NEW.created, 'unixepoch'),
        last_utc = datetime(NEW.last_activity, 'unixepoch')
    WHERE id = NEW.id;
END;
CREATE TRIGGER ThreadStarted AFTER INSERT ON Threads
BEGIN
    UPDATE Threads SET last_activity = coalesce(last_activity, created),
        last_author = coalesce(last_author, author),
        bumped = (SELECT coalesce(max(bumped), 0) + 1 FROM Threads)
    WHERE id = NEW.id;
END;
CREATE TRIGGER ReplyAdded AFTER INSERT ON Replies
BEGIN
    UPDATE Replies SET created_utc = datetime(NEW.created, 'unixepoch') WHERE id = NEW.id;
    UPDATE Threads SET replies = replies + 1, last_activity = NEW.created, last_author = NEW.author,
        bumped = (SELECT max(bumped) + 1 FROM Threads)
    WHERE id = NEW.thread;
END;
CREATE TRIGGER ReplyRemoved AFTER DELETE ON Replies
BEGIN
    UPDATE Threads SET replies = replies - 1,
        (last_activity, last_author) = (
            SELECT created, author FROM (
                SELECT id, created, author FROM Replies WHERE thread = OLD.thread
                UNION ALL SELECT 0, created, author FROM Threads WHERE id = OLD.thread)
            ORDER BY id DESC LIMIT 1)
    WHERE id = OLD.thread;
END;

-- The welcome thread belongs to an account nobody can log in to: '!' is
-- not a password hash, so no password ever verifies against it.
INSERT INTO Users (id, username, email, password) VALUES (1, 'forum', '', '!');
INSERT INTO Threads (author, title, content, created) VALUES (1, 'Welcome to the forum',
    'Sign up, start a thread, and reply to others. Be kind.', CAST(strftime('%s', 'now') AS INTEGER));
