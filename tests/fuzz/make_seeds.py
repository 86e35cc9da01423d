#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs into seeds/<target>/: small valid inputs of each reader, made here
so that no outside sample is needed. Run it again after changing it; the files are committed."""
import base64
import io
import json
import pathlib
import shutil
import struct
import tarfile

ROOT = pathlib.Path(__file__).resolve().parent / "seeds"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


def frame(stream, payload):
    return struct.pack(">BxxxI", stream, len(payload)) + payload


def native(message):
    body = compact(message)
    return struct.pack("<I", len(body)) + body


def huge_header():
    # A file whose header claims 2^40 bytes and brings none: the reader must not believe it.
    info = tarfile.TarInfo("big")
    info.size = 1 << 40
    return info.tobuf(tarfile.GNU_FORMAT) + b"\0" * 1024


def tar_of(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                archive.addfile(info)
            elif kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                archive.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                archive.addfile(info, io.BytesIO(data))
    # The entries and the two zero blocks that end the stream, without the padding to a whole record.
    data = out.getvalue().rstrip(b"\0")
    return data + b"\0" * (-len(data) % 512 + 1024)


HEX = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"

SEEDS = {
    "native_frames": [
        native({"type": "call", "id": "1", "op": "track", "args": {"url": "https://example.com"}}),
        native({"type": "reply", "id": 7, "ok": True, "result": {"tabs": [1, 2]}})
        + native({"type": "cancel", "id": "7"}),
        native({}),
        native({"text": "é ✓ \u2028", "n": -1.5e300, "list": [None, False, [[]]]}),
        native({"type": "reply", "id": 8, "ok": True, "result": [0] * 5000}),
    ],
    "probe_frames": [
        compact({"type": "hello", "version": 1, "nonce": "n-1"}),
        compact({"type": "auth", "proof": "ab" * 32, "name": " Work-Laptop "}),
        compact({"type": "res", "id": "3", "ok": True, "result": None}),
        compact({"type": "res", "id": 4, "ok": False, "error": "No tab."}),
        compact({"type": "status", "health": {"tabs": 2}}),
        compact({"type": "call", "id": "c1", "op": "list_tasks", "args": {}}),
        compact({"type": "req", "id": "r1", "op": "snapshot", "args": {"tab": 1}}),
        compact({"type": "ready", "info": {"name": "desk", "kind": "browser"}}),
    ],
    "mcp_bodies": [
        compact({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                 "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                            "clientInfo": {"name": "c", "version": "1"}}}) + b"\x00",
        compact({"jsonrpc": "2.0", "id": "a", "method": "tools/call",
                 "params": {"name": "browser_snapshot", "arguments": {}}}) + b"\x00",
        compact({"jsonrpc": "2.0", "method": "notifications/initialized"}) + b"\x00",
        compact({"jsonrpc": "2.0", "id": 2, "error": {"code": -32601, "message": "no"}}) + b"\x00",
        # Many small values, past the bound of the small read.
        compact({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                 "params": {"name": "n", "arguments": {"rows": [[0, None, {}]] * 1000}}}) + b"\x00",
        # Halves of surrogate pairs beside whole pairs and escaped backslashes.
        b'{"jsonrpc":"2.0","id":4,"method":"ping","params":{"a":"\\ud83d","b":"\\ude00\\ud83d\\ude00",'
        b'"c":"\\\\ud83d"}}\x00',
        b"Bearer " + b64url(compact({"alg": "RS256", "kid": "k1", "typ": "JWT"})) + b"."
        + b64url(compact({"iss": "https://signin.example", "aud": "quorvia", "sub": "person-1",
                          "exp": 1800000600, "nbf": 1799999000}))
        + b"." + b64url(b"\x01" * 256) + b"\x01",
        compact({"kty": "RSA", "kid": "k2", "e": "AQAB", "n": b64url(b"\xc3" * 256).decode()}) + b"\x02",
    ],
    "docker_streams": [
        frame(1, b"hello\nwor") + frame(2, b"oops\n") + frame(1, b"ld\r\n") + b"\x00",
        b"plain text\r\nsecond line\nno end" + b"\x01",
        frame(1, b"out\n") + frame(2, b"err\n") + b"\x02",
        tar_of([("notes/", "dir", None), ("notes/a.txt", "file", b"alpha\n"), ("notes/sub/", "dir", None),
                ("notes/sub/b.txt", "file", b"beta"), ("notes/link", "link", "a.txt")]) + b"\x10\x03",
        tar_of([("report.csv", "file", b"a,b\n1,2\n")]) + b"\x04\x03",
        huge_header() + b"\x04\x03",
        base64.b64encode(compact({"name": "etc", "size": 4096, "mode": 2147484141,
                                  "mtime": "2024-01-01T00:00:00Z", "linkTarget": ""})) + b"\x04",
    ],
    "skill_items": [
        compact({"kind": "skill", "item_id": "notes", "name": "notes", "revision": 3,
                 "data": {"CONFIG": {"files": [{"path": "SKILL.md", "id": HEX, "size": 120},
                                               {"path": "scripts/run.py", "id": HEX, "size": 10}]}}}) + b"\x01",
        compact({"kind": "skill", "item_id": "x", "data": {"CONFIG": json.dumps({"files": [
            {"path": "a/b/c.md", "id": HEX, "size": 1}]})}}) + b"\x01",
        b"---\nname: notes\ndescription: \"Takes notes.\"\nscripts:\n  - name: run\n"
        b"    command: \"python3 scripts/run.py --fast\"\n    description: 'Runs it'\n---\n\nWrite it down.\n"
        + b"\x00",
        b"---\nname: plan\ndescription: |\n  Two\n  lines\n---\nSteps:\n1. one\n" + b"\x00",
        b"---\ndescription: >\n  Folded\n  text\n---\n\n# Body only\n" + b"\x00",
    ],
    "cloud_items": [
        compact({"items": [
            {"kind": "agent", "item_id": "a1", "name": "ada", "revision": 2,
             "data": {"AGENT_NAME": "ada", "CONFIG": json.dumps({"label": "Ada", "skills": ["notes"]}),
                      "DEVICES": {"desktop-1": {"browser": "work", "folders": ["/tmp"]}},
                      "CREATED_AT": "2025-01-01 00:00:00"}},
            {"kind": "task", "item_id": "t1", "name": "Digest", "revision": 9,
             "data": {"ID": "t1", "TASK_NAME": "Digest", "CONFIG": json.dumps({
                 "prompt": "p", "trigger": {"type": "recurring", "repeat": "daily", "time": "02:30",
                                             "days": [0, 6]},
                 "next_run_at": "2026-03-29T00:30:00+00:00"}), "CREATOR": "c"}},
        ]}),
        compact({"items": [
            {"kind": "task", "item_id": "t2", "data": {"ID": "t2", "TASK_NAME": "N", "CONFIG": {
                "trigger": {"type": "recurring", "repeat": "minutes", "every": "90"}}}},
            {"kind": "task", "item_id": "t3", "data": {"CONFIG": json.dumps({
                "trigger": {"type": "once", "at": "2026-03-29T02:30"}})}},
            {"kind": "skill", "item_id": "s", "data": {}},
        ]}),
        compact({"items": []}),
    ],
}


def main():
    if ROOT.exists():
        shutil.rmtree(ROOT)
    for target, seeds in SEEDS.items():
        folder = ROOT / target
        folder.mkdir(parents=True)
        for number, seed in enumerate(seeds, 1):
            (folder / f"seed-{number}").write_bytes(seed)


if __name__ == "__main__":
    main()
