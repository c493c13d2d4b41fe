#!/usr/bin/env bash
# The first use as docs/bindings.md gives it: after the documented build,
# `pip install bindings/python` into a fresh virtual environment, offline and
# with nothing pointing at the libraries (no PLCRTU_LIBRARY, no loader path),
# then a write and a read against the simulator. The package must have taken
# in this build's host library and driver.
#   first-use.sh PYTHON VENV HOST_LIBRARY
set -euo pipefail
python=$1 venv=$2 host_library=$3
here=$(cd "$(dirname "$0")" && pwd)
package=$(cd "$here/.." && pwd)
clean=(env -u PLCRTU_LIBRARY -u PLCRTU_BUNDLE -u PLCRTU_DRIVER -u LD_LIBRARY_PATH -u PYTHONPATH)

# The install takes the first build of the source tree; a build configured
# elsewhere is not the one it finds.
found=$("${clean[@]}" "$python" -c "import sys; sys.path.insert(0, '$package'); import plcrtu_build; print(plcrtu_build._build_folder())")
ours=$(cd "$(dirname "$host_library")" && pwd -P)
if [ "$found" = None ] || [ "$(cd "$found" && pwd -P)" != "$ours" ]; then
    echo "SKIP: this build ($ours) is not the source tree's first build ($found)"
    exit 0
fi

rm -rf "$venv"
"$python" -m venv "$venv"
"${clean[@]}" "$venv/bin/python" -m pip install --no-index --disable-pip-version-check -q "$package"
cd "$venv"
"${clean[@]}" "$venv/bin/python" - "$host_library" <<'PY'
import filecmp, os, sys
import plcrtu
from plcrtu import _native

lib = _native.library()
here = os.path.dirname(plcrtu.__file__)
assert os.path.dirname(os.path.abspath(lib._name)) == here, f"loaded {lib._name}, not the package's own copy"
assert filecmp.cmp(lib._name, sys.argv[1], shallow=False), f"{lib._name} is not this build's {sys.argv[1]}"
with plcrtu.Client("sim") as c:
    c.write_value("d100", 3.14, "f32")
    c.write("d0", [7, 8])
    assert c.read("d0", 2) == [7, 8]
    assert c.read_value("d100", "f32") == 3.14
print("first use: installed, loaded", lib._name, "and read the simulator")
PY
