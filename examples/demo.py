"""The whole road on two small checkpoints: diff, patch, inspect, apply.

Writes an origin and a fine-tuned destination checkpoint with numpy and the
safetensors library, diffs them, writes a patch, inspects it, applies it to
the origin and checks that the rebuilt tensors are the destination's.
"""

import os
import sys
import tempfile

import numpy as np
from safetensors.numpy import load_file, save_file

import quorvane


def make_checkpoints(directory):
    rng = np.random.default_rng(20261215)
    origin = {
        "embed.weight": rng.standard_normal((512, 64), dtype=np.float32),
        "layer0.attn.weight": rng.standard_normal((64, 64), dtype=np.float32),
        "layer0.mlp.weight": rng.standard_normal((256, 64), dtype=np.float32),
        "layer0.norm.weight": np.ones(64, dtype=np.float32),
        "head.weight": rng.standard_normal((64, 128)).astype(np.float16),
        "step": np.array(1000, dtype=np.int64),
    }
    dest = {name: value.copy() for name, value in origin.items()}
    # A fine-tune step: small moves everywhere in one matrix ...
    dest["layer0.attn.weight"] += np.float32(1e-3) * rng.standard_normal((64, 64), dtype=np.float32)
    # ... a few edited rows in another ...
    dest["embed.weight"][[3, 77, 400]] = rng.standard_normal((3, 64), dtype=np.float32)
    # ... a counter, and a tensor that is new.
    dest["step"] = np.array(1010, dtype=np.int64)
    dest["layer1.adapter.weight"] = rng.standard_normal((64, 8), dtype=np.float32)

    origin_path = os.path.join(directory, "origin.safetensors")
    dest_path = os.path.join(directory, "dest.safetensors")
    save_file(origin, origin_path, metadata={"step": "1000"})
    save_file(dest, dest_path, metadata={"step": "1010"})
    return origin_path, dest_path


def main():
    with tempfile.TemporaryDirectory(prefix="quorvane-demo-") as directory:
        origin_path, dest_path = make_checkpoints(directory)

        diff = quorvane.resolve_diff(origin_path, dest_path)
        print("changed or new tensors:", ", ".join(sorted(diff.changes)))
        print("origin hash:", diff.origin_hash)
        print("dest hash:  ", diff.dest_hash)

        patch_path = os.path.join(directory, "update.tpatch")
        quorvane.resolve_diff_and_write_patch(origin_path, dest_path, patch_path)
        origin_hash, dest_hash, index_len, index_at, names = quorvane.inspect_patch_file(patch_path)
        assert (origin_hash, dest_hash) == (diff.origin_hash, diff.dest_hash)
        print(f"patch entries: {len(names)}, index of {index_len} bytes at offset {index_at}")
        expected = load_file(dest_path)
        # read_patch gives an entry's payload zstd-decoded but not yet rebuilt
        # against the origin: a delta payload (sparse list, residual) or the
        # whole tensor, whichever the patch chose.
        print("  each entry: tensor size -> payload size (zstd frame decoded, delta not yet applied)")
        for name in sorted(names):
            dtype, shape, payload, _ = quorvane.read_patch(patch_path, name)
            print(f"  {name}: {dtype} {shape}, {expected[name].nbytes} bytes -> {len(payload)} bytes")

        rebuilt = {name: data for name, _, _, data in
                   quorvane.apply_patch_from_files(origin_path, patch_path)}
        for name, array in expected.items():
            if rebuilt.get(name) != array.tobytes():
                sys.exit(f"demo: tensor {name} was not rebuilt exactly")
        print(f"applied: all {len(expected)} destination tensors rebuilt byte for byte")

        in_memory = quorvane.create_patch(origin_path, dest_path)
        again = quorvane.apply_patch_from_bytes(origin_path, in_memory.to_bytes())
        assert {n: d for n, _, _, d in again} == rebuilt

        lossy_path = os.path.join(directory, "update-lossy.tpatch")
        quorvane.resolve_diff_and_write_patch(origin_path, dest_path, lossy_path, allow_lossy=True)

        dest_size = os.path.getsize(dest_path)
        print(f"destination file: {dest_size} bytes")
        for label, path in (("lossless patch", patch_path), ("lossy patch", lossy_path)):
            size = os.path.getsize(path)
            print(f"{label}: {size} bytes ({100.0 * size / dest_size:.1f}% of the destination)")
        print(f"Patch object from create_patch: {len(in_memory.to_bytes())} bytes")


if __name__ == "__main__":
    main()
