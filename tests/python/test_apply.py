"""Applying patches end to end: checkpoints written by the safetensors library
(and by torch where it is installed) are diffed, patched and applied."""

import math
import os
import struct
import subprocess
import sys

import pytest
import zstandard

import quorvane
from conftest import (DTYPES, FLOATS, NOT_FOUND, Tensor, arange, f32_from_bits, f32_spacing, needs_safetensors,
                      ones, parse_patch, patch_bytes, random_tensor, random_values, raw_safetensors, rounded, scalar,
                      zeros)

NUMPY_NAMES = {"BOOL": "bool", "U8": "uint8", "I8": "int8", "I16": "int16", "U16": "uint16", "F16": "float16",
               "I32": "int32", "U32": "uint32", "F32": "float32", "F64": "float64", "I64": "int64",
               "U64": "uint64"}


def edited(rng, x, how):
    flat = x.values()
    if how == "same" or not flat:
        return x.copy()
    if how == "one":
        k = len(flat) // 2
        if x.dtype in FLOATS:
            flat[k] += 1
        else:
            flat[k] = not flat[k] if x.dtype == "BOOL" else flat[k] ^ 1
    elif how == "all" and x.dtype in FLOATS:
        # Each step rounds to the dtype, as numpy's arithmetic in it does.
        flat = [rounded(x.dtype, v + rounded(x.dtype, g * 1e-3))
                for v, g in zip(flat, random_values(rng, "F64", len(flat)))]
    else:
        return random_tensor(rng, x.dtype, x.shape, scale=10)
    return x.with_values(flat)


def apply_both(origin, patch_path):
    from_files = quorvane.apply_patch_from_files(origin, patch_path)
    with open(patch_path, "rb") as f:
        from_bytes = quorvane.apply_patch_from_bytes(origin, f.read())
    assert sorted(from_files) == sorted(from_bytes)
    return {name: (dtype, shape, data) for name, dtype, shape, data in from_files}


def test_lossless_round_trip_every_dtype(write_checkpoint, tmp_path, rng):
    origin, dest = {}, {}
    for i, dtype in enumerate(DTYPES):
        for j, (shape, how) in enumerate([((), "one"), ((0,), "same"), ((257,), "one"),
                                           ((33, 65), "all"), ((1000,), "rand"), ((9,), "same")]):
            name = f"{NUMPY_NAMES[dtype]}.{j}"
            origin[name] = random_tensor(rng, dtype, shape, scale=10)
            dest[name] = edited(rng, origin[name], how)
    dest["added"] = arange(10, "F32")
    origin["removed"] = arange(3, "U8")
    dest["f32.as.f16"] = origin["float32.3"].astype("F16")
    origin["f32.as.f16"] = origin["float32.3"]
    a = write_checkpoint("a.safetensors", origin)
    b = write_checkpoint("b.safetensors", dest)
    out = str(tmp_path / "p.tpatch")
    quorvane.resolve_diff_and_write_patch(a, b, out, False)
    result = apply_both(a, out)
    for name, array in dest.items():
        assert result[name][2] == array.tobytes(), name
        assert result[name][1] == list(array.shape)
    # Tensors the patch does not name come back as the origin has them.
    assert result["removed"] == ("U8", [3], origin["removed"].tobytes())
    assert result["float32.3"][0] == "F32" and result["int64.2"][0] == "I64"
    assert result["float16.2"][0] == "UNKNOWN"
    assert set(result) == set(origin) | set(dest)


def test_lossy_f32_stays_within_the_quantisation_error(write_checkpoint, tmp_path, rng):
    x = random_tensor(rng, "F32", (256, 256))
    # F32 arithmetic: every operand and result rounded to F32.
    f32 = [rounded("F32", g * 1e-2) for g in random_values(rng, "F64", x.size)]
    y = x.with_values([rounded("F32", v + n) for v, n in zip(x.values(), f32)])
    z = random_tensor(rng, "F64", 1000)  # F64 stays exact even when lossy is allowed
    z2 = z.with_values([v + 1e-3 for v in z.values()])
    a = write_checkpoint("a.safetensors", {"w": x, "d": z})
    b = write_checkpoint("b.safetensors", {"w": y, "d": z2})
    out = str(tmp_path / "p.tpatch")
    quorvane.resolve_diff_and_write_patch(a, b, out, True)
    result = apply_both(a, out)
    assert result["w"][:2] == ("F32", [256, 256])
    got = Tensor("F32", x.shape, result["w"][2]).values()
    ys = y.values()
    residual = [rounded("F32", after - before) for before, after in zip(x.values(), ys)]
    scale = rounded("F32", max(abs(r) for r in residual) / 127)
    # Half a step of rounding, plus the two float roundings of the decoder.
    bounds = [rounded("F32", scale / 2 + rounded("F32", f32_spacing(v) * 2)) for v in ys]
    assert [i for i, (g, v, bound) in enumerate(zip(got, ys, bounds))
            if not abs(rounded("F32", g - v)) <= bound] == []
    assert result["d"][2] == z2.tobytes()


@needs_safetensors
def test_numpy_checkpoints_round_trip_to_what_the_library_loads(tmp_path):
    """Arrays written by safetensors.numpy, and the applied result checked
    against the destination as the library loads it back."""
    import numpy as np
    from safetensors.numpy import load_file, save_file

    g = np.random.default_rng(5)
    x = g.standard_normal((64, 32)).astype(np.float32)
    before = {"w": x, "b": g.standard_normal(32), "ids": np.arange(100, dtype=np.int64),
              "half": x[:4].astype(np.float16), "flags": g.integers(0, 2, 9).astype(np.bool_)}
    after = dict(before, w=x + np.float32(0.5), ids=before["ids"][::-1].copy(),
                 new=g.integers(0, 255, (3, 5), dtype=np.uint8))
    a, b = str(tmp_path / "a.safetensors"), str(tmp_path / "b.safetensors")
    save_file(before, a)
    save_file(after, b)
    out = str(tmp_path / "p.tpatch")
    quorvane.resolve_diff_and_write_patch(a, b, out)
    result = apply_both(a, out)
    loaded = load_file(b)
    assert set(result) == set(loaded)
    for name, array in loaded.items():
        assert result[name][1:] == (list(array.shape), array.tobytes()), name


def test_torch_checkpoints_round_trip(write_checkpoint, tmp_path):
    torch = pytest.importorskip("torch")
    from safetensors.torch import save_file

    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(32, 64), torch.nn.ReLU(), torch.nn.Linear(64, 8))
    before = {k: v.detach().clone().contiguous() for k, v in model.state_dict().items()}
    before["bf16"] = torch.randn(40).to(torch.bfloat16)
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    for _ in range(3):
        opt.zero_grad()
        model(torch.randn(16, 32)).pow(2).mean().backward()
        opt.step()
    after = {k: v.detach().clone().contiguous() for k, v in model.state_dict().items()}
    after["bf16"] = before["bf16"] * 2
    a, b = str(tmp_path / "a.safetensors"), str(tmp_path / "b.safetensors")
    save_file(before, a)
    save_file(after, b)
    out = str(tmp_path / "p.tpatch")
    quorvane.resolve_diff_and_write_patch(a, b, out)
    result = apply_both(a, out)
    for name, t in after.items():
        expected = t.view(torch.uint8).numpy().tobytes() if t.dtype == torch.bfloat16 else t.numpy().tobytes()
        assert result[name][2] == expected, name


# NaN pairs as F32 bits: 0xffc00000 is what 0 * inf gives on x86. F64 keeps
# sign, quiet bit and payload in place.
NAN_PAIRS = [(0x7FC00000, 0xFFC00000), (0xFFC00000, 0x7FC00000), (0x7FC12345, 0x7FC54321),
             (0x3F800000, 0xFFC00000), (0x7FC00000, 0x3F800000), (0x3F800000, 0x7F800001)]


def as_float_bits(bits32, dtype):
    if dtype == "F32":
        return bits32
    f = f32_from_bits(bits32)
    if not math.isnan(f):
        return struct.unpack("<Q", struct.pack("<d", f))[0]
    return (((bits32 >> 31) << 63) | 0x7FF0000000000000 | (((bits32 >> 22) & 1) << 51)
            | (bits32 & 0x3FFFFF) | 1)


EIGHTHS = [i / 8 for i in range(-1000, 1000)]


@pytest.mark.parametrize("dtype", ["F32", "F64"])
def test_nan_bits_survive_a_lossless_patch(write_checkpoint, rng, dtype):
    # One NaN pair per tensor among values that all change exactly, so the
    # residual is by far the smallest payload wherever it is exact: pairs in
    # vector bodies, at tails and around block edges.
    size = 4 if dtype == "F32" else 8
    block = 16384 // size
    bits = "<I" if dtype == "F32" else "<Q"
    origin, dest = {}, {}
    for n in (9, 64, 1003, block + 3, 2 * block + 11):
        places = {0, 1, 5, 7, 8, 63, n // 2, block - 1, block, block + 1, n - 3, n - 2, n - 1}
        for at in sorted(p for p in places if p < n):
            for k, (ob, db) in enumerate(NAN_PAIRS):
                values = rng.choices(EIGHTHS, k=n)
                o = bytearray(Tensor.of(dtype, values).tobytes())
                d = bytearray(Tensor.of(dtype, [v + 0.25 for v in values]).tobytes())
                struct.pack_into(bits, o, at * size, as_float_bits(ob, dtype))
                struct.pack_into(bits, d, at * size, as_float_bits(db, dtype))
                origin[f"{n}.{at}.{k}"] = Tensor(dtype, (n,), o)
                dest[f"{n}.{at}.{k}"] = Tensor(dtype, (n,), d)
    a = write_checkpoint("a.safetensors", origin)
    b = write_checkpoint("b.safetensors", dest)
    patch = quorvane.create_patch(a, b).to_bytes()
    result = {name: data for name, _, _, data in quorvane.apply_patch_from_bytes(a, patch)}
    assert [name for name, d in dest.items() if result[name] != d.tobytes()] == []
    # Residuals holding NaNs are stored where they rebuild exactly: a sum with
    # one NaN operand carries that NaN.
    index = parse_patch(patch)[1]
    one_against_nan = NAN_PAIRS.index((0x3F800000, 0xFFC00000))
    assert {index[name]["compression"] for name in dest if name.endswith(f".{one_against_nan}")} \
        == {"residual_zstd"}


def test_entries_replace_dtype_and_shape(write_checkpoint, tmp_path):
    a = write_checkpoint("a.safetensors", {"w": zeros("F16", (2, 2))})
    b = write_checkpoint("b.safetensors", {"w": ones("F32", 3)})
    out = str(tmp_path / "p.tpatch")
    quorvane.resolve_diff_and_write_patch(a, b, out)
    assert apply_both(a, out)["w"] == ("F32", [3], ones("F32", 3).tobytes())


def test_no_entries_give_the_origin_back(write_checkpoint, write_bytes, tmp_path):
    x = {"w": arange(4, "I32"), "s": scalar("F64", 2.5)}
    a = write_checkpoint("a.safetensors", x)
    out = str(tmp_path / "p.tpatch")
    quorvane.resolve_diff_and_write_patch(a, a, out)
    assert apply_both(a, out) == {"w": ("I32", [4], x["w"].tobytes()), "s": ("F64", [], x["s"].tobytes())}
    empty = write_bytes("empty.safetensors", raw_safetensors("{}"))
    assert quorvane.apply_patch_from_bytes(empty, patch_bytes()) == []


@pytest.mark.parametrize("method,text", [
    ("residual", "origin bytes required for residual payload"),
    ("residual_zstd", "origin bytes required for residual payload"),
    ("quant_res8", "origin bytes required for quantized payload"),
    ("sparse_zstd", "origin bytes required for sparse payload"),
])
def test_delta_entry_for_a_tensor_the_origin_lacks(write_checkpoint, method, text):
    a = write_checkpoint("a.safetensors", {"other": zeros("F32", 1)})
    payload = bytes(8)
    if method.endswith("_zstd"):
        payload = zstandard.ZstdCompressor().compress(payload)
    data = patch_bytes([("w", {"dtype": "F32", "shape": [2], "compression": method}, payload)])
    with pytest.raises(RuntimeError) as e:
        quorvane.apply_patch_from_bytes(a, data)
    assert str(e.value) == "apply patch error: " + text


def test_plain_entries_add_tensors_and_a_wrong_origin_fails_in_the_decoder(write_checkpoint):
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", 3)})
    frame = zstandard.ZstdCompressor().compress(b"\x01\x02")
    data = patch_bytes([("plain", {"dtype": "U8", "shape": [2]}, b"\x05\x06"),
                        ("packed", {"dtype": "U8", "shape": [2], "compression": "raw_zstd"}, frame)])
    result = {n: (d, s, b) for n, d, s, b in quorvane.apply_patch_from_bytes(a, data)}
    assert result["plain"] == ("U8", [2], b"\x05\x06") and result["packed"] == ("U8", [2], b"\x01\x02")
    # A residual made for a 2-element tensor does not fit this origin.
    bad = patch_bytes([("w", {"dtype": "F32", "shape": [2], "compression": "residual"}, bytes(8))])
    with pytest.raises(RuntimeError) as e:
        quorvane.apply_patch_from_bytes(a, bad)
    assert str(e.value) == "apply patch error: failed to apply residual payload"


def test_first_failing_entry_by_name_wins(write_checkpoint):
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", 3)})
    data = patch_bytes([("z", {"compression": "sparse"}, b"\x00"), ("m", {"compression": "residual"}, b"")])
    with pytest.raises(RuntimeError) as e:
        quorvane.apply_patch_from_bytes(a, data)
    assert str(e.value) == "apply patch error: origin bytes required for residual payload"


def test_failures_in_step_order(write_checkpoint, write_bytes, tmp_path):
    good = write_checkpoint("a.safetensors", {"w": zeros("F32", 3)})
    short = write_bytes("short.safetensors", b"123")
    missing = str(tmp_path / "missing")
    not_patch = write_bytes("x.tpatch", b"ABCDEFGH")
    tiny = write_bytes("t.tpatch", b"TP")
    cases = [
        (quorvane.apply_patch_from_files, (missing, missing), OSError,
         "read origin error: " + NOT_FOUND),
        (quorvane.apply_patch_from_bytes, (missing, b""), OSError,
         "read origin error: " + NOT_FOUND),
        (quorvane.apply_patch_from_files, (short, missing), RuntimeError, "origin deserialize: HeaderTooSmall"),
        (quorvane.apply_patch_from_files, (good, missing), OSError,
         "open patch file error: " + NOT_FOUND),
        (quorvane.apply_patch_from_files, (good, not_patch), OSError,
         "open patch file error: Invalid patch file format"),
        (quorvane.apply_patch_from_bytes, (good, b"ABCDEFGH"), OSError,
         "open patch bytes error: Invalid patch file format"),
        (quorvane.apply_patch_from_files, (good, tiny), OSError, "open patch file error: failed to fill whole buffer"),
        (quorvane.apply_patch_from_bytes, (good, b"TP"), OSError, "open patch bytes error: failed to fill whole buffer"),
    ]
    for fn, args, exc, message in cases:
        with pytest.raises(exc) as e:
            fn(*args)
        assert type(e.value) is exc and str(e.value) == message


MISFIT = 'apply patch error: rebuilt tensor length does not match its dtype and shape ("{}")'


def apply_bytes_and_file(origin, data, tmp_path):
    """Both apply functions on the same patch; the results or the errors."""
    path = tmp_path / "p.tpatch"
    path.write_bytes(data)
    outcomes = []
    for call in (lambda: quorvane.apply_patch_from_bytes(origin, data),
                 lambda: quorvane.apply_patch_from_files(origin, str(path))):
        try:
            outcomes.append(sorted(call()))
        except RuntimeError as e:
            outcomes.append((type(e), str(e)))
    assert outcomes[0] == outcomes[1]
    return outcomes[0]


def test_a_sparse_patch_on_a_larger_origin_is_refused(write_checkpoint, tmp_path):
    x = arange(4, "F32")
    y = Tensor.of("F32", [0, 9, 2, 3])
    a = write_checkpoint("a.safetensors", {"w": x})
    b = write_checkpoint("b.safetensors", {"w": y})
    data = quorvane.create_patch(a, b).to_bytes()
    assert parse_patch(data)[1]["w"]["compression"].startswith("sparse")
    assert apply_bytes_and_file(a, data, tmp_path)[0] == ("w", "F32", [4], y.tobytes())
    # The sparse list rebuilds all 32 bytes of this origin's w, which F32 [4] cannot hold.
    bigger = write_checkpoint("big.safetensors", {"w": arange(8, "F32")})
    assert apply_bytes_and_file(bigger, data, tmp_path) == (RuntimeError, MISFIT.format("w"))


FRAME6 = zstandard.ZstdCompressor().compress(bytes(6))
FRAME3 = zstandard.ZstdCompressor().compress(bytes(3))
UNSIZED6 = zstandard.ZstdCompressor(write_content_size=False).compress(bytes(6))

# (dtype, shape, payload, compression, fits)
ENTRY_SIZES = [
    ("U8", [2, 3], bytes(6), None, True),
    ("F64", [], bytes(8), None, True),
    ("I32", [0, 5], b"", None, True),
    ("U8", [2, 3], FRAME6, "raw_zstd", True),
    ("F32", [3], bytes(8), None, False),
    ("F32", [2], bytes(12), None, False),
    ("F64", [], b"", None, False),
    ("I64", [3], FRAME6, "raw_zstd", False),
    ("U8", [3], FRAME6, "raw_zstd", False),
    # The first frame declares the entry's length, but a second one follows.
    ("U8", [3], FRAME3 + FRAME3, "raw_zstd", False),
    ("U8", [6], FRAME3 + FRAME3, "raw_zstd", True),
    ("U8", [6], UNSIZED6, "raw_zstd", True),
    ("U8", [4], bytes(3), "residual", False),  # stored as no delta: passed through as it is
    # Element counts past 2^64 wrap to these lengths when multiplied unchecked.
    ("U8", [2**32, 2**32], b"", None, False),
    ("F32", [2**62, 2], b"", None, False),
    ("U8", [2**64 - 1, 2**64 - 1], bytes(1), None, False),
    ("U8", [2**63, 2**63, 0], b"", None, True),
    ("U8", [0, 2**64 - 1, 2**64 - 1], b"", None, True),
]


@pytest.mark.parametrize("dtype,shape,payload,method,fits", ENTRY_SIZES)
def test_entries_must_fit_their_dtype_and_shape(write_checkpoint, tmp_path, dtype, shape, payload, method, fits):
    a = write_checkpoint("a.safetensors", {"keep": arange(3, "I32")})
    record = {"dtype": dtype, "shape": shape, "compression": method, "is_delta": method != "residual"}
    data = patch_bytes([("t\"", record, payload), ("ok", {"dtype": "U8", "shape": [1]}, b"\x07")])
    got = apply_bytes_and_file(a, data, tmp_path)
    if not fits:
        assert got == (RuntimeError, MISFIT.format('t"'))
        return
    assert ("ok", "U8", [1], b"\x07") in got and ("keep", "I32", [3], arange(3, "I32").tobytes()) in got
    # Every frame here holds zeros.
    content = bytes(math.prod(shape)) if method == "raw_zstd" else payload
    assert ('t"', dtype, shape, content) in got


def test_the_first_misfit_by_name_is_reported(write_checkpoint, tmp_path):
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", 3)})
    data = patch_bytes([("z", {"dtype": "F32", "shape": [1]}, b""),
                        ("m", {"dtype": "F32", "shape": [1]}, bytes(3)),
                        ("n", {"compression": "residual"}, b"")])
    assert apply_bytes_and_file(a, data, tmp_path) == (RuntimeError, MISFIT.format("m"))
    # A decoder failure of an earlier name still comes first.
    data = patch_bytes([("m", {"dtype": "F32", "shape": [1]}, bytes(3)),
                        ("b", {"compression": "residual"}, b"")])
    assert apply_bytes_and_file(a, data, tmp_path) == (
        RuntimeError, "apply patch error: origin bytes required for residual payload")


def test_entries_over_origin_tensors_of_their_length(write_checkpoint, tmp_path):
    x = arange(4, "F32")
    origin = {"raw": x, "packed": x, "one": Tensor.of("U8", [5]), "none": zeros("U8", 0),
              "sparse": x, "keep": x}
    a = write_checkpoint("a.safetensors", origin)
    y = Tensor.of("F32", range(4, 8))
    sparse = b"\x04" + (1).to_bytes(4, "little") + (2).to_bytes(4, "little") + struct.pack("<f", 9)
    data = patch_bytes([("raw", {"dtype": "F32", "shape": [4]}, y.tobytes()),
                        ("packed", {"dtype": "F32", "shape": [4], "compression": "raw_zstd"},
                         zstandard.ZstdCompressor().compress(y.tobytes())),
                        ("one", {"dtype": "U8", "shape": [1]}, b"\x07"),
                        ("none", {"dtype": "U8", "shape": [0]}, b""),
                        ("sparse", {"dtype": "F32", "shape": [4], "compression": "sparse"}, sparse)])
    got = apply_bytes_and_file(a, data, tmp_path)
    want = Tensor.of("F32", [0, 1, 9, 3]).tobytes()
    assert got == sorted([("raw", "F32", [4], y.tobytes()), ("packed", "F32", [4], y.tobytes()),
                          ("one", "U8", [1], b"\x07"), ("none", "U8", [0], b""),
                          ("sparse", "F32", [4], want), ("keep", "F32", [4], x.tobytes())])
    # Bytes objects the interpreter shares (one byte, empty) are never written over.
    assert bytes([5]) == b"\x05" and bytes(0) == b""


def test_a_sparse_index_past_the_end_is_refused(write_checkpoint, tmp_path):
    a = write_checkpoint("a.safetensors", {"w": arange(4, "F32")})
    entries = b"".join(i.to_bytes(4, "little") + struct.pack("<f", 9) for i in (1, 4))
    data = patch_bytes([("w", {"dtype": "F32", "shape": [4], "compression": "sparse"},
                         b"\x04" + (2).to_bytes(4, "little") + entries)])
    assert apply_bytes_and_file(a, data, tmp_path) == (RuntimeError, "apply patch error: failed to apply sparse payload")


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="POSIX named pipes")
def test_an_origin_read_through_a_pipe(write_checkpoint, tmp_path):
    x = arange(6, "F32")
    a = write_checkpoint("a.safetensors", {"w": x, "v": ones("I64", 2), "one": Tensor.of("U8", [5])})
    data = patch_bytes([("w", {"dtype": "F32", "shape": [6], "compression": "sparse"},
                         b"\x04" + (1).to_bytes(4, "little") + (5).to_bytes(4, "little") + struct.pack("<f", -1)),
                        ("one", {"dtype": "U8", "shape": [1]}, b"\x07")])
    want = sorted(quorvane.apply_patch_from_bytes(a, data))
    pipe = str(tmp_path / "pipe")
    os.mkfifo(pipe)
    # Another process feeds the pipe: the call holds the interpreter lock.
    writer = subprocess.Popen([sys.executable, "-c",
                               "import sys; open(sys.argv[2], \"wb\").write(open(sys.argv[1], \"rb\").read())", a, pipe])
    try:
        got = sorted(quorvane.apply_patch_from_bytes(pipe, data))
    finally:
        writer.wait(timeout=60)
    assert got == want
    # The one-byte object the interpreter shares (a one-byte slice gives it)
    # is not written over here either: its byte is read, not its identity.
    fives = bytes([5, 5])
    assert fives[:1][0] == 5
