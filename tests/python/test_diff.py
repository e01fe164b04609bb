"""resolve_diff against checkpoints written by the safetensors library, the
tensor reader's refusals, and the TensorDiff / TensorDelta classes."""

import datetime as dt
import hashlib
import json
import math
import random
import sys
import weakref

import pytest

import quorvane
from conftest import (DTYPES, NOT_FOUND, Tensor, arange, as_array, needs_numpy, needs_safetensors, np, ones,
                      parse_patch, random_tensor, random_values, raw_safetensors, safetensors_bytes, scalar, zeros)


def content_hash(tensors):
    h = hashlib.sha256()
    for name in sorted(tensors, key=lambda n: n.encode()):
        h.update(tensors[name].tobytes())
    return h.hexdigest()


def u8(data):
    return Tensor("U8", (len(data),), data)


@needs_safetensors
def test_the_writer_here_lays_files_out_as_the_library_does():
    """Where numpy is missing, checkpoints come from safetensors_bytes: it
    must write what the library writes, byte for byte."""
    from safetensors.numpy import save

    rng = random.Random(3)
    tensors = {"B": zeros("F32", 1), "\u00e9": zeros("F32", 1)}
    for i, dtype in enumerate(DTYPES):
        for j, shape in enumerate([(2, 3), (0,), (), (7,)]):
            tensors[f"{'zab'[j % 3]}{i}"] = random_tensor(rng, dtype, shape)
    arrays = {n: as_array(t) for n, t in tensors.items()}
    for metadata in (None, {}, {'x\n\x01\u00e9"\\': "y\t"}):
        assert safetensors_bytes(tensors, metadata) == save(arrays, metadata=metadata)
    assert safetensors_bytes({}) == save({})
    # The library keeps metadata in a hash map: keys come in any order.
    metadata = {f"k{i}": "v" * i for i in range(5)}
    ours, theirs = safetensors_bytes(tensors, metadata), save(arrays, metadata=metadata)
    n = int.from_bytes(ours[:8], "little")
    assert ours[:8] == theirs[:8] and ours[8 + n:] == theirs[8 + n:]
    assert json.loads(ours[8:8 + n]) == json.loads(theirs[8:8 + n])


def test_identical_files_have_no_changes_and_equal_hashes(write_checkpoint, rng):
    tensors = {"a": random_tensor(rng, "F32", (3, 4))}
    path = write_checkpoint("a.safetensors", tensors)
    diff = quorvane.resolve_diff(path, path)
    assert diff.changes == {}
    assert diff.origin_hash == diff.dest_hash == content_hash(tensors)
    assert diff.metadata == {}


def test_changes_match_what_numpy_sees(write_checkpoint, rng):
    """Every dtype, 0-d and empty tensors, edits, casts, renames and removals."""
    origin, dest = {}, {}
    for i, dtype in enumerate(DTYPES):
        for shape in [(), (0,), (5,), (3, 7)]:
            name = f"t{i}.{len(shape)}.{math.prod(shape)}"
            origin[name] = random_tensor(rng, dtype, shape)
            dest[name] = origin[name].copy()
            if dest[name].size and rng.random() < 0.5:
                flat = dest[name].values()
                flat[rng.randrange(len(flat))] = random_values(rng, dtype, 1)[0] if dtype != "BOOL" else not flat[0]
                dest[name] = dest[name].with_values(flat)
    dest["renamed"] = origin.pop("t8.2.21").copy()
    dest["brand.new"] = random_tensor(rng, "F64", 9)
    dest["t9.1.5"] = dest["t9.1.5"].astype("F32")  # F64 -> F32: bytes change too
    origin["only.in.origin"] = arange(4, "I32")
    a = write_checkpoint("a.safetensors", origin, metadata={"k": "v"})
    b = write_checkpoint("b.safetensors", dest)

    diff = quorvane.resolve_diff(a, b)
    expected = {n for n, v in dest.items() if n not in origin or origin[n].tobytes() != v.tobytes()
                or origin[n].dtype != v.dtype or origin[n].shape != v.shape}
    assert set(diff.changes) == expected
    for name, delta in diff.changes.items():
        assert delta.data == dest[name].tobytes()
        assert delta.shape == list(dest[name].shape)
        assert delta.compressed is False
    assert diff.origin_hash == content_hash(origin)
    assert diff.dest_hash == content_hash(dest)


X6 = arange(6, "F32")

# (origin t, destination t): the same bytes every time.
SAME_BYTES = {
    "dtype": (X6, X6.view("I32")),
    "dtype to F32": (X6.view("I32"), X6),
    "reshape": (X6.reshape(2, 3), X6.reshape(3, 2)),
    "both": (X6, X6.view("I32").reshape(3, 2)),
    "0-d to 1-d": (scalar("F64", 2.5), Tensor.of("F64", [2.5])),
    "empty, new dtype": (zeros("U8", 0), zeros("F32", 0)),
    "unchanged": (X6.reshape(2, 3), X6.reshape(2, 3).copy()),
}


@pytest.mark.parametrize("case", SAME_BYTES)
def test_a_new_dtype_or_shape_is_a_change_on_every_road(write_checkpoint, tmp_path, case):
    before, after = SAME_BYTES[case]
    keep = arange(3, "I64")
    a = write_checkpoint("a.safetensors", {"t": before, "keep": keep}, metadata={"v": "1"})
    b = write_checkpoint("b.safetensors", {"t": after, "keep": keep}, metadata={"v": "2"})
    changed = case != "unchanged"
    name = after.dtype

    diff = quorvane.resolve_diff(a, b)
    assert set(diff.changes) == ({"t"} if changed else set())
    if changed:
        delta = diff.changes["t"]
        assert (delta.shape, delta.data) == (list(after.shape), after.tobytes())
    assert diff.origin_hash == diff.dest_hash  # only data is hashed

    out = str(tmp_path / "p.tpatch")
    quorvane.resolve_diff_and_write_patch(a, b, out)
    with open(out, "rb") as f:
        data = f.read()
    index = parse_patch(data)[1]
    assert set(index) == set(diff.changes)
    if changed:
        assert (index["t"]["dtype"], index["t"]["shape"]) == (name, list(after.shape))
        # Origin bytes of another dtype make no delta; a reshape may keep one.
        if before.dtype != after.dtype:
            assert index["t"]["compression"] in (None, "raw_zstd")
        else:
            assert index["t"]["compression"].startswith("sparse")
    for result in (quorvane.apply_patch_from_files(a, out), quorvane.apply_patch_from_bytes(a, data)):
        assert sorted(result) == [("keep", "I64", [3], keep.tobytes()),
                                  ("t", name, list(after.shape), after.tobytes())]


def test_hash_covers_only_data_in_bytewise_name_order(write_checkpoint):
    # "B" < "a" < "a10" < "a2" bytewise; splitting bytes differently between
    # tensors does not change the concatenation.
    data = bytes(range(16))
    one = write_checkpoint("one.safetensors", {"a2": u8(data[12:]), "B": u8(data[:4]), "a": u8(data[4:8]),
                                               "a10": u8(data[8:12])})
    two = write_checkpoint("two.safetensors", {"x": u8(data)})
    diff = quorvane.resolve_diff(one, two)
    assert diff.origin_hash == diff.dest_hash == hashlib.sha256(data).hexdigest()
    empty = write_checkpoint("empty.safetensors", {})
    assert quorvane.resolve_diff(empty, empty).origin_hash == hashlib.sha256(b"").hexdigest()


def test_timestamp_is_the_time_of_the_diff(write_checkpoint):
    path = write_checkpoint("a.safetensors", {"x": zeros("F32", 1)})
    before = dt.datetime.now(dt.timezone.utc)
    ts = quorvane.resolve_diff(path, path).timestamp
    after = dt.datetime.now(dt.timezone.utc)
    assert ts.tzinfo is dt.timezone.utc
    assert before - dt.timedelta(seconds=1) <= ts <= after + dt.timedelta(seconds=1)


# ---- failures ----

F32_2x2 = {"w": {"dtype": "F32", "shape": [2, 2], "data_offsets": [0, 16]}}

MALFORMED = [
    (b"12345", "HeaderTooSmall"),
    ((100_000_001).to_bytes(8, "little") + b"{}", "HeaderTooLarge"),
    (raw_safetensors("{}", header_len=50), "InvalidHeaderLength"),
    (raw_safetensors(b"{\xff}"), "InvalidHeader"),
    (raw_safetensors(b""), "InvalidHeaderStart"),
    (raw_safetensors(b' {}'), "InvalidHeaderStart"),
    (raw_safetensors(b"{]"), "InvalidHeaderDeserialization"),
    (raw_safetensors({"w": {"dtype": "F33", "shape": [1], "data_offsets": [0, 4]}}, b"\0" * 4),
     "InvalidHeaderDeserialization"),
    (raw_safetensors({"w": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}}, b"\0" * 8),
     'InvalidOffset("w")'),
    (raw_safetensors({'q"\\': {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}}, b"\0" * 8),
     'InvalidOffset("q\\"\\\\")'),
    (raw_safetensors({"w": {"dtype": "F32", "shape": [2**32, 2**32], "data_offsets": [0, 4]}}, b"\0" * 4),
     "ValidationOverflow"),
    (raw_safetensors({"w": {"dtype": "F32", "shape": [2, 2], "data_offsets": [0, 12]}}, b"\0" * 12),
     "TensorInvalidInfo"),
    (raw_safetensors(F32_2x2, b"\0" * 17), "MetadataIncompleteBuffer"),
]


@pytest.mark.parametrize("content,name", MALFORMED)
def test_malformed_tensor_files_report_their_reader_error(content, name, write_bytes, write_checkpoint):
    good = write_checkpoint("good.safetensors", {"x": zeros("F32", 2)})
    bad = write_bytes("bad.safetensors", content)
    with pytest.raises(RuntimeError) as e:
        quorvane.resolve_diff(bad, good)
    assert str(e.value) == "origin deserialize: " + name
    with pytest.raises(RuntimeError) as e:
        quorvane.resolve_diff(good, bad)
    assert str(e.value) == "dest deserialize: " + name


def test_empty_header_object_is_a_file_without_tensors(write_bytes):
    path = write_bytes("empty.safetensors", raw_safetensors("{}"))
    assert quorvane.resolve_diff(path, path).changes == {}


def test_read_errors(tmp_path, write_bytes, write_checkpoint):
    good = write_checkpoint("good.safetensors", {"x": zeros("F32", 2)})
    missing = str(tmp_path / "missing.safetensors")
    malformed = write_bytes("bad.safetensors", b"12345")
    for args in [(missing, good), (good, missing), (malformed, missing)]:
        with pytest.raises(OSError) as e:
            quorvane.resolve_diff(*args)
        assert type(e.value) is OSError
        assert str(e.value) == "read file error: " + NOT_FOUND
    with pytest.raises(OSError) as e:
        quorvane.resolve_diff(good + "\0.txt", good)
    assert str(e.value) == "read file error: strings passed to WinAPI cannot contain NULs"


# ---- the result classes ----

@pytest.fixture
def diff(write_checkpoint):
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", (2, 3))})
    b = write_checkpoint("b.safetensors", {"w": ones("F32", (2, 3)), "n": arange(3, "I64")})
    return quorvane.resolve_diff(a, b)


def test_classes_cannot_be_constructed_or_extended(diff):
    delta_type = type(next(iter(diff.changes.values())))
    for cls, name in ((quorvane.TensorDiff, "TensorDiff"), (delta_type, "TensorDelta")):
        with pytest.raises(TypeError) as e:
            cls()
        assert str(e.value) == "No constructor defined for " + name
        assert cls.__module__ == "builtins" and cls.__qualname__ == name
    with pytest.raises(AttributeError):
        diff.other = 1
    with pytest.raises(TypeError):
        weakref.ref(diff)


@pytest.mark.parametrize("attr", ["timestamp", "changes", "origin_hash", "dest_hash", "metadata"])
def test_attributes_cannot_be_deleted(diff, attr):
    with pytest.raises(AttributeError) as e:
        delattr(diff, attr)
    assert str(e.value) == "can't delete attribute"


def test_values_are_copies_in_and_out(diff):
    changes = diff.changes
    delta = changes["w"]
    delta.compressed = True
    delta.shape = [6]
    delta.data = b""
    assert diff.changes["w"].compressed is False
    diff.changes = changes
    again = diff.changes["w"]
    assert (again.compressed, again.shape, again.data) == (True, [6], b"")
    delta.compressed = False  # the stored copy is independent of `delta`
    assert diff.changes["w"].compressed is True

    diff.metadata = {"a": "b"}
    m = diff.metadata
    m["c"] = "d"
    assert diff.metadata == {"a": "b"}
    diff.origin_hash = "not a hash"
    assert diff.origin_hash == "not a hash"


SETTER_ERRORS = [
    ("changes", {"w": 1}, TypeError, "argument 'changes': 'int' object cannot be converted to 'TensorDelta'"),
    ("changes", [], TypeError, "argument 'changes': 'list' object cannot be converted to 'dict'"),
    ("changes", {1: None}, TypeError, "argument 'changes': 'int' object cannot be converted to 'str'"),
    ("metadata", {"a": 1}, TypeError, "argument 'metadata': 'int' object cannot be converted to 'str'"),
    ("origin_hash", b"x", TypeError, "argument 'origin_hash': 'bytes' object cannot be converted to 'str'"),
    ("timestamp", dt.datetime(2024, 1, 1), TypeError, None),
    ("timestamp", 5, TypeError, None),
    ("timestamp", dt.datetime(1969, 12, 31, 23, 59, 59, tzinfo=dt.timezone.utc), ValueError, None),
    ("timestamp", dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=dt.timezone.utc), ValueError, None),
    pytest.param("timestamp", dt.datetime(9999, 1, 1, tzinfo=dt.timezone.utc), OverflowError, None,
                 marks=pytest.mark.skipif(sys.platform == "win32", reason="the 100-ns clock holds it")),
]


def snapshot(diff, attr):
    value = getattr(diff, attr)
    if attr == "changes":
        return {k: (v.shape, v.data, v.compressed) for k, v in value.items()}
    return value


@pytest.mark.parametrize("attr,value,exc,message", SETTER_ERRORS)
def test_setter_errors_leave_the_value(diff, attr, value, exc, message):
    before = snapshot(diff, attr)
    with pytest.raises(exc) as e:
        setattr(diff, attr, value)
    if message is not None:
        assert str(e.value) == message
    if exc is TypeError:
        assert str(e.value).startswith(f"argument '{attr}': ")
    assert snapshot(diff, attr) == before


@pytest.mark.parametrize("value,exc", [([-1], OverflowError), ([2**64], OverflowError),
                                        ("12", TypeError), ([1.0], TypeError), (None, TypeError)])
def test_shape_setter_errors(diff, value, exc):
    delta = diff.changes["w"]
    with pytest.raises(exc):
        delta.shape = value
    assert delta.shape == [2, 3]


@pytest.mark.parametrize("true", [lambda: True, pytest.param(lambda: np.bool_(True), marks=needs_numpy)],
                         ids=["bool", "numpy bool"])
def test_delta_setters_accept_their_kinds(diff, true):
    delta = diff.changes["n"]
    delta.shape = (2**64 - 1, 0)
    delta.data = [1, 2, 3]
    delta.compressed = true()
    assert (delta.shape, delta.data, delta.compressed) == ([2**64 - 1, 0], b"\x01\x02\x03", True)
    with pytest.raises(TypeError, match="^argument 'compressed': "):
        delta.compressed = 1
    with pytest.raises(TypeError, match="^argument 'data': "):
        delta.data = "abc"


def test_timestamp_round_trip_in_utc(diff):
    diff.timestamp = dt.datetime(2024, 1, 1, 12, 0, 0, 123456, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    ts = diff.timestamp
    assert ts == dt.datetime(2024, 1, 1, 10, 0, 0, 123456, tzinfo=dt.timezone.utc)
    assert ts.tzinfo is dt.timezone.utc
    diff.timestamp = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    assert diff.timestamp == dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)


UTC = dt.timezone.utc
# The last instant the system clock holds, to the microsecond: 2^63 - 1 ns on
# Linux; on Windows its 100-ns scale goes past every datetime.
if sys.platform == "win32":
    CLOCK_EDGES = [(dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), None)]
else:
    CLOCK_EDGES = [(dt.datetime(2262, 4, 11, 23, 47, 16, 854775, tzinfo=UTC), None),
                   (dt.datetime(2262, 4, 11, 23, 47, 16, 854776, tzinfo=UTC), OverflowError),
                   (dt.datetime(2262, 4, 12, tzinfo=UTC), OverflowError)]


@pytest.mark.parametrize("value,exc", CLOCK_EDGES)
def test_timestamp_range_is_the_system_clocks(diff, value, exc):
    before = diff.timestamp
    if exc is None:
        diff.timestamp = value
        assert diff.timestamp == value
    else:
        with pytest.raises(exc) as e:
            diff.timestamp = value
        assert str(e.value) == "time cannot be converted: it is beyond the range of the system clock"
        assert diff.timestamp == before
