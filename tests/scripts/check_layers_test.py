#!/usr/bin/env python3
"""scripts/check-layers on small trees of its own: an upward include, and a registration hook that the
README names or does not."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

HOOK_HEADER = """#pragma once
#include <functional>
namespace quorvia::usage {
using Tracker = std::function<void(int)>;
class Usage {
 public:
  void set_tracker(Tracker tracker);
  void set_level(int level);
};
void set_sink(std::function<void()> sink);
}  // namespace quorvia::usage
"""
FILLER = """#include "backend/core/usage.hpp"
void open(quorvia::usage::Usage& usage) {
  usage.set_tracker([](int) {});
  usage.set_level(2);
  quorvia::usage::set_sink([] {});
}
"""
ROWS = """## Registration hooks
| header | setters | filled by | why |
|---|---|---|---|
| `core/usage.hpp` | `set_tracker` | app | events reach the sender |
"""


class CheckLayers(unittest.TestCase):
    def tree(self, files):
        root = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, root)
        (root / "scripts").mkdir()
        shutil.copy(SCRIPT, root / "scripts" / "check-layers")
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        return subprocess.run([sys.executable, str(root / "scripts" / "check-layers")], capture_output=True,
                              text=True, check=False)

    def test_an_include_up_the_ranking_fails(self):
        ran = self.tree({"backend/core/a.hpp": '#include "backend/app/state.hpp"\n', "backend/README.md": ""})
        self.assertEqual(ran.returncode, 1)
        self.assertIn("backend/core/a.hpp -> backend/app/state.hpp: core reaches up to app", ran.stdout)

    def test_hooks_are_listed_and_each_must_be_named(self):
        files = {"backend/core/usage.hpp": HOOK_HEADER, "backend/app/app.cpp": FILLER, "backend/README.md": ROWS}
        ran = self.tree(files)
        self.assertEqual(ran.returncode, 1)
        self.assertIn("hook backend/core/usage.hpp set_tracker <- backend/app/app.cpp", ran.stdout)
        self.assertIn("hook backend/core/usage.hpp set_sink <- backend/app/app.cpp", ran.stdout)
        self.assertIn("backend/core/usage.hpp set_sink: a registration hook that backend/README.md does not name",
                      ran.stdout)
        self.assertNotIn("set_level", ran.stdout)  # takes no callback
        self.assertNotIn("set_tracker: a registration hook", ran.stdout)

        files["backend/README.md"] = ROWS + "| `core/usage.hpp` | `set_sink` | app | a sink above usage |\n"
        self.assertEqual(self.tree(files).returncode, 0)

    def test_a_setter_filled_only_from_its_own_folder_is_no_hook(self):
        files = {"backend/core/usage.hpp": HOOK_HEADER, "backend/core/telemetry.cpp": FILLER, "backend/README.md": ""}
        ran = self.tree(files)
        self.assertEqual(ran.returncode, 0, ran.stdout)
        self.assertEqual(ran.stdout, "")


if __name__ == "__main__":
    unittest.main()
