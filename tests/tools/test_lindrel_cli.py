"""lindrel-cli's options and Ctrl-C: values a field would change are refused
before anything is scanned, values it keeps are scanned, and an interrupted
scan prints its last counters. Loopback only, ports chosen by the system, the
libmodbus test module as the peer; every wait has a time-out."""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
import unittest

CLI, MODULE = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


class Lines:
    """Lines of a child's pipe as they come, each wait bounded."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.pending = b""
        self.lines = []

    def wait_for(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines:
                if text in line:
                    return line
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError("no line with %r within %ss; saw %r" % (text, timeout, self.lines))
            chunk = os.read(self.fd, 65536)
            if not chunk:
                raise AssertionError("pipe closed before a line with %r; saw %r" % (text, self.lines))
            self.pending += chunk
            *done, self.pending = self.pending.split(b"\n")
            self.lines += [line.decode("utf-8", "replace") for line in done]


class Module:
    """The libmodbus test module serving Modbus TCP on a port of its choice."""

    def __init__(self):
        self.proc = subprocess.Popen([MODULE, "--tcp-listen", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = json.loads(Lines(self.proc.stdout).wait_for('"ready"'))["port"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdin.close()
        self.proc.stdout.close()


def tcp_client(port):
    return ["--interface", "TCP_CLIENT", "--ip", "127.0.0.1", "--tcp-port", str(port)]


class RefusedValues(unittest.TestCase):
    def test_values_the_field_would_change_are_refused_before_any_scan(self):
        # A listener that the scan would reach: nothing may connect to it.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            options = tcp_client(listener.getsockname()[1])
            cases = [
                (["--address", "1234"], '--address "1234"', '"123"'),
                (["--address", "0x10"], '--address "0x10"', '"010"'),
                (["--address", "-1"], '--address "-1"', '"1"'),
                (["--address", " 7"], '--address " 7"', '"7"'),
                (["--interval", "1.5"], '--interval "1.5"', '"15"'),
                (["--interval", "-5"], '--interval "-5"', '"5"'),
                (["--interval", "10ms"], '--interval "10ms"', '"10"'),
                (["--interval", "1e3"], '--interval "1e3"', '"13"'),
            ]
            for args, named, held in cases:
                with self.subTest(args=args):
                    p = subprocess.run([CLI, "--json", *options, *args, "--cycles", "1"], capture_output=True,
                                       timeout=20)
                    err = p.stderr.decode("utf-8", "replace")
                    self.assertEqual((p.returncode, p.stdout), (64, b""), err)
                    self.assertIn(named + " is refused: the field would hold " + held, err)
                    self.assertEqual(select.select([listener], [], [], 0)[0], [], "the scan began")

    def test_a_set_list_longer_than_the_fields_is_refused(self):
        p = subprocess.run([CLI, "--do-set", "1,0,1,0,1,0,1,0,1"], capture_output=True, timeout=20)
        self.assertEqual(p.returncode, 64)
        self.assertIn("--do-set takes at most 8 values", p.stderr.decode())

    def test_response_time_outs_that_would_not_apply_are_refused(self):
        cases = [
            (["--response-timeout-ms", "300"], "--response-timeout-ms needs --frame-end"),
            (["--frame-end", "--response-timeout-ms", "0"], "--response-timeout-ms needs a number of 1 to 60000"),
            (["--frame-end", "--response-timeout-ms", "60001"], "--response-timeout-ms needs a number of 1 to 60000"),
            (["--frame-end", "--response-timeout-ms", "2s"], "--response-timeout-ms needs a number of 1 to 60000"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                p = subprocess.run([CLI, *args, "--cycles", "1"], capture_output=True, timeout=20)
                self.assertEqual((p.returncode, p.stdout), (64, b""))
                self.assertIn(why, p.stderr.decode())


class KeptValues(unittest.TestCase):
    def setUp(self):
        self.module = Module()
        self.addCleanup(self.module.close)

    def test_values_the_field_keeps_are_scanned(self):
        cases = [
            ["--address", "1"],
            ["--address", "001"],
            ["--interval", "0"],
            ["--interval", "20"],
            # Saturates as the field's int does; the stop after one cycle
            # comes while the worker waits, so the run still ends at once.
            ["--interval", "4294967306"],
            ["--ao-set", "1,-1,abc,123456", "--do-set", ",,2"],
        ]
        for args in cases:
            with self.subTest(args=args):
                p = subprocess.run([CLI, "--json", *tcp_client(self.module.port), *args, "--cycles", "1"],
                                   capture_output=True, timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr.decode("utf-8", "replace"))
                report = json.loads(p.stdout.decode().splitlines()[-1])
                self.assertEqual((report["tx"], report["ok"]), (6, 6))


class Interrupts(unittest.TestCase):
    def start(self, *args):
        proc = subprocess.Popen([CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(timeout=10),
                                 proc.stdout.close(), proc.stderr.close()))
        return proc

    def test_ctrl_c_prints_the_last_counters(self):
        module = Module()
        self.addCleanup(module.close)
        for json_mode in (True, False):
            with self.subTest(json=json_mode):
                proc = self.start(*(["--json"] if json_mode else []), *tcp_client(module.port), "--interval", "50")
                out = Lines(proc.stdout)
                out.wait_for('"cycle":2' if json_mode else "cycle 2 ")
                proc.send_signal(signal.SIGINT)
                rest, err = proc.communicate(timeout=20)
                err = err.decode("utf-8", "replace")
                self.assertEqual(proc.returncode, 0, err)
                self.assertIn("stopping after the exchange under way (Ctrl-C again ends at once)", err)
                self.assertIn("用户点击'停止-退出'", err)
                lines = out.lines + [line for line in (out.pending + rest).decode().splitlines() if line.strip()]
                if json_mode:
                    reports = [json.loads(line) for line in lines]
                    last, cycles = reports[-1], reports[:-1]
                    self.assertTrue(last["interrupted"])
                    self.assertEqual(last["cycles"], len(cycles))
                    self.assertEqual(last["cycles"], cycles[-1]["cycle"])
                    self.assertTrue(0 <= last["partial_exchanges"] <= 6)
                    self.assertEqual(last["tx"], 6 * last["cycles"] + last["partial_exchanges"])
                    self.assertEqual((last["ok"], last["comm_error"]), (last["tx"], False))
                    self.assertEqual(len(last["ai"]), 32)
                    self.assertNotIn("interrupted", cycles[-1])
                else:
                    last = lines[-1]
                    self.assertRegex(last, r"^interrupted after (\d+) cycles and [0-6] exchanges  sent \d+  "
                                           r"good \d+  ok$")

    def test_a_second_ctrl_c_ends_at_once(self):
        # A server that nobody dials waits 10 s for the module; the first
        # Ctrl-C waits with it, the second does not.
        proc = self.start("--interface", "TCP_SERVER", "--tcp-port", "0")
        err = Lines(proc.stderr)
        err.wait_for("TCP服务器正在等待链接")
        proc.send_signal(signal.SIGINT)
        err.wait_for("Ctrl-C again ends at once")
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=5), 130)

    def test_help_tells_of_the_second_ctrl_c(self):
        p = subprocess.run([CLI, "--help"], capture_output=True, timeout=20)
        self.assertEqual(p.returncode, 0)
        self.assertIn("A second Ctrl-C\n                      ends the program at once", p.stdout.decode())


if __name__ == "__main__":
    unittest.main()
