#!/usr/bin/env bash
# Benchmarks quorvane against the tools a user would otherwise pick (zstd
# --patch-from, xdelta3, bsdiff, plain zstd, a numpy residual) and rewrites
# bench/README.md and bench/peers.png. Installs what it needs first.
#
#   bash bench/peers/run.sh                  full size, ~512 MiB per file (about an hour)
#   bash bench/peers/run.sh --scale 0.005    smoke run; report under build/peers/smoke/
#
# Other options go to bench/peers/harness.py (--help lists them).
set -euo pipefail
cd "$(dirname "$0")/../.."

say() { printf 'peers: %s\n' "$*"; }

. scripts/debian.sh

# --- Debian tools ------------------------------------------------------------------
debian_install zstd xdelta3 bsdiff time

# --- Python side: the project's .venv with the module, plus matplotlib ----------
PY=.venv/bin/python
if [ ! -x "$PY" ] || ! "$PY" -c 'import quorvane' 2>/dev/null; then
    bash scripts/setup.sh || say "setup failed: the quorvane rows will be skipped"
fi
"$PY" -c 'import matplotlib' 2>/dev/null || {
    say "installing matplotlib into .venv"
    "$PY" -m pip install -q matplotlib
}
"$PY" -c 'import numpy, safetensors, zstandard' 2>/dev/null || "$PY" -m pip install -q numpy safetensors zstandard

# --- torch, for the trained-model pairs, in the bench's own environment ---------
# The module's .venv stays free of it; the pairs are trained by whichever
# interpreter can install a CPU build.
if ! "$PY" -c 'import torch' 2>/dev/null && [ ! -x build/torch-venv/bin/python ]; then
    for py in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.11*/bin/python3.11 /usr/bin/python3.11; do
        [ -x "$py" ] || continue
        say "installing torch into build/torch-venv"
        "$py" -m venv build/torch-venv &&
            build/torch-venv/bin/python -m pip install -q torch==2.13.0 safetensors numpy ||
            { say "torch did not install: the trained-model pairs are skipped"; rm -rf build/torch-venv; }
        break
    done
fi

# --- the harness's own checks, then the benchmark ------------------------------
"$PY" -m pytest -q -p no:cacheprovider bench/peers
exec "$PY" bench/peers/harness.py "$@"
