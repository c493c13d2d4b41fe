"""The driver through the binding, against frames worked out by hand: the
plan the record holds after each build, and the check of good and bad replies."""
import pytest

import plcrtu
from plcrtu.driver import _pe_bits

# (build, arguments, frames as (sendoff, bytes, recvlen, datalen, frameaddr or None, framewords or None))
BUILDS = [
    ("read", ("N", 1, 100, 10), [(0, "01 03 00 64 00 0A 84 12", 25, 20, 100, None)]),
    ("read", ("j", 1, 3000, 1), [(0, "01 03 00 78 00 01 04 13", 7, 2, 3000, None)]),
    ("read", ("X", 1, 0, 2), [(0, "01 01 50 00 00 20 2C D2", 9, 4, 0, None)]),
    ("write", ("N", 1, 100, [0x1234]), [(0, "01 06 00 64 12 34 C5 62", 8, 0, None, None)]),
    ("write", ("N", 1, 100, [10, 0x0102]), [(0, "01 10 00 64 00 02 04 00 0A 01 02 54 27", 8, 0, None, None)]),
    ("write", ("d", 3, 10, [1, 2, 3]), [(0, "03 10 A0 0A 00 03 06 00 01 00 02 00 03 1F E1", 8, 0, None, None)]),
    ("set_bit", ("Y", 1, 5, True), [(0, "01 05 60 05 FF 00 82 3B", 8, 0, None, None)]),
    ("set_bit", ("Y", 1, 5, False), [(0, "01 05 60 05 00 00 C3 CB", 8, 0, None, None)]),
    ("block_read", ("d", 1, 100, 70), [(0, "01 03 A0 64 00 20 27 CD", 69, 64, 100, 32),
                                       (8, "01 03 A0 84 00 20 26 3B", 69, 64, 132, 32),
                                       (16, "01 03 A0 A4 00 06 A6 2B", 17, 12, 164, 6)]),
    ("block_write", ("N", 1, 100, [0x1234, 0x5678, 0x9ABC]),
     [(0, "01 10 00 64 00 03 06 12 34 56 78 9A BC EC DD", 8, 0, None, None)]),
    ("block_write", ("R", 2, 16, list(range(1, 34))),
     [(0, "02 10 50 10 00 20 40 " + " ".join(f"00 {k:02X}" for k in range(1, 33)) + " EC 6D", 8, 0, None, None),
      (73, "02 10 50 30 00 01 02 00 21 27 4D", 8, 0, None, None)]),
]


@pytest.mark.parametrize("method,args,want", BUILDS, ids=[f"{m}{a[:3]}" for m, a, _ in BUILDS])
def test_build_gives_the_hand_checked_frames_and_plan(driver, method, args, want):
    plan = getattr(driver, method)(*args)
    assert plan.station == args[1]
    got = [(f.sendoff, f.data.hex(" ").upper(), f.recvlen, f.datalen,
            f.frameaddr if w[4] is not None else None, f.framewords if w[5] is not None else None)
           for f, w in zip(plan.frames, want)]
    assert len(plan.frames) == len(want)
    assert got == want
    assert driver.record.framenum == len(want)
    assert driver.record.curframe == 0


# The reply to N100 10: 01 03 14, data 11..24, CRC EF7A low byte first.
REPLY = bytes.fromhex("01 03 14" + "".join(f"{b:02X}" for b in range(0x11, 0x25)) + "7A EF")


def test_check_returns_the_data_of_a_good_reply_and_none_for_a_bad_one(driver):
    driver.read("N", 1, 100, 10)
    assert driver.check(1, REPLY) == bytes(range(0x11, 0x25))
    assert driver.record.recvok == 1
    for at in (0, 3, 22, 24):
        bad = bytearray(REPLY)
        bad[at] ^= 0x01
        assert driver.check(1, bytes(bad)) is None, f"byte {at} changed"
        assert driver.record.recvok == 0
    assert driver.check(1, REPLY[:-1]) is None, "one byte short"


def test_every_call_binds_through_the_callback(driver):
    before = driver.bindcalls
    driver.read("N", 1, 100, 10)
    driver.check(1, REPLY)
    assert driver.bindcalls == before + 2
    assert driver.call() == 0


@pytest.mark.parametrize("call", [
    lambda d: d.write("N", 1, 0, [65536]),
    lambda d: d.write("N", 1, 0, [0] * 641),
    lambda d: d.block_write("N", 1, 0, [0] * 3201),
    lambda d: d.read("NN", 1, 0, 1),
    lambda d: d.read("N", 256, 0, 1),
    lambda d: d.check(0, REPLY),
], ids=["word too big", "641 words", "3201 block words", "two-letter area", "station 256", "frame 0"])
def test_bad_arguments_are_refused_before_the_driver_sees_them(driver, call):
    with pytest.raises(ValueError):
        call(driver)


def test_a_missing_or_foreign_library_is_a_library_error(library):
    with pytest.raises(plcrtu.LibraryError, match="cannot load"):
        plcrtu.Driver("/nonexistent/libplcrtu.so")
    with pytest.raises(plcrtu.LibraryError, match="has no DllFun"):
        plcrtu.Driver("libc.so.6")


def test_the_width_of_a_dll_is_read_from_its_header(tmp_path):
    # What decides "load the DLL that matches your process" on Windows.
    for machine, bits in ((0x014C, 32), (0x8664, 64), (0x01C4, None)):
        head = bytearray(512)
        head[0:2] = b"MZ"
        head[0x3C:0x40] = (0x80).to_bytes(4, "little")
        head[0x80:0x84] = b"PE\0\0"
        head[0x84:0x86] = machine.to_bytes(2, "little")
        f = tmp_path / f"m{machine:x}.dll"
        f.write_bytes(bytes(head))
        assert _pe_bits(str(f)) == bits
    (tmp_path / "not.dll").write_bytes(b"\x7fELF" + bytes(100))
    assert _pe_bits(str(tmp_path / "not.dll")) is None
