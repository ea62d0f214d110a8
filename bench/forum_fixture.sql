-- Benchmark data, run after schema.sql by the forum and by the Node.js peer
-- alike: two authors (one whose name needs escaping), 24 threads beside the
-- welcome thread (so "/index" shows 20 and a next link), and replies:
-- thread 2 has 20, thread 3 has 5, thread 4 has 10. Times are fixed so both
-- servers print the same dates.
UPDATE Threads SET created = 1699990000, last_activity = 1699990000 WHERE id = 1;
INSERT INTO Users (id, username, email, password) VALUES
    (2, 'alice', 'alice@example.org', '!'),
    (3, 'bob <b>', 'bob@example.org', '!');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 24)
INSERT INTO Threads (author, title, content, created)
SELECT 2 + i % 2, 'Thread number ' || i || ' & "friends"',
       'Body of thread ' || i || ', with a few words to make it a paragraph.',
       1700000000 + i * 3600 FROM n;
WITH RECURSIVE n(t, i, k) AS (
    SELECT 2, 1, 20 UNION ALL SELECT 3, 1, 5 UNION ALL SELECT 4, 1, 10
    UNION ALL SELECT t, i + 1, k FROM n WHERE i < k)
INSERT INTO Replies (thread, author, content, created)
SELECT t, 2 + i % 2, 'Reply ' || i || ' to thread ' || t || ' <i>with</i> some text.',
       1700100000 + t * 10000 + i * 60 FROM n ORDER BY t, i;
