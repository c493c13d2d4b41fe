"""A pytest plugin for the tests that run the plcrtu tool: the options --tool
and --wine, the session's tool fixture, and the exit status ctest reads. A run
in which every test skipped, because its peer is not installed, is a skip (77),
not a pass; pytest's 5, no test collected, stays a failure.

A conftest.py puts this folder on sys.path and names the plugin:

    pytest_plugins = ["toolplugin"]
"""
import os

import pytest

from tooltest import Tool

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
