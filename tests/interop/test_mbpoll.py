"""Interop: mbpoll (a libmodbus master) against the tool's simulator on a
pty (plcrtu sim --pty): mbpoll writes what mbpoll and plcrtu read back, and
reads what plcrtu wrote.

  python3 -m pytest test_mbpoll.py --tool TOOL
"""
import shutil
import subprocess

import pytest

from tooltest import BIT_BASES, WORD_BASES, stop, wait_line

D = WORD_BASES["d"]


@pytest.fixture(scope="module")
def sim(tool, tmp_path_factory):
    if not shutil.which("mbpoll"):
        pytest.skip("mbpoll is not installed (Debian package mbpoll)")
    path = str(tmp_path_factory.mktemp("mbpoll") / "sim")
    proc = tool.start(["sim", "--pty", "--link", path])
    try:
        wait_line(proc, "plcrtu sim")
        yield path
    finally:
        stop(proc)


def poll(path, *args, values=()):
    p = subprocess.run(["mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-a", "1", "-0", "-1", *args, path,
                        *values], capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


def polled(out):
    """The values mbpoll printed, by reference."""
    got = {}
    for line in out.splitlines():
        if line.startswith("[") and "]:" in line:
            ref, val = line.split("]:")
            got[int(ref[1:])] = int(val.strip())
    return got


def test_mbpoll_writes_and_both_read(tool, sim):
    rc, _, err = poll(sim, "-t", "4", "-r", "100", values=["11", "22", "33"])
    assert rc == 0, f"mbpoll write of N100..N102: {err}"
    rc, _, err = poll(sim, "-t", "0", "-r", str(BIT_BASES["Y"] + 5), values=["1"])
    assert rc == 0, f"mbpoll write of coil Y5: {err}"
    rc, out, _ = poll(sim, "-t", "4", "-r", "100", "-c", "3")
    assert polled(out) == {100: 11, 101: 22, 102: 33}, "mbpoll read of N100..N102"
    res = tool.json(["--serial", sim, "read", "N100", "3", "then", "read", "Y0", "16"])
    assert res[0]["values"] == [11, 22, 33], "plcrtu read of what mbpoll wrote"
    assert res[1]["values"] == [0] * 5 + [1] + [0] * 10, "plcrtu read of the coil mbpoll set"


# What plcrtu writes, and what mbpoll must read of it: (mbpoll arguments, values).
PLCRTU_WRITES = ["write", "d10", "7", "8", "9", "then", "set", "M3", "on", "then",
                 "block-write", "d200"] + [str(1000 + k) for k in range(100)]
MBPOLL_READS = [
    ("d10..d12", ["-t", "4", "-r", str(D + 10), "-c", "3"], {D + 10: 7, D + 11: 8, D + 12: 9}),
    ("coils M0..M7", ["-t", "0", "-r", "0", "-c", "8"], {k: int(k == 3) for k in range(8)}),
    ("block d200..d299", ["-t", "4", "-r", str(D + 200), "-c", "100"], {D + 200 + k: 1000 + k for k in range(100)}),
]


@pytest.fixture(scope="module")
def plcrtu_wrote(tool, sim):
    tool.json(["--serial", sim] + PLCRTU_WRITES)
    return sim


@pytest.mark.parametrize("args,want", [r[1:] for r in MBPOLL_READS], ids=[r[0] for r in MBPOLL_READS])
def test_mbpoll_reads_what_plcrtu_wrote(plcrtu_wrote, args, want):
    rc, out, err = poll(plcrtu_wrote, *args)
    assert rc == 0, err
    assert polled(out) == want


def test_simulator_exception_reaches_mbpoll(sim):
    rc, out, err = poll(sim, "-t", "4", "-r", "65535", "-c", "2")
    assert rc != 0 and "Illegal data address" in out + err, (out + err).strip()[-80:]
