"""resolve_diff_and_write_patch: the file it writes (checked with Python's own
json), the payload chosen per tensor, and every failure path."""

import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

import quorvane
from conftest import (NOT_FOUND, PATH_NOT_FOUND, Tensor, WINDOWS, arange, full, ones, parse_patch, posix_only,
                      random_ints, random_tensor, random_values, raw_safetensors, rounded, zeros)


def write_patch(a, b, out, lossy=False):
    assert quorvane.resolve_diff_and_write_patch(a, b, out, lossy) is None
    with open(out, "rb") as f:
        return f.read()


def rebuilt(origin, patch):
    return {n: d for n, _, _, d in quorvane.apply_patch_from_files(origin, patch)}


def test_identical_inputs_give_a_patch_without_entries(write_checkpoint, tmp_path):
    a = write_checkpoint("a.safetensors", {"w": arange(8, "F32")})
    data = write_patch(a, a, str(tmp_path / "p.tpatch"))
    header, index = parse_patch(data)
    diff = quorvane.resolve_diff(a, a)
    assert header == {"version": 1, "compression": None, "origin_hash": diff.origin_hash,
                      "dest_hash": diff.dest_hash, "metadata_len": 0, "data_offset": 0}
    assert len(data) == 237 and index == {}


def test_layout_every_entry_owns_its_range(write_checkpoint, tmp_path, rng):
    origin = {f"t{i}": random_tensor(rng, "F32", 50 * (i + 1)) for i in range(30)}
    dest = {k: v.with_values([x + 1 for x in v.values()]) for k, v in origin.items()}
    dest.update({f"new{i}": random_ints(rng, "U8", 10 + i, 0, 255) for i in range(20)})
    a = write_checkpoint("a.safetensors", origin)
    b = write_checkpoint("b.safetensors", dest)
    data = write_patch(a, b, str(tmp_path / "p.tpatch"))
    header, index = parse_patch(data)
    assert set(index) == set(dest)
    h = int.from_bytes(data[4:12], "little")
    ranges = sorted((r["data_offset"], r["data_offset"] + r["data_len"]) for r in index.values())
    assert ranges[0][0] >= 12 + h
    assert all(prev[1] <= nxt[0] for prev, nxt in zip(ranges, ranges[1:]))
    assert ranges[-1][1] <= header["data_offset"]
    assert header["data_offset"] + header["metadata_len"] <= len(data)
    assert all(r["is_delta"] is True for r in index.values())
    assert rebuilt(a, str(tmp_path / "p.tpatch")) == {k: v.tobytes() for k, v in dest.items()}


def test_equal_inputs_give_byte_identical_patches(write_checkpoint, tmp_path, rng):
    origin = {f"w{i}": random_tensor(rng, "F32", 1000) for i in range(12)}
    factor = rounded("F32", 1.01)
    dest = {k: v.with_values([x * factor for x in v.values()]) for k, v in origin.items()}
    a = write_checkpoint("a.safetensors", origin)
    b = write_checkpoint("b.safetensors", dest)
    first = write_patch(a, b, str(tmp_path / "1.tpatch"))
    second = write_patch(a, b, str(tmp_path / "2.tpatch"))
    assert first == second


def methods_for(write_checkpoint, tmp_path, origin, dest, lossy=False):
    a = write_checkpoint("a.safetensors", origin)
    b = write_checkpoint("b.safetensors", dest)
    out = str(tmp_path / "p.tpatch")
    _, index = parse_patch(write_patch(a, b, out, lossy))
    return {name: rec["compression"] for name, rec in index.items()}, a, out


def test_payload_choice_per_dtype_and_change(write_checkpoint, tmp_path, rng):
    big = random_tensor(rng, "F32", 1 << 16)
    values = big.values()
    values[1234] += 1
    one_edit = big.with_values(values)
    ints = random_ints(rng, "I32", 1 << 14, -2**31, 2**31 - 1)
    values = ints.values()
    values[7] ^= 1
    ints_edit = ints.with_values(values)
    f64 = big.astype("F64")
    origin = {"sparse": big, "ints": ints, "grows": Tensor("F32", (100,), big.data[:400]), "f64": f64}
    dest = {"sparse": one_edit, "ints": ints_edit, "grows": Tensor("F32", (101,), big.data[:404]),
            "f64": f64.with_values([v + 1e-3 for v in f64.values()]), "fresh": random_tensor(rng, "F32", 64)}
    for lossy in (False, True):
        methods, a, out = methods_for(write_checkpoint, tmp_path, origin, dest, lossy)
        assert methods["sparse"] in ("sparse", "sparse_zstd")
        assert methods["ints"] in (None, "raw_zstd")
        assert methods["grows"] in (None, "raw_zstd")
        assert methods["fresh"] in (None, "raw_zstd")
        assert "quant" not in (methods["f64"] or "")
        assert rebuilt(a, out) == {k: v.tobytes() for k, v in dest.items()}


def test_lossy_quantisation_only_when_allowed(write_checkpoint, tmp_path, rng):
    x = random_tensor(rng, "F32", 1 << 15)
    step = rounded("F32", 1e-2)
    noise = [rounded("F32", step * rounded("F32", g)) for g in random_values(rng, "F64", x.size)]
    origin, dest = {"w": x}, {"w": x.with_values([v + n for v, n in zip(x.values(), noise)])}
    methods, _, _ = methods_for(write_checkpoint, tmp_path, origin, dest, lossy=False)
    assert "quant" not in (methods["w"] or "")
    methods, _, _ = methods_for(write_checkpoint, tmp_path, origin, dest, lossy=True)
    assert methods["w"] in ("quant_res8", "quant_res8_zstd")


def test_inexact_residual_is_never_stored_and_patch_stays_lossless(write_checkpoint, tmp_path, rng):
    # 1.0 -> 1e-8 cannot be rebuilt from its residual; neither can unrelated values.
    origin = {"tiny": ones("F32", 4096), "unrelated": random_tensor(rng, "F32", 4096)}
    dest = {"tiny": full("F32", 4096, 1e-8),
            "unrelated": random_tensor(rng, "F32", 4096)}
    methods, a, out = methods_for(write_checkpoint, tmp_path, origin, dest)
    assert not any((m or "").startswith("residual") for m in methods.values())
    assert rebuilt(a, out) == {k: v.tobytes() for k, v in dest.items()}


def test_infinite_residual_is_never_quantised(write_checkpoint, tmp_path, rng):
    x = random_tensor(rng, "F32", 1 << 14)
    step = rounded("F32", 1e-2)
    values = [v + step for v in x.values()]
    values[5] = float("inf")
    y = x.with_values(values)
    methods, a, out = methods_for(write_checkpoint, tmp_path, {"w": x}, {"w": y}, lossy=True)
    assert "quant" not in (methods["w"] or "")
    assert rebuilt(a, out)["w"] == y.tobytes()


def test_defaults_read_and_write_in_the_working_directory(write_checkpoint, tmp_path, monkeypatch):
    write_checkpoint("origin.safetensor", {"w": zeros("F32", 3)})
    write_checkpoint("dest.safetensor", {"w": ones("F32", 3)})
    monkeypatch.chdir(tmp_path)
    assert quorvane.resolve_diff_and_write_patch() is None
    assert quorvane.available_patches("diff.tpatch") == ["w"]


def _same_file(path, tmp_path):
    return path


def _symlink(path, tmp_path):
    link = str(tmp_path / "link.tpatch")
    os.symlink(path, link)
    return link


def _hard_link(path, tmp_path):
    link = str(tmp_path / "hard.tpatch")
    os.link(path, link)
    return link


def _dot_path(path, tmp_path):
    return os.path.join(os.path.dirname(path), ".", os.path.basename(path))


@pytest.mark.parametrize("victim", ["origin", "dest"])
@pytest.mark.parametrize("name_it", [
    _same_file,
    pytest.param(_symlink, marks=pytest.mark.skipif(WINDOWS, reason="symbolic links need a privilege on Windows")),
    _hard_link, _dot_path], ids=["path", "symlink", "hard link", "dot path"])
def test_an_output_that_is_an_input_is_refused_and_untouched(write_checkpoint, tmp_path, victim, name_it):
    paths = {"origin": write_checkpoint("a.safetensors", {"w": zeros("F32", 3)}),
             "dest": write_checkpoint("b.safetensors", {"w": ones("F32", 3)})}
    before = {k: (open(p, "rb").read(), os.stat(p).st_mtime_ns) for k, p in paths.items()}
    out = name_it(paths[victim], tmp_path)
    with pytest.raises(RuntimeError) as e:
        quorvane.resolve_diff_and_write_patch(paths["origin"], paths["dest"], out)
    assert str(e.value) == ("resolve/write patch failed: OSError: failed to create patch file: "
                            "output file is one of the input files")
    assert {k: (open(p, "rb").read(), os.stat(p).st_mtime_ns) for k, p in paths.items()} == before


def test_an_other_existing_output_is_still_replaced(write_checkpoint, tmp_path):
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", 3)})
    b = write_checkpoint("b.safetensors", {"w": ones("F32", 3)})
    out = tmp_path / "p.tpatch"
    out.write_bytes(b"x" * 100_000)
    quorvane.resolve_diff_and_write_patch(a, b, str(out))
    assert quorvane.available_patches(str(out)) == ["w"]
    assert out.stat().st_size < 100_000


def test_read_and_parse_failures(write_checkpoint, write_bytes, tmp_path):
    good = write_checkpoint("good.safetensors", {"w": zeros("F32", 3)})
    short = write_bytes("short.safetensors", b"1234567")
    missing = str(tmp_path / "missing.safetensors")
    out = str(tmp_path / "never.tpatch")
    cases = [
        ((missing, good), OSError, "read origin error: " + NOT_FOUND),
        ((short, good), RuntimeError, "origin deserialize: HeaderTooSmall"),
        ((short, missing), RuntimeError, "origin deserialize: HeaderTooSmall"),
        ((good, missing), OSError, "read dest error: " + NOT_FOUND),
        ((good, short), RuntimeError, "dest deserialize: HeaderTooSmall"),
    ]
    for args, exc, message in cases:
        with pytest.raises(exc) as e:
            quorvane.resolve_diff_and_write_patch(*args, out)
        assert type(e.value) is exc and str(e.value) == message
        assert not os.path.exists(out)


@pytest.mark.parametrize("out,inner", [
    ("{tmp}/no/such/dir/p.tpatch", "failed to create patch file: " + PATH_NOT_FOUND),
    ("{tmp}/p\0.tpatch", "failed to create patch file: strings passed to WinAPI cannot contain NULs"),
    pytest.param("/dev/full", "failed to create TensorPatchFile: No space left on device (os error 28)",
                 marks=posix_only("POSIX /dev/full")),
])
def test_write_failures_nest_the_inner_error(write_checkpoint, tmp_path, out, inner):
    if out == "/dev/full" and not os.path.exists(out):
        pytest.skip("no /dev/full")
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", 3)})
    b = write_checkpoint("b.safetensors", {"w": ones("F32", 3)})
    with pytest.raises(RuntimeError) as e:
        quorvane.resolve_diff_and_write_patch(a, b, out.format(tmp=tmp_path))
    assert str(e.value) == "resolve/write patch failed: OSError: " + inner
    assert not os.path.exists(str(tmp_path / "p.tpatch"))


@posix_only("RLIMIT_FSIZE and SIGXFSZ")
def test_a_write_failing_mid_patch_names_the_entry_and_stops(write_checkpoint, tmp_path, rng):
    tensors = {name: random_ints(rng, "U8", 300_000, 0, 255) for name in ("a", "b", "c")}
    a = write_checkpoint("a.safetensors", {})
    b = write_checkpoint("b.safetensors", tensors)
    out = str(tmp_path / "p.tpatch")
    # A file size limit makes the second payload's write fail.
    code = textwrap.dedent(f"""
        import resource, signal, quorvane
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (450_000, 450_000))
        try:
            quorvane.resolve_diff_and_write_patch({a!r}, {b!r}, {out!r})
        except RuntimeError as e:
            print(e)
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert res.stdout.strip() == (
        "resolve/write patch failed: OSError: failed to write patch for b: File too large (os error 27)")
    assert os.path.exists(out)


@pytest.mark.skipif(not hasattr(os, "getuid"), reason="needs a file size limit (POSIX)")
def test_a_write_failing_mid_batch_names_the_entry_one_at_a_time_adds_would(write_bytes, tmp_path):
    # Tensors of uneven sizes, so the writer holds several back and writes
    # them in one batch; every name is new, as the origin has none.
    rnd = random.Random(7)
    tensors = [(f"t{i:03}", rnd.randbytes(rnd.choice((3, 40, 90, 200)))) for i in range(14)]

    def tensor_file(prefix):
        header, data = {}, b""
        for name, raw in prefix:
            header[name] = {"dtype": "U8", "shape": [len(raw)], "data_offsets": [len(data), len(data) + len(raw)]}
            data += raw
        return raw_safetensors(header, data)

    origin = write_bytes("a.safetensors", tensor_file([]))
    dest = write_bytes("b.safetensors", tensor_file(tensors))
    # The file one add per entry would leave after k entries is the patch of
    # the first k tensors alone (the header's hashes keep their length).
    sizes = []
    for k in range(len(tensors) + 1):
        b_k = write_bytes(f"b{k}.safetensors", tensor_file(tensors[:k]))
        sizes.append(len(write_patch(origin, b_k, str(tmp_path / f"p{k}.tpatch"))))
    limits = sorted({size + step for size in sizes[1:] for step in (-1, 0, 1)})
    expected = {}
    for limit in limits:
        over = next((k for k in range(1, len(sizes)) if sizes[k] > limit), None)
        expected[limit] = ("ok" if over is None else
                           "resolve/write patch failed: OSError: failed to write patch for "
                           f"{tensors[over - 1][0]}: File too large (os error 27)")
    out = str(tmp_path / "p.tpatch")
    code = textwrap.dedent(f"""
        import json, resource, signal, quorvane
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        blamed = {{}}
        for limit in {limits!r}:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
            try:
                quorvane.resolve_diff_and_write_patch({origin!r}, {dest!r}, {out!r})
                blamed[limit] = "ok"
            except RuntimeError as e:
                blamed[limit] = str(e)
            resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
        print(json.dumps(blamed))
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert {int(k): v for k, v in json.loads(res.stdout).items()} == expected


def test_highly_compressible_tensors_stay_readable(write_checkpoint, tmp_path, rng):
    # Zero-initialised tensors compress far beyond what a reader restores
    # from a frame of that size; they must still come back.
    origin = {"w": random_tensor(rng, "F32", 1 << 18)}
    values = origin["w"].values()
    for i in range(0, len(values), 4096):
        values[i] += 1
    sparse_change = origin["w"].with_values(values)
    dest = {"w": sparse_change, "lora_B": zeros("F32", (1024, 1024)),
            "small": zeros("U8", 20000)}
    methods, a, out = methods_for(write_checkpoint, tmp_path, origin, dest)
    assert methods["lora_B"] is None and methods["small"] == "raw_zstd"
    assert rebuilt(a, out) == {k: v.tobytes() for k, v in dest.items()}


def compact_layout(data):
    """(header, index) of a patch checked to hold its header, its payloads
    back to back and its index text, and nothing else."""
    header, index = parse_patch(data)
    h = int.from_bytes(data[4:12], "little")
    payload = sum(r["data_len"] for r in index.values())
    assert len(data) == 12 + h + payload + header["metadata_len"]
    assert header["data_offset"] == 12 + h + payload
    ranges = sorted((r["data_offset"], r["data_offset"] + r["data_len"]) for r in index.values())
    assert all(prev[1] <= nxt[0] for prev, nxt in zip(ranges, ranges[1:]))
    return header, index


def small_model(rng, dtype):
    """The state dict of a small model in name order: an embedding, two
    linear layers, a layer norm and a batch norm, eleven tensors."""
    def w(*shape):
        return random_tensor(rng, dtype, shape, scale=0.05)
    var = w(256)
    return {"0.weight": w(1000, 64), "1.weight": w(256, 64), "1.bias": w(256),
            "2.weight": w(256, 256), "2.bias": w(256), "3.weight": ones(dtype, 256),
            "3.bias": zeros(dtype, 256), "4.weight": ones(dtype, 256),
            "4.bias": zeros(dtype, 256), "4.running_mean": w(256),
            "4.running_var": var.with_values([1 + v for v in var.values()])}


@pytest.mark.parametrize("dtype", ["F32", "F16"])
@pytest.mark.parametrize("lossy", [False, True])
def test_a_trained_model_gives_a_compact_patch(write_checkpoint, tmp_path, rng, dtype, lossy):
    before = small_model(rng, dtype)
    # A few steps of training move every weight a little; each operation
    # rounds to the dtype.
    step = rounded(dtype, 1e-3)

    def trained(t):
        noise = random_values(rng, "F64", t.size)
        return t.with_values([v + rounded(dtype, rounded(dtype, g) * step) for v, g in zip(t.values(), noise)])

    after = {k: trained(v) for k, v in before.items()}
    a = write_checkpoint("a.safetensors", before)
    b = write_checkpoint("b.safetensors", after)
    out = str(tmp_path / "p.tpatch")
    _, index = compact_layout(write_patch(a, b, out, lossy))
    assert set(index) == set(after)
    result = rebuilt(a, out)
    for name, t in after.items():
        if lossy and dtype == "F32":
            got = Tensor(dtype, t.shape, result[name]).values()
            assert [i for i, (g, v) in enumerate(zip(got, t.values()))
                    if not abs(g - v) <= 1e-4 + 1e-7 * abs(v)] == [], name
        else:
            assert result[name] == t.tobytes(), name


def test_a_torch_trained_model_gives_a_compact_patch(tmp_path):
    torch = pytest.importorskip("torch")
    from safetensors.torch import save_file

    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Embedding(1000, 64), torch.nn.Linear(64, 256),
                                torch.nn.Linear(256, 256), torch.nn.LayerNorm(256),
                                torch.nn.BatchNorm1d(256))
    def state():
        return {k: v.detach().clone().contiguous() for k, v in model.state_dict().items()}
    before = state()
    opt = torch.optim.SGD(model.parameters(), lr=0.01)
    for _ in range(3):
        opt.zero_grad()
        model(torch.randint(0, 1000, (32,))).pow(2).mean().backward()
        opt.step()
    after = state()
    a, b = str(tmp_path / "a.safetensors"), str(tmp_path / "b.safetensors")
    save_file(before, a)
    save_file(after, b)
    for lossy in (False, True):
        out = str(tmp_path / f"p{int(lossy)}.tpatch")
        _, index = compact_layout(write_patch(a, b, out, lossy))
        assert set(index) == {k for k in after if not torch.equal(before[k], after[k])}
        if not lossy:
            result = rebuilt(a, out)
            for name, t in after.items():
                assert result[name] == t.numpy().tobytes(), name
