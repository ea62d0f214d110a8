#!/usr/bin/env python3
"""
A log-in flood from many client addresses, for bench/proxy_scaling.sh.

wrk sends from one address, which nginx's per-address limit stops at once;
a flood from many addresses is what the site-wide limit is for. Each
connection binds its own loopback source address (127.0.0.0/8 is all
loopback on Linux), opens TLS to the proxy and posts log-ins back to back
on a kept-alive connection, opening a new one when nginx closes it. Several
processes share the connections, so the flood is not held to one core.

    login_flood.py --port N --addresses 300 [--per-address 1] [--seconds 15]
                   [--processes 4] [--body 'username=...&password=...']

Prints one JSON object: answers by status, connection errors, seconds.
"""

import argparse
import asyncio
import json
import multiprocessing
import re
import ssl
import sys
import time

CONTENT_LENGTH = re.compile(rb"(?im)^content-length:\s*(\d+)")


def source_address(i):
    """The i-th flood address: 127.1.0.1, 127.1.0.2, ..., away from the
    127.0.0.x addresses the benchmark's page views come from."""
    i += 1
    return "127.1.%d.%d" % (i // 250, i % 250 + 1)


def client_context():
    """One context for all of a process's connections: making one loads
    the system's certificates, milliseconds that would hold up the flood.
    The proxy's certificate is the benchmark's own: not verified."""
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    return tls


async def one_connection(port, source, request, deadline, counts, tls):
    while time.monotonic() < deadline:
        try:
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", port, ssl=tls, local_addr=(source, 0))
        except OSError as e:
            key = "connect errors (%s)" % (e.strerror or type(e).__name__)
            counts[key] = counts.get(key, 0) + 1
            await asyncio.sleep(0.01)
            continue
        try:
            while time.monotonic() < deadline:
                writer.write(request)
                head = await reader.readuntil(b"\r\n\r\n")
                status = head.split(b" ", 2)[1].decode()
                m = CONTENT_LENGTH.search(head)
                if m:
                    await reader.readexactly(int(m.group(1)))
                counts[status] = counts.get(status, 0) + 1
                if re.search(rb"(?im)^connection:\s*close", head):
                    break
        except (OSError, asyncio.IncompleteReadError) as e:
            key = "connection errors (%s)" % (getattr(e, "strerror", None) or type(e).__name__)
            counts[key] = counts.get(key, 0) + 1
        finally:
            writer.close()


def flood_part(args):
    port, sources, per_address, seconds, body, host = args
    request = ("POST /api/login HTTP/1.1\r\nHost: %s\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: %d\r\n\r\n%s" % (host, len(body), body)).encode()
    counts = {}
    deadline = time.monotonic() + seconds

    tls = client_context()

    async def run():
        await asyncio.gather(*[one_connection(port, s, request, deadline, counts, tls)
                               for s in sources for _ in range(per_address)])

    asyncio.run(run())
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--port", type=int, required=True, help="the proxy's HTTPS port")
    ap.add_argument("--addresses", type=int, required=True)
    ap.add_argument("--per-address", type=int, default=1, help="connections per address")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--processes", type=int, default=4)
    ap.add_argument("--body", default="username=bench&password=benchpass")
    a = ap.parse_args()
    sources = [source_address(i) for i in range(a.addresses)]
    parts = [sources[i::a.processes] for i in range(a.processes)]
    host = "127.0.0.1:%d" % a.port
    start = time.monotonic()
    with multiprocessing.Pool(a.processes) as pool:
        results = pool.map(flood_part, [(a.port, p, a.per_address, a.seconds, a.body, host)
                                        for p in parts if p])
    total = {}
    for r in results:
        for k, v in r.items():
            total[k] = total.get(k, 0) + v
    total["seconds"] = round(time.monotonic() - start, 2)
    print(json.dumps(total, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
