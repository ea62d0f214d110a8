#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, has each fetch PATH
once and read the whole answer, prints "open N" and keeps them open for
SECONDS: the server then holds N idle connections that each carried a page.

    bench/hold_connections.py PORT N PATH SECONDS
"""
import re
import socket
import sys
import time


def fetch(sock, request):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the head")
        buf += chunk
    head, body = buf.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: *(\d+)", head, re.I).group(1))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the body")
        body += chunk


def main():
    port, count, path, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
    socks = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(request)
        fetch(sock, request)
        socks.append(sock)
    print("open %d" % len(socks), flush=True)
    time.sleep(seconds)


if __name__ == "__main__":
    main()
