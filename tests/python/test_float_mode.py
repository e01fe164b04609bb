"""Patches are bit-exact whatever float mode the calling thread holds: a
library built with fast-math sets flush-to-zero and denormals-are-zero for
the whole thread when it loads, and stays loaded beside the module. Only the
standard library is used, so the test runs wherever the module does."""

import array
import ctypes
import ctypes.util
import json
import platform
import struct
import sys
import sysconfig

import pytest

import quorvane
from conftest import raw_safetensors

IS_WINDOWS = sys.platform == "win32"
# From the interpreter's build, not platform.machine(): on Windows that asks
# WMI, which aborts the process under wine 8.
X86_64 = sysconfig.get_platform().lower().endswith(("x86_64", "amd64"))


class _LinuxMxcsr:
    """MXCSR through glibc's fenv_t, where it follows the 28-byte x87 environment."""

    OFFSET = 28
    FLUSH = 0x8040  # FTZ and DAZ

    def __init__(self):
        self.libm = ctypes.CDLL(ctypes.util.find_library("m"))

    def _env(self):
        env = ctypes.create_string_buffer(64)
        assert self.libm.fegetenv(env) == 0
        return env

    def get(self):
        return struct.unpack_from("<I", self._env(), self.OFFSET)[0] & ~0x3F  # not the flags

    def set(self, value):
        env = self._env()
        struct.pack_into("<I", env, self.OFFSET, value)
        assert self.libm.fesetenv(env) == 0

    def flushing(self, value):
        return value | self.FLUSH


class _WindowsControl:
    """The CRT's float control word: _DN_FLUSH under _MCW_DN sets FTZ and DAZ."""

    MCW_DN = 0x03000000
    DN_FLUSH = 0x01000000

    def __init__(self):
        try:
            self.crt = ctypes.CDLL("ucrtbase")
        except OSError:
            self.crt = ctypes.CDLL("msvcrt")

    def _control(self, value, mask):
        current = ctypes.c_uint(0)
        assert self.crt._controlfp_s(ctypes.byref(current), ctypes.c_uint(value),
                                     ctypes.c_uint(mask)) == 0
        return current.value

    def get(self):
        return self._control(0, 0)

    def set(self, value):
        self._control(value & self.MCW_DN, self.MCW_DN)

    def flushing(self, value):
        return (value & ~self.MCW_DN) | self.DN_FLUSH


def _thread_float_control():
    if not X86_64:
        pytest.skip("flush-to-zero is set here only on x86-64")
    if IS_WINDOWS:
        return _WindowsControl()
    if platform.libc_ver()[0] != "glibc":
        pytest.skip("fenv_t's layout is known here for glibc only")
    return _LinuxMxcsr()


def _f32(values):
    data = array.array("f", values)
    if sys.byteorder != "little":
        data.byteswap()
    return data.tobytes()


def _tensor_file(path, data):
    header = {"t": {"dtype": "F32", "shape": [len(data) // 4], "data_offsets": [0, len(data)]}}
    with open(path, "wb") as f:
        f.write(raw_safetensors(header, data))
    return str(path)


def _fixture(tmp_path):
    """Origin and destination whose residual is exact and compresses well, with
    subnormals that flushing turns to zero: on the writing side (origin
    subnormal, destination zero) and on the applying side (origin zero,
    destination subnormal, or both subnormal)."""
    n = 65536
    seed, origin, dest = 1, [], []
    for _ in range(n):
        seed = (seed * 1103515245 + 12345) % 2**31
        x = (seed >> 8) % 4096 / 1024.0
        origin.append(x)
        dest.append(x + ((seed >> 20) % 7 - 3) / 1024.0)
    for k in range(16):
        origin[k * 4096 + 1], dest[k * 4096 + 1] = 1e-40, 0.0
        origin[k * 4096 + 2], dest[k * 4096 + 2] = 0.0, 1e-40
        origin[k * 4096 + 3], dest[k * 4096 + 3] = 2e-40, 3e-39
    origin_bytes, dest_bytes = _f32(origin), _f32(dest)
    return (_tensor_file(tmp_path / "origin.safetensors", origin_bytes),
            _tensor_file(tmp_path / "dest.safetensors", dest_bytes), dest_bytes)


def _method(patch_path):
    with open(patch_path, "rb") as f:
        data = f.read()
    (h,) = struct.unpack("<Q", data[4:12])
    header = json.loads(data[12:12 + h])
    start = header["data_offset"]
    return json.loads(data[start:start + header["metadata_len"]])["t"]["compression"]


@pytest.mark.parametrize("write_flushing, apply_flushing",
                         [(True, False), (False, True), (True, True)],
                         ids=["written-flushing", "applied-flushing", "both-flushing"])
def test_patch_rebuilds_every_bit_under_flush_to_zero(tmp_path, write_flushing, apply_flushing):
    control = _thread_float_control()
    origin, dest, dest_bytes = _fixture(tmp_path)
    patch = str(tmp_path / "p.tpatch")
    saved = control.get()
    flushing = control.flushing(saved)
    try:
        def under_mode(flush, call):
            control.set(flushing if flush else saved)
            try:
                return call()
            finally:
                # The module leaves the thread's mode as it found it.
                assert control.get() == (flushing if flush else saved)
                control.set(saved)

        under_mode(write_flushing,
                   lambda: quorvane.resolve_diff_and_write_patch(origin, dest, patch, False))
        tensors = under_mode(apply_flushing,
                             lambda: quorvane.apply_patch_from_files(origin, patch))
    finally:
        control.set(saved)
    assert control.get() == saved
    # The subnormals are exact residuals, so a residual is what is stored.
    assert _method(patch) == "residual_zstd"
    ((name, dtype, shape, data),) = tensors
    assert (name, dtype, shape) == ("t", "F32", [65536])
    assert data == dest_bytes
