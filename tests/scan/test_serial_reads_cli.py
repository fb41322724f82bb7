"""Serial reads at line speed: lindrel-cli against lindrel-sim answering on a
pseudo-terminal paced as a real line (8E1, 2 ms turnaround), in the default
150 ms window and with frame ends. A pty takes no parity, so the tester is told
"串口设置出错!" and scans on; the pacing is the simulator's own. The only time
bounds here are lower bounds the line itself imposes, and comparisons between
modes with a margin several times their difference.

A loaded machine stalls the simulator too, and a stalled simulator puts pauses
into its answers that no line would: it reports how far its bytes fell behind
their schedule, and a scan whose answers fell behind by more than the checks
can bear is not judged but run again."""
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

CLI, SIM = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

INPUTS = [str(100 + i) for i in range(32)]
WINDOW_MS = 150
# How far the simulator's bytes may fall behind their schedule in a scan that
# is judged. A correct beginning of a reply may pause for the 150 ms response
# time-out and the window here has 69 ms to spare at 9600 baud, so most checks
# bear 60 ms; those that count on a silence of the 30 ms frame gap bear 25 ms,
# as a late byte opens a silence as long as its lateness.
LATE_LIMIT_US = 60000
GAP_LATE_LIMIT_US = 25000
ATTEMPTS = 5
LATENESS = re.compile(r"lindrel-sim: answers (\d+), bytes late (\d+), latest by (\d+) us")
# Bytes of the six requests and of their normal replies, as Modbus RTU frames.
REQUEST_BYTES = 8 + 8 + (9 + 16) + 8 + 8 + (9 + 1)
REPLY_BYTES = (5 + 64) + (5 + 16) + 8 + 6 + 6 + 8


def wire_ms(baud, nbytes):
    return nbytes * 11 * 1000.0 / baud  # 8E1: start, 8 data, parity, stop


class PacedSim:
    """lindrel-sim on a new pty, with --line BAUD,8E1 and the given faults."""

    def __init__(self, baud, *options):
        self.dir = tempfile.mkdtemp(prefix="lindrel-serial-")
        self.link = os.path.join(self.dir, "com1")
        self.proc = subprocess.Popen(
            [SIM, "--quiet", "--pty", self.link, "--line", "%d,8E1" % baud, "--turnaround-ms", "2", *options],
            stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("lindrel-sim: pty "):
            self.close()
            raise AssertionError("simulator not ready: %r" % line)

    def close(self):
        """Ends the simulator; how far its bytes fell behind, in us (None when
        it did not say)."""
        if self.proc.poll() is None:
            self.proc.terminate()
        rest = self.proc.stdout.read().decode()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        found = LATENESS.search(rest)
        return int(found.group(3)) if found else None


def scan(sim, baud, cycles, *options):
    """Runs lindrel-cli for a number of cycles; its JSON cycle records."""
    env = dict(os.environ, LINDREL_COM3=sim.link)
    done = subprocess.run([CLI, "--json", "--com", "COM3", "--baud", str(baud), "--parity", "EVEN", "--cycles",
                           str(cycles), *options], env=env, capture_output=True, timeout=120)
    records = [json.loads(line) for line in done.stdout.decode().splitlines() if line.startswith("{")]
    if len(records) != cycles:
        raise AssertionError("%d of %d cycles; stderr: %s" % (len(records), cycles, done.stderr.decode()))
    return records


def good_per_cycle(records):
    """Good replies within each cycle."""
    oks = [0] + [r["ok"] for r in records]
    return [oks[i + 1] - oks[i] for i in range(len(records))]


class SerialScanCase(unittest.TestCase):
    def run_scan(self, baud, cycles, sim_options=(), cli_options=(), late_limit_us=LATE_LIMIT_US):
        """The scan's records, from a run in which the simulator kept to its
        schedule; skips the test when it could not in any attempt."""
        latenesses = []
        for _ in range(ATTEMPTS):
            sim = PacedSim(baud, *sim_options)
            try:
                records = scan(sim, baud, cycles, *cli_options)
            finally:
                late_us = sim.close()
            self.assertIsNotNone(late_us, "the simulator did not report its schedule")
            if late_us <= late_limit_us:
                return records
            latenesses.append(late_us)
            print("the simulator fell behind its schedule by %d us: scanning again" % late_us, file=sys.stderr)
        self.skipTest("the simulator fell behind its schedule in every attempt (by %s us)" % latenesses)


class SerialReadTest(SerialScanCase):
    def test_at_4800_the_long_read_fails_in_the_window_and_passes_by_frame_end(self):
        # 69 bytes at 4800 baud, 8E1, take 158 ms: more than the window. A
        # tester held up past the window's end takes what has come by then
        # (bytes that came in time must not be lost), so the reply can only
        # pass in a read that ended after the reply's last byte.
        self.assertGreater(wire_ms(4800, 69), WINDOW_MS)
        reply_end_ms = wire_ms(4800, 8) + 2 + wire_ms(4800, 69)
        window = self.run_scan(4800, 2)
        for record in window:
            first = record["exchanges"][0]
            if first["verdict"] == "good":
                self.assertGreaterEqual(first["rtt_ms"], reply_end_ms - 1)
            else:
                self.assertEqual(record["ai"], [""] * 32)
        frame_end = self.run_scan(4800, 2, cli_options=["--frame-end"])
        self.assertEqual(good_per_cycle(frame_end), [6, 6])
        self.assertEqual(frame_end[-1]["ai"], INPUTS)
        self.assertFalse(frame_end[-1]["comm_error"])

    def test_the_window_mode_reads_for_its_whole_window_and_frame_end_for_the_line_time(self):
        window = self.run_scan(9600, 3)
        frame_end = self.run_scan(9600, 3, cli_options=["--frame-end"])
        for records in (window, frame_end):
            self.assertEqual(good_per_cycle(records), [6, 6, 6])
            self.assertEqual(records[-1]["ai"], INPUTS)
        # Every read lasts its window, after the request has left the line
        # (each wait on a millisecond clock may come up to 1 ms short).
        floor = 6 * WINDOW_MS + wire_ms(9600, REQUEST_BYTES) - 6
        for record in window:
            self.assertGreaterEqual(record["exchange_ms"], floor)
        # A frame-end cycle cannot beat the line; it ends far below the window's.
        line = wire_ms(9600, REQUEST_BYTES + REPLY_BYTES) + 6 * 2
        for record in frame_end:
            self.assertGreaterEqual(record["exchange_ms"], line)
        self.assertLess(max(r["exchange_ms"] for r in frame_end), min(r["exchange_ms"] for r in window) - 300)

    def test_bursts_16_ms_apart_do_not_cut_frames(self):
        records = self.run_scan(9600, 3, sim_options=["--burst-ms", "16"], cli_options=["--frame-end"])
        self.assertEqual(good_per_cycle(records), [6, 6, 6])
        self.assertEqual(records[-1]["ai"], INPUTS)

    def test_an_exception_reply_ends_the_read(self):
        # Every answer an exception: the six reads end at 5 bytes each. Were
        # they ended by a silence or the time-out instead, the cycle would take
        # at least 6 x 30 ms more than the line's time.
        records = self.run_scan(9600, 3, sim_options=["--exception-every", "1"], cli_options=["--frame-end"])
        self.assertEqual(good_per_cycle(records), [6, 6, 6])  # exceptions count as answered
        self.assertEqual(records[-1]["ai"], [""] * 32)
        line = wire_ms(9600, REQUEST_BYTES + 6 * 5) + 6 * 2
        self.assertLess(min(r["exchange_ms"] for r in records), line + 6 * 30)

    def test_a_stall_mid_frame_gives_a_bad_reply_and_the_scan_recovers(self):
        # The first answer (the 32-register read) stops for 200 ms after its
        # 10th byte: a correct beginning, so the read waits out a response
        # time-out of silence before it ends with 10 bytes, which fail. A
        # module that stalls is still answering, so a request sent during the
        # rest of its answer goes unheard and its read takes in that rest;
        # after the line has fallen silent the next request is answered and
        # good again.
        records = self.run_scan(9600, 3, sim_options=["--gap-after", "10,200"], cli_options=["--frame-end"],
                                late_limit_us=GAP_LATE_LIMIT_US)
        per_cycle = good_per_cycle(records)
        self.assertLess(per_cycle[0], 6)
        self.assertNotEqual(records[0]["exchanges"][0]["verdict"], "good")
        self.assertGreaterEqual(per_cycle[1], 5)  # at most the first request came too early
        self.assertEqual(per_cycle[2], 6)
        self.assertEqual(records[-1]["ai"], INPUTS)
        self.assertFalse(records[-1]["comm_error"])
        # Without the stall the same line gives whole cycles from the start.
        self.assertEqual(good_per_cycle(self.run_scan(9600, 1, cli_options=["--frame-end"])), [6])

class FullDuplexPauseTest(SerialScanCase):
    """One pause inside the first reply on a line that carries both directions
    at once (RS-232, four-wire RS-485): the module hears the requests sent
    while it is still answering and answers each after the one under way, so
    a read that lost step would keep the next ones out of step. At most the
    paused exchange and the one after it may fail; from then on every exchange
    is good and shows the module's values of its own moment: with --animate,
    input register 4 holds the number of answers before it, 6 per cycle."""

    PAUSES_MS = (40, 60, 200)  # beyond the frame gap; the last beyond the response time-out too

    def check_pauses(self, baud):
        for pause_ms in self.PAUSES_MS:
            with self.subTest(pause_ms=pause_ms):
                records = self.run_scan(baud, 6, sim_options=["--full-duplex", "--animate", "--gap-after",
                                                              "10,%d" % pause_ms], cli_options=["--frame-end"],
                                        late_limit_us=GAP_LATE_LIMIT_US)
                verdicts = [e["verdict"] for r in records for e in r["exchanges"]]
                bad = [i for i, verdict in enumerate(verdicts) if verdict != "good"]
                self.assertTrue(set(bad) <= {0, 1}, "bad exchanges %s of %s" % (bad, verdicts))
                for number, record in enumerate(records):
                    if record["exchanges"][0]["verdict"] == "good":
                        self.assertEqual(record["ai"][4], str(6 * number), "cycle %d" % (number + 1))
                self.assertEqual(records[-1]["ai"][4], str(6 * (len(records) - 1)))
                self.assertFalse(records[-1]["comm_error"])

    def test_9600(self):
        self.check_pauses(9600)

    def test_19200(self):
        self.check_pauses(19200)

    def test_38400(self):
        self.check_pauses(38400)


if __name__ == "__main__":
    unittest.main()
