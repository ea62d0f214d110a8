-- Version 3: threads keep their reply count (deleted replies left out),
-- newest post and its author, the order of their newest posts and the
-- times as pages show them, kept by triggers, so that the lists need no
-- count or formatting per row. schema.sql creates the same tables and
-- triggers in a new file.

ALTER TABLE Threads ADD COLUMN replies INTEGER NOT NULL DEFAULT 0;
ALTER TABLE Threads ADD COLUMN last_activity INTEGER;
ALTER TABLE Threads ADD COLUMN last_author INTEGER REFERENCES Users(id);
ALTER TABLE Threads ADD COLUMN bumped INTEGER;
ALTER TABLE Threads ADD COLUMN created_utc TEXT;
ALTER TABLE Threads ADD COLUMN last_utc TEXT;
ALTER TABLE Replies ADD COLUMN created_utc TEXT;

UPDATE Replies SET created_utc = datetime(created, 'unixepoch');
UPDATE Threads SET replies = (SELECT count(*) FROM Replies r WHERE r.thread = Threads.id AND NOT r.deleted),
    (last_activity, last_author) = (
        SELECT created, author FROM (
            SELECT id, created, author FROM Replies r WHERE r.thread = Threads.id AND NOT r.deleted
            UNION ALL SELECT 0, Threads.created, Threads.author)
        ORDER BY id DESC LIMIT 1);
UPDATE Threads SET bumped = ranked.n, created_utc = datetime(created, 'unixepoch'),
    last_utc = datetime(last_activity, 'unixepoch')
FROM (SELECT id, row_number() OVER (ORDER BY last_activity, id) AS n FROM Threads) AS ranked
WHERE Threads.id = ranked.id;

DROP INDEX ThreadsByCreated;
CREATE INDEX ThreadsByActivity ON Threads(last_activity, bumped);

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
