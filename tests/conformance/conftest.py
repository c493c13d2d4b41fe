"""The conformance table for pytest: --cases names cases.json."""
import json

import pytest


def pytest_addoption(parser):
    parser.addoption("--cases", required=True, help="the conformance table, cases.json")


def pytest_generate_tests(metafunc):
    if "row" in metafunc.fixturenames:
        with open(metafunc.config.getoption("--cases"), encoding="utf-8") as f:
            rows = json.load(f)["rows"]
        metafunc.parametrize("row", rows, ids=[f"{i}_{r['name'][:50]}" for i, r in enumerate(rows)])


@pytest.fixture(scope="session")
def roundtrip(pytestconfig):
    with open(pytestconfig.getoption("--cases"), encoding="utf-8") as f:
        return json.load(f)["roundtrip"]
