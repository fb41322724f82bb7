#!/usr/bin/python3
"""The traffic monitor as a person uses it: Lindrel on a virtual X server of
its own, scanning the simulated module over a pseudo-terminal at the default
10 ms, driven with real X input events (xdotool: keys and mouse clicks
through the XTEST extension, as a keyboard and a mouse give them).

Every wait is for something the test can see: a window that exists or is
gone, the requests the module has answered, a picture of the window, a file's
content. The pictures come from xwd.

  test_monitor_xinput.py LINDREL LINDREL_SIM [unittest arguments]

MONITOR_TOGGLES sets how many times the toggle case opens and closes the
monitor (50).
"""
import functools
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import waits  # noqa: E402

LINDREL = None  # the programs, from the command line
SIM = None
TOGGLES = int(os.environ.get("MONITOR_TOGGLES", "50"))
CAPTION = "可编程智能控制器"
MONITOR = "通讯监视"
SAVE_AS = "另存为"
# The dialog in dialog units and its start button, from the dialog's
# template: the window's client area is the template scaled.
DIALOG_DLU = (660, 402)
START_DLU = (68, 324, 67, 31)
TIMEOUT = float(os.environ.get("MONITOR_TIMEOUT", "60"))  # seconds, per wait


wait_until = functools.partial(waits.wait_until, timeout=TIMEOUT)


class Picture:
    """A window's picture as xwd gives it (ZPixmap, 24 or 32 bits a pixel)."""

    def __init__(self, data):
        fields = struct.unpack(">25I", data[:100])
        header_size, _, _, depth, self.width, self.height = fields[:6]
        bits_per_pixel, self.bytes_per_line, ncolors = fields[11], fields[12], fields[19]
        if bits_per_pixel != 32:
            raise AssertionError("a picture of %d bits a pixel (depth %d)" % (bits_per_pixel, depth))
        self.msb_first = fields[7] == 1
        self.pixels = data[header_size + 12 * ncolors:]

    def pixel(self, x, y):
        at = y * self.bytes_per_line + 4 * x
        b = self.pixels[at:at + 4]
        return (b[1], b[2], b[3]) if self.msb_first else (b[2], b[1], b[0])

    def region(self, left, top, right, bottom):
        """The pixels of a rectangle, row after row, as bytes."""
        return b"".join(self.pixels[y * self.bytes_per_line + 4 * left:y * self.bytes_per_line + 4 * right]
                        for y in range(top, bottom))


class Session:
    """An X server, the module on a pseudo-terminal and Lindrel using it as
    COM3 (the dialog's default port)."""

    def __init__(self, test, screen):
        self.test = test
        self.folder = tempfile.mkdtemp(prefix="lindrel-xinput-")
        self.procs = []
        read_end, write_end = os.pipe()
        self.xvfb = self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen + "x24",
                                "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), name="xvfb")
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise AssertionError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip(), QT_QPA_PLATFORM="xcb")
        self.env.pop("WAYLAND_DISPLAY", None)
        link = os.path.join(self.folder, "com3")
        self.sim_log = os.path.join(self.folder, "sim.txt")
        self.sim = self.start([SIM, "--pty", link, "--verbose"], name="sim", log=self.sim_log)
        wait_until(lambda: os.path.exists(link), "the module's pseudo-terminal")
        self.env["LINDREL_COM3"] = link
        self.lindrel_log = os.path.join(self.folder, "lindrel.txt")
        self.lindrel = self.start([LINDREL], name="lindrel", log=self.lindrel_log)
        self.dialog = wait_until(lambda: self.visible(CAPTION), "Lindrel's window")[0]

    def start(self, command, name, log=None, pass_fds=()):
        sink = open(log or os.path.join(self.folder, name + ".txt"), "wb")
        proc = subprocess.Popen(command, env=getattr(self, "env", None), stdin=subprocess.DEVNULL, stdout=sink,
                                stderr=subprocess.STDOUT, pass_fds=pass_fds, cwd=self.folder)
        sink.close()
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def log(self):
        with open(self.lindrel_log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # ---- X ----

    def xdotool(self, *args):
        done = subprocess.run(["xdotool"] + list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        return done.stdout.decode()

    def visible(self, name):
        """The visible windows whose title begins with name."""
        self.assert_running()
        return self.xdotool("search", "--onlyvisible", "--name", "^" + re.escape(name)).split()

    def geometry(self, window):
        out = subprocess.run(["xwininfo", "-id", window], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=60).stdout.decode()
        value = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", out)}
        return (value["Absolute upper-left X"], value["Absolute upper-left Y"], value["Width"], value["Height"])

    def picture(self, window):
        data = subprocess.run(["xwd", "-id", window, "-silent"], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=60).stdout
        return Picture(data)

    def click(self, x, y):
        self.xdotool("mousemove", str(x), str(y), "click", "1")

    # ---- Lindrel ----

    def assert_running(self):
        status = self.lindrel.poll()
        if status is not None:
            raise AssertionError("Lindrel ended with status %d\n%s" % (status, self.log()))

    def requests(self):
        """Requests the module has answered so far."""
        with open(self.sim_log, "rb") as f:
            return f.read().count(b"<- ")

    def start_scan(self):
        x, y, width, height = self.geometry(self.dialog)
        left, top, w, h = START_DLU
        self.click(x + (left + w // 2) * width // DIALOG_DLU[0], y + (top + h // 2) * height // DIALOG_DLU[1])
        wait_until(lambda: self.requests() >= 2, "the module to answer the scan")

    def menu_open(self):
        """Whether a pop-up menu of Lindrel's is on the screen: a visible
        window of its that the window manager is told to leave alone."""
        for window in self.xdotool("search", "--onlyvisible", "--pid", str(self.lindrel.pid), "").split():
            info = subprocess.run(["xwininfo", "-id", window], env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, timeout=60).stdout.decode()
            if "Override Redirect State: yes" in info and "(the root window)" not in info:
                return True
        return False

    def window_menu(self, *keys):
        """The window menu, by a right click on the dialog's background (a
        click needs no keyboard focus), then keys in the menu, which holds
        the keyboard while it is open."""
        wait_until(lambda: not self.menu_open(), "the last menu to close")
        x, y, width, height = self.geometry(self.dialog)
        self.xdotool("mousemove", str(x + 4 * width // DIALOG_DLU[0]), str(y + 4 * height // DIALOG_DLU[1]),
                     "click", "3")
        wait_until(lambda: self.assert_running() or self.menu_open(), "the window menu")
        self.xdotool("key", *keys)

    def toggle_monitor(self, open_it):
        """The window menu's last entry but one, 通讯监视... (above
        以太网通道使用RTU帧)."""
        self.window_menu("Up", "Up", "Return")
        if open_it:
            return wait_until(lambda: self.visible(MONITOR), "the monitor to open")[0]
        wait_until(lambda: not self.visible(MONITOR), "the monitor to close")
        return None

    def buttons(self, window):
        """The monitor's buttons, left to right, as (x, y) centres on the
        screen: the bottom row of the window's picture where the runs of
        non-background pixels are wide enough to be buttons."""
        x0, y0, width, height = self.geometry(window)
        picture = self.picture(window)
        background = picture.pixel(1, height - 2)
        for y in range(height - 3, height // 2, -1):
            runs, start = [], None
            for x in range(width):
                inside = picture.pixel(x, y) != background
                if inside and start is None:
                    start = x
                elif not inside and start is not None:
                    if x - start >= 40:
                        runs.append((start, x))
                    start = None
            if len(runs) >= 3:
                # The buttons' lower edge; their centres are a few rows up.
                bottom = y
                top = bottom
                while top > 0 and picture.pixel(runs[0][0] + 1, top - 1) != background:
                    top -= 1
                return [(x0 + (a + b) // 2, y0 + (top + bottom) // 2) for a, b in runs[:3]]
        raise AssertionError("no row of buttons in the monitor's picture")

    def list_area(self, window):
        """The list's picture: the middle of the window, between the header
        and the buttons, as bytes."""
        x0, y0, width, height = self.geometry(window)
        picture = self.picture(window)
        return picture.region(20, height * 2 // 3 - 60, width - 40, height * 2 // 3)

    def quit(self):
        """关闭(&C) in the window menu ends the program; its status."""
        self.window_menu("c")
        return self.lindrel.wait(timeout=120)


class MonitorUnderX(unittest.TestCase):
    def session(self, screen="1280x1024"):
        s = Session(self, screen)
        self.addCleanup(s.close)
        return s

    def test_toggled_fifty_times_during_a_10ms_scan(self):
        s = self.session()
        s.start_scan()
        for _ in range(TOGGLES):
            s.toggle_monitor(True)
            s.toggle_monitor(False)
        # Alive and still scanning.
        answered = s.requests()
        wait_until(lambda: s.requests() >= answered + 12, "the scan to go on after the toggles")
        self.assertEqual(s.quit(), 0, s.log())
        print("[ monitor opened and closed %d times during a 10 ms scan; %d requests answered ]"
              % (TOGGLES, s.requests()))

    def test_pause_continue_clear_and_save_by_mouse(self):
        s = self.session()
        s.start_scan()
        monitor = s.toggle_monitor(True)
        wait_until(lambda: len(set(s.list_area(monitor))) > 4, "lines in the list")
        pause, clear, save = s.buttons(monitor)

        # Paused: the list stands while the scan goes on.
        s.click(*pause)
        def stands():
            before, answered = s.list_area(monitor), s.requests()
            # A serial read lasts 150 ms: eight requests span several of the
            # list's 250 ms ticks.
            wait_until(lambda: s.requests() >= answered + 8, "more requests")
            return s.list_area(monitor) == before
        wait_until(stands, "the paused list to stand still")

        # Cleared while paused: empty, and it stays empty.
        s.click(*clear)
        wait_until(lambda: len(set(s.list_area(monitor))) <= 4, "the list to empty")

        # Continued: lines again.
        s.click(*pause)
        wait_until(lambda: len(set(s.list_area(monitor))) > 4, "lines again after 继续")

        # Saved through the save dialog: the file holds the exchange lines.
        s.click(*pause)
        wait_until(stands, "the paused list to stand still")
        path = os.path.join(s.folder, "traffic.txt")
        s.click(*save)
        dialog = wait_until(lambda: s.visible(SAVE_AS), "the save dialog")[0]
        s.xdotool("windowfocus", "--sync", dialog)
        s.xdotool("key", "ctrl+a")
        s.xdotool("type", "--delay", "20", path)
        s.xdotool("key", "Return")
        def saved():
            if not os.path.exists(path):
                return None
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            return lines if lines and lines[-1].endswith(" ms") else None
        lines = wait_until(saved, "the saved file")
        self.assertTrue(all("  发送  " in l or "  接收  " in l for l in lines), lines[:4])
        self.assertTrue(any("04 读AI0-31  发送  01 04 00 00 00 20" in l for l in lines), lines[:4])
        wait_until(lambda: not s.visible(SAVE_AS), "the save dialog to close")
        self.assertEqual(s.quit(), 0, s.log())
        print("[ pause, clear, continue and save by mouse: %d lines saved ]" % len(lines))

    def test_opens_wholly_on_a_small_screen(self):
        for screen in ("800x600", "1024x768", "1280x1024"):
            with self.subTest(screen=screen):
                s = self.session(screen)
                monitor = s.toggle_monitor(True)
                screen_w, screen_h = (int(n) for n in screen.split("x"))
                x, y, w, h = s.geometry(monitor)
                dx, dy, dw, dh = s.geometry(s.dialog)
                print("[ %s: dialog %dx%d at %d,%d; monitor %dx%d at %d,%d ]" % (screen, dw, dh, dx, dy, w, h, x, y))
                self.assertGreaterEqual(x, 0)
                self.assertGreaterEqual(y, 0)
                self.assertLessEqual(x + w, screen_w)
                self.assertLessEqual(y + h, screen_h)
                # Not one long header line wide: a request line and the header fit.
                self.assertLess(w, 1000)
                self.assertEqual(s.quit(), 0, s.log())


if __name__ == "__main__":
    LINDREL, SIM = (os.path.abspath(p) for p in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main()
