#!/usr/bin/python3
"""A Quorvia desktop written apart from the program, for the tests of the probe host's handshake.

Connects to wss://127.0.0.1:PORT<PATH> without checking the certificate (it reports the certificate's SHA-256
fingerprint instead), and then plays a mode:
  good          answers "hello" with the right proof for --key
  wrong-proof   answers "hello" with a proof for another key
  no-proof      answers "hello" with {"type": "auth"}
  not-json      answers "hello" with a text that is not JSON
  silent        answers nothing
  flood         answers "hello" with the right proof, then sends --count "req" frames for op "ping" as fast as
                the host takes them and never reads again (on a socket with a small receive buffer)

Each thing it sees is one JSON line on standard output:
  {"event": "certificate", "fingerprint": hex}
  {"event": "refused", "status": n}                 the upgrade was answered with HTTP status n
  {"event": "failed", "error": text}                the connection could not be made
  {"event": "frame", "text": raw, "at": seconds}    each text message, seconds counted from the connection
  {"event": "closed", "code": n, "reason": text, "at": seconds}
In the flood mode: {"event": "flooding"} once authenticated, then {"event": "flood_ended", "sent": n,
"closed": bool}, closed when the host ended the connection before all were sent.
Each line read on standard input is a frame to send as it is (one JSON object); end of input closes normally.
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import socket
import ssl
import sys
import time

import websockets

LABEL = b"quorvia-desktop1"


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def proof(key, nonce):
    return hmac.new(key.encode(), LABEL + nonce.encode(), hashlib.sha256).hexdigest()


async def pump_stdin(ws):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            await ws.close()
            return
        if line.strip():
            await ws.send(line.decode().strip())


def frame(text):
    """One masked client text frame (a zero mask, which leaves the payload as it is)."""
    payload = text.encode()
    n = len(payload)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 65536:
        head = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def recv_exactly(conn, buffered, n):
    while len(buffered) < n:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("the host closed the connection")
        buffered += chunk
    return buffered[:n], buffered[n:]


def read_frame(conn, buffered):
    """The payload of the host's next (unmasked) frame, and what was read past it."""
    head, buffered = recv_exactly(conn, buffered, 2)
    n = head[1] & 0x7F
    if n == 126:
        size, buffered = recv_exactly(conn, buffered, 2)
        n = int.from_bytes(size, "big")
    elif n == 127:
        size, buffered = recv_exactly(conn, buffered, 8)
        n = int.from_bytes(size, "big")
    return recv_exactly(conn, buffered, n)


def flood(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", args.port))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = context.wrap_socket(sock)
    key = base64.b64encode(os.urandom(16)).decode()
    conn.sendall((f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    buffered = b""
    while b"\r\n\r\n" not in buffered:
        chunk = conn.recv(4096)
        if not chunk:
            emit(event="failed", error="no upgrade")
            return
        buffered += chunk
    buffered = buffered.split(b"\r\n\r\n", 1)[1]
    hello, buffered = read_frame(conn, buffered)
    nonce = json.loads(hello).get("nonce", "")
    conn.sendall(frame(json.dumps({"type": "auth", "proof": proof(args.key, nonce)})))
    emit(event="flooding")
    batch = frame(json.dumps({"type": "req", "id": 1, "op": "ping"})) * 100
    sent = 0
    try:
        while sent < args.count:
            conn.sendall(batch)
            sent += 100
    except OSError:
        emit(event="flood_ended", sent=sent, closed=True)
        return
    emit(event="flood_ended", sent=sent, closed=False)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/ws")
    parser.add_argument("--key", default="")
    parser.add_argument("--mode", default="good")
    parser.add_argument("--count", type=int, default=0)
    args = parser.parse_args()
    if args.mode == "flood":
        flood(args)
        return

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    started = time.monotonic()
    try:
        ws = await websockets.connect(f"wss://127.0.0.1:{args.port}{args.path}", ssl=context,
                                      max_size=64 * 1024 * 1024, ping_interval=None, open_timeout=10)
    except websockets.exceptions.InvalidStatusCode as refused:
        emit(event="refused", status=refused.status_code)
        return
    except Exception as failed:  # reported, so that a test sees why instead of waiting
        emit(event="failed", error=repr(failed))
        return
    der = ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
    emit(event="certificate", fingerprint=hashlib.sha256(der).hexdigest())

    answered = False
    pump = None
    try:
        async for text in ws:
            emit(event="frame", text=text, at=time.monotonic() - started)
            if answered:
                continue
            answered = True
            nonce = json.loads(text).get("nonce", "")
            if args.mode == "good":
                await ws.send(json.dumps({"type": "auth", "proof": proof(args.key, nonce)}, separators=(",", ":")))
                pump = asyncio.ensure_future(pump_stdin(ws))
            elif args.mode == "wrong-proof":
                await ws.send(json.dumps({"type": "auth", "proof": proof(args.key + "x", nonce)}))
            elif args.mode == "no-proof":
                await ws.send(json.dumps({"type": "auth"}))
            elif args.mode == "not-json":
                await ws.send("{not json")
    except websockets.exceptions.ConnectionClosed:
        pass
    emit(event="closed", code=ws.close_code, reason=ws.close_reason, at=time.monotonic() - started)
    if pump is not None:
        pump.cancel()


if __name__ == "__main__":
    asyncio.run(main())
