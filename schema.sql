-- The forum's database, created afresh in memory at every start.

-- Names are unique without regard to case, and log-in finds "Alice" for
-- "alice". NOCASE folds the ASCII letters only; name_key, the confusable
-- skeleton of the case-folded name, keeps apart names that look alike
-- ("Ärger" and "ärger", "alice" and "аlice" with a Cyrillic а).
-- Numbers are never given twice (AUTOINCREMENT), here and in Threads and
-- Replies: a link or a cookie naming a removed row never reaches a new one.
-- moderator: 1 lets the account edit and delete every post, pin and lock
-- threads, act on reports and suspend members; admin: 1 also lets it grant
-- and take back the moderator right. Both are granted by the operator with
-- SQL; the forum changes moderator only at an admin's request and admin
-- never, and every admin is a moderator.
-- suspended: 1 ends the account's sessions and refuses its log-ins, posts
-- and reports; its posts stay.
-- joined: when the account was made (seconds since 1970); NULL for the
-- accounts of files from before it was kept.
-- departed: when the member left the forum (NULL while a member): the
-- account no longer logs in, has no e-mail address (email '', reset_email
-- NULL) and no password ('!'), and its posts stay under the name "deleted
-- member". The row keeps username and name_key, so the name stays taken:
-- nobody can sign up as it, or as one that looks like it, and pass for the
-- member on the old posts.
-- read_horizon: the member's last "Mark all read" (seconds since 1970):
-- posts before it count as read; NULL until then, when joined is the
-- horizon.
-- reset_email: a changed address receives password resets only once a
-- link sent to it has been followed; until then they go to the address
-- kept here (the one before the change).
CREATE TABLE Users (
    id        INTEGER PRIMARY KEY AUTOINCREMENT,
    username  TEXT NOT NULL UNIQUE COLLATE NOCASE,
    email     TEXT NOT NULL,
    password  TEXT NOT NULL,   -- Argon2id hash string, never the password
    moderator INTEGER NOT NULL DEFAULT 0,
    suspended INTEGER NOT NULL DEFAULT 0,
    admin     INTEGER NOT NULL DEFAULT 0,
    joined    INTEGER DEFAULT (CAST(strftime('%s', 'now') AS INTEGER)),
    name_key  TEXT,    -- what the name looks like (forum/names.h), set by the forum
    departed  INTEGER,
    reset_email TEXT,  -- where password resets go while a new email is unconfirmed; NULL: email
    read_horizon INTEGER,  -- before it everything counts as read; NULL: joined
    CHECK (moderator OR NOT admin)
);
-- One account per e-mail address, without regard to ASCII case; the
-- accounts without one (the forum's own) are left out.
CREATE UNIQUE INDEX UsersByEmail ON Users(lower(email)) WHERE email != '';
-- No two accounts have names that look alike; an account left without a
-- key (its name looks like an older one's) is named at every start.
CREATE UNIQUE INDEX UsersByNameKey ON Users(name_key) WHERE name_key IS NOT NULL;

-- edited: when the title or text last changed (seconds since 1970), NULL
-- for a post never edited. An edit is not activity: it moves no thread.
-- pinned: 0, or the pin's number, higher for a later pin: pinned threads
-- lead the newest threads, the latest pinned first. locked: 1 takes no
-- replies and no edits but a moderator's.
CREATE TABLE Threads (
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

-- A deleted reply keeps its row, so the replies after it keep their pages,
-- but not its text: content becomes '' and deleted 1.
CREATE TABLE Replies (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    thread  INTEGER NOT NULL REFERENCES Threads(id),
    author  INTEGER NOT NULL REFERENCES Users(id),
    content TEXT NOT NULL,
    created INTEGER NOT NULL,
    edited  INTEGER,
    deleted INTEGER NOT NULL DEFAULT 0,
    created_utc TEXT  -- kept by ReplyAdded
);

CREATE INDEX ThreadsByList ON Threads(pinned, last_activity, bumped);
CREATE INDEX RepliesByThread ON Replies(thread, id);
CREATE INDEX ThreadsByAuthor ON Threads(author, created);
CREATE INDEX RepliesByAuthor ON Replies(author, created);

-- A thread's opening post is its first activity; each reply brings the
-- thread up and counts; a reply deleted or taken away counts no more and
-- gives the thread back its newest post before it. Times have whole
-- seconds, so each post also takes the next number of "bumped", which
-- orders the threads whose newest posts came within the same second. The
-- times are written out as pages show them once, when they change.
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
-- Log-in sessions of a database file (--database), shared by every forum
-- process on it; in memory the forum keeps its sessions in a table of its
-- own and leaves this one empty. Only the hash of a cookie's secret is
-- kept.
CREATE TABLE Sessions (
    id          INTEGER PRIMARY KEY,  -- the number in the cookie, drawn at random
    user_id     INTEGER NOT NULL REFERENCES Users(id) ON DELETE CASCADE,
    secret_hash BLOB NOT NULL,        -- BLAKE2b-256 of the cookie's secret
    created     INTEGER NOT NULL,     -- seconds since 1970
    last_used   INTEGER NOT NULL,     -- written at most once a minute
    notice      TEXT,                 -- one line for the next page the member sees
    agent       TEXT NOT NULL DEFAULT ''  -- "Firefox on Linux": what it was opened from
);
CREATE INDEX SessionsByUser ON Sessions(user_id, last_used);
CREATE INDEX SessionsByLastUse ON Sessions(last_used);

-- A member's report of a post: the thread, and the reply (0 for the
-- opening post). A report is open until a moderator dismisses it or acts
-- on the post (deleting it closes every open report of it); a member has
-- at most one open report per post. Reports name no post by a foreign key,
-- so that a deleted post's closed reports stay.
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

-- What moderators did, newest last: action is one of delete_thread,
-- delete_reply, edit_thread, edit_reply (of another's post), pin, unpin,
-- lock, unlock, dismiss (a report), suspend, reinstate, grant, revoke (the
-- moderator right). Only numbers are kept: a deleted post's text leaves
-- the file with it.
CREATE TABLE ModerationLog (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    actor   INTEGER NOT NULL REFERENCES Users(id),
    action  TEXT NOT NULL,
    thread  INTEGER,  -- the thread acted on, or the reported post's
    reply   INTEGER,  -- the reply, or NULL
    member  INTEGER REFERENCES Users(id),  -- the account acted on, or the post's author
    created INTEGER NOT NULL
);

-- Addresses that an upgrade took from an account because an older account
-- had the same one (upgrades/5.sql); the account itself stays. Empty in a
-- file made since.
CREATE TABLE EmailsSetAside (
    user_id INTEGER PRIMARY KEY REFERENCES Users(id) ON DELETE CASCADE,
    email   TEXT NOT NULL,
    set_aside INTEGER NOT NULL
);

-- The full-text index of the search page: every thread's title and
-- opening post (rowid minus the thread's id) and every reply's text (rowid
-- the reply's id), without deleted replies and without the posts of
-- suspended accounts. The triggers below keep it; thread and author are
-- stored for the results and not indexed. The index also keeps every
-- word's first two and three letters, so that the prefix a search ends
-- with is one lookup, not a merge of every word that starts so.
CREATE VIRTUAL TABLE PostSearch USING fts5(title, content, thread UNINDEXED, author UNINDEXED,
    tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');

CREATE TRIGGER SearchThreadAdded AFTER INSERT ON Threads
WHEN NOT (SELECT suspended FROM Users WHERE id = NEW.author)
BEGIN
    INSERT INTO PostSearch (rowid, title, content, thread, author)
        VALUES (-NEW.id, NEW.title, NEW.content, NEW.id, NEW.author);
END;
CREATE TRIGGER SearchThreadChanged AFTER UPDATE OF title, content ON Threads
BEGIN
    DELETE FROM PostSearch WHERE rowid = -OLD.id;
    INSERT INTO PostSearch (rowid, title, content, thread, author)
        SELECT -NEW.id, NEW.title, NEW.content, NEW.id, NEW.author
        WHERE NOT (SELECT suspended FROM Users WHERE id = NEW.author);
END;
CREATE TRIGGER SearchThreadRemoved AFTER DELETE ON Threads
BEGIN
    DELETE FROM PostSearch WHERE rowid = -OLD.id;
END;
CREATE TRIGGER SearchReplyAdded AFTER INSERT ON Replies
WHEN NOT NEW.deleted AND NOT (SELECT suspended FROM Users WHERE id = NEW.author)
BEGIN
    INSERT INTO PostSearch (rowid, title, content, thread, author)
        VALUES (NEW.id, '', NEW.content, NEW.thread, NEW.author);
END;
CREATE TRIGGER SearchReplyChanged AFTER UPDATE OF content, deleted ON Replies
BEGIN
    DELETE FROM PostSearch WHERE rowid = OLD.id;
    INSERT INTO PostSearch (rowid, title, content, thread, author)
        SELECT NEW.id, '', NEW.content, NEW.thread, NEW.author
        WHERE NOT NEW.deleted AND NOT (SELECT suspended FROM Users WHERE id = NEW.author);
END;
CREATE TRIGGER SearchReplyRemoved AFTER DELETE ON Replies
BEGIN
    DELETE FROM PostSearch WHERE rowid = OLD.id;
END;
-- A suspension takes the account's posts out of the index; lifting it
-- puts them back.
CREATE TRIGGER SearchAuthorSuspended AFTER UPDATE OF suspended ON Users
WHEN NEW.suspended AND NOT OLD.suspended
BEGIN
    DELETE FROM PostSearch WHERE rowid IN (SELECT -id FROM Threads WHERE author = NEW.id);
    DELETE FROM PostSearch WHERE rowid IN (SELECT id FROM Replies WHERE author = NEW.id);
END;
CREATE TRIGGER SearchAuthorReinstated AFTER UPDATE OF suspended ON Users
WHEN OLD.suspended AND NOT NEW.suspended
BEGIN
    INSERT INTO PostSearch (rowid, title, content, thread, author)
        SELECT -id, title, content, id, author FROM Threads WHERE author = NEW.id;
    INSERT INTO PostSearch (rowid, title, content, thread, author)
        SELECT id, '', content, thread, author FROM Replies WHERE author = NEW.id AND NOT deleted;
END;

-- The welcome thread belongs to an account nobody can log in to: '!' is
-- not a password hash, so no password ever verifies against it.
INSERT INTO Users (id, username, email, password) VALUES (1, 'forum', '', '!');
INSERT INTO Threads (author, title, content, created) VALUES (1, 'Welcome to the forum',
    'Sign up, start a thread, and reply to others. Be kind.', CAST(strftime('%s', 'now') AS INTEGER));

-- Messages waiting for, or done with, a --send-mail run (forum/mail.h):
-- plain UTF-8 text to one address. A run claims a row before it hands it
-- to sendmail, so two runs at once never send one message twice.
CREATE TABLE Outbox (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    address TEXT NOT NULL,
    subject TEXT NOT NULL,
    body    TEXT NOT NULL,
    created INTEGER NOT NULL,  -- seconds since 1970; the message's Date
    -- A link's token is made by --send-mail when it sends (forum/links.h),
    -- so no row here ever holds one; subject and body are then empty.
    -- 'reset': a password reset asked for the address as typed; the run
    -- finds the account, so asking costs the same whether an account has
    -- the address or not. 'address': the confirmation of user_id's new
    -- address, sent only while that is still the account's unconfirmed
    -- address.
    kind    TEXT NOT NULL DEFAULT 'message'
            CHECK (kind IN ('message', 'reset', 'address')),
    user_id INTEGER REFERENCES Users(id),  -- 'address': the account; else NULL
    -- waiting (again at next_try after a failure), sent, failed (for good:
    -- the address is unusable or the tries ran out), dropped (nothing was
    -- sent: a reset that finds no account or is past the limit, an address
    -- confirmation the account no longer waits for).
    state   TEXT NOT NULL DEFAULT 'waiting'
            CHECK (state IN ('waiting', 'sent', 'failed', 'dropped')),
    tries   INTEGER NOT NULL DEFAULT 0,
    next_try INTEGER NOT NULL DEFAULT 0,
    sent    INTEGER,
    error   TEXT,     -- why the last try failed, or why it was dropped
    claim   TEXT,     -- the --send-mail run handing it over; NULL: none
    claimed INTEGER,  -- when that run took it
    message_id TEXT   -- the Message-ID, made at the first try
);
CREATE INDEX OutboxWaiting ON Outbox(state, next_try);

-- Single-use secrets sent by e-mail (forum/tokens.h): a password reset
-- ('reset', valid an hour) or the confirmation of a new address
-- ('address', valid 7 days). Only the hash is kept. A row is made when
-- --send-mail sends its link (forum/links.h), and deleted again when the
-- message did not leave. ended: when it was used, replaced by a newer one
-- (or, for 'address', by a newer change) or cancelled by a password
-- change; NULL while it may be used. Rows stay a while after they end:
-- reset requests are counted from them.
CREATE TABLE MailTokens (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES Users(id) ON DELETE CASCADE,
    purpose TEXT NOT NULL CHECK (purpose IN ('reset', 'address')),
    hash    BLOB NOT NULL UNIQUE,  -- BLAKE2b-256 of the token
    address TEXT NOT NULL,         -- where it was sent
    created INTEGER NOT NULL,      -- seconds since 1970
    ended   INTEGER
);
CREATE INDEX MailTokensByUser ON MailTokens(user_id, purpose, created);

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
