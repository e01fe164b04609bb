#!/usr/bin/env python3
"""Patch index reading: deserialize_patch_index (C++) against json.loads.

Makes an index text of 100,000 entries with realistic names, shapes of one
to three dimensions and mixed payload methods, times the C++ reader on it
(bench_json, best of several runs inside the process) and json.loads on the
same bytes inside this interpreter, and prints a markdown table with both
times and their ratio. A ratio at or below 1.0 means typed records are read
no slower than Python builds its dicts.

usage: bench_json.py [PATH_TO_bench_json] [--entries N] [--runs R] [--out FILE]
"""
import argparse
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_BINARY = ROOT / "build" / "bench" / "bench" / "bench_json"

MODULES = [
    ("self_attn.q_proj.weight", 2), ("self_attn.k_proj.weight", 2), ("self_attn.v_proj.weight", 2),
    ("self_attn.o_proj.weight", 2), ("mlp.gate_proj.weight", 2), ("mlp.up_proj.weight", 2),
    ("mlp.down_proj.weight", 2), ("input_layernorm.weight", 1), ("post_attention_layernorm.weight", 1),
    ("self_attn.q_proj.bias", 1), ("conv.weight", 3),
]
METHODS = [None, "residual", "residual_zstd", "sparse", "sparse_zstd", "raw_zstd", "quant_res8",
           "quant_res8_zstd"]
DTYPES = ["F32", "F16", "BF16", "F64", "I64", "U8"]


def make_index(entries, seed=17):
    rng = random.Random(seed)
    index = {}
    offset = 12 + 229
    layer = 0
    while len(index) < entries:
        for module, ndim in MODULES:
            if len(index) == entries:
                break
            shape = [rng.choice([64, 128, 256, 1024, 4096, 11008]) for _ in range(ndim)]
            length = rng.randrange(1, 1 << 24)
            index[f"model.layers.{layer}.{module}"] = {
                "dtype": rng.choice(DTYPES),
                "shape": shape,
                "data_offset": offset,
                "data_len": length,
                "is_delta": True,
                "compression": rng.choice(METHODS),
            }
            offset += length
        layer += 1
    return json.dumps(index, separators=(",", ":")).encode()


def best_of(fn, runs):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        t1 = time.perf_counter()
        best = min(best, t1 - t0)
        del result
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary", nargs="?", default=str(DEFAULT_BINARY))
    ap.add_argument("--entries", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--out", help="also append the table to this file")
    args = ap.parse_args()

    if not os.access(args.binary, os.X_OK):
        sys.exit(f"bench_json binary not found at {args.binary}; build it with "
                 "-DQUORVANE_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release, or pass its path")

    text = make_index(args.entries)
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        out = subprocess.run([args.binary, path, str(args.runs)], check=True, capture_output=True,
                             text=True).stdout
    finally:
        os.unlink(path)
    fields = dict(line.split(" ", 1) for line in out.strip().splitlines())
    if int(fields["entries"]) != args.entries:
        sys.exit(f"C++ reader saw {fields['entries']} entries, expected {args.entries}")
    cpp = float(fields["best_seconds"])
    py = best_of(lambda: json.loads(text), args.runs)

    table = "\n".join([
        "## records",
        "",
        f"Index text of {args.entries:,} entries, {len(text) / 1e6:.1f} MB; best of {args.runs} runs.",
        "",
        "| reader | time (ms) | ratio to json.loads |",
        "|---|---:|---:|",
        f"| json.loads (baseline) | {py * 1e3:.2f} | 1.00 |",
        f"| deserialize_patch_index | {cpp * 1e3:.2f} | {cpp / py:.2f} |",
        "",
    ])
    print(table)
    if args.out:
        with open(args.out, "a") as f:
            f.write(table + "\n")


if __name__ == "__main__":
    main()
