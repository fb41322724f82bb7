#!/usr/bin/python3
"""Lindrel starts, paints its main window and ends when Escape is pressed.

The program is copied into a folder of its own, once without and once with
the marker file beside it, and runs on a virtual X server; grab_window saves a
picture of its window and then presses Escape in it, which must end the
program.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

LINDREL = sys.argv.pop(1) if len(sys.argv) > 1 else None
GRAB_WINDOW = sys.argv.pop(1) if len(sys.argv) > 1 else None
INSIDE = """
"$1" &
pid=$!
"$2" "$3" "$4" 600
grabbed=$?
wait "$pid"
status=$?
echo "program status: $status"
[ "$grabbed" -eq 0 ] && [ "$status" -eq 0 ]
"""
CAPTION = "可编程智能控制器" + " " * 22 + "模块测试软件"


class LindrelStart(unittest.TestCase):
    def run_in_folder(self, with_marker):
        with tempfile.TemporaryDirectory() as folder:
            program = os.path.join(folder, "Lindrel")
            shutil.copy(LINDREL, program)
            if with_marker:
                open(os.path.join(folder, "zavel"), "w").close()
            picture = os.path.join(folder, "window.png")
            env = dict(os.environ, QT_QPA_PLATFORM="xcb")
            command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "bash", "-c", INSIDE, "inside",
                       program, GRAB_WINDOW, CAPTION[:8], picture]
            # A file, not a pipe: the X server that xvfb-run starts would hold
            # a pipe open.
            log = os.path.join(folder, "out.txt")
            with open(log, "wb") as sink:
                done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=sink,
                                      stderr=subprocess.STDOUT, timeout=90)
            with open(log, "rb") as f:
                out = f.read().decode("utf-8", "replace")
            self.assertEqual(done.returncode, 0, out)
            self.assertIn("saved " + picture, out)
            self.assertIn("title: " + CAPTION + "\n", out)
            self.assertIn("program status: 0", out)
            with open(picture, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_without_marker(self):
        self.run_in_folder(False)

    def test_with_marker(self):
        self.run_in_folder(True)


if __name__ == "__main__":
    unittest.main()
