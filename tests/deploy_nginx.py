#!/usr/bin/env python3
"""
Runs the shipped nginx site (deploy/nginx.conf) for tests and benchmarks.

Debian's nginx includes a site file inside the http block of its own
/etc/nginx/nginx.conf. Here a small wrapper plays that part: it supplies the
main context (events, pid file, error log, temporary paths, worker
connections) and includes a copy of the shipped site in which only ports and
paths are replaced: the forum processes' ports, the listening ports (bound to
the loopback addresses instead of every address), the certificate, made by
openssl for 127.0.0.1, certbot's web root and the log-in locations' access
log. Every replaced text must occur in the site exactly as often as
expected, so a changed site file stops the test with a message instead of
running something else.

Used as a module by tests/deploy_test.py and as a command by
bench/proxy_flood.sh:

    deploy_nginx.py --source DIR --dir DIR --forum-port N [--forum-port N ...]
                    --http-port N --https-port N [--workers N]

writes DIR/nginx.conf, DIR/site.conf and a certificate, and prints the
nginx command line that serves it in the foreground.
"""

import argparse
import os
import re
import socket
import subprocess
import sys

# The upstream's server lines, one per forum process.
SHIPPED_FORUMS = re.compile(r"^(\s*)server 127\.0\.0\.1:\d+;\n(?:\s*server 127\.0\.0\.1:\d+;\n)*",
                            re.M)
SHIPPED_ACCESS_LOG = "/var/log/nginx/access.log"
SHIPPED_CERT = "/etc/letsencrypt/live/forum.example.org/fullchain.pem"
SHIPPED_KEY = "/etc/letsencrypt/live/forum.example.org/privkey.pem"
SHIPPED_WEBROOT = "root /var/www/html;"


def free_port():
    """A port nothing listens on right now (the kernel's pick)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def make_certificate(directory):
    """A self-signed P-256 certificate for 127.0.0.1 and localhost."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


def replace_exactly(text, old, new, count):
    found = text.count(old)
    if found != count:
        raise ValueError("deploy/nginx.conf: expected %d of %r, found %d; "
                         "update the replacements in tests/deploy_nginx.py" % (count, old, found))
    return text.replace(old, new)


def replace_forums(site, forum_ports):
    """The upstream's list of forum processes replaced by forum_ports."""
    found = SHIPPED_FORUMS.findall(site)
    if len(found) != 1:
        raise ValueError("deploy/nginx.conf: expected one run of upstream server lines, found %d; "
                         "update the replacements in tests/deploy_nginx.py" % len(found))
    indent = found[0]
    lines = "".join("%sserver 127.0.0.1:%d;\n" % (indent, p) for p in forum_ports)
    return SHIPPED_FORUMS.sub(lambda m: lines, site, count=1)


def site_for_test(site, forum_ports, http_port, https_port, cert, key, webroot, directory):
    """The shipped site with only its ports and paths replaced."""
    v6 = ipv6_loopback()
    site = replace_forums(site, forum_ports)
    site = replace_exactly(site, "listen 80;", "listen 127.0.0.1:%d;" % http_port, 1)
    site = replace_exactly(site, "listen [::]:80;",
                           "listen [::1]:%d;" % http_port if v6 else "", 1)
    site = replace_exactly(site, "listen 443 ssl ", "listen 127.0.0.1:%d ssl " % https_port, 1)
    site = replace_exactly(site, "listen [::]:443 ssl backlog=4096;",
                           "listen [::1]:%d ssl backlog=4096;" % https_port if v6 else "", 1)
    site = replace_exactly(site, SHIPPED_CERT, cert, 1)
    site = replace_exactly(site, SHIPPED_KEY, key, 1)
    site = replace_exactly(site, SHIPPED_WEBROOT, "root %s;" % webroot, 1)
    site = replace_exactly(site, SHIPPED_ACCESS_LOG, os.path.join(directory, "access.log"), 2)
    directives = re.sub(r"#[^\n]*", "", site)
    if re.search(r"/etc/|/var/", directives):
        raise ValueError("deploy/nginx.conf names a system path the test does not replace")
    return site


def main_context(directory, site_path, workers):
    """What Debian's /etc/nginx/nginx.conf gives a site, in the test's
    directory. Enough worker connections for the slow-client test (1,100
    held client connections plus their visitors and upstream connections)."""
    tmp = os.path.join(directory, "tmp")
    mime = "include /etc/nginx/mime.types;" if os.path.exists("/etc/nginx/mime.types") else ""
    return """daemon off;
worker_processes %(workers)d;
worker_rlimit_nofile 16384;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events {
    worker_connections 8192;
}
http {
    sendfile on;
    tcp_nopush on;
    %(mime)s
    default_type application/octet-stream;
    access_log %(dir)s/access.log;
    client_body_temp_path %(tmp)s/body;
    proxy_temp_path %(tmp)s/proxy;
    fastcgi_temp_path %(tmp)s/fastcgi;
    uwsgi_temp_path %(tmp)s/uwsgi;
    scgi_temp_path %(tmp)s/scgi;
    include %(site)s;
}
""" % {"dir": directory, "tmp": tmp, "mime": mime, "site": site_path, "workers": workers}


def write_config(source, directory, forum_ports, http_port, https_port, workers=2):
    """Writes the wrapper, the site, the certificate and an empty web root
    under directory; forum_ports is one port or a list, the upstream's
    processes. Returns (nginx command, paths) where paths names the
    certificate, the web root, the site file and the logs."""
    if isinstance(forum_ports, int):
        forum_ports = [forum_ports]
    os.makedirs(directory, exist_ok=True)
    # nginx's workers run as an unprivileged user when the master is root.
    os.chmod(directory, 0o755)
    tmp = os.path.join(directory, "tmp")
    os.makedirs(tmp, exist_ok=True)
    os.chmod(tmp, 0o777)
    webroot = os.path.join(directory, "webroot")
    os.makedirs(webroot, exist_ok=True)
    cert, key = make_certificate(directory)
    with open(os.path.join(source, "deploy", "nginx.conf")) as f:
        shipped = f.read()
    site_path = os.path.join(directory, "site.conf")
    with open(site_path, "w") as f:
        f.write(site_for_test(shipped, forum_ports, http_port, https_port, cert, key, webroot,
                              directory))
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.write(main_context(directory, site_path, workers))
    command = ["nginx", "-e", os.path.join(directory, "error.log"), "-p", directory, "-c", conf]
    return command, {"cert": cert, "webroot": webroot, "site": site_path, "conf": conf,
                     "error_log": os.path.join(directory, "error.log"),
                     "access_log": os.path.join(directory, "access.log")}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--source", required=True, help="repository root")
    ap.add_argument("--dir", required=True, help="directory for the configuration")
    ap.add_argument("--forum-port", type=int, action="append", required=True,
                    help="a forum process's port; once per process")
    ap.add_argument("--http-port", type=int, required=True)
    ap.add_argument("--https-port", type=int, required=True)
    ap.add_argument("--workers", type=int, default=1)
    a = ap.parse_args()
    command, _ = write_config(a.source, os.path.abspath(a.dir), a.forum_port, a.http_port,
                              a.https_port, a.workers)
    print(" ".join(command))
    return 0


if __name__ == "__main__":
    sys.exit(main())
