"""The adapter's echo on each kind of line, the same in each front that
describes a line: the tool's options, the configuration file and the C
interface's line string. Echo is read back on every RTU line, over TCP too
(a serial device server on two-wire RS-485 hears its own transmission), and
refused on a Modbus TCP line, naming the input.

  python3 -m pytest test_line_echo.py --tool TOOL --host-library LIBPLCRTU_HOST
"""
import ctypes
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tooltest import stop, wait_line  # noqa: E402

from hostlib import HostError, load  # noqa: E402

USAGE = 2
REFUSED = 1  # PLCRTU_HOST_REFUSED


@pytest.fixture(scope="module")
def echoing(tool):
    """RTU over TCP to a simulator that hears its own transmission: each
    request comes back before the answer, as through a device server on a
    two-wire bus. Only a master that reads the echo back gets the answer."""
    p = tool.start(["sim", "--tcp", "127.0.0.1:0", "--echo"])
    try:
        yield "127.0.0.1:" + wait_line(p, "plcrtu sim").rsplit(":", 1)[1]
    finally:
        stop(p)


@pytest.fixture(scope="module")
def host(request):
    return load(request)


def through_tool(tool, tmp_path, kind, address, value):
    """(exit, value read back or None, stderr) for the tool's options."""
    option = "--tcp" if kind == "rtu" else "--modbus-tcp"
    return run_tool(tool, [option, address, "--echo"], value)


def through_file(tool, tmp_path, kind, address, value):
    """The same with the line and its echo in the file; a Modbus TCP line
    comes from the command line, over the file's transport."""
    path = tmp_path / "plant.toml"
    path.write_text(f'[[line]]\nname = "hall"\ntcp = "{address}"\necho = true\n')
    args = ["--config", str(path)] + ([] if kind == "rtu" else ["--modbus-tcp", address])
    return run_tool(tool, args, value)


def run_tool(tool, args, value):
    rc, out, err = tool.run(args + ["--retries", "1", "--json", "write", "N5", str(value), "then", "read", "N5"])
    if rc != 0:
        return rc, None, err
    return rc, json.loads(out)["steps"][1]["values"][0], err


def through_string(host, kind, address, value):
    """(kind of the result, value read back or None, message) for the C interface."""
    text = ("rtu-tcp:" if kind == "rtu" else "modbus-tcp:") + address + "?echo"
    line, err = ctypes.c_void_p(), HostError()
    r = host.plcrtu_host_open(text.encode(), None, ctypes.byref(line), ctypes.byref(err))
    if r != 0:
        return r, None, err.text.decode()
    try:
        words = (ctypes.c_uint16 * 1)(value)
        r = host.plcrtu_host_write_words(line, 1, b"N5", words, 1, ctypes.byref(err))
        if r == 0:
            words[0] = 0
            r = host.plcrtu_host_read_words(line, 1, b"N5", words, 1, ctypes.byref(err))
        return r, words[0] if r == 0 else None, err.text.decode()
    finally:
        host.plcrtu_host_close(line)


# (front, line kind, the refusal's code and what it names; None: read back)
CASES = [
    ("option", "rtu", None),
    ("option", "modbus", (USAGE, "--echo with --modbus-tcp: echo is for RTU lines; Modbus TCP has no local echo")),
    ("file", "rtu", None),
    ("file", "modbus", (USAGE, "plant.toml:4:8: line[1].echo: echo is for RTU lines; Modbus TCP has no local echo")),
    ("string", "rtu", None),
    ("string", "modbus", (REFUSED, "?echo': echo is for RTU lines; Modbus TCP has no local echo")),
]


@pytest.mark.parametrize("front,kind,refused", CASES, ids=[f"{f}-{k}" for f, k, _ in CASES])
def test_echo_is_read_back_on_rtu_lines_and_refused_on_modbus_tcp(request, tool, echoing, tmp_path, front, kind,
                                                                   refused):
    value = 100 + [c[:2] for c in CASES].index((front, kind))
    if front == "string":
        code, got, message = through_string(request.getfixturevalue("host"), kind, echoing, value)
    else:
        code, got, message = (through_tool if front == "option" else through_file)(tool, tmp_path, kind, echoing,
                                                                                   value)
    if refused is None:
        # The simulator echoes every request: only a master reading the echo
        # back before the reply gets the value it wrote.
        assert (code, got) == (0, value), message
    else:
        assert code == refused[0] and got is None, message
        assert refused[1] in message, message
