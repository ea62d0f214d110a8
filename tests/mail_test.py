#!/usr/bin/env python3
"""
Password reset by e-mail and the outbox, with real parts: the forum binary
on a database file, a real SMTP server (support/smtp_sink.py, aiosmtpd),
and the forum's --send-mail handing messages to the system's sendmail
(/usr/sbin/sendmail from msmtp-mta), which msmtp delivers to that server
as its ~/.msmtprc (HOME is the test's directory) tells it.

  ResetTest     asking, the message, the link, a new password and log-in;
                the token used twice, after an hour, after a password
                change; unknown addresses; the limit of three an hour; no
                token in the database file or its log; the console log
  SendTest      --send-mail's exit statuses, a refusing or absent SMTP
                server, retries, unusable addresses, overlapping runs and
                claims left by a run that died; its summary line's table
                of what is left waiting, and until when
  PasswordTest  --set-password: a table of cases, the account named as
                it is stored

    mail_test.py --forum BINARY --source DIR --out DIR [reset|send|password|unittest names]

The times of asking for a known and an unknown address are printed and
appended to OUT/mail-figures.txt, never asserted. Exit status 77
(skipped) when msmtp, its sendmail or aiosmtpd is missing.
"""

import argparse
import email
import email.header
import email.policy
import email.utils
import http.client
import os
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
from urllib.parse import urlencode

ARGS = None
SENDMAIL = "/usr/sbin/sendmail"
PUBLIC_URL = "https://forum.example.org"
MAIL_FROM = "forum@example.org"
ALICE = ("alice", "Alice@Example.org", "first password")
SINK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support", "smtp_sink.py")


def form(**fields):
    return urlencode(fields).encode()


def free_port(start):
    import socket
    for port in range(start, start + 2000):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port")


class Reply:
    def __init__(self, r):
        self.status = r.status
        self.headers = r.getheaders()
        self.body = r.read()

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def cookie(self):
        c = self.header("set-cookie")
        return c.split(";")[0].split("=", 1)[1] if c else None


class Site:
    """A working directory with the shipped schema.sql, upgrades and
    pages, a database file, a HOME with an msmtprc, and the processes the
    test starts there (stopped by their pids)."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="forum-mail-", dir=ARGS.out)
        for name in ("schema.sql",):
            shutil.copy(os.path.join(ARGS.source, name), self.dir)
        for name in ("pages", "upgrades"):
            shutil.copytree(os.path.join(ARGS.source, name), os.path.join(self.dir, name))
        self.db = os.path.join(self.dir, "forum.db")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.forum = None
        self.sinks = []
        test.addCleanup(self.close)

    # ---- processes ------------------------------------------------------
    def start_forum(self, *extra, public_url=True, database=True):
        args = [ARGS.forum, "--port", str(free_port(20000 + os.getpid() % 10000))]
        if database:
            args += ["--database", self.db]
        if public_url:
            args += ["--public-url", PUBLIC_URL]
        args += list(extra)
        self.port = int(args[2])
        self.out_path = os.path.join(self.dir, "forum.out")
        self.forum = subprocess.Popen(args, cwd=self.dir, stdout=open(self.out_path, "wb"),
                                      stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                c.connect()
                c.close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the forum did not start")

    def console(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def sink(self, refuse=False, delay=0.0):
        """Starts an SMTP server and points msmtp at it; returns its
        message directory."""
        box = tempfile.mkdtemp(prefix="box-", dir=self.dir)
        args = [sys.executable, SINK, "--dir", box]
        if refuse:
            args.append("--refuse")
        if delay:
            args += ["--delay", str(delay)]
        p = subprocess.Popen(args)
        self.sinks.append(p)
        port_file = os.path.join(box, "port")
        deadline = time.time() + 30
        while not os.path.exists(port_file):
            if time.time() > deadline or p.poll() is not None:
                raise RuntimeError("the SMTP server did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.msmtp_to(int(f.read()))
        return box

    def msmtp_to(self, port):
        rc = os.path.join(self.home, ".msmtprc")
        with open(rc, "w") as f:
            f.write("defaults\nauth off\ntls off\nsyslog off\n"
                    "account default\nhost 127.0.0.1\nport %d\nfrom %s\n" % (port, MAIL_FROM))
        os.chmod(rc, 0o600)

    def run(self, *args, stdin=b""):
        env = dict(os.environ, HOME=self.home)
        p = subprocess.run([ARGS.forum, *args], cwd=self.dir, env=env, input=stdin,
                           capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def send_mail(self, *extra):
        return self.run("--database", self.db, "--send-mail", "--mail-from", MAIL_FROM,
                        "--public-url", PUBLIC_URL, *extra)

    def close(self):
        for p in [self.forum] + self.sinks:
            if p and p.poll() is None:
                os.kill(p.pid, signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    os.kill(p.pid, signal.SIGKILL)
                    p.wait()
        if self.forum and self.forum.stderr:
            self.forum.stderr.close()

    # ---- HTTP -----------------------------------------------------------
    def request(self, method, path, body=None, cookie=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if cookie:
            headers["Cookie"] = "sess_id=" + cookie
        c.request(method, path, body=body, headers=headers)
        r = Reply(c.getresponse())
        c.close()
        return r

    def get(self, path, cookie=None):
        return self.request("GET", path, cookie=cookie)

    def post(self, path, cookie=None, **fields):
        return self.request("POST", path, form(**fields), cookie)

    def signup(self, name, address, password):
        r = self.post("/api/signup", username=name, email=address, password1=password,
                      password2=password)
        assert r.status == 303, (r.status, r.body)
        return r.cookie()

    def login(self, name, password):
        r = self.post("/api/login", username=name, password=password)
        return r.cookie() if r.status == 303 else r.status

    def logged_in(self, cookie):
        return b"Logged in as" in self.get("/index", cookie).body

    # ---- the database -----------------------------------------------------
    def sql(self, query, *params):
        conn = sqlite3.connect(self.db, timeout=10)
        try:
            rows = conn.execute(query, params).fetchall()
            conn.commit()
            return rows
        finally:
            conn.close()

    def sqlite3_cli(self, statement):
        subprocess.run(["sqlite3", self.db, statement], check=True, timeout=30)


# What --send-mail prints when nothing was sent, failed or dropped.
SUMMARY = "forum: 0 sent, 0 failed, 0 links no account waits for"


def utc(seconds):
    """A time as the summary of --send-mail says it."""
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def raw_messages(box):
    """The messages the SMTP server took, in order, as bytes."""
    out = []
    for n in sorted(n for n in os.listdir(box) if n.endswith(".eml")):
        with open(os.path.join(box, n), "rb") as f:
            out.append(f.read())
    return out


def messages(box):
    return [email.message_from_bytes(raw, policy=email.policy.default) for raw in raw_messages(box)]


def link_of(message):
    body = message.get_content()
    found = re.findall(re.escape(PUBLIC_URL) + r"/reset\?token=([A-Za-z0-9_-]+)", body)
    assert len(found) == 1, body
    return found[0]


def hidden_token(page):
    return re.findall(rb'name="token" value="([^"]*)"', page)


class ResetTest(unittest.TestCase):
    def setUp(self):
        self.site = Site(self)
        self.site.start_forum()
        self.cookie = self.site.signup(*ALICE)

    def ask(self, address):
        r = self.site.post("/api/forgot", email=address)
        return r.status, r.header("location"), r.body

    def test_a_link_by_mail_to_a_new_password_and_log_in(self):
        s = self.site
        second = s.login("alice", ALICE[2])
        box = s.sink()
        # The address as typed, ASCII case aside; an unknown one gets the
        # same answer.
        answer = self.ask("alice@EXAMPLE.org")
        self.assertEqual(answer, (303, "/forgot?sent=1", b""))
        self.assertEqual(self.ask("nobody@example.org"), answer)
        page = s.get("/forgot?sent=1").body
        self.assertIn(b"If an account has this address, a message is on its way", page)

        status, out, err = s.send_mail()
        self.assertEqual(status, 0, err)
        got = messages(box)
        self.assertEqual(len(got), 1, "one message, none for the unknown address")
        m = got[0]
        self.assertEqual(m["X-Envelope-To"], "Alice@Example.org")
        self.assertEqual(m["To"], "Alice@Example.org")
        self.assertEqual(m["From"], MAIL_FROM)
        self.assertEqual(m["Subject"], "Your password reset link")
        self.assertEqual(m["MIME-Version"], "1.0")
        self.assertEqual(m.get_content_type(), "text/plain")
        self.assertEqual(m.get_content_charset(), "utf-8")
        self.assertRegex(m["Message-ID"], r"^<outbox-\d+\.[0-9a-f]{16}@example\.org>$")
        self.assertIsNotNone(email.utils.parsedate_to_datetime(m["Date"]))
        token = link_of(m)
        self.assertEqual(len(token), 43)
        self.assertEqual(s.sql("SELECT state, kind FROM Outbox ORDER BY id"),
                         [("sent", "reset"), ("dropped", "reset")])

        # Nowhere in the database file, its log or its index: only a hash.
        for suffix in ("", "-wal", "-shm"):
            path = s.db + suffix
            if os.path.exists(path):
                with open(path, "rb") as f:
                    self.assertNotIn(token.encode(), f.read(), path)

        # Opening the link (as a mail scanner does) changes nothing.
        before = s.sql("SELECT password FROM Users WHERE username = 'alice'")
        for _ in range(2):
            r = s.get("/reset?token=" + token)
            self.assertEqual(r.status, 200)
            self.assertEqual(hidden_token(r.body), [token.encode()])
            self.assertEqual(r.body.count(token.encode()), 1, "only in the hidden field")
        self.assertEqual(s.sql("SELECT count(*) FROM MailTokens WHERE ended IS NULL"), [(1,)])
        self.assertEqual(s.sql("SELECT password FROM Users WHERE username = 'alice'"), before)
        self.assertTrue(s.logged_in(self.cookie))

        # Two different passwords change nothing either.
        r = s.post("/api/reset", token=token, password1="new password 1", password2="other one")
        self.assertEqual(r.status, 400)
        self.assertEqual(s.sql("SELECT count(*) FROM MailTokens WHERE ended IS NULL"), [(1,)])

        r = s.post("/api/reset", token=token, password1="new password 1",
                   password2="new password 1")
        self.assertEqual(r.status, 303)
        self.assertEqual(r.header("location"), "/index")
        fresh = r.cookie()
        self.assertTrue(fresh)
        self.assertTrue(s.logged_in(fresh))
        self.assertFalse(s.logged_in(self.cookie), "every other session ends")
        self.assertFalse(s.logged_in(second))
        self.assertEqual(s.sql("SELECT count(*) FROM Sessions s JOIN Users u ON u.id = s.user_id"
                               " WHERE u.username = 'alice'"), [(1,)])
        self.assertEqual(s.login("alice", ALICE[2]), 404)
        self.assertTrue(s.logged_in(s.login("alice", "new password 1")))

        # Once only.
        r = s.post("/api/reset", token=token, password1="third password", password2="third password")
        self.assertEqual(r.status, 410)
        self.assertIn(b"expired or was already used", r.body)
        self.assertEqual(hidden_token(s.get("/reset?token=" + token).body), [])
        self.assertTrue(s.logged_in(s.login("alice", "new password 1")))

        # The forum's console log names the path, never the token.
        console = s.console()
        self.assertIn(b"/reset\n", console)
        self.assertNotIn(token.encode(), console)

    def test_a_link_ends_after_an_hour_a_newer_link_and_a_password_change(self):
        s = self.site
        box = s.sink()

        def link():
            self.assertEqual(self.ask(ALICE[1])[0], 303)
            seen = len(messages(box))
            self.assertEqual(s.send_mail()[0], 0)
            got = messages(box)
            self.assertEqual(len(got), seen + 1)
            return link_of(got[-1])

        def works(token):
            return hidden_token(s.get("/reset?token=" + token).body) == [token.encode()]

        def use(token, password):
            return s.post("/api/reset", token=token, password1=password, password2=password).status

        hour_old = link()
        s.sqlite3_cli("UPDATE MailTokens SET created = created - 3601")
        self.assertFalse(works(hour_old))
        self.assertEqual(use(hour_old, "expired password"), 410)

        older = link()
        newer = link()
        self.assertFalse(works(older), "a newer link ends the older one")
        self.assertTrue(works(newer))
        self.assertEqual(use(older, "older password"), 410)
        # A suspended member's link sets nothing and stays open.
        s.sqlite3_cli("UPDATE Users SET suspended = 1 WHERE username = 'alice'")
        self.assertEqual(use(newer, "suspended password"), 403)
        self.assertTrue(works(newer))
        s.sqlite3_cli("UPDATE Users SET suspended = 0 WHERE username = 'alice'")

        status, out, err = s.run("--database", s.db, "--set-password", "alice",
                                 stdin=b"operator's choice\n")
        self.assertEqual(status, 0, err)
        self.assertFalse(works(newer), "a password change ends open links")
        self.assertEqual(use(newer, "newer password"), 410)
        self.assertTrue(s.logged_in(s.login("alice", "operator's choice")))
        self.assertEqual(s.login("alice", "expired password"), 404)

    def test_three_messages_an_hour_and_departed_members(self):
        s = self.site
        box = s.sink()
        answers = {self.ask(a) for a in [ALICE[1]] * 4 + ["alice@example.org"]}
        self.assertEqual(answers, {(303, "/forgot?sent=1", b"")})
        self.assertEqual(s.send_mail()[0], 0)
        self.assertEqual(len(messages(box)), 3, "the fourth and fifth request send nothing")
        self.assertEqual(s.sql("SELECT state, count(*) FROM Outbox GROUP BY state"),
                         [("dropped", 2), ("sent", 3)])
        self.assertEqual(s.sql("SELECT count(*) FROM MailTokens"), [(3,)])
        # An hour later the account may have links again.
        s.sqlite3_cli("UPDATE MailTokens SET created = created - 3601")
        self.ask(ALICE[1])
        self.assertEqual(s.send_mail()[0], 0)
        self.assertEqual(len(messages(box)), 4)

        # A member who left is sent nothing, the answer unchanged.
        s.signup("bob", "bob@example.org", "bob's password")
        s.sqlite3_cli("UPDATE Users SET departed = 1 WHERE username = 'bob'")
        self.assertEqual(self.ask("bob@example.org"), (303, "/forgot?sent=1", b""))
        self.assertEqual(s.send_mail()[0], 0)
        self.assertEqual(len(messages(box)), 4)
        # A changed address not yet confirmed: resets still go to the old one.
        s.sqlite3_cli("UPDATE Users SET email = 'alice@new.example', reset_email = 'alice@old.example'"
                      " WHERE username = 'alice'")
        s.sqlite3_cli("UPDATE MailTokens SET created = created - 3601")
        self.ask("alice@new.example")
        self.ask("alice@old.example")
        self.assertEqual(s.send_mail()[0], 0)
        got = messages(box)
        self.assertEqual([m["X-Envelope-To"] for m in got[4:]], ["alice@old.example"])

    def test_asking_takes_the_same_time_for_any_address(self):
        s = self.site
        known, unknown = [], []
        for i in range(40):
            for address, times in ((ALICE[1], known), ("nobody%d@example.org" % i, unknown)):
                start = time.perf_counter()
                self.assertEqual(self.ask(address)[0], 303)
                times.append((time.perf_counter() - start) * 1000)
        line = ("POST /api/forgot, 40 each, median ms: account's address %.3f, unknown address"
                " %.3f (means %.3f and %.3f)" % (statistics.median(known), statistics.median(unknown),
                                               statistics.mean(known), statistics.mean(unknown)))
        print(line)
        with open(os.path.join(ARGS.out, "mail-figures.txt"), "a") as f:
            f.write(line + "\n")

    def test_reset_is_off_without_a_public_address_or_a_file(self):
        for options in ({"public_url": False}, {"database": False}):
            site = Site(self)
            site.start_forum(**options)
            page = site.get("/forgot").body
            self.assertIn(b"Please ask its operator to set a new password", page)
            self.assertNotIn(b'action="/api/forgot"', page)
            self.assertEqual(site.post("/api/forgot", email=ALICE[1]).status, 404)
            self.assertEqual(site.post("/api/reset", token="x" * 43, password1="long enough",
                                       password2="long enough").status, 404)
            if options.get("database", True):
                self.assertEqual(site.sql("SELECT count(*) FROM Outbox"), [(0,)])
        self.assertIn(b'href="/forgot"', self.site.get("/login").body)


class SendTest(unittest.TestCase):
    def setUp(self):
        self.site = Site(self)
        # The file is made by the forum, as an operator's would be.
        self.site.start_forum()
        self.site.close()

    def queue(self, address, subject="Hello", body="A message.\n"):
        self.site.sql("INSERT INTO Outbox (address, subject, body, created)"
                      " VALUES (?, ?, ?, strftime('%s', 'now'))", address, subject, body)

    def test_exit_statuses_refusals_and_retries(self):
        s = self.site
        self.assertEqual(s.run("--database", s.db, "--send-mail")[0], 2, "no --mail-from")
        status, out, err = s.run("--database", os.path.join(s.dir, "none.db"), "--send-mail",
                                 "--mail-from", MAIL_FROM)
        self.assertEqual((status, out), (2, ""))
        self.assertIn("no database file", err)
        self.assertFalse(os.path.exists(os.path.join(s.dir, "none.db")))
        s.sink()
        self.assertEqual(s.send_mail()[:2], (0, SUMMARY + "\n"), "nothing waits")

        self.queue("carol@example.org", subject="Grüße aus dem Forum · ünïcödé " * 3,
                   body="Zeile eins\nligne très longue " + "x" * 1200 + "\n")
        s.sink(refuse=True)
        status, out, err = s.send_mail()
        self.assertEqual(status, 1)
        self.assertIn("sendmail exited with status", err)
        (state, tries, next_try, error), = s.sql("SELECT state, tries, next_try, error FROM Outbox")
        self.assertEqual((state, tries), ("waiting", 1))
        self.assertGreater(next_try, time.time() + 30)
        self.assertIn("sendmail exited with status", error)
        self.assertEqual(out, "forum: 0 sent, 1 failed, 0 links no account waits for; 1 waits"
                              " until %s\n" % utc(next_try))
        self.assertEqual(s.send_mail()[:2], (0, "%s; 1 waits until %s\n" % (SUMMARY, utc(next_try))),
                         "not due yet: nothing was tried")
        self.assertEqual(s.sql("SELECT tries FROM Outbox"), [(1,)])

        s.msmtp_to(free_port(40000))  # nothing listens there
        s.sqlite3_cli("UPDATE Outbox SET next_try = 0")
        self.assertEqual(s.send_mail()[0], 1)
        (tries, next_try), = s.sql("SELECT tries, next_try - strftime('%s', 'now') FROM Outbox")
        self.assertEqual(tries, 2)
        self.assertGreater(next_try, 90, "the delay grows")

        box = s.sink()
        s.sqlite3_cli("UPDATE Outbox SET next_try = 0")
        self.assertEqual(s.send_mail()[0], 0)
        m, = messages(box)
        stored, = s.sql("SELECT message_id, state, error FROM Outbox")
        self.assertEqual((m["Message-ID"], "sent", None), stored, "the Message-ID of every try")
        self.assertEqual(str(m["Subject"]), "Grüße aus dem Forum · ünïcödé " * 3)
        head = raw_messages(box)[0].decode("ascii").replace("\r", "").split("\n\n")[0]
        self.assertRegex(head, r"\nSubject: =\?UTF-8\?B\?[A-Za-z0-9+/=]+\?=\n =\?UTF-8\?B\?")
        self.assertTrue(all(len(line) <= 78 for line in head.split("\n")), head)
        self.assertEqual(m["Content-Transfer-Encoding"], "quoted-printable", "a line over 998 bytes")
        self.assertEqual(m.get_content().replace("\r\n", "\n"), "Zeile eins\nligne très longue " + "x" * 1200 + "\n")

        # An address that could be taken for an option, or holds a header,
        # is never handed over: the row fails for good, with the reason.
        for bad in ("-oQ/tmp/x@example.org", "dave@example.org\nBcc: eve@example.org"):
            self.queue(bad)
        status, out, err = s.send_mail()
        self.assertEqual(status, 1)
        self.assertEqual(s.sql("SELECT state, error FROM Outbox WHERE state != 'sent'"),
                         [("failed", "the address is not one the forum sends to")] * 2)
        self.assertEqual(len(messages(box)), 1)
        self.assertEqual(s.send_mail()[0], 0, "failed rows are not tried again")

    def test_summary_says_what_waits_and_until_when(self):
        s = self.site
        now = int(time.time())
        later = [now + 600, now + 7200, now + 90000]
        cases = [
            # the rows (state, next_try, seconds since a claim or None), the summary's end
            ([], ""),
            ([("waiting", later[1], None)], "; 1 waits until %s" % utc(later[1])),
            ([("waiting", t, None) for t in reversed(later)],
             "; 3 wait, the first until %s" % utc(later[0])),
            ([("waiting", 0, 60)], "; 1 held by another run"),
            ([("waiting", later[0], None), ("waiting", 0, 60), ("waiting", 0, 120)],
             "; 1 waits until %s; 2 held by another run" % utc(later[0])),
            # A claim an hour old is taken back by the next run that is due.
            ([("waiting", later[2], 3600 + 60)], "; 1 waits until %s" % utc(later[2])),
            ([("sent", 0, None), ("failed", 0, None), ("dropped", 0, None)], ""),
        ]
        for rows, note in cases:
            s.sql("DELETE FROM Outbox")
            for state, next_try, claimed in rows:
                s.sql("INSERT INTO Outbox (address, subject, body, created, state, next_try, claim,"
                      " claimed) VALUES ('x@example.org', 's', 'b', ?1, ?2, ?3, ?4, ?1 - ?5)",
                      now, state, next_try, None if claimed is None else "another run",
                      claimed or 0)
            status, out, err = s.send_mail()
            self.assertEqual((status, out, err), (0, SUMMARY + note + "\n", ""), rows)
            self.assertEqual(s.run("--database", s.db, "--send-mail", "--mail-from", MAIL_FROM,
                                   "--quiet")[:2], (0, ""), "--quiet: no summary")

    def test_overlapping_runs_send_each_message_once(self):
        s = self.site
        box = s.sink(delay=0.2)
        for i in range(12):
            self.queue("reader%d@example.org" % i, subject="number %d" % i)
        env = dict(os.environ, HOME=s.home)
        cmd = [ARGS.forum, "--database", s.db, "--send-mail", "--mail-from", MAIL_FROM]
        runs = [subprocess.Popen(cmd, cwd=s.dir, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for _ in range(3)]
        for p in runs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
        subjects = sorted(str(m["Subject"]) for m in messages(box))
        self.assertEqual(subjects, sorted("number %d" % i for i in range(12)))

        # A claim another run holds is left alone, until it is an hour old
        # (its run died).
        self.queue("late@example.org", subject="late")
        s.sqlite3_cli("UPDATE Outbox SET claim = 'dead run', claimed = strftime('%s', 'now') - 60"
                      " WHERE subject = 'late'")
        self.assertEqual(s.send_mail()[0], 0)
        self.assertEqual(len(messages(box)), 12)
        s.sqlite3_cli("UPDATE Outbox SET claimed = claimed - 3600 WHERE subject = 'late'")
        self.assertEqual(s.send_mail()[0], 0)
        self.assertEqual(str(messages(box)[-1]["Subject"]), "late")


class PasswordTest(unittest.TestCase):
    def test_set_password_cases(self):
        s = Site(self)
        s.start_forum()
        s.signup(*ALICE)
        s.signup("bob", "bob@example.org", "bob's password")
        s.sqlite3_cli("UPDATE Users SET departed = 1 WHERE username = 'bob'")
        cases = [
            # name, standard input, status, standard error holds
            ("nobody", b"a good password\n", 2, "no account is named nobody"),
            ("bob", b"a good password\n", 2, "has left the forum"),
            ("BOB", b"a good password\n", 2, "this member has left the forum: bob\n"),
            ("alice", b"", 2, "no password on standard input"),
            ("alice", b"short\n", 2, "the password must have 8 to 1024 bytes"),
            ("alice", b"x" * 1025 + b"\n", 2, "the password must have 8 to 1024 bytes"),
            ("alice", b"first line\nsecond line\n", 0, ""),
            ("ALICE", b"no newline at the end", 0, ""),
        ]
        for name, stdin, status, said in cases:
            sessions = [s.login("alice", p) for p in ("first line", "no newline at the end",
                                                      ALICE[2])]
            sessions = [c for c in sessions if isinstance(c, str)]
            self.assertEqual(len(sessions), 1, name)
            before = s.sql("SELECT password FROM Users WHERE username = 'alice'")
            got, out, err = s.run("--database", s.db, "--set-password", name, stdin=stdin)
            self.assertEqual(got, status, (name, stdin[:20], err))
            if status:
                self.assertIn(said, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertEqual(s.sql("SELECT password FROM Users WHERE username = 'alice'"),
                                 before)
                self.assertTrue(s.logged_in(sessions[0]))
            else:
                self.assertEqual(err, "")
                self.assertEqual(out, "forum: the password of alice is set and its sessions have"
                                      " ended\n", "the account's name as stored, not as typed")
                self.assertFalse(s.logged_in(sessions[0]), "its sessions end")
                new = stdin.split(b"\n")[0].decode()
                self.assertTrue(s.logged_in(s.login("alice", new)))
                # Put the first password back for the next case.
                s.run("--database", s.db, "--set-password", "alice", stdin=ALICE[2].encode())
        self.assertNotIn("first line", " ".join(sys.argv))


GROUPS = {"reset": ResetTest, "send": SendTest, "password": PasswordTest}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--forum", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("names", nargs="*")
    ARGS, rest = parser.parse_known_args()
    ARGS.forum = os.path.abspath(ARGS.forum)
    ARGS.source = os.path.abspath(ARGS.source)
    ARGS.out = os.path.abspath(ARGS.out)
    os.makedirs(ARGS.out, exist_ok=True)
    try:
        import aiosmtpd  # noqa: F401
    except ImportError:
        # Debian's package is in the system's python3, which another python3
        # first on PATH does not see.
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and os.access(system, os.X_OK):
            os.execv(system, [system, os.path.abspath(__file__)] + sys.argv[1:])
        print("skipped: python3-aiosmtpd is not installed")
        return 77
    if not os.access(SENDMAIL, os.X_OK) or not shutil.which("msmtp") or not shutil.which("sqlite3"):
        print("skipped: msmtp, msmtp-mta's sendmail or sqlite3 is missing")
        return 77
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for name in ARGS.names or GROUPS:
        if name in GROUPS:
            suite.addTests(loader.loadTestsFromTestCase(GROUPS[name]))
        else:
            suite.addTests(loader.loadTestsFromName(name, sys.modules[__name__]))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
