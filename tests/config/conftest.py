"""The tool under test, from the shared plugin in tests/support."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

pytest_plugins = ["toolplugin"]


def pytest_addoption(parser):
    parser.getgroup("plcrtu").addoption("--host-library", help="the C interface's library (libplcrtu_host)")
