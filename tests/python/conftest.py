"""Fixtures shared by the Python tests: checkpoints written with numpy and
the safetensors library, and raw tensor files for the reader's refusals."""

import json
import struct

import numpy as np
import pytest
from safetensors.numpy import save_file


def raw_safetensors(header, data=b"", header_len=None):
    """A tensor file from a header (dict, str or bytes) and a data area."""
    if isinstance(header, dict):
        header = json.dumps(header, separators=(",", ":"))
    if isinstance(header, str):
        header = header.encode()
    n = len(header) if header_len is None else header_len
    return struct.pack("<Q", n) + header + data


def random_tensor(rng, dtype, shape, scale=1.0):
    """Values over the whole range of an integer dtype; normal floats times scale."""
    if dtype is np.bool_:
        return np.asarray(rng.integers(0, 2, shape)).astype(np.bool_)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return np.asarray(rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True))
    return np.asarray(rng.standard_normal(shape) * scale).astype(dtype)


@pytest.fixture
def write_checkpoint(tmp_path):
    """write_checkpoint(name, {tensor: array}, metadata=None) -> path (str)."""

    def write(name, tensors, metadata=None):
        path = tmp_path / name
        save_file(tensors, str(path), metadata=metadata)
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
    return np.random.default_rng(12345)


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
