"""The rooms check against small trees: each fault it must find, and the
arrows it must let pass."""

import os

import pytest

import layers

# A tree that keeps its rooms: each room uses its own and those below, by
# rooted and by relative includes, and the Python package imports one way.
CLEAN = {
    "host/modbus.h": "",
    "host/line/transport.h": '#include "host/modbus.h"\n',
    "host/session/session.h": '#include "host/line/transport.h"\n#include <host/modbus.h>\n',
    "host/data/poller.h": '#include "host/session/session.h"\n',
    "gateway/line/line.h": '#include "host/data/poller.h"\n',
    "gateway/show/stats.h": '#include "gateway/line/line.h"\n',
    "gateway/front/server.h": '#include "../line/line.h"\n#include "gateway/show/stats.h"\n',
    "gateway/gateway.h": '#include "front/server.h"\n',
    "north/store.h": '#include "host/session/session.h"\n',
    "config/config.cpp": '#include "gateway/gateway.h"\n#include "north/store.h"\n',
    "tool/cli.cpp": '#include "config/config.cpp"\n// #include "bindings/x.h" is not an include\n',
    # The driver's own sources include each other by their folders; the
    # tests, outside the rooms, may reach into them.
    "src/frames/frames.h": '#include "binding/record.h"\n#include "plcrtu/plcrtu.h"\n',
    "src/binding/record.h": "",
    "include/plcrtu/plcrtu.h": "",
    "tests/driver/crc_test.cpp": '#include "frames/frames.h"\n',
    "bindings/python/src/plcrtu/__init__.py": "from .client import Client\n",
    "bindings/python/src/plcrtu/client.py": "from . import errors\nfrom .tags import Tags\n",
    "bindings/python/src/plcrtu/tags.py": "from .errors import PlcrtuError\n",
    "bindings/python/src/plcrtu/errors.py": "",
    "tests/support/tooltest.py": "import ports\n",
    "tests/support/ports.py": "",
}


def tree(tmp_path, extra):
    files = dict(CLEAN)
    files.update(extra)
    for name, text in files.items():
        p = tmp_path / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    return str(tmp_path)


def test_clean_tree_passes(tmp_path):
    assert layers.check(tree(tmp_path, {})) == []


@pytest.mark.parametrize("extra, fault", [
    # Up one inner room of the host library.
    ({"host/line/echo.h": '#include "host/session/session.h"\n'},
     "host/line/echo.h: includes host/session/session.h: room host/line reaches up into room host/session"),
    # Up from the host library into the gateway, by an angle include.
    ({"host/data/poller.cpp": "#include <gateway/front/server.h>\n"},
     "host/data/poller.cpp: includes gateway/front/server.h: room host/data reaches up into room gateway/front"),
    # Up between the inner rooms of one room, and from one into its face.
    ({"gateway/line/queue.cpp": '#include "gateway/show/stats.h"\n'},
     "gateway/line/queue.cpp: includes gateway/show/stats.h: room gateway/line reaches up into room gateway/show"),
    ({"gateway/show/status.cpp": '#include "../gateway.h"\n'},
     "gateway/show/status.cpp: includes gateway/gateway.h: room gateway/show reaches up into room gateway"),
    # A relative include is the including file's own folder's first.
    ({"host/data/tags.h": '#include "poller.h"\n', "host/session/driver.h": '#include "../data/tags.h"\n'},
     "host/session/driver.h: includes host/data/tags.h: room host/session reaches up into room host/data"),
    # Siblings do not use each other.
    ({"north/json.cpp": '#include "gateway/line/line.h"\n'},
     "north/json.cpp: includes gateway/line/line.h: room north reaches across into its sibling gateway"),
    ({"host/net/allow.cpp": '#include "host/field/scan.h"\n', "host/field/scan.h": ""},
     "host/net/allow.cpp: includes host/field/scan.h: room host/net reaches across into its sibling host/field"),
    # The host side uses the driver through its header, never its sources.
    ({"src/frames/frames.h": "", "host/session/driver.cpp": '#include "frames/frames.h"\n'},
     "host/session/driver.cpp: includes src/frames/frames.h: the inside of room driver, which only it uses"),
    # The driver uses nothing of the host side.
    ({"src/frames.cpp": '#include "host/modbus.h"\n'},
     "src/frames.cpp: includes host/modbus.h: room driver reaches up into room host"),
])
def test_upward_and_sideways_includes_fail(tmp_path, extra, fault):
    assert layers.check(tree(tmp_path, extra)) == [fault]


@pytest.mark.parametrize("extra, cycle", [
    # Two headers of one room that include each other.
    ({"tool/a.h": '#include "b.h"\n', "tool/b.h": '#include "a.h"\n'}, ["tool/a.h", "tool/b.h"]),
    # Round three files.
    ({"tool/a.h": '#include "b.h"\n', "tool/b.h": '#include "c.h"\n', "tool/c.h": '#include "a.h"\n'},
     ["tool/a.h", "tool/b.h", "tool/c.h"]),
    # The tag list importing the client back, even only for its type.
    ({"bindings/python/src/plcrtu/tags.py":
      "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .client import Client\n"},
     ["bindings/python/src/plcrtu/client.py", "bindings/python/src/plcrtu/tags.py"]),
    # from . import x names the module x.
    ({"bindings/python/src/plcrtu/errors.py": "from . import tags\n"},
     ["bindings/python/src/plcrtu/errors.py", "bindings/python/src/plcrtu/tags.py"]),
    # The tests' support modules, imported by their plain names.
    ({"tests/support/ports.py": "from tooltest import Tool\n"},
     ["tests/support/ports.py", "tests/support/tooltest.py"]),
])
def test_cycles_fail(tmp_path, extra, cycle):
    assert layers.check(tree(tmp_path, extra)) == [
        "files that include or import each other: " + " <-> ".join(cycle)]


def test_allowed_arrow_passes_and_only_it(tmp_path, monkeypatch):
    monkeypatch.setattr(layers, "ALLOWED", {("host/line/echo.h", "host/session/session.h")})
    root = tree(tmp_path, {"host/line/echo.h": '#include "host/session/session.h"\n#include "host/data/poller.h"\n'})
    assert layers.check(root) == [
        "host/line/echo.h: includes host/data/poller.h: room host/line reaches up into room host/data"]


def test_the_script_exits_with_the_faults(tmp_path):
    root = tree(tmp_path, {"host/modbus.h": '#include "tool/cli.cpp"\n'})
    assert layers.main(["layers.py", root]) == 1
    assert layers.main(["layers.py", str(tmp_path / "host")]) == 2
    os.remove(os.path.join(root, "host/modbus.h"))
    assert layers.main(["layers.py", root]) == 0
