"""The plcrtu tool against misbehaving peers: each row runs the tool against
one hostile peer and must end within its bound, with its exit code and its
error, and every value the tool shows must be the value the peer holds.

  python3 -m pytest test_hostile.py --tool TOOL [--wine WINE]
"""
import json
import os
import subprocess
import sys
import time
import tty

import pytest

import peers

CHAIN = ["read", "N0", "2", "then", "read", "N100", "2", "then", "read", "N200", "2"]
# Wine's own start of each run, on top of the bounds below.
WINE_SLACK_S = 3.0

def tcp(behaviour):
    return lambda: peers.Peer(behaviour)


# (name, peer, arguments after the link, exit, bound in seconds, what the error must say)
ROWS = [
    ("silent", tcp(peers.silent), ["read", "N0", "2"], 1, 5.0, "timeout after 3 tries"),
    ("junk stream", tcp(peers.junk), ["read", "N0", "2"], 1, 4.0, "never went quiet"),
    ("other station, endless stream", tcp(peers.other_station_stream), ["read", "N0", "2"], 1, 4.0, "never went quiet"),
    ("other station, 3 s after each request", tcp(peers.other_station_answers), ["read", "N0", "2"], 1, 4.0,
     "never went quiet"),
    ("answers 300 ms late", tcp(peers.late(300)), CHAIN, 0, 3.0, None),
    ("answers 300 ms late, block read of 96 words", tcp(peers.late(300)), ["block-read", "N0", "96"], 0, 3.0, None),
    ("answers 800 ms late", tcp(peers.late(800)), CHAIN, 1, 6.0, "timeout after 3 tries"),
    ("answers 800 ms late, --timeout 1500", tcp(peers.late(800)), ["--timeout", "1500"] + CHAIN, 0, 4.0, None),
    ("half-close after the request", tcp(peers.half_close), ["read", "N0", "2"], 1, 2.0, "closed the connection"),
    ("trickle, a byte every 30 ms", tcp(peers.trickle(30)), CHAIN, 0, 3.0, None),
    ("trickle, a byte every 200 ms", tcp(peers.trickle(200)), ["read", "N0", "2"], 1, 7.0, None),
    ("double answers", tcp(peers.double), CHAIN + ["then", "block-read", "N0", "96"], 0, 2.0, None),
    ("write echo of another address", tcp(peers.wrong_echo), ["write", "N5", "7", "then", "read", "N0", "2"], 1, 4.0,
     "does not echo the request"),
    ("read reply with a wrong byte count", tcp(peers.wrong_count), ["read", "N0", "2"], 1, 4.0, "reply byte count 2"),
    ("full accept queue", peers.FullQueue, ["read", "N0", "2"], 1, 5.0, "cannot connect"),
]


def results(out):
    """Every step result the tool printed: objects with a start and values."""
    found = []

    def walk(v):
        if isinstance(v, dict):
            if "start" in v and "values" in v:
                found.append(v)
            for x in v.values():
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)

    if out.strip():
        walk(json.loads(out))
    return found


def check_no_wrong_data(out, args):
    """Every value read is the peer's; returns how many read steps were shown."""
    reads = 0
    for r in results(out):
        if r.get("command") not in ("read", "block-read"):
            continue
        assert r["area"] == "N", r  # area N: element e is Modbus address e
        want = [peers.value(r["start"] + i) for i in range(len(r["values"]))]
        assert r["values"] == want, f"wrong data for {r['area']}{r['start']}: {r['values']} != {want}"
        reads += 1
    return reads


def run(tool, args, bound):
    start = time.monotonic()
    p = tool.start(["--json"] + args)
    try:
        out, err = p.communicate(timeout=bound + 30)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        pytest.fail(f"plcrtu {' '.join(args)} still running after {bound + 30} s")
    return p.returncode, out, err, time.monotonic() - start


def figure(name, rc, seconds, err):
    what = err.strip().splitlines()[-1] if err.strip() else "done"
    sys.stderr.write(f"[ figures ] {name} | exit {rc} | {seconds:.2f} s | {what}\n")


@pytest.mark.parametrize("name,make,args,code,bound,message", ROWS, ids=[r[0] for r in ROWS])
def test_hostile_peer(tool, name, make, args, code, bound, message):
    peer = make()
    try:
        rc, out, err, seconds = run(tool, ["--tcp", f"127.0.0.1:{peer.port}"] + args, bound)
    finally:
        peer.close()
    if tool.windows and not out.strip() and not err.strip():
        # With --json the tool always prints its result: a run that printed
        # nothing never started (Wine now and then fails to launch a program
        # on a loaded machine). Once more against a fresh peer, then judge.
        peer = make()
        try:
            rc, out, err, seconds = run(tool, ["--tcp", f"127.0.0.1:{peer.port}"] + args, bound)
        finally:
            peer.close()
    figure(name, rc, seconds, err)
    reads = check_no_wrong_data(out, args)
    assert rc == code, f"exit {rc}, expected {code}: {err.strip()[-300:]}"
    if code == 0:
        assert reads == sum(1 for a in args if a in ("read", "block-read")), "a read step is missing"
    if message:
        assert message in err, err
    limit = bound + (WINE_SLACK_S if tool.windows else 0)
    assert seconds <= limit, f"took {seconds:.2f} s, bound {limit} s"


def test_pty_nobody_reads(tool):
    """A serial line whose other end never reads: the send gives up."""
    if tool.windows:
        pytest.skip("a pty is a POSIX path; Wine's COM ports are covered by the interop tests")
    master, slave = os.openpty()
    try:
        tty.setraw(slave)
        os.set_blocking(slave, False)
        # Fill what the terminal buffers towards the end nobody reads; the
        # kernel moves bytes on behind the writer, so until nothing more fits.
        deadline = time.monotonic() + 10
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 0.3 and time.monotonic() < deadline:
            try:
                os.write(slave, b"\0" * 256)
                quiet_since = time.monotonic()
            except BlockingIOError:
                time.sleep(0.02)
        try:
            while True:
                os.write(slave, b"\0")
        except BlockingIOError:
            pass
        rc, out, err, seconds = run(tool, ["--serial", os.ttyname(slave), "read", "N0", "2"], 4.0)
    finally:
        os.close(slave)
        os.close(master)
    figure("pty nobody reads", rc, seconds, err)
    assert check_no_wrong_data(out, []) == 0
    assert rc == 1, err
    assert "cannot send" in err, err
    assert seconds <= 4.0
