"""The options of the tool's line tests: the tool under test, from the
shared plugin in tests/support."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

pytest_plugins = ["toolplugin"]
