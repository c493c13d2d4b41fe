"""Options of the gateway tests beyond the tool and Wine (which the shared
plugin in tests/support adds, with ctest's skip, 77, for a run in which every
test skipped): the libmodbus server, which lines to serve."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

pytest_plugins = ["toolplugin"]

LINES = ["sim", "libmodbus"]


def pytest_addoption(parser):
    group = parser.getgroup("plcrtu")
    group.addoption("--libmodbus-server", help="the built libmodbus RTU server")
    group.addoption("--line", action="append", choices=LINES, help="serve this line only (default: both)")
    group.addoption("--npm-dir", help="where the npm_peers fixture installed the tests' npm peers (modbus-serial, node-red)")
    group.addoption("--sanitized", action="store_true",
                    help="the tool runs under AddressSanitizer, whose quarantine holds freed memory: "
                         "resident memory says nothing about leaks")


def pytest_generate_tests(metafunc):
    if "linekind" in metafunc.fixturenames:
        metafunc.parametrize("linekind", metafunc.config.getoption("--line") or LINES, scope="module")
