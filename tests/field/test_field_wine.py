"""plcrtu.exe under Wine on a COM port above COM9: Wine maps COM12 onto a pty
(a port entry in the prefix's registry, which Wine's mount manager turns
into the device and its SERIALCOMM entry at boot), the tool opens it by its
bare name, lists it among the ports, and scans and probes the station
behind it (pymodbus, as in the interop tests)."""
import contextlib
import os
import shutil
import subprocess
import sys

import pytest

from tooltest import PtyPair, stop, wait_line

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop")
PYTHON = sys.executable
PORT = "COM12"
STATION = 7


def wine_tools(tool):
    wine = tool.prefix[0]
    server = shutil.which("wineserver") or os.path.join(os.path.dirname(wine), "wineserver")
    return wine, server


def restart(tool, server):
    """Wine reads its port entries when it boots."""
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "timeout": 120}
    subprocess.run([server, "-k"], **quiet)
    subprocess.run([server, "-w"], **quiet)
    subprocess.run([server, "-p30"], **quiet)
    # The boot's services inherit the first run's output: not a pipe of a test.
    subprocess.run(tool.prefix + ["--version"], **quiet)


@contextlib.contextmanager
def com_port(tool, device):
    wine, server = wine_tools(tool)
    key = r"HKLM\Software\Wine\Ports"
    subprocess.run([wine, "reg", "add", key, "/v", PORT, "/d", device, "/f"], capture_output=True, check=True,
                   timeout=120)
    restart(tool, server)
    try:
        yield PORT
    finally:
        # The entry goes; the mapping goes with the next boot, and leaves
        # nothing behind that another port's test would meet.
        subprocess.run([wine, "reg", "delete", key, "/v", PORT, "/f"], capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def line(tool):
    if not tool.windows:
        pytest.skip("the COM port tests run plcrtu.exe under Wine")
    probe = subprocess.run([PYTHON, "-c", "import pymodbus.server, serial"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("pymodbus is not installed (Debian packages python3-pymodbus, python3-serial)")
    pair = PtyPair()
    dump = os.path.join(pair.dir, "dump")
    proc = subprocess.Popen([PYTHON, os.path.join(HERE, "pymodbus_server.py"), "--serial", pair.a, "--station",
                             str(STATION), "--dump", dump], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_line(proc, "pymodbus server")
        with com_port(tool, pair.b) as port:
            yield port
    finally:
        stop(proc)
        pair.close()


def run(tool, args):
    rc, out, err = tool.run(args)
    assert rc == 0, f"plcrtu {' '.join(args)}: exit {rc}: {err.strip()[-600:]}"
    return out, err


def test_ports_lists_com12(tool, line):
    out, _ = run(tool, ["ports"])
    assert any(l.split()[:2] == ["COM", line] for l in out.splitlines()), out


def test_com12_opened_by_its_bare_name(tool, line):
    out, _ = run(tool, ["--serial", line, "--station", str(STATION), "--timeout", "2000", "--json",
                        "write", "N3", "4", "5", "then", "read", "N3", "2"])
    assert '"values":[4,5]' in out.replace(" ", ""), out


def test_scan_and_probe_over_com12(tool, line):
    out, _ = run(tool, ["--serial", line, "--timeout", "300", "scan", "--stations", "5-9"])
    assert f"1 station answered: {STATION}" in out, out
    out, err = run(tool, ["--serial", line, "--station", str(STATION), "--timeout", "2000", "--rs485",
                          "probe", "N0", "--count", "5"])
    assert "answered 5 of 5" in out, out
    # Wine's serial layer has no RTS toggle; whatever the port says, it says once.
    assert err.count("note:") <= 1, err
