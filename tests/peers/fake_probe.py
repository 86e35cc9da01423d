#!/usr/bin/python3
"""A browser probe host written apart from the desktop, for the probe link's tests.

Serves one TLS WebSocket at /ws on 127.0.0.1 (or ::1 with --ipv6) at a free port, with the certificate and key
given. Prints {"port": N} as its first line on standard output, then one JSON line per thing it saw:
{"event": "upgrade"}, {"event": "auth", "valid": bool}, {"event": "frame", "frame": {...}} for every frame
received after "ready", and {"event": "closed"} when a connection ends.

Modes:
  good            hello, checks the proof (close 4401 when wrong), ready, status, then serves
  version-2 / version-string / version-float / version-none
                  a hello whose "version" is 2, "1", 1.0 or missing
  close-4401      closes with 4401 right after the auth, whatever the proof
  close-4409      serves until the configure request, answers it, then closes with 4409
  silent          a TCP listener that accepts and never answers TLS

While serving, requests are answered by op: "configure" and "echo" with ok and the args ("echo" gives them
back as the result), "fail" with ok false and "it broke", "bare-ok" with ok true and no result, "never" not at
all, "drop" by dropping the connection, "hold" not until the next "flush", which is answered first and then every held request, newest first.
"call" sends the frames in args["frames"] to the desktop and answers with the first args["replies"] "reply"
frames that come back, in arrival order.
"""
import argparse
import asyncio
import hashlib
import hmac
import json
import logging
import os
import socket
import ssl
import sys

import websockets

logging.getLogger("websockets").setLevel(logging.CRITICAL)  # a dropped connection is expected here

LABEL = b"quorvia-desktop1"


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def frame(**members):
    return json.dumps(members, separators=(",", ":"))


class Host:
    def __init__(self, args):
        self.args = args
        self.held = []
        self.replies = []
        self.reply_waiters = []

    def hello(self):
        nonce = os.urandom(32).hex()
        version = {"version-2": 2, "version-string": "1", "version-float": 1.0}.get(self.args.mode, 1)
        members = {"type": "hello", "version": version, "nonce": nonce}
        if self.args.mode == "version-none":
            del members["version"]
        return nonce, json.dumps(members, separators=(",", ":"))

    async def serve(self, ws, path):
        try:
            await self.session(ws)
        finally:
            emit(event="closed")

    async def session(self, ws):
        nonce, hello = self.hello()
        await ws.send(hello)
        auth = json.loads(await ws.recv())
        expected = hmac.new(self.args.pairing_key.encode(), LABEL + nonce.encode(), hashlib.sha256).hexdigest()
        valid = auth.get("type") == "auth" and hmac.compare_digest(str(auth.get("proof", "")), expected)
        emit(event="auth", valid=valid)
        if self.args.mode == "close-4401" or not valid:
            await ws.close(4401, "")
            return
        info = {"kind": self.args.kind, "name": "box", "hostname": "box.local", "os": "Linux", "os_release": "6.1",
                "arch": "x86_64", "probe_version": "0.1.0", "protocol": 1}
        await ws.send(frame(type="ready", info=info))
        await ws.send(frame(type="status", uptime=3,
                            extension={"version": "0.1.0", "paused": False, "pending_approvals": 0}))
        async for text in ws:
            message = json.loads(text)
            emit(event="frame", frame=message)
            if message.get("type") == "reply":
                self.replies.append(message)
                for waiter in list(self.reply_waiters):
                    waiter()
            elif message.get("type") == "req":
                await self.request(ws, message)

    async def request(self, ws, req):
        op, rid, args = req.get("op"), req.get("id"), req.get("args")
        if op in ("configure", "echo"):
            await ws.send(frame(type="res", id=rid, ok=True, result=args))
            if op == "configure" and self.args.mode == "close-4409":
                await ws.close(4409, "")
        elif op == "fail":
            await ws.send(frame(type="res", id=rid, ok=False, error="it broke"))
        elif op == "drop":
            ws.transport.abort()
        elif op == "bare-ok":
            await ws.send(frame(type="res", id=rid, ok=True))
        elif op == "hold":
            self.held.append(rid)
        elif op == "flush":
            await ws.send(frame(type="res", id=rid, ok=True, result={"flushed": len(self.held)}))
            for held in reversed(self.held):
                await ws.send(frame(type="res", id=held, ok=True, result={"held": held}))
            self.held = []
        elif op == "call":
            asyncio.ensure_future(self.call(ws, rid, args))

    async def call(self, ws, rid, args):
        start = len(self.replies)
        wanted = args.get("replies", 0)
        done = asyncio.Event()

        def check():
            if len(self.replies) - start >= wanted:
                done.set()

        self.reply_waiters.append(check)
        for sent in args.get("frames", []):
            await ws.send(json.dumps(sent, separators=(",", ":")))
        check()
        await done.wait()
        self.reply_waiters.remove(check)
        await ws.send(frame(type="res", id=rid, ok=True, result={"replies": self.replies[start:start + wanted]}))


async def process_request(path, headers):
    emit(event="upgrade", path=path)
    return None


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="good")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--pairing-key", default="")
    parser.add_argument("--kind", default="browser")
    parser.add_argument("--ipv6", action="store_true")
    args = parser.parse_args()
    address = "::1" if args.ipv6 else "127.0.0.1"

    if args.mode == "silent":
        listener = socket.socket(socket.AF_INET6 if args.ipv6 else socket.AF_INET)
        listener.bind((address, 0))
        listener.listen(8)
        emit(port=listener.getsockname()[1])
        await asyncio.Event().wait()  # accepted by the kernel's backlog, never answered

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    host = Host(args)
    server = await websockets.serve(host.serve, address, 0, ssl=context, process_request=process_request,
                                    max_size=64 * 1024 * 1024)
    emit(port=server.sockets[0].getsockname()[1])
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
