#!/usr/bin/env python3
"""Tar streams as the Docker Engine's archive endpoint sends them, and a reader of the streams the desktop
sends back, both with Python's own tarfile.

    container_tars.py make OUTDIR    writes the streams below into OUTDIR
    container_tars.py read FILE      prints the entries of the tar FILE as one JSON list

Made streams:
  folder.tar   the folder app/ with 501 direct children in this order: a sub-folder (with a file below
               it, two levels down), a symbolic link, a regular file f000 and a hard link to it, a file
               with a 150-byte name (GNU long-name entry), a file whose name is written in a PAX header,
               then f001 ... f495
  file.tar     one regular file "default" holding "server {}\\n", as a read of one file gets it
  dir_then_file.tar   a folder entry, then a file "x" holding "hello"
  only_dir.tar        a folder entry only
  cut.tar      folder.tar cut off in the middle of the long-named file's data
  huge.tar     the folder app/ holding a, a 17 MiB file huge, then z
  claims_e14.tar, claims_2e62.tar   one regular file whose PAX header declares 10^14 or 2^62 bytes,
               followed by only 512 bytes of data
"""
import base64
import io
import json
import pathlib
import sys
import tarfile

LONG_NAME = "L" * 150
PAX_NAME = "caf\u00e9-r\u00e9sum\u00e9.txt"


def member(name, kind=tarfile.REGTYPE, data=b"", link="", fmt=tarfile.GNU_FORMAT):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    info.linkname = link
    info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    info.mtime = 1_700_000_000
    block = info.tobuf(fmt, "utf-8", "surrogateescape")
    if data:
        block += data + b"\0" * (-len(data) % 512)
    return block


def claiming(size):
    """A file entry whose PAX size record claims `size` bytes while the stream holds one block of data."""
    info = tarfile.TarInfo("big.log")
    info.size = size
    info.mode = 0o644
    info.mtime = 1_700_000_000
    return info.tobuf(tarfile.PAX_FORMAT, "utf-8", "surrogateescape") + b"x" * 512


def end():
    return b"\0" * 1024


def folder():
    parts = [
        member("app/", tarfile.DIRTYPE),
        member("app/sub/", tarfile.DIRTYPE),
        member("app/sub/deep.txt", data=b"deep"),
        member("app/link", tarfile.SYMTYPE, link="../etc/hosts"),
        member("app/f000", data=b"zero"),
        member("app/hard", tarfile.LNKTYPE, link="app/f000"),
        member("app/" + LONG_NAME, data=b"long"),
        member("app/" + PAX_NAME, data=b"pax", fmt=tarfile.PAX_FORMAT),
    ]
    for i in range(1, 496):
        parts.append(member(f"app/f{i:03}", data=f"file {i}".encode()))
    return b"".join(parts) + end()


def make(out):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    whole = folder()
    (out / "folder.tar").write_bytes(whole)
    (out / "file.tar").write_bytes(member("default", data=b"server {}\n") + end())
    (out / "dir_then_file.tar").write_bytes(member("d/", tarfile.DIRTYPE) + member("x", data=b"hello") + end())
    (out / "only_dir.tar").write_bytes(member("d/", tarfile.DIRTYPE) + end())
    # The long-named file's header ends at 5,632 bytes (after its long-name entry); its data follows.
    (out / "cut.tar").write_bytes(whole[:5732])
    (out / "huge.tar").write_bytes(member("app/", tarfile.DIRTYPE) + member("app/a", data=b"a")
                                   + member("app/huge", data=b"\0" * (17 << 20)) + member("app/z", data=b"z") + end())
    (out / "claims_e14.tar").write_bytes(claiming(10**14) + end())
    (out / "claims_2e62.tar").write_bytes(claiming(2**62) + end())


def read(file):
    entries = []
    with tarfile.open(file, "r:") as tar:
        for info in tar:
            data = tar.extractfile(info).read() if info.isreg() else b""
            entries.append({
                "name": info.name,
                "type": info.type.decode(),
                "mode": info.mode,
                "uid": info.uid,
                "gid": info.gid,
                "uname": info.uname,
                "gname": info.gname,
                "mtime": info.mtime,
                "size": info.size,
                "content": base64.b64encode(data).decode(),
            })
    print(json.dumps(entries))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("make", "read"):
        sys.exit(__doc__)
    (make if sys.argv[1] == "make" else read)(sys.argv[2])
