"""--version of the three command-line programs: one line, the same shape in
each, carrying the project's version, and nothing else happens (no scan, no
channel opened, no usage error)."""
import os
import subprocess
import sys
import unittest

VERSION = sys.argv.pop(1) if len(sys.argv) > 1 else "0.0.0"
PROGRAMS = []
while len(sys.argv) > 1 and os.path.isabs(sys.argv[1]):
    PROGRAMS.append(sys.argv.pop(1))


class Versions(unittest.TestCase):
    def test_version_line(self):
        self.assertEqual(len(PROGRAMS), 3)
        for program in PROGRAMS:
            name = os.path.basename(program)
            # Later options must not matter: --version answers before anything
            # is opened or scanned.
            for args in (["--version"], ["--version", "--cycles", "1"]):
                with self.subTest(program=name, args=args):
                    p = subprocess.run([program, *args], capture_output=True, timeout=30)
                    self.assertEqual((p.returncode, p.stdout.decode(), p.stderr.decode()),
                                     (0, f"{name} {VERSION}\n", ""))

    def test_help_names_it(self):
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                p = subprocess.run([program, "--help"], capture_output=True, timeout=30)
                self.assertEqual(p.returncode, 0)
                self.assertIn("--version", p.stdout.decode())


if __name__ == "__main__":
    unittest.main()
