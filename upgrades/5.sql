-- Version 5: member pages, reports, moderators' log, pins and locks, one
-- account per e-mail address, and numbers that are never given twice.
-- schema.sql creates the same tables in a new file.
--
-- Users, Threads and Replies are made again with AUTOINCREMENT, which only
-- CREATE TABLE can give: each is copied into a new table that then takes
-- its name. The forum runs every step with foreign keys off (a table that
-- others refer to cannot be dropped otherwise) and checks before COMMIT
-- that the step left no reference without its row. The triggers go first,
-- since renaming checks every trigger in the file, and come back at the
-- end. A number above the highest row kept (a newest thread deleted
-- before this step) is the one number that can still be given again.
--
-- Accounts that share an e-mail address (ASCII case aside) all stay: the
-- oldest keeps the address, each later one has it moved into
-- EmailsSetAside and is left with none, so the unique index can be made.

DROP TRIGGER ThreadTimes;
DROP TRIGGER ThreadStarted;
DROP TRIGGER ReplyAdded;
DROP TRIGGER ReplyDeleted;
DROP TRIGGER ReplyRemoved;

CREATE TABLE NewUsers (
    id        INTEGER PRIMARY KEY AUTOINCREMENT,
    username  TEXT NOT NULL UNIQUE COLLATE NOCASE,
    email     TEXT NOT NULL,
    password  TEXT NOT NULL,   -- Argon2id hash string, never the password
    moderator INTEGER NOT NULL DEFAULT 0,
    suspended INTEGER NOT NULL DEFAULT 0,
    admin     INTEGER NOT NULL DEFAULT 0,
    joined    INTEGER DEFAULT (CAST(strftime('%s', 'now') AS INTEGER)),
    CHECK (moderator OR NOT admin)
);
INSERT INTO NewUsers (id, username, email, password, moderator, suspended, admin, joined)
    SELECT id, username, email, password, moderator, suspended, 0, NULL FROM Users;
DROP TABLE Users;
ALTER TABLE NewUsers RENAME TO Users;

CREATE TABLE NewThreads (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    author  INTEGER NOT NULL REFERENCES Users(id),
    title   TEXT NOT NULL,
    content TEXT NOT NULL,
    created INTEGER NOT NULL,  -- seconds since 1970
    edited  INTEGER,
    -- Kept by the triggers below, so that a list needs no count or
    -- formatting per row (upgrades/3.sql added them to older files):
    replies       INTEGER NOT NULL DEFAULT 0,   -- replies not deleted
    last_activity INTEGER,                      -- time of the newest post
    last_author   INTEGER REFERENCES Users(id), -- and who wrote it
    bumped        INTEGER,                      -- order of the newest posts
    created_utc   TEXT,                         -- "2023-11-14 22:13:20", UTC
    last_utc      TEXT,                         -- last_activity likewise
    pinned  INTEGER NOT NULL DEFAULT 0,
    locked  INTEGER NOT NULL DEFAULT 0
);
INSERT INTO NewThreads (id, author, title, content, created, edited, replies, last_activity,
        last_author, bumped, created_utc, last_utc)
    SELECT id, author, title, content, created, edited, replies, last_activity, last_author,
        bumped, created_utc, last_utc FROM Threads;
DROP TABLE Threads;
ALTER TABLE NewThreads RENAME TO Threads;

CREATE TABLE NewReplies (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    thread  INTEGER NOT NULL REFERENCES Threads(id),
    author  INTEGER NOT NULL REFERENCES Users(id),
    content TEXT NOT NULL,
    created INTEGER NOT NULL,
    edited  INTEGER,
    deleted INTEGER NOT NULL DEFAULT 0,
    created_utc TEXT  -- kept by ReplyAdded
);
INSERT INTO NewReplies (id, thread, author, content, created, edited, deleted, created_utc)
    SELECT id, thread, author, content, created, edited, deleted, created_utc FROM Replies;
DROP TABLE Replies;
ALTER TABLE NewReplies RENAME TO Replies;

CREATE INDEX ThreadsByList ON Threads(pinned, last_activity, bumped);
CREATE INDEX RepliesByThread ON Replies(thread, id);
CREATE INDEX ThreadsByAuthor ON Threads(author, created);
CREATE INDEX RepliesByAuthor ON Replies(author, created);

CREATE TABLE EmailsSetAside (
    user_id INTEGER PRIMARY KEY REFERENCES Users(id) ON DELETE CASCADE,
    email   TEXT NOT NULL,
    set_aside INTEGER NOT NULL
);
INSERT INTO EmailsSetAside (user_id, email, set_aside)
    SELECT id, email, CAST(strftime('%s', 'now') AS INTEGER) FROM Users u
    WHERE email != '' AND EXISTS (
        SELECT 1 FROM Users older WHERE lower(older.email) = lower(u.email) AND older.id < u.id);
UPDATE Users SET email = '' WHERE id IN (SELECT user_id FROM EmailsSetAside);
CREATE UNIQUE INDEX UsersByEmail ON Users(lower(email)) WHERE email != '';

ALTER TABLE Sessions ADD COLUMN notice TEXT;

CREATE TABLE Reports (
    id        INTEGER PRIMARY KEY AUTOINCREMENT,
    thread    INTEGER NOT NULL,
    reply     INTEGER NOT NULL DEFAULT 0,
    author    INTEGER NOT NULL REFERENCES Users(id),  -- who wrote the post
    reporter  INTEGER NOT NULL REFERENCES Users(id),
    reason    TEXT NOT NULL,
    created   INTEGER NOT NULL,
    closed    INTEGER,                                -- when; NULL while open
    closed_by INTEGER REFERENCES Users(id)
);
CREATE UNIQUE INDEX OpenReportsByPost ON Reports(thread, reply, reporter) WHERE closed IS NULL;
CREATE INDEX OpenReports ON Reports(created) WHERE closed IS NULL;
CREATE INDEX OpenReportsByAuthor ON Reports(author) WHERE closed IS NULL;

CREATE TABLE ModerationLog (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    actor   INTEGER NOT NULL REFERENCES Users(id),
    action  TEXT NOT NULL,
    thread  INTEGER,  -- the thread acted on, or the reported post's
    reply   INTEGER,  -- the reply, or NULL
    member  INTEGER REFERENCES Users(id),  -- the account acted on, or the post's author
    created INTEGER NOT NULL
);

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
CREATE TRIGGER ReplyDeleted AFTER UPDATE OF deleted ON Replies WHEN NEW.deleted AND NOT OLD.deleted
BEGIN
    UPDATE Threads SET replies = replies - 1,
        (last_activity, last_author) = (
            SELECT created, author FROM (
                SELECT id, created, author FROM Replies WHERE thread = NEW.thread AND NOT deleted
                UNION ALL SELECT 0, created, author FROM Threads WHERE id = NEW.thread)
            ORDER BY id DESC LIMIT 1)
    WHERE id = NEW.thread;
END;
CREATE TRIGGER ReplyRemoved AFTER DELETE ON Replies WHEN NOT OLD.deleted
BEGIN
    UPDATE Threads SET replies = replies - 1,
        (last_activity, last_author) = (
            SELECT created, author FROM (
                SELECT id, created, author FROM Replies WHERE thread = OLD.thread AND NOT deleted
                UNION ALL SELECT 0, created, author FROM Threads WHERE id = OLD.thread)
            ORDER BY id DESC LIMIT 1)
    WHERE id = OLD.thread;
END;
