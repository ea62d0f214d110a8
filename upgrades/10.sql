-- Version 10: the feeds (/feed, /feed?thread=N), and what is new for a
-- member. schema.sql creates the same in a new file.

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

-- What is new for a member: each member's horizon
-- (Users.read_horizon, before which everything counts as read: at this
-- step everything there is), the threads read and how far
-- (ReadPositions), the threads muted (Mutes) and the replies to the
-- member (Notifications).

ALTER TABLE Users ADD COLUMN read_horizon INTEGER;
UPDATE Users SET read_horizon = CAST(strftime('%s', 'now') AS INTEGER);

-- What each member has read (forum/news.h): per thread, the newest reply
-- seen on its pages (0: the opening post only). A row is written when a
-- member views a thread page with something newer than the row and the
-- member's horizon, so the table holds only threads actually read.
CREATE TABLE ReadPositions (
    user_id INTEGER NOT NULL REFERENCES Users(id) ON DELETE CASCADE,
    thread  INTEGER NOT NULL,
    reply   INTEGER NOT NULL,
    PRIMARY KEY (user_id, thread)
) WITHOUT ROWID;

-- Threads whose replies and mentions notify the member no more.
CREATE TABLE Mutes (
    user_id INTEGER NOT NULL REFERENCES Users(id) ON DELETE CASCADE,
    thread  INTEGER NOT NULL,
    PRIMARY KEY (user_id, thread)
) WITHOUT ROWID;

-- Replies to a member: kind 'reply' (someone replied in a thread the
-- member started or replied in) or 'mention' ("@name" in a post). One per
-- member and post (reply 0: the opening post). seen: 1 once the member
-- viewed the notifications or read the thread past the post. A deleted
-- post takes its unseen ones with it.
CREATE TABLE Notifications (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES Users(id) ON DELETE CASCADE,
    thread  INTEGER NOT NULL,
    reply   INTEGER NOT NULL,
    actor   INTEGER NOT NULL REFERENCES Users(id),
    kind    TEXT NOT NULL CHECK (kind IN ('reply', 'mention')),
    created INTEGER NOT NULL,
    seen    INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX NotificationsByPost ON Notifications(thread, reply, user_id);
CREATE INDEX NotificationsByUser ON Notifications(user_id, id);
CREATE INDEX UnseenNotifications ON Notifications(user_id, thread, reply) WHERE NOT seen;

-- Reading a thread past a post is seeing what it notified.
CREATE TRIGGER ReadSeesNotifications AFTER INSERT ON ReadPositions
BEGIN
    UPDATE Notifications SET seen = 1
    WHERE user_id = NEW.user_id AND thread = NEW.thread AND reply <= NEW.reply AND NOT seen;
END;
CREATE TRIGGER ReadOnSeesNotifications AFTER UPDATE OF reply ON ReadPositions
BEGIN
    UPDATE Notifications SET seen = 1
    WHERE user_id = NEW.user_id AND thread = NEW.thread AND reply <= NEW.reply AND NOT seen;
END;
