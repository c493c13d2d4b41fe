#!/usr/bin/env bash
# Installs the package into a fresh virtual environment with pip, offline
# (--no-index: nothing may come from a package index), then runs the tests
# against the installed copy with that environment's Python.
#   run-in-venv.sh PYTHON VENV LIBRARY HOST_LIBRARY TOOL HEADER VERSION_HEADER TEST_FILE... [pytest args]
# (the test files first: pytest learns the options from their conftest.py)
set -euo pipefail
python=$1 venv=$2 library=$3 host_library=$4 tool=$5 header=$6 version_header=$7
shift 7
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$venv"
# The system's site packages give pytest, pyserial and pymodbus; the package
# itself comes only from the install below.
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --no-index --disable-pip-version-check -q "$here/.."
cd "$venv"
exec "$venv/bin/python" -m pytest -c "$here/pytest.ini" --rootdir "$here" -p no:cacheprovider \
    --basetemp "$venv/tmp" "$@" --installed \
    --library "$library" --host-library "$host_library" --tool "$tool" --header "$header" --version-header "$version_header"
