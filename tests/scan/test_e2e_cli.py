"""End-to-end scans: lindrel-cli against a module whose Modbus side is
libmodbus, over the three channels. Loopback and pseudo-terminals only."""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

CLI, MODULE = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

INPUTS = [1001 * i for i in range(31)] + [65535]
HOLDING = [1000, 2000, 3000, 4000, 5000, 6000, 7000, 65535]
DISCRETE = [1, 0, 1, 0, 0, 0, 0, 1]
COILS = [1, 0, 1, 1, 0, 0, 0, 1]


def strings(values):
    return [str(v) for v in values]


class Module:
    """The libmodbus module as a child process; its JSON lines on stdout."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([MODULE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.fd = self.proc.stdout.fileno()
        self.pending = b""
        self.events = []
        self.ready = self.next_event("ready")

    def _lines(self, timeout):
        """Complete lines that arrive within timeout (unbuffered: select must
        see every byte that was not yet split into lines)."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return
            self.pending += chunk
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            self.events.append(json.loads(line))

    def next_event(self, kind, timeout=10):
        seen = 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for event in self.events[seen:]:
                if event.get("event") == kind:
                    self.events.remove(event)
                    self.events.append(event)
                    return event
            seen = len(self.events)
            self._lines(deadline - time.monotonic())
        raise AssertionError("module gave no %s event" % kind)

    def drain(self):
        before = -1
        while before != len(self.events):
            before = len(self.events)
            self._lines(0.2)
        return [e for e in self.events if e.get("event") == "request"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdin.close()
        self.proc.stdout.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scan(*args, env=None, timeout=60):
    proc = subprocess.run([CLI, "--json", *args], capture_output=True, timeout=timeout, env=env)
    cycles = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.strip()]
    return proc.returncode, cycles, proc.stderr.decode("utf-8", "replace")


class Channels:
    """Starts the module on one channel and gives the options that reach it."""

    def tcp_client(self, *module_args):
        module = Module("--tcp-listen", "0", *module_args)
        return module, ["--interface", "TCP_CLIENT", "--ip", "127.0.0.1", "--tcp-port", str(module.ready["port"])], None

    def rtu(self, *module_args):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        ours, theirs = os.path.join(tmp, "ours"), os.path.join(tmp, "theirs")
        link = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + ours, "pty,raw,echo=0,link=" + theirs],
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (link.terminate(), link.wait()))
        deadline = time.monotonic() + 10
        while not (os.path.exists(ours) and os.path.exists(theirs)) and time.monotonic() < deadline:
            time.sleep(0.02)
        module = Module("--rtu", theirs, *module_args)
        env = dict(os.environ, LINDREL_COM5=ours)
        return module, ["--interface", "RS232/RS485", "--com", "COM5"], env


class EndToEnd(unittest.TestCase, Channels):
    def check_full_scan(self, module, options, env, cycles=3):
        status, reports, err = scan(*options, "--cycles", str(cycles), "--ao-set", "11,,33", "--do-set", ",,0",
                                    env=env)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(reports), cycles)
        last = reports[-1]
        self.assertEqual((last["tx"], last["ok"], last["comm_error"]), (6 * cycles, 6 * cycles, False))
        self.assertEqual(last["ai"], strings(INPUTS))
        self.assertEqual(last["di"], strings(DISCRETE))
        # Empty set fields were filled from what was read back, and written.
        self.assertEqual(last["ao_set"], strings([11, 2000, 33] + HOLDING[3:]))
        self.assertEqual(last["ao"], last["ao_set"])
        self.assertEqual(last["do_set"], strings([1, 0, 0, 1, 0, 0, 0, 1]))
        self.assertEqual(last["do"], last["do_set"])
        self.assertIn("用户点击'停止-退出'", err)
        writes = [e for e in module.drain() if e["fc"] == 16]
        self.assertEqual(writes[-1]["holding"], [11, 2000, 33] + HOLDING[3:])
        self.assertEqual([e for e in module.events if e.get("fc") == 15][-1]["coils"], [1, 0, 0, 1, 0, 0, 0, 1])
        self.assertIsNone(reports[0]["period_ms"])

    def test_tcp_client(self):
        module, options, env = self.tcp_client()
        self.addCleanup(module.close)
        self.check_full_scan(module, options, env)

    def test_rtu_over_a_pseudo_terminal(self):
        module, options, env = self.rtu()
        self.addCleanup(module.close)
        self.check_full_scan(module, options, env, cycles=2)

    def test_tcp_server(self):
        port = free_port()
        cli = subprocess.Popen([CLI, "--json", "--interface", "TCP_SERVER", "--tcp-port", str(port), "--cycles", "3",
                                "--ao-set", "11,,33", "--do-set", ",,0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        module = Module("--tcp-connect", "127.0.0.1:%d" % port)
        self.addCleanup(module.close)
        out, err = cli.communicate(timeout=60)
        self.assertEqual(cli.returncode, 0, err.decode())
        reports = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual(reports[-1]["ai"], strings(INPUTS))
        self.assertEqual(reports[-1]["ok"], 18)
        self.assertIn("已链接上客户端IP: 127.0.0.1", err.decode())
        self.assertEqual([e for e in module.drain() if e["fc"] == 16][-1]["holding"], [11, 2000, 33] + HOLDING[3:])

    def test_error_flag_follows_a_module_that_stops_and_resumes(self):
        module, options, env = self.tcp_client("--silent-after", "6", "--resume-after", "6")
        self.addCleanup(module.close)
        status, reports, err = scan(*options, "--cycles", "3", env=env)
        self.assertEqual(status, 0, err)
        self.assertEqual([r["comm_error"] for r in reports], [False, True, False])
        self.assertEqual([(r["tx"], r["ok"]) for r in reports], [(6, 6), (12, 6), (18, 12)])

    def test_exit_status_tells_a_bad_last_exchange(self):
        module, options, env = self.tcp_client("--silent-after", "6")
        self.addCleanup(module.close)
        status, reports, _ = scan(*options, "--cycles", "2", env=env)
        self.assertEqual(status, 1)
        self.assertTrue(reports[-1]["comm_error"])

    def test_refused_module_address_and_closed_port(self):
        module, options, env = self.tcp_client()
        self.addCleanup(module.close)
        for address, message in (("256", "模块地址错误! 必须<=255"), ("", "请输入模块地址!")):
            status, reports, err = scan(*options, "--address", address, "--cycles", "1", env=env)
            self.assertEqual((status, reports), (2, []))
            self.assertIn(message, err)
        status, _, err = scan("--interface", "TCP_CLIENT", "--ip", "127.0.0.1", "--tcp-port", str(free_port()),
                              "--cycles", "1")
        self.assertEqual(status, 2)
        self.assertIn("建立链接失败", err)

    def test_interrupt_acts_as_the_stop_button(self):
        module, options, env = self.tcp_client()
        self.addCleanup(module.close)
        cli = subprocess.Popen([CLI, "--json", *options, "--interval", "50"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        self.addCleanup(lambda: cli.poll() is None and (cli.kill(), cli.communicate()))
        ready = select.select([cli.stdout], [], [], 20)[0]
        self.assertTrue(ready, "no report within 20 s")
        first = cli.stdout.readline()  # the report is one line, written at once
        self.assertTrue(json.loads(first)["ok"] > 0)
        cli.send_signal(signal.SIGINT)
        out, err = cli.communicate(timeout=20)
        self.assertEqual(cli.returncode, 0, err.decode())
        self.assertIn("用户点击'停止-退出'", err.decode())

    def test_usage_errors(self):
        for args in (["--interface", "USB"], ["--baud", "115200"], ["--ip", "1.2.3"], ["--cycles", "0"],
                     ["--bogus"], ["--com"]):
            with self.subTest(args=args):
                self.assertEqual(subprocess.run([CLI, *args], capture_output=True, timeout=10).returncode, 64)


if __name__ == "__main__":
    unittest.main()
