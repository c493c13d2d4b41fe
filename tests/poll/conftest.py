"""The options of the polling tests: the tool under test and, for the
Windows build, the Wine loader. The tool's runner is the interop tests' own."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from common import Tool  # noqa: E402


def pytest_addoption(parser):
    group = parser.getgroup("plcrtu")
    group.addoption("--tool", help="the plcrtu program under test")
    group.addoption("--wine", help="run the tool under this Wine loader")
    group.addoption("--schema", help="the JSON Schema of a poll record")


def pytest_configure(config):
    if not config.getoption("--tool"):
        raise pytest.UsageError("--tool: the plcrtu program to test is required")


@pytest.fixture(scope="session")
def tool(request):
    path = request.config.getoption("--tool")
    assert os.path.exists(path), f"no tool at {path}"
    return Tool(path, request.config.getoption("--wine"))


@pytest.fixture(scope="session")
def schema(request):
    return request.config.getoption("--schema") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "poll-record.schema.json")
