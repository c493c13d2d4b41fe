"""A PEP 517 build backend for the plcrtu package, written against the
standard library alone so that pip can build and install the package with no
network and no build tools installed. It builds a wheel from src/plcrtu and
reads the name, version and summary from pyproject.toml.

The host library and the driver go into the package, where it looks for
them first, and the wheel is tagged for this platform, when they are found:
in the folder PLCRTU_BUNDLE names (an install's lib/ or bin/), or, with
PLCRTU_BUNDLE unset, in the source tree's own build (build/native/bin, then
build/release/bin, then build/demo/bin), so that `pip install
bindings/python` after the documented build works at once. Without them (or
with PLCRTU_BUNDLE set empty) the wheel is pure Python and finds the
libraries the system has installed."""
import base64
import hashlib
import os
import re
import sysconfig
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "plcrtu"


def _project():
    text = open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8").read()
    section = text.split("[project]", 1)[1].split("\n[", 1)[0]

    def field(name):
        m = re.search(r'^%s\s*=\s*"([^"]*)"' % name, section, re.M)
        if not m:
            raise RuntimeError(f"pyproject.toml: [project] has no {name}")
        return m.group(1)

    return field("name"), field("version"), field("description"), field("requires-python")


def _metadata():
    name, version, summary, python = _project()
    readme = open(os.path.join(HERE, "README.md"), encoding="utf-8").read()
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {name}\nVersion: {version}\nSummary: {summary}\n"
        f"License: MIT\nRequires-Python: {python}\n"
        "Description-Content-Type: text/markdown\n\n" + readme
    )


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _package_files():
    root = os.path.join(HERE, "src", PACKAGE)
    for name in sorted(os.listdir(root)):
        if name.endswith(".py") or name == "py.typed":
            yield f"{PACKAGE}/{name}", os.path.join(root, name)


# The libraries a bundle takes, by the name the package loads them by.
BUNDLE = {"posix": ["libplcrtu_host.so.1", "libplcrtu.so.1"], "nt": ["plcrtu_host.dll", "plcrtu.dll"]}


# The source tree's builds whose libraries an interpreter can load (not the
# sanitizers'), in the order they are taken.
BUILDS = ["native", "release", "demo"]


def _libraries():
    return BUNDLE["nt" if os.name == "nt" else "posix"]


def _build_folder():
    """The first build of the source tree holding both libraries, or None."""
    top = os.path.dirname(os.path.dirname(HERE))
    for name in BUILDS:
        folder = os.path.join(top, "build", name, "bin")
        if all(os.path.isfile(os.path.join(folder, lib)) for lib in _libraries()):
            return folder
    return None


def _bundle():
    """(archive name, bytes) of the libraries to bundle, or []."""
    folder = os.environ.get("PLCRTU_BUNDLE")
    if folder is None:
        folder = _build_folder()
    if not folder:
        return []
    out = []
    for lib in _libraries():
        path = os.path.join(folder, lib)
        if not os.path.isfile(path):
            raise RuntimeError(f"PLCRTU_BUNDLE={folder} has no {lib}")
        with open(path, "rb") as f:
            out.append((f"{PACKAGE}/{lib}", f.read()))
    return out


def _write_wheel(wheel_directory, files):
    name, version, _, _ = _project()
    distinfo = f"{name}-{version}.dist-info"
    files = list(files)
    bundled = _bundle()
    files += bundled
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_") if bundled else "any"
    tag = f"py3-none-{platform}"
    wheel_name = f"{name}-{version}-{tag}.whl"
    entries = list(files)
    entries.append((f"{distinfo}/METADATA", _metadata().encode()))
    purelib = "false" if bundled else "true"
    entries.append((f"{distinfo}/WHEEL", f"Wheel-Version: 1.0\nGenerator: plcrtu_build\nRoot-Is-Purelib: {purelib}\nTag: {tag}\n".encode()))
    entries.append((f"{distinfo}/top_level.txt", f"{PACKAGE}\n".encode()))
    record = [_record_line(p, d) for p, d in entries] + [f"{distinfo}/RECORD,,"]
    entries.append((f"{distinfo}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in entries:
            info = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = [(arc, open(path, "rb").read()) for arc, path in _package_files()]
    return _write_wheel(wheel_directory, files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file that puts src/ on sys.path: edits show without reinstalling.
    pth = (os.path.join(HERE, "src") + "\n").encode()
    return _write_wheel(wheel_directory, [(f"_{PACKAGE}_editable.pth", pth)])


def build_sdist(sdist_directory, config_settings=None):
    name, version, _, _ = _project()
    base = f"{name}-{version}"
    path = os.path.join(sdist_directory, base + ".tar.gz")
    with tarfile.open(path, "w:gz") as t:
        for rel in ["pyproject.toml", "plcrtu_build.py", "README.md"]:
            t.add(os.path.join(HERE, rel), f"{base}/{rel}")
        for arc, full in _package_files():
            t.add(full, f"{base}/src/{arc}")
        pkginfo = _metadata().encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkginfo)
        import io
        t.addfile(info, io.BytesIO(pkginfo))
    return base + ".tar.gz"
