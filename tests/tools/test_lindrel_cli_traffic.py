"""lindrel-cli's view of the traffic: --trace lines, the exchanges and counts
in --json, --csv rows, the summary, and a CSV file that cannot be written.
Loopback only; the simulator listens on a port of its choice and injects the
faults; every wait has a time-out."""
import csv
import io
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

CLI, SIM = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


class Simulator:
    def __init__(self, *faults):
        self.proc = subprocess.Popen([SIM, "--tcp-listen", "0", "--quiet", *faults], stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        self.port = int(line.rsplit(":", 1)[1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def scan(port, *options, timeout=60):
    args = [CLI, "--interface", "TCP_CLIENT", "--ip", "127.0.0.1", "--tcp-port", str(port), *options]
    return subprocess.run(args, capture_output=True, timeout=timeout)


class Traffic(unittest.TestCase):
    def test_trace_json_csv_and_summary_tell_the_same_exchanges(self):
        with Simulator("--exception-every", "4,2", "--wrong-address-every", "7") as sim, \
                tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "traffic.csv")
            result = scan(sim.port, "--cycles", "3", "--trace", "--json", "--csv", path)
            err = result.stderr.decode()
            objects = [json.loads(line) for line in result.stdout.decode().splitlines()]
            self.assertEqual(len(objects), 3)
            exchanges = [e for o in objects for e in o["exchanges"]]
            self.assertEqual([e["row"] for e in exchanges], list(range(6)) * 3)

            trace = [line for line in err.splitlines() if " ms  " in line and ("发送" in line or "接收" in line)]
            replies = [line for line in trace if "  接收  " in line]
            self.assertEqual(len(trace), 36)
            # Each reply line carries the verdict its JSON entry names.
            texts = {"good": "  正常  ", "wrong_address": "  地址或单元号不符  ",
                     "too_short": "  应答过短 (异常应答 02 非法数据地址)  "}
            for line, entry in zip(replies, exchanges):
                self.assertIn(texts[entry["verdict"]], line)
                self.assertTrue(line.endswith(" ms"), line)
            verdicts = [e["verdict"] for e in exchanges]
            self.assertIn("wrong_address", verdicts)
            self.assertIn("too_short", verdicts)  # a Modbus TCP exception reply is 9 bytes
            # The wrong unit shows in the hex: 02 where the module's 01 belongs.
            wrong = replies[verdicts.index("wrong_address")]
            self.assertIn("  接收  ", wrong)
            self.assertEqual(wrong.split("  接收  ")[1].split()[6], "02")

            counts = objects[-1]["counts"]
            self.assertEqual(counts["exchanges"], 18)
            for key in ("good", "wrong_address", "too_short"):
                self.assertEqual(counts[key], verdicts.count(key))
            self.assertEqual(sum(v for k, v in counts.items() if k not in ("exchanges", "stale_reply",
                                                                           "discarded_before_request")), 18)

            with open(path, newline="", encoding="utf-8") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual(len(rows), 18)
            self.assertEqual([r["verdict"] for r in rows],
                             [{"good": "good", "wrong_address": "wrong address or unit",
                               "too_short": "too short"}[v] for v in verdicts])
            self.assertEqual(rows[0]["label"], "04 读AI0-31")

            # The summary goes to stderr beside JSON on stdout.
            self.assertIn("交换 18  正常 %d" % counts["good"], err)
            table = err[err.index("往返时间 ms"):].splitlines()[1:7]
            self.assertEqual([line.split()[:3] for line in table],
                             [[code, label, "3"] for code, label in (("04", "读AI0-31"), ("03", "读AO0-7"),
                                                                      ("10", "写AO0-7"), ("02", "读DI0-7"),
                                                                      ("01", "读DO0-7"), ("0F", "写DO0-7"))])

    def test_summary_goes_to_stdout_without_json_and_csv_appends(self):
        with Simulator() as sim, tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "traffic.csv")
            for _ in range(2):
                result = scan(sim.port, "--cycles", "2", "--csv", path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("交换 12  正常 12", result.stdout.decode())
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            self.assertEqual(len(lines), 1 + 24)  # one header, rows of both runs
            self.assertTrue(lines[0].startswith("scan,cycle,row,"))

    def test_a_full_disk_is_reported_once_and_the_scan_goes_on(self):
        with Simulator() as sim:
            result = scan(sim.port, "--cycles", "5", "--json", "--csv", "/dev/full")
            err = result.stderr.decode()
            self.assertEqual(err.count("--csv /dev/full"), 1, err)
            self.assertIn("the scan goes on", err)
            self.assertEqual(len(result.stdout.decode().splitlines()), 5)
            self.assertEqual(result.returncode, 0)

    def test_a_removed_file_is_reported_once_and_the_scan_goes_on(self):
        with Simulator() as sim, tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "traffic.csv")
            args = [CLI, "--interface", "TCP_CLIENT", "--ip", "127.0.0.1", "--tcp-port", str(sim.port),
                    "--cycles", "30", "--json", "--csv", path]
            # Unbuffered: communicate() reads the pipe itself, so a line that a
            # buffered readline() had read ahead would be lost to it.
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
            try:
                first = proc.stdout.readline()
                self.assertTrue(first.startswith(b"{"), first)
                os.remove(path)
                out, err = proc.communicate(timeout=60)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
            err = err.decode()
            self.assertEqual(err.count("was removed"), 1, err)
            self.assertEqual(len(out.splitlines()) + 1, 30)
            self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
