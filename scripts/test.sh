#!/usr/bin/env bash
# Every test: the C++ core tests and fuzz-corpus replays built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Python tests
# against the installed module, then the core's tests cross-built for
# Windows and run under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)

echo "== C++ core tests (ASan + UBSan)"
cmake -S . -B build/test-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON >/dev/null
cmake --build build/test-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/test-asan --output-on-failure -j "$jobs"

echo "== Python tests"
.venv/bin/python -m pytest tests/python -q

echo "== Python tests against the ASan + UBSan module"
bash scripts/test_asan_module.sh

echo "== C++ core tests for Windows (mingw-w64, under wine)"
bash scripts/test_windows.sh
