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


def macros(text):
    """The header's integer macros, evaluated as the preprocessor would: object
    macros as numbers, function macros (one argument) as functions. Macros that
    are not integer arithmetic (calling conventions, attributes) are left out."""
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    raw = {}
    for m in re.finditer(r"^#define[ \t]+(\w+)(?:\((\w+)\))?[ \t]+(.+?)[ \t]*$", text, re.M):
        raw[m.group(1)] = (m.group(2), m.group(3))
    ns = {}

    def compile_body(body):
        if not re.fullmatch(r"[\w\s()+*/-]+", body):
            return None
        return body.replace("/", "//")

    progress = True
    while progress:
        progress = False
        for name, (param, body) in raw.items():
            if name in ns:
                continue
            expr = compile_body(body)
            if expr is None:
                continue
            if param:
                ns[name] = (lambda e, p: lambda n: eval(e, {"__builtins__": {}}, dict(ns, **{p: n})))(expr, param)
                progress = True
                continue
            try:
                value = eval(expr, {"__builtins__": {}}, dict(ns))
            except NameError:
                continue
            if isinstance(value, int):
                ns[name] = value
                progress = True
    return ns


def defines(text):
    return {k: v for k, v in macros(text).items() if isinstance(v, int)}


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


def test_size_macros_match_the_header(header):
    m = macros(header)
    for name in ("BLOCKBUF_SIZE", "WRITEFRAME_LEN"):
        assert callable(m.get(name)), f"the header has no {name}(n)"
        for n in (0, 1, 32, 640, 3200):
            assert getattr(layout, name)(n) == m[name](n), f"{name}({n})"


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
