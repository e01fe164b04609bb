"""Every entry point called thousands of times in one process, on its success
paths and its failure paths, must leave nothing behind: after a warm-up the
resident memory and the heap in use stay within a small allowance, and the
interpreter's object count and traced allocations come back to where they
started. The fixtures carry tens of kilobytes of tensor data, so a leaked
buffer of any of them shows at once."""

import ctypes
import datetime as dt
import gc
import os
import pathlib
import random
import sys
import tracemalloc
from types import SimpleNamespace

import pytest

import quorvane
from conftest import (WINDOWS, arange, needs_numpy, np, ones, patch_bytes, random_ints, random_tensor,
                      raw_safetensors, save_tensors, use_temp_dir, zeros)

UNDER_ASAN = os.environ.get("QUORVANE_UNDER_ASAN") == "1"
WARMUP = 200
# Under the sanitizer only the object and traced counts are measured, and a
# leak of one object per call shows in far fewer rounds.
ROUNDS = 1000 if UNDER_ASAN else 2000
# Allowances: far below what one leaked fixture buffer per call adds up to.
RSS_ALLOWANCE = 1 << 20
HEAP_ALLOWANCE = 48 << 10
OBJECT_ALLOWANCE = 10
TRACED_ALLOWANCE = 12 << 10


def _resident_reader():
    """The process's resident memory in bytes: /proc on Linux, the working
    set on Windows; None where neither is to be had."""
    if os.path.exists("/proc/self/statm") and not WINDOWS:
        page = os.sysconf("SC_PAGESIZE")

        def statm():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * page

        return statm
    if WINDOWS:
        from ctypes import wintypes

        class Counters(ctypes.Structure):
            _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD)] + [
                (name, ctypes.c_size_t) for name in
                ("PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage", "QuotaPagedPoolUsage",
                 "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage", "PagefileUsage", "PeakPagefileUsage")]

        kernel32 = ctypes.WinDLL("kernel32")
        kernel32.GetCurrentProcess.restype = wintypes.HANDLE
        kernel32.K32GetProcessMemoryInfo.argtypes = [wintypes.HANDLE, ctypes.POINTER(Counters), wintypes.DWORD]

        def working_set():
            c = Counters()
            c.cb = ctypes.sizeof(c)
            if not kernel32.K32GetProcessMemoryInfo(kernel32.GetCurrentProcess(), ctypes.byref(c), c.cb):
                raise ctypes.WinError()
            return c.WorkingSetSize

        return working_set
    return None


resident_bytes = _resident_reader()


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _heap_reader():
    """Bytes the C heap has handed out and not got back (glibc), or None."""
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError, TypeError):  # TypeError: Windows loads no library by None
        return None
    fn.restype = _Mallinfo2

    def in_use():
        info = fn()
        return info.uordblks + info.hblkhd

    return in_use


heap_in_use = _heap_reader()


def settle():
    """Collects garbage and empties the interpreter's attribute cache, which
    holds a reference to the name of every attribute looked up by a fresh
    str; when freed blocks are not reused at once (the sanitizer's
    allocator) those names pile up without any leak."""
    getattr(sys, "_clear_internal_caches", getattr(sys, "_clear_type_cache", lambda: None))()
    gc.collect()


def assert_steady(exercise):
    """Runs exercise() WARMUP + ROUNDS times, then ROUNDS more under
    tracemalloc, and checks that nothing grew."""
    for _ in range(WARMUP):
        exercise()
    settle()
    objects = len(gc.get_objects())
    rss = resident_bytes() if resident_bytes else 0
    heap = heap_in_use() if heap_in_use else 0
    for _ in range(ROUNDS):
        exercise()
    settle()
    grown = {"objects": len(gc.get_objects()) - objects}
    if not UNDER_ASAN:
        # The sanitizer's allocator keeps freed memory in quarantine and
        # answers no heap statistics: both figures mean nothing there.
        if resident_bytes:
            grown["rss"] = resident_bytes() - rss
        if heap_in_use:
            grown["heap"] = heap_in_use() - heap
    tracemalloc.start()
    try:
        exercise()
        settle()
        traced = tracemalloc.get_traced_memory()[0]
        for _ in range(ROUNDS):
            exercise()
        settle()
        grown["traced"] = tracemalloc.get_traced_memory()[0] - traced
    finally:
        tracemalloc.stop()
    allowed = {"objects": OBJECT_ALLOWANCE, "rss": RSS_ALLOWANCE, "heap": HEAP_ALLOWANCE,
               "traced": TRACED_ALLOWANCE}
    over = {k: v for k, v in grown.items() if v > allowed[k]}
    assert not over, f"grew over {ROUNDS} calls: {over} (allowed {allowed})"


def fails(exc, fn, *args, **kwargs):
    """Calls fn and checks that it raised exactly exc."""
    try:
        fn(*args, **kwargs)
    except BaseException as e:
        assert type(e) is exc, f"{type(e).__name__}: {e}"
    else:
        raise AssertionError(f"no {exc.__name__}")


@pytest.fixture(scope="module")
def fx(tmp_path_factory):
    """Small fixture files: two checkpoints with tens of kilobytes of tensor
    data, the patch between them, damaged files and patches."""
    d = tmp_path_factory.mktemp("leaks")
    rng = random.Random(7)
    x = random_tensor(rng, "F32", 4096)
    values = x.values()
    for i in range(0, len(values), 97):
        values[i] += 1
    y = x.with_values(values)
    origin = {"w": x, "i": arange(2048, "I32"), "gone": ones("F64", 512)}
    dest = {"w": y, "i": arange(2048, "I32").with_values(range(2047, -1, -1)),
            "new": random_ints(rng, "U8", 4096, 0, 9), "z": zeros("U8", 8192)}
    ns = SimpleNamespace(dir=str(d))

    def path(name):
        return str(d / name)

    ns.a, ns.b = path("a.safetensors"), path("b.safetensors")
    save_tensors(origin, ns.a, metadata={"k": "v"})
    save_tensors(dest, ns.b)
    ns.p, ns.out = path("p.tpatch"), path("out.tpatch")
    quorvane.resolve_diff_and_write_patch(ns.a, ns.b, ns.p)
    with open(ns.p, "rb") as f:
        ns.data = f.read()
    ns.missing = path("missing")
    ns.bad_tensors = path("bad.safetensors")
    with open(ns.bad_tensors, "wb") as f:
        f.write(raw_safetensors({"w": {"dtype": "F32", "shape": [2, 2], "data_offsets": [0, 12]}}, bytes(12)))
    # The index of a real patch with one byte broken: a JSON error with its
    # position, after the whole header was read.
    ns.bad_index_data = ns.data[:-2] + b"?}"
    ns.bad_index = path("bad_index.tpatch")
    with open(ns.bad_index, "wb") as f:
        f.write(ns.bad_index_data)
    # Entries that fail only when read: the first one a zstd frame that
    # expands too far, the others fine.
    bomb = b"\x28\xb5\x2f\xfd\x00\x38" + b"".join(  # 8 RLE blocks of 128 KiB
        (int(i == 7) | 2 | (1 << 17 << 3)).to_bytes(3, "little") + b"\0" for i in range(8))
    ns.bomb_data = patch_bytes([("a", {"compression": "raw_zstd"}, bomb), ("b", {}, bytes(4096))])
    ns.bomb = path("bomb.tpatch")
    with open(ns.bomb, "wb") as f:
        f.write(ns.bomb_data)
    # A delta entry for a tensor the origin lacks.
    ns.orphan_data = patch_bytes([("nowhere", {"compression": "sparse"}, bytes(64))])
    ns.diff = quorvane.resolve_diff(ns.a, ns.b)
    ns.delta = ns.diff.changes["w"]
    ns.changes = ns.diff.changes
    ns.patch = quorvane.Patch(ns.data)
    ns.tmp = path("tmp")
    os.mkdir(ns.tmp)
    return ns


@pytest.fixture(autouse=True)
def private_tmpdir(fx, monkeypatch):
    # create_patch's temporary files land here, where they can be counted.
    use_temp_dir(monkeypatch, fx.tmp)
    yield
    assert os.listdir(fx.tmp) == []


# ---- module functions ---------------------------------------------------------

def written(f, result):
    # A new file each time: truncating one just written makes the file
    # system flush it, which costs more than the call.
    assert result is None
    os.unlink(f.out)


SUCCESS = [
    ("resolve_diff", lambda f: quorvane.resolve_diff(f.a, f.b)),
    ("resolve_diff_and_write_patch", lambda f: written(f, quorvane.resolve_diff_and_write_patch(f.a, f.b, f.out))),
    ("resolve_diff_and_write_patch lossy",
     lambda f: written(f, quorvane.resolve_diff_and_write_patch(path_origin=f.a, path_dest=f.b, out_patch=f.out,
                                                                allow_lossy=True))),
    ("create_patch", lambda f: quorvane.create_patch(f.a, f.b)),
    ("available_patches", lambda f: quorvane.available_patches(f.p)),
    ("inspect_patch_file", lambda f: quorvane.inspect_patch_file(f.p)),
    ("inspect_patch_bytes", lambda f: quorvane.inspect_patch_bytes(f.data)),
    ("read_patch", lambda f: quorvane.read_patch(f.p, "w")),
    ("read_all_patches", lambda f: quorvane.read_all_patches(f.p)),
    ("read_all_patches_bytes", lambda f: quorvane.read_all_patches_bytes(f.data)),
    ("apply_patch_from_files", lambda f: quorvane.apply_patch_from_files(f.a, f.p)),
    ("apply_patch_from_bytes", lambda f: quorvane.apply_patch_from_bytes(f.a, f.data)),
]


@pytest.mark.parametrize("call", [c[1] for c in SUCCESS], ids=[c[0] for c in SUCCESS])
def test_module_functions_on_success(fx, call):
    assert_steady(lambda: call(fx))


FAILURES = [
    ("resolve_diff missing file", lambda f: fails(OSError, quorvane.resolve_diff, f.a, f.missing)),
    ("resolve_diff malformed file", lambda f: fails(RuntimeError, quorvane.resolve_diff, f.a, f.bad_tensors)),
    ("resolve_diff_and_write_patch missing dest",
     lambda f: fails(OSError, quorvane.resolve_diff_and_write_patch, f.a, f.missing, f.out)),
    ("resolve_diff_and_write_patch malformed origin",
     lambda f: fails(RuntimeError, quorvane.resolve_diff_and_write_patch, f.bad_tensors, f.b, f.out)),
    ("resolve_diff_and_write_patch unwritable output",
     lambda f: fails(RuntimeError, quorvane.resolve_diff_and_write_patch, f.a, f.b, f.missing + "/x")),
    ("create_patch missing origin", lambda f: fails(RuntimeError, quorvane.create_patch, f.missing, f.b)),
    ("create_patch malformed dest", lambda f: fails(RuntimeError, quorvane.create_patch, f.a, f.bad_tensors)),
    ("available_patches missing file", lambda f: fails(OSError, quorvane.available_patches, f.missing)),
    ("available_patches not a patch", lambda f: fails(OSError, quorvane.available_patches, f.a)),
    ("inspect_patch_file damaged index", lambda f: fails(OSError, quorvane.inspect_patch_file, f.bad_index)),
    ("inspect_patch_bytes damaged index", lambda f: fails(OSError, quorvane.inspect_patch_bytes, f.bad_index_data)),
    ("read_patch unknown name", lambda f: fails(OSError, quorvane.read_patch, f.p, "nope")),
    ("read_patch zstd bomb", lambda f: fails(OSError, quorvane.read_patch, f.bomb, "a")),
    ("read_all_patches zstd bomb", lambda f: fails(OSError, quorvane.read_all_patches, f.bomb)),
    ("read_all_patches_bytes zstd bomb", lambda f: fails(OSError, quorvane.read_all_patches_bytes, f.bomb_data)),
    ("apply_patch_from_files damaged index", lambda f: fails(OSError, quorvane.apply_patch_from_files, f.a,
                                                             f.bad_index)),
    ("apply_patch_from_files zstd bomb", lambda f: fails(RuntimeError, quorvane.apply_patch_from_files, f.a,
                                                         f.bomb)),
    ("apply_patch_from_bytes delta without origin",
     lambda f: fails(RuntimeError, quorvane.apply_patch_from_bytes, f.a, f.orphan_data)),
    ("apply_patch_from_bytes malformed origin",
     lambda f: fails(RuntimeError, quorvane.apply_patch_from_bytes, f.bad_tensors, f.data)),
    ("NUL in a path", lambda f: fails(OSError, quorvane.read_all_patches, f.p + "\0")),
]


@pytest.mark.parametrize("call", [c[1] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_module_functions_on_failure(fx, call):
    assert_steady(lambda: call(fx))


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


ARGUMENT_ERRORS = [
    ("missing arguments", lambda f: fails(TypeError, quorvane.resolve_diff)),
    ("too many arguments", lambda f: fails(TypeError, quorvane.read_patch, f.p, "w", 3)),
    ("too many with optional ones", lambda f: fails(TypeError, quorvane.resolve_diff_and_write_patch, 1, 2, 3, 4, 5)),
    ("duplicated argument", lambda f: fails(TypeError, quorvane.resolve_diff, f.a, path_origin=f.a)),
    ("unexpected keyword", lambda f: fails(TypeError, quorvane.resolve_diff, path_origin=f.a, path_dest=f.b, x=1)),
    ("path of the wrong type", lambda f: fails(TypeError, quorvane.resolve_diff, f.a, 5)),
    ("path object", lambda f: fails(TypeError, quorvane.available_patches, pathlib.Path(f.p))),
    ("path that cannot be encoded", lambda f: fails(UnicodeEncodeError, quorvane.inspect_patch_file, "\udcff")),
    ("name of the wrong type", lambda f: fails(TypeError, quorvane.read_patch, f.p, None)),
    ("str as bytes", lambda f: fails(TypeError, quorvane.inspect_patch_bytes, "TPAT")),
    ("bytes not a sequence", lambda f: fails(TypeError, quorvane.read_all_patches_bytes, 12)),
    ("byte above 255", lambda f: fails(OverflowError, quorvane.inspect_patch_bytes, [84, 80, 65, 300])),
    ("byte beyond a C long", lambda f: fails(OverflowError, quorvane.apply_patch_from_bytes, f.a, [2**70])),
    ("byte item of the wrong type", lambda f: fails(TypeError, quorvane.inspect_patch_bytes, [84, "P"])),
    ("byte item through __index__", lambda f: fails(OSError, quorvane.inspect_patch_bytes, [Index(84), Index(1)])),
    ("int as allow_lossy", lambda f: fails(TypeError, quorvane.resolve_diff_and_write_patch, f.a, f.b, f.out, 1)),
    ("numpy bool as allow_lossy",
     lambda f: fails(OSError, quorvane.resolve_diff_and_write_patch, f.missing, f.b, f.out, np.bool_(True)),
     needs_numpy),
    ("Patch without data", lambda f: fails(TypeError, quorvane.Patch)),
    ("Patch from a str", lambda f: fails(TypeError, quorvane.Patch, "TPAT")),
    ("Patch from a byte above 255", lambda f: fails(OverflowError, quorvane.Patch, [1, 256])),
    ("Patch.from_bytes unexpected keyword", lambda f: fails(TypeError, quorvane.Patch.from_bytes, data=b"", x=1)),
    ("Patch.to_bytes with an argument", lambda f: fails(TypeError, f.patch.to_bytes, 1)),
    ("Patch.inspect with an argument", lambda f: fails(TypeError, f.patch.inspect, x=1)),
    ("constructing TensorDiff", lambda f: fails(TypeError, quorvane.TensorDiff)),
    ("constructing TensorDelta", lambda f: fails(TypeError, type(f.delta))),
]


@pytest.mark.parametrize("call", [pytest.param(c[1], id=c[0], marks=c[2:]) for c in ARGUMENT_ERRORS])
def test_binding_and_conversion_errors(fx, call):
    assert_steady(lambda: call(fx))


# ---- classes ------------------------------------------------------------------

AWARE = dt.datetime(2024, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2)))


def set_and_get(obj, attr, value):
    setattr(obj, attr, value)
    getattr(obj, attr)


ATTRIBUTES = [
    ("TensorDiff.timestamp", lambda f: set_and_get(f.diff, "timestamp", AWARE)),
    ("TensorDiff.changes", lambda f: set_and_get(f.diff, "changes", f.changes)),
    ("TensorDiff.origin_hash", lambda f: set_and_get(f.diff, "origin_hash", "a" * 64)),
    ("TensorDiff.dest_hash", lambda f: set_and_get(f.diff, "dest_hash", "b" * 64)),
    ("TensorDiff.metadata", lambda f: set_and_get(f.diff, "metadata", {"k": "v", "x": "y" * 100})),
    ("TensorDelta.shape", lambda f: set_and_get(f.delta, "shape", [64, 2**64 - 1])),
    ("TensorDelta.data", lambda f: set_and_get(f.delta, "data", bytes(4096))),
    ("TensorDelta.compressed", lambda f: set_and_get(f.delta, "compressed", True)),
    ("TensorDelta read from changes", lambda f: [(d.shape, d.data, d.compressed) for d in f.diff.changes.values()]),
]

SETTER_ERRORS = [
    ("timestamp naive", "diff", "timestamp", dt.datetime(2024, 1, 1), TypeError),
    ("timestamp before 1970", "diff", "timestamp", dt.datetime(1969, 12, 31, tzinfo=dt.timezone.utc), ValueError),
    ("timestamp not a datetime", "diff", "timestamp", 5, TypeError),
    ("timestamp beyond the clock", "diff", "timestamp", dt.datetime(9999, 1, 1, tzinfo=dt.timezone.utc),
     OverflowError, pytest.mark.skipif(WINDOWS, reason="the 100-ns clock holds it")),
    ("changes not a dict", "diff", "changes", [1], TypeError),
    ("changes with an int value", "diff", "changes", {"w": 1}, TypeError),
    ("changes with an int key", "diff", "changes", {1: None}, TypeError),
    ("metadata with an int value", "diff", "metadata", {"a": "b", "c": 1}, TypeError),
    ("metadata key that cannot be encoded", "diff", "metadata", {"\udcff": "b"}, UnicodeEncodeError),
    ("origin_hash bytes", "diff", "origin_hash", b"x", TypeError),
    ("dest_hash None", "diff", "dest_hash", None, TypeError),
    ("shape negative", "delta", "shape", [1, -1], OverflowError),
    ("shape beyond 64 bits", "delta", "shape", [2**64], OverflowError),
    ("shape a str", "delta", "shape", "12", TypeError),
    ("shape float item", "delta", "shape", [1.5], TypeError),
    ("data a str", "delta", "data", "abc", TypeError),
    ("data byte above 255", "delta", "data", [1, 2, 256], OverflowError),
    ("compressed an int", "delta", "compressed", 1, TypeError),
]


@pytest.mark.parametrize("call", [c[1] for c in ATTRIBUTES], ids=[c[0] for c in ATTRIBUTES])
def test_getters_and_setters(fx, call):
    assert_steady(lambda: call(fx))


@pytest.mark.parametrize("owner,attr,value,exc", [pytest.param(*c[1:5], id=c[0], marks=c[5:]) for c in SETTER_ERRORS])
def test_setter_conversion_errors(fx, owner, attr, value, exc):
    obj = getattr(fx, owner)
    assert_steady(lambda: fails(exc, setattr, obj, attr, value))


@pytest.mark.parametrize("owner,attr", [("diff", a) for a in ("timestamp", "changes", "origin_hash", "dest_hash",
                                                               "metadata")] +
                         [("delta", a) for a in ("shape", "data", "compressed")])
def test_deleting_an_attribute(fx, owner, attr):
    obj = getattr(fx, owner)
    assert_steady(lambda: fails(AttributeError, delattr, obj, attr))


PATCH_CLASS = [
    ("constructor", lambda f: quorvane.Patch(f.data)),
    ("constructor by keyword from a list", lambda f: quorvane.Patch(data=list(f.data[:512]))),
    ("from_bytes", lambda f: quorvane.Patch.from_bytes(f.data)),
    ("to_bytes", lambda f: f.patch.to_bytes()),
    ("inspect", lambda f: f.patch.inspect()),
    ("inspect of a damaged patch", lambda f: fails(OSError, quorvane.Patch(f.bad_index_data).inspect)),
    ("inspect of no patch", lambda f: fails(OSError, quorvane.Patch(b"").inspect)),
]


@pytest.mark.parametrize("call", [c[1] for c in PATCH_CLASS], ids=[c[0] for c in PATCH_CLASS])
def test_patch_class(fx, call):
    assert_steady(lambda: call(fx))
