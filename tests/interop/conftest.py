"""The options of the interop and tool tests (the tool under test, Wine, the
peers) and the exit status ctest reads: a run in which every test skipped,
because its peer is not installed, is a skip (77), not a pass."""
import os

import pytest

from common import Tool

SKIPPED = 77  # SKIP_RETURN_CODE of these ctest tests

PEERS = ["libmodbus", "pymodbus", "pymodbus-tcp", "mbpoll"]


def pytest_addoption(parser):
    group = parser.getgroup("plcrtu")
    group.addoption("--tool", help="the plcrtu program under test")
    group.addoption("--wine", help="run the tool under this Wine loader")
    group.addoption("--libmodbus-server", help="the built libmodbus RTU server")
    group.addoption("--peer", action="append", choices=PEERS,
                    help="run the exchange with this peer only (repeatable; default: every peer)")


def pytest_configure(config):
    if not config.getoption("--tool"):
        raise pytest.UsageError("--tool: the plcrtu program to test is required")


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
