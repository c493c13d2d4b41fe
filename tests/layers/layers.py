#!/usr/bin/env python3
"""The rooms of the source tree and the arrows between them.

Every file of the product lives in a room, and the rooms stand in levels,
from the driver at the bottom to the bindings at the top. A file may include
a file of its own room or of any level below; it fails the check when it
includes one of a level above, or of a sibling room on its own level, or
the inside of the driver (src/), which the host side uses through its
header alone. Apart from the levels, no two files may include or import
each other, directly or round a longer cycle, in C/C++ (#include) or in
Python (import).

C#: the bindings have one product file, and its tests only use it, so there
is no arrow between C# files to check.

Usage: layers.py [ROOT]   (the source tree; this file's tree by default)
Exit 0 when the tree keeps its rooms, 1 with one line a fault otherwise.
"""

import ast
import os
import re
import sys

# The levels, bottom first; each a list of rooms, each room a name, the
# paths it holds (a folder ends in /) and, where it has them, its inner
# levels in the same form. A file belongs to the room with the longest path
# that holds it, and then to the inner room of that room that holds it.
# Rooms on one level are siblings: neither uses the other, nor any inner
# room of the other.
LEVELS = [
    [("driver", ["include/plcrtu/plcrtu.h", "include/plcrtu/plcrtu_version.h.in", "src/"])],
    [("host", ["host/"], [
        # The host side's vocabulary, which every inner room uses: the
        # Modbus names and the reading of numbers as people write them.
        [("host", ["host/modbus.h", "host/modbus.cpp", "host/numbers.h", "host/numbers.cpp"])],
        [("host/line", ["host/line/"])],
        # The memory areas the session checks against, beside the clock and
        # the station health policy that the poller and the gateway's line
        # share.
        [("host/model", ["host/model/"]), ("host/health", ["host/health/"])],
        [("host/session", ["host/session/"])],
        [("host/data", ["host/data/"])],
        # Scans and probes of a line; address ranges for those that listen.
        [("host/field", ["host/field/"]), ("host/net", ["host/net/"])],
    ])],
    [("sim", ["sim/"])],
    [("gateway", ["gateway/"], [
        [("gateway/line", ["gateway/line/"])],
        [("gateway/show", ["gateway/show/"])],
        [("gateway/front", ["gateway/front/"])],
        # The face that builds the three and joins them.
        [("gateway", ["gateway/gateway.h", "gateway/gateway.cpp"])],
     ]), ("north", ["north/"])],
    [("config", ["config/"])],
    # The C interface bundles the host library and the simulator.
    [("capi", ["capi/", "include/plcrtu/plcrtu_host.h"]), ("tool", ["tool/"])],
    [("bindings", ["bindings/"])],
]

# Folders only their own room includes: the driver is used through its
# header and loaded at run time, so no room of the host side reaches into
# its sources (the tests and benchmarks, outside the rooms, may).
PRIVATE = {"src/": "driver"}

# Arrows the tree still has, each with the change that removes it: none.
ALLOWED = set()
SKIP_DIRS = {".git", "build", "node_modules", "__pycache__", ".venv"}
C_EXT = (".h", ".hpp", ".c", ".cc", ".cpp", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
# Where an include is looked for after the including file's own folder, as
# the targets' include directories give them (the build folder's generated
# headers are not the tree's and are not followed).
INCLUDE_ROOTS = ["", "include", "src", "tests", "tests/support"]
# Where a Python import is looked for after the importing file's own folder:
# the binding's package root, and the tests' support modules.
PYTHON_ROOTS = ["bindings/python/src", "tests/support"]


def walk(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build"))
        for f in sorted(filenames):
            yield os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/")


def room_of(path, levels=None):
    """The rooms that hold a path, outermost first, each as (level, name);
    None for a file outside the rooms (tests, tools)."""
    best = None
    for level, rooms in enumerate(LEVELS if levels is None else levels):
        for room in rooms:
            name, paths, inner = room[0], room[1], room[2] if len(room) > 2 else None
            for p in paths:
                if (path == p or (p.endswith("/") and path.startswith(p))) and (best is None or len(p) > best[0]):
                    best = (len(p), level, name, inner)
    if best is None:
        return None
    _, level, name, inner = best
    return [(level, name)] + ((inner and room_of(path, inner)) or [])


def arrow(a, b):
    """What is wrong with an include from a file in rooms a into one in
    rooms b: None, or the fault's words."""
    for x, y in zip(a, b):
        if x == y:
            continue
        if y[0] > x[0]:
            return f"room {a[-1][1]} reaches up into room {b[-1][1]}"
        if y[0] == x[0]:
            return f"room {x[1]} reaches across into its sibling {y[1]}"
        return None
    return None


def c_edges(root, files):
    edges = {}
    for f in files:
        if not f.endswith(C_EXT):
            continue
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        here = os.path.dirname(f)
        for kind, name in INCLUDE.findall(text):
            tries = ([os.path.join(here, name)] if kind == '"' else []) + [os.path.join(r, name) for r in INCLUDE_ROOTS]
            for t in tries:
                t = os.path.normpath(t).replace(os.sep, "/")
                if t in files:
                    edges.setdefault(f, set()).add(t)
                    break
    return edges


def python_module(root, files, base, dotted):
    """The file of a module named dotted under the folder base, or None."""
    parts = dotted.split(".") if dotted else []
    stem = os.path.join(base, *parts) if parts else base
    for cand in (stem + ".py", os.path.join(stem, "__init__.py")):
        cand = os.path.normpath(cand).replace(os.sep, "/")
        if cand in files:
            return cand
    return None


def python_edges(root, files):
    edges = {}
    for f in files:
        if not f.endswith(".py"):
            continue
        with open(os.path.join(root, f), encoding="utf-8") as fh:
            try:
                tree = ast.parse(fh.read(), f)
            except SyntaxError as e:
                raise SystemExit(f"{f}: not Python: {e}")
        here = os.path.dirname(f)
        targets = []
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for a in node.names:
                    targets += [python_module(root, files, b, a.name) for b in [here] + PYTHON_ROOTS]
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    base = here
                    for _ in range(node.level - 1):
                        base = os.path.dirname(base)
                    bases = [base]
                else:
                    bases = [here] + PYTHON_ROOTS
                for b in bases:
                    m = python_module(root, files, b, node.module or "")
                    # from . import x, from pkg import x: x may be a module of its own.
                    subs = [python_module(root, files, os.path.join(b, *(node.module or "").split(".")), a.name)
                            for a in node.names]
                    subs = [s for s in subs if s]
                    targets += subs if subs else [m]
                    if m or subs:
                        break
        for t in targets:
            if t and t != f:
                edges.setdefault(f, set()).add(t)
    return edges


def cycles(edges):
    """The strongly connected components of more than one file (Tarjan, iterative)."""
    index, low, onstack, stack, out = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        onstack.add(start)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is not None:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    onstack.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                elif w in onstack:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    onstack.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))
    return sorted(out)


def check(root):
    files = set(walk(root))
    faults = []
    cedges = c_edges(root, files)
    for f in sorted(cedges):
        a = room_of(f)
        if a is None:
            continue
        for t in sorted(cedges[f]):
            b = room_of(t)
            if b is None:
                faults.append(f"{f}: includes {t}, which is in no room")
            elif (f, t) in ALLOWED:
                continue
            elif any(t.startswith(p) and a[0][1] != owner for p, owner in PRIVATE.items()):
                faults.append(f"{f}: includes {t}: the inside of room {b[0][1]}, which only it uses")
            elif arrow(a, b):
                faults.append(f"{f}: includes {t}: " + arrow(a, b))
    edges = cedges
    for f, ts in python_edges(root, files).items():
        edges.setdefault(f, set()).update(ts)
    for comp in cycles(edges):
        faults.append("files that include or import each other: " + " <-> ".join(comp))
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    root = os.path.abspath(root)
    if not os.path.isdir(os.path.join(root, "host")):
        print(f"{root}: not the source tree (no host/ in it)", file=sys.stderr)
        return 2
    faults = check(root)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
