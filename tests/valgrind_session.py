#!/usr/bin/env python3
"""Runs the forum under valgrind --leak-check=full through a scripted
session and reports the leak summary.

    tests/valgrind_session.py BUILD_DIR/forum

The binary must be built without sanitizers (valgrind and ASan do not mix),
for example: cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=Debug
-DFORUM_TESTS=OFF && cmake --build build/plain --target forum.

The session signs up, logs out and in, posts a thread and a reply, views
every page, sends a malformed request, an oversized one and a reset
mid-request, breaks a template and includes a missing file, then ends the
forum with SIGTERM (it has no other way out), after which valgrind writes
its summary. Exit status 0 when valgrind reports no definite leak and no
error.
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def exchange(raw, read=True):
    s = socket.create_connection(("127.0.0.1", 8080), timeout=60)
    try:
        s.sendall(raw)
    except (BrokenPipeError, ConnectionResetError):
        pass  # answered and closed before it took everything (413, 414)
    data = b""
    if read:
        while True:
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                m = re.search(rb"\r\nContent-Length: *(\d+)", data[:head_end + 2])
                need = int(m.group(1)) if m else 0
                if len(data) - head_end - 4 >= need:
                    break
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    s.close()
    return data


def status(reply):
    return int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") else 0


def cookie(reply):
    m = re.search(rb"Set-Cookie: (sess_id=\d+\.[A-Za-z0-9_-]{43})", reply)
    return m.group(1).decode() if m else ""


def get(path, sess=""):
    extra = "Cookie: %s\r\n" % sess if sess else ""
    return exchange(("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path, extra)).encode())


def post(path, body, sess=""):
    extra = "Cookie: %s\r\n" % sess if sess else ""
    return exchange(("POST %s HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n%s"
                     % (path, extra, len(body), body)).encode())


def session(workdir):
    steps = []
    r = post("/api/signup", "username=val&email=v%40x&password1=val-pass&password2=val-pass")
    sess = cookie(r)
    steps.append(("sign-up", status(r) == 303 and sess))
    steps.append(("index logged in", b"Logged in as <strong><bdi>val</bdi></strong>" in get("/index", sess)))
    steps.append(("log-out", status(get("/api/logout", sess)) == 303))
    r = post("/api/login", "username=val&password=val-pass")
    sess = cookie(r)
    steps.append(("log-in", status(r) == 303 and sess))
    steps.append(("wrong password", status(post("/api/login", "username=val&password=wrong-pass")) == 404))
    r = post("/api/post", "title=Leak+check&content=Any+leaks%3F", sess)
    loc = re.search(rb"Location: /thread\?id=(\d+)", r)
    steps.append(("new thread", status(r) == 303 and loc))
    tid = loc.group(1).decode() if loc else "1"
    steps.append(("reply", status(post("/api/post", "thread=%s&content=None." % tid, sess)) == 303))
    # An unknown page and a list page past the end answer 404 with a page.
    for path, want in (("/index", 200), ("/hot", 200), ("/thread?id=" + tid, 200), ("/login", 200),
                       ("/signup", 200), ("/nowhere", 404), ("/index?page=2", 404)):
        steps.append(("page " + path, status(get(path)) == want))
    steps.append(("malformed", status(exchange(b"BAD REQUEST\r\n\r\n")) == 400))
    steps.append(("no Host", status(exchange(b"GET /index HTTP/1.1\r\n\r\n")) == 400))
    steps.append(("oversized", status(exchange(b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 1200000)) == 413))
    steps.append(("target too long", status(get("/" + "p" * 9000)) == 414))
    steps.append(("escaped query", status(get("/index?q=%C3%84rger+%22x%22")) == 200))
    s = socket.create_connection(("127.0.0.1", 8080))
    s.sendall(b"POST /api/signup HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nusername=")
    time.sleep(0.05)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    pages = os.path.join(workdir, "pages")
    with open(os.path.join(pages, "notfound.tesk"), "w") as f:
        f.write("print (1\n")
    steps.append(("broken template", status(get("/x")) == 500))
    with open(os.path.join(pages, "notfound.tesk"), "w") as f:
        f.write('include "pages/missing.tesk"\n')
    steps.append(("missing include", status(get("/x")) == 500))
    with open(os.path.join(pages, "notfound.tesk"), "w") as f:
        f.write('print $query("SELECT nonsense FROM nowhere")\nprint 1 + "a"\n')
    steps.append(("failing query and run-time error", status(get("/x")) == 500))
    steps.append(("still serving", status(get("/index", sess)) == 200))
    return steps


def main():
    forum = os.path.abspath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="forum-valgrind-")
    shutil.copy(os.path.join(ROOT, "schema.sql"), workdir)
    shutil.copytree(os.path.join(ROOT, "pages"), os.path.join(workdir, "pages"))
    log = os.path.join(workdir, "valgrind.txt")
    proc = subprocess.Popen(["valgrind", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
                             "--errors-for-leak-kinds=definite", "--log-file=" + log, forum],
                            cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        try:
            socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    steps = session(workdir)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=120)
    report = open(log).read()
    for name, ok in steps:
        print("%-36s %s" % (name, "ok" if ok else "FAILED"))
    summary = report[report.find("HEAP SUMMARY"):]
    print(re.sub(r"==\d+== ?", "", summary))
    definite = re.search(r"definitely lost: ([\d,]+) bytes", report)
    errors = re.search(r"ERROR SUMMARY: (\d+) errors", report)
    lost = int(definite.group(1).replace(",", "")) if definite else 0
    ok = all(ok for _, ok in steps) and lost == 0 and errors and errors.group(1) == "0"
    print("valgrind log: " + log)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
