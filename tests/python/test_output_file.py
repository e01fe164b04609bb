"""The patch file as output: a name that leads to an input is refused without
the input being opened for writing, a name that leads to an input at the
moment of the open is refused, whatever it led to when looked up before, and a
file another writer holds is refused without a byte changed while readers go
on.
Fixtures are raw tensor files, so these need nothing beyond the standard
library."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

import quorvane
from conftest import raw_safetensors

REFUSED_AS_INPUT = ("resolve/write patch failed: OSError: failed to create patch file: "
                    "output file is one of the input files")
REFUSED_AS_LOCKED = ("resolve/write patch failed: OSError: failed to create patch file: "
                     "output file is locked by another writer")


def tensor_file(path, values):
    """A file of one U8 tensor "w" holding values."""
    data = bytes(values)
    path.write_bytes(raw_safetensors(
        {"w": {"dtype": "U8", "shape": [len(data)], "data_offsets": [0, len(data)]}}, data))
    return str(path)


@pytest.fixture
def pair(tmp_path):
    """(origin, dest, other_dest): paths of three tensor files."""
    return (tensor_file(tmp_path / "a.safetensors", range(64)),
            tensor_file(tmp_path / "b.safetensors", range(1, 65)),
            tensor_file(tmp_path / "c.safetensors", range(2, 66)))


# Swaps the name out between a link to the origin and a link to another
# file, each swap one atomic rename, until killed (or a minute has passed).
SWAPPER = textwrap.dedent("""
    import os, sys, time
    origin, other, out = sys.argv[1:]
    tmp = out + ".swap"
    print("ready", flush=True)
    end = time.monotonic() + 60
    while time.monotonic() < end:
        for target in (origin, other):
            os.symlink(target, tmp)
            os.replace(tmp, out)
""")


@pytest.mark.skipif(sys.platform == "win32", reason="symbolic links need a privilege on Windows")
def test_a_name_swapped_to_an_input_between_look_up_and_open_leaves_the_input_alone(pair, tmp_path):
    origin, dest, _ = pair
    other = tmp_path / "other"
    other.write_bytes(b"not an input")
    out = str(tmp_path / "out.tpatch")
    before = open(origin, "rb").read()
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, origin, str(other), out],
                               stdout=subprocess.PIPE, text=True)
    outcomes = set()
    try:
        assert swapper.stdout.readline() == "ready\n"
        end = time.monotonic() + 15
        for _ in range(3000):
            if time.monotonic() > end:
                break
            try:
                quorvane.resolve_diff_and_write_patch(origin, dest, out)
                outcomes.add("written")
            except RuntimeError as e:
                assert str(e) == REFUSED_AS_INPUT
                outcomes.add("refused")
            assert open(origin, "rb").read() == before
    finally:
        swapper.kill()
        swapper.wait()
    # Both ways were taken, so the swaps did meet the writes.
    assert outcomes == {"written", "refused"}


@pytest.mark.skipif(sys.platform == "win32", reason="flock is POSIX; Windows holds the file by its sharing mode")
def test_a_held_output_is_refused_at_once_untouched_and_still_readable(pair, tmp_path):
    import fcntl

    origin, dest, other_dest = pair
    out = str(tmp_path / "out.tpatch")
    quorvane.resolve_diff_and_write_patch(origin, dest, out)
    before = (open(out, "rb").read(), os.stat(out).st_mtime_ns)
    inspected = quorvane.inspect_patch_file(out)
    # Another writer's hold, as the module takes it: flock on its own open.
    with open(out, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        for _ in range(2):
            with pytest.raises(RuntimeError) as e:
                quorvane.resolve_diff_and_write_patch(origin, other_dest, out)
            assert str(e.value) == REFUSED_AS_LOCKED
            assert (open(out, "rb").read(), os.stat(out).st_mtime_ns) == before
        # Readers are not held off.
        assert quorvane.inspect_patch_file(out) == inspected
        assert quorvane.available_patches(out) == ["w"]
        rebuilt = {n: d for n, _, _, d in quorvane.apply_patch_from_files(origin, out)}
        assert rebuilt == {"w": bytes(range(1, 65))}
    # Released, the next write replaces the file.
    quorvane.resolve_diff_and_write_patch(origin, other_dest, out)
    rebuilt = {n: d for n, _, _, d in quorvane.apply_patch_from_files(origin, out)}
    assert rebuilt == {"w": bytes(range(2, 66))}



# Holds a read lease on a file, as a file server or an indexer may, and
# reports whether anybody broke it. A break is answered by letting the lease
# go at once, so a writer that opened the file waits no longer than that.
LEASE_HOLDER = textwrap.dedent("""
    import fcntl, os, signal, sys
    broken = []
    def on_break(signum, frame):
        broken.append(signum)
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    signal.signal(signal.SIGIO, on_break)
    fd = os.open(sys.argv[1], os.O_RDONLY)
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
    except OSError as e:
        print("no lease:", e, flush=True)
        sys.exit()
    print("ready", flush=True)
    sys.stdin.readline()
    held = fcntl.fcntl(fd, fcntl.F_GETLEASE) == fcntl.F_RDLCK
    print("broken" if broken else "kept", "held" if held else "gone", flush=True)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="read leases are Linux's")
@pytest.mark.parametrize("which", ["origin", "dest"])
def test_an_input_named_as_output_is_refused_without_being_opened_for_writing(pair, which):
    origin, dest, _ = pair
    target = origin if which == "origin" else dest
    before = (open(target, "rb").read(), os.stat(target).st_mtime_ns)
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, target],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        first = holder.stdout.readline()
        if first.startswith("no lease:"):
            pytest.skip(f"this file system gives no read lease ({first.strip()})")
        assert first == "ready\n"
        with pytest.raises(RuntimeError) as e:
            quorvane.resolve_diff_and_write_patch(origin, dest, target)
        assert str(e.value) == REFUSED_AS_INPUT
        holder.stdin.write("done\n")
        holder.stdin.flush()
        # An open for writing would have broken the lease and waited for it.
        assert holder.stdout.readline() == "kept held\n"
    finally:
        holder.kill()
        holder.wait()
    assert (open(target, "rb").read(), os.stat(target).st_mtime_ns) == before
