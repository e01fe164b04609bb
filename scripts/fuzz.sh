#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one
# for FUZZ_SECONDS (default 60) over a scratch copy of its committed corpus;
# fuzz_zstd, whose frames take the longest to explore, runs
# FUZZ_ZSTD_SECONDS (default five times as long).
# Crashing inputs land in build/fuzz/artifacts/<target>/; add them to
# fuzz/corpus/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
zstd_seconds=${FUZZ_ZSTD_SECONDS:-$((5 * seconds))}
targets=${FUZZ_TARGETS:-"fuzz_records fuzz_safetensors fuzz_patch fuzz_zstd"}

. scripts/debian.sh
debian_install clang
major=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
debian_install "libclang-rt-$major-dev" || true
bash scripts/setup.sh >/dev/null  # Debian packages for the core

cmake --preset fuzz >/dev/null
# shellcheck disable=SC2086
cmake --build --preset fuzz -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target $targets

status=0
for t in $targets; do
    work=build/fuzz/work/$t
    art=build/fuzz/artifacts/$t
    mkdir -p "$work" "$art"
    t_seconds=$seconds
    [ "$t" = fuzz_zstd ] && t_seconds=$zstd_seconds
    echo "== $t for ${t_seconds}s"
    if ! build/fuzz/fuzz/"$t" -max_total_time="$t_seconds" -print_final_stats=1 \
            -artifact_prefix="$art/" "$work" "fuzz/corpus/$t" 2>"build/fuzz/$t.log"; then
        echo "$t: finding, see $art and build/fuzz/$t.log"
        status=1
    fi
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "build/fuzz/$t.log" || true
done
exit $status
