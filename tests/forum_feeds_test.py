#!/usr/bin/env python3
"""
The Atom feeds (/feed, /feed?thread=N) of the real forum binary on real
database files.

  ValidityTest     both feeds parse with Debian's python3-feedparser without
                   a bozo error, and as strict XML hold the elements RFC 4287
                   requires, with absolute ids, the post's page HTML as the
                   content, and links absolute with --public-url (relative
                   without);
  EntriesTest      the entries after posts, edits, deletions, a suspension
                   and a member who left; ids unchanged through edits;
  ConditionalTest  ETag and Last-Modified, 304 for If-None-Match and
                   If-Modified-Since, HEAD, and 404 for missing threads;
  IdentityTest     ids stay across restarts and are the same from several
                   processes started at once on one new file; another file
                   gives other ids;
  LargestTest      20 of the largest posts (3,000 characters of the widest
                   escaping, plain and formatted) fit the rendering arena
                   and the output queue.

    forum_feeds_test.py --forum BINARY --source DIR [unittest names]

Every forum runs in a directory of its own on a free port and is stopped by
its pid. Exit status 77 (skipped) when python3-feedparser is missing.
"""

import argparse
import http.client
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
from email.utils import formatdate, parsedate_to_datetime
from html import unescape
from urllib.parse import urlencode

try:
    import feedparser
except ImportError:
    # Debian's package, when the interpreter on PATH is not the system's.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import feedparser
    except ImportError:
        feedparser = None

ARGS = None
ATOM = "{http://www.w3.org/2005/Atom}"
TAG_ID = re.compile(r"^tag:forum\.example\.org,\d{4}-\d{2}-\d{2}:"
                    r"(feed|feed-thread-\d+|thread-\d+|reply-\d+)$")
UUID_ID = re.compile(r"^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                     r"[0-9a-f]{12}$")
QUEUE_LIMIT = 1048576  # the connection's output queue (src/engine.h)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reply:
    def __init__(self, r):
        self.status = r.status
        self.headers = r.msg
        self.body = r.read()

    def header(self, name):
        return self.headers.get(name)


class Forum:
    """The forum binary in dir (schema.sql, pages/, upgrades/ copied from
    the source) on a free port, quiet, on the database file dir/forum.db."""

    def __init__(self, directory, extra=(), wait=True):
        if not os.path.exists(os.path.join(directory, "pages")):
            os.makedirs(directory, exist_ok=True)
            shutil.copy(os.path.join(ARGS.source, "schema.sql"), directory)
            for d in ("pages", "upgrades"):
                shutil.copytree(os.path.join(ARGS.source, d), os.path.join(directory, d))
        self.dir = directory
        self.port = free_port()
        self.err_path = os.path.join(directory, "stderr-%d.txt" % self.port)
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [ARGS.forum, "--port", str(self.port), "--quiet", "--database", "forum.db",
                 *extra], cwd=directory, stdout=subprocess.DEVNULL, stderr=err)
        if wait:
            self.wait()

    def wait(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("the forum ended with status %d: %s"
                                     % (self.proc.returncode, self.err()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the forum does not listen on port %d" % self.port)

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def request(self, method, path, headers=None, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=headers or {})
            return Reply(c.getresponse())
        finally:
            c.close()

    def get(self, path, headers=None):
        return self.request("GET", path, headers)

    def post(self, path, fields, cookie=None):
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if cookie:
            headers["Cookie"] = cookie
        return self.request("POST", path, headers, urlencode(fields).encode())

    def signup(self, name):
        address = re.sub("[^a-z]", "", name) + "@example.org"
        r = self.post("/api/signup", {"username": name, "email": address,
                                      "password1": "pass-word", "password2": "pass-word"})
        assert r.status == 303, "sign-up of %s answered %d" % (name, r.status)
        return r.header("Set-Cookie").split(";")[0]

    def start_thread(self, cookie, title, content):
        r = self.post("/api/post", {"title": title, "content": content}, cookie)
        assert r.status == 303, "a new thread answered %d" % r.status
        return int(r.header("Location").split("id=")[1])

    def reply(self, cookie, thread, content):
        r = self.post("/api/post", {"thread": str(thread), "content": content}, cookie)
        assert r.status == 303, "a reply answered %d" % r.status
        return int(r.header("Location").split("#reply-")[1])

    def sql(self, statement, *args):
        with sqlite3.connect(os.path.join(self.dir, "forum.db"), timeout=5) as conn:
            rows = conn.execute(statement, args).fetchall()
        return rows

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def feed_of(reply):
    """The feed as strict XML (ElementTree refuses anything not well-formed)."""
    return ET.fromstring(reply.body)


def entries_of(root):
    return root.findall(ATOM + "entry")


def text_of(element, name):
    found = element.find(ATOM + name)
    return None if found is None else found.text


def page_posts(html):
    """The HTML of every post on a thread page, in order."""
    return [m.group(1) for m in re.finditer(r'<div class="post" dir="auto">(.*?)</div>\n',
                                            html.decode(), re.S)]


class FeedCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="forum-feeds-")
        self.forums = []

    def tearDown(self):
        for f in self.forums:
            f.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def forum(self, name="site", extra=(), wait=True):
        f = Forum(os.path.join(self.tmp, name), extra, wait)
        self.forums.append(f)
        return f

    def assert_valid(self, reply, what):
        """Parses as Atom without a bozo error and holds what RFC 4287
        requires; returns the root element."""
        self.assertEqual(reply.status, 200, what)
        self.assertEqual(reply.header("Content-Type"), "application/atom+xml; charset=utf-8", what)
        parsed = feedparser.parse(reply.body)
        self.assertFalse(parsed.bozo, "%s: %r" % (what, parsed.get("bozo_exception")))
        self.assertEqual(parsed.version, "atom10", what)
        root = feed_of(reply)
        self.assertEqual(root.tag, ATOM + "feed", what)
        for name in ("id", "title", "updated"):
            self.assertTrue(text_of(root, name), "%s: feed %s" % (what, name))
        self.assertEqual(len(parsed.entries), len(entries_of(root)), what)
        for e in entries_of(root):
            for name in ("id", "title", "updated"):
                self.assertTrue(text_of(e, name), "%s: entry %s" % (what, name))
            self.assertTrue(e.find(ATOM + "author/" + ATOM + "name").text, what)
            self.assertTrue(e.find(ATOM + "link[@rel='alternate']").get("href"), what)
            self.assertEqual(e.find(ATOM + "content").get("type"), "html", what)
        ids = [text_of(root, "id")] + [text_of(e, "id") for e in entries_of(root)]
        self.assertEqual(len(ids), len(set(ids)), "%s: ids repeat" % what)
        return root


class ValidityTest(FeedCase):
    # A post that escapes widely, is formatted, links back into the forum
    # and holds U+FFFF, which XML does not allow.
    TEXT = 'Fish & <chips> "quoted" \'single\' ]]> **bold** [a link](/thread?id=1) \uffff end'

    def check_feeds(self, f, public):
        alice, bob = f.signup("alice"), f.signup("bob & co")
        thread = f.start_thread(alice, "Title & <b>\"x\"</b>", self.TEXT)
        replies = [f.reply(bob, thread, "reply %d: %s" % (i, self.TEXT)) for i in range(2)]
        page = f.get("/thread?id=%d" % thread)
        # The pages show U+FFFF as it is; XML cannot hold it.
        posts = [p.replace("\uffff", "\ufffd") for p in page_posts(page.body)]
        self.assertEqual(len(posts), 3)
        for path in ("/feed", "/feed?thread=%d" % thread):
            what = "%s (%s)" % (path, "public" if public else "no public address")
            root = self.assert_valid(f.get(path), what)
            ids = [text_of(root, "id")] + [text_of(e, "id") for e in entries_of(root)]
            for i in ids:
                self.assertRegex(i, TAG_ID if public else UUID_ID, what)
            links = [l.get("href") for l in root.iter(ATOM + "link")]
            for link in links:
                if public:
                    self.assertTrue(link.startswith("https://Forum.Example.org/"), link)
                else:
                    self.assertTrue(link.startswith("/"), link)
            self.assertEqual(root.get("{http://www.w3.org/XML/1998/namespace}base"),
                             "https://Forum.Example.org/" if public else None, what)
            entries = entries_of(root)
            if path == "/feed":
                self.assertEqual(text_of(entries[0], "title"), 'Title & <b>"x"</b>', what)
                self.assertEqual(entries[0].find(ATOM + "content").text, posts[0], what)
                self.assertEqual(entries[0].find(ATOM + "author/" + ATOM + "name").text, "alice")
            else:
                # Newest first: the two replies, then the opening post.
                self.assertEqual([e.find(ATOM + "content").text for e in entries],
                                 [posts[2], posts[1], posts[0]], what)
                self.assertEqual(entries[0].find(ATOM + "author/" + ATOM + "name").text,
                                 "bob & co")
                href = entries[0].find(ATOM + "link").get("href")
                self.assertTrue(href.endswith("/thread?id=%d&page=1#reply-%d"
                                              % (thread, replies[1])), href)
            # The post's text arrives whole, with U+FFFF made U+FFFD.
            self.assertIn("\ufffd end", entries[0].find(ATOM + "content").text, what)
        # Every page names the newest threads' feed; a thread page its own.
        for path, feeds in (("/index", ["/feed"]),
                            ("/thread?id=%d" % thread, ["/feed", "/feed?thread=%d" % thread]),
                            ("/search?q=fish", ["/feed"])):
            head = f.get(path).body.split(b"</head>")[0].decode()
            found = re.findall(r'<link rel="alternate" type="application/atom\+xml" '
                               r'title="[^"]+" href="([^"]+)" />', head)
            self.assertEqual(found, feeds, path)

    def test_feeds_with_a_public_address(self):
        self.check_feeds(self.forum(extra=("--public-url", "https://Forum.Example.org/")), True)

    def test_feeds_without_a_public_address(self):
        self.check_feeds(self.forum(), False)


class EntriesTest(FeedCase):
    def test_entries_follow_posts_edits_and_deletions(self):
        f = self.forum()
        ann, ben, cat = f.signup("ann"), f.signup("ben"), f.signup("cat")
        t1 = f.start_thread(ann, "First", "one")
        t2 = f.start_thread(ben, "Second", "two")
        r1 = f.reply(ben, t1, "ben's reply")
        r2 = f.reply(cat, t1, "cat's reply")
        r3 = f.reply(ann, t1, "ann's reply")

        def newest():
            root = self.assert_valid(f.get("/feed"), "/feed")
            return [(text_of(e, "title"), e.find(ATOM + "author/" + ATOM + "name").text,
                     text_of(e, "id"), text_of(e, "updated"), e.find(ATOM + "content").text)
                    for e in entries_of(root)]

        def thread(t):
            root = self.assert_valid(f.get("/feed?thread=%d" % t), "thread %d" % t)
            return [(e.find(ATOM + "author/" + ATOM + "name").text, text_of(e, "id"),
                     unescape(re.sub("<[^>]+>", "", e.find(ATOM + "content").text)).strip())
                    for e in entries_of(root)]

        before = newest()
        self.assertEqual([(e[0], e[1]) for e in before],
                         [("Second", "ben"), ("First", "ann"), ("Welcome to the forum", "forum")])
        feed_t1 = thread(t1)
        self.assertEqual([(e[0], e[2]) for e in feed_t1],
                         [("ann", "ann's reply"), ("cat", "cat's reply"), ("ben", "ben's reply"),
                          ("ann", "one")])
        ids = {e[2]: e[1] for e in feed_t1}

        # (what, change, the thread feed's (author, text) afterwards)
        steps = [
            ("an edit keeps the id", lambda: f.post("/api/post", {"edit_reply": str(r1),
                                                                  "content": "ben, edited"}, ben),
             [("ann", "ann's reply"), ("cat", "cat's reply"), ("ben", "ben, edited"),
              ("ann", "one")]),
            ("a deleted reply leaves", lambda: f.post("/api/post", {"delete_reply": str(r3)}, ann),
             [("cat", "cat's reply"), ("ben", "ben, edited"), ("ann", "one")]),
            ("a suspended member's posts leave",
             lambda: f.sql("UPDATE Users SET suspended = 1 WHERE username = 'cat'"),
             [("ben", "ben, edited"), ("ann", "one")]),
            ("one who left is a deleted member",
             lambda: f.sql("UPDATE Users SET departed = 1700000000 WHERE username = 'ben'"),
             [("deleted member", "ben, edited"), ("ann", "one")]),
            ("a reinstated member's posts come back",
             lambda: f.sql("UPDATE Users SET suspended = 0 WHERE username = 'cat'"),
             [("cat", "cat's reply"), ("deleted member", "ben, edited"), ("ann", "one")]),
        ]
        for what, change, want in steps:
            r = change()
            if r is not None and not isinstance(r, list):
                self.assertEqual(r.status, 303, what)
            got = thread(t1)
            self.assertEqual([(e[0], e[2]) for e in got], want, what)
            for author, entry_id, text in got:
                self.assertIn(entry_id, ids.values(), what)
            self.assertEqual(ids["ben's reply"], [e[1] for e in got if e[2] == "ben, edited"][0],
                             what)

        # Editing a thread keeps its id and moves its updated time.
        f.sql("UPDATE Threads SET edited = created - 100 WHERE id = ?", t2)  # an older edit time
        old = newest()[0]
        r = f.post("/api/post", {"edit_thread": str(t2), "title": "Second, renamed",
                                 "content": "two, edited"}, ben)
        self.assertEqual(r.status, 303)
        new = newest()[0]
        self.assertEqual((new[0], new[2]), ("Second, renamed", old[2]))
        self.assertNotEqual(new[3], old[3])
        self.assertEqual(new[1], "deleted member")
        # A deleted thread leaves the newest threads, and its feed answers 404.
        self.assertEqual(f.post("/api/post", {"delete_thread": str(t1)}, ann).status, 303)
        self.assertEqual([e[0] for e in newest()], ["Second, renamed", "Welcome to the forum"])
        self.assertEqual(f.get("/feed?thread=%d" % t1).status, 404)


class ConditionalTest(FeedCase):
    def test_validators_answer_304_until_the_feed_changes(self):
        f = self.forum()
        cookie = f.signup("dee")
        t = f.start_thread(cookie, "Kept", "text")
        first = f.get("/feed")
        etag, modified = first.header("ETag"), first.header("Last-Modified")
        self.assertRegex(etag, r'^"[^"]+"$')
        self.assertIsNotNone(modified)
        thread = f.get("/feed?thread=%d" % t)
        self.assertNotEqual(thread.header("ETag"), etag, "each feed has its own tag")
        later = modified
        at = parsedate_to_datetime(modified)
        rfc850 = at.strftime("%A, %d-%b-%y %H:%M:%S GMT")
        asctime = at.strftime("%a %b %e %H:%M:%S %Y")
        cases = [
            ("the same tag", {"If-None-Match": etag}, 304),
            ("the tag made weak by a proxy", {"If-None-Match": "W/" + etag}, 304),
            ("the tag in a list", {"If-None-Match": '"other", ' + etag}, 304),
            ("any tag", {"If-None-Match": "*"}, 304),
            ("another tag", {"If-None-Match": '"other"'}, 200),
            ("another thread's tag", {"If-None-Match": thread.header("ETag")}, 200),
            ("the same date", {"If-Modified-Since": later}, 304),
            ("an older date", {"If-Modified-Since": "Sat, 01 Jan 2000 00:00:00 GMT"}, 200),
            ("the same date in RFC 850 form", {"If-Modified-Since": rfc850}, 304),
            ("the same date in asctime form", {"If-Modified-Since": asctime}, 304),
            ("an older date in RFC 850 form",
             {"If-Modified-Since": "Sunday, 06-Nov-94 08:49:37 GMT"}, 200),
            ("a date to come", {"If-Modified-Since": formatdate(time.time() + 86400, usegmt=True)},
             200),
            ("not a date", {"If-Modified-Since": "yesterday"}, 200),
            ("another tag beside the same date",
             {"If-None-Match": '"other"', "If-Modified-Since": later}, 200),
        ]
        for what, headers, status in cases:
            r = f.get("/feed", headers)
            self.assertEqual(r.status, status, what)
            self.assertEqual(r.header("ETag"), etag, what)
            if status == 304:
                self.assertEqual(r.body, b"", what)
                self.assertIsNone(r.header("Content-Length"), what)
            else:
                self.assertEqual(r.body, first.body, what)
        # HEAD: the same head, no body; conditional too.
        head = f.request("HEAD", "/feed")
        self.assertEqual((head.status, head.body, head.header("ETag")), (200, b"", etag))
        self.assertEqual(head.header("Content-Length").strip(), str(len(first.body)))
        self.assertEqual(f.request("HEAD", "/feed", {"If-None-Match": etag}).status, 304)
        # A reply changes both feeds' tags; the thread feed shows it.
        f.reply(cookie, t, "news")
        r = f.get("/feed", {"If-None-Match": etag})
        self.assertEqual(r.status, 200)
        self.assertNotEqual(r.header("ETag"), etag)
        r = f.get("/feed?thread=%d" % t, {"If-None-Match": thread.header("ETag")})
        self.assertEqual(r.status, 200)
        self.assertIn(b"news", r.body)
        # A missing thread is a 404 without validators, whatever is asked.
        for query in ("?thread=999", "?thread=abc", "?thread="):
            r = f.get("/feed" + query, {"If-None-Match": "*"})
            self.assertEqual((r.status, r.header("ETag")), (404, None), query)
            self.assertIn(b"Feed not found", r.body, query)


class IdentityTest(FeedCase):
    def feed_ids(self, f):
        root = self.assert_valid(f.get("/feed"), "/feed")
        return [text_of(root, "id")] + [text_of(e, "id") for e in entries_of(root)]

    def test_ids_stay_with_the_file(self):
        # Three processes started at once on one new file: the file is made
        # once, and all three name the forum alike.
        first = self.forum("shared", wait=False)
        others = [self.forum("shared", wait=False) for _ in range(2)]
        for f in [first] + others:
            f.wait()
        self.assertEqual(first.sql("SELECT count(*) FROM FeedIdentity"), [(1,)])
        ids = self.feed_ids(first)
        for f in others:
            self.assertEqual(self.feed_ids(f), ids)
        for f in [first] + others:
            f.stop()
        again = self.forum("shared")
        self.assertEqual(self.feed_ids(again), ids, "after a restart")
        # A tag's date is the day stored with the file, not today's.
        again.stop()
        again.sql("UPDATE FeedIdentity SET born = '2001-02-03'")
        tagged = self.forum("shared", ("--public-url", "https://forum.example.org"))
        self.assertEqual(self.feed_ids(tagged)[:2], ["tag:forum.example.org,2001-02-03:feed",
                                                     "tag:forum.example.org,2001-02-03:thread-1"])
        tagged.stop()
        # An address with a path keeps it in the tag; an IP address names no
        # one, so its forum keeps the urn:uuid: ids.
        pathed = self.forum("shared", ("--public-url", "http://example.org:8080/forum"))
        self.assertEqual(self.feed_ids(pathed)[1], "tag:example.org,2001-02-03:forum/thread-1")
        pathed.stop()
        by_ip = self.forum("shared", ("--public-url", "http://192.0.2.7"))
        self.assertEqual(self.feed_ids(by_ip), ids)
        other = self.forum("other")
        self.assertNotEqual(self.feed_ids(other)[0], ids[0], "another file, another forum")


class LargestTest(FeedCase):
    def test_twenty_of_the_largest_posts_fit(self):
        f = self.forum()
        cookie = f.signup("big")
        # 3,000 characters each: quotes (6 bytes as HTML, 10 escaped in the
        # feed), emoji (4 bytes each), and quotes inside 22 nested quote
        # blocks, the formatting that grows most once escaped (each level
        # is 25 bytes of HTML with two tags) within the bound on a post's
        # HTML: 30,462 bytes of content, of the 2 x 18,432 no post exceeds.
        nested = ">" * 22 + " " + '"' * 2977
        posts = [('"' * 3000, "quotes"), ("\U0001F600" * 3000, "emoji"),
                 (nested, "nested quotes")]
        figures = []
        for content, what in posts:
            title = "&" * 200  # a title escapes to 5 bytes a character
            t = f.start_thread(cookie, title, content)
            for _ in range(20):
                f.reply(cookie, t, content)
            for _ in range(19):
                f.start_thread(cookie, title, content)
            html = page_posts(f.get("/thread?id=%d" % t).body)[0]
            for path in ("/feed", "/feed?thread=%d" % t):
                r = f.get(path)
                root = self.assert_valid(r, "%s of %s" % (path, what))
                entries = entries_of(root)
                self.assertEqual(len(entries), 20, what)
                for e in entries:
                    self.assertEqual(e.find(ATOM + "content").text, html, what)
                self.assertLess(len(r.body), QUEUE_LIMIT, what)
                figures.append("%s of %s: %d bytes (%d %% of the output queue), posts of %d "
                               "bytes of HTML" % (path, what, len(r.body),
                                                  100 * len(r.body) // QUEUE_LIMIT, len(html)))
        print("\n".join(figures), flush=True)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--forum", required=True, help="the forum binary")
    ap.add_argument("--source", required=True, help="the repository root")
    ARGS, rest = ap.parse_known_args()
    ARGS.forum = os.path.abspath(ARGS.forum)
    ARGS.source = os.path.abspath(ARGS.source)
    if feedparser is None:
        print("skipped: python3-feedparser not installed (scripts/test.sh installs it)")
        return 77
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
