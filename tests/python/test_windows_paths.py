"""The module on Windows itself: the system's error texts, a file another
handle holds without sharing, the spellings a Windows path can take (forward
slashes, other letter case, the \\\\?\\ prefix, relative and non-BMP names,
8.3 names), the refusal to write a patch over an input through any of them,
the temporary file of create_patch in %TEMP%, and offsets past 4 GiB.

Standard library only, so it runs under wine with the Windows interpreter.
"""

import array
import ctypes
import json
import os
import struct
import sys

import pytest

import quorvane

pytestmark = pytest.mark.skipif(sys.platform != "win32",
                                reason="Windows paths, error texts and file sharing")


# ---- fixtures --------------------------------------------------------------

def safetensors_bytes(tensors):
    """A tensor file: tensors maps name to (dtype, shape, data bytes)."""
    header, data = {}, b""
    for name, (dtype, shape, blob) in tensors.items():
        header[name] = {"dtype": dtype, "shape": list(shape),
                        "data_offsets": [len(data), len(data) + len(blob)]}
        data += blob
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + data


def f32(*values):
    return array.array("f", values).tobytes()


ORIGIN = {"w": ("F32", [4], f32(1.0, 2.0, 3.0, 4.0)),
          "b": ("U8", [3], b"\x01\x02\x03")}
DEST = {"w": ("F32", [4], f32(1.0, 2.5, 3.0, 4.0)),
        "b": ("U8", [3], b"\x01\x02\x03"),
        "new": ("I32", [2], struct.pack("<2i", -7, 9))}


def expected_result():
    return sorted((name, dtype, shape, blob) for name, (dtype, shape, blob) in DEST.items())


@pytest.fixture
def pair(tmp_path):
    """(origin, dest) checkpoints in tmp_path, as str paths."""
    origin, dest = tmp_path / "origin.safetensors", tmp_path / "dest.safetensors"
    origin.write_bytes(safetensors_bytes(ORIGIN))
    dest.write_bytes(safetensors_bytes(DEST))
    return str(origin), str(dest)


def kernel32():
    k = ctypes.WinDLL("kernel32", use_last_error=True)
    k.CreateFileW.argtypes = [ctypes.c_wchar_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p,
                              ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p]
    k.CreateFileW.restype = ctypes.c_void_p
    k.CloseHandle.argtypes = [ctypes.c_void_p]
    k.GetShortPathNameW.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p, ctypes.c_uint32]
    k.GetShortPathNameW.restype = ctypes.c_uint32
    return k


class held_without_sharing:
    """Opens path for reading and writing with share mode 0, as another
    program that locks a file does, until the block ends."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        k = kernel32()
        generic_read_write, open_existing = 0x80000000 | 0x40000000, 3
        handle = k.CreateFileW(self.path, generic_read_write, 0, None, open_existing, 0, None)
        if handle in (None, ctypes.c_void_p(-1).value):
            raise ctypes.WinError(ctypes.get_last_error())
        self.handle = handle
        return self

    def __exit__(self, *exc):
        kernel32().CloseHandle(self.handle)


def under_wine():
    return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")


# The system's English text of each error the tests provoke, and wine's,
# whose message table words them differently.
SYSTEM_TEXT = {
    2: ("The system cannot find the file specified.", "File not found."),
    3: ("The system cannot find the path specified.", "Path not found."),
    5: ("Access is denied.", "Access denied."),
    32: ("The process cannot access the file because it is being used by another process.",
         "Sharing violation."),
}


def os_text(code):
    windows, wine = SYSTEM_TEXT[code]
    return f"{wine if under_wine() else windows} (os error {code})"


# ---- the system ------------------------------------------------------------

def test_the_system_reports_windows_10_or_later():
    # GetTempPath2W and other newer paths of the system are taken only there.
    assert sys.getwindowsversion().major >= 10


def test_the_module_is_the_one_its_wheel_installed():
    # What is tested is what ships: the module file is the one the installed
    # distribution lists, of the version the project declares.
    from importlib import metadata
    import pathlib
    import tomllib
    dist = metadata.distribution("quorvane")
    module = pathlib.Path(quorvane.__file__).resolve()
    assert module in {pathlib.Path(dist.locate_file(f)).resolve() for f in dist.files}
    assert module.name == "quorvane.cp313-win_amd64.pyd"
    project = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    assert dist.version == tomllib.loads(project.read_text())["project"]["version"]


# ---- operating-system errors in the system's words -------------------------

# (id, the bad path in tmp_path, the system's error code)
BAD_PATHS = [
    ("missing file", lambda tmp: tmp / "missing.safetensors", 2),
    ("missing directory", lambda tmp: tmp / "no-such-dir" / "x.safetensors", 3),
    ("directory as a file", lambda tmp: tmp, 5),
]


@pytest.mark.parametrize("make_path, code", [c[1:] for c in BAD_PATHS], ids=[c[0] for c in BAD_PATHS])
def test_reading_a_bad_path_gives_the_systems_text(tmp_path, pair, make_path, code):
    bad = str(make_path(tmp_path))
    calls = [
        (lambda: quorvane.resolve_diff(bad, pair[1]), "read file error: "),
        (lambda: quorvane.resolve_diff(pair[0], bad), "read file error: "),
        (lambda: quorvane.resolve_diff_and_write_patch(bad, pair[1], str(tmp_path / "o.tpatch")),
         "read origin error: "),
        (lambda: quorvane.available_patches(bad), "open file error: "),
        (lambda: quorvane.apply_patch_from_files(bad, pair[1]), "read origin error: "),
    ]
    for call, prefix in calls:
        with pytest.raises(OSError) as info:
            call()
        assert str(info.value) == prefix + os_text(code)


def test_writing_a_patch_into_a_missing_directory_gives_the_systems_text(tmp_path, pair):
    out = str(tmp_path / "no-such-dir" / "out.tpatch")
    with pytest.raises(RuntimeError) as info:
        quorvane.resolve_diff_and_write_patch(pair[0], pair[1], out)
    assert str(info.value) == ("resolve/write patch failed: OSError: failed to create patch file: "
                               + os_text(3))


def test_a_file_held_without_sharing_is_a_sharing_violation(tmp_path, pair):
    origin, dest = pair
    quorvane.resolve_diff_and_write_patch(origin, dest, str(tmp_path / "p.tpatch"))
    patch = str(tmp_path / "p.tpatch")
    violation = os_text(32)
    with held_without_sharing(origin):
        with pytest.raises(OSError) as info:
            quorvane.resolve_diff(origin, dest)
        assert str(info.value) == "read file error: " + violation
        with pytest.raises(OSError) as info:
            quorvane.apply_patch_from_files(origin, patch)
        assert str(info.value) == "read origin error: " + violation
    with held_without_sharing(patch):
        with pytest.raises(OSError) as info:
            quorvane.inspect_patch_file(patch)
        assert str(info.value) == "open file error: " + violation
        # Writing a patch is held exclusively; a file already held is
        # taken for another writer's.
        with pytest.raises(RuntimeError) as info:
            quorvane.resolve_diff_and_write_patch(origin, dest, patch)
        assert str(info.value) == ("resolve/write patch failed: OSError: failed to create patch file: "
                                   "output file is locked by another writer")
    # Released, the patch was left as it was and reads again.
    assert sorted(quorvane.available_patches(patch)) == ["new", "w"]


def test_a_nul_in_any_path_is_refused_before_the_system_sees_it(tmp_path, pair):
    origin, dest = pair
    nul = str(tmp_path / "a\0b.safetensors")
    text = "strings passed to WinAPI cannot contain NULs"
    calls = [
        (lambda: quorvane.resolve_diff(nul, dest), OSError, "read file error: " + text),
        (lambda: quorvane.create_patch(origin, nul), RuntimeError,
         "resolve/write failed: OSError: read dest error: " + text),
        (lambda: quorvane.resolve_diff_and_write_patch(origin, dest, nul), RuntimeError,
         "resolve/write patch failed: OSError: failed to create patch file: " + text),
        (lambda: quorvane.inspect_patch_file(nul), OSError, "open file error: " + text),
        (lambda: quorvane.read_patch(nul, "w"), OSError, "open file error: " + text),
        (lambda: quorvane.apply_patch_from_files(nul, dest), OSError, "read origin error: " + text),
    ]
    for call, cls, message in calls:
        with pytest.raises(cls) as info:
            call()
        assert type(info.value) is cls
        assert str(info.value) == message


# ---- spellings of one path -------------------------------------------------

def short_name(path):
    """The 8.3 name of path, or None where the volume keeps none."""
    k = kernel32()
    buf = ctypes.create_unicode_buffer(1024)
    n = k.GetShortPathNameW(path, buf, len(buf))
    if n == 0 or n >= len(buf) or buf.value.lower() == path.lower():
        return None
    return buf.value


def spellings(path):
    """Other names of the same file: id -> spelling."""
    absolute = os.path.abspath(path)
    drive, rest = os.path.splitdrive(absolute)
    names = {
        "forward slashes": absolute.replace("\\", "/"),
        "upper case": absolute.upper(),
        "lower case": drive + rest.lower(),
        "extended-length prefix": "\\\\?\\" + absolute,
        "dot segments": os.path.join(os.path.dirname(absolute), ".", "..",
                                     os.path.basename(os.path.dirname(absolute)),
                                     os.path.basename(absolute)),
        "relative": os.path.relpath(absolute),
    }
    short = short_name(absolute)
    if short is not None:
        names["8.3 name"] = short
    return names


SPELLINGS = ["forward slashes", "upper case", "lower case", "extended-length prefix",
             "dot segments", "relative", "8.3 name"]


@pytest.fixture
def long_named_pair(tmp_path, monkeypatch):
    """A pair whose names are long enough for 8.3 aliases, with the working
    directory at tmp_path so relative names stay short."""
    origin = tmp_path / "Origin Checkpoint Long Name.safetensors"
    dest = tmp_path / "Destination Checkpoint Long Name.safetensors"
    origin.write_bytes(safetensors_bytes(ORIGIN))
    dest.write_bytes(safetensors_bytes(DEST))
    monkeypatch.chdir(tmp_path)
    return str(origin), str(dest)


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_every_spelling_of_a_path_reads_and_writes(tmp_path, long_named_pair, spelling):
    origin, dest = long_named_pair
    names_o, names_d = spellings(origin), spellings(dest)
    if spelling not in names_o:
        pytest.skip("this volume keeps no 8.3 names")
    o, d = names_o[spelling], names_d[spelling]
    reference = quorvane.resolve_diff(origin, dest)
    diff = quorvane.resolve_diff(o, d)
    assert (diff.origin_hash, diff.dest_hash) == (reference.origin_hash, reference.dest_hash)
    assert sorted(diff.changes) == ["new", "w"]

    out = tmp_path / "Patch Output Long Name.tpatch"
    out.write_bytes(b"")
    out_spelling = spellings(str(out)).get(spelling)
    if out_spelling is None:
        pytest.skip("this volume keeps no 8.3 names")
    quorvane.resolve_diff_and_write_patch(o, d, out_spelling, False)
    assert sorted(quorvane.available_patches(out_spelling)) == ["new", "w"]
    assert quorvane.inspect_patch_file(out_spelling)[:2] == (reference.origin_hash, reference.dest_hash)
    assert sorted(quorvane.apply_patch_from_files(o, out_spelling)) == expected_result()
    patch = quorvane.create_patch(o, d)
    assert sorted(quorvane.apply_patch_from_bytes(o, patch.to_bytes())) == expected_result()


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_a_patch_over_an_input_is_refused_under_every_spelling(long_named_pair, spelling):
    origin, dest = long_named_pair
    for victim in (origin, dest):
        name = spellings(victim).get(spelling)
        if name is None:
            pytest.skip("this volume keeps no 8.3 names")
        before = open(victim, "rb").read()
        with pytest.raises(RuntimeError) as info:
            quorvane.resolve_diff_and_write_patch(origin, dest, name)
        assert str(info.value) == ("resolve/write patch failed: OSError: failed to create patch file: "
                                   "output file is one of the input files")
        assert open(victim, "rb").read() == before


NAMES = {
    "non-BMP": "\U0001F600 tensors \U00010348.safetensors",
    "accents and CJK": "Poids-\u00e9t\u00e9 \u6a21\u578b.safetensors",
}


@pytest.mark.parametrize("name", list(NAMES.values()), ids=list(NAMES))
def test_names_beyond_ascii_reach_the_file(tmp_path, name):
    origin = tmp_path / ("o " + name)
    dest = tmp_path / name
    origin.write_bytes(safetensors_bytes(ORIGIN))
    dest.write_bytes(safetensors_bytes(DEST))
    out = tmp_path / (name + ".tpatch")
    quorvane.resolve_diff_and_write_patch(str(origin), str(dest), str(out), True)
    assert out.exists()
    assert sorted(quorvane.apply_patch_from_files(str(origin), str(out))) == expected_result()
    with pytest.raises(OSError) as info:
        quorvane.available_patches(str(tmp_path / ("gone " + name)))
    assert str(info.value) == "open file error: " + os_text(2)


# ---- create_patch's temporary file -------------------------------------------

@pytest.fixture
def temp_dir(tmp_path, monkeypatch):
    """A temporary directory of its own, as GetTempPath reads it (TMP first)."""
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setenv("TMP", str(temp))
    monkeypatch.setenv("TEMP", str(temp))
    return temp


def test_create_patch_uses_the_temp_directory_and_leaves_nothing(pair, temp_dir):
    origin, dest = pair
    patch = quorvane.create_patch(origin, dest)
    assert sorted(quorvane.apply_patch_from_bytes(origin, patch.to_bytes())) == expected_result()
    assert list(temp_dir.iterdir()) == []
    with pytest.raises(RuntimeError):
        quorvane.create_patch(origin, str(temp_dir / "missing.safetensors"))
    assert list(temp_dir.iterdir()) == []


def test_create_patch_fails_with_the_systems_text_when_the_temp_directory_is_gone(pair, temp_dir):
    temp_dir.rmdir()
    with pytest.raises(OSError) as info:
        quorvane.create_patch(*pair)
    # The name it tried is in the directory that TMP names (the path quoted
    # with its backslashes escaped).
    quoted = str(temp_dir).replace("\\", "\\\\")
    prefix = f'create temp file failed: {os_text(3)} at path "{quoted}\\\\.tmp'
    assert str(info.value).startswith(prefix)


# ---- offsets past 4 GiB ------------------------------------------------------

def test_a_patch_file_with_its_payload_and_index_past_4_gib(tmp_path):
    # Sparse: the payload lies after a hole of 4 GiB, so the file costs no
    # disk, while every seek and read past 32 bits is exercised.
    payload = b"\x05\x06\x07"
    at = (1 << 32) + 4096
    index = json.dumps({"t": {"dtype": "U8", "shape": [3], "data_offset": at, "data_len": 3,
                              "is_delta": False, "compression": None}}, separators=(",", ":")).encode()
    header = json.dumps({"version": 1, "compression": None, "origin_hash": "o" * 64,
                         "dest_hash": "d" * 64, "metadata_len": len(index),
                         "data_offset": at + len(payload)}, separators=(",", ":")).encode()
    path = tmp_path / "big.tpatch"
    with open(path, "wb") as f:
        f.write(b"TPAT" + struct.pack("<Q", len(header)) + header)
        f.seek(at)
        f.write(payload + index)
    try:
        info = quorvane.inspect_patch_file(str(path))
        assert info == ("o" * 64, "d" * 64, len(index), at + len(payload), ["t"])
        assert quorvane.read_patch(str(path), "t") == ("U8", [3], payload, False)
        assert quorvane.read_all_patches(str(path)) == [("t", "U8", [3], payload, False)]
    finally:
        path.unlink()


def free_memory():
    class MemoryStatus(ctypes.Structure):
        _fields_ = [("length", ctypes.c_uint32), ("load", ctypes.c_uint32),
                    ("total_phys", ctypes.c_uint64), ("avail_phys", ctypes.c_uint64),
                    ("total_page", ctypes.c_uint64), ("avail_page", ctypes.c_uint64),
                    ("total_virtual", ctypes.c_uint64), ("avail_virtual", ctypes.c_uint64),
                    ("avail_extended", ctypes.c_uint64)]
    status = MemoryStatus()
    status.length = ctypes.sizeof(status)
    ctypes.WinDLL("kernel32").GlobalMemoryStatusEx(ctypes.byref(status))
    return status.avail_phys


def test_a_tensor_file_over_4_gib_is_read_whole(tmp_path):
    # Tensor files are read whole into memory: this one (sparse on disk)
    # holds a tensor that ends past 4 GiB, so a read or a size cut to 32
    # bits would leave the parse short. The destination is no tensor file,
    # so the call ends right after the origin was read and parsed.
    size = (1 << 32) + 4096
    if free_memory() < 2 * size:
        pytest.skip("needs 8 GiB of free memory to read a 4 GiB file whole")
    tail = f32(1.5, -2.5)
    header = json.dumps({"pad": {"dtype": "U8", "shape": [size], "data_offsets": [0, size]},
                         "tail": {"dtype": "F32", "shape": [2], "data_offsets": [size, size + 8]}},
                        separators=(",", ":")).encode()
    origin = tmp_path / "big.safetensors"
    with open(origin, "wb") as f:
        f.write(struct.pack("<Q", len(header)) + header)
        f.seek(8 + len(header) + size)
        f.write(tail)
    dest = tmp_path / "not-a-tensor-file"
    dest.write_bytes(b"\x00" * 8)
    try:
        with pytest.raises(RuntimeError) as info:
            quorvane.resolve_diff_and_write_patch(str(origin), str(dest), str(tmp_path / "p.tpatch"))
        assert str(info.value).startswith("dest deserialize: ")
        # One byte short and the origin's own parse fails.
        with open(origin, "r+b") as f:
            f.truncate(8 + len(header) + size + 7)
        with pytest.raises(RuntimeError) as info:
            quorvane.resolve_diff_and_write_patch(str(origin), str(dest), str(tmp_path / "p.tpatch"))
        assert str(info.value).startswith("origin deserialize: ")
    finally:
        # pytest keeps recent temporary directories; a 4 GiB name, even a
        # sparse one, should not stay behind.
        origin.unlink()
