"""The package's record and constants against the C header itself: every
offset the header checks, every REQ_OFF_*, BLOCK_OFF_*, OP_* and limit."""
import ctypes
import os
import re

import pytest

import plcrtu
from plcrtu import layout


@pytest.fixture(scope="module")
def header(pytestconfig):
    path = pytestconfig.getoption("--header")
    if not path:
        pytest.fail("--header is required")
    return open(path).read()


def defines(text):
    out = {}
    for name, value in re.findall(r"^#define\s+(\w+)\s+(\d+)\b", text, re.M):
        out[name] = int(value)
    return out


def test_every_req_off_matches_the_header(header):
    d = defines(header)
    from_header = {k[len("REQ_OFF_"):].lower(): v for k, v in d.items() if k.startswith("REQ_OFF_")}
    assert from_header == layout.REQ_OFF
    for name, off in from_header.items():
        assert getattr(layout.PlcRequest, name).offset == off, name


def test_every_field_the_header_checks_lies_where_it_says(header):
    checks = re.findall(r"PLCRTU_LAYOUT_CHECK\(\w+, offsetof\(PlcRequest, (\w+)\) == (\w+)\)", header)
    d = defines(header)
    fields = [f[0] for f in layout.PlcRequest._fields_]
    assert sorted(name for name, _ in checks) == sorted(fields), "a field the header checks is missing, or one more"
    for name, value in checks:
        want = d[value] if value in d else int(value)
        assert getattr(layout.PlcRequest, name).offset == want, name
    assert ctypes.sizeof(layout.PlcRequest) == d["PLCREQUEST_MINSIZE"]


@pytest.mark.parametrize("prefix", ["OP_", "BLOCK_OFF_", "MAX", "FRAMEWORDS", "BLOCKSTRIDE", "SENDBUF_",
                                    "PLCREQUEST_MINSIZE", "REQTABLE_ENTRIES"])
def test_constants_match_the_header(header, prefix):
    d = {k: v for k, v in defines(header).items() if k.startswith(prefix)}
    assert d, f"the header defines nothing named {prefix}*"
    for name, value in d.items():
        assert getattr(layout, name) == value, name
    # The derived limits, which the header writes as expressions.
    assert layout.MAXBLOCKWORDS == layout.MAXFRAMES * layout.FRAMEWORDS == 3200
    assert layout.MAXREADFRAMES == layout.MAXWORDS // layout.FRAMEWORDS == 20
    assert layout.BLOCKBUF_SIZE(3) == 15


def test_package_version_is_the_library_version(pytestconfig):
    path = pytestconfig.getoption("--version-header")
    if not path:
        pytest.fail("--version-header is required")
    m = re.search(r'#define PLCRTU_VERSION "([^"]+)"', open(path).read())
    assert m and plcrtu.__version__ == m.group(1)


def test_the_package_under_test_is_the_installed_one(pytestconfig):
    if not pytestconfig.getoption("--installed"):
        pytest.skip("run from the source tree")
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    assert not os.path.abspath(plcrtu.__file__).startswith(here), plcrtu.__file__
