"""Checks of the peer benchmark's own machinery, run by run.sh before measuring.

A wrong BF16 rounding, a file the safetensors library reads differently, a
checker that waves a bad rebuild through, or a memory figure with the
harness's own size under it would make the published table wrong without
any tool misbehaving.
"""

import os
import struct
import sys

import numpy as np
import pytest
from safetensors.numpy import load_file, save_file

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import naive_tool  # noqa: E402
import stfile  # noqa: E402


def f32_bits(bits):
    return np.array([bits], dtype=np.uint32).view(np.float32)


@pytest.mark.parametrize("f32, bf16", [
    (0x3F800000, 0x3F80),  # 1.0 exactly
    (0x3F808000, 0x3F80),  # halfway, even neighbour below
    (0x3F818000, 0x3F82),  # halfway, even neighbour above
    (0x3F808001, 0x3F81),  # just past halfway rounds up
    (0x3F807FFF, 0x3F80),  # just below halfway rounds down
    (0xBF818000, 0xBF82),  # sign kept, ties to even
    (0x7F7FFFFF, 0x7F80),  # largest float32 rounds to +infinity
    (0xFF800000, 0xFF80),  # -infinity stays
    (0x00000001, 0x0000),  # smallest subnormal rounds to zero
    (0x80000000, 0x8000),  # -0.0 keeps its sign
])
def test_bf16_rounding(f32, bf16):
    assert stfile.f32_to_bf16_bits(f32_bits(f32))[0] == bf16


@pytest.mark.parametrize("nan", [0x7FC00000, 0x7F800001, 0xFFFFFFFF, 0x7FFFFFFF])
def test_bf16_nan_stays_nan(nan):
    # A careless round would carry a low-payload NaN into infinity or wrap 0xFFFFFFFF to zero.
    out = stfile.bf16_bits_to_f32(stfile.f32_to_bf16_bits(f32_bits(nan)))
    assert np.isnan(out[0])
    assert (int(stfile.f32_to_bf16_bits(f32_bits(nan))[0]) >> 15) == nan >> 31


def test_bf16_matches_widened_nearest():
    # Against an independent definition: the nearest of the two bf16 neighbours, ties to even.
    x = np.random.default_rng(1).standard_normal(20000).astype(np.float32)
    bits = stfile.f32_to_bf16_bits(x).astype(np.uint32)
    down = (x.view(np.uint32) >> 16).astype(np.uint32)
    lo = stfile.bf16_bits_to_f32(down.astype(np.uint16)).astype(np.float64)
    hi = stfile.bf16_bits_to_f32((down + 1).astype(np.uint16)).astype(np.float64)
    xd = x.astype(np.float64)
    want = np.where(np.abs(xd - lo) < np.abs(hi - xd), down,
                    np.where(np.abs(xd - lo) > np.abs(hi - xd), down + 1, down + (down & 1)))
    assert np.array_equal(bits, want)


def test_written_files_read_back_with_the_library(tmp_path):
    rng = np.random.default_rng(2)
    tensors = {
        "a.weight": rng.standard_normal((3, 5)).astype(np.float32),
        "b": np.arange(7, dtype=np.int64),
        "c.half": rng.standard_normal(9).astype(np.float16),
        "empty": np.zeros((0, 4), dtype=np.float32),
    }
    path = tmp_path / "ours.safetensors"
    stfile.write_tensors(path, {k: (stfile_dtype(v), v.shape, v.tobytes()) for k, v in tensors.items()})
    loaded = load_file(path)
    assert sorted(loaded) == sorted(tensors)
    for name, value in tensors.items():
        assert loaded[name].dtype == value.dtype and loaded[name].shape == value.shape
        assert loaded[name].tobytes() == value.tobytes()
    # And the other way round: the library's file through our reader.
    theirs = tmp_path / "theirs.safetensors"
    save_file(tensors, theirs)
    parsed, _ = stfile.load(theirs)
    for name, value in tensors.items():
        assert parsed[name].shape == value.shape and parsed[name].data.tobytes() == value.tobytes()


def stfile_dtype(array):
    return {np.float32: "F32", np.int64: "I64", np.float16: "F16"}[array.dtype.type]


@pytest.mark.parametrize("mutate, message", [
    (lambda b: b[:4], "shorter"),
    (lambda b: struct.pack("<Q", 1 << 40) + b[8:], "header length"),
    (lambda b: b[:-4], "outside the file"),
])
def test_reader_refuses_broken_files(tmp_path, mutate, message):
    path = tmp_path / "t.safetensors"
    stfile.write_tensors(path, {"x": ("F32", (4,), np.ones(4, np.float32).tobytes())})
    with pytest.raises(ValueError, match=message):
        stfile.parse(mutate(path.read_bytes()))


def write(path, tensors):
    """Writes {name: (dtype name, values)} with the values stored in that dtype."""
    arrays = {k: (d, np.asarray(v, dtype=stfile.NUMPY_TYPES[d])) for k, (d, v) in tensors.items()}
    stfile.write_tensors(path, {k: (d, a.shape, a.tobytes()) for k, (d, a) in arrays.items()})
    return str(path)


ORIGIN = np.array([1.0, 2.0, -3.0, 0.5], dtype=np.float32)
DEST = np.array([1.5, 2.0, -3.25, 0.0], dtype=np.float32)


def quantised(origin, dest):
    """What an 8-bit quantised residual rebuilds: q = round(r / scale), origin + q * scale in F32."""
    r = dest - origin
    scale = np.float32(np.max(np.abs(r)) / np.float32(127))
    q = np.clip(np.round(r / scale), -128, 127).astype(np.float32)
    return (origin + q * scale).astype(np.float32), scale


@pytest.mark.parametrize("rebuilt, lossy, ok, text", [
    ({"w": ("F32", DEST), "n": ("I64", [7])}, False, True, "yes"),
    ({"w": ("F32", DEST)}, False, False, "1 destination tensors missing"),
    ({"w": ("F32", DEST), "n": ("I64", [8])}, False, False, "1 tensors differ (1 elements"),
    ({"w": ("F32", DEST), "n": ("I32", [7])}, False, False, "1 tensors differ"),
    ({"w": ("F32", DEST), "n": ("I64", [7]), "old": ("F32", ORIGIN)}, False, False,
     "1 removed/renamed origin tensors kept; every destination tensor right"),
    ({"w": ("F32", np.nextafter(DEST, np.float32(9))), "n": ("I64", [7])}, False, False, "up to 1 ulp"),
    ({"w": ("F32", np.where(DEST == 0, np.float32(-0.0), DEST)), "n": ("I64", [7])}, False, False,
     "all of them only in the sign of a zero"),
    # Lossy: a true quantised rebuild passes; one a whole step off does not.
    ({"w": ("F32", quantised(ORIGIN, DEST)[0]), "n": ("I64", [7])}, True, True, "within bound"),
    ({"w": ("F32", quantised(ORIGIN, DEST)[0] + np.float32(quantised(ORIGIN, DEST)[1])), "n": ("I64", [7])},
     True, False, "outside the quantisation bound"),
    # Lossy never excuses a non-F32 tensor.
    ({"w": ("F32", DEST), "n": ("I64", [6])}, True, False, "1 tensors differ"),
])
def test_check_tensors(tmp_path, rebuilt, lossy, ok, text):
    origin = write(tmp_path / "o.safetensors", {"w": ("F32", ORIGIN), "n": ("I64", [7]), "old": ("F32", ORIGIN)})
    dest = write(tmp_path / "d.safetensors", {"w": ("F32", DEST), "n": ("I64", [7])})
    out = write(tmp_path / "r.safetensors", rebuilt)
    got_ok, got_text = harness.check_tensors(origin, dest, out, lossy)
    assert got_ok is ok and text in got_text, got_text


def test_quantisation_bound_is_tight():
    # Half a step passes, 0.6 of a step does not: a bound loose by a factor would hide a codec bug.
    origin = stfile.Tensor("F32", (3,), np.zeros(3, np.float32).tobytes())
    dest = stfile.Tensor("F32", (3,), np.array([1.27, -0.5, 0.3], np.float32).tobytes())
    step = np.float32(np.float32(1.27) / np.float32(127))
    for offset, ok in ((0.5, True), (0.6, False)):
        r = np.array([1.27, -0.5, 0.3], np.float32) + np.float32(offset) * step * np.array([0, 0, 1], np.float32)
        ratio, within = harness.quantisation_error(origin, dest, stfile.Tensor("F32", (3,), r.tobytes()))
        assert within is ok and ratio == pytest.approx(offset, rel=1e-3)


@pytest.mark.parametrize("origin, dest, exact", [
    # Small relative moves subtract exactly, so the naive residual rebuilds the destination.
    (("F32", [0.02, -0.5, 3.0]), ("F32", [0.02002, -0.4995, 3.003]), True),
    # 1.0 -> 1e-8: the residual rounds to -1.0 and the rebuild gives 0.0.
    (("F32", [1.0]), ("F32", [1e-8]), False),
    # -0.0 - -0.0 is +0.0, and -0.0 + +0.0 is +0.0: the sign of the zero is lost.
    (("F16", [-0.0, 1.0]), ("F16", [-0.0, 1.5]), False),
    # Non-float tensors and shape changes go raw and always come back.
    (("I64", [1, 2]), ("I64", [3, 4, 5]), True),
])
def test_naive_tool_round_trip(tmp_path, origin, dest, exact):
    o = write(tmp_path / "o.safetensors", {"t": origin})
    d = write(tmp_path / "d.safetensors", {"t": dest, "new": ("F32", [1.0, 1.0, 1.0])})
    patch, out = str(tmp_path / "p"), str(tmp_path / "r.safetensors")
    naive_tool.diff(o, d, patch)
    naive_tool.apply(o, patch, out)
    ok, text = harness.check_tensors(o, d, out, lossy=False)
    assert ok is exact, text


def test_measure_reports_the_child_peak_not_ours(tmp_path):
    # The harness itself holds a large buffer; a child that allocates little must not inherit its size.
    ballast = np.ones(64 << 20, np.uint8)  # noqa: F841  (kept alive on purpose)
    small = harness.measure([sys.executable, "-c", "pass"], 30, str(tmp_path / "small"))
    big = harness.measure([sys.executable, "-c", "b = bytearray(300 << 20); b[::4096] = b'x' * len(b[::4096])"],
                          30, str(tmp_path / "big"))
    assert small["rc"] == 0 and big["rc"] == 0
    assert small["rss_mib"] < 50
    assert 300 <= big["rss_mib"] < 400


def test_measure_stops_at_the_time_limit(tmp_path):
    result = harness.measure(["sleep", "30"], 0.5, str(tmp_path / "slow"))
    assert result["timed_out"] and result["wall_s"] < 10
    assert harness.step_failure("diff", result).startswith("timeout")


def test_measure_reports_a_failing_tool(tmp_path):
    result = harness.measure(["sh", "-c", "echo broken input >&2; exit 3"], 30, str(tmp_path / "bad"))
    assert result["rc"] == 3 and not result["timed_out"]
    assert harness.step_failure("apply", result) == "FAIL: apply exited 3: broken input"


def cell(tool, size, status="ok", check="yes (byte-equal file)", size_only=False):
    return {"tool": tool, "label": tool, "patch_bytes": size, "status": status, "check": check,
            "size_only": size_only, "diff": {"wall_s": 1.0}, "apply": {"wall_s": 1.0}}


@pytest.mark.parametrize("cells, best", [
    # A smaller patch that failed its check, or a plain archive of the destination, is never "the smallest".
    ([cell("a", 10), cell("b", 5, "fail", "FAIL: differs"), cell("c", 3, size_only=True)], "a"),
    # A lossy result is not exact, however small.
    ([cell("a", 10), cell("q", 2, check="within bound (1 tensors lossy, max err 0.5 step)")], "a"),
    ([cell("a", 10), cell("b", 7), cell("s", None, "skipped", "skipped: not installed")], "b"),
    ([cell("b", 5, "timeout", "timeout: diff ran past the limit")], None),
])
def test_smallest_exact_patch(cells, best):
    import report
    got = report.best_cell({"cells": cells, "dest_bytes": 100})
    assert (got["tool"] if got else None) == best
