"""Modbus RTU frames over TCP, against independent peers: a libmodbus RTU slave
on a pseudo-terminal behind socat, as a serial device server that the tester
dials and as a DTU that dials the tester; framings that do not match count no
good reply; the simulator's RTU-over-TCP side against pymodbus's RTU framer.
Loopback only, every port chosen by the system, every wait bounded."""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waits import wait_until  # noqa: E402

CLI, MODULE, SIM = sys.argv[1], sys.argv[2], sys.argv[3]
del sys.argv[1:4]

INPUTS = [1001 * i for i in range(31)] + [65535]
HOLDING = [1000, 2000, 3000, 4000, 5000, 6000, 7000, 65535]


def strings(values):
    return [str(v) for v in values]


class Lines:
    """Lines of a child's pipe as they come, each wait bounded."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.pending = b""
        self.lines = []

    def read(self, timeout):
        """Whatever arrives within timeout; False once the pipe has closed."""
        if not select.select([self.fd], [], [], timeout)[0]:
            return True
        chunk = os.read(self.fd, 65536)
        if not chunk:
            return False
        self.pending += chunk
        *done, self.pending = self.pending.split(b"\n")
        self.lines += [line.decode("utf-8", "replace") for line in done]
        return True

    def wait_for(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines:
                found = re.search(pattern, line)
                if found:
                    return found
            left = deadline - time.monotonic()
            if left <= 0 or not self.read(left):
                raise AssertionError("no line matching %r within %ss; saw %r" % (pattern, timeout, self.lines))


class Peers(unittest.TestCase):
    """Children that end with the test, whatever happens to it."""

    def child(self, args, **kwargs):
        proc = subprocess.Popen(args, **kwargs)

        def stop():
            if proc.poll() is None:
                proc.terminate()
            proc.wait(timeout=10)
            for pipe in (proc.stdin, proc.stdout, proc.stderr):
                if pipe:
                    pipe.close()

        self.addCleanup(stop)
        return proc

    def folder(self):
        path = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, path)
        return path

    def rtu_slave(self, device):
        """The libmodbus RTU slave on the serial side of socat's pty; waits
        until it has the line open."""
        module = self.child([MODULE, "--rtu", device], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        Lines(module.stdout).wait_for('"ready"')
        return module

    def serial_server(self):
        """socat as a transparent serial device server: a pty for the slave,
        a listening port of the system's choice for the tester. Its port."""
        tty = os.path.join(self.folder(), "tty")
        socat = self.child(["socat", "-d", "-d", "PTY,raw,echo=0,link=" + tty, "TCP-LISTEN:0,bind=127.0.0.1"],
                           stderr=subprocess.PIPE)
        port = int(Lines(socat.stderr).wait_for(r"listening on .*127\.0\.0\.1:(\d+)").group(1))
        self.rtu_slave(tty)
        return port

    def scan(self, *args, cycles=3):
        proc = subprocess.run([CLI, "--json", *args, "--cycles", str(cycles)], capture_output=True, timeout=120)
        reports = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.strip()]
        return proc.returncode, reports, proc.stderr.decode("utf-8", "replace")

    def check_in_step(self, status, reports, err, module_writes=None):
        self.assertEqual(status, 0, err)
        last = reports[-1]
        self.assertEqual((last["tx"], last["ok"], last["comm_error"]), (18, 18, False), err)
        self.assertEqual(last["ai"], strings(INPUTS))
        self.assertEqual(last["ao_set"], strings([11, 2000, 33] + HOLDING[3:]))
        self.assertEqual(last["ao"], last["ao_set"])
        self.assertEqual(last["do"], strings([1, 0, 0, 1, 0, 0, 0, 1]))
        self.assertEqual({e["framing"] for r in reports for e in r["exchanges"]}, {"rtu"})


class BehindSerialServers(Peers):
    def test_the_tester_dials_a_serial_server(self):
        port = self.serial_server()
        status, reports, err = self.scan("--interface", "TCP_CLIENT", "--ip", "127.0.0.1", "--tcp-port", str(port),
                                         "--tcp-framing", "rtu", "--ao-set", "11,,33", "--do-set", ",,0")
        self.check_in_step(status, reports, err)

    def test_a_dtu_dials_the_tester(self):
        cli = self.child([CLI, "--json", "--interface", "TCP_SERVER", "--tcp-port", "0", "--tcp-framing", "rtu",
                          "--cycles", "3", "--ao-set", "11,,33", "--do-set", ",,0", "--trace"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = Lines(cli.stderr)
        port = int(err.wait_for(r"lindrel-cli: listening on port (\d+)").group(1))
        # The DTU dials once its serial side is taken, so that no request
        # reaches a line nobody listens on.
        tty = os.path.join(self.folder(), "tty")
        self.child(["socat", "PTY,raw,echo=0,wait-slave,link=" + tty, "TCP:127.0.0.1:%d" % port],
                   stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(tty), "socat's pty at " + tty, 20)
        module = self.rtu_slave(tty)
        out, rest = cli.communicate(timeout=120)
        lines = err.lines + (err.pending + rest).decode("utf-8", "replace").splitlines()
        reports = [json.loads(line) for line in out.decode().splitlines() if line.strip()]
        self.check_in_step(cli.returncode, reports, "\n".join(lines))
        self.assertTrue(any("已链接上客户端IP: 127.0.0.1" in line for line in lines), lines)
        # The trace names the framing and shows the RTU frames, CRC and all.
        self.assertIn("帧格式 Modbus RTU", lines)
        self.assertTrue(any(line.endswith("发送  01 04 00 00 00 20 F1 D2") for line in lines), lines)
        # The writes reached the module.
        module_out = Lines(module.stdout)
        holding = None
        deadline = time.monotonic() + 20
        while holding != [11, 2000, 33] + HOLDING[3:] and time.monotonic() < deadline:
            module_out.read(0.2)
            writes = [json.loads(line) for line in module_out.lines if '"fc":16' in line]
            holding = writes[-1]["holding"] if writes else None
        self.assertEqual(holding, [11, 2000, 33] + HOLDING[3:])


class MismatchedFramings(Peers):
    def test_mismatched_framings_count_no_good_reply(self):
        modbus_tcp = self.child([MODULE, "--tcp-listen", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        tcp_port = json.loads(Lines(modbus_tcp.stdout).wait_for('"ready"').string)["port"]
        cases = [
            ("Modbus TCP framing against an RTU serial server", self.serial_server(), "mbap"),
            ("RTU framing against a Modbus TCP server", tcp_port, "rtu"),
        ]
        for name, port, framing in cases:
            with self.subTest(name):
                status, reports, err = self.scan("--interface", "TCP_CLIENT", "--ip", "127.0.0.1", "--tcp-port",
                                                 str(port), "--tcp-framing", framing, cycles=2)
                self.assertEqual(status, 1, err)
                self.assertEqual([r["ok"] for r in reports], [0, 0])
                self.assertEqual([r["tx"] for r in reports], [6, 12])
                self.assertEqual(reports[-1]["ai"], [""] * 32)


class SimulatorForAnRtuOverTcpMaster(Peers):
    def test_pymodbus_rtu_framer_reads_and_writes_the_simulator(self):
        from pymodbus.client import ModbusTcpClient
        from pymodbus.transaction import ModbusRtuFramer

        sim = self.child([SIM, "--tcp-listen", "0", "--tcp-framing", "rtu", "--quiet"], stdout=subprocess.PIPE)
        port = int(Lines(sim.stdout).wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1))
        client = ModbusTcpClient("127.0.0.1", port=port, framer=ModbusRtuFramer, timeout=10, retries=0)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        inputs = client.read_input_registers(0, 32, slave=1)
        self.assertFalse(inputs.isError(), inputs)
        self.assertEqual(inputs.registers, [100 + i for i in range(32)])
        self.assertFalse(client.write_registers(0, [7, 8, 9], slave=1).isError())
        self.assertEqual(client.read_holding_registers(0, 3, slave=1).registers, [7, 8, 9])
        self.assertFalse(client.write_coils(0, [True, False, True], slave=1).isError())
        self.assertEqual(client.read_coils(0, 3, slave=1).bits[:3], [True, False, True])
        self.assertEqual(client.read_discrete_inputs(0, 8, slave=1).bits, [True, False, True, False, False, True,
                                                                            False, True])
        # An address outside the map is an exception, framed as RTU as well.
        self.assertTrue(client.read_input_registers(40, 1, slave=1).isError())

    def test_the_simulator_dials_the_tester_with_rtu_frames(self):
        cli = self.child([CLI, "--json", "--interface", "TCP_SERVER", "--tcp-port", "0", "--tcp-framing", "rtu",
                          "--cycles", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = Lines(cli.stderr)
        port = int(err.wait_for(r"lindrel-cli: listening on port (\d+)").group(1))
        self.child([SIM, "--tcp-connect", "127.0.0.1:%d" % port, "--tcp-framing", "rtu", "--quiet"],
                   stdout=subprocess.DEVNULL)
        out, _ = cli.communicate(timeout=120)
        reports = [json.loads(line) for line in out.decode().splitlines() if line.strip()]
        self.assertEqual(cli.returncode, 0)
        self.assertEqual((reports[-1]["tx"], reports[-1]["ok"]), (12, 12))
        self.assertEqual(reports[-1]["ai"], strings(100 + i for i in range(32)))


class RefusedFramings(unittest.TestCase):
    def test_framings_other_than_mbap_and_rtu_are_refused(self):
        cases = [
            ([CLI, "--tcp-framing", "RTU"], "--tcp-framing takes mbap or rtu, not RTU"),
            ([CLI, "--tcp-framing", "ascii"], "--tcp-framing takes mbap or rtu, not ascii"),
            # A serial line would scan without the framing asked for.
            ([CLI, "--interface", "RS232/RS485", "--tcp-framing", "rtu"],
             "--tcp-framing needs --interface TCP_CLIENT or TCP_SERVER"),
            ([SIM, "--tcp-listen", "0", "--tcp-framing", "tcp"], "bad value for --tcp-framing: tcp"),
            ([SIM, "--pty", "/tmp/never-made", "--tcp-framing", "rtu"], "--tcp-framing needs --tcp-listen or"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                p = subprocess.run(args, capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
                self.assertEqual((p.returncode, p.stdout), (64, b""))
                self.assertIn(why, p.stderr.decode())


if __name__ == "__main__":
    unittest.main()
