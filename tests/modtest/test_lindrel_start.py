#!/usr/bin/python3
"""Lindrel starts, paints its main window and ends when Escape is pressed.

The program is copied into a folder of its own, once without and once with
the marker file beside it; MB_GRAB makes it save a picture of its window and
then press Escape, which must end the program.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

LINDREL = sys.argv.pop(1) if len(sys.argv) > 1 else None
CAPTION = "可编程智能控制器" + " " * 22 + "模块测试软件"


class LindrelStart(unittest.TestCase):
    def run_in_folder(self, with_marker):
        with tempfile.TemporaryDirectory() as folder:
            program = os.path.join(folder, "Lindrel")
            shutil.copy(LINDREL, program)
            if with_marker:
                open(os.path.join(folder, "zavel"), "w").close()
            picture = os.path.join(folder, "window.png")
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen", MB_GRAB=picture)
            done = subprocess.run([program], env=env, capture_output=True, timeout=60)
            out = done.stdout.decode("utf-8", "replace")
            self.assertEqual(done.returncode, 0, out + done.stderr.decode("utf-8", "replace"))
            self.assertIn("MB_GRAB: saved", out)
            self.assertIn("title: " + CAPTION + "\n", out)
            with open(picture, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_without_marker(self):
        self.run_in_folder(False)

    def test_with_marker(self):
        self.run_in_folder(True)


if __name__ == "__main__":
    unittest.main()
