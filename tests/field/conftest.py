"""The field tests take the tool under test and Wine from the shared plugin in
tests/support, which also makes a run in which every test skipped a skip (77)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

pytest_plugins = ["toolplugin"]
