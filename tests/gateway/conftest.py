"""Options of the gateway tests: the tool under test, Wine, the libmodbus
server, which lines to serve. A run in which every test skipped is ctest's
skip (77)."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from common import Tool  # noqa: E402

SKIPPED = 77
LINES = ["sim", "libmodbus"]


def pytest_addoption(parser):
    group = parser.getgroup("plcrtu")
    group.addoption("--tool", help="the plcrtu program under test")
    group.addoption("--wine", help="run the tool under this Wine loader")
    group.addoption("--libmodbus-server", help="the built libmodbus RTU server")
    group.addoption("--line", action="append", choices=LINES, help="serve this line only (default: both)")
    group.addoption("--npm-dir", help="where the test installs node's modbus-serial")
    group.addoption("--sanitized", action="store_true",
                    help="the tool runs under AddressSanitizer, whose quarantine holds freed memory: "
                         "resident memory says nothing about leaks")


def pytest_configure(config):
    if not config.getoption("--tool"):
        raise pytest.UsageError("--tool: the plcrtu program to test is required")


def pytest_generate_tests(metafunc):
    if "linekind" in metafunc.fixturenames:
        metafunc.parametrize("linekind", metafunc.config.getoption("--line") or LINES, scope="module")


@pytest.fixture(scope="session")
def tool(request):
    path = request.config.getoption("--tool")
    assert os.path.exists(path), f"no tool at {path}"
    return Tool(path, request.config.getoption("--wine"))


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if exitstatus != 0 or reporter is None:
        return
    stats = reporter.stats
    if stats.get("skipped") and not stats.get("passed"):
        session.exitstatus = SKIPPED
