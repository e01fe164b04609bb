"""resolve_diff on two ~1 GiB checkpoints with about a tenth of their tensors
changed, as a ratio over what any diff must at least do: read both files and
SHA-256 their tensor data (hashlib, no copies), measured in the same run.

    .venv/bin/python bench/bench_resolve_diff.py [--size-mib 1024] [--workdir build/bench-data]
"""

import argparse
import hashlib
import json
import os
import struct
import time

import numpy as np
from safetensors.numpy import save_file

import quorvane


def make_pair(workdir, size_mib):
    origin_path = os.path.join(workdir, f"resolve-origin-{size_mib}.safetensors")
    dest_path = os.path.join(workdir, f"resolve-dest-{size_mib}.safetensors")
    if os.path.exists(origin_path) and os.path.exists(dest_path):
        return origin_path, dest_path
    os.makedirs(workdir, exist_ok=True)
    rng = np.random.default_rng(7)
    tensor_mib = 16
    count = max(1, size_mib // tensor_mib)
    origin = {f"model.layers.{i}.weight": rng.standard_normal((tensor_mib << 18,), dtype=np.float32)
              for i in range(count)}
    dest = dict(origin)
    for i in range(0, count, 10):  # about a tenth changed
        name = f"model.layers.{i}.weight"
        dest[name] = origin[name] + np.float32(1e-3) * rng.standard_normal(origin[name].size, dtype=np.float32)
    save_file(origin, origin_path)
    save_file(dest, dest_path)
    return origin_path, dest_path


def read_and_hash(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    header.pop("__metadata__", None)
    view = memoryview(data)[8 + n:]
    h = hashlib.sha256()
    for name in sorted(header, key=lambda s: s.encode()):
        begin, end = header[name]["data_offsets"]
        h.update(view[begin:end])
    return h.hexdigest()


def best_of(fn, runs):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--workdir", default="build/bench-data")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    origin, dest = make_pair(args.workdir, args.size_mib)
    read_and_hash(origin), read_and_hash(dest)  # warm the page cache
    base, hashes = best_of(lambda: (read_and_hash(origin), read_and_hash(dest)), args.runs)
    ours, diff = best_of(lambda: quorvane.resolve_diff(origin, dest), args.runs)
    assert (diff.origin_hash, diff.dest_hash) == hashes
    ratio = ours / base
    print("## resolve_diff\n")
    print(f"Two checkpoints of {args.size_mib} MiB each, {len(diff.changes)} tensors changed; best of {args.runs}.\n")
    print("| measure | seconds | ratio | target |")
    print("|---|---:|---:|---:|")
    print(f"| read both files + hashlib.sha256 of tensor data | {base:.3f} | 1.00 | |")
    print(f"| resolve_diff | {ours:.3f} | {ratio:.2f} | <= 1.3 |")


if __name__ == "__main__":
    main()
