"""The options of the interop and tool tests beyond the tool and Wine (which
the shared plugin in tests/support adds): the peers."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

pytest_plugins = ["toolplugin"]

PEERS = ["libmodbus", "pymodbus", "pymodbus-tcp", "libmodbus-mbap", "pymodbus-mbap", "mbpoll"]


def pytest_addoption(parser):
    group = parser.getgroup("plcrtu")
    group.addoption("--libmodbus-server", help="the built libmodbus server (RTU, or Modbus TCP with tcp:PORT)")
    group.addoption("--peer", action="append", choices=PEERS,
                    help="run the exchange with this peer only (repeatable; default: every peer)")
