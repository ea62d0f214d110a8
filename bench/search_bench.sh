#!/bin/sh
# Search on 100,000 generated posts: the forum's /search page (FTS5, bm25
# with the title weighing more, 20 results and their snippets) against the
# same words found with LIKE, for one common word, two words, a rare word
# and a prefix.
#   bench/search_bench.sh [POSTS]      (default 100000; needs sqlite3, curl)
# Builds the optimised forum into build/bench-search, makes the database
# file there with the sqlite3 command (the triggers fill the index as the
# posts go in), starts the forum on it and prints one row per query: the
# median time of 20 page views of /search (request to last byte, with the
# page rendered), and of the LIKE query that finds the same posts, first
# the 21 a page needs and then all of them (ranking needs them all).
set -e
cd "$(dirname "$0")/.."
posts="${1:-100000}"
out=build/bench-search
port=18123
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DFORUM_TESTS=OFF >/dev/null
cmake --build "$out" -j"$(nproc)" --target forum >/dev/null
site="$out/site"
rm -rf "$site" && mkdir -p "$site"
cp -r schema.sql pages upgrades "$site/"
db="$site/forum.db"
# The forum makes the file (schema, marks, version), then the posts go in:
# threads of 20 posts, 40 words each, drawn so that low numbers are common
# (w1 in about one post of two) and high ones rare.
(cd "$site" && ../forum --database forum.db --quiet --port "$port" & echo $! > "$site/pid")
sleep 1
kill "$(cat "$site/pid")"
sleep 0.5
threads=$((posts / 20))
sqlite3 "$db" <<SQL
PRAGMA journal_mode = WAL;
INSERT INTO Users (id, username, email, password) VALUES (2, 'writer', '', '!'), (3, 'other', '', '!');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $threads),
w(i, k, t) AS (SELECT i, 0, '' FROM n UNION ALL
    SELECT i, k + 1, t || ' w' || (abs(random()) % 1000 * (abs(random()) % 1000) / 1000 + 1)
    FROM w WHERE k < 40)
INSERT INTO Threads (author, title, content, created)
SELECT 2 + i % 2, 'Thread' || substr(t, 1, 30), t, 1700000000 + i FROM w WHERE k = 40;
WITH RECURSIVE r(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM r WHERE j < 19),
w(id, j, k, t) AS (SELECT id, j, 0, '' FROM Threads, r UNION ALL
    SELECT id, j, k + 1, t || ' w' || (abs(random()) % 1000 * (abs(random()) % 1000) / 1000 + 1)
    FROM w WHERE k < 40)
INSERT INTO Replies (thread, author, content, created)
SELECT id, 2 + j % 2, t, 1700000000 + id * 100 + j FROM w WHERE k = 40;
INSERT INTO PostSearch (PostSearch) VALUES ('optimize');
SQL
echo "posts: $(sqlite3 "$db" "SELECT (SELECT count(*) FROM Threads) + (SELECT count(*) FROM Replies)"), file: $(du -h "$db" | cut -f1)"
(cd "$site" && ../forum --database forum.db --quiet --port "$port" & echo $! > "$site/pid")
sleep 1

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
page_ms() {
  for i in $(seq 20); do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/search?q=$1"
  done | awk '{print $1 * 1000}' | median
}
like_ms() {
  for i in $(seq 5); do
    printf '.timer on\n%s\n' "$1" | sqlite3 "$db" 2>&1 | awk '/^Run Time/ {print $4 * 1000}'
  done | median
}
printf '| query | matches | /search (ms) | LIKE, first 21 (ms) | LIKE, all (ms) |\n|---|---|---|---|---|\n'
for q in "w1" "w1+w2" "w900" "w99"; do
  case "$q" in
    w1) like="content LIKE '% w1 %' OR content LIKE '% w1'";;
    w1+w2) like="(content LIKE '% w1 %' OR content LIKE '% w1') AND (content LIKE '% w2 %' OR content LIKE '% w2')";;
    w900) like="content LIKE '% w900 %' OR content LIKE '% w900'";;
    w99) like="content LIKE '% w99%'";;
  esac
  words=$(echo "$q" | tr '+' ' ')
  fts=$(echo "$words" | sed 's/\([^ ]*\)/"\1"/g; s/"$/"*/')
  matches=$(sqlite3 "$db" "SELECT count(*) FROM PostSearch WHERE PostSearch MATCH '$fts'")
  all="SELECT count(*) FROM (SELECT id FROM Replies WHERE $like UNION ALL SELECT id FROM Threads WHERE $like OR title LIKE '%$q%');"
  first="SELECT id FROM Replies WHERE $like LIMIT 21;"
  printf '| %s | %s | %s | %s | %s |\n' "$words" "$matches" "$(page_ms "$q")" "$(like_ms "$first")" "$(like_ms "$all")"
done
kill "$(cat "$site/pid")"
