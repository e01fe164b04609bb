#!/usr/bin/env bash
# Runs every benchmark and writes their tables to bench/RESULTS.md. Each
# table gives ratios against a baseline measured in the same run; the
# machine's other load shows in the absolute times, less in the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"
work=build/bench-data
mkdir -p "$work"
out=bench/RESULTS.md
py=.venv/bin/python
{
    echo "# Benchmark results"
    echo
    echo "$(date -u +%Y-%m-%d), $(nproc) cores, $(free -g | awk '/Mem:/{print $2}') GiB memory, $(uname -m)."
    echo
    build/bench/bench/bench_codecs
    echo
    "$py" bench/bench_json.py build/bench/bench/bench_json
    echo
    "$py" bench/bench_resolve_diff.py --workdir "$work"
    echo
    # Three alternated runs, best of each: a single run of the 1 GiB pair
    # swings by a fifth on a shared machine.
    build/bench/bench/bench_write_patch "$work/write" 1024 3
    echo
    build/bench/bench/bench_read_patch "$work/read.tpatch"
    echo
    "$py" bench/bench_apply.py --workdir "$work"
} | tee "$out"
rm -rf "$work/write" "$work/read.tpatch"
