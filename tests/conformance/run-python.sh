#!/usr/bin/env bash
# The conformance table from Python: the package installed with pip into a
# fresh virtual environment, offline, and the table run by pytest against it.
#   run-python.sh PYTHON VENV PACKAGE_DIR HOST_LIBRARY CASES [pytest args]
set -euo pipefail
python=$1 venv=$2 package=$3 library=$4 cases=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --no-index --disable-pip-version-check -q "$package"
cd "$venv"
PLCRTU_LIBRARY=$library exec "$venv/bin/python" -m pytest -c "$here/pytest.ini" --rootdir "$here" \
    -p no:cacheprovider --basetemp "$venv/tmp" "$here/test_conformance.py" --cases "$cases" "$@"
