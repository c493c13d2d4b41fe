"""The options of the field tests (the tool under test, Wine) and the exit
status ctest reads: a run in which every test skipped is a skip (77)."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from common import Tool  # noqa: E402

SKIPPED = 77  # SKIP_RETURN_CODE of these ctest tests


def pytest_addoption(parser):
    group = parser.getgroup("plcrtu")
    group.addoption("--tool", help="the plcrtu program under test")
    group.addoption("--wine", help="run the tool under this Wine loader")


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
