"""Fixtures of the binding's tests: the built library, the plcrtu tool's
simulator on TCP and on a pseudo-terminal, and a pymodbus RTU server. Every
peer runs as a child process with a bounded start and is stopped afterwards."""
import os
import re
import select
import socket
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def pytest_addoption(parser):
    g = parser.getgroup("plcrtu")
    g.addoption("--library", help="the built driver library (libplcrtu.so)")
    g.addoption("--host-library", help="the built host library (libplcrtu_host.so), which Client loads")
    g.addoption("--tool", help="the built plcrtu tool, for its simulator")
    g.addoption("--header", help="plcrtu.h, to check the record layout against")
    g.addoption("--version-header", help="the build's plcrtu_version.h")
    g.addoption("--installed", action="store_true",
                help="the package must be imported from an installation, not from src/")


def _option(config, name):
    value = config.getoption(name)
    if not value:
        pytest.fail(f"--{name.lstrip('-')} is required for this test")
    return value


@pytest.fixture(scope="session")
def library(pytestconfig):
    path = _option(pytestconfig, "--library")
    assert os.path.exists(path), f"no library at {path}"
    os.environ["PLCRTU_DRIVER"] = path  # what Driver() loads when no path is given
    return path


@pytest.fixture(scope="session", autouse=True)
def host_library(pytestconfig):
    """The host library, through PLCRTU_LIBRARY as a user points at it."""
    path = _option(pytestconfig, "--host-library")
    assert os.path.exists(path), f"no host library at {path}"
    os.environ["PLCRTU_LIBRARY"] = path
    return path


@pytest.fixture
def driver(library):
    import plcrtu
    return plcrtu.Driver(library)


class Peer:
    """A child process whose first line of output tells where it serves."""

    def __init__(self, args, pattern, what, timeout=10.0, env=None):
        self.what = what
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + timeout
        seen = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], deadline - time.monotonic())
            if not ready:
                break
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
            m = re.search(pattern, seen.decode(errors="replace"))
            if m:
                self.match = m
                return
        self.stop()
        raise RuntimeError(f"{what} did not start in {timeout} s; it printed: {seen!r}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


@pytest.fixture
def sim_tcp(pytestconfig, library):
    """plcrtu sim --tcp on an ephemeral loopback port; yields a function that
    starts one with tool options (faults), returning host:port."""
    tool = _option(pytestconfig, "--tool")
    peers = []

    def start(*options):
        env = dict(os.environ, PLCRTU_DRIVER=library)
        p = Peer([tool, "--driver", library, *options, "sim", "--tcp", "127.0.0.1:0"],
                 r"on (127\.0\.0\.1:\d+)", "plcrtu sim --tcp", env=env)
        peers.append(p)
        return p.match.group(1)

    yield start
    for p in peers:
        p.stop()


@pytest.fixture
def sim_pty(pytestconfig, library):
    tool = _option(pytestconfig, "--tool")
    p = Peer([tool, "--driver", library, "sim", "--pty"], r"on (/dev/\S+)", "plcrtu sim --pty")
    yield p.match.group(1)
    p.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def pymodbus_tcp():
    """A pymodbus RTU server on TCP (RTU frames on the stream), station 1,
    addresses as in the frame. Yields host:port once it accepts connections."""
    pytest.importorskip("pymodbus")
    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "pymodbus_peer.py"), str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 15
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                raise RuntimeError(f"the pymodbus server did not start: {proc.stderr.read().decode()[-2000:]}")
            time.sleep(0.05)
    yield f"127.0.0.1:{port}"
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)
