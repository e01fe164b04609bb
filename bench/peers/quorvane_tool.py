"""Runs one quorvane step in its own process, so the harness can time it and read its peak memory.

    quorvane_tool.py diff ORIGIN DEST PATCH [--lossy]
    quorvane_tool.py apply ORIGIN PATCH OUT

`apply` rebuilds every tensor with apply_patch_from_files and writes them back as a
safetensors file at OUT, since a user needs the checkpoint on disk. The module names
only U8, I32, F32, F64 and I64 and reports every other dtype as "UNKNOWN"; like a
user, we then take the dtype of the origin's tensor of that name (read from the
origin's header alone). It prints the seconds spent inside the module call and in
writing the file, and how many dtypes had to be recovered, as JSON.
"""

import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stfile  # noqa: E402

import quorvane  # noqa: E402


def origin_dtypes(path):
    """Tensor name -> (dtype, byte length) from a safetensors header, without reading the data."""
    with open(path, "rb") as f:
        (length,) = struct.unpack("<Q", f.read(8))
        if length > stfile.MAX_HEADER:
            raise ValueError("origin header too large")
        header = json.loads(f.read(length))
    header.pop("__metadata__", None)
    return {name: (info["dtype"], info["data_offsets"][1] - info["data_offsets"][0]) for name, info in header.items()}


def resolve_dtype(name, dtype, data, known):
    if dtype != "UNKNOWN":
        return dtype, False
    origin = known.get(name)
    if origin is None or origin[1] != len(data):
        raise SystemExit(f"apply reported dtype UNKNOWN for {name!r}, and the origin has no tensor of that length")
    return origin[0], True


def main(argv):
    step = argv[0]
    if step == "diff":
        origin, dest, patch = argv[1:4]
        lossy = "--lossy" in argv[4:]
        t0 = time.perf_counter()
        quorvane.resolve_diff_and_write_patch(origin, dest, patch, allow_lossy=lossy)
        print(json.dumps({"call_s": time.perf_counter() - t0}))
    elif step == "apply":
        origin, patch, out = argv[1:4]
        t0 = time.perf_counter()
        tensors = quorvane.apply_patch_from_files(origin, patch)
        t1 = time.perf_counter()
        known = origin_dtypes(origin)
        result, recovered = {}, 0
        for name, dtype, shape, data in tensors:
            dtype, guessed = resolve_dtype(name, dtype, data, known)
            recovered += guessed
            result[name] = (dtype, shape, data)
        stfile.write_tensors(out, result)
        t2 = time.perf_counter()
        print(json.dumps({"call_s": t1 - t0, "write_s": t2 - t1, "unknown_dtypes": recovered}))
    else:
        raise SystemExit(f"unknown step {step!r}")


if __name__ == "__main__":
    main(sys.argv[1:])
