#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/) from the
frames and texts worked out for the codec and the calculator. Run it again
after changing the list; the files are committed."""
import os
import shutil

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


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("fuzz_reply", replies)
write("fuzz_hexframe", {name: bytes([count & 0xFF]) + text.encode("utf-8")
                        for name, (count, text) in hexframes.items()})
