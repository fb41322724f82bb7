#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/) from the
frames and texts worked out for the codec and the calculator, and from
requests recorded from libmodbus's client (an independent master) on a
pseudo-terminal and on a loopback connection. Run it again after changing the
list; the files are committed."""
import ctypes
import os
import re
import shutil
import socket
import threading
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
SERIAL, TCP_CLIENT, TCP_SERVER = 0, 1, 2
READ_AI, READ_AO, WRITE_AO, READ_DI, READ_DO, WRITE_DO, CUSTOM = range(7)


def crc(frame):
    register = 0xFFFF
    for b in frame:
        register ^= b
        for _ in range(8):
            register = (register >> 1) ^ 0xA001 if register & 1 else register >> 1
    return frame + bytes([register & 0xFF, register >> 8])


def h(text):
    return bytes.fromhex(text)


def reply(mode, row, frame, address=1, count=None, function=0, quantity=0, base=0):
    count = len(frame) if count is None else count
    header = bytes([mode, row, address, count >> 8, count & 0xFF, function,
                    quantity >> 8, quantity & 0xFF, base >> 8, base & 0xFF])
    return header + frame


def mbap(pdu):
    return bytes([0, 1, 0, 0, len(pdu) >> 8, len(pdu) & 0xFF]) + pdu


registers32 = h("01 04 40") + bytes(range(64))
replies = {
    "rtu_coils": reply(SERIAL, READ_DO, h("01 01 01 8D 91 ED")),
    "rtu_inputs": reply(SERIAL, READ_DI, h("01 02 01 05 61 8B")),
    "rtu_holding": reply(SERIAL, READ_AO, h("01 03 10 03 E8" + " 00" * 12 + " FF FF 4D 56")),
    "rtu_input_registers": reply(SERIAL, READ_AI, crc(registers32)),
    "rtu_input_registers_65": reply(SERIAL, READ_AI, crc(h("01 04 41") + bytes(range(65)))),
    "rtu_input_registers_2": reply(SERIAL, READ_AI, crc(h("01 04 02 00 05"))),
    "rtu_exception": reply(SERIAL, READ_AI, h("01 84 02 C2 C1")),
    "rtu_write_echo": reply(SERIAL, WRITE_AO, h("01 10 00 00 00 08 C1 CF")),
    "rtu_coil_echo": reply(SERIAL, WRITE_DO, crc(h("01 0F 00 00 00 08"))),
    "rtu_cut_short": reply(SERIAL, READ_AO, crc(h("01 03 10"))),
    "rtu_bad_crc": reply(SERIAL, READ_DO, h("01 01 01 8D 91 EC")),
    "rtu_three_bytes": reply(SERIAL, READ_DO, h("01 01 01")),
    "rtu_timeout": reply(SERIAL, READ_DO, h("01 01 01 8D 91 ED"), count=0),
    "tcp_coils": reply(TCP_CLIENT, READ_DO, mbap(h("01 01 01 8D"))),
    "tcp_holding": reply(TCP_SERVER, READ_AO, mbap(h("01 03 10 03 E8" + " 00" * 12 + " FF FF"))),
    "tcp_input_registers": reply(TCP_CLIENT, READ_AI, mbap(registers32)),
    "tcp_exception": reply(TCP_CLIENT, READ_AI, mbap(h("01 84 02"))),
    "tcp_write_echo": reply(TCP_CLIENT, WRITE_AO, mbap(h("01 10 00 00 00 08"))),
    "tcp_cut_short": reply(TCP_CLIENT, READ_AO, mbap(h("01 03 10 03"))),
    "tcp_full_buffer": reply(TCP_SERVER, READ_DI, mbap(h("01 02 01 05")) + bytes(1000), count=1024),
    # Rows no table holds yet: the largest counts a byte count can claim.
    "custom_coils_2040": reply(TCP_CLIENT, CUSTOM, mbap(h("01 01 FF") + bytes([0xA5]) * 255),
                               function=1, quantity=2040, base=0xFFF0),
    "custom_registers_127": reply(SERIAL, CUSTOM, crc(h("01 03 FE") + bytes(range(254))),
                                  function=3, quantity=127),
    "custom_huge_quantity": reply(SERIAL, CUSTOM, crc(h("01 01 00")), function=1, quantity=0xFFFF),
}

hexframes = {
    "worked": (6, "01.02.00.C4.00.16"),
    "with_crc": (8, "01.02.00.C4.00.16.B8.39"),
    "trailing": (6, "01.02.00.C4.00.16.B"),
    "bad_after_last": (6, "01.02.00.C4.00.16.G"),
    "lower_case": (1, "ff."),
    "dots": (1, ".5"),
    "separator_digit": (2, "01502"),
    "blank": (2, "01 02"),
    "chinese": (2, "01.中"),
    "longest": (50, ".".join("%02X" % j for j in range(0xA0, 0xA0 + 50))),
    "too_long": (50, ".".join("%02X" % j for j in range(0xA0, 0xA0 + 50)) + ".A0"),
    "negative_count": (-1, "01"),
}


class Recorder:
    """libmodbus's client, sending to a peer that never answers: each call
    returns the request exactly as libmodbus put it on the wire."""

    def __init__(self):
        self.lib = ctypes.CDLL("libmodbus.so.5")
        p, i, u32, s = ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32, ctypes.c_char_p
        signatures = {
            "modbus_new_rtu": ([s, i, ctypes.c_char, i, i], p),
            "modbus_new_tcp": ([s, i], p),
            "modbus_connect": ([p], i),
            "modbus_close": ([p], None),
            "modbus_free": ([p], None),
            "modbus_set_slave": ([p, i], i),
            "modbus_set_response_timeout": ([p, u32, u32], i),
            "modbus_read_bits": ([p, i, i, p], i),
            "modbus_read_input_bits": ([p, i, i, p], i),
            "modbus_read_registers": ([p, i, i, p], i),
            "modbus_read_input_registers": ([p, i, i, p], i),
            "modbus_write_bit": ([p, i, i], i),
            "modbus_write_register": ([p, i, ctypes.c_uint16], i),
            "modbus_write_bits": ([p, i, i, p], i),
            "modbus_write_registers": ([p, i, i, p], i),
            "modbus_send_raw_request": ([p, p, i], i),
        }
        for name, (arguments, result) in signatures.items():
            function = getattr(self.lib, name)
            function.argtypes, function.restype = arguments, result

    def rtu(self, calls):
        master, slave = os.openpty()
        tty.setraw(master)
        ctx = self.lib.modbus_new_rtu(os.ttyname(slave).encode(), 9600, b"N", 8, 1)
        frames = self._record(ctx, calls, lambda: os.read(master, 1024))
        os.close(master)
        os.close(slave)
        return frames

    def tcp(self, calls):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        accepted = []
        waiter = threading.Thread(target=lambda: accepted.append(listener.accept()[0]))
        waiter.start()
        ctx = self.lib.modbus_new_tcp(b"127.0.0.1", listener.getsockname()[1])

        def read():
            waiter.join()
            return accepted[0].recv(1024)
        frames = self._record(ctx, calls, read)
        accepted[0].close()
        listener.close()
        return frames

    def _record(self, ctx, calls, read):
        assert ctx and self.lib.modbus_connect(ctx) == 0
        self.lib.modbus_set_response_timeout(ctx, 0, 20000)
        frames = {}
        for name, (unit, function, *arguments) in calls.items():
            self.lib.modbus_set_slave(ctx, unit)
            getattr(self.lib, "modbus_" + function)(ctx, *arguments)
            frames[name] = read()
        self.lib.modbus_close(ctx)
        self.lib.modbus_free(ctx)
        return frames


def words(*values):
    return (ctypes.c_uint16 * max(len(values), 1))(*values)


def bits(*values):
    return (ctypes.c_uint8 * max(len(values), 1))(*values)


def raw(pdu):
    return "send_raw_request", bytes(pdu), len(pdu)


buffer = words(*([0] * 125))
# What a master asks of the module: the tester's cycle, the other functions
# the module serves, its device units, and the limits of quantity and range.
calls = {
    "input_registers_32": (1, "read_input_registers", 0, 32, buffer),
    "holding_8": (1, "read_registers", 0, 8, buffer),
    "write_registers_8": (1, "write_registers", 0, 8, words(1000, 2000, 0, 0, 0, 0, 0, 0xFFFF)),
    "discrete_inputs_8": (1, "read_input_bits", 0, 8, buffer),
    "coils_8": (1, "read_bits", 0, 8, buffer),
    "write_coils_8": (1, "write_bits", 0, 8, bits(1, 0, 1, 1, 0, 0, 0, 1)),
    "write_coil_on": (1, "write_bit", 7, 1),
    "write_register": (1, "write_register", 3, 0x1234),
    "input_registers_last": (1, "read_input_registers", 31, 1, buffer),
    "input_registers_past": (1, "read_input_registers", 31, 2, buffer),
    "holding_125": (1, "read_registers", 0, 125, buffer),
    "coils_2000": (1, "read_bits", 0, 2000, buffer),
    "write_coils_past": (1, "write_bits", 7, 2, bits(1, 1)),
    "write_registers_123": (1, "write_registers", 0, 123, words(*range(123))),
    "other_slave": (2, "read_registers", 0, 1, buffer),
    "unit_ff": (0xFF, "read_input_registers", 8, 8, buffer),
    "broadcast_write": (0, "write_register", 0, 42),
    "broadcast_coils": (0, "write_bits", 0, 3, bits(1, 1, 1)),
    "quantity_0": (1, "send_raw_request", *raw([1, 0x03, 0, 0, 0, 0])[1:]),
    "registers_126": (1, "send_raw_request", *raw([1, 0x04, 0, 0, 0, 126])[1:]),
    "coils_2001": (1, "send_raw_request", *raw([1, 0x01, 0, 0, 0x07, 0xD1])[1:]),
    "write_coils_1969": (1, "send_raw_request", *raw([1, 0x0F, 0, 0, 0x07, 0xB1, 0xF7])[1:]),
    "write_registers_124": (1, "send_raw_request", *raw([1, 0x10, 0, 0, 0, 124, 248])[1:]),
    "coil_value_bad": (1, "send_raw_request", *raw([1, 0x05, 0, 8, 0x12, 0x34])[1:]),
    "byte_count_short": (1, "send_raw_request", *raw([1, 0x10, 0, 0, 0, 2, 2, 0, 1])[1:]),
    "diagnostics": (1, "send_raw_request", *raw([1, 0x08, 0, 0, 0xA5, 0x37])[1:]),
    "report_slave_id": (1, "send_raw_request", *raw([1, 0x11])[1:]),
    "device_identification": (1, "send_raw_request", *raw([1, 0x2B, 0x0E, 1, 0])[1:]),
}
recorder = Recorder()
rtu_requests = recorder.rtu(calls)
tcp_requests = recorder.tcp(calls)
# The worked examples must come out as documented, or the recording is wrong.
assert rtu_requests["input_registers_32"] == h("01 04 00 00 00 20 F1 D2")
assert rtu_requests["write_registers_8"][:11] == h("01 10 00 00 00 08 10 03 E8 07 D0")
assert rtu_requests["write_coils_8"] == h("01 0F 00 00 00 08 01 8D 3E F0")
assert tcp_requests["holding_8"][2:] == h("00 00 00 06 01 03 00 00 00 08")

RTU, TCP = 0, 1


def sim_request(flags, address, records, faults=bytes(5)):
    """Header (flags, module address, faults), then each frame behind its length.
    TCP frames longer than a record are split: the target joins the stream."""
    if flags & TCP:
        records = [r[i:i + 255] for r in records for i in range(0, len(r), 255)]
    return bytes([flags, address]) + faults + b"".join(bytes([len(r)]) + r for r in records)


sim_requests = {"rtu_" + name: sim_request(RTU, 1, [frame]) for name, frame in rtu_requests.items()}
sim_requests.update({"tcp_" + name: sim_request(TCP, 1, [frame]) for name, frame in tcp_requests.items()})
cycle = ["input_registers_32", "holding_8", "write_registers_8", "discrete_inputs_8", "coils_8", "write_coils_8"]
sim_requests.update({
    "rtu_cycle": sim_request(RTU, 1, [rtu_requests[n] for n in cycle]),
    "tcp_cycle": sim_request(TCP, 1, [tcp_requests[n] for n in cycle]),
    "rtu_cycle_faults": sim_request(RTU, 1, [rtu_requests[n] for n in cycle] * 2, bytes([5, 3, 4, 2, 4])),
    "tcp_cycle_faults": sim_request(TCP, 7, [tcp_requests[n] for n in cycle] * 2, bytes([5, 3, 4, 2, 4])),
    "tcp_unit_0": sim_request(TCP, 7, [h("00 0B 00 00 00 06 00 06 00 00 00 2A")]),
    "tcp_split_frame": sim_request(TCP, 1, [tcp_requests["holding_8"][:5], tcp_requests["holding_8"][5:]]),
    "tcp_length_absurd": sim_request(TCP, 1, [h("00 01 00 00 FF FF 01 03 00 00 00 08")]),
    "tcp_protocol_1": sim_request(TCP, 1, [h("00 0A 00 01 00 06 01 01 00 00 00 08")]),
    "rtu_bad_crc": sim_request(RTU, 1, [h("01 04 00 00 00 20 F1 D3")]),
    "rtu_longest": sim_request(RTU | 2, 1, [h("01 0F 00 00 07 B0 F6") + bytes(246)]),
    # Found by fuzzing: a single coil's bad value outside the map is 03.
    "found_coil_value_before_address": h("0606 00a7 1806 0606 0610 3006 0606 0606 0518 a700 0600 0601 0005 0006 01ee 00"),
})


def line_record(kind, gap_us, chunk):
    return bytes([kind, gap_us >> 8, gap_us & 0xFF, len(chunk)]) + chunk


def line_input(line, records, pacing=bytes(5)):
    """Header (line, turnaround, burst, pause after, pause, pause every), then records."""
    return bytes([line]) + pacing + b"".join(line_record(*r) for r in records)


# 9600 8N1 (index 5 of the target's table): 1042 us a character, 4011 us of silence.
BAUD_9600, BAUD_1200, BAUD_115200 = 5, 2, 9
CHAR_9600 = 1042
request = rtu_requests["input_registers_32"]
write = rtu_requests["write_registers_8"]
lines = {
    "whole_then_silence": line_input(BAUD_9600, [(0, 0, request), (1, 5000, b"")]),
    "byte_by_byte": line_input(BAUD_9600, [(0, CHAR_9600, bytes([b])) for b in request] + [(1, 4012, b"")]),
    "at_the_deadline": line_input(BAUD_9600, [(0, 0, request), (6, 0, b""), (2, 0, b"")]),
    "split_by_silence": line_input(BAUD_9600, [(0, 0, request[:3]), (0, 4012, request[3:]), (1, 4012, b"")]),
    "just_not_silence": line_input(BAUD_9600, [(0, 0, request[:3]), (0, 4011, request[3:]), (1, 4012, b"")]),
    "cycle": line_input(BAUD_9600, [(0, 20000, rtu_requests[n]) for n in cycle] + [(1, 20000, b"")],
                        bytes([30, 0, 0, 0, 0])),
    "slow_line_paced": line_input(BAUD_1200 | 0x20, [(0, 0, write), (1, 30000, b"")], bytes([10, 4, 3, 50, 2])),
    "fast_line_bursts": line_input(BAUD_115200, [(0, 0, request), (1, 1751, b"")], bytes([5, 2, 0, 0, 0])),
    "overflow": line_input(BAUD_9600, [(0, 500, bytes(range(200)))] * 2 + [(1, 5000, b"")]),
    "clock_back": line_input(BAUD_9600, [(0, 0, request[:4]), (3, 3000, request[4:]), (1, 4012, b"")]),
    "crc_appended": line_input(BAUD_9600, [(8, 0, h("01 03 00 00 00 08")), (1, 5000, b"")]),
}



class ModuleRecorder:
    """libmodbus's server, as an independent module: each call hands it one
    request and returns its reply exactly as it put it on the wire."""

    class Mapping(ctypes.Structure):
        _fields_ = [(name, ctypes.c_int) for name in (
            "nb_bits", "start_bits", "nb_input_bits", "start_input_bits", "nb_input_registers",
            "start_input_registers", "nb_registers", "start_registers")] + [
            ("tab_bits", ctypes.POINTER(ctypes.c_uint8)), ("tab_input_bits", ctypes.POINTER(ctypes.c_uint8)),
            ("tab_input_registers", ctypes.POINTER(ctypes.c_uint16)),
            ("tab_registers", ctypes.POINTER(ctypes.c_uint16))]

    def __init__(self, lib):
        self.lib = lib
        p, i = ctypes.c_void_p, ctypes.c_int
        for name, arguments, result in [
                ("modbus_mapping_new", [i, i, i, i], ctypes.POINTER(self.Mapping)),
                ("modbus_mapping_free", [ctypes.POINTER(self.Mapping)], None),
                ("modbus_set_socket", [p, i], i),
                ("modbus_receive", [p, p], i),
                ("modbus_reply", [p, p, i, ctypes.POINTER(self.Mapping)], i)]:
            function = getattr(lib, name)
            function.argtypes, function.restype = arguments, result
        # The map the scan reads: input registers 100 up, holding registers
        # 1000 apart, discrete inputs and coils in a pattern.
        self.mapping = lib.modbus_mapping_new(64, 64, 64, 64)
        m = self.mapping.contents
        for j in range(64):
            m.tab_input_registers[j] = 100 + j
            m.tab_registers[j] = 1000 * j
            m.tab_input_bits[j] = (0x05 >> (j % 8)) & 1
            m.tab_bits[j] = (0x8D >> (j % 8)) & 1

    def _reply(self, ctx, request, peer_write, peer_read):
        query = ctypes.create_string_buffer(260)
        peer_write(request)
        n = self.lib.modbus_receive(ctx, query)
        assert n == len(request), (n, request)
        assert self.lib.modbus_reply(ctx, query, n, self.mapping) > 0
        return peer_read()

    def tcp(self, requests):
        ours, theirs = socket.socketpair()
        ctx = self.lib.modbus_new_tcp(b"127.0.0.1", 0)
        self.lib.modbus_set_socket(ctx, theirs.fileno())
        replies = [self._reply(ctx, r, ours.sendall, lambda: ours.recv(1024)) for r in requests]
        self.lib.modbus_free(ctx)
        ours.close()
        theirs.close()
        return replies

    def rtu(self, requests):
        master, slave = os.openpty()
        tty.setraw(master)
        ctx = self.lib.modbus_new_rtu(os.ttyname(slave).encode(), 9600, b"N", 8, 1)
        assert ctx and self.lib.modbus_connect(ctx) == 0
        self.lib.modbus_set_slave(ctx, 1)
        replies = [self._reply(ctx, r, lambda b: os.write(master, b), lambda: os.read(master, 1024))
                   for r in requests]
        self.lib.modbus_close(ctx)
        self.lib.modbus_free(ctx)
        os.close(master)
        os.close(slave)
        return replies


# The scan's six requests as the fuzzed scan sends them (set fields 0, 1000,
# ... 7000 and coils off, on, off, on ...), and the module's replies to them.
scan_pdus = [h("04 00 00 00 20"), h("03 00 00 00 08"),
             h("10 00 00 00 08 10") + b"".join(bytes([v >> 8, v & 0xFF]) for v in range(0, 8000, 1000)),
             h("02 00 00 00 08"), h("01 00 00 00 08"), h("0F 00 00 00 08 01 AA")]
module = ModuleRecorder(recorder.lib)
module_rtu = module.rtu([crc(b"\x01" + pdu) for pdu in scan_pdus])
module_tcp = module.tcp([bytes([0, t, 0, 0, 0, len(pdu) + 1, 1]) + pdu for t, pdu in enumerate(scan_pdus)])
assert module_rtu[0][:5] == h("01 04 40 00 64") and module_tcp[1][:11] == h("00 01 00 00 00 13 01 03 10 00 00")


def frames_input(tid, select, records):
    """Header (transaction identifier, capacity/window/tick), then records of
    kind, delay, cut, second delay and bytes."""
    return bytes([tid >> 8, tid & 0xFF, select]) + b"".join(
        bytes([kind, delay, cut, delay2, len(data)]) + data for kind, delay, cut, delay2, data in records)


RAW, OURS, STALE, ABSURD, HANG_UP = 0, 1, 2, 3, 4
reply = module_tcp[1]
reply_pdu = reply[7:]
tcp_frames = {
    "recorded_reply": frames_input(1, 0, [(RAW, 0, 0, 0, reply)]),
    "recorded_reply_late": frames_input(1, 0, [(RAW, 201, 0, 0, reply)]),
    "byte_by_byte": frames_input(1, 0, [(RAW, 10 * j, 0, 0, reply[j:j + 1]) for j in range(len(reply))]),
    "split_in_header": frames_input(1, 0, [(OURS, 5, 3, 40, reply_pdu)]),
    "split_past_window": frames_input(1, 0, [(OURS, 5, 9, 250, reply_pdu)]),
    "stale_then_ours": frames_input(1, 0, [(STALE, 0, 0, 0, reply_pdu), (OURS, 20, 0, 0, reply_pdu)]),
    "stale_split_over_ours": frames_input(1, 0, [(STALE, 0, 10, 30, reply_pdu), (OURS, 0, 0, 0, reply_pdu)]),
    "absurd_length": frames_input(1, 0, [(ABSURD | 0xF0, 0, 0, 0, reply_pdu)]),
    "length_1": frames_input(1, 0, [(ABSURD | 0x10, 0, 0, 0, b"")]),
    "garbage_then_ours": frames_input(1, 0, [(RAW, 0, 0, 0, h("FF FF 00")), (OURS, 1, 0, 0, reply_pdu)]),
    "hang_up_after_header": frames_input(1, 0, [(OURS | HANG_UP, 5, 7, 0, reply_pdu)]),
    "largest_frame": frames_input(0xFFFF, 0, [(OURS, 0, 0, 0, h("03 FA") + bytes(250))]),
    "small_capacity": frames_input(1, 6, [(OURS, 0, 0, 0, reply_pdu)]),
    "window_0_near_wrap": frames_input(1, (1 << 3) | (3 << 5), [(OURS, 0, 0, 0, reply_pdu)]),
    # Found by fuzzing: the scripted link copied from an empty piece's null
    # data, and delivered what was due after a hang-up.
    "found_empty_piece": h("0a50 2b00 0000 0000"),
    "found_after_hang_up": h("8325 0001 0061 9000 ff11 0c9e 005b aff2 d06a a6a6 0011 1410 1010 9e70 08"),
    "found_length_1_whole": h("532b 7e21 3b0a 502b"),
}


def scan_input(interface, address, cycles, records, stop=0xFF, tid=0, interval=0):
    """Header (interface and interval, module address, cycles, stop, transaction
    counter), then one record per request: kind, delay in 2 ms, bytes."""
    return bytes([interface | interval << 2, address, cycles - 1, stop, tid >> 8, tid & 0xFF]) + b"".join(
        bytes([kind, delay, len(data)]) + data for kind, delay, data in records)


AS_IS, RIGHT, CHANGED, EXCEPTION, SILENT, STALE_TOO, IN_TWO, TAIL = range(8)
OTHER_ADDRESS, HANGS_UP = 8, 16
scans = {
    "rtu_recorded_cycle": scan_input(SERIAL, 1, 1, [(AS_IS, 0, r) for r in module_rtu]),
    "tcp_recorded_cycle": scan_input(TCP_CLIENT, 1, 1, [(AS_IS, 0, r) for r in module_tcp]),
    "tcp_server_two_cycles": scan_input(TCP_SERVER, 1, 2, []),
    "rtu_three_cycles_100ms": scan_input(SERIAL, 247, 3, [], interval=2),
    "rtu_late": scan_input(SERIAL, 1, 2, [(RIGHT, 80, b"")] * 6),
    "tcp_late": scan_input(TCP_CLIENT, 1, 2, [(RIGHT, 105, b"")] * 6),
    "tcp_stale_and_right": scan_input(TCP_CLIENT, 1, 1, [(STALE_TOO, 0, b"")] * 6),
    "rtu_in_two": scan_input(SERIAL, 1, 1, [(IN_TWO, 0, bytes([3, 200]))] * 6),
    "tcp_in_two": scan_input(TCP_CLIENT, 1, 1, [(IN_TWO, 0, bytes([9, 20]))] * 6),
    "rtu_changed": scan_input(SERIAL, 1, 1, [(CHANGED, 0, bytes([j, 0x40])) for j in range(6)]),
    "exceptions": scan_input(TCP_CLIENT, 9, 1, [(EXCEPTION, 0, bytes([j])) for j in range(6)]),
    "silent": scan_input(SERIAL, 1, 1, [(SILENT, 0, b"")] * 6),
    "other_address": scan_input(TCP_CLIENT, 1, 1, [(RIGHT | OTHER_ADDRESS, 0, b"")] * 6),
    "garbage_tail": scan_input(SERIAL, 1, 1, [(TAIL, 0, bytes(range(40)))] * 6),
    "hang_up": scan_input(TCP_CLIENT, 1, 1, [(RIGHT, 0, b""), (RIGHT | HANGS_UP, 0, b"")]),
    "stop_during_third": scan_input(SERIAL, 1, 2, [], stop=2),
    "transaction_wrap": scan_input(TCP_CLIENT, 1, 2, [], tid=0xFFFD),
    # Found by fuzzing: the requests after a hang-up never reach the module.
    "found_request_after_hang_up": h("ff08 01ff 0600 3202 00"),
    # Found by fuzzing: the last exchange is looked at after the channel closed.
    "found_last_look_after_close": h("0600 4400 95ef"),
}

IPV4_TEXT = re.compile(rb"(?<![0-9.])(\d{1,3})\.\d{1,3}\.\d{1,3}\.\d{1,3}(?![0-9])")


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        # A seed that reads like an address of another machine trips the
        # repository's network check.
        for match in IPV4_TEXT.finditer(data):
            assert match.group(1) == b"127", (target, name, match.group(0))
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("fuzz_reply", replies)
write("fuzz_hexframe", {name: bytes([count & 0xFF]) + text.encode("utf-8")
                        for name, (count, text) in hexframes.items()})
write("fuzz_sim_request", sim_requests)
write("fuzz_sim_rtu_line", lines)
write("fuzz_tcp_frames", tcp_frames)
write("fuzz_scan", scans)
