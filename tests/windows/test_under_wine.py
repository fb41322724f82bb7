"""The Windows programs under Wine, next to the Linux build: ferrow-cli.exe
prints what ferrow-cli prints, lindrel-cli.exe scans the Linux lindrel-sim
over every channel, and the two dialogs open at the sizes of their templates.
Run by scripts/test-windows.sh, which makes the Wine prefix and the X server.
Loopback and pseudo-terminals only; every wait has a time-out."""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waits import wait_until  # noqa: E402

WIN_BIN, LINUX_TOOLS = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
PICTURES = os.environ.get("WINDOWS_PICTURES", tempfile.gettempdir())
# COM1 and COM3 stand for links that the simulated modules make next to each
# other's test; Wine maps its ports when it starts (HKLM\Software\Wine\Ports).
PORTS = tempfile.mkdtemp(prefix="wine-ports.")
COM1 = os.path.join(PORTS, "com1")
COM3 = os.path.join(PORTS, "com3")
COM2 = os.path.join(PORTS, "com2")  # lindrel-sim.exe's end of a pty pair
COM2_PEER = os.path.join(PORTS, "com2-peer")  # the Linux lindrel-cli's end


def setUpModule():
    for name, link in (("COM1", COM1), ("COM2", COM2), ("COM3", COM3)):
        wine("reg", "add", r"HKLM\Software\Wine\Ports", "/v", name, "/d", link, "/f")
    subprocess.run(["wineserver", "-k"], capture_output=True, timeout=30)
    subprocess.run(["wineserver", "-w"], capture_output=True, timeout=30)


def exe(name):
    return os.path.join(WIN_BIN, name)


def wine(*args, timeout=60, **kwargs):
    return subprocess.run(["wine64", *args], capture_output=True, timeout=timeout, **kwargs)


class Sim:
    """The Linux simulated module as a child process."""

    def __init__(self, *args, windows=False):
        program = ["wine64", exe("lindrel-sim.exe")] if windows else [os.path.join(LINUX_TOOLS, "lindrel-sim")]
        self.proc = subprocess.Popen([*program, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_for_link(self, link):
        wait_until(lambda: os.path.islink(link), "lindrel-sim to make a pty at " + link, 10)

    def listening_port(self):
        line = self.proc.stdout.readline()  # "lindrel-sim: listening on 127.0.0.1:PORT"
        match = re.search(r":(\d+)$", line.strip())
        if not match:
            raise AssertionError("lindrel-sim said: %r" % line)
        return int(match.group(1))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class FerrowCli(unittest.TestCase):
    def test_same_output_as_linux(self):
        cases = [
            ["6", "01.02.00.C4.00.16"],
            ["01.02.00.C4.00.16"],
            ["8", "01.02.00.C4.00.16.B8.39"],
            ["1", "FF"],
            ["1", "01"],
            ["6", "01.02.00.C4.00.16.B"],
            ["--wire", "6", "01.02.00.c4.00.16"],
            ["50", ".".join(["A5"] * 50)],
            ["1", ""],
            ["6", "01.02.00.C4.00.16.G"],
            ["0", "01"],
            ["51", "01"],
            ["--help"],
            [],
        ]
        for args in cases:
            with self.subTest(args=args):
                linux = subprocess.run([os.path.join(LINUX_TOOLS, "ferrow-cli"), *args], capture_output=True,
                                       timeout=30)
                windows = wine(exe("ferrow-cli.exe"), *args)
                self.assertEqual((windows.returncode, windows.stdout, windows.stderr),
                                 (linux.returncode, linux.stdout, linux.stderr))


class ScanChecks:
    EXPECTED_AI = [str(100 + i) for i in range(32)]

    def check_scan(self, result, cycles):
        self.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))
        lines = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual(len(lines), cycles)
        last = lines[-1]
        self.assertEqual((last["tx"], last["ok"], last["comm_error"]), (6 * cycles, 6 * cycles, False))
        self.assertEqual(last["ai"], self.EXPECTED_AI)
        return result.stderr.decode("utf-8", "replace")


class LindrelCli(ScanChecks, unittest.TestCase):
    def test_tcp_client(self):
        # Modbus TCP, and RTU frames over TCP as through a serial server.
        for framing in ("mbap", "rtu"):
            with self.subTest(framing=framing):
                sim = Sim("--tcp-listen", "0", "--tcp-framing", framing)
                try:
                    port = sim.listening_port()
                    result = wine(exe("lindrel-cli.exe"), "--interface", "TCP_CLIENT", "--ip", "127.0.0.1",
                                  "--tcp-port", str(port), "--tcp-framing", framing, "--cycles", "3", "--json")
                finally:
                    sim.stop()
                log = self.check_scan(result, 3)
                self.assertIn("建立链接成功", log)
                framings = {e["framing"] for line in result.stdout.decode().splitlines()
                            for e in json.loads(line)["exchanges"]}
                self.assertEqual(framings, {framing})

    def test_csv_in_a_folder_named_in_chinese(self):
        # The path reaches the program as UTF-8 and must open as such, not
        # in the ANSI code page.
        folder = tempfile.mkdtemp(prefix="wine-csv.")
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "测试记录", "模块.csv")
        os.mkdir(os.path.dirname(path))
        sim = Sim("--tcp-listen", "0")
        try:
            port = sim.listening_port()
            result = wine(exe("lindrel-cli.exe"), "--interface", "TCP_CLIENT", "--ip", "127.0.0.1", "--tcp-port",
                          str(port), "--cycles", "2", "--json", "--csv", "Z:" + path.replace("/", "\\"))
        finally:
            sim.stop()
        self.check_scan(result, 2)
        with open(path, encoding="utf-8") as f:
            rows = f.read().splitlines()
        self.assertEqual(len(rows), 1 + 2 * 6, rows[:3])

    def test_tcp_server(self):
        # The tester listens; the port is chosen by the system and handed on.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        cli = subprocess.Popen(["wine64", exe("lindrel-cli.exe"), "--interface", "TCP_SERVER", "--tcp-port", str(port),
                                "--cycles", "3", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        sim = Sim("--tcp-connect", "127.0.0.1:%d" % port)
        try:
            out, err = cli.communicate(timeout=60)
        finally:
            sim.stop()
        log = self.check_scan(subprocess.CompletedProcess(cli.args, cli.returncode, out, err), 3)
        self.assertIn("已链接上客户端IP: 127.0.0.1", log)

    def test_serial_com1_on_a_pty(self):
        sim = Sim("--pty", COM1)
        try:
            sim.wait_for_link(COM1)
            result = wine(exe("lindrel-cli.exe"), "--com", "COM1", "--cycles", "2", "--json")
        finally:
            sim.stop()
        self.check_scan(result, 2)


class WindowsSim(ScanChecks, unittest.TestCase):
    """lindrel-sim.exe under Wine, scanned by the Linux lindrel-cli."""

    def linux_scan(self, *args):
        result = subprocess.run([os.path.join(LINUX_TOOLS, "lindrel-cli"), *args, "--cycles", "3", "--json"],
                                capture_output=True, timeout=60, env=dict(os.environ, LINDREL_COM5=COM2_PEER))
        self.check_scan(result, 3)

    def test_tcp_listen(self):
        for framing in ("mbap", "rtu"):
            with self.subTest(framing=framing):
                sim = Sim("--tcp-listen", "0", "--tcp-framing", framing, windows=True)
                try:
                    port = sim.listening_port()
                    self.linux_scan("--interface", "TCP_CLIENT", "--ip", "127.0.0.1", "--tcp-port", str(port),
                                    "--tcp-framing", framing)
                finally:
                    sim.stop()

    def test_rtu_on_com2(self):
        pair = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + COM2, "pty,raw,echo=0,link=" + COM2_PEER],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sim = None
        try:
            Sim.wait_for_link(None, COM2)
            Sim.wait_for_link(None, COM2_PEER)
            sim = Sim("--rtu", "COM2", windows=True)
            line = sim.proc.stdout.readline()
            self.assertIn("serial line COM2 ready", line, sim.proc.stderr.read() if not line else "")
            # Reads end at the frame's end, with a generous wait for the first
            # byte: Wine passes serial bytes on tens of ms late, and the 150 ms
            # window then cut answers that came whole (this case is about the
            # simulator serving the line, not about the window).
            self.linux_scan("--com", "COM5", "--frame-end", "--response-timeout-ms", "2000")
        finally:
            if sim:
                sim.stop()
            pair.terminate()
            pair.wait(timeout=10)


def find_window(title_part, timeout):
    """The X id and size of the top-level window whose name holds title_part."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
        for line in tree.splitlines():
            if title_part in line:
                match = re.search(r"^\s*(0x[0-9a-f]+) .*\)\s+(\d+)x(\d+)\+", line)
                if match:
                    return match.group(1), (int(match.group(2)), int(match.group(3)))
        time.sleep(0.25)
    return None, None


def window_size(window):
    out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, timeout=10).stdout
    return tuple(int(v) for v in re.findall(r"(?:Width|Height):\s+(\d+)", out))


def painted(window, timeout=30):
    """Waits until the window's pixels hold still between two grabs and are
    not one flat colour: the dialog has painted, whatever the machine's speed."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        grab = subprocess.run(["import", "-window", str(int(window, 16)), "rgb:-"], capture_output=True,
                              timeout=30).stdout
        if grab and grab == last and grab.count(grab[:3]) * 3 < len(grab):
            return True
        last = grab
    return False


READ_DIALOG = os.path.join(WIN_BIN, "..", "cmake", "windows-gui-tests", "read_dialog.exe")
# Lindrel's controls, by resource number.
IDC_INFO_BOX, IDC_TX_COUNT, IDC_RX_OK_COUNT, IDC_START_STOP = 1016, 1054, 1104, 1112
IDC_DI0, IDC_AI0 = 1072, 2000
LIST_WINDOW_LIST = 101  # the list view inside the monitor


def dialog_texts(caption_part, *ids):
    """What the controls of the window whose caption holds caption_part show,
    by id (an int, or "items:N" for the lines of list view N); None while no
    such window is on the screen."""
    result = wine(READ_DIALOG, caption_part, *map(str, ids))
    if result.returncode != 0:
        return None
    texts = {}
    for line in result.stdout.decode("utf-8").splitlines():
        key, _, text = line.partition("\t")
        texts[int(key) if key.isdigit() else key] = text.replace("\\n", "\n")
    return texts


def menu_open():
    return wine(READ_DIALOG, "--menu").returncode == 0


def picture(name):
    subprocess.run(["import", "-window", "root", os.path.join(PICTURES, name)], capture_output=True, timeout=30)


def click(window, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", str(int(window, 16)), str(x), str(y), "click", "1"],
                   capture_output=True, timeout=10)


class Dialogs(unittest.TestCase):
    """Each dialog opens with the client size its template gives at the
    font's dialog base units (宋体 9 point at 96 dots per inch: 6 by 13)."""

    def open_and_measure(self, program, title_part, dlu, then=None):
        proc = subprocess.Popen(["wine64", exe(program)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window, size = find_window(title_part, 180)
            self.assertIsNotNone(size, "%s opened no window" % program)
            self.assertTrue(painted(window), "%s never finished painting" % program)
            size = window_size(window)  # the first sight of it may be before Wine set its frame
            picture(program.replace(".exe", ".png"))
            if then:
                then(window)
            self.assertIsNone(proc.poll(), "%s ended by itself" % program)
        finally:
            proc.terminate()
            subprocess.run(["wineserver", "-k"], capture_output=True, timeout=30)
            proc.wait(timeout=30)
        # Dialog units become pixels rounded to the nearest, as MapDialogRect does.
        self.assertEqual(size, ((dlu[0] * 6 + 2) // 4, (dlu[1] * 13 + 4) // 8))

    def test_ferrow(self):
        self.open_and_measure("Ferrow.exe", "Ferrow -- ", (254, 211))

    def test_lindrel_scans_com3(self):
        # With every default untouched a click on the start button scans COM3;
        # the pictures show the values coming in, then the stop in the log.
        def scan(window):
            start = ((68 + 33) * 6 // 4, (324 + 15) * 13 // 8)  # button 1112, in pixels
            click(window, *start)
            shown = wait_until(lambda: scanned(2), "two cycles of the scan on the screen")
            picture("Lindrel-scanning.png")
            # The simulated module's fixed values: input register i holds
            # 100 + i, discrete inputs 1,0,1,0,0,1,0,1.
            self.assertEqual([shown[IDC_AI0 + i] for i in range(32)], [str(100 + i) for i in range(32)])
            self.assertEqual([shown[IDC_DI0 + i] for i in range(8)], list("10100101"))
            self.assertGreaterEqual(int(shown[IDC_TX_COUNT]), int(shown[IDC_RX_OK_COUNT]))
            click(window, *start)
            stopped = wait_until(lambda: idle("开始扫描"), "the scan to stop")
            picture("Lindrel-stopped.png")
            self.assertTrue(stopped[IDC_INFO_BOX].rstrip("\n").endswith("用户点击'停止-退出'"), stopped[IDC_INFO_BOX])
            # Stopped means stopped: the counters no longer move.
            again = dialog_texts("模块测试软件", IDC_TX_COUNT, IDC_RX_OK_COUNT)
            self.assertEqual((again[IDC_TX_COUNT], again[IDC_RX_OK_COUNT]),
                             (stopped[IDC_TX_COUNT], stopped[IDC_RX_OK_COUNT]))

        sim = Sim("--pty", COM3)
        try:
            sim.wait_for_link(COM3)
            self.open_and_measure("Lindrel.exe", "模块测试软件", (660, 402), scan)
        finally:
            sim.stop()


def wait_gone(title_part, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
        if title_part not in tree:
            return True
        time.sleep(0.25)
    return False


def scanned(cycles, caption_part="模块测试软件"):
    """Lindrel's texts once it scans and has counted cycles good cycles of
    six replies; None before."""
    ids = [IDC_START_STOP, IDC_TX_COUNT, IDC_RX_OK_COUNT, IDC_INFO_BOX]
    texts = dialog_texts(caption_part, *ids, *range(IDC_AI0, IDC_AI0 + 32), *range(IDC_DI0, IDC_DI0 + 8))
    if texts and texts[IDC_START_STOP] == "停止扫描" and int(texts[IDC_RX_OK_COUNT] or 0) >= 6 * cycles:
        return texts
    return None


def idle(caption, caption_part="模块测试软件"):
    """Lindrel's texts once its start button reads caption again; None before."""
    texts = dialog_texts(caption_part, IDC_START_STOP, IDC_TX_COUNT, IDC_RX_OK_COUNT, IDC_INFO_BOX)
    return texts if texts and texts[IDC_START_STOP] == caption else None


class LindrelMonitor(unittest.TestCase):
    """The traffic monitor from Lindrel's window menu, beside a scan of COM3.
    Without a window manager nobody draws a caption, so this copy of Lindrel
    asks Wine to draw its own (Decorated=N for its name): the window menu is
    then under the icon, for the mouse, which reaches Wine where the keyboard
    does not."""

    def test_open_scan_and_close(self):
        folder = tempfile.mkdtemp(prefix="lindrel-menu.")
        program = os.path.join(folder, "LindrelMenu.exe")
        with open(exe("Lindrel.exe"), "rb") as src, open(program, "wb") as dst:
            dst.write(src.read())
        wine("reg", "add", r"HKCU\Software\Wine\AppDefaults\LindrelMenu.exe\X11 Driver", "/v", "Decorated", "/d",
             "N", "/f")
        sim = Sim("--pty", COM3, "--animate")
        proc = None
        try:
            sim.wait_for_link(COM3)
            proc = subprocess.Popen(["wine64", program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            window, size = find_window("模块测试软件", 180)
            self.assertIsNotNone(size, "Lindrel opened no window")
            # The client area inside Wine's frame and caption.
            client = ((660 * 6 + 2) // 4, (402 * 13 + 4) // 8)
            frame = (size[0] - client[0]) // 2
            left, top = frame, size[1] - client[1] - frame
            self.assertTrue(painted(window), "Lindrel never finished painting")
            click(window, 10, 10)  # the icon: the window menu
            wait_until(menu_open, "the window menu")
            click(window, 53, 237)  # "通讯监视...", above the last entry
            monitor, monitor_size = find_window("通讯监视", 60)
            self.assertIsNotNone(monitor_size, "the window menu opened no monitor")
            start = (left + (68 + 33) * 6 // 4, top + (324 + 15) * 13 // 8)  # button 1112
            click(window, *start)
            wait_until(lambda: scanned(2), "two cycles of the scan")
            # Each exchange is a request line and a reply line.
            items = "items:%d" % LIST_WINDOW_LIST
            wait_until(lambda: int((dialog_texts("通讯监视", items) or {items: 0})[items]) >= 24,
                       "the monitor to list two cycles")
            picture("Lindrel-monitor.png")
            click(window, *start)
            wait_until(lambda: idle("开始扫描"), "the scan to stop")
            # The monitor's close box, at the right of its caption.
            click(monitor, monitor_size[0] - 10, 10)
            self.assertTrue(wait_gone("通讯监视", 10), "the monitor stayed after its close box")
            self.assertIsNone(proc.poll(), "Lindrel ended by itself")
        finally:
            if proc:
                proc.terminate()
                subprocess.run(["wineserver", "-k"], capture_output=True, timeout=30)
                proc.wait(timeout=30)
            sim.stop()
            os.remove(program)
            os.rmdir(folder)


class ListWindow(unittest.TestCase):
    """The Win32 list window needs a display, so its test program runs here;
    then a filled one stays on the screen for a picture."""

    PROGRAM = os.path.join(WIN_BIN, "..", "cmake", "windows-gui-tests", "test_win32_list_window.exe")

    def test_list_window(self):
        result = wine(self.PROGRAM, "--gtest_brief=1", timeout=180, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_picture(self):
        # Wine draws the caption (nobody else does under Xvfb), so that the
        # close box can end the window once its picture is taken.
        wine("reg", "add", r"HKCU\Software\Wine\AppDefaults\test_win32_list_window.exe\X11 Driver", "/v",
             "Decorated", "/d", "N", "/f")
        env = dict(os.environ, LIST_WINDOW_SHOW_MS="180000")
        output = tempfile.TemporaryFile()
        proc = subprocess.Popen(["wine64", self.PROGRAM, "--gtest_filter=*ShowForAPicture"], env=env,
                                stdout=output, stderr=subprocess.STDOUT)

        def said():
            output.seek(0)
            return output.read().decode("utf-8", "replace")

        try:
            window, size = find_window("通讯监视", 180)
            self.assertIsNotNone(size, "no list window; the program said:\n" + said())
            self.assertTrue(painted(window), "the list window never held still")
            picture("ListWindow.png")
            click(window, size[0] - 10, 10)  # the close box
            self.assertEqual(proc.wait(timeout=60), 0, said())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            output.close()


# --- Port state left by other programs, the Win32 host's contract, the
# manifest's DPI awareness and the version resources -------------------------


def project_version():
    """The version that the top-level CMakeLists.txt gives project()."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\([^)]*VERSION\s+(\d+)\.(\d+)\.(\d+)", f.read())
    return tuple(int(n) for n in match.groups())


class InheritedPortState(ScanChecks, unittest.TestCase):
    """A COM port that another program left with XON/XOFF and RTS/CTS (Wine
    maps the pty's termios to the port's DCB): the scan clears XON/XOFF,
    keeps RTS/CTS and says so on stderr."""

    def test_xon_xoff_goes_rts_cts_stays_and_is_named(self):
        sim = Sim("--pty", COM1)
        try:
            sim.wait_for_link(COM1)
            subprocess.run(["stty", "-F", COM1, "crtscts", "ixon", "ixoff"], check=True, timeout=10)
            result = wine(exe("lindrel-cli.exe"), "--com", "COM1", "--cycles", "2", "--json")
            state = subprocess.run(["stty", "-F", COM1, "-a"], capture_output=True, text=True, timeout=10).stdout
        finally:
            sim.stop()
        log = self.check_scan(result, 2)
        self.assertEqual(log.count("串口已启用硬件流控: RTS/CTS"), 1, log)
        flags = state.split()
        self.assertIn("-ixon", flags)
        self.assertIn("-ixoff", flags)
        self.assertIn("crtscts", flags)

    def test_a_port_that_cannot_open_logs_the_system_reason(self):
        result = wine(exe("lindrel-cli.exe"), "--com", "COM9", "--cycles", "1", "--json")
        log = result.stderr.decode("utf-8", "replace")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("打开串口失败", log)
        # One line from the system beside it, whatever its words.
        self.assertRegex(log, r"COM9: \S")


class Win32HostContract(unittest.TestCase):
    """The dialog host contract against the Win32 host: real dialogs."""

    PROGRAM = os.path.join(WIN_BIN, "..", "cmake", "windows-gui-tests", "test_host_contract_win32.exe")

    def test_contract(self):
        result = wine(self.PROGRAM, "--gtest_brief=1", timeout=300, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("[  SKIPPED", result.stdout)


class DpiAndVersion(unittest.TestCase):
    """At 144 dots per inch the dialogs grow with their font (the manifest
    declares them DPI-aware, so nothing is stretched); pictures of both
    resolutions are kept. Every program carries the project's version and
    a manifest."""

    def set_dpi(self, dpi):
        wine("reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")
        subprocess.run(["wineserver", "-k"], capture_output=True, timeout=30)
        subprocess.run(["wineserver", "-w"], capture_output=True, timeout=30)

    def measure(self, program, title_part, picture_name):
        proc = subprocess.Popen(["wine64", exe(program)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window, size = find_window(title_part, 180)
            self.assertIsNotNone(size, "%s opened no window" % program)
            self.assertTrue(painted(window), "%s never finished painting" % program)
            picture(picture_name)
            return window_size(window)
        finally:
            proc.terminate()
            subprocess.run(["wineserver", "-k"], capture_output=True, timeout=30)
            proc.wait(timeout=30)

    def test_dialogs_at_96_and_144_dpi(self):
        sizes = {}
        try:
            for dpi in (96, 144):
                self.set_dpi(dpi)
                for program, title in (("Ferrow.exe", "Ferrow -- "), ("Lindrel.exe", "模块测试软件")):
                    sizes[program, dpi] = self.measure(program, title, "%s-%ddpi.png" % (program[:-4], dpi))
        finally:
            self.set_dpi(96)
        for program in ("Ferrow.exe", "Lindrel.exe"):
            small, large = sizes[program, 96], sizes[program, 144]
            # The font's cell, and with it every dialog unit, grows by about
            # half (rounded to whole pixels per character).
            for a, b in zip(small, large):
                self.assertGreater(b / a, 1.3, (program, small, large))
                self.assertLess(b / a, 1.7, (program, small, large))

    def test_every_program_carries_the_version_and_a_manifest(self):
        major, minor, patch = project_version()
        text = ("%d, %d, %d, 1" % (major, minor, patch)).encode("utf-16-le")
        fixed = struct.pack("<IIII", 0xFEEF04BD, 0x00010000, (major << 16) | minor, (patch << 16) | 1)
        for program in ("Ferrow.exe", "Lindrel.exe", "ferrow-cli.exe", "lindrel-cli.exe", "lindrel-sim.exe"):
            with self.subTest(program=program):
                with open(exe(program), "rb") as f:
                    data = f.read()
                # The fixed part of the version block (signature, structure
                # version, file version) and the texts.
                self.assertIn(fixed, data)
                key = "FileVersion".encode("utf-16-le")
                # The key, its terminator, and the padding to the value's
                # 32-bit boundary.
                self.assertRegex(data, re.escape(key) + b"\0\0(\0\0)?" + re.escape(text))
                self.assertIn(b"Microsoft.Windows.Common-Controls", data)
                self.assertIn(b"PerMonitorV2", data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
