-- Version 10: the feeds (/feed, /feed?thread=N). schema.sql creates the
-- same in a new file.

-- The forum's own identity in its feeds, one row made once with the file
-- (forum/feeds.h): uuid, 32 random hex digits, from which the urn:uuid:
-- ids of a forum without --public-url are made; born, the day (UTC) the
-- row was made, the date of the tag: ids of a forum with one, so that an
-- entry's id never changes. version counts every change a feed shows and
-- changed is when the last one came (seconds since 1970): the feeds'
-- ETag and Last-Modified, known before a feed is rendered.
CREATE TABLE FeedIdentity (
    uuid    TEXT NOT NULL,
    born    TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 0,
    changed INTEGER NOT NULL
);
INSERT INTO FeedIdentity (uuid, born, changed)
    VALUES (lower(hex(randomblob(16))), date('now'), CAST(strftime('%s', 'now') AS INTEGER));
CREATE TRIGGER FeedThreadAdded AFTER INSERT ON Threads
BEGIN
    UPDATE FeedIdentity SET version = version + 1, changed = CAST(strftime('%s', 'now') AS INTEGER);
END;
CREATE TRIGGER FeedThreadChanged AFTER UPDATE OF title, content, edited ON Threads
BEGIN
    UPDATE FeedIdentity SET version = version + 1, changed = CAST(strftime('%s', 'now') AS INTEGER);
END;
CREATE TRIGGER FeedThreadRemoved AFTER DELETE ON Threads
BEGIN
    UPDATE FeedIdentity SET version = version + 1, changed = CAST(strftime('%s', 'now') AS INTEGER);
END;
CREATE TRIGGER FeedReplyAdded AFTER INSERT ON Replies
BEGIN
    UPDATE FeedIdentity SET version = version + 1, changed = CAST(strftime('%s', 'now') AS INTEGER);
END;
CREATE TRIGGER FeedReplyChanged AFTER UPDATE OF content, edited, deleted ON Replies
BEGIN
    UPDATE FeedIdentity SET version = version + 1, changed = CAST(strftime('%s', 'now') AS INTEGER);
END;
CREATE TRIGGER FeedReplyRemoved AFTER DELETE ON Replies
BEGIN
    UPDATE FeedIdentity SET version = version + 1, changed = CAST(strftime('%s', 'now') AS INTEGER);
END;
CREATE TRIGGER FeedAuthorChanged AFTER UPDATE OF username, suspended, departed ON Users
BEGIN
    UPDATE FeedIdentity SET version = version + 1, changed = CAST(strftime('%s', 'now') AS INTEGER);
END;
