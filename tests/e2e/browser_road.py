#!/usr/bin/python3
"""The browser's whole road: set up through the routes, started by the browser through the written launcher,
paired to the desktop, answering side-panel calls, then removed.

Usage: browser_road.py QUORVIA_DEV EXTENSION_SOURCE
Runs `quorvia-dev serve` on temporary folders, installs the probe for chrome through the route, starts the
launcher that the manifest names with fake_ext.py (as the browser would), and checks each step.
"""
import glob
import http.cookiejar
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from fake_ext import FakeExtension  # noqa: E402


def free_port():
    # Below Linux's ephemeral range (32768-60999), where outgoing connections of other tests take their ports.
    for port in random.sample(range(20000, 32768), 1000):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port")


def main():
    dev, source = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="quorvia-road-")
    env = dict(os.environ)
    for key, sub in [("HOME", "home"), ("QUORVIA_DATA_DIR", "data"), ("QUORVIA_BROWSER_PROBE_HOME", "probe"),
                     ("QUORVIA_EXTENSIONS_DIR", "extensions")]:
        os.makedirs(os.path.join(root, sub))
        env[key] = os.path.join(root, sub)
    env["QUORVIA_EXTENSION_SOURCE"] = source
    os.makedirs(os.path.join(root, "bin"))
    chrome = os.path.join(root, "bin", "google-chrome")
    with open(chrome, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(chrome, 0o755)
    env["PATH"] = os.path.join(root, "bin") + ":" + env["PATH"]

    port = free_port()
    log = open(os.path.join(root, "serve.log"), "w")
    server = subprocess.Popen([dev, "serve", "--port", str(port), "--background"], env=env, stdout=subprocess.PIPE,
                              stderr=log, text=True)
    # The server answers only the address it prints, whose key a client keeping its cookies holds from then on.
    line = server.stdout.readline()
    if not line.startswith("Open "):
        server.terminate()
        server.wait(10)
        sys.exit(f"quorvia-dev serve printed {line!r}")
    client = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    client.open(line.split()[1], timeout=10).close()

    def request(method, path, body=None):
        deadline = time.monotonic() + 20
        while True:
            data = None if body is None else json.dumps(body).encode()
            r = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, data=data,
                                       headers={"Content-Type": "application/json"})
            try:
                with client.open(r, timeout=10) as answer:
                    return answer.status, answer.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, e.read().decode()
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    failures = []

    def check(what, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + what + ("" if ok else f": {detail}"))
        if not ok:
            failures.append(what)

    ext = None
    try:
        status, body = request("POST", "/api/v1/config/browser-probe/install", {"browser": "chrome"})
        installed = json.loads(body)
        check("install answers 200 with the ten keys", status == 200 and list(installed) == [
            "browser", "browser_installed", "installed", "present", "paired", "machine", "connected", "state",
            "extension_dir", "extension_dirs_left"], body)
        check("installed, present and paired", installed.get("installed") and installed.get("present")
              and installed.get("paired"), body)
        manifests = glob.glob(os.path.join(root, "home/.config/google-chrome/NativeMessagingHosts/*.json"))
        check("the manifest is in chrome's folder", len(manifests) == 1, manifests)

        ext = FakeExtension(manifests[0], script={"browser_tabs": {"result": {"tabs": []}}}, env=env)
        # A limit against a hang only: the link may take long to come on a busy machine.
        deadline = time.monotonic() + 60
        state = {}
        while time.monotonic() < deadline:
            state = json.loads(request("GET", "/api/v1/config/browser-probe?browser=chrome")[1])
            if state.get("connected"):
                break
            time.sleep(0.1)
        check("the link connects", state.get("connected") is True and state.get("state") == "connected", state)
        with open(os.path.join(source, "manifest.json")) as f:
            version = json.load(f)["version"]
        settings = ext.wait_message(lambda m: m.get("type") == "settings")
        check("the extension got its settings", settings is not None
              and settings.get("extension_version") == version, settings)

        ext.call("12", "list_topics", {})
        check("list_topics through the road", ext.wait_call_result("12") ==
              {"type": "call_result", "id": "12", "ok": True, "result": {"topics": []}})
        ext.call("13", "get_person", {})
        check("get_person signed out", ext.wait_call_result("13") == {
            "type": "call_result", "id": "13", "ok": True,
            "result": {"signed_in": False, "name": None, "avatar": None, "theme": "dark"}})
        ext.call("14", "create_topic", {"name": ""})
        result = ext.wait_call_result("14")
        check("create_topic with no name", result.get("ok") is False and result.get("error") == "A topic needs a name.",
              result)

        machine = installed["machine"]
        status, body = request("DELETE", "/api/v1/config/remote-machines/" + machine)
        check("removing the machine answers 204", status == 204 and body == "", (status, body))
        check("the host exits", ext.wait_exit() == 0)
        status, body = request("GET", "/api/v1/config/remote-machines")
        check("no machine is left", status == 200 and json.loads(body)["rows"] == [], body)
        status, body = request("DELETE", "/api/v1/config/browser-probe?browser=chrome")
        gone = json.loads(body)
        check("uninstall", status == 200 and not gone["installed"] and not gone["paired"], body)
    finally:
        server.terminate()
        server.wait(10)
        log.close()
    if failures:
        with open(os.path.join(root, "serve.log")) as f:
            print(f.read()[-4000:])
        sys.exit(1)


if __name__ == "__main__":
    main()
