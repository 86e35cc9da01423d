#!/usr/bin/env python3
"""Compiles and runs a test script written from a recording.

  check.py FOLDER PORT [NODE]

FOLDER holds recording.spec.ts. NODE is the Node.js that runs the tools (the build's choice), else the one
on PATH. The page in site/ is served on 127.0.0.1:PORT by Python's http.server;
the script is type-checked with `tsc --noEmit` and run with `playwright test` in Debian's chromium, with
QUORVIA_INPUT_1=s3cret in its environment. Prints one JSON object: both exit codes, the tail of their
output, and the paths the page asked the server for.
"""
import functools
import http.server
import json
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = """import { defineConfig } from "@playwright/test";
export default defineConfig({
  testDir: ".",
  testMatch: "recording.spec.ts",
  timeout: 60000,
  workers: 1,
  reporter: "line",
  use: { headless: true, launchOptions: { executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] } },
});
"""
TSCONFIG = {
    "compilerOptions": {
        "strict": True,
        "noEmit": True,
        "target": "ES2022",
        "module": "commonjs",
        "moduleResolution": "node",
        "types": ["node"],
        "skipLibCheck": True,
    },
    "files": ["recording.spec.ts"],
}


def main(folder, port, node=None):
    seen = []

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, format, *args):
            seen.append(self.path)

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", port), functools.partial(Handler, directory=os.path.join(HERE, "site")))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    link = os.path.join(folder, "node_modules")
    if not os.path.exists(link):
        os.symlink(os.path.join(HERE, "node_modules"), link)
    with open(os.path.join(folder, "playwright.config.ts"), "w") as out:
        out.write(CONFIG)
    with open(os.path.join(folder, "tsconfig.json"), "w") as out:
        json.dump(TSCONFIG, out)
    env = dict(os.environ, QUORVIA_INPUT_1="s3cret", PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1", CI="1")
    if node and os.path.dirname(node):
        # The tools start with "#!/usr/bin/env node".
        env["PATH"] = os.path.dirname(node) + os.pathsep + env.get("PATH", "")
    bin_dir = os.path.join(HERE, "node_modules", ".bin")
    tsc = subprocess.run([os.path.join(bin_dir, "tsc"), "-p", folder], cwd=folder, env=env,
                         capture_output=True, text=True, timeout=120)
    run = subprocess.run([os.path.join(bin_dir, "playwright"), "test", "--config", "playwright.config.ts"],
                         cwd=folder, env=env, capture_output=True, text=True, timeout=180)
    server.shutdown()
    print(json.dumps({
        "tsc": tsc.returncode,
        "tsc_output": (tsc.stdout + tsc.stderr)[-3000:],
        "playwright": run.returncode,
        "playwright_output": (run.stdout + run.stderr)[-3000:],
        "seen": seen,
    }))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else None)
