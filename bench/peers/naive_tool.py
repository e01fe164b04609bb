"""The patch a user would write by hand with numpy and zstandard, as a baseline.

    naive_tool.py diff ORIGIN DEST PATCH
    naive_tool.py apply ORIGIN PATCH OUT

diff: for every destination tensor, the float residual dest - origin when the
origin has a float tensor (F16, F32, F64) of that name and shape, else the raw
bytes (numpy has no bfloat16, so BF16 goes raw); each payload is one zstd
level-3 frame. apply adds the residuals back in the tensor's own precision and
writes the destination's tensors as a safetensors file. Float subtraction
followed by addition does not give back the destination in general; the
harness reports whether it did.
"""

import json
import os
import struct
import sys

import numpy as np
import zstandard

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stfile  # noqa: E402

FLOATS = {"F16", "F32", "F64"}


def diff(origin_path, dest_path, patch_path):
    origin, _ = stfile.load(origin_path)
    dest, _ = stfile.load(dest_path)
    cctx = zstandard.ZstdCompressor(level=3)
    index, frames, offset = {}, [], 0
    for name, t in dest.items():
        o = origin.get(name)
        if t.dtype in FLOATS and o is not None and o.dtype == t.dtype and o.shape == t.shape:
            kind, payload = "residual", (t.array() - o.array()).tobytes()
        else:
            kind, payload = "raw", t.data
        frame = cctx.compress(payload)
        index[name] = [kind, t.dtype, list(t.shape), offset, len(frame)]
        frames.append(frame)
        offset += len(frame)
    header = json.dumps(index, separators=(",", ":")).encode()
    with open(patch_path, "wb") as f:
        f.write(struct.pack("<Q", len(header)))
        f.write(header)
        for frame in frames:
            f.write(frame)


def apply(origin_path, patch_path, out_path):
    origin, _ = stfile.load(origin_path)
    with open(patch_path, "rb") as f:
        blob = f.read()
    (header_len,) = struct.unpack_from("<Q", blob, 0)
    index = json.loads(blob[8:8 + header_len])
    body = memoryview(blob)[8 + header_len:]
    dctx = zstandard.ZstdDecompressor()
    result = {}
    for name, (kind, dtype, shape, offset, length) in index.items():
        payload = dctx.decompress(body[offset:offset + length])
        if kind == "residual":
            residual = np.frombuffer(payload, dtype=stfile.NUMPY_TYPES[dtype])
            payload = (origin[name].array() + residual).tobytes()
        result[name] = (dtype, shape, payload)
    stfile.write_tensors(out_path, result)


def main(argv):
    if argv[0] == "diff":
        diff(*argv[1:4])
    elif argv[0] == "apply":
        apply(*argv[1:4])
    else:
        raise SystemExit(f"unknown step {argv[0]!r}")


if __name__ == "__main__":
    main(sys.argv[1:])
