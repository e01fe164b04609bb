#!/usr/bin/env bash
# Prepares this machine for the demo and the tests: Debian packages, a
# CPython 3.13, and .venv/ at the project root with the test dependencies
# and the module installed. Safe to run again; it only does what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf 'setup: %s\n' "$*"; }
. scripts/debian.sh

# --- Debian packages -------------------------------------------------------
packages=(build-essential cmake ninja-build pkg-config libzstd-dev libssl-dev libgtest-dev)

# --- CPython 3.13 ------------------------------------------------------------
find_python() {
    local c
    for c in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 /root/.pyenv/versions/3.13*/bin/python3.13; do
        [ -x "$c" ] && { echo "$c"; return 0; }
    done
    for c in /usr/bin/python3.13 /usr/local/bin/python3.13; do
        [ -x "$c" ] && { echo "$c"; return 0; }
    done
    return 1
}
PY=$(find_python || true)
if [ -z "$PY" ] || [[ "$PY" == /usr/bin/* ]]; then
    # Debian's python3.13 needs its venv and headers packages as well.
    if apt-cache show python3.13 >/dev/null 2>&1 || [[ "$PY" == /usr/bin/* ]]; then
        packages+=(python3.13 python3.13-dev python3.13-venv)
    fi
fi
debian_install "${packages[@]}"

[ -n "$PY" ] || PY=$(find_python || true)
if [ -z "$PY" ]; then
    say "no CPython 3.13 found: install pyenv's 3.13 (pyenv install 3.13) or Debian's python3.13 (Debian 13), then run again"
    exit 1
fi

# --- the virtual environment -------------------------------------------------
VENV=.venv
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    say "creating $VENV with $PY"
    rm -rf "$VENV"
    "$PY" -m venv "$VENV"
fi
stamp="$VENV/.requirements.sha"
want=$(sha256sum requirements-test.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    say "installing Python test dependencies"
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q -r requirements-test.txt
    echo "$want" > "$stamp"
fi

# --- the module ----------------------------------------------------------------
say "building and installing quorvane into $VENV"
# JOBS, when given, bounds the build pip runs as it bounds every other one.
if [ -n "${JOBS:-}" ]; then export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS; fi
"$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps .
"$VENV/bin/python" -c 'import quorvane' 
