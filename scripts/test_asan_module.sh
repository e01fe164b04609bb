#!/usr/bin/env bash
# The whole Python suite once more, against the extension module built with
# AddressSanitizer and UndefinedBehaviorSanitizer. The interpreter itself is
# not instrumented, so gcc's libasan is preloaded into it; Python allocates
# through malloc so the sanitizer also guards the objects the module fills.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf 'test_asan_module: %s\n' "$*"; }

[ -x .venv/bin/python ] || bash scripts/setup.sh
PY="$PWD/.venv/bin/python"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build/py-asan

# gcc, so that the preloaded runtime is the one the module was built against
# (the preset names it), and the interpreter of .venv.
cmake --preset py-asan >/dev/null
cmake --build --preset py-asan -j "$jobs"

module=$(find "$build" -maxdepth 1 -name 'quorvane*.so' -print -quit)
[ -n "$module" ] || { say "no quorvane*.so in $build"; exit 1; }
libasan=$(readlink -f "$(gcc -print-file-name=libasan.so)")
[ -f "$libasan" ] || { say "gcc's libasan.so not found (Debian: libasan8)"; exit 1; }
# The runtime resolves the C++ throw it intercepts when it starts, so the C++
# library must be loaded by then, not later with the module.
libstdcxx=$(readlink -f "$(g++ -print-file-name=libstdc++.so)")
[ -f "$libstdcxx" ] || { say "g++'s libstdc++.so not found"; exit 1; }

export PYTHONPATH="$PWD/$build${PYTHONPATH:+:$PYTHONPATH}"
export LD_PRELOAD="$libasan $libstdcxx"
export PYTHONMALLOC=malloc
# The interpreter leaks at exit by design, so no leak report; any other
# finding ends the process at once with a non-zero status. Reports go to
# files: pytest captures the standard error of a test, and an aborted process
# takes the captured text with it.
reports="$PWD/$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=0:allocator_may_return_null=0:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
# Lets the suite skip what only measures the uninstrumented module.
export QUORVANE_UNDER_ASAN=1

# The sanitized build must be the one imported, not the installed module.
"$PY" - "$PWD/$module" <<'EOF'
import os, sys
import quorvane
if not os.path.samefile(quorvane.__file__, sys.argv[1]):
    sys.exit(f"test_asan_module: imported {quorvane.__file__}, not {sys.argv[1]}")
print(f"test_asan_module: testing {quorvane.__file__}")
EOF

# Passed only by the run's own record: every collected test run, none failed.
record="$PWD/build/pytest/asan-module.json"
mkdir -p "${record%/*}"
rm -f "$record"
py_status=0
"$PY" -m pytest tests/python -q -p scripts.pytest_record --run-record="$record" || py_status=$?
status=0
env -u LD_PRELOAD -u PYTHONMALLOC "$PY" scripts/pytest_record.py "$record" "$py_status" \
    "Python tests against the ASan module" || status=$?

# Children that test allocation limits leave warnings about refused
# allocations; only findings count.
found=$(grep -l -E 'ERROR: AddressSanitizer|runtime error|CHECK failed' "$reports"/* 2>/dev/null || true)
if [ -n "$found" ]; then
    for f in $found; do say "report $f:"; cat "$f"; done
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
