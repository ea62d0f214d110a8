#!/usr/bin/env python3
"""
The shipped deployment, run for real.

  CspTest    the Content-Security-Policy in deploy/nginx.conf allows exactly
             the inline <script> and <style> blocks of the shipped pages as
             the forum renders them (it prints the line to paste when not);
  UnitTest   deploy/forum.service and an instance of deploy/forum@.service
             pass systemd-analyze verify, stay at a low exposure level, and
             their command lines run two forums on one file;
  ProxyTest  the forum binary behind the shipped nginx site with TLS: pages
             and cookies through the proxy, the plain-HTTP redirect, the
             body cap, a log-in burst from one address and log-ins from
             many (capped together, refusals not logged), 1,100 stalled
             clients, and request smuggling probes, through nginx and on
             the forum's own port;
  UpstreamTest  two processes in the site's upstream: two forums on one
             file both serve, and a POST a failing process took is not sent
             to the other.

Every test drives real processes (the forum, nginx, openssl, systemd-analyze)
on free ports, and stops what it started by its pid. The proxy figures
(slow-client recovery, the log-in burst) are printed and appended to
OUT/deploy-figures.txt.

    deploy_test.py --forum BINARY --source DIR --out DIR [csp|unit|proxy|upstream|unittest names]

Exit status 77 (skipped) when nginx, openssl or systemd-analyze is missing.
"""

import argparse
import base64
import gzip
import hashlib
import os
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
from urllib.parse import urlencode

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deploy_nginx  # noqa: E402

ARGS = None
TIMEOUT = 30  # seconds any single socket operation may take before the test fails

# Every page route with a query that reaches its page. "/login" and
# "/signup" send a logged-in visitor to "/index" instead of their page.
PAGES = [
    ("/index", "index"),
    ("/hot", "hot"),
    ("/thread?id=1", "thread"),
    ("/login", "login"),
    ("/signup", "signup"),
    ("/no-such-page", "notfound"),
    ("/user?id=1", "user"),
    ("/moderation", "moderation"),
    ("/search?q=welcome", "search"),
    ("/confirm-email?token=x", "confirm-email"),
    ("/forgot", "forgot"),
    ("/reset?token=none", "reset"),
    # The feeds are Atom; their page's HTML part is the 404 of a missing thread.
    ("/feed?thread=999999", "feed"),
    ("/notifications", "notifications"),
]
# Pages only members see (a visitor is sent to log in), rendered logged in.
MEMBER_PAGES = [("/settings", "settings")]
# Pages a browser's refused form gets (a form route's refusal, posted
# logged in with a browser's Accept): a mute of no thread is answered 400.
REFUSED_PAGES = [("/api/mute", "refused")]
BROWSER_ACCEPT = ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")
LOGGED_IN_PAGES = ["/index", "/hot", "/thread?id=1", "/no-such-page", "/user?id=1", "/moderation",
                   "/search?q=welcome", "/notifications"] + [p for p, _ in MEMBER_PAGES]

ACCOUNT = ("deployer", "deployer@example.org", "correct horse battery")


def form(**fields):
    return urlencode(fields).encode()


# ---- HTTP over plain sockets ------------------------------------------
# Raw sockets, not an HTTP library: the tests send half requests, smuggling
# probes and exact header lists, and read answers byte for byte.

class Closed(Exception):
    pass


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # [(lower-case name, value)], in order
        self.body = body        # transfer coding removed

    def all(self, name):
        return [v for n, v in self.headers if n == name]

    def header(self, name):
        values = self.all(name)
        return values[0] if values else None

    def content(self):
        """The body with its content coding removed."""
        if (self.header("content-encoding") or "").lower() == "gzip":
            return gzip.decompress(self.body)
        return self.body


class Conn:
    """One client connection to 127.0.0.1:port, optionally TLS, from a
    chosen loopback source address (nginx's rate limit keys on it)."""

    def __init__(self, port, tls=None, source="127.0.0.1", handshake=True):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(TIMEOUT)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        if tls is not None and handshake:
            s = tls.wrap_socket(s, server_hostname="127.0.0.1")
        self.sock = s
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
            data = b""
        except ssl.SSLError as e:
            if "EOF" in str(e) or "SHUTDOWN" in str(e):
                data = b""
            else:
                raise
        if not data:
            raise Closed()
        self.buf += data

    def ended(self):
        """Without waiting: whether the peer has closed. Bytes that arrive
        instead (an error page) are dropped; TLS records without data (TLS
        1.3 session tickets) leave the connection open."""
        self.sock.setblocking(False)
        try:
            while True:
                self._fill()
                self.buf = b""
        except Closed:
            return True
        except (ssl.SSLWantReadError, BlockingIOError):
            return False
        finally:
            self.sock.settimeout(TIMEOUT)

    def _until(self, sep):
        while sep not in self.buf:
            self._fill()
        i = self.buf.index(sep) + len(sep)
        part, self.buf = self.buf[:i], self.buf[i:]
        return part

    def _exact(self, n):
        while len(self.buf) < n:
            self._fill()
        part, self.buf = self.buf[:n], self.buf[n:]
        return part

    def response(self, head_only=False):
        """The next response, or None when the peer closed before it."""
        try:
            head = self._until(b"\r\n\r\n")
        except Closed:
            if self.buf:
                raise AssertionError("connection closed inside a response head: %r" % self.buf)
            return None
        lines = head[:-4].decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip().lower(), value.strip()))
        r = Response(status, headers, b"")
        te = (r.header("transfer-encoding") or "").lower()
        length = r.header("content-length")
        if head_only or status in (204, 304) or 100 <= status < 200:
            return r
        if "chunked" in te:
            body = b""
            while True:
                size = int(self._until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    while self._until(b"\r\n") != b"\r\n":
                        pass  # trailer fields
                    break
                body += self._exact(size)
                self._exact(2)
            r.body = body
        elif length is not None:
            r.body = self._exact(int(length))
        else:
            try:
                while True:
                    self._fill()
            except Closed:
                r.body, self.buf = self.buf, b""
        return r


def request(method, path, host, headers=(), body=None):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: " + host]
    lines += ["%s: %s" % h for h in headers]
    if body is not None:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")


def cookie_of(response):
    """The sess_id Set-Cookie line of an answer, as (value, attribute set)."""
    for line in response.all("set-cookie"):
        parts = [p.strip() for p in line.split(";")]
        name, _, value = parts[0].partition("=")
        if name == "sess_id":
            return value, {p.lower() for p in parts[1:]}
    return None, set()


def wait_port(port, proc, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("%s ended with status %d while starting" % (what, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("%s does not listen on port %d" % (what, port))


def stop(proc):
    """Stops a process this test started, by its pid."""
    if proc is None or proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


class Forum:
    """The forum binary in a directory of its own holding schema.sql and
    pages/, on a free port, quiet."""

    def __init__(self, directory, extra=(), quiet=True):
        os.makedirs(directory)
        shutil.copy(os.path.join(ARGS.source, "schema.sql"), directory)
        shutil.copytree(os.path.join(ARGS.source, "pages"), os.path.join(directory, "pages"))
        self.port = deploy_nginx.free_port()
        self.dir = directory
        self.err_path = os.path.join(directory, "stderr.txt")
        with open(os.path.join(directory, "stdout.txt"), "wb") as out, \
                open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [ARGS.forum, "--port", str(self.port), *(["--quiet"] if quiet else []), *extra],
                cwd=directory, stdout=out, stderr=err)
        wait_port(self.port, self.proc, "the forum")
        self.host = "127.0.0.1:%d" % self.port

    def get(self, path, cookie=None):
        c = Conn(self.port)
        try:
            headers = [("Cookie", "sess_id=" + cookie)] if cookie else []
            c.send(request("GET", path, self.host, headers))
            return c.response()
        finally:
            c.close()

    def post(self, path, body, cookie=None, headers=()):
        c = Conn(self.port)
        try:
            headers = [("Content-Type", "application/x-www-form-urlencoded"), *headers]
            headers += [("Cookie", "sess_id=" + cookie)] if cookie else []
            c.send(request("POST", path, self.host, headers, body))
            return c.response()
        finally:
            c.close()

    def signup(self, name, email, password):
        c = Conn(self.port)
        try:
            c.send(request("POST", "/api/signup", self.host,
                           [("Content-Type", "application/x-www-form-urlencoded")],
                           form(username=name, email=email, password1=password,
                                password2=password)))
            r = c.response()
        finally:
            c.close()
        value, _ = cookie_of(r)
        if r.status != 303 or not value:
            raise AssertionError("sign-up of %s answered %d" % (name, r.status))
        return value

    def stop(self):
        stop(self.proc)


def figures(text):
    print(text, flush=True)
    with open(os.path.join(ARGS.out, "deploy-figures.txt"), "a") as f:
        f.write(text + "\n")


def workdir(name):
    """OUT/name, emptied: what a test leaves there stays for a look
    until the next run."""
    d = os.path.join(ARGS.out, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    os.chmod(d, 0o755)  # nginx's workers read the certificate challenge files
    return d


# ---- The Content-Security-Policy against the pages --------------------

CSP_LINE = re.compile(r'add_header\s+Content-Security-Policy\s+"([^"]*)"\s+always;')
INLINE_BLOCK = re.compile(rb"<(script|style)\b([^>]*)>(.*?)</\1\s*>", re.S | re.I)
# Inline handlers, style attributes and javascript: links need
# 'unsafe-hashes' or 'unsafe-inline'; the policy allows neither.
INLINE_ATTRIBUTE = re.compile(
    rb"<[a-zA-Z][^<>]*?\s(on[a-zA-Z]+|style)\s*=|\shref\s*=\s*[\"']?\s*javascript:", re.I)


def csp_hash(body):
    # Browsers hash the element's text after the HTML parser has turned
    # CR LF and lone CR into LF.
    text = body.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(text).digest()).decode()


def csp_directives(value):
    out = []
    for part in value.split(";"):
        tokens = part.split()
        if tokens:
            out.append((tokens[0], tokens[1:]))
    return out


def csp_with_hashes(value, hashes):
    """The policy with script-src and style-src listing exactly the hashes
    (and 'none' when a kind has no inline block)."""
    parts = []
    for name, tokens in csp_directives(value):
        if name in hashes:
            kept = [t for t in tokens if not t.startswith("'sha256-") and t != "'none'"]
            tokens = kept + sorted(hashes[name]) or ["'none'"]
        parts.append(" ".join([name] + tokens))
    for name in sorted(set(hashes) - {n for n, _ in csp_directives(value)}):
        parts.append(" ".join([name] + (sorted(hashes[name]) or ["'none'"])))
    return "; ".join(parts)


class CspTest(unittest.TestCase):
    def test_policy_allows_exactly_the_inline_blocks_of_the_pages(self):
        with open(os.path.join(ARGS.source, "deploy", "nginx.conf")) as f:
            found = CSP_LINE.findall(f.read())
        self.assertEqual(len(found), 1, "one Content-Security-Policy add_header ... always; line")
        policy = found[0]
        self.assertNotIn("'unsafe-inline'", policy)
        self.assertNotIn("'unsafe-eval'", policy)

        # Every template is a page in PAGES or a part included by one, so
        # a new page cannot slip past this test unrendered.
        pages_dir = os.path.join(ARGS.source, "pages")
        templates = sorted(f[:-5] for f in os.listdir(pages_dir) if f.endswith(".tesk"))
        included = set()
        for t in templates:
            with open(os.path.join(pages_dir, t + ".tesk")) as f:
                included |= set(re.findall(r'include\s+"pages/([^"]+)\.tesk"', f.read()))
        routed = {name for _, name in PAGES + MEMBER_PAGES + REFUSED_PAGES}
        self.assertEqual([t for t in templates if t not in routed | included], [],
                         "templates neither routed in PAGES nor included: add their route")

        forum = Forum(workdir("csp") + "/forum")
        try:
            cookie = forum.signup(*ACCOUNT)
            rendered = [(p, forum.get(p)) for p, _ in PAGES]
            rendered += [(p + " (logged in)", forum.get(p, cookie)) for p in LOGGED_IN_PAGES]
            rendered += [(p + " (refused)", forum.post(p, b"", cookie, [BROWSER_ACCEPT]))
                         for p, _ in REFUSED_PAGES]
        finally:
            forum.stop()

        hashes = {"script-src": set(), "style-src": set()}
        for path, r in rendered:
            # /moderation turns away everyone but moderators with 403; the
            # refused form is a 400.
            self.assertIn(r.status, (200, 400, 403, 404), path)
            self.assertRegex(r.body, rb"<style\b", path + " renders without its style")
            for kind, attrs, body in INLINE_BLOCK.findall(r.body):
                self.assertNotRegex(attrs, rb"\bsrc\s*=",
                                    path + ": a script file needs script-src 'self' in the policy")
                hashes[kind.lower().decode() + "-src"].add(csp_hash(body))
            bad = INLINE_ATTRIBUTE.search(r.body)
            self.assertIsNone(bad, "%s: %r is blocked by the policy; move it into a <script> "
                              "or <style> block" % (path, bad and bad.group(0)))

        actual = dict(csp_directives(policy))
        expected_line = 'add_header Content-Security-Policy "%s" always;' % csp_with_hashes(
            policy, hashes)
        for kind in ("script-src", "style-src"):
            listed = {t for t in actual.get(kind, []) if t.startswith("'sha256-")}
            self.assertEqual(listed, hashes[kind],
                             "%s hashes in deploy/nginx.conf do not match the pages; use:\n    %s"
                             % (kind, expected_line))
            if not hashes[kind]:
                self.assertEqual(actual.get(kind), ["'none'"], expected_line)


# ---- The systemd unit ---------------------------------------------------

# The shipped units: the single process, and the template with one
# instance per port (verified as the instance systemd would load).
UNITS = [("forum.service", "forum.service"), ("forum@.service", "forum@8081.service")]


def unit_text(name):
    with open(os.path.join(ARGS.source, "deploy", name)) as f:
        return f.read()


def unit_value(text, key):
    m = re.search(r"^%s=(.*)$" % key, text, re.M)
    return m.group(1) if m else None


def unit_command(text, port=None):
    """ExecStart's arguments after the program, the instance (%i) replaced
    by port; the --port pair is left out (Forum gives its own)."""
    args = unit_value(text, "ExecStart").split()[1:]
    if "%i" in args:
        i = args.index("%i")
        assert args[i - 1] == "--port", "the instance is the --port"
        del args[i - 1:i + 1]
    return args


class UnitTest(unittest.TestCase):
    def test_units_verify_and_are_hardened(self):
        d = workdir("unit")
        for name, instance in UNITS:
            text = unit_text(name)
            exec_line = re.search(r"^ExecStart=(\S+)", text, re.M)
            self.assertIsNotNone(exec_line, name)
            # verify checks that the program exists: point it at the built
            # one. A template is loaded through an instance's name, which
            # systemd resolves to the template beside it.
            with open(os.path.join(d, name), "w") as f:
                f.write(text.replace("ExecStart=" + exec_line.group(1),
                                     "ExecStart=" + os.path.abspath(ARGS.forum)))
            unit = os.path.join(d, instance)
            if instance != name:
                os.symlink(name, unit)
            v = subprocess.run(["systemd-analyze", "verify", "--man=no", unit],
                               capture_output=True, text=True)
            # Unknown keys and bad values are warnings with status 0: any
            # output at all is a fault.
            self.assertEqual((v.returncode, v.stdout + v.stderr), (0, ""), instance)
            # The threshold counts in tenths of the printed level: 20 is 2.0.
            s = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20",
                                unit], capture_output=True, text=True)
            level = re.search(r"Overall exposure level for \S+: (\S+)", s.stdout)
            self.assertIsNotNone(level, s.stdout + s.stderr)
            figures("%s exposure level: %s (systemd-analyze security)" % (instance, level.group(1)))
            self.assertEqual(s.returncode, 0, "%s: exposure above 2.0:\n%s" % (instance, s.stdout))

    def test_template_instances_share_the_single_units_user_and_file(self):
        single, template = unit_text("forum.service"), unit_text("forum@.service")
        args = unit_value(template, "ExecStart").split()
        self.assertEqual(args[args.index("--port") + 1], "%i", "one instance per port")
        self.assertIn("--cache", args)
        # The same user (the single unit's dynamic user is named after it)
        # and the same state directory and file: an operator can go from one
        # to the other, and every instance opens one database.
        self.assertEqual(unit_value(template, "User"), "forum")
        for key in ("DynamicUser", "StateDirectory", "WorkingDirectory"):
            self.assertEqual(unit_value(template, key), unit_value(single, key), key)
        db = lambda text: (lambda a: a[a.index("--database") + 1])(
            unit_value(text, "ExecStart").split())
        self.assertEqual(db(template), db(single))

    def test_unit_command_lines_run_the_forum(self):
        for name, _ in UNITS:
            with self.subTest(unit=name):
                self.run_unit_command(name)

    def run_unit_command(self, name):
        text = unit_text(name)
        args = unit_command(text)
        state = unit_value(text, "StateDirectory")
        self.assertIsNotNone(unit_value(text, "WorkingDirectory"))
        self.assertIsNotNone(state)
        # The database belongs in the state directory, the only writable
        # place under ProtectSystem=strict.
        db_arg = args[args.index("--database") + 1]
        self.assertTrue(db_arg.startswith("/var/lib/%s/" % state), db_arg)
        self.assertIn("--quiet", args)

        d = workdir("unit-run-" + name.replace("@", "-at"))
        db = os.path.join(d, "state", os.path.basename(db_arg))
        os.makedirs(os.path.dirname(db))
        extra = [a if a != db_arg else db for a in args]
        # Two processes of the same command line on one file, as two
        # instances of the template run (the single unit too: it is what
        # an instance is made from): a member signed up on one is logged
        # in on the other.
        first = Forum(os.path.join(d, "share-1"), extra=extra)
        second = None
        try:
            self.assertEqual(first.get("/index").status, 200)
            second = Forum(os.path.join(d, "share-2"), extra=extra)
            cookie = first.signup(*ACCOUNT)
            page = second.get("/index", cookie)
            self.assertEqual(page.status, 200)
            self.assertIn(ACCOUNT[0].encode(), page.body, "the session is not seen by the other")
        finally:
            first.stop()
            if second:
                second.stop()
        self.assertTrue(os.path.getsize(db) > 0, "the database file was not written")
        for forum in (first, second):
            self.assertEqual(os.path.getsize(os.path.join(forum.dir, "stdout.txt")), 0)


class MailUnitTest(unittest.TestCase):
    """deploy/forum-mail.service and its timer: they verify, the service
    runs --send-mail on forum.service's database as its user, and its
    command line works on a database the forum made."""

    def read(self, name):
        with open(os.path.join(ARGS.source, "deploy", name)) as f:
            return f.read()

    def value(self, text, key):
        m = re.search(r"^%s=(.*)$" % key, text, re.M)
        self.assertIsNotNone(m, key)
        return m.group(1)

    def test_mail_units_verify_and_share_the_forums_user_and_state(self):
        mail, timer, forum = (self.read(n) for n in
                              ("forum-mail.service", "forum-mail.timer", "forum.service"))
        for key in ("User", "DynamicUser", "StateDirectory", "WorkingDirectory"):
            self.assertEqual(self.value(mail, key), self.value(forum, key), key)
        args = self.value(mail, "ExecStart").split()
        forum_args = self.value(forum, "ExecStart").split()
        self.assertIn("--send-mail", args)
        self.assertEqual(args[0], forum_args[0])
        self.assertEqual(args[args.index("--database") + 1],
                         forum_args[forum_args.index("--database") + 1])
        self.assertEqual(self.value(mail, "Type"), "oneshot")
        d = workdir("mail-unit")
        exe = os.path.abspath(ARGS.forum)
        for name, text in (("forum-mail.service", mail), ("forum-mail.timer", timer)):
            with open(os.path.join(d, name), "w") as f:
                f.write(text.replace("ExecStart=" + args[0], "ExecStart=" + exe))
        v = subprocess.run(["systemd-analyze", "verify", "--man=no",
                            os.path.join(d, "forum-mail.service"),
                            os.path.join(d, "forum-mail.timer")],
                           capture_output=True, text=True)
        self.assertEqual((v.returncode, v.stdout + v.stderr), (0, ""))
        s = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20",
                            os.path.join(d, "forum-mail.service")], capture_output=True, text=True)
        level = re.search(r"Overall exposure level for \S+: (\S+)", s.stdout)
        self.assertIsNotNone(level, s.stdout + s.stderr)
        figures("forum-mail.service exposure level: %s (systemd-analyze security)" % level.group(1))
        self.assertEqual(s.returncode, 0, "exposure above 2.0:\n" + s.stdout)

        # The command line on a file the forum made, with nothing waiting:
        # exit 0, nothing on standard output (--quiet).
        db_arg = args[args.index("--database") + 1]
        run_dir = workdir("mail-unit-run")
        db = os.path.join(run_dir, "state", os.path.basename(db_arg))
        os.makedirs(os.path.dirname(db))
        made = Forum(os.path.join(run_dir, "share"), extra=["--database", db])
        made.stop()
        r = subprocess.run([exe] + [db if a == db_arg else a for a in args[1:]], cwd=made.dir,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))


# ---- The forum behind nginx -----------------------------------------------

def nginx_value(site, directive):
    m = re.search(r"^\s*%s\s+(\d+)s;" % directive, site, re.M)
    if not m:
        raise AssertionError("deploy/nginx.conf has no %s in seconds" % directive)
    return int(m.group(1))


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
        cls.nginx = None
        d = workdir("proxy")
        cls.forum = Forum(os.path.join(d, "forum"))
        try:
            cls.http_port = deploy_nginx.free_port()
            cls.https_port = deploy_nginx.free_port()
            command, cls.paths = deploy_nginx.write_config(
                ARGS.source, os.path.join(d, "nginx"), cls.forum.port, cls.http_port,
                cls.https_port)
            t = subprocess.run(command + ["-t", "-q"], capture_output=True, text=True)
            if t.returncode != 0:
                raise AssertionError("nginx refuses the site:\n" + t.stderr)
            cls.nginx = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            wait_port(cls.https_port, cls.nginx, "nginx")
            wait_port(cls.http_port, cls.nginx, "nginx")
            cls.tls = ssl.create_default_context(cafile=cls.paths["cert"])
            cls.host = "127.0.0.1:%d" % cls.https_port
            with open(cls.paths["site"]) as f:
                cls.site = f.read()
            cls.cookie = cls.forum.signup(*ACCOUNT)
        except BaseException:
            stop(cls.nginx)
            cls.forum.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        stop(cls.nginx)
        cls.forum.stop()

    def setUp(self):
        self.assertIsNone(self.forum.proc.poll(), "the forum has ended")
        self.assertIsNone(self.nginx.poll(), "nginx has ended")

    def proxy(self, source="127.0.0.1"):
        return Conn(self.https_port, self.tls, source)

    def through_proxy(self, method, path, headers=(), body=None, source="127.0.0.1"):
        c = self.proxy(source)
        try:
            c.send(request(method, path, self.host, headers, body))
            return c.response()
        finally:
            c.close()

    def assert_security_headers(self, r, what):
        for name in ("strict-transport-security", "x-content-type-options", "referrer-policy",
                     "content-security-policy"):
            self.assertIsNotNone(r.header(name), "%s: no %s" % (what, name))
        self.assertEqual(r.header("x-content-type-options"), "nosniff", what)
        self.assertNotIn("'unsafe-inline'", r.header("content-security-policy"), what)

    def assert_same_page(self, direct, proxied, what):
        self.assertEqual(proxied.status, direct.status, what)
        self.assertEqual(proxied.header("content-type"), direct.header("content-type"), what)
        self.assertEqual(proxied.content(), direct.body, what + ": body differs")

    def test_pages_and_session_cookie_through_the_proxy(self):
        # A visitor's first steps, through the proxy as a browser sends
        # them (Host with the port, Origin on forms): sign up, post, reply.
        urlencoded = ("Content-Type", "application/x-www-form-urlencoded")
        origin = [("Origin", "https://" + self.host), urlencoded]
        signup = form(username="visitor", email="v@example.org",
                      password1="visitor password", password2="visitor password")
        # The forum refuses a form whose Origin is not the Host it gets,
        # port included: nginx must pass the browser's Host as it came.
        for other in ("https://elsewhere.example", "https://127.0.0.1"):
            r = self.through_proxy("POST", "/api/signup", [("Origin", other), urlencoded],
                                   signup, source="127.0.0.5")
            self.assertEqual(r.status, 403, other)
        r = self.through_proxy("POST", "/api/signup", origin, signup, source="127.0.0.5")
        self.assertEqual(r.status, 303)
        self.assert_security_headers(r, "sign-up")
        cookie, attrs = cookie_of(r)
        self.assertTrue(cookie)
        self.assertEqual({"path=/", "httponly", "secure", "samesite=lax"}, attrs)

        r = self.through_proxy("POST", "/api/login", origin,
                               form(username="visitor", password="visitor password"),
                               source="127.0.0.5")
        self.assertEqual(r.status, 303)
        second, attrs = cookie_of(r)
        self.assertEqual({"path=/", "httponly", "secure", "samesite=lax"}, attrs)

        with_cookie = origin + [("Cookie", "sess_id=" + cookie)]
        r = self.through_proxy("POST", "/api/post", with_cookie,
                               form(title="Through the proxy", content="Posted over TLS.",
                                    thread=""))
        self.assertEqual(r.status, 303)
        thread = r.header("location")
        self.assertRegex(thread, r"^/thread\?id=\d+$")
        r = self.through_proxy("POST", "/api/post", with_cookie,
                               form(title="", content="A reply over TLS.",
                                    thread=thread.split("=")[1]))
        self.assertEqual(r.status, 303)

        # Every page, logged out and logged in, gzip-encoded and not: the
        # body after decoding is the forum's own answer byte for byte.
        feed = "/feed?thread=" + thread.split("=")[1]
        paths = [(p, None) for p, _ in PAGES] + [(thread, None), ("/feed", None), (feed, None)]
        paths += [(p, cookie) for p in LOGGED_IN_PAGES + [thread]]
        for path, sess in paths:
            what = "%s%s" % (path, " (logged in)" if sess else "")
            direct = self.forum.get(path, sess)
            cookie_header = [("Cookie", "sess_id=" + sess)] if sess else []
            for coding in ("gzip", None):
                accept = [("Accept-Encoding", "gzip, deflate, br")] if coding else []
                proxied = self.through_proxy("GET", path, cookie_header + accept)
                self.assert_same_page(direct, proxied, what)
                self.assert_security_headers(proxied, what)
                if direct.status == 200 and len(direct.body) > 1024:
                    self.assertEqual(proxied.header("content-encoding"), coding, what)

        # A feed reader's conditional request through the proxy: the tag
        # nginx made weak when it compressed the feed still matches.
        for coding in ("gzip", None):
            accept = [("Accept-Encoding", "gzip")] if coding else []
            first = self.through_proxy("GET", feed, accept)
            tag = first.header("etag")
            self.assertTrue(tag, "the feed has no ETag through the proxy")
            again = self.through_proxy("GET", feed, accept + [("If-None-Match", tag)])
            self.assertEqual((again.status, again.body), (304, b""), tag)

        r = self.through_proxy("GET", "/api/logout", [("Cookie", "sess_id=" + second)])
        self.assertEqual(r.status, 303)
        value, attrs = cookie_of(r)
        self.assertEqual(("", {"path=/", "httponly", "secure", "samesite=lax"}), (value, attrs))

    def test_browser_applies_every_page_under_the_policy(self):
        # Headless Chromium loads each page through the proxy and reports
        # any Content-Security-Policy violation on its console log; the
        # first load is a page whose policy blocks its style, to show that
        # violations do reach the log.
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if chromium is None:
            self.skipTest("chromium is not installed")
        profile = workdir("chromium")
        blocked = ("data:text/html,<meta http-equiv=\"Content-Security-Policy\" "
                   "content=\"style-src 'none'\"><style>p{}</style><p>x")
        urls = [blocked] + ["https://%s%s" % (self.host, p) for p, _ in PAGES]
        for url in urls:
            r = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                "--ignore-certificate-errors", "--enable-logging=stderr", "--v=0",
                                "--user-data-dir=" + profile, "--dump-dom", url],
                               capture_output=True, text=True, timeout=120)
            violations = [line for line in r.stderr.splitlines()
                          if "Content Security Policy" in line]
            if url == blocked:
                self.assertTrue(violations, "Chromium logs no violation of a blocking policy")
                continue
            self.assertIn("<style", r.stdout, url)
            self.assertEqual(violations, [], url)

    def test_plain_http_redirects_to_the_sites_name_except_certificate_challenges(self):
        # To the configured name whatever Host the visitor sent: a forged
        # one must not make the site redirect to a host of its choosing.
        name = re.search(r"^\s*server_name\s+(\S+);", self.site, re.M).group(1)
        token = "challenge-token-" + str(os.getpid())
        challenge_dir = os.path.join(self.paths["webroot"], ".well-known", "acme-challenge")
        os.makedirs(challenge_dir, exist_ok=True)
        with open(os.path.join(challenge_dir, token), "w") as f:
            f.write("key-authorization")
        for path, host in (("/index", name), ("/api/login", name), ("/.well-known/other", name),
                           ("/index", "evil.example"), ("/thread?id=1", "evil.example:80")):
            c = Conn(self.http_port)
            c.send(request("GET", path, host))
            r = c.response()
            c.close()
            self.assertEqual((r.status, r.header("location")), (301, "https://%s%s" % (name, path)),
                             "Host: " + host)
        c = Conn(self.http_port)
        c.send(request("GET", "/.well-known/acme-challenge/" + token, "forum.test"))
        r = c.response()
        c.close()
        self.assertEqual((r.status, r.body), (200, b"key-authorization"))

    def test_request_bodies_capped_below_what_the_forum_holds(self):
        m = re.search(r"^\s*client_max_body_size\s+(\d+)([km]);", self.site, re.M)
        self.assertIsNotNone(m, "client_max_body_size in KiB or MiB")
        cap = int(m.group(1)) << (10 if m.group(2) == "k" else 20)
        # Beyond the cap nginx answers from the head alone.
        for size in (cap + 1, 4 << 20):
            c = self.proxy()
            c.send(request("POST", "/api/post", self.host,
                           [("Content-Length", str(size)), ("Cookie", "sess_id=" + self.cookie)]))
            r = c.response()
            c.close()
            self.assertEqual(r.status, 413, size)
        # A body at the cap under a head near nginx's largest still fits in
        # the forum's 1 MiB for one request, and is stored.
        body = form(title="At the cap", content="x" * 1000, thread="")
        body += b"&pad=" + b"y" * (cap - len(body) - 5)
        pads = [("X-Pad-%d" % i, "p" * 7000) for i in range(3)]
        r = self.through_proxy("POST", "/api/post",
                               pads + [("Cookie", "sess_id=" + self.cookie)], body)
        self.assertEqual(r.status, 303, "a body at the cap reaches the forum")

    def test_login_burst_answered_429_while_pages_are_served(self):
        rate = re.search(r"zone=forum_accounts:\S+ rate=(\d+)r/([sm]);", self.site)
        burst = re.search(r"location = /api/login \{\s*limit_req zone=forum_accounts burst=(\d+)",
                          self.site)
        self.assertIsNotNone(rate, "the log-in limit's rate")
        self.assertIsNotNone(burst, "the log-in limit's burst")
        per_second = int(rate.group(1)) / (60.0 if rate.group(2) == "m" else 1.0)
        burst = int(burst.group(1))
        expected_index = self.forum.get("/index").body

        pages = {"served": 0, "wrong": []}
        done = threading.Event()

        def visitor():
            try:
                visit()
            except Exception as e:  # reported by the main thread
                pages["wrong"].append(repr(e))

        def visit():
            c = None
            while not done.is_set():
                c = c or self.proxy("127.0.0.3")
                c.send(request("GET", "/index", self.host))
                r = c.response()
                if r is None:
                    c.close()
                    c = None
                    continue
                if r.status == 200 and r.content() == expected_index:
                    pages["served"] += 1
                else:
                    pages["wrong"].append(r.status)
            if c:
                c.close()

        # A fresh client address, so the burst starts from a full allowance.
        attempts = 100
        conns = [self.proxy("127.0.0.2") for _ in range(attempts)]
        body = form(username=ACCOUNT[0], password=ACCOUNT[2])
        login = request("POST", "/api/login", self.host,
                        [("Content-Type", "application/x-www-form-urlencoded")], body)
        thread = threading.Thread(target=visitor)
        thread.start()
        start = time.monotonic()
        for c in conns:
            c.send(login)
        answers = []
        for c in conns:
            answers.append(c.response())
            c.close()
        elapsed = time.monotonic() - start
        signup = self.through_proxy("POST", "/api/signup", [], form(
            username="late", email="late@example.org", password1="late password",
            password2="late password"), source="127.0.0.2")
        time.sleep(0.5)  # pages keep being served after the burst, too
        done.set()
        thread.join()

        statuses = [r.status for r in answers]
        passed = [s for s in statuses if s != 429]
        self.assertEqual(set(passed), {303}, "log-ins let through are the forum's answers")
        self.assertGreaterEqual(len(passed), burst + 1)
        self.assertLessEqual(len(passed), burst + 1 + int(elapsed * per_second) + 1)
        self.assertEqual(statuses.count(429), attempts - len(passed))
        self.assert_security_headers(next(r for r in answers if r.status == 429), "429")
        self.assertEqual(signup.status, 429, "sign-up shares the log-in allowance")
        self.assertEqual(pages["wrong"], [])
        self.assertGreater(pages["served"], 0)
        figures("log-in burst: %d attempts in %.2f s from one address: %d served (burst %d), "
                "%d answered 429; /index served %d times meanwhile (%.0f/s), none wrong"
                % (attempts, elapsed, len(passed), burst, statuses.count(429),
                   pages["served"], pages["served"] / (elapsed + 0.5)))

    def test_reset_routes_limited_per_address_and_kept_out_of_the_access_log(self):
        rate = re.search(r"zone=forum_reset:\S+ rate=(\d+)r/([sm]);", self.site)
        burst = re.search(r"location = /api/forgot \{\s*limit_req zone=forum_reset burst=(\d+)",
                          self.site)
        self.assertIsNotNone(rate, "the reset limit's rate")
        self.assertIsNotNone(burst, "the reset limit's burst")
        per_second = int(rate.group(1)) / (60.0 if rate.group(2) == "m" else 1.0)
        burst = int(burst.group(1))
        urlencoded = [("Content-Type", "application/x-www-form-urlencoded")]
        # This forum has no --public-url, so its own answer to a request
        # for a link is 404: whatever else comes back is nginx's.
        attempts = 30
        conns = [self.proxy("127.0.0.7") for _ in range(attempts)]
        ask = request("POST", "/api/forgot", self.host, urlencoded, form(email=ACCOUNT[1]))
        start = time.monotonic()
        for c in conns:
            c.send(ask)
        statuses = []
        for c in conns:
            statuses.append(c.response().status)
            c.close()
        elapsed = time.monotonic() - start
        passed = [s for s in statuses if s != 429]
        self.assertEqual(set(passed), {404}, "requests let through are the forum's answers")
        self.assertGreaterEqual(len(passed), burst + 1)
        self.assertLessEqual(len(passed), burst + 1 + int(elapsed * per_second) + 1)
        token = "T0ken" + "x" * 38
        r = self.through_proxy("POST", "/api/reset", urlencoded,
                               form(token=token, password1="p" * 10, password2="p" * 10),
                               source="127.0.0.7")
        self.assertEqual(r.status, 429, "setting the password shares the allowance")
        r = self.through_proxy("POST", "/api/login", urlencoded,
                               form(username=ACCOUNT[0], password=ACCOUNT[2]), source="127.0.0.7")
        self.assertEqual(r.status, 303, "log-in has an allowance of its own")

        # The link's page and the form it posts leave no line in the log;
        # the page after them does.
        marker = "/index?after-reset=%d" % os.getpid()
        self.assertEqual(self.through_proxy("GET", "/reset?token=" + token,
                                            source="127.0.0.8").status, 200)
        self.through_proxy("POST", "/api/reset", urlencoded,
                           form(token=token, password1="p" * 10, password2="p" * 10),
                           source="127.0.0.8")
        self.assertEqual(self.through_proxy("GET", marker, source="127.0.0.8").status, 200)
        log = os.path.join(os.path.dirname(self.paths["conf"]), "access.log")
        deadline = time.time() + 5
        text = ""
        while marker not in text and time.time() < deadline:
            with open(log, errors="replace") as f:
                text = f.read()
            time.sleep(0.05)
        self.assertIn(marker, text, "the access log is written")
        self.assertNotIn(token, text)
        self.assertNotIn("/reset", text)
        self.assertIn("/api/forgot", text, "asking for a link is logged (no secret in it)")
        figures("reset burst: %d requests for a link in %.2f s from one address: %d passed"
                " (burst %d), %d answered 429" % (attempts, elapsed, len(passed), burst,
                                                  statuses.count(429)))

    def login_limits(self):
        """(rate a second, burst) of the zone on all log-ins together, and
        the name of that zone, read from the site."""
        zone = re.search(r"^limit_req_zone \$server_name zone=(\w+):\S+ rate=(\d+)r/s;",
                         self.site, re.M)
        self.assertIsNotNone(zone, "a zone on a constant key, in requests a second")
        name = zone.group(1)
        for route in ("login", "signup"):
            self.assertRegex(self.site, r"location = /api/%s \{[^}]*limit_req zone=%s burst=\d+"
                             % (route, name))
        burst = re.search(r"limit_req zone=%s burst=(\d+)" % name, self.site)
        return int(zone.group(2)), int(burst.group(1))

    def test_logins_from_many_addresses_capped_together_and_not_logged_one_by_one(self):
        # One log-in from each of 60 addresses: each within its address's
        # allowance, together far beyond the site's.
        per_second, burst = self.login_limits()
        # The site's allowance, spent in part by the other tests' log-ins,
        # full again.
        time.sleep((burst + 1.0) / per_second)
        with open(self.paths["access_log"], "rb") as f:
            access_before = len(f.read())
        with open(self.paths["error_log"], "rb") as f:
            error_before = len(f.read())
        sources = ["127.0.1.%d" % i for i in range(1, 61)]
        conns = [self.proxy(a) for a in sources]
        login = request("POST", "/api/login", self.host,
                        [("Content-Type", "application/x-www-form-urlencoded")],
                        form(username=ACCOUNT[0], password=ACCOUNT[2]))
        start = time.monotonic()
        for c in conns:
            c.send(login)
        sent = time.monotonic()
        # A member on an address of their own meets the flood's 429 too,
        # at sign-up as at log-in: the allowance is the whole site's.
        member = self.through_proxy("POST", "/api/signup", [], form(
            username="member", email="member@example.org", password1="member password",
            password2="member password"), source="127.0.2.1")
        answers = {}
        for a, c in zip(sources, conns):
            answers[a] = c.response().status
            c.close()
        passed = [a for a in sources if answers[a] != 429]
        self.assertEqual({answers[a] for a in passed}, {303}, "passed log-ins are the forum's")
        self.assertGreaterEqual(len(passed), burst + 1)
        self.assertLessEqual(len(passed), burst + 1 + int((sent - start) * per_second) + 1)
        self.assertEqual(member.status, 429)
        # Once the flood ends, the allowance is back within its burst's time.
        time.sleep((burst + 1.0) / per_second + 0.5)
        again = self.through_proxy("POST", "/api/login", [], form(
            username=ACCOUNT[0], password=ACCOUNT[2]), source="127.0.2.2")
        self.assertEqual(again.status, 303)

        # Passed log-ins are logged, refusals are not: no line per 429 in
        # either log (a flood answered 30,000 times a second would fill the
        # disk).
        with open(self.paths["access_log"], "rb") as f:
            lines = f.read()[access_before:].decode("latin-1").splitlines()
        logged = [line for line in lines if line.startswith("127.0.1.")]
        self.assertEqual(sorted(line.split(" ")[0] for line in logged), sorted(passed))
        self.assertTrue(all('"POST /api/login HTTP/1.1" 303 ' in line for line in logged), logged)
        self.assertFalse([line for line in lines if '" 429 ' in line], "429s in access.log")
        with open(self.paths["error_log"], "rb") as f:
            errors = f.read()[error_before:].decode("latin-1")
        self.assertNotIn("limiting requests", errors)
        figures("log-ins from %d addresses at once: %d served (site-wide burst %d, %d a second), "
                "%d answered 429, none of them logged; a member's sign-up meanwhile: %d"
                % (len(sources), len(passed), burst, per_second, len(sources) - len(passed),
                   member.status))

    def stall(self, bodies, heads):
        """Connections through the proxy that stop halfway: inside a body
        they announced (each would hold one of the forum's 1024 slots if
        nginx passed bodies on as they came), or inside the request head."""
        held = []
        for i in range(bodies + heads):
            c = self.proxy("127.0.0.4")
            held.append(c)
            if i < bodies:
                c.send(request("POST", "/api/post", self.host,
                               [("Content-Length", "2000"), ("Cookie", "sess_id=" + self.cookie)])
                       + b"content=" + b"z" * 992)
            else:
                c.send(b"GET /index HTTP/1.1\r\nHost: " + self.host.encode() + b"\r\nUser-Ag")
        return held

    def serve_at_once(self, conns, expected):
        """Sends GET /index on every connection, then reads every answer;
        returns how many were missing or wrong."""
        for c in conns:
            c.send(request("GET", "/index", self.host))
        bad = 0
        for c in conns:
            r = c.response()
            c.close()
            bad += r is None or r.status != 200 or r.content() != expected
        return bad

    def test_stalled_clients_neither_block_visitors_nor_outlast_the_timeouts(self):
        header_timeout = nginx_value(self.site, "client_header_timeout")
        body_timeout = nginx_value(self.site, "client_body_timeout")
        expected = self.forum.get("/index").body
        held = []
        try:
            held = self.stall(1100, 100)
            ready = time.monotonic()
            visitor = self.through_proxy("GET", "/index")
            self.assertEqual((visitor.status, visitor.content()), (200, expected))
            direct = self.forum.get("/index")
            self.assertEqual((direct.status, direct.body), (200, expected))
            served = time.monotonic()
            poller = select.poll()
            by_fd = {}
            for c in held:
                poller.register(c.sock.fileno(), select.POLLIN)
                by_fd[c.sock.fileno()] = c
            ended = [c for c in held if c.ended()]
            self.assertEqual(len(ended), 0, "the visitor was served only after %d stalled "
                             "connections had ended" % len(ended))

            # nginx ends every stalled connection once its timeout has
            # passed (a head's timer starts at the TLS handshake, a body's
            # at its last byte).
            deadline = ready + 2 * max(header_timeout, body_timeout) + 15
            first_closed = last_closed = None
            while by_fd and time.monotonic() < deadline:
                for fd, _ in poller.poll(1000):
                    c = by_fd[fd]
                    if c.ended():
                        poller.unregister(fd)
                        del by_fd[fd]
                        c.close()
                        last_closed = time.monotonic()
                        first_closed = first_closed or last_closed
            self.assertEqual(len(by_fd), 0, "stalled connections nginx kept open")
        finally:
            for c in held:
                c.close()

        # Every slot of the forum is free again: 1000 visitors at once
        # straight on its port, and 100 at once through the proxy (each
        # a new upstream connection beyond nginx's kept ones).
        direct = []
        for i in range(1000):
            direct.append(Conn(self.forum.port))
            if i % 32 == 31:
                time.sleep(0.02)  # a backlog's worth, then time to accept it
        self.assertEqual(self.serve_at_once(direct, expected), 0, "direct visitors not served")
        self.assertEqual(self.serve_at_once([self.proxy("127.0.0.6") for _ in range(100)],
                                            expected), 0, "proxied visitors not served")
        recovered = time.monotonic()
        figures("stalled clients: 1100 inside a body and 100 inside a head held through the "
                "proxy; a visitor served %.2f s after "
                "they were all in; nginx closed them %.1f to %.1f s after (timeouts: head %d s, "
                "body %d s); then 1000 direct and 100 proxied visitors at once, all served, "
                "in %.1f s" % (served - ready, first_closed - ready, last_closed - ready,
                               header_timeout, body_timeout, recovered - last_closed))

    def smuggling_probes(self, host):
        """Requests that frame a second request inside themselves, each
        meant to be read one way by nginx and another way by the forum."""
        host = host.encode()
        # What a probe tries to slip past nginx: a request for /login whose
        # answer would go to whoever sends the next request, or the start of
        # one that swallows the next request's line.
        whole = b"GET /login HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"
        prefix = b"GET /login HTTP/1.1\r\nHost: " + host + b"\r\nX-Swallow: "
        pad = b"".join(b"X-Pad-%d: %d\r\n" % (i, i) for i in range(39))

        def head(*lines):
            return b"POST /probe HTTP/1.1\r\nHost: " + host + b"\r\n" + b"".join(
                line + b"\r\n" for line in lines) + b"\r\n"

        probes = []
        for smuggled in (whole, prefix):
            chunk = b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)
            n = len(smuggled)
            probes += [
                ("CL then TE", head(b"Content-Length: %d" % (5 + n), b"Transfer-Encoding: chunked")
                 + b"0\r\n\r\n" + smuggled),
                ("TE then CL", head(b"Transfer-Encoding: chunked", b"Content-Length: 3")
                 + chunk),
                ("TE with an odd value", head(b"Content-Length: %d" % len(chunk),
                                              b"Transfer-Encoding: chunked, identity") + chunk),
                ("two Transfer-Encodings", head(b"Transfer-Encoding: chunked",
                                                b"Transfer-Encoding: identity") + chunk),
                ("two Content-Lengths", head(b"Content-Length: 0", b"Content-Length: %d" % n)
                 + smuggled),
                ("two values in one Content-Length", head(b"Content-Length: 0, %d" % n)
                 + smuggled),
                ("letters after the Content-Length", head(b"Content-Length: 0%dabc" % n)
                 + smuggled),
                ("40 headers, Content-Length last", head(pad + b"Content-Length: %d" % n)
                 + smuggled),
                ("40 headers, Transfer-Encoding last",
                 head(b"Content-Length: 3", pad + b"Transfer-Encoding: chunked") + chunk),
                ("folded Transfer-Encoding", head(b"Content-Length: %d" % len(chunk),
                                                  b"Transfer-Encoding:", b" chunked") + chunk),
                ("folded Content-Length", head(b"X-Fold: a", b" Content-Length: %d" % n)
                 + smuggled),
                ("folded line after Content-Length",
                 head(b"Content-Length: 0", b"X-Fold: a", b"\tContent-Length: %d" % n) + smuggled),
            ]
        return [("%s (%s)" % (name, "prefix" if prefix in probe else "whole request"), probe)
                for name, probe in probes]

    def run_smuggling_probes(self, connect, host, direct):
        """Sends every probe on its own connection, then the requests that a
        smuggled one would answer instead. The forum's own port refuses each
        probe with the fixed 400 and ends the connection."""
        hot = self.forum.get("/hot").body
        login = self.forum.get("/login").body
        self.assertNotEqual(hot, login)
        probes = self.smuggling_probes(host)
        for what, probe in probes:
            c = connect()
            c.send(probe)
            answer = c.response()
            self.assertIsNotNone(answer, what)
            self.assertNotEqual(answer.content(), login, what + ": the smuggled request answered")
            if direct:
                self.assertEqual((answer.status, answer.header("connection"), answer.content()),
                                 (400, "Close", b""), what + ": not the fixed 400")
            # The next request on the same connection, if it was kept, and
            # on new connections, which through nginx reuse its upstream ones.
            victims = []
            if (answer.header("connection") or "").lower() != "close":
                c.send(request("GET", "/hot", host))
                victims.append(c.response())
            elif direct:
                self.assertIsNone(c.response(), what + ": answered after the fixed 400")
            c.close()
            for _ in range(16):
                v = connect()
                v.send(request("GET", "/hot", host))
                victims.append(v.response())
                v.close()
            for r in victims:
                if r is None:
                    continue
                self.assertEqual((r.status, r.content() == hot), (200, True),
                                 what + ": a following request got another answer")
        return len(probes)

    def test_smuggling_probes_never_change_another_answer(self):
        n = self.run_smuggling_probes(self.proxy, self.host, direct=False)
        figures("smuggling through nginx: %d probes, each followed by up to 17 requests; every "
                "one answered correctly" % n)

    def test_smuggling_probes_on_the_forums_own_port_get_the_fixed_400(self):
        n = self.run_smuggling_probes(lambda: Conn(self.forum.port), self.forum.host, direct=True)
        figures("smuggling on the forum's own port: %d probes, each refused with the fixed 400 "
                "and a close, each followed by 16 requests answered correctly" % n)

# ---- Several forum processes behind the site's upstream --------------------

class Dropper:
    """A listener that reads each request whole and closes the connection
    without an answer: an upstream process failing after it got a request,
    at a moment the test chooses. A real forum cannot be made to fail so
    (killing it races with nginx's connect), hence this stand-in; it
    answers nothing, so nothing it does can pass for the forum's work."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.requests = []  # request lines, in order
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return  # closed by stop()
            c.settimeout(TIMEOUT)
            buf = b""
            try:
                while b"\r\n\r\n" not in buf:
                    data = c.recv(65536)
                    if not data:
                        break
                    buf += data
                head, _, body = buf.partition(b"\r\n\r\n")
                m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                while m and len(body) < int(m.group(1)):
                    data = c.recv(65536)
                    if not data:
                        break
                    body += data
                if head:
                    self.requests.append(head.split(b"\r\n")[0].decode("latin-1"))
            except OSError:
                pass
            c.close()

    def stop(self):
        self.sock.close()


class UpstreamTest(unittest.TestCase):
    """The site with its upstream replaced by two processes: two forum
    processes on one database file, or a process that fails after taking
    the request beside a forum."""

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
        self.started = []
        self.nginx = None

    def tearDown(self):
        stop(self.nginx)
        for s in self.started:
            s.stop()

    def start_site(self, name, ports):
        d = workdir(name)
        https_port = deploy_nginx.free_port()
        command, self.paths = deploy_nginx.write_config(
            ARGS.source, os.path.join(d, "nginx"), ports, deploy_nginx.free_port(), https_port)
        with open(self.paths["site"]) as f:
            self.assertEqual(re.findall(r"server 127\.0\.0\.1:(\d+);", f.read()),
                             [str(p) for p in ports])
        self.nginx = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        wait_port(https_port, self.nginx, "nginx")
        self.https_port = https_port
        self.tls = ssl.create_default_context(cafile=self.paths["cert"])
        self.host = "127.0.0.1:%d" % https_port
        return d

    def through_proxy(self, method, path, headers=(), body=None):
        c = Conn(self.https_port, self.tls)
        try:
            c.send(request(method, path, self.host, headers, body))
            return c.response()
        finally:
            c.close()

    def forum(self, directory, db, quiet=True):
        f = Forum(directory, extra=["--database", db], quiet=quiet)
        self.started.append(f)
        return f

    def test_two_forum_processes_on_one_file_both_serve(self):
        d = workdir("upstream-two")
        db = os.path.join(d, "forum.db")
        # The first creates the file, the second opens it; both log each
        # view on standard output, which shows who served what.
        first = self.forum(os.path.join(d, "first"), db, quiet=False)
        second = self.forum(os.path.join(d, "second"), db, quiet=False)
        self.start_site("upstream-two-site", [first.port, second.port])
        cookie = None
        r = self.through_proxy("POST", "/api/signup",
                               [("Content-Type", "application/x-www-form-urlencoded")],
                               form(username=ACCOUNT[0], email=ACCOUNT[1], password1=ACCOUNT[2],
                                    password2=ACCOUNT[2]))
        self.assertEqual(r.status, 303)
        cookie, _ = cookie_of(r)
        outputs = [os.path.join(f.dir, "stdout.txt") for f in (first, second)]
        before = [os.path.getsize(o) for o in outputs]
        # One request after the other: least_conn finds both idle each
        # time and takes them in turn. The member is logged in on both.
        for _ in range(10):
            r = self.through_proxy("GET", "/index", [("Cookie", "sess_id=" + cookie)])
            self.assertEqual(r.status, 200)
            self.assertIn(ACCOUNT[0].encode(), r.content())
        grown = [os.path.getsize(o) - b for o, b in zip(outputs, before)]
        self.assertTrue(all(g > 0 for g in grown), "a process served nothing: %r" % grown)

    def test_a_post_is_never_sent_to_a_second_process(self):
        d = workdir("upstream-retry")
        forum = self.forum(os.path.join(d, "forum"), os.path.join(d, "forum.db"))
        cookie = forum.signup(*ACCOUNT)
        dropper = Dropper()
        self.started.append(dropper)
        urlencoded = ("Content-Type", "application/x-www-form-urlencoded")

        # A page view the failing process took goes on to the forum.
        self.start_site("upstream-retry-get", [dropper.port, forum.port])
        for _ in range(6):
            r = self.through_proxy("GET", "/index")
            self.assertEqual(r.status, 200)
        self.assertTrue(any(line.startswith("GET /index ") for line in dropper.requests),
                        "the failing process got no page view: the test proves nothing")
        stop(self.nginx)

        # A post the failing process took is not sent again: its author
        # gets 502 and the forum never sees it (a post that a process did
        # store before failing would otherwise be stored twice).
        dropper.requests.clear()
        self.start_site("upstream-retry-post", [dropper.port, forum.port])
        answers = []
        for i in range(6):
            title = "Retry %d" % i
            r = self.through_proxy("POST", "/api/post", [urlencoded, ("Cookie", "sess_id=" + cookie)],
                                   form(title=title, content="Sent once.", thread=""))
            answers.append((title, r.status))
        self.assertEqual(len(dropper.requests), 1, "the failing process took no post")
        self.assertTrue(dropper.requests[0].startswith("POST /api/post "))
        index = forum.get("/index").body
        for title, status in answers:
            self.assertIn(status, (303, 502), title)
            self.assertEqual(title.encode() in index, status == 303, title)
        self.assertEqual([s for _, s in answers].count(502), 1)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--forum", required=True, help="the forum binary")
    ap.add_argument("--source", required=True, help="the repository root")
    ap.add_argument("--out", required=True, help="directory for logs and figures")
    ARGS, rest = ap.parse_known_args()
    ARGS.out = os.path.abspath(ARGS.out)
    ARGS.forum = os.path.abspath(ARGS.forum)
    missing = [t for t in ("nginx", "openssl", "systemd-analyze") if shutil.which(t) is None
               and not os.path.exists("/usr/sbin/" + t)]
    if missing:
        print("skipped: %s not installed (scripts/test.sh installs them)" % ", ".join(missing))
        return 77
    os.environ["PATH"] += os.pathsep + "/usr/sbin"
    groups = {"csp": ["CspTest"], "unit": ["UnitTest", "MailUnitTest"], "proxy": ["ProxyTest"],
              "upstream": ["UpstreamTest"]}
    rest = [name for a in rest for name in groups.get(a, [a])]
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
