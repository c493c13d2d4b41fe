"""The hostile-peer tests take the tool under test and Wine from the shared
plugin in tests/support; --sanitized says the tool is built with
AddressSanitizer, whose allocator costs memory of its own."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

pytest_plugins = ["toolplugin"]


def pytest_addoption(parser):
    parser.getgroup("plcrtu").addoption(
        "--sanitized", action="store_true",
        help="the tool is built with AddressSanitizer, whose allocator costs memory of its own")
