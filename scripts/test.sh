#!/usr/bin/env bash
# Every test: the C++ core tests and fuzz-corpus replays built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Python tests
# against the installed module, then the core's tests cross-built for
# Windows and run under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export JOBS=$jobs

echo "== C++ core tests (ASan + UBSan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== Python tests"
# Passed only by the run's own record: every collected test run, none failed.
record=build/pytest/linux.json
mkdir -p build/pytest
rm -f "$record"
py_status=0
.venv/bin/python -m pytest tests/python -q -p scripts.pytest_record --run-record="$record" || py_status=$?
.venv/bin/python scripts/pytest_record.py "$record" "$py_status" "Python tests"

echo "== Python tests against the ASan + UBSan module"
bash scripts/test_asan_module.sh

echo "== C++ core tests for Windows (mingw-w64, under wine)"
bash scripts/test_windows.sh
