"""Hostile inputs against every entry point: decompression bombs, lengths and
offsets at and beyond 2^63, tensor headers whose sizes overflow, values nested
ten million levels deep, endless and sparse files, NUL in paths and outputs
that refuse writes. Each case pins the exception and its message.

Cases that could tempt a huge allocation or a deep recursion run in a child
process under an address-space limit, so an attempted allocation shows up as
a wrong message and a crash as a failed case instead of taking pytest down."""

import json
import os
import pickle
import struct
import subprocess
import sys
import textwrap

import pytest
import zstandard

import quorvane
from conftest import WINDOWS, ones, os_error, parse_patch, patch_bytes, raw_safetensors, use_temp_dir, zeros

UNDER_ASAN = os.environ.get("QUORVANE_UNDER_ASAN") == "1"
FILL = "failed to fill whole buffer"
# A seek to 2^63 or more: a negative signed file position.
SEEK = os_error("Invalid argument (os error 22)", 131)
NUL_TEXT = "strings passed to WinAPI cannot contain NULs"
DEEP = 10_000_000


# ---- the child process ------------------------------------------------------

CHILD = textwrap.dedent("""
    import os, pickle, sys
    limit = int(sys.argv[1])
    try:
        import resource
    except ImportError:  # Windows: no such limit, the cases that need it skip there
        resource = None
    if resource and os.environ.get("QUORVANE_UNDER_ASAN") != "1":
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import quorvane

    def patch_inspect(data):
        return quorvane.Patch(data).inspect()

    def plain(r):
        if isinstance(r, quorvane.TensorDiff):
            return ("TensorDiff", sorted(r.changes))
        if isinstance(r, quorvane.Patch):
            return ("Patch", sorted(r.inspect()[4]))
        return r

    def value(a):
        if isinstance(a, tuple) and a[0] == "bytes_of":
            with open(a[1], "rb") as f:
                return f.read()
        return a

    outcomes = []
    for name, args in pickle.load(sys.stdin.buffer):
        fn = patch_inspect if name == "Patch.inspect" else getattr(quorvane, name)
        try:
            outcomes.append(("ok", plain(fn(*[value(a) for a in args]))))
        except BaseException as e:
            outcomes.append((type(e).__name__, str(e)))
    sys.stdout.buffer.write(pickle.dumps(outcomes))
""")


# Where the outcome itself is the refusal of the address-space limit.
needs_memory_limit = pytest.mark.skipif(WINDOWS, reason="needs an address-space limit (RLIMIT_AS) for the child")


def run_limited(calls, limit=2 << 30):
    """Runs (function name, args) calls in a child under an address-space
    limit (none on Windows) and returns ("ok", result) or (exception type name, message) per
    call. An argument ("bytes_of", path) is the content of that file."""
    env = dict(os.environ)
    if UNDER_ASAN:
        # The sanitizer reserves far more address space than any limit, so
        # there the allocator itself refuses what the limit would.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               f":allocator_may_return_null=1:max_allocation_size_mb={limit >> 20}")
    res = subprocess.run([sys.executable, "-c", CHILD, str(limit)], input=pickle.dumps(calls),
                         capture_output=True, env=env, timeout=120)
    assert res.returncode == 0, f"child ended with {res.returncode}:\n{res.stderr.decode(errors='replace')}"
    return pickle.loads(res.stdout)


def sorted_result(outcome):
    """Lists come back in no particular order."""
    kind, value = outcome
    return (kind, sorted(value)) if kind == "ok" and isinstance(value, list) else outcome


@pytest.fixture
def files(write_bytes):
    """files(name, data) -> absolute path of a new file holding data."""
    return write_bytes


@pytest.fixture
def empty_origin(files):
    return files("empty.safetensors", raw_safetensors({}))


# ---- decompression bombs ----------------------------------------------------


def rle_frame(total, claimed=None, single_segment=False):
    """A zstd frame of RLE blocks of zero bytes: four bytes per 128 KiB of
    output. `claimed` is the content size the frame header states (8-byte
    field); None states the true size."""
    claimed = total if claimed is None else claimed
    frame = struct.pack("<I", 0xFD2FB528)
    if single_segment:
        frame += bytes([0xE0])  # 8-byte content size, the window is the content
    else:
        frame += bytes([0xC0, (17 - 10) << 3])  # 8-byte content size, 128 KiB window
    frame += claimed.to_bytes(8, "little")
    left = total
    while True:
        n = min(left, 1 << 17)
        left -= n
        frame += (int(left == 0) | (1 << 1) | (n << 3)).to_bytes(3, "little") + b"\0"
        if left == 0:
            return frame


BOMBS = [
    ("1 MiB of zeros in 46 bytes", rle_frame(1 << 20), "raw_zstd"),
    ("2 GiB of zeros in 64 KiB of blocks", rle_frame(2 << 30), "raw_zstd"),
    ("a small frame that claims 2^60 bytes", rle_frame(1 << 17, claimed=1 << 60), "raw_zstd"),
    ("a single-segment frame that claims 2^60 bytes", rle_frame(1 << 17, claimed=1 << 60, single_segment=True),
     "raw_zstd"),
    ("a frame that claims 10 bytes and holds 1 MiB", rle_frame(1 << 20, claimed=10), "raw_zstd"),
    ("a delta method", rle_frame(1 << 20), "sparse_zstd"),
]


def test_the_frames_are_real():
    # Without this the bombs might fail for being no zstd at all.
    assert zstandard.ZstdDecompressor().decompress(rle_frame(1 << 20)) == bytes(1 << 20)
    data = patch_bytes([("small", {"compression": "raw_zstd"}, rle_frame(100_000))])
    assert quorvane.read_all_patches_bytes(data) == [("small", "U8", [len(rle_frame(100_000))], bytes(100_000), True)]


@pytest.mark.parametrize("frame,method", [b[1:] for b in BOMBS], ids=[b[0] for b in BOMBS])
def test_zstd_bombs_are_refused_by_every_reader(files, empty_origin, frame, method):
    assert len(frame) < (1 << 17)
    data = patch_bytes([("bomb", {"compression": method}, frame)])
    path = files("bomb.tpatch", data)
    inner = "failed to decompress zstd payload for method " + method
    calls = [
        ("read_patch", [path, "bomb"]),
        ("read_all_patches", [path]),
        ("read_all_patches_bytes", [("bytes_of", path)]),
        ("apply_patch_from_files", [empty_origin, path]),
        ("apply_patch_from_bytes", [empty_origin, ("bytes_of", path)]),
        ("inspect_patch_file", [path]),
    ]
    got = run_limited(calls)
    assert got[:5] == [
        ("OSError", "read patch error: " + inner),
        ("OSError", "read_all_patches error: " + inner),
        ("OSError", "read_all_patches error: " + inner),
        ("RuntimeError", "apply patch error: " + inner),
        ("RuntimeError", "apply patch error: " + inner),
    ]
    # Only the payload is hostile: the header and index read as ever.
    header, _ = parse_patch(data)
    assert got[5] == ("ok", ("o" * 64, "d" * 64, header["metadata_len"], header["data_offset"], ["bomb"]))


# ---- lengths and offsets ----------------------------------------------------

def header_only(text, length=None):
    """"TPAT", the header length (that of text unless given) and text."""
    return b"TPAT" + (len(text) if length is None else length).to_bytes(8, "little") + text


HEADER_TEXT = (b'{"version":1,"compression":null,"origin_hash":"o","dest_hash":"d",'
               b'"metadata_len":0,"data_offset":0}')

# (label, patch bytes, inner text for a file source, inner text for bytes)
OPENING = [
    ("header length 2^63", header_only(b"{}", 2**63), FILL, FILL),
    ("header length 2^64-1", header_only(b"{}", 2**64 - 1), FILL, FILL),
    ("header length 2^40", header_only(b"{}", 2**40), FILL, FILL),
    ("header length one beyond the file", header_only(HEADER_TEXT, len(HEADER_TEXT) + 1), FILL, FILL),
    ("index length 2^63", patch_bytes(header={"metadata_len": 2**63, "data_offset": 20}), FILL, FILL),
    ("index length 2^64-1", patch_bytes(header={"metadata_len": 2**64 - 1, "data_offset": 20}), FILL, FILL),
    ("index length 2^40", patch_bytes(header={"metadata_len": 2**40, "data_offset": 20}), FILL, FILL),
    ("index at 2^63", patch_bytes(header={"metadata_len": 5, "data_offset": 2**63}), SEEK, FILL),
    ("index at 2^64-1", patch_bytes(header={"metadata_len": 5, "data_offset": 2**64 - 1}), SEEK, FILL),
    ("index at 2^63-1", patch_bytes(header={"metadata_len": 5, "data_offset": 2**63 - 1}), FILL, FILL),
    ("index range wrapping past 2^64",
     patch_bytes(header={"metadata_len": 2**63 + 2, "data_offset": 2**63 - 1}), FILL, FILL),
    ("index range wrapping past 2^64 from 2^64-1",
     patch_bytes(header={"metadata_len": 2, "data_offset": 2**64 - 1}), SEEK, FILL),
]


@pytest.mark.parametrize("data,file_inner,bytes_inner", [c[1:] for c in OPENING], ids=[c[0] for c in OPENING])
def test_huge_lengths_and_offsets_when_opening(files, empty_origin, data, file_inner, bytes_inner):
    path = files("p.tpatch", data)
    blob = ("bytes_of", path)
    calls = [
        ("available_patches", [path]),
        ("inspect_patch_file", [path]),
        ("read_patch", [path, "w"]),
        ("read_all_patches", [path]),
        ("apply_patch_from_files", [empty_origin, path]),
        ("inspect_patch_bytes", [blob]),
        ("read_all_patches_bytes", [blob]),
        ("apply_patch_from_bytes", [empty_origin, blob]),
        ("Patch.inspect", [blob]),
    ]
    assert run_limited(calls) == ([("OSError", "open patch file error: " + file_inner)] * 5 +
                                  [("OSError", "open patch bytes error: " + bytes_inner)] * 4)


# (label, record fields of entry "w", inner text for a file source, for bytes);
# None means the entry reads as empty bytes.
ENTRIES = [
    ("empty payload at 2^63", {"data_offset": 2**63, "data_len": 0}, SEEK, None),
    ("empty payload at 2^64-1", {"data_offset": 2**64 - 1, "data_len": 0}, SEEK, None),
    ("empty payload at 2^63-1", {"data_offset": 2**63 - 1, "data_len": 0}, None, None),
    ("payload at 2^63", {"data_offset": 2**63, "data_len": 1}, SEEK, FILL),
    ("payload at 2^63-1", {"data_offset": 2**63 - 1, "data_len": 1}, FILL, FILL),
    ("payload range wrapping past 2^64", {"data_offset": 2**63 - 1, "data_len": 2**63 + 1}, FILL, FILL),
    ("payload range wrapping past 2^64 from 2^64-16", {"data_offset": 2**64 - 16, "data_len": 32}, SEEK, FILL),
    ("payload length 2^63", {"data_offset": 0, "data_len": 2**63}, FILL, FILL),
    ("payload length 2^64-1", {"data_offset": 0, "data_len": 2**64 - 1}, FILL, FILL),
    ("payload length 2^40", {"data_offset": 0, "data_len": 2**40}, FILL, FILL),
    ("payload running past the end", {"data_offset": 0, "data_len": 100_000}, FILL, FILL),
]


@pytest.mark.parametrize("record,file_inner,bytes_inner", [c[1:] for c in ENTRIES], ids=[c[0] for c in ENTRIES])
def test_huge_lengths_and_offsets_of_an_entry(files, empty_origin, record, file_inner, bytes_inner):
    data = patch_bytes([("w", record, b"")])
    path = files("p.tpatch", data)
    blob = ("bytes_of", path)
    calls = [
        ("read_patch", [path, "w"]),
        ("read_all_patches", [path]),
        ("apply_patch_from_files", [empty_origin, path]),
        ("read_all_patches_bytes", [blob]),
        ("apply_patch_from_bytes", [empty_origin, blob]),
        ("inspect_patch_file", [path]),
        ("inspect_patch_bytes", [blob]),
    ]

    def expect(inner):
        if inner is None:
            return [("ok", ("U8", [0], b"", True)), ("ok", [("w", "U8", [0], b"", True)]),
                    ("ok", [("w", "U8", [0], b"")])]
        return [("OSError", "read patch error: " + inner), ("OSError", "read_all_patches error: " + inner),
                ("RuntimeError", "apply patch error: " + inner)]

    got = run_limited(calls)
    assert got[:3] == expect(file_inner)
    assert got[3:5] == expect(bytes_inner)[1:]
    # Opening never looks at entry ranges.
    assert [sorted_result(g)[1][4] for g in got[5:]] == [["w"], ["w"]]


# ---- tensor files -------------------------------------------------------------

def one_tensor(dtype, shape, offsets, data=b""):
    return raw_safetensors({"t": {"dtype": dtype, "shape": shape, "data_offsets": offsets}}, data)


# (label, tensor file, reader outcome: an error name, or None when it parses)
TENSOR_FILES = [
    ("shape product beyond 2^64", one_tensor("U8", [2**32, 2**32], [0, 0]), "ValidationOverflow"),
    ("shape product beyond 2^64 before a zero", one_tensor("U8", [2**32, 2**32, 0], [0, 0]), "ValidationOverflow"),
    ("shape product zero before it could overflow", one_tensor("U8", [0, 2**32, 2**32], [0, 0]), None),
    ("shape of 2^63 by 2", one_tensor("U8", [2**63, 2], [0, 0]), "ValidationOverflow"),
    ("byte size beyond 2^64", one_tensor("F64", [2**61], [0, 0]), "ValidationOverflow"),
    ("byte size of I32 2^62", one_tensor("I32", [2**62], [0, 0]), "ValidationOverflow"),
    ("byte size 2^64-1 without the bytes", one_tensor("U8", [2**64 - 1], [0, 2**64 - 1]),
     "MetadataIncompleteBuffer"),
    ("data_offsets at 2^64-2", one_tensor("U8", [1], [2**64 - 2, 2**64 - 1]), 'InvalidOffset("t")'),
    ("data_offsets of 2^64", one_tensor("U8", [1], [0, 2**64]), "InvalidHeaderDeserialization"),
    ("data_offsets ending before they begin", one_tensor("U8", [1], [2**64 - 1, 0]), 'InvalidOffset("t")'),
    ("running end at 2^64-1 then a range wrapping to 0",
     raw_safetensors({"a": {"dtype": "U8", "shape": [2**64 - 1], "data_offsets": [0, 2**64 - 1]},
                      "b": {"dtype": "U8", "shape": [1], "data_offsets": [2**64 - 1, 0]}}),
     'InvalidOffset("b")'),
    ("header length 2^64-1", (2**64 - 1).to_bytes(8, "little") + b"{}", "HeaderTooLarge"),
    ("header length 2^63", (2**63).to_bytes(8, "little") + b"{}", "HeaderTooLarge"),
    ("header length at the limit without the bytes", (100_000_000).to_bytes(8, "little") + b"{}",
     "InvalidHeaderLength"),
]


@pytest.mark.parametrize("content,error", [c[1:] for c in TENSOR_FILES], ids=[c[0] for c in TENSOR_FILES])
def test_tensor_headers_with_huge_sizes(files, content, error, tmp_path, monkeypatch):
    use_temp_dir(monkeypatch, tmp_path)
    bad = files("bad.safetensors", content)
    good = files("good.safetensors", raw_safetensors({}))
    out = str(tmp_path / "out.tpatch")
    patch = ("bytes_of", files("empty.tpatch", patch_bytes()))
    calls = [
        ("resolve_diff", [bad, good]),
        ("resolve_diff", [good, bad]),
        ("resolve_diff_and_write_patch", [bad, good, out]),
        ("resolve_diff_and_write_patch", [good, bad, out]),
        ("create_patch", [good, bad]),
        ("apply_patch_from_bytes", [bad, patch]),
    ]
    got = run_limited(calls)
    if error is None:
        assert [kind for kind, _ in got] == ["ok"] * len(calls)
        # The tensor is new in a destination, so it is a change there.
        assert got[:2] == [("ok", ("TensorDiff", [])), ("ok", ("TensorDiff", ["t"]))]
        assert got[4] == ("ok", ("Patch", ["t"]))
        assert got[5][1] == [("t", "U8", json.loads(content[8:])["t"]["shape"], b"")]
        return
    assert got == [
        ("RuntimeError", "origin deserialize: " + error),
        ("RuntimeError", "dest deserialize: " + error),
        ("RuntimeError", "origin deserialize: " + error),
        ("RuntimeError", "dest deserialize: " + error),
        ("RuntimeError", "resolve/write failed: RuntimeError: dest deserialize: " + error),
        ("RuntimeError", "origin deserialize: " + error),
    ]
    assert not os.path.exists(out)
    assert sorted(os.listdir(tmp_path)) == ["bad.safetensors", "empty.tpatch", "good.safetensors"]


# ---- endless and sparse files -----------------------------------------------

@pytest.fixture
def sparse(tmp_path):
    """sparse(name, head, size) -> path of a file of `size` bytes that starts
    with `head` and is a hole after it."""

    def make(name, head, size):
        path = str(tmp_path / name)
        with open(path, "wb") as f:
            f.write(head)
            try:
                f.truncate(size)
            except OSError:
                pytest.skip("the file system has no room for sparse files this large")
        return path

    return make


@needs_memory_limit
def test_sparse_files_of_a_terabyte_fail_for_lack_of_memory(sparse, empty_origin):
    tib = 1 << 40
    head = raw_safetensors({"t": {"dtype": "U8", "shape": [tib], "data_offsets": [0, tib]}})
    origin = sparse("origin.safetensors", head, len(head) + tib)
    head = patch_bytes([("w", {"data_offset": 0, "data_len": tib}, b"")])
    patch = sparse("p.tpatch", head, len(head) + tib)
    calls = [
        ("resolve_diff", [origin, empty_origin]),
        ("resolve_diff", [empty_origin, origin]),
        ("apply_patch_from_files", [origin, patch]),
        ("read_patch", [patch, "w"]),
        ("read_all_patches", [patch]),
        ("apply_patch_from_files", [empty_origin, patch]),
        ("inspect_patch_file", [patch]),
    ]
    got = run_limited(calls)
    assert got[:6] == [
        ("OSError", "read file error: out of memory"),
        ("OSError", "read file error: out of memory"),
        ("OSError", "read origin error: out of memory"),
        ("OSError", "read patch error: out of memory"),
        ("OSError", "read_all_patches error: out of memory"),
        ("RuntimeError", "apply patch error: out of memory"),
    ]
    assert got[6][0] == "ok" and got[6][1][4] == ["w"]


SHAPE_CHILD = textwrap.dedent("""
    import json, os, resource, struct, sys, tempfile
    import quorvane

    folder = tempfile.mkdtemp()

    def tensor_file(name, value):
        head = json.dumps({"w": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}}).encode()
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(head)) + head + struct.pack("<f", value))
        return path

    delta = quorvane.resolve_diff(tensor_file("o", 1.0), tensor_file("d", 2.0)).changes["w"]
    shape = list(range(1000, 1000 + (8 << 20)))
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    # Room for the interpreter to go on, not for the 64 MiB of the shape.
    resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.RLIM_INFINITY))
    try:
        delta.shape = shape
        print("ok")
    except BaseException as e:
        print(type(e).__name__)
    print(delta.shape)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux") or UNDER_ASAN,
                    reason="needs /proc/self/statm and an address-space limit the allocator obeys")
def test_a_shape_too_large_for_memory_raises_memory_error():
    res = subprocess.run([sys.executable, "-c", SHAPE_CHILD], capture_output=True, timeout=120)
    assert res.returncode == 0, res.stderr.decode(errors="replace")
    assert res.stdout.decode().split("\n")[:2] == ["MemoryError", "[1]"]


# Under wine "/dev/zero" may reach the host's device through drive Z:.
needs_dev_zero = pytest.mark.skipif(WINDOWS or not os.path.exists("/dev/zero"), reason="needs POSIX /dev/zero")


@needs_dev_zero
@needs_memory_limit
def test_a_tensor_file_without_end_fails_for_lack_of_memory(empty_origin, tmp_path, monkeypatch):
    use_temp_dir(monkeypatch, tmp_path)
    out = str(tmp_path / "out.tpatch")
    calls = [
        ("resolve_diff", ["/dev/zero", empty_origin]),
        ("resolve_diff_and_write_patch", [empty_origin, "/dev/zero", out]),
        ("create_patch", ["/dev/zero", empty_origin]),
        ("apply_patch_from_files", ["/dev/zero", "/dev/zero"]),
        ("apply_patch_from_bytes", ["/dev/zero", b"TPAT"]),
    ]
    assert run_limited(calls, limit=1 << 28) == [
        ("OSError", "read file error: out of memory"),
        ("OSError", "read dest error: out of memory"),
        ("RuntimeError", "resolve/write failed: OSError: read origin error: out of memory"),
        ("OSError", "read origin error: out of memory"),
        ("OSError", "read origin error: out of memory"),
    ]
    assert os.listdir(tmp_path) == ["empty.safetensors"]


@needs_dev_zero
def test_a_patch_source_without_end_is_read_by_exact_reads(empty_origin):
    # The magic is an exact read of four bytes, here four zeros: no magic.
    calls = [("read_patch", ["/dev/zero", "w"]), ("available_patches", ["/dev/zero"]),
             ("inspect_patch_file", ["/dev/zero"]), ("read_all_patches", ["/dev/zero"]),
             ("apply_patch_from_files", [empty_origin, "/dev/zero"])]
    assert run_limited(calls, limit=1 << 28) == [("OSError", "open patch file error: Invalid patch file format")] * 5


# ---- deep nesting ---------------------------------------------------------------
# The texts are built when a case runs: tens of megabytes each.

def arrays():
    return b"[" * DEEP + b"]" * DEEP


def objects():
    return b'{"":' * DEEP + b"1" + b"}" * DEEP


HEADER_FIELDS = HEADER_TEXT[:-1]
RECORD = b'{"dtype":"U8","shape":[0],"data_offset":0,"data_len":0,"is_delta":true,"compression":null'


def with_index(index_text):
    """A patch whose index text, right after the header, is index_text."""
    def header(offset):
        return json.dumps({"version": 1, "compression": None, "origin_hash": "o", "dest_hash": "d",
                           "metadata_len": len(index_text), "data_offset": offset}, separators=(",", ":")).encode()
    offset = 12 + len(header(0))
    while 12 + len(header(offset)) != offset:
        offset = 12 + len(header(offset))
    return header_only(header(offset)) + index_text


def unclosed():
    return HEADER_FIELDS + b',"x":' + b"[" * DEEP


UNCLOSED_LEN = len(HEADER_FIELDS) + 5 + DEEP

# (label, builder of the patch bytes, outcome: the inspection tuple, the
# names alone, or the inner text of the refusal)
DEEP_PATCHES = [
    ("arrays in an ignored header key", lambda: header_only(HEADER_FIELDS + b',"x":' + arrays() + b"}"),
     ("o", "d", 0, 0, [])),
    ("objects in an ignored header key before the fields",
     lambda: header_only(b'{"x":' + objects() + b"," + HEADER_TEXT[1:]), ("o", "d", 0, 0, [])),
    ("arrays in an ignored key of an index record",
     lambda: with_index(b'{"w":' + RECORD + b',"x":' + arrays() + b"}}"), ["w"]),
    ("arrays in an ignored key that never close", lambda: header_only(unclosed()),
     f"EOF while parsing a list at line 1 column {UNCLOSED_LEN}"),
    ("arrays in an ignored key closed by a brace", lambda: header_only(unclosed() + b"}"),
     f"expected value at line 1 column {UNCLOSED_LEN + 1}"),
    ("arrays as origin_hash",
     lambda: header_only(b'{"version":1,"compression":null,"origin_hash":' + arrays() + b"}"),
     "invalid type: sequence, expected a string at line 1 column 46"),
    ("objects as version", lambda: header_only(b'{"version":' + objects() + b"}"),
     "invalid type: map, expected u8 at line 1 column 11"),
    ("arrays as the whole header", lambda: header_only(arrays()),
     "invalid type: sequence, expected u8 at line 1 column 1"),
    ("arrays as the whole index", lambda: with_index(arrays()),
     "invalid type: sequence, expected a map at line 1 column 0"),
    ("arrays as an index record", lambda: with_index(b'{"w":' + arrays() + b"}"),
     "expected value at line 1 column 7"),
    ("arrays as a shape", lambda: with_index(b'{"w":{"dtype":"U8","shape":' + arrays() + b"}}"),
     "invalid type: sequence, expected usize at line 1 column 28"),
    ("arrays inside a dtype object", lambda: with_index(b'{"w":{"dtype":{"U8":' + arrays() + b"}}}"),
     "invalid type: sequence, expected unit at line 1 column 20"),
    ("objects as is_delta", lambda: with_index(b'{"w":{"is_delta":' + objects() + b"}}"),
     "invalid type: map, expected a boolean at line 1 column 17"),
]


@pytest.mark.parametrize("build,outcome", [c[1:] for c in DEEP_PATCHES], ids=[c[0] for c in DEEP_PATCHES])
def test_patch_text_nested_ten_million_levels(files, build, outcome):
    path = files("deep.tpatch", build())
    got = run_limited([("inspect_patch_file", [path]), ("inspect_patch_bytes", [("bytes_of", path)]),
                       ("available_patches", [path])])
    if isinstance(outcome, str):
        assert got == [("OSError", "open patch file error: " + outcome),
                       ("OSError", "open patch bytes error: " + outcome),
                       ("OSError", "open patch file error: " + outcome)]
    elif isinstance(outcome, list):
        assert [g[0] for g in got] == ["ok"] * 3
        assert [got[0][1][4], got[1][1][4], got[2][1]] == [outcome] * 3
    else:
        assert got == [("ok", outcome), ("ok", outcome), ("ok", [])]


TENSOR = b'"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]'

# (label, builder of the header text, data area, reader outcome: error name
# or None when the file parses)
DEEP_TENSOR_FILES = [
    ("a few levels in an ignored key of a tensor", lambda: b"{" + TENSOR + b',"x":[[[[{"a":[]}]]]]}}', b"\x05",
     None),
    ("arrays in an ignored key of a tensor", lambda: b"{" + TENSOR + b',"x":' + arrays() + b"}}", b"\x05",
     "InvalidHeaderDeserialization"),
    ("objects in an ignored key of a tensor", lambda: b"{" + TENSOR + b',"x":' + objects() + b"}}", b"\x05",
     "InvalidHeaderDeserialization"),
    ("arrays as a tensor", lambda: b'{"t":' + arrays() + b"}", b"", "InvalidHeaderDeserialization"),
    ("arrays as a shape", lambda: b'{"t":{"dtype":"U8","shape":' + arrays() + b"}}", b"",
     "InvalidHeaderDeserialization"),
    ("arrays as the metadata", lambda: b'{"__metadata__":' + arrays() + b"}", b"", "InvalidHeaderDeserialization"),
    ("arrays as a metadata value", lambda: b'{"__metadata__":{"k":' + arrays() + b"}}", b"",
     "InvalidHeaderDeserialization"),
    ("arrays that never close", lambda: b'{"t":' + b"[" * DEEP, b"", "InvalidHeaderDeserialization"),
]


@pytest.mark.parametrize("build,data,error", [c[1:] for c in DEEP_TENSOR_FILES],
                         ids=[c[0] for c in DEEP_TENSOR_FILES])
def test_tensor_headers_nested_ten_million_levels(files, build, data, error):
    deep = files("deep.safetensors", raw_safetensors(build(), data))
    good = files("good.safetensors", raw_safetensors({}))
    patch = ("bytes_of", files("empty.tpatch", patch_bytes()))
    got = run_limited([("resolve_diff", [deep, good]), ("resolve_diff", [good, deep]),
                       ("apply_patch_from_bytes", [deep, patch])])
    if error is None:
        assert [g[0] for g in got] == ["ok"] * 3 and got[2][1] == [("t", "U8", [1], b"\x05")]
    else:
        assert got == [("RuntimeError", "origin deserialize: " + error),
                       ("RuntimeError", "dest deserialize: " + error),
                       ("RuntimeError", "origin deserialize: " + error)]


# ---- NUL in paths -------------------------------------------------------------

@pytest.fixture
def real(write_checkpoint, tmp_path):
    """Real inputs: a path cut at its NUL would name one of these."""
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", 4)})
    b = write_checkpoint("b.safetensors", {"w": ones("F32", 4)})
    p = str(tmp_path / "p.tpatch")
    quorvane.resolve_diff_and_write_patch(a, b, p)
    with open(p, "rb") as f:
        data = f.read()
    return a, b, p, data, str(tmp_path / "out.tpatch")


def nul(path):
    return path + "\0.junk"


# (label, call on (origin, dest, patch, patch bytes, out), exception, message)
NUL_PATHS = [
    ("resolve_diff path_origin", lambda a, b, p, d, o: quorvane.resolve_diff(nul(a), b),
     OSError, "read file error: "),
    ("resolve_diff path_dest", lambda a, b, p, d, o: quorvane.resolve_diff(a, nul(b)),
     OSError, "read file error: "),
    ("resolve_diff_and_write_patch path_origin",
     lambda a, b, p, d, o: quorvane.resolve_diff_and_write_patch(nul(a), b, o), OSError, "read origin error: "),
    ("resolve_diff_and_write_patch path_dest",
     lambda a, b, p, d, o: quorvane.resolve_diff_and_write_patch(a, nul(b), o), OSError, "read dest error: "),
    ("resolve_diff_and_write_patch out_patch",
     lambda a, b, p, d, o: quorvane.resolve_diff_and_write_patch(a, b, nul(o)), RuntimeError,
     "resolve/write patch failed: OSError: failed to create patch file: "),
    ("resolve_diff_and_write_patch out_patch with nothing to write",
     lambda a, b, p, d, o: quorvane.resolve_diff_and_write_patch(a, a, nul(o)), RuntimeError,
     "resolve/write patch failed: OSError: failed to create patch file: "),
    ("create_patch path_origin", lambda a, b, p, d, o: quorvane.create_patch(nul(a), b), RuntimeError,
     "resolve/write failed: OSError: read origin error: "),
    ("create_patch path_dest", lambda a, b, p, d, o: quorvane.create_patch(a, nul(b)), RuntimeError,
     "resolve/write failed: OSError: read dest error: "),
    ("available_patches", lambda a, b, p, d, o: quorvane.available_patches(nul(p)), OSError, "open file error: "),
    ("inspect_patch_file", lambda a, b, p, d, o: quorvane.inspect_patch_file(nul(p)), OSError, "open file error: "),
    ("read_patch", lambda a, b, p, d, o: quorvane.read_patch(nul(p), "w"), OSError, "open file error: "),
    ("read_all_patches", lambda a, b, p, d, o: quorvane.read_all_patches(nul(p)), OSError, "open file error: "),
    ("apply_patch_from_files origin_path", lambda a, b, p, d, o: quorvane.apply_patch_from_files(nul(a), p),
     OSError, "read origin error: "),
    ("apply_patch_from_files patch_path", lambda a, b, p, d, o: quorvane.apply_patch_from_files(a, nul(p)),
     OSError, "open patch file error: "),
    ("apply_patch_from_bytes origin_path", lambda a, b, p, d, o: quorvane.apply_patch_from_bytes(nul(a), d),
     OSError, "read origin error: "),
]


@pytest.mark.parametrize("call,exc,prefix", [c[1:] for c in NUL_PATHS], ids=[c[0] for c in NUL_PATHS])
def test_nul_in_every_path_argument(real, tmp_path, monkeypatch, call, exc, prefix):
    use_temp_dir(monkeypatch, tmp_path)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(exc) as e:
        call(*real)
    assert type(e.value) is exc and str(e.value) == prefix + NUL_TEXT
    # Nothing was written, neither under the name before the NUL nor as a
    # temporary file.
    assert sorted(os.listdir(tmp_path)) == before


def test_nul_in_an_entry_name_is_only_a_name(files):
    data = patch_bytes([("a\0b", {}, b"xyz")])
    path = files("p.tpatch", data)
    assert quorvane.read_patch(path, "a\0b") == ("U8", [3], b"xyz", True)
    for name in ("a", "a\0", "a\0bc"):
        with pytest.raises(OSError) as e:
            quorvane.read_patch(path, name)
        assert str(e.value) == "read patch error: Patch not found"


# ---- outputs that refuse writes -------------------------------------------------

@pytest.mark.skipif(WINDOWS or not os.path.exists("/dev/full"), reason="needs POSIX /dev/full")
@pytest.mark.parametrize("same", [False, True], ids=["with entries", "without entries"])
def test_an_output_that_refuses_every_write(real, same):
    a, b, *_ = real
    with pytest.raises(RuntimeError) as e:
        quorvane.resolve_diff_and_write_patch(a, a if same else b, "/dev/full")
    assert str(e.value) == ("resolve/write patch failed: OSError: failed to create TensorPatchFile: "
                            "No space left on device (os error 28)")


def test_an_output_that_is_a_directory(real, tmp_path):
    a, b, *_ = real
    with pytest.raises(RuntimeError) as e:
        quorvane.resolve_diff_and_write_patch(a, b, str(tmp_path))
    # Windows refuses to open a directory for writing as access denied.
    assert str(e.value) == ("resolve/write patch failed: OSError: failed to create patch file: "
                            + os_error("Is a directory (os error 21)", 5))
