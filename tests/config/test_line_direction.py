"""RS-485 mode and RTS timing on a line that has no serial port, the same
in each front that describes a line: the tool's options, the configuration
file and the C interface's line string. Each refuses them on RTU over TCP,
Modbus TCP and the simulator, naming the input, before anything is opened;
before, the tool let --rs485 pass with --tcp and set nothing.

  python3 -m pytest test_line_direction.py --tool TOOL --host-library LIBPLCRTU_HOST
"""
import ctypes

import pytest
from hostlib import HostError, load

USAGE = 2
REFUSED = 1  # PLCRTU_HOST_REFUSED
ADDRESS = "127.0.0.1:1"  # never reached: the refusal comes first

WHY = {
    "rtu": "RS-485 mode and RTS timing are for a serial port; on RTU over TCP the device server drives its own "
           "RS-485 side",
    "modbus": "RS-485 mode and RTS timing are for a serial port; a Modbus TCP line has none",
    "sim": "RS-485 mode and RTS timing are for a serial port; the simulated controller has none",
}
# Each setting as the three fronts spell it: option, file key, line-string part.
SETTINGS = [
    (["--rs485"], "rs485 = true", "rs485"),
    (["--rts-toggle"], "rts_toggle = true", "rts-toggle"),
    (["--rts-delay-before", "0"], "rts_delay_before_us = 0", "rts-before=0"),
    (["--rts-delay-after", "250"], "rts_delay_after_us = 250", "rts-after=250"),
]
OPTION = {"rtu": ["--tcp", ADDRESS], "modbus": ["--modbus-tcp", ADDRESS], "sim": ["--sim"]}
STRING = {"rtu": "rtu-tcp:" + ADDRESS, "modbus": "modbus-tcp:" + ADDRESS, "sim": "sim"}


@pytest.fixture(scope="module")
def host(request):
    return load(request)


def through_option(tool, tmp_path, kind, setting):
    rc, _, err = tool.run(OPTION[kind] + setting[0] + ["read", "N0"])
    return rc, err, setting[0][0] + ": " + WHY[kind]


def through_file(tool, tmp_path, kind, setting):
    """The file's own TCP or simulated line with the key; a Modbus TCP line
    only comes from the command line, over the file's serial line."""
    path = tmp_path / "plant.toml"
    transport = {"rtu": f'tcp = "{ADDRESS}"', "sim": "sim = true", "modbus": 'serial = "/dev/plcrtu-test-none"'}[kind]
    path.write_text(f'[[line]]\nname = "hall"\n{transport}\n{setting[1]}\n')
    args = ["--config", str(path)] + (["--modbus-tcp", ADDRESS] if kind == "modbus" else [])
    rc, _, err = tool.run(args + ["read", "N0"])
    key = setting[1].split()[0]
    want = f"plant.toml:4:{len(key) + 4}: line[1].{key}: {WHY[kind]}"
    return rc, err, want + (f" (the line is --modbus-tcp {ADDRESS} here)" if kind == "modbus" else "")


def through_string(host, kind, setting):
    text = STRING[kind] + "?" + setting[2]
    line, err = ctypes.c_void_p(), HostError()
    r = host.plcrtu_host_open(text.encode(), None, ctypes.byref(line), ctypes.byref(err))
    if r == 0:
        host.plcrtu_host_close(line)
    return r, err.text.decode(), f"line '{text}': {setting[2].split('=')[0]}: {WHY[kind]}"


CASES = [(front, kind, i) for front in ("option", "file", "string") for kind in WHY for i in range(len(SETTINGS))]


@pytest.mark.parametrize("front,kind,which", CASES, ids=[f"{f}-{k}-{SETTINGS[i][2]}" for f, k, i in CASES])
def test_direction_control_is_refused_off_a_serial_port(request, tool, tmp_path, front, kind, which):
    setting = SETTINGS[which]
    if front == "string":
        code, message, want = through_string(request.getfixturevalue("host"), kind, setting)
        assert code == REFUSED, message
    elif front == "file" and kind == "modbus":
        # The file's serial port under a transport the command line gave:
        # its settings are for a port not in use, and left out.
        code, message, want = through_file(tool, tmp_path, kind, setting)
        assert code != USAGE and code != 0, message
        assert WHY[kind] not in message, message
        return
    else:
        code, message, want = (through_option if front == "option" else through_file)(tool, tmp_path, kind, setting)
        assert code == USAGE, message
    assert want in message, message
