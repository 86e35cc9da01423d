#!/usr/bin/python3
"""A browser and its Quorvia extension, as the probe host sees them: for the tests of the probe host.

Like the browser, it reads the native host manifest, starts the manifest's "path" with pipes on standard input
and output and the extension's origin (the first of "allowed_origins") as its one argument, and speaks native
messaging: each message a 4-byte little-endian length and that many bytes of UTF-8 JSON. Like the extension, it
answers the operations the host forwards ({"id", "op", "args"}, no "type") from a script, and sends "state",
"call" and "cancel_call" when told to.

Python API (import this file, or load it with importlib):

    ext = FakeExtension("/path/io.quorvia.probe.json", script={"browser_tabs": {"result": {"tabs": []}}},
                        env={"QUORVIA_BROWSER_PROBE_HOME": "..."})
    ext.call("c1", "list_tasks", {})          # {"type": "call", ...}
    ext.wait_message(lambda m: m.get("type") == "call_result")
    ext.wait_call_result("c1")                # the call_result, joined from its call_chunk pieces if cut
    ext.answer("browser_click", error="no such element")
    ext.send_bytes(b"\x05\x00\x00\x00nope!")    # bytes as they are, framed or not
    ext.flood(message, 1000)                  # the same message many times, as fast as the host reads
    ext.stop_reading()                        # the browser stops reading the host's output
    ext.close_input()                         # the browser closes the extension's port
    ext.wait_exit()                           # the host's exit code
    ext.stderr()                              # what the host wrote on standard error

Script entries, by op: {"result": value} (ok true), {"error": text} (ok false), {"reply": {...}} (these members
sent as they are, after "id"), {"silence": true} (never answered), {"screenshot_bytes": n} (ok true with
{"mime": "image/png", "data": <n bytes of base64 text>}). An op without an entry is answered ok with
{"op": op, "args": args}.

Command line, for a test in another language:
fake_ext.py --manifest PATH [--script-file PATH] [--env KEY=VALUE ...]
(the script is read from a file, since one that carries whole pictures is longer than an argument may be).
Each thing it sees is one JSON line on standard output: {"event": "started", "pid": n} first, then
{"event": "message", "message": {...}} for every message of the host, {"event": "call_result", "message": {...},
"chunks": n} once a call's answer is whole (n is 0 when it came uncut), {"event": "stderr", "line": text} for each
line the host wrote on standard error, and {"event": "exit", "code": n} last. Each line read on standard input is
one JSON command: {"send": message}, {"send_hex": bytes in hex}, {"flood": message, "count": n} (then
{"event": "flooded", "count": n} once written), {"answer": op, ...script entry}, {"stop_reading": true},
{"close_input": true}, {"kill": true}.
End of standard input ends the host's input too.
"""
import argparse
import base64
import json
import os
import struct
import subprocess
import sys
import threading
import time


def encode(message):
    body = json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode()
    return struct.pack("<I", len(body)) + body


def read_exactly(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class FakeExtension:
    def __init__(self, manifest, script=None, env=None, on_event=None):
        with open(manifest) as f:
            self.manifest = json.load(f)
        origin = self.manifest["allowed_origins"][0]
        child_env = dict(os.environ)
        child_env.update(env or {})
        self.script = dict(script or {})
        self.messages = []
        self.results = {}
        self.chunks = {}
        self.stderr_lines = []
        self.code = None
        self.reading = threading.Event()
        self.reading.set()
        self.on_event = on_event or (lambda event: None)
        self.changed = threading.Condition()
        self.write_lock = threading.Lock()
        self.process = subprocess.Popen([self.manifest["path"], origin], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env)
        self.on_event({"event": "started", "pid": self.process.pid})
        self.readers = [threading.Thread(target=self._read_stdout, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()

    # ---- what the extension sends ----

    def send(self, message):
        """Writes one native message to the host; False when its input is closed."""
        try:
            with self.write_lock:
                self.process.stdin.write(encode(message))
                self.process.stdin.flush()
            return True
        except (BrokenPipeError, ValueError, OSError):
            return False

    def send_bytes(self, data):
        """Writes `data` to the host as it is; False when its input is closed."""
        try:
            with self.write_lock:
                self.process.stdin.write(data)
                self.process.stdin.flush()
            return True
        except (BrokenPipeError, ValueError, OSError):
            return False

    def flood(self, message, count):
        """Writes `message` `count` times, in batches; False when the host's input closed first."""
        frame = encode(message)
        batch = max(1, min(count, (1 << 20) // len(frame)))
        left = count
        while left > 0:
            n = min(batch, left)
            if not self.send_bytes(frame * n):
                return False
            left -= n
        return True

    def stop_reading(self):
        """Reads at most one more message of the host's output, then nothing until the host exits."""
        self.reading.clear()

    def call(self, call_id, op, args):
        return self.send({"type": "call", "id": call_id, "op": op, "args": args})

    def cancel_call(self, call_id):
        return self.send({"type": "cancel_call", "id": call_id})

    def state(self, **members):
        return self.send(dict(type="state", **members))

    def answer(self, op, **entry):
        """Sets how later requests of `op` are answered (a script entry, see the notes above)."""
        with self.changed:
            self.script[op] = entry

    def close_input(self):
        with self.write_lock:
            try:
                self.process.stdin.close()
            except OSError:
                pass

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()

    # ---- what the host sent ----

    def wait_message(self, match, timeout=60):
        """The first message of the host, in order, for which `match` is true; None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.changed:
            seen = 0
            while True:
                for message in self.messages[seen:]:
                    if match(message):
                        return message
                seen = len(self.messages)
                left = deadline - time.monotonic()
                if left <= 0 or (self.code is not None and seen == len(self.messages)):
                    return None
                self.changed.wait(left)

    def wait_call_result(self, call_id, timeout=60):
        """The call_result of call `call_id`, joined from its pieces if it was cut; None after `timeout`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while call_id not in self.results:
                left = deadline - time.monotonic()
                if left <= 0 or self.code is not None:
                    return self.results.get(call_id)
                self.changed.wait(left)
            return self.results[call_id]

    def wait_exit(self, timeout=60):
        """The host's exit code; None when it still runs after `timeout` seconds."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for reader in self.readers:
            reader.join(timeout)
        return self.process.returncode

    def stderr(self):
        with self.changed:
            return "".join(self.stderr_lines)

    # ---- the pipes ----

    def _read_stdout(self):
        out = self.process.stdout
        while self.reading.is_set():
            prefix = read_exactly(out, 4)
            if prefix is None:
                break
            body = read_exactly(out, struct.unpack("<I", prefix)[0])
            if body is None:
                break
            self._received(json.loads(body))
        code = self.process.wait()
        # The exit comes last: after every line the host wrote on standard error, which another thread reads.
        self.readers[1].join(10)
        with self.changed:
            self.code = code
            self.changed.notify_all()
        self.on_event({"event": "exit", "code": code})

    def _read_stderr(self):
        for raw in self.process.stderr:
            line = raw.decode(errors="replace")
            with self.changed:
                self.stderr_lines.append(line)
            self.on_event({"event": "stderr", "line": line.rstrip("\n")})

    def _received(self, message):
        with self.changed:
            self.messages.append(message)
            self.changed.notify_all()
        self.on_event({"event": "message", "message": message})
        kind = message.get("type")
        if kind is None and "op" in message:
            self._answer(message)
        elif kind == "call_result":
            self._result(message["id"], message, 0)
        elif kind == "call_chunk":
            pieces = self.chunks.setdefault(message["id"], {})
            pieces[message["index"]] = message["data"]
            if len(pieces) == message["total"]:
                del self.chunks[message["id"]]
                whole = "".join(pieces[i] for i in range(message["total"]))
                self._result(message["id"], json.loads(whole), message["total"])

    def _result(self, call_id, message, chunks):
        with self.changed:
            self.results[call_id] = message
            self.changed.notify_all()
        self.on_event({"event": "call_result", "message": message, "chunks": chunks})

    def _answer(self, request):
        with self.changed:
            entry = self.script.get(request["op"])
        reply = {"id": request["id"]}
        if entry is None:
            reply.update(ok=True, result={"op": request["op"], "args": request.get("args")})
        elif entry.get("silence"):
            return
        elif "screenshot_bytes" in entry:
            data = base64.b64encode(os.urandom(entry["screenshot_bytes"] * 3 // 4 + 3)).decode()
            reply.update(ok=True, result={"mime": "image/png", "data": data[:entry["screenshot_bytes"]]})
        elif "error" in entry:
            reply.update(ok=False, error=entry["error"])
        elif "reply" in entry:
            reply.update(entry["reply"])
        else:
            reply.update(ok=True, result=entry.get("result"))
        self.send(reply)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--script-file")
    parser.add_argument("--env", action="append", default=[])
    args = parser.parse_args()
    lock = threading.Lock()

    def emit(event):
        with lock:
            sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
            sys.stdout.flush()

    env = dict(item.split("=", 1) for item in args.env)
    script = {}
    if args.script_file:
        with open(args.script_file) as f:
            script = json.load(f)
    ext = FakeExtension(args.manifest, script=script, env=env, on_event=emit)
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        if "send" in command:
            ext.send(command["send"])
        elif "send_hex" in command:
            ext.send_bytes(bytes.fromhex(command["send_hex"]))
        elif "flood" in command:
            ext.flood(command["flood"], command["count"])
            emit({"event": "flooded", "count": command["count"]})
        elif command.get("stop_reading"):
            ext.stop_reading()
        elif "answer" in command:
            op = command.pop("answer")
            ext.answer(op, **command)
        elif command.get("close_input"):
            ext.close_input()
        elif command.get("kill"):
            ext.kill()
    ext.close_input()
    ext.wait_exit(timeout=None)


if __name__ == "__main__":
    main()
