"""ferrow-cli end to end: output lines, messages, exit codes, hostile input."""
import subprocess
import sys
import unittest

CLI = sys.argv.pop(1) if len(sys.argv) > 1 else "ferrow-cli"


def run(*args):
    p = subprocess.run([CLI, *args], capture_output=True, timeout=30)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class FerrowCli(unittest.TestCase):
    def test_results(self):
        cases = [
            (["6", "01.02.00.C4.00.16"], "01.02.00.C4.00.16\n    39B8\n"),
            (["01.02.00.C4.00.16"], "01.02.00.C4.00.16\n    39B8\n"),
            (["8", "01.02.00.C4.00.16.B8.39"], "01.02.00.C4.00.16.B8.39\n       0\n"),
            (["1", "FF"], "FF\n      FF\n"),
            (["1", "01"], "01\n    807E\n"),
            (["06", "01.02.00.C4.00.16.B"], "01.02.00.C4.00.16.B\n    39B8\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (0, out, ""))

    def test_wire(self):
        self.assertEqual(run("--wire", "6", "01.02.00.c4.00.16"),
                         (0, "01.02.00.c4.00.16\n    39B8\n01.02.00.C4.00.16.B8.39\n", ""))

    def test_errors(self):
        mismatch, bad, count = "请检查输入条件先!\n", "输入Hex值应该在0x0-0xF之间!\n", "请输入一个1-50间的整数!\n"
        # A one-character count is refused with the dialog's other wording.
        count1 = "请输入一个1到50间的整数!\n"
        cases = [
            (["2", "0102"], 1, mismatch),
            (["6", "01.02.00.C4.00.16.B8"], 1, mismatch),
            (["0"], 1, mismatch),
            (["2", "01 02"], 1, bad),
            (["1", "中"], 1, bad),
            (["6", "01.02.00.C4.00.16.G"], 1, bad),
            (["0", "01"], 2, count1),
            (["51", "01"], 2, count),
            (["", "01"], 2, count),
            (["100", "01"], 2, count),
            (["-1", "01"], 2, count),
            (["a", "01"], 2, count1),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args), (status, "", err))

    def test_hostile_arguments_end_in_a_defined_outcome(self):
        huge = "01." * 40000  # one argument may hold at most 128 KiB
        for args in ([huge], ["50", huge], [b"\xff\xfe\x01\x02".decode("latin-1")], ["1", "\x01\x7f"]):
            with self.subTest(length=len(args[-1])):
                status, _, _ = run(*args)
                self.assertIn(status, (0, 1, 2))
        status, out, _ = run("1", "\x01\x7f")
        self.assertEqual(status, 1)

    def test_usage(self):
        self.assertEqual(run()[0], 64)
        self.assertEqual(run("1", "2", "3")[0], 64)
        status, out, _ = run("--help")
        self.assertEqual(status, 0)
        self.assertIn("--wire", out)


if __name__ == "__main__":
    unittest.main()
