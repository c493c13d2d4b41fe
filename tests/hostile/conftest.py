"""Options of the hostile-peer tests: the tool under test and, for the
Windows build, the Wine loader it runs under."""
import os
import shutil
import subprocess

import pytest


def pytest_addoption(parser):
    group = parser.getgroup("plcrtu")
    group.addoption("--tool", help="the plcrtu program under test")
    group.addoption("--wine", help="run the tool under this Wine loader")
    group.addoption("--sanitized", action="store_true",
                    help="the tool is built with AddressSanitizer, whose allocator costs memory of its own")


class Tool:
    """The plcrtu program; under Wine when wine is given."""

    def __init__(self, path, wine=None):
        self.prefix = ([wine] if wine else []) + [path]
        self.windows = bool(wine)
        if wine:
            # One Wine server for every run, and its services booted before
            # the first timed run, so that no row pays Wine's start-up.
            server = shutil.which("wineserver") or os.path.join(os.path.dirname(wine), "wineserver")
            if os.path.exists(server):
                subprocess.run([server, "-p30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(self.prefix + ["--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self, args, env=None):
        return subprocess.Popen(self.prefix + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env)


@pytest.fixture(scope="session")
def tool(request):
    path = request.config.getoption("--tool")
    if not path:
        raise pytest.UsageError("--tool: the plcrtu program to test is required")
    assert os.path.exists(path), f"no tool at {path}"
    return Tool(path, request.config.getoption("--wine"))
