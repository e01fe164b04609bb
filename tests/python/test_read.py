"""Inspecting and reading patches from files and from bytes, with patches
written by the module and patches built byte by byte."""

import os

import pytest
import zstandard

import quorvane
from conftest import NOT_FOUND, arange, patch_bytes, random_tensor, scalar, zeros


@pytest.fixture
def real_patch(write_checkpoint, tmp_path, rng):
    x = random_tensor(rng, "F32", 4096)
    values = x.values()
    values[10] = 5.0
    y = x.with_values(values)
    origin = {"w": x, "keep": arange(5, "I64")}
    dest = {"w": y, "keep": origin["keep"], "new": zeros("F16", (2, 3)),
            "scalar": scalar("I32", 7), "zeros": zeros("U8", 1 << 16)}
    a = write_checkpoint("a.safetensors", origin)
    b = write_checkpoint("b.safetensors", dest)
    out = str(tmp_path / "p.tpatch")
    quorvane.resolve_diff_and_write_patch(a, b, out)
    return a, b, out, dest


def read_both(path):
    with open(path, "rb") as f:
        data = f.read()
    return quorvane.read_all_patches(path), quorvane.read_all_patches_bytes(data)


def test_inspection_from_file_and_bytes_agree(real_patch):
    a, b, out, dest = real_patch
    diff = quorvane.resolve_diff(a, b)
    from_file = quorvane.inspect_patch_file(out)
    with open(out, "rb") as f:
        data = f.read()
    from_bytes = quorvane.inspect_patch_bytes(data)
    assert from_file[:4] == from_bytes[:4]
    assert from_file[0] == diff.origin_hash and from_file[1] == diff.dest_hash
    assert sorted(from_file[4]) == sorted(from_bytes[4]) == sorted(quorvane.available_patches(out))
    assert sorted(from_file[4]) == ["new", "scalar", "w", "zeros"]


def test_entries_come_back_as_stored(real_patch):
    a, b, out, dest = real_patch
    from_file, from_bytes = read_both(out)
    assert sorted(from_file) == sorted(from_bytes)
    entries = {name: rest for name, *rest in from_file}
    assert entries["new"] == ["UNKNOWN", [2, 3], dest["new"].tobytes(), True]
    assert entries["scalar"] == ["I32", [], dest["scalar"].tobytes(), True]
    assert entries["zeros"] == ["U8", [65536], bytes(65536), True]  # raw_zstd comes back decoded
    dtype, shape, payload, is_delta = quorvane.read_patch(out, "w")
    assert (dtype, shape, is_delta) == ("F32", [4096], True)
    # A one-element edit is stored as a sparse payload, returned undecoded.
    assert payload[:5] == b"\x04\x01\x00\x00\x00" and len(payload) == 13


def test_patch_without_entries(write_checkpoint, tmp_path):
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", 2)})
    out = str(tmp_path / "p.tpatch")
    quorvane.resolve_diff_and_write_patch(a, a, out)
    h, d, mlen, off, names = quorvane.inspect_patch_file(out)
    assert (mlen, off, names) == (0, 0, [])
    assert quorvane.available_patches(out) == []
    assert quorvane.read_all_patches(out) == []
    with pytest.raises(OSError) as e:
        quorvane.read_patch(out, "w")
    assert str(e.value) == "read patch error: Patch not found"


@pytest.mark.parametrize("name", ["W", "w ", ""])
def test_names_match_exactly(real_patch, name):
    with pytest.raises(OSError) as e:
        quorvane.read_patch(real_patch[2], name)
    assert str(e.value) == "read patch error: Patch not found"


BAD_PATCHES = [
    (b"", "failed to fill whole buffer"),
    (b"TPA", "failed to fill whole buffer"),
    (b"ABCDEFGHIJKL", "Invalid patch file format"),
    (b"XY", "failed to fill whole buffer"),
    (b"TPATAB", "failed to fill whole buffer"),
    (b"TPAT" + (1 << 40).to_bytes(8, "little") + b"{}", "failed to fill whole buffer"),
    (b"TPAT" + (2**64 - 1).to_bytes(8, "little"), "failed to fill whole buffer"),
    (b"TPAT" + bytes(8), "EOF while parsing a value at line 1 column 0"),
    (b"TPAT" + (2).to_bytes(8, "little") + b"{}", "missing field `version` at line 1 column 2"),
    (patch_bytes(header={"metadata_len": 10, "data_offset": 10**6}), "failed to fill whole buffer"),
]


@pytest.mark.parametrize("data,inner", BAD_PATCHES)
def test_damaged_patches_from_file_and_bytes(write_bytes, data, inner):
    path = write_bytes("bad.tpatch", data)
    for call in (quorvane.available_patches, quorvane.inspect_patch_file, quorvane.read_all_patches,
                 lambda p: quorvane.read_patch(p, "w")):
        with pytest.raises(OSError) as e:
            call(path)
        assert type(e.value) is OSError and str(e.value) == "open patch file error: " + inner
    for call in (quorvane.inspect_patch_bytes, quorvane.read_all_patches_bytes):
        with pytest.raises(OSError) as e:
            call(data)
        assert str(e.value) == "open patch bytes error: " + inner
    with pytest.raises(OSError) as e:
        quorvane.Patch(data).inspect()
    assert str(e.value) == "open patch bytes error: " + inner


HEADER = (b'{"version":1,"compression":null,"origin_hash":"o","dest_hash":"d",'
          b'"metadata_len":0,"data_offset":0}')


@pytest.mark.parametrize("tail,inner", [(b" \t\r\n", None), (b"\n x", "trailing characters at line 2 column 2")])
def test_header_may_end_in_whitespace_only(tail, inner):
    text = HEADER + tail
    data = b"TPAT" + len(text).to_bytes(8, "little") + text
    if inner is None:
        assert quorvane.inspect_patch_bytes(data) == ("o", "d", 0, 0, [])
    else:
        with pytest.raises(OSError) as e:
            quorvane.inspect_patch_bytes(data)
        assert str(e.value) == "open patch bytes error: " + inner


def test_missing_and_nul_paths(tmp_path):
    missing = str(tmp_path / "missing.tpatch")
    for call in (quorvane.available_patches, quorvane.inspect_patch_file, quorvane.read_all_patches,
                 lambda p: quorvane.read_patch(p, "w")):
        with pytest.raises(OSError) as e:
            call(missing)
        assert str(e.value) == "open file error: " + NOT_FOUND
        with pytest.raises(OSError) as e:
            call(missing + "\0x")
        assert str(e.value) == "open file error: strings passed to WinAPI cannot contain NULs"


def test_unread_index_and_damaged_payloads_still_inspect(real_patch, write_bytes):
    data = patch_bytes(header={"metadata_len": 0, "data_offset": 2**64 - 1})
    assert quorvane.inspect_patch_bytes(data)[2:] == (0, 2**64 - 1, [])
    _, _, out, _ = real_patch
    with open(out, "rb") as f:
        raw = bytearray(f.read())
    h = int.from_bytes(raw[4:12], "little")
    _, _, _, index_at, names = quorvane.inspect_patch_file(out)
    raw[12 + h:index_at] = bytes(index_at - 12 - h)
    zeroed = write_bytes("zeroed.tpatch", bytes(raw))
    assert sorted(quorvane.inspect_patch_file(zeroed)[4]) == sorted(names)


def test_zstd_read_back_is_bounded():
    bomb = zstandard.ZstdCompressor(level=19).compress(bytes(1 << 20))
    assert len(bomb) < 256
    data = patch_bytes([("bomb", {"compression": "raw_zstd"}, bomb)])
    with pytest.raises(OSError) as e:
        quorvane.read_all_patches_bytes(data)
    assert str(e.value) == "read_all_patches error: failed to decompress zstd payload for method raw_zstd"
    # The read-back limit for a small frame is 128 x 1024 bytes: exactly that fits.
    for size, ok in ((131072, True), (131073, False)):
        frame = zstandard.ZstdCompressor().compress(bytes(size))
        data = patch_bytes([("x", {"compression": "raw_zstd"}, frame)])
        if ok:
            assert quorvane.read_all_patches_bytes(data)[0][3] == bytes(size)
        else:
            with pytest.raises(OSError):
                quorvane.read_all_patches_bytes(data)


def test_zstd_frames_with_windows_past_128_mib_are_read(write_bytes):
    # A streaming compressor asked for a 256 MiB window keeps it and declares
    # no size; one-shot decompression reads the frame into 500 bytes.
    params = zstandard.ZstdCompressionParameters.from_level(1, window_log=28)
    stream = zstandard.ZstdCompressor(compression_params=params).compressobj()
    frame = stream.compress(b"q" * 500) + stream.flush()
    assert zstandard.get_frame_parameters(frame).window_size == 1 << 28
    data = patch_bytes([("x", {"compression": "raw_zstd"}, frame)])
    assert quorvane.read_all_patches_bytes(data) == [("x", "U8", [len(frame)], b"q" * 500, True)]
    assert quorvane.read_patch(write_bytes("p.tpatch", data), "x")[2] == b"q" * 500


def test_first_failing_entry_by_bytewise_name_wins():
    broken = b"\x28\xb5\x2f\xfd garbage"
    data = patch_bytes([("b", {"compression": "b_zstd"}, broken), ("B", {"compression": "B_zstd"}, broken),
                        ("a", {}, b"ok")])
    with pytest.raises(OSError) as e:
        quorvane.read_all_patches_bytes(data)
    assert str(e.value) == "read_all_patches error: failed to decompress zstd payload for method B_zstd"


def test_methods_are_case_sensitive_and_matched_anywhere():
    frame = zstandard.ZstdCompressor().compress(b"hello")
    data = patch_bytes([("upper", {"compression": "raw_ZSTD"}, frame),
                        ("inner", {"compression": "myzstdthing"}, frame),
                        ("past_end", {"data_offset": 10**9, "data_len": 0}, b"")])
    got = {name: payload for name, _, _, payload, _ in quorvane.read_all_patches_bytes(data)}
    assert got == {"upper": frame, "inner": b"hello", "past_end": b""}


def test_argument_errors_come_before_any_file(tmp_path):
    with pytest.raises(TypeError) as e:
        quorvane.read_patch(str(tmp_path / "missing"), 3)
    assert str(e.value).startswith("argument 'name': ")
    with pytest.raises(TypeError):
        quorvane.read_all_patches_bytes("TPAT")
    assert quorvane.read_all_patches_bytes(list(patch_bytes())) == []
    assert quorvane.read_all_patches_bytes(bytearray(patch_bytes())) == []
    assert not os.listdir(tmp_path)
