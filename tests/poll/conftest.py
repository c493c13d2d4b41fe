"""The options of the polling tests: the tool under test and, for the
Windows build, the Wine loader, from the shared plugin in tests/support; and
the JSON Schema of a poll record."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

pytest_plugins = ["toolplugin"]


def pytest_addoption(parser):
    parser.getgroup("plcrtu").addoption("--schema", help="the JSON Schema of a poll record")


@pytest.fixture(scope="session")
def schema(request):
    return request.config.getoption("--schema") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "poll-record.schema.json")
