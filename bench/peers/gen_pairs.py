"""Reproducible origin/destination checkpoint pairs for the peer benchmark.

Every tensor draws from its own generator seeded by (seed, purpose, name), so
a pair comes out bit-identical on every run and machine, whatever order the
tensors are made in. The layout imitates a decoder-only transformer: at full
scale 4-64 MiB projection matrices, a 64 MiB embedding and small norm
vectors, about 512 MiB per file; --scale shrinks the model width so the file
shrinks by about that factor.
"""

import argparse
import hashlib
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stfile  # noqa: E402

SEED = 20261215
FULL_WIDTH = 1024
# Each tensor's elements are made in blocks of this many, to bound memory.
BLOCK = 1 << 22


def rng_for(seed, purpose, name):
    digest = hashlib.sha256(f"{purpose}\0{name}".encode()).digest()
    return np.random.default_rng([seed, int.from_bytes(digest[:8], "little")])


def width_for(scale):
    """Model width whose file is about `scale` times the full one (a multiple of 64)."""
    return max(64, int(round(FULL_WIDTH * math.sqrt(scale) / 64)) * 64)


def layout(scale, element_size):
    """(name, shape) of every tensor. Two-byte dtypes get twice the layers, so every file is ~512 MiB at scale 1."""
    d = width_for(scale)
    layers = 7 if element_size == 4 else 15
    ffn, vocab = 4 * d, 16 * d
    shapes = [("model.embed_tokens.weight", (vocab, d)), ("model.norm.weight", (d,))]
    for i in range(layers):
        p = f"model.layers.{i}."
        shapes += [
            (p + "self_attn.q_proj.weight", (d, d)),
            (p + "self_attn.k_proj.weight", (d, d)),
            (p + "self_attn.v_proj.weight", (d, d)),
            (p + "self_attn.o_proj.weight", (d, d)),
            (p + "mlp.gate_proj.weight", (ffn, d)),
            (p + "mlp.up_proj.weight", (ffn, d)),
            (p + "mlp.down_proj.weight", (d, ffn)),
            (p + "input_layernorm.weight", (d,)),
            (p + "post_attention_layernorm.weight", (d,)),
        ]
    return shapes


def base_values(seed, name, shape):
    """Trained-looking float32 weights: N(0, 0.02) matrices, norms near 1."""
    rng = rng_for(seed, "base", name)
    n = stfile.element_count(shape)
    if len(shape) == 1:
        return (1.0 + 0.1 * rng.standard_normal(n, dtype=np.float32)).astype(np.float32)
    out = np.empty(n, dtype=np.float32)
    for start in range(0, n, BLOCK):
        block = rng.standard_normal(min(BLOCK, n - start), dtype=np.float32)
        block *= np.float32(0.02)
        out[start:start + len(block)] = block
    return out


def fine_tuned(seed, name, x, step=1e-3):
    """x * (1 + step * N(0, 1)) in float32: every element moves by a small relative amount."""
    rng = rng_for(seed, "ft", name)
    noise = rng.standard_normal(x.size, dtype=np.float32)
    noise *= np.float32(step)
    noise += np.float32(1.0)
    noise *= x
    return noise


def sparse_edited(seed, name, x, fraction=1e-3):
    """x with `fraction` of its elements moved by N(0, 0.02)."""
    rng = rng_for(seed, "sparse", name)
    k = max(1, int(round(x.size * fraction)))
    idx = rng.choice(x.size, size=k, replace=False)
    out = x.copy()
    out[idx] += np.float32(0.02) * rng.standard_normal(k, dtype=np.float32)
    return out


def encode(values, dtype):
    """float32 values stored as `dtype` (round to nearest even for both half types)."""
    if dtype == "F32":
        return values
    if dtype == "F16":
        return values.astype(np.float16)
    if dtype == "BF16":
        return stfile.f32_to_bf16_bits(values)
    raise ValueError(dtype)


def decode(stored, dtype):
    if dtype == "F32":
        return stored
    if dtype == "F16":
        return stored.astype(np.float32)
    if dtype == "BF16":
        return stfile.bf16_bits_to_f32(stored)
    raise ValueError(dtype)


def chosen(seed, purpose, names, fraction):
    """A fixed random subset of `names` of about `fraction` of them."""
    rng = rng_for(seed, purpose, "choice")
    k = max(1, int(round(len(names) * fraction)))
    return set(np.asarray(sorted(names))[rng.choice(len(names), size=k, replace=False)].tolist())


def write_origin(path, seed, scale, dtype):
    shapes = layout(scale, stfile.DTYPE_SIZES[dtype])
    stfile.write(path, [(n, dtype, s) for n, s in shapes],
                 (encode(base_values(seed, n, s), dtype) for n, s in shapes))


def write_fine_tune(path, seed, scale, dtype, changed=None):
    """Destination where the tensors in `changed` (all when None) are fine-tuned, the rest identical."""
    shapes = layout(scale, stfile.DTYPE_SIZES[dtype])

    def data():
        for name, shape in shapes:
            stored = encode(base_values(seed, name, shape), dtype)
            if changed is None or name in changed:
                # The fine-tune runs on the stored (rounded) weights, as training would.
                stored = encode(fine_tuned(seed, name, decode(stored, dtype)), dtype)
            yield stored

    stfile.write(path, [(n, dtype, s) for n, s in shapes], data())


def write_sparse(path, seed, scale, edited):
    shapes = layout(scale, 4)

    def data():
        for name, shape in shapes:
            x = base_values(seed, name, shape)
            yield sparse_edited(seed, name, x) if name in edited else x

    stfile.write(path, [(n, "F32", s) for n, s in shapes], data())


def renamed_layout(scale):
    """Destination layout of the rename pair: (dest name, shape, source) with source one of
    ("same", origin name), ("grown", origin name, extra rows) or ("new", None)."""
    d = width_for(scale)
    renames = {}
    for i in (0, 1):
        for part in ("q", "k", "v"):
            renames[f"model.layers.{i}.self_attn.{part}_proj.weight"] = f"model.layers.{i}.attention.w{part}.weight"
    out = []
    for name, shape in layout(scale, 4):
        if name == "model.embed_tokens.weight":
            # Vocabulary extension: new token rows appended, old rows unchanged.
            out.append((name, (shape[0] + shape[0] // 64, shape[1]), ("grown", name, shape[0] // 64)))
        else:
            out.append((renames.get(name, name), shape, ("same", name)))
    out.append(("model.adapter.down.weight", (16, d), ("new", None)))
    out.append(("model.adapter.up.weight", (d, 16), ("new", None)))
    return out, renames


def write_renamed(path, seed, scale):
    entries, _ = renamed_layout(scale)
    origin_shapes = dict(layout(scale, 4))

    def data():
        for name, shape, source in entries:
            kind, origin_name = source[0], source[1]
            if kind == "same":
                yield base_values(seed, origin_name, origin_shapes[origin_name])
            elif kind == "grown":
                old = base_values(seed, origin_name, origin_shapes[origin_name])
                rows = rng_for(seed, "grown", name).standard_normal(source[2] * shape[1], dtype=np.float32)
                rows *= np.float32(0.02)
                yield np.concatenate([old, rows])
            else:
                yield (np.float32(0.02) * rng_for(seed, "new", name).standard_normal(
                    stfile.element_count(shape), dtype=np.float32)).astype(np.float32)

    stfile.write(path, [(n, "F32", s) for n, s, _ in entries], data())


def write_torch_mlp(origin_path, dest_path, seed):
    """A ~30M-parameter MLP trained a few AdamW steps on the CPU; the state before and after."""
    import torch
    from safetensors.torch import save_file

    torch.manual_seed(seed)
    model = torch.nn.Sequential(
        torch.nn.Embedding(8192, 512), torch.nn.Flatten(), torch.nn.Linear(512 * 8, 2048),
        torch.nn.GELU(), torch.nn.Linear(2048, 2048), torch.nn.GELU(), torch.nn.Linear(2048, 8192))

    def state():
        return {k: v.detach().clone().contiguous() for k, v in model.state_dict().items()}

    save_file(state(), origin_path)
    optimiser = torch.optim.AdamW(model.parameters(), lr=1e-4)
    for _ in range(5):
        tokens = torch.randint(0, 8192, (32, 8))
        target = torch.randint(0, 8192, (32,))
        loss = torch.nn.functional.cross_entropy(model(tokens), target)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    save_file(state(), dest_path)


def write_torch_small(origin_path, dest_path, seed):
    """A ~0.8 MB model (embedding, two linear layers, a layer norm, a batch
    norm: eleven tensors) trained a few SGD steps, saved as a user would."""
    import torch
    from safetensors.torch import save_file

    torch.manual_seed(seed)
    model = torch.nn.Sequential(
        torch.nn.Embedding(256, 256), torch.nn.Linear(256, 256), torch.nn.LayerNorm(256),
        torch.nn.Linear(256, 256, bias=False), torch.nn.BatchNorm1d(256))
    save_file(model.state_dict(), origin_path)
    optimiser = torch.optim.SGD(model.parameters(), lr=0.05)
    for _ in range(5):
        tokens = torch.randint(0, 256, (64,))
        loss = model(tokens).pow(2).mean()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    save_file(model.state_dict(), dest_path)


TORCH_PAIRS = {
    "torch_mlp": (write_torch_mlp, "Small MLP trained 5 AdamW steps on the CPU (torch)",
                  "real optimiser updates of a ~30M-parameter MLP, F32"),
    "torch_small": (write_torch_small, "Small model trained 5 SGD steps (torch, safetensors.torch.save_file)",
                    "embedding, two linear layers, a layer norm, a batch norm: eleven tensors, ~0.8 MB"),
}


def torch_available():
    try:
        import torch  # noqa: F401
        import safetensors.torch  # noqa: F401
    except ImportError:
        return False
    return True


def torch_python():
    """An interpreter that has torch: this one, else $QUORVANE_TORCH_PYTHON or
    the bench's own build/torch-venv (made by run.sh where torch installs)."""
    if torch_available():
        return sys.executable
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.environ.get("QUORVANE_TORCH_PYTHON"),
                      os.path.join(here, "..", "..", "build", "torch-venv", "bin", "python")):
        if candidate and os.path.exists(candidate):
            return candidate
    return None


def write_torch_pair(pair_id, origin_path, dest_path, seed):
    if torch_available():
        TORCH_PAIRS[pair_id][0](origin_path, dest_path, seed)
        return
    import subprocess
    subprocess.run([torch_python(), os.path.abspath(__file__), "--torch-pair", pair_id,
                    origin_path, dest_path, str(seed)], check=True)


def pair_specs(scale, seed=SEED):
    """Every pair: id, title, description, origin file key, and how to make the destination."""
    names = [n for n, _ in layout(scale, 4)]
    matrices = [n for n, s in layout(scale, 4) if len(s) == 2]
    partial = chosen(seed, "partial", names, 0.25)
    edited = chosen(seed, "sparse-pick", matrices, 0.5)
    _, renames = renamed_layout(scale)
    specs = [
        dict(id="ft_full_f32", title="Full fine-tune, F32",
             text="every element of every tensor x -> x*(1+1e-3*N(0,1))",
             origin="base_f32", make=lambda p: write_fine_tune(p, seed, scale, "F32")),
        dict(id="ft_partial_f32", title="Partial fine-tune, F32",
             text=f"{len(partial)} of {len(names)} tensors fine-tuned as above, the rest identical",
             origin="base_f32", make=lambda p: write_fine_tune(p, seed, scale, "F32", partial)),
        dict(id="sparse_f32", title="Sparse edits, F32",
             text=f"0.1% of the elements of {len(edited)} of {len(matrices)} matrices moved by N(0, 0.02)",
             origin="base_f32", make=lambda p: write_sparse(p, seed, scale, edited)),
        dict(id="ft_full_bf16", title="Full fine-tune, BF16",
             text="BF16 weights, every element fine-tuned in F32 and rounded back to BF16",
             origin="base_bf16", make=lambda p: write_fine_tune(p, seed, scale, "BF16")),
        dict(id="ft_full_f16", title="Full fine-tune, F16",
             text="F16 weights, every element fine-tuned in F32 and rounded back to F16",
             origin="base_f16", make=lambda p: write_fine_tune(p, seed, scale, "F16")),
        dict(id="renamed_f32", title="Added and renamed tensors, F32",
             text=(f"{len(renames)} tensors renamed (same data), embedding grown by 1/64 new rows, "
                   "2 new adapter matrices, everything else identical"),
             origin="base_f32", make=lambda p: write_renamed(p, seed, scale)),
    ]
    return specs


ORIGINS = {
    "base_f32": lambda path, scale, seed: write_origin(path, seed, scale, "F32"),
    "base_bf16": lambda path, scale, seed: write_origin(path, seed, scale, "BF16"),
    "base_f16": lambda path, scale, seed: write_origin(path, seed, scale, "F16"),
}


def generator_version():
    """Changes whenever the generating code changes, so stale cached pairs are remade."""
    here = os.path.dirname(os.path.abspath(__file__))
    h = hashlib.sha256()
    for name in ("gen_pairs.py", "stfile.py"):
        with open(os.path.join(here, name), "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:16]


def ensure_pairs(directory, scale, seed=SEED, log=print):
    """Makes (or reuses) every pair under `directory`; returns a list of pair dicts with paths."""
    os.makedirs(directory, exist_ok=True)
    manifest_path = os.path.join(directory, "manifest.json")
    version = generator_version()
    try:
        with open(manifest_path) as f:
            manifest = json.load(f)
    except (OSError, ValueError):
        manifest = {}
    if manifest.get("version") != version or manifest.get("scale") != scale or manifest.get("seed") != seed:
        manifest = {"version": version, "scale": scale, "seed": seed, "files": {}}

    def made(key, path, producer):
        recorded = manifest["files"].get(key)
        if recorded is not None and os.path.exists(path) and os.path.getsize(path) == recorded:
            return
        log(f"  generating {os.path.basename(path)}")
        producer(path)
        manifest["files"][key] = os.path.getsize(path)
        with open(manifest_path, "w") as f:
            json.dump(manifest, f)

    pairs = []
    for spec in pair_specs(scale, seed):
        origin_path = os.path.join(directory, spec["origin"] + ".safetensors")
        made(spec["origin"], origin_path, lambda p, k=spec["origin"]: ORIGINS[k](p, scale, seed))
        dest_path = os.path.join(directory, spec["id"] + ".dest.safetensors")
        made(spec["id"], dest_path, spec["make"])
        pairs.append(dict(id=spec["id"], title=spec["title"], text=spec["text"],
                          origin=origin_path, dest=dest_path))
    if torch_python() is not None:
        for pair_id, (_, title, text) in TORCH_PAIRS.items():
            origin_path = os.path.join(directory, pair_id + ".origin.safetensors")
            dest_path = os.path.join(directory, pair_id + ".dest.safetensors")
            sizes = [os.path.getsize(p) if os.path.exists(p) else -1 for p in (origin_path, dest_path)]
            if manifest["files"].get(pair_id) != sizes:
                log(f"  training the torch model for {pair_id}")
                write_torch_pair(pair_id, origin_path, dest_path, seed)
                manifest["files"][pair_id] = [os.path.getsize(origin_path), os.path.getsize(dest_path)]
                with open(manifest_path, "w") as f:
                    json.dump(manifest, f)
            pairs.append(dict(id=pair_id, title=title, text=text, origin=origin_path, dest=dest_path))
    return pairs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--out", default=os.path.join("build", "peers", "data"))
    parser.add_argument("--torch-pair", nargs=4, metavar=("ID", "ORIGIN", "DEST", "SEED"),
                        help="only train one torch pair (run by a torch interpreter)")
    args = parser.parse_args()
    if args.torch_pair:
        pair_id, origin_path, dest_path, seed = args.torch_pair
        TORCH_PAIRS[pair_id][0](origin_path, dest_path, int(seed))
        return
    for pair in ensure_pairs(args.out, args.scale):
        print(pair["id"], os.path.getsize(pair["origin"]), os.path.getsize(pair["dest"]))


if __name__ == "__main__":
    main()
