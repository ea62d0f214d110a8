-- Version 7: the search page's full-text index of posts, kept by
-- triggers, and built here from the posts a file already holds. schema.sql
-- creates the same in a new file.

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

INSERT INTO PostSearch (rowid, title, content, thread, author)
    SELECT t.id * -1, t.title, t.content, t.id, t.author FROM Threads t JOIN Users u ON u.id = t.author
    WHERE NOT u.suspended;
INSERT INTO PostSearch (rowid, title, content, thread, author)
    SELECT r.id, '', r.content, r.thread, r.author FROM Replies r JOIN Users u ON u.id = r.author
    WHERE NOT r.deleted AND NOT u.suspended;
INSERT INTO PostSearch (PostSearch) VALUES ('optimize');
