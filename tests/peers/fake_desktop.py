#!/usr/bin/python3
"""A Quorvia desktop written apart from the program, for the tests of the probe host's handshake.

Connects to wss://127.0.0.1:PORT<PATH> without checking the certificate (it reports the certificate's SHA-256
fingerprint instead), and then plays a mode:
  good          answers "hello" with the right proof for --key
  wrong-proof   answers "hello" with a proof for another key
  no-proof      answers "hello" with {"type": "auth"}
  not-json      answers "hello" with a text that is not JSON
  silent        answers nothing

Each thing it sees is one JSON line on standard output:
  {"event": "certificate", "fingerprint": hex}
  {"event": "refused", "status": n}                 the upgrade was answered with HTTP status n
  {"event": "failed", "error": text}                the connection could not be made
  {"event": "frame", "text": raw, "at": seconds}    each text message, seconds counted from the connection
  {"event": "closed", "code": n, "reason": text, "at": seconds}
Each line read on standard input is a frame to send as it is (one JSON object); end of input closes normally.
"""
import argparse
import asyncio
import hashlib
import hmac
import json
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


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/ws")
    parser.add_argument("--key", default="")
    parser.add_argument("--mode", default="good")
    args = parser.parse_args()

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
