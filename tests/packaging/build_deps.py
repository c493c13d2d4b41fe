#!/usr/bin/env python3
"""Fails when a target's build includes a header that a fresh Debian machine,
given only a package list, would not have.

The headers come from the build's own dependency records (ninja -t deps, for
every object file the target needs), their packages from dpkg -S, and what the
list brings from the Depends of the installed packages, followed from the
list's own packages, plus what every Debian system has (Essential and
Priority: required). A header outside the source and build trees that no
package owns fails too: a fresh machine would not have it either.

    build_deps.py BUILD_DIR TARGET LIST [--expect-missing PKG]...

--expect-missing drops packages from the list and passes only when the check
then fails on exactly those packages: a test of the check itself, with a
list that lacks what the build needs.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys


def run(*cmd, cwd=None, check=True):
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if check and p.returncode != 0:
        sys.exit(f"build_deps: {' '.join(cmd)} failed ({p.returncode}): {p.stderr.strip()}")
    return p


def read_list(path):
    """The packages of a list in tools/deps.sh's format: comments, blank
    lines, "include NAME" beside it, and "PKG?CMD" (PKG where CMD is missing)."""
    pkgs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("include "):
                pkgs += read_list(os.path.join(os.path.dirname(path), line[len("include "):].strip()))
            elif "?" in line:
                pkg, cmd = line.split("?", 1)
                if not shutil.which(cmd):
                    pkgs.append(pkg.split(":", 1)[0])
            else:
                pkgs.append(line.split(":", 1)[0])
    return pkgs


def objects_of(build, target):
    """The object files a target is made of, through every library it links."""
    inputs = run("ninja", "-C", build, "-t", "inputs", target).stdout.split()
    objs = [i for i in inputs if i.endswith((".o", ".obj"))]
    if not objs:
        sys.exit(f"build_deps: ninja names no object files for {target} in {build}")
    return objs


def headers_of(build, objs):
    out = run("ninja", "-C", build, "-t", "deps", *objs).stdout
    headers, unrecorded = set(), []
    for line in out.splitlines():
        if not line.startswith((" ", "\t")):
            m = re.match(r"^(\S+): #deps (\d+), deps mtime \d+ \((\w+)\)", line)
            if m and (m.group(2) == "0" or m.group(3) != "VALID"):
                unrecorded.append(m.group(1))
            continue
        dep = line.strip()
        if dep:
            headers.add(os.path.normpath(os.path.join(build, dep)))
    # An object missing from the log was never built: the check would pass
    # on headers it never saw.
    recorded = {m.group(1) for m in re.finditer(r"^(\S+): #deps", out, re.M)}
    unrecorded += [o for o in objs if o not in recorded]
    if unrecorded:
        sys.exit("build_deps: no dependency record (build the target first) for: " + ", ".join(sorted(set(unrecorded))))
    return headers


def owners(paths):
    """{path: package} for the paths dpkg knows, and the paths it does not."""
    found, unowned = {}, []
    paths = sorted(paths)
    for i in range(0, len(paths), 500):
        chunk = paths[i:i + 500]
        p = run("dpkg-query", "-S", *chunk, check=False)
        for line in p.stdout.splitlines():
            if line.startswith("diversion by"):
                continue
            pkgs, _, path = line.partition(": ")
            for pkg in pkgs.split(", "):
                found.setdefault(path, pkg.split(":", 1)[0])
    for path in paths:
        if path not in found:
            # The path as the compiler saw it may run through a symbolic
            # link; dpkg records the real one.
            real = os.path.realpath(path)
            if real != path and real in owners([real])[0]:
                found[path] = owners([real])[0][real]
            else:
                unowned.append(path)
    return found, unowned


def installed():
    fmt = "${Package}\t${db:Status-Status}\t${Essential}\t${Priority}\t${Provides}\t${Pre-Depends}\t${Depends}\n"
    pkgs = {}
    for line in run("dpkg-query", "-W", "-f", fmt).stdout.splitlines():
        name, status, essential, priority, provides, pre, dep = (line.split("\t") + [""] * 7)[:7]
        if status != "installed":
            continue
        pkgs[name] = {
            "base": essential == "yes" or priority == "required",
            "provides": [alt_name(p) for p in provides.split(",") if p.strip()],
            "depends": [[alt_name(a) for a in d.split("|")] for d in (pre + "," + dep).split(",") if d.strip()],
        }
    return pkgs


def alt_name(s):
    return re.split(r"[\s(:]", s.strip(), maxsplit=1)[0]


def closure(roots, pkgs):
    """What installing the roots brings, as apt resolves it: each dependency
    through its first alternative that this machine satisfies."""
    providers = {}
    for name, p in pkgs.items():
        for v in p["provides"]:
            providers.setdefault(v, []).append(name)
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for alts in pkgs[name]["depends"]:
            for a in alts:
                if a in pkgs:
                    todo.append(a)
                    break
                if a in providers:
                    todo += providers[a]
                    break
    return seen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("target")
    ap.add_argument("list")
    ap.add_argument("--expect-missing", action="append", default=[])
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    source = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    listed = [p for p in read_list(args.list) if p not in args.expect_missing]
    pkgs = installed()
    missing = [p for p in listed if p not in pkgs]
    if missing:
        sys.exit(f"build_deps: listed in {args.list} but not installed here: {' '.join(missing)}")
    brought = closure(listed + [n for n, p in pkgs.items() if p["base"]], pkgs)

    headers = headers_of(build, objects_of(build, args.target))
    outside = {h for h in headers if not h.startswith((source + os.sep, build + os.sep))}
    found, unowned = owners(outside)
    faults = []
    for path in unowned:
        faults.append(f"{path}: from no Debian package")
    by_pkg = {}
    for path, pkg in found.items():
        if pkg not in brought:
            by_pkg.setdefault(pkg, []).append(path)
    for pkg, paths in sorted(by_pkg.items()):
        paths.sort()
        more = f" (and {len(paths) - 3} more)" if len(paths) > 3 else ""
        faults.append(f"{pkg}: not brought by {args.list}, yet {args.target} includes {', '.join(paths[:3])}{more}")

    used = sorted({found[h] for h in found})
    print(f"{args.target}: {len(headers)} headers, {len(outside)} from the system, in {len(used)} packages: {' '.join(used)}")
    if faults:
        print(f"{len(faults)} package(s) the build uses but the list does not install:")
        for f in faults:
            print("  " + f)
    if args.expect_missing:
        want, got = sorted(set(args.expect_missing)), sorted(by_pkg)
        if unowned or got != want:
            print(f"FAILED: without {' '.join(want)} the check should fail on exactly those, not on {' '.join(got) or 'nothing'}")
            return 1
        print(f"the check fails, as it should, without {' '.join(want)}")
        return 0
    if faults:
        print(f"FAILED: {args.target}'s build needs packages that {args.list} does not install")
        return 1
    print(f"every one of them is brought by {args.list}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
