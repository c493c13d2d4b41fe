"""The conformance table through the Python package: every row as the C++
and C# runners run it, through the package's own face (Client, Tags, the
exceptions)."""
import os
import re
import time

import pytest

import plcrtu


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
