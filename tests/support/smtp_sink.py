#!/usr/bin/env python3
"""
A real SMTP server for the mail tests (aiosmtpd, Debian's python3-aiosmtpd):
every message it accepts is written whole, as received after DATA, to
DIR/NNNN.eml (first to a temporary name, then renamed, so a reader never
sees half a message). It listens on 127.0.0.1 on a free port and writes
that port to DIR/port once it accepts connections.

    smtp_sink.py --dir DIR [--refuse] [--delay SECONDS]

--refuse answers every recipient 550, so no message is taken; --delay
waits that long before answering DATA, so that two senders overlap.
Runs until it is stopped (SIGTERM).
"""

import argparse
import asyncio
import os
import signal

from aiosmtpd.smtp import SMTP


class Sink:
    def __init__(self, directory, refuse, delay):
        self.directory = directory
        self.refuse = refuse
        self.delay = delay
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse:
            return "550 5.7.1 this server takes no mail"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.delay:
            await asyncio.sleep(self.delay)
        self.count += 1
        name = os.path.join(self.directory, "%04d.eml" % self.count)
        with open(name + ".part", "wb") as f:
            f.write(b"X-Envelope-To: " + ",".join(envelope.rcpt_tos).encode() + b"\r\n")
            f.write(envelope.original_content)
        os.rename(name + ".part", name)
        return "250 2.0.0 accepted"


async def serve(args):
    handler = Sink(args.dir, args.refuse, args.delay)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(handler, hostname="sink.test", decode_data=False), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(args.dir, "port.part"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(args.dir, "port.part"), os.path.join(args.dir, "port"))
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    loop.add_signal_handler(signal.SIGINT, stop.set_result, None)
    await stop
    server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--delay", type=float, default=0.0)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
