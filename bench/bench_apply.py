"""apply_patch_from_files on a realistic ~1 GiB checkpoint pair, as a ratio over
the work no apply can avoid: reading the origin file and zstd-decompressing the
patch's payloads (one-shot, sizes known), measured in the same run. The peak
memory and page faults of writing and of applying come from child processes
that do only that, the peak as a ratio over the origin file's size plus the
largest payload.

    .venv/bin/python bench/bench_apply.py [--size-mib 1024] [--workdir build/bench-data]
"""

import argparse
import json
import os
import subprocess
import struct
import sys
import time

import numpy as np
import zstandard
from safetensors.numpy import save_file

import quorvane

MIB = 1 << 20


def make_pair(workdir, size_mib):
    """Identical tensors, small float moves everywhere, sparse edits, F32 cast
    to F16 and back, and a few new tensors; tensors of 4 to 64 MiB."""
    origin_path = os.path.join(workdir, f"apply-origin-{size_mib}.safetensors")
    dest_path = os.path.join(workdir, f"apply-dest-{size_mib}.safetensors")
    if os.path.exists(origin_path) and os.path.exists(dest_path):
        return origin_path, dest_path
    os.makedirs(workdir, exist_ok=True)
    rng = np.random.default_rng(2026)
    origin, dest = {}, {}
    total, i = 0, 0
    sizes = [4, 8, 16, 32, 64]
    while total < size_mib * MIB:
        n = sizes[i % len(sizes)] * MIB // 4
        name = f"model.layers.{i}.weight"
        x = rng.standard_normal(n, dtype=np.float32)
        origin[name] = x
        kind = i % 5
        if kind == 0:
            dest[name] = x
        elif kind == 1:
            dest[name] = x * (np.float32(1) + np.float32(1e-3) * rng.standard_normal(n, dtype=np.float32))
        elif kind == 2:
            y = x.copy()
            idx = rng.choice(n, n // 1000, replace=False)
            y[idx] = rng.standard_normal(idx.size, dtype=np.float32)
            dest[name] = y
        elif kind == 3:
            dest[name] = x.astype(np.float16).astype(np.float32)
        else:
            dest[name] = x + np.float32(1e-2) * rng.standard_normal(n, dtype=np.float32)
        total += 4 * n
        i += 1
    for j in range(3):
        dest[f"adapter.{j}.weight"] = rng.standard_normal(MIB, dtype=np.float32)
    save_file(origin, origin_path)
    save_file(dest, dest_path)
    return origin_path, dest_path


def baseline(origin_path, patch_path, frames):
    with open(origin_path, "rb") as f:
        f.read()
    d = zstandard.ZstdDecompressor()
    with open(patch_path, "rb") as f:
        for offset, length in frames:
            f.seek(offset)
            d.decompress(f.read(length))


def zstd_frames(patch_path):
    with open(patch_path, "rb") as f:
        data = f.read()
    (h,) = struct.unpack("<Q", data[4:12])
    header = json.loads(data[12:12 + h])
    index = json.loads(data[header["data_offset"]:header["data_offset"] + header["metadata_len"]])
    return [(r["data_offset"], r["data_len"]) for r in index.values() if "zstd" in (r["compression"] or "")], index


def best_of(fn, runs):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


CHILD = """
import sys, quorvane
getattr(quorvane, sys.argv[1])(*sys.argv[2:])
"""

# A child's peak RSS starts from that of the process it was forked (or
# vforked) from, so the measured child is started by a small launcher
# rather than by this process, which holds whole checkpoints.
LAUNCHER = """
import json, os, subprocess, sys, time
t = time.perf_counter()
child = subprocess.Popen(sys.argv[1:])
_, status, usage = os.wait4(child.pid, 0)
seconds = time.perf_counter() - t
print(json.dumps([os.waitstatus_to_exitcode(status), seconds, usage.ru_maxrss * 1024, usage.ru_minflt]))
"""


def measured_child(*argv):
    """Exit code, seconds, peak RSS in bytes and minor page faults of one
    child process running argv."""
    out = subprocess.run([sys.executable, "-c", LAUNCHER, *argv], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def in_child(function, *args):
    """Seconds, peak RSS and minor page faults of a child that imports
    quorvane and makes one call."""
    code, seconds, peak, faults = measured_child(sys.executable, "-c", CHILD, function, *args)
    if code != 0:
        raise SystemExit(f"{function} failed in the child process")
    return seconds, peak, faults


def idle_child():
    """Peak RSS and faults of a child that only imports quorvane."""
    _, _, peak, faults = measured_child(sys.executable, "-c", "import quorvane")
    return peak, faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--workdir", default="build/bench-data")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    origin, dest = make_pair(args.workdir, args.size_mib)
    patch = os.path.join(args.workdir, f"apply-{args.size_mib}.tpatch")
    write_s, write_peak, write_faults = in_child("resolve_diff_and_write_patch", origin, dest, patch)
    frames, index = zstd_frames(patch)

    # Baseline and apply take turns, so both see the same state of the machine.
    base, ours = float("inf"), float("inf")
    for _ in range(args.runs):
        base = min(base, best_of(lambda: baseline(origin, patch, frames), 1))
        ours = min(ours, best_of(lambda: quorvane.apply_patch_from_files(origin, patch), 1))
    children = [in_child("apply_patch_from_files", origin, patch) for _ in range(args.runs)]
    apply_child_s = min(c[0] for c in children)
    apply_peak = min(c[1] for c in children)
    apply_faults = min(c[2] for c in children)
    idle_peak, idle_faults = idle_child()

    origin_size = os.path.getsize(origin)
    largest_payload = max(r["data_len"] for r in index.values())
    bound = origin_size + largest_payload
    methods = {}
    for r in index.values():
        methods[r["compression"] or "raw"] = methods.get(r["compression"] or "raw", 0) + 1
    print("## apply patch\n")
    print(f"Origin {origin_size / MIB:.0f} MiB, patch {os.path.getsize(patch) / MIB:.1f} MiB "
          f"({len(index)} entries: {', '.join(f'{k} {v}' for k, v in sorted(methods.items()))}; "
          f"largest payload {largest_payload / MIB:.1f} MiB); best of {args.runs}.\n")
    print("| measure | seconds | ratio | target |")
    print("|---|---:|---:|---:|")
    print(f"| read origin + one-shot zstd decompression of the payloads | {base:.3f} | 1.00 | |")
    print(f"| apply_patch_from_files | {ours:.3f} | {ours / base:.2f} | <= 0.95 |")
    print()
    print("Each in a child process that imports quorvane and makes the one call (seconds include "
          f"starting it); a child that only imports quorvane peaks at {idle_peak / MIB:.0f} MiB "
          f"with {idle_faults} page faults.\n")
    print("| call | seconds | peak memory (MiB) | peak / (origin + largest payload) | target | minor page faults |")
    print("|---|---:|---:|---:|---:|---:|")
    print(f"| resolve_diff_and_write_patch | {write_s:.2f} | {write_peak / MIB:.0f} | "
          f"{write_peak / bound:.2f} | | {write_faults} |")
    print(f"| apply_patch_from_files | {apply_child_s:.2f} | {apply_peak / MIB:.0f} | "
          f"{apply_peak / bound:.2f} | <= 1.25 | {apply_faults} |")


if __name__ == "__main__":
    main()
