"""Small safetensors reader and writer for the peer benchmark.

The safetensors package cannot hand out BF16 tensors through numpy, so the
generators, the naive numpy tool and the result checks share this module:
it reads a file whole into memory and gives (dtype, shape, bytes view) per
tensor, and writes tensors in the order given, streaming their data.
"""

import json
import struct

import numpy as np

DTYPE_SIZES = {
    "BOOL": 1, "U8": 1, "I8": 1, "I16": 2, "U16": 2, "F16": 2, "BF16": 2,
    "I32": 4, "U32": 4, "F32": 4, "F64": 8, "I64": 8, "U64": 8,
}

# numpy views used for arithmetic; BF16 is handled as its raw uint16 bits.
NUMPY_TYPES = {
    "BOOL": np.bool_, "U8": np.uint8, "I8": np.int8, "I16": np.int16,
    "U16": np.uint16, "F16": np.float16, "BF16": np.uint16, "I32": np.int32,
    "U32": np.uint32, "F32": np.float32, "F64": np.float64, "I64": np.int64,
    "U64": np.uint64,
}

# A header larger than this is not something our generators write.
MAX_HEADER = 100 * 1024 * 1024


class Tensor:
    """One tensor of a loaded file: dtype name, shape and a view of its bytes."""

    __slots__ = ("dtype", "shape", "data")

    def __init__(self, dtype, shape, data):
        self.dtype = dtype
        self.shape = tuple(shape)
        self.data = data

    def array(self):
        """The data as a flat numpy array (uint16 bits for BF16)."""
        return np.frombuffer(self.data, dtype=NUMPY_TYPES[self.dtype])


def element_count(shape):
    count = 1
    for dim in shape:
        count *= dim
    return count


def parse(buffer):
    """Parses a whole safetensors file held in `buffer` (bytes-like).

    Returns (tensors, metadata): a dict name -> Tensor in header order and the
    metadata dict (empty when absent). Raises ValueError on a malformed file.
    """
    view = memoryview(buffer)
    if len(view) < 8:
        raise ValueError("file shorter than its header length")
    (header_len,) = struct.unpack_from("<Q", view, 0)
    if header_len > MAX_HEADER or 8 + header_len > len(view):
        raise ValueError(f"header length {header_len} does not fit the file")
    header = json.loads(bytes(view[8:8 + header_len]))
    data = view[8 + header_len:]
    metadata = header.pop("__metadata__", None) or {}
    tensors = {}
    for name, info in header.items():
        dtype = info["dtype"]
        shape = info["shape"]
        begin, end = info["data_offsets"]
        if dtype not in DTYPE_SIZES:
            raise ValueError(f"tensor {name!r}: unknown dtype {dtype}")
        if not 0 <= begin <= end <= len(data):
            raise ValueError(f"tensor {name!r}: data range outside the file")
        if end - begin != element_count(shape) * DTYPE_SIZES[dtype]:
            raise ValueError(f"tensor {name!r}: byte length does not match shape")
        tensors[name] = Tensor(dtype, shape, data[begin:end])
    return tensors, metadata


def load(path):
    """Reads and parses a whole file; see parse()."""
    with open(path, "rb") as f:
        return parse(f.read())


def header_bytes(entries, metadata=None):
    """The length prefix and JSON header for (name, dtype, shape) entries laid out back to back."""
    header = {}
    if metadata:
        header["__metadata__"] = metadata
    offset = 0
    for name, dtype, shape in entries:
        length = element_count(shape) * DTYPE_SIZES[dtype]
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + length]}
        offset += length
    text = json.dumps(header, separators=(",", ":")).encode()
    # Pad with spaces so the data area starts 8-byte aligned, as the library does.
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text


def write(path, entries, chunks, metadata=None):
    """Writes a file for (name, dtype, shape) entries whose data come from `chunks`.

    `chunks` yields one bytes-like value (or contiguous numpy array) per entry,
    in entry order, so a large file never has to sit in memory whole.
    """
    entries = [(name, dtype, tuple(shape)) for name, dtype, shape in entries]
    with open(path, "wb") as f:
        f.write(header_bytes(entries, metadata))
        for (name, dtype, shape), chunk in zip(entries, chunks, strict=True):
            raw = memoryview(np.ascontiguousarray(chunk) if isinstance(chunk, np.ndarray) else chunk)
            expected = element_count(shape) * DTYPE_SIZES[dtype]
            if raw.nbytes != expected:
                raise ValueError(f"tensor {name!r}: {raw.nbytes} bytes given, shape needs {expected}")
            f.write(raw)


def write_tensors(path, tensors, metadata=None):
    """Writes a dict name -> Tensor (or (dtype, shape, bytes)) in ascending name order."""
    names = sorted(tensors)
    items = []
    for name in names:
        t = tensors[name]
        if isinstance(t, Tensor):
            items.append((name, t.dtype, t.shape, t.data))
        else:
            dtype, shape, data = t
            items.append((name, dtype, tuple(shape), data))
    write(path, [(n, d, s) for n, d, s, _ in items], (data for *_, data in items), metadata)


def f32_to_bf16_bits(values):
    """Rounds float32 values to bfloat16 (round to nearest, ties to even); returns uint16 bits.

    NaNs stay NaNs (quieted, sign kept); values past the largest bfloat16 round to infinity.
    """
    u = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32)
    nan = (u & np.uint32(0x7FFFFFFF)) > np.uint32(0x7F800000)
    # A finite or infinite input is at most 0xFF800000, so adding the bias cannot wrap.
    bias = np.uint32(0x7FFF) + ((u >> np.uint32(16)) & np.uint32(1))
    rounded = (np.where(nan, np.uint32(0), u) + bias) >> np.uint32(16)
    quiet_nan = (u >> np.uint32(16)) | np.uint32(0x0040)
    return np.where(nan, quiet_nan, rounded).astype(np.uint16)


def bf16_bits_to_f32(bits):
    """Widens bfloat16 bits (uint16) to float32 exactly."""
    return (np.asarray(bits, dtype=np.uint16).astype(np.uint32) << np.uint32(16)).view(np.float32)
