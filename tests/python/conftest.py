"""Fixtures shared by the Python tests: tensors made with the standard library,
checkpoints written by the safetensors library where it imports (else by an
equivalent writer here), raw tensor files for the reader's refusals, and
patches built byte by byte.

numpy and safetensors are optional: under wine, where the suite runs against
the Windows module too, safetensors' Windows module does not load. Tests that
need numpy are marked `needs_numpy`, those that need the safetensors library
as well `needs_safetensors`."""

import json
import math
import random
import struct
import sys

import pytest

# A broken install fails with more than ImportError (DLL loading, C-API checks).
try:
    import numpy as np
except Exception:
    np = None
try:
    from safetensors.numpy import save_file
except Exception:
    save_file = None

needs_numpy = pytest.mark.skipif(np is None, reason="numpy does not import here")
needs_safetensors = pytest.mark.skipif(
    save_file is None,
    reason="numpy or safetensors does not import here (under wine 8 safetensors' Windows module "
           "needs bcryptprimitives.dll, which wine lacks)")

WINDOWS = sys.platform == "win32"


def posix_only(needs):
    """Skips on Windows, which lacks what the test needs."""
    return pytest.mark.skipif(WINDOWS, reason="needs " + needs)


# ---- operating-system error texts -------------------------------------------

def os_error(posix_text, windows_code):
    """The module's text of an OS error on this platform: the system's message
    and " (os error N)"; Windows numbers its errors differently."""
    if WINDOWS:
        import ctypes
        return f"{ctypes.FormatError(windows_code)} (os error {windows_code})"
    return posix_text


NOT_FOUND = os_error("No such file or directory (os error 2)", 2)
# A missing directory on the way to the file: Windows tells it apart.
PATH_NOT_FOUND = os_error("No such file or directory (os error 2)", 3)


def use_temp_dir(monkeypatch, path):
    """Makes path the system temporary directory: TMPDIR on POSIX, TMP and
    TEMP for GetTempPath on Windows."""
    for name in ("TMPDIR", "TMP", "TEMP"):
        monkeypatch.setenv(name, str(path))


# ---- tensors without numpy ----------------------------------------------------

# struct codes; BF16 has none and is handled as raw 16-bit words.
FORMATS = {"BOOL": "?", "U8": "B", "I8": "b", "I16": "h", "U16": "H", "F16": "e", "BF16": "H",
           "I32": "i", "U32": "I", "F32": "f", "F64": "d", "I64": "q", "U64": "Q"}
ITEMSIZE = {d: struct.calcsize("<" + c) for d, c in FORMATS.items()}
FLOATS = ("F16", "F32", "F64")
INTEGERS = ("U8", "I8", "I16", "U16", "I32", "U32", "I64", "U64")
# Every dtype a numpy array can hold, in the order numpy names them.
DTYPES = ["BOOL", "U8", "I8", "I16", "U16", "F16", "I32", "U32", "F32", "F64", "I64", "U64"]


def int_range(dtype):
    bits = 8 * ITEMSIZE[dtype]
    return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if dtype.startswith("I") else (0, (1 << bits) - 1)


class Tensor:
    """A tensor as a safetensors file holds it: dtype name, shape and
    little-endian bytes. Values go in and out through struct."""

    __slots__ = ("dtype", "shape", "data")

    def __init__(self, dtype, shape, data):
        shape = tuple(shape)
        if len(data) != math.prod(shape) * ITEMSIZE[dtype]:
            raise ValueError(f"{len(data)} bytes do not make {dtype} {shape}")
        self.dtype, self.shape, self.data = dtype, shape, bytes(data)

    @classmethod
    def of(cls, dtype, values, shape=None):
        values = list(values)
        return cls(dtype, (len(values),) if shape is None else shape, pack(dtype, values))

    @property
    def size(self):
        return math.prod(self.shape)

    def values(self):
        return list(struct.unpack(f"<{self.size}{FORMATS[self.dtype]}", self.data))

    def with_values(self, values):
        return Tensor(self.dtype, self.shape, pack(self.dtype, values))

    def tobytes(self):
        return self.data

    def copy(self):
        return Tensor(self.dtype, self.shape, self.data)

    def reshape(self, *shape):
        return Tensor(self.dtype, shape[0] if len(shape) == 1 and isinstance(shape[0], tuple) else shape, self.data)

    def view(self, dtype):
        """The same bytes as another dtype of the same element size."""
        assert ITEMSIZE[dtype] == ITEMSIZE[self.dtype]
        return Tensor(dtype, self.shape, self.data)

    def astype(self, dtype):
        values = self.values()
        if dtype in INTEGERS and self.dtype in FLOATS:
            values = [int(v) for v in values]
        return Tensor(dtype, self.shape, pack(dtype, values))

    def __repr__(self):
        return f"Tensor({self.dtype}, {self.shape}, {len(self.data)} bytes)"


def pack(dtype, values):
    """Little-endian bytes of values; floats are rounded to the dtype."""
    return struct.pack(f"<{len(values)}{FORMATS[dtype]}", *values)


def rounded(dtype, x):
    """x rounded to a float dtype, as numpy stores the result of an operation
    on values of that dtype."""
    return struct.unpack("<" + FORMATS[dtype], struct.pack("<" + FORMATS[dtype], x))[0]


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def f32_from_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def f32_spacing(x):
    """The distance from |x| to the next larger F32, numpy's spacing."""
    a = abs(rounded("F32", x))
    return rounded("F32", f32_from_bits(f32_bits(a) + 1) - a)


def zeros(dtype, shape):
    shape = (shape,) if isinstance(shape, int) else tuple(shape)
    return Tensor(dtype, shape, bytes(math.prod(shape) * ITEMSIZE[dtype]))


def full(dtype, shape, value):
    shape = (shape,) if isinstance(shape, int) else tuple(shape)
    return Tensor(dtype, shape, pack(dtype, [value]) * math.prod(shape))


def ones(dtype, shape):
    return full(dtype, shape, True if dtype == "BOOL" else 1)


def arange(n, dtype="I64"):
    return Tensor.of(dtype, range(n))


def scalar(dtype, value):
    return Tensor.of(dtype, [value], ())


def random_values(rng, dtype, n, scale=1.0):
    """n values over the whole range of an integer dtype, 0/1 for BOOL,
    normal floats times scale (not yet rounded) for a float dtype."""
    if dtype == "BOOL":
        return [bool(rng.getrandbits(1)) for _ in range(n)]
    if dtype in INTEGERS:
        lo, hi = int_range(dtype)
        return [rng.randint(lo, hi) for _ in range(n)]
    return [rng.gauss(0.0, 1.0) * scale for _ in range(n)]


def random_tensor(rng, dtype, shape, scale=1.0):
    """A tensor of random_values, rng a random.Random."""
    shape = (shape,) if isinstance(shape, int) else tuple(shape)
    return Tensor(dtype, shape, pack(dtype, random_values(rng, dtype, math.prod(shape), scale)))


def random_ints(rng, dtype, shape, lo, hi):
    """Integers in [lo, hi)."""
    shape = (shape,) if isinstance(shape, int) else tuple(shape)
    return Tensor(dtype, shape, pack(dtype, rng.choices(range(lo, hi), k=math.prod(shape))))


# ---- writing tensor files ------------------------------------------------------

# The library's dtype order: files hold the wider dtypes first, then names in
# ascending byte order.
LIBRARY_DTYPE_ORDER = ["BOOL", "U8", "I8", "I16", "U16", "F16", "BF16", "I32", "U32", "F32", "F64", "I64", "U64"]


def safetensors_bytes(tensors, metadata=None):
    """A safetensors file laid out as the safetensors library writes it."""
    order = sorted(tensors, key=lambda n: (-LIBRARY_DTYPE_ORDER.index(tensors[n].dtype), n.encode()))
    header = {}
    if metadata is not None:
        header["__metadata__"] = metadata
    data = bytearray()
    for name in order:
        t = tensors[name]
        header[name] = {"dtype": t.dtype, "shape": list(t.shape), "data_offsets": [len(data), len(data) + len(t.data)]}
        data += t.data
    text = json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + bytes(data)


def as_array(t):
    """A stdlib tensor as a numpy array of the same bytes."""
    if not isinstance(t, Tensor):
        return t
    dtype = {"BOOL": np.bool_, "U8": np.uint8, "I8": np.int8, "I16": np.int16, "U16": np.uint16,
             "F16": np.float16, "I32": np.int32, "U32": np.uint32, "F32": np.float32, "F64": np.float64,
             "I64": np.int64, "U64": np.uint64}[t.dtype]
    return np.frombuffer(t.data, dtype).reshape(t.shape).copy()


def save_tensors(tensors, path, metadata=None):
    """Writes {name: Tensor or numpy array} to path: through the safetensors
    library where it imports, so every test also checks the module against
    files of the real library; else with safetensors_bytes."""
    if save_file is not None and all(not isinstance(t, Tensor) or t.dtype != "BF16" for t in tensors.values()):
        save_file({n: as_array(t) for n, t in tensors.items()}, str(path), metadata=metadata)
    else:
        with open(path, "wb") as f:
            f.write(safetensors_bytes(tensors, metadata))


@pytest.fixture
def write_checkpoint(tmp_path):
    """write_checkpoint(name, {tensor: Tensor or array}, metadata=None) -> path (str)."""

    def write(name, tensors, metadata=None):
        path = tmp_path / name
        save_tensors(tensors, str(path), metadata)
        return str(path)

    return write


@pytest.fixture
def write_bytes(tmp_path):
    """write_bytes(name, data) -> path (str)."""

    def write(name, data):
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)

    return write


@pytest.fixture
def rng():
    return random.Random(12345)


def raw_safetensors(header, data=b"", header_len=None):
    """A tensor file from a header (dict, str or bytes) and a data area."""
    if isinstance(header, dict):
        header = json.dumps(header, separators=(",", ":"))
    if isinstance(header, str):
        header = header.encode()
    n = len(header) if header_len is None else header_len
    return struct.pack("<Q", n) + header + data


# ---- patches built byte by byte ---------------------------------------------------

def patch_bytes(entries=(), origin_hash="o" * 64, dest_hash="d" * 64, header=None, tail=b""):
    """A TPAT file built independently of the module: entries are
    (name, record_dict, payload); data_offset and data_len are filled in when
    the record leaves them out."""
    payloads = b""
    index = {}
    records = []
    for name, record, payload in entries:
        records.append((name, dict(record), payload))
    # The header length depends on the offsets; settle it by iterating.
    h_len = 0
    for _ in range(10):
        start = 12 + h_len
        payloads = b""
        index = {}
        for name, record, payload in records:
            rec = {"dtype": record.get("dtype", "U8"), "shape": record.get("shape", [len(payload)]),
                   "data_offset": record.get("data_offset", start + len(payloads)),
                   "data_len": record.get("data_len", len(payload)),
                   "is_delta": record.get("is_delta", True), "compression": record.get("compression")}
            index[name] = rec
            payloads += payload
        index_text = json.dumps(index, separators=(",", ":")).encode() if records else b""
        hdr = {"version": 1, "compression": None, "origin_hash": origin_hash, "dest_hash": dest_hash,
               "metadata_len": len(index_text), "data_offset": start + len(payloads) if records else 0}
        if header:
            hdr.update(header)
        text = json.dumps(hdr, separators=(",", ":")).encode()
        if len(text) == h_len:
            break
        h_len = len(text)
    return b"TPAT" + struct.pack("<Q", len(text)) + text + payloads + index_text + tail


def parse_patch(data):
    """(header dict, index dict) of a TPAT file, read with Python's json."""
    assert data[:4] == b"TPAT"
    (h,) = struct.unpack("<Q", data[4:12])
    header = json.loads(data[12:12 + h])
    index = {}
    if header["metadata_len"]:
        start = header["data_offset"]
        index = json.loads(data[start:start + header["metadata_len"]])
    return header, index
