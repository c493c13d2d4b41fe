"""The conformance table through the Python package: every row as the C++
and C# runners run it, through the package's own face (Client, Tags, the
exceptions)."""
import os
import re
import struct
import time

import pytest

import plcrtu
from roundtrip_reference import FNV_OFFSET, FNV_PRIME, MASK, splitmix64


def line_text(line):
    peers = dict(item.split("=", 1) for item in os.environ.get("PLCRTU_PEERS", "").split(",") if "=" in item)

    def peer(m):
        if m.group(1) not in peers:
            pytest.fail(f"no peer {m.group(1)} (run through with_peers.py)")
        return peers[m.group(1)]
    return re.sub(r"\{(\w+)\}", peer, line)


def words(w):
    if isinstance(w, list):
        return w
    first, count = w["range"]
    return [(first + k) & 0xFFFF for k in range(count)]


def kind_of(call):
    """Runs call; its result and the kind, station and code of what it raised."""
    try:
        return call(), "ok", None
    except plcrtu.PlcrtuError as e:
        assert str(e), "a failure without a text"
        return None, e.kind, e


def test_package_is_installed():
    assert "site-packages" in plcrtu.__file__


def test_row(row):
    line = line_text(row["line"])
    if "open" in row:
        result, kind, _ = kind_of(lambda: plcrtu.Client(line))
        assert kind == row["open"]
        return
    with plcrtu.Client(line) as c:
        for n, step in enumerate(row["steps"], 1):
            want = step["expect"]
            call = step["call"]
            el = step.get("element", "")
            st = step.get("station", 1)
            tags = None
            if call == "set_timeout":
                fn = lambda: setattr(c, "timeout", step["ms"])
            elif call == "set_tries":
                fn = lambda: setattr(c, "tries", step["n"])
            elif call == "read_words":
                fn = lambda: c.read_words(el, step["count"], station=st)
            elif call == "read_bits":
                fn = lambda: [int(b) for b in c.read_bits(el, step["count"], station=st)]
            elif call == "block_read":
                fn = lambda: c.block_read(el, step["count"], station=st)
            elif call == "write_words":
                fn = lambda: c.write(el, words(step["words"]), station=st)
            elif call == "block_write":
                fn = lambda: c.block_write(el, words(step["words"]), station=st)
            elif call == "set_bit":
                fn = lambda: c.set(el, step["on"], station=st)
            elif call == "read_value":
                fn = lambda: c.read_value(el, step["type"], step.get("order", "ABCD"), station=st)
            elif call == "write_value":
                fn = lambda: c.write_value(el, step["value"], step["type"], step.get("order", "ABCD"), station=st)
            elif call == "read_tags":
                def fn():
                    nonlocal tags
                    tags = plcrtu.Tags.parse(step["tags"])
                    return c.readings(tags)
            else:
                pytest.fail(f"unknown call {call}")
            start = time.monotonic()
            result, kind, exc = kind_of(fn)
            ms = (time.monotonic() - start) * 1000
            where = f"step {n}: {call} {el}"
            kinds = want["kind"] if isinstance(want["kind"], list) else [want["kind"]]
            if call == "read_tags" and kind == "ok":
                # The list reads as a whole; its outcome is its first failure.
                failed = [r.error for r in result if r.error]
                if failed:
                    kind, exc = failed[0].kind, failed[0]
            assert kind in kinds, f"{where}: {kind} ({exc}), expected {kinds}"
            if "code" in want:
                assert exc is not None and exc.code == want["code"], where
            if "station" in want:
                assert exc is not None and exc.station == want["station"], where
            if "max_ms" in want:
                assert ms <= want["max_ms"], f"{where}: {ms:.0f} ms"
            if "words" in want:
                assert result == words(want["words"]), where
            if "bits" in want:
                assert result == want["bits"], where
            if "value" in want:
                assert result == want["value"], where
            if "requests" in want:
                assert tags is not None and tags.requests == want["requests"], where
                assert tags.plan.strip(), where
            if "readings" in want:
                assert result is not None and len(result) == len(want["readings"]), where
                for r, w in zip(result, want["readings"]):
                    assert (r.error.kind if r.error else "ok") == w["kind"], f"{where}: {r}"
                    if "value" in w:
                        assert r.value == w["value"], f"{where}: {r}"


BLOCK = 640  # words one block read takes


def value_of(type_, bits):
    """The Python value of these bits and its registers (ABCD), or None for an
    infinity or a NaN."""
    if type_ == "f64":
        if bits >> 52 & 0x7FF == 0x7FF:
            return None
        return struct.unpack(">d", bits.to_bytes(8, "big"))[0], list(struct.unpack(">4H", bits.to_bytes(8, "big")))
    if type_ == "f32":
        b = (bits & 0xFFFFFFFF).to_bytes(4, "big")
        if bits >> 23 & 0xFF == 0xFF:
            return None
        return struct.unpack(">f", b)[0], list(struct.unpack(">2H", b))
    if type_ in ("u32", "s32"):
        b = (bits & 0xFFFFFFFF).to_bytes(4, "big")
        return struct.unpack(">I" if type_ == "u32" else ">i", b)[0], list(struct.unpack(">2H", b))
    b = (bits & 0xFFFF).to_bytes(2, "big")
    return struct.unpack(">H" if type_ == "u16" else ">h", b)[0], [bits & 0xFFFF]


@pytest.mark.parametrize("type_", ["f32", "f64", "u16", "s16", "u32", "s32"])
def test_every_value_round_trips_to_its_registers(roundtrip, type_):
    """Random values written as Python holds them (a float, an int) leave
    exactly the registers of their bits, and the registers' digest is the
    table's, as the C++ and C# runners find it."""
    checkpoints = {int(n): d for n, d in roundtrip["digests"][type_].items()}
    count = max(checkpoints)
    bits = splitmix64(roundtrip["seed"])
    digest, done, bad = FNV_OFFSET, 0, []
    with plcrtu.Client(roundtrip["line"]) as c:
        write = c.write_value
        while done < count:
            want, values = [], []
            while done + len(values) < count and len(want) < BLOCK:
                v = value_of(type_, next(bits))
                if v is None:
                    continue
                write(f"d{len(want)}", v[0], type_)
                want += v[1]
                values.append(v[0])
            got = c.block_read("d0", len(want))
            w = len(want) // len(values)
            for i, value in enumerate(values):
                regs = got[i * w:(i + 1) * w]
                if regs != want[i * w:(i + 1) * w] and len(bad) < 5:
                    bad.append(f"{value!r}: {[hex(r) for r in regs]}")
                for r in regs:
                    digest = ((digest ^ (r >> 8)) * FNV_PRIME) & MASK
                    digest = ((digest ^ (r & 0xFF)) * FNV_PRIME) & MASK
                done += 1
                if done in checkpoints:
                    assert f"{digest:016x}" == checkpoints[done], f"{type_} after {done} values"
    assert not bad, f"{type_} values that left other registers: {bad}"
