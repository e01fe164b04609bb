"""The module used from eight Python threads at once: every thread diffs,
writes, reads and applies patches for files of its own and checks each result
against what it expects for those files; and threads that write the
attributes of one shared TensorDiff while others read them never see a value
that nobody wrote."""

import datetime as dt
import hashlib
import os
import random
import sys
import threading

import pytest

import quorvane
from conftest import (Tensor, arange, ones, random_ints, random_tensor, raw_safetensors, save_tensors, use_temp_dir,
                      zeros)

THREADS = 8
REPEATS = 10


@pytest.fixture(autouse=True)
def fast_switching():
    # Switch threads as often as the interpreter allows, so calls interleave.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(targets):
    """Starts every target at once and re-raises the first failure."""
    barrier = threading.Barrier(len(targets))
    errors = []

    def wrap(target):
        try:
            barrier.wait()
            target()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=wrap, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    if errors:
        raise errors[0]


def content_hash(tensors):
    h = hashlib.sha256()
    for name in sorted(tensors, key=lambda n: n.encode()):
        h.update(tensors[name].tobytes())
    return h.hexdigest()


def as_tuples(tensors):
    return {n: (t.dtype, list(t.shape), t.tobytes()) for n, t in tensors.items()}


def make_job(i, tmp_path):
    """The files of thread i, with names and contents no other thread has,
    and the checks of one round of work on them."""
    rng = random.Random(100 + i)
    p = f"t{i}_"
    w = random_tensor(rng, "F32", (64, 16))
    values = w.values()
    for j in range(3 * 16, 4 * 16):
        values[j] += i + 1
    w2 = w.with_values(values)
    origin = {p + "w": w, p + "k": Tensor.of("I64", [j * i for j in range(300)]),
              p + "gone": random_tensor(rng, "F64", 50)}
    dest = {p + "w": w2, p + "k": origin[p + "k"], p + "new": random_ints(rng, "U8", 700 + i, 0, 255)}
    a, b = str(tmp_path / f"a{i}.safetensors"), str(tmp_path / f"b{i}.safetensors")
    save_tensors(origin, a)
    save_tensors(dest, b)
    bad = str(tmp_path / f"bad{i}.safetensors")
    with open(bad, "wb") as f:
        f.write(raw_safetensors({p + "bad": {"dtype": "U8", "shape": [4], "data_offsets": [4, 8]}}, bytes(8)))
    out = str(tmp_path / f"p{i}.tpatch")
    changed = sorted([p + "w", p + "new"])
    applied = as_tuples({**origin, **dest})

    def work():
        for _ in range(REPEATS):
            diff = quorvane.resolve_diff(a, b)
            assert sorted(diff.changes) == changed
            assert (diff.origin_hash, diff.dest_hash) == (content_hash(origin), content_hash(dest))
            assert diff.changes[p + "new"].data == dest[p + "new"].tobytes()

            assert quorvane.resolve_diff_and_write_patch(a, b, out) is None
            entries = {e[0]: e[1:] for e in quorvane.read_all_patches(out)}
            assert sorted(entries) == changed
            assert entries[p + "new"] == ("U8", [700 + i], dest[p + "new"].tobytes(), True)
            assert quorvane.read_patch(out, p + "new") == entries[p + "new"]

            patch = quorvane.create_patch(a, b)
            assert patch.inspect()[:2] == (content_hash(origin), content_hash(dest))
            assert sorted(patch.inspect()[4]) == changed

            for result in (quorvane.apply_patch_from_files(a, out),
                           quorvane.apply_patch_from_bytes(a, patch.to_bytes())):
                assert {n: (d, s, data) for n, d, s, data in result} == applied

            # Failures, whose messages are made while other threads run.
            reader = f'InvalidOffset("{p}bad")'
            for call, exc, message in [
                (lambda: quorvane.resolve_diff(bad, b), RuntimeError, "origin deserialize: " + reader),
                (lambda: quorvane.create_patch(bad, b), RuntimeError,
                 "resolve/write failed: RuntimeError: origin deserialize: " + reader),
                (lambda: quorvane.read_patch(out, p + "missing"), OSError, "read patch error: Patch not found"),
                (lambda: quorvane.read_patch(out, i), TypeError,
                 "argument 'name': 'int' object cannot be converted to 'str'"),
            ]:
                with pytest.raises(exc) as e:
                    call()
                assert type(e.value) is exc and str(e.value) == message

    return work


def test_eight_threads_on_files_of_their_own(tmp_path, monkeypatch):
    use_temp_dir(monkeypatch, tmp_path / "tmp")
    os.mkdir(tmp_path / "tmp")
    run_threads([make_job(i, tmp_path) for i in range(THREADS)])
    assert os.listdir(tmp_path / "tmp") == []


@pytest.fixture
def shared(write_checkpoint):
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", 8)})
    b = write_checkpoint("b.safetensors", {"w": ones("F32", 8), "n": arange(4, "U8")})
    return quorvane.resolve_diff(a, b)


def test_one_diff_written_and_read_from_many_threads(shared):
    diff = shared
    base = diff.changes
    hashes = [f"{i:064x}" for i in range(6)]
    metadata = [{"k": str(i), f"x{i}": "y" * i} for i in range(6)]
    times = [dt.datetime(2020 + i, 1, 1, tzinfo=dt.timezone.utc) for i in range(6)]
    shapes = [[i, 2] for i in range(6)]
    datas = [bytes([i]) * (i + 1) for i in range(6)]
    # Every dict of changes names its own keys, so a read shows which one.
    changes = []
    for i in range(6):
        delta = diff.changes["w"]
        delta.shape, delta.data, delta.compressed = shapes[i], datas[i], bool(i % 2)
        changes.append({f"c{i}": delta, "n": base["n"]})
    written_changes = {tuple(sorted(c)): {k: (d.shape, d.data, d.compressed) for k, d in c.items()} for c in changes}
    original = {"origin_hash": diff.origin_hash, "dest_hash": diff.dest_hash, "metadata": diff.metadata,
                "timestamp": diff.timestamp, "changes": {k: (d.shape, d.data, d.compressed) for k, d in base.items()}}
    stop = threading.Event()
    rounds = 300

    def writer(k):
        def run():
            for r in range(rounds):
                i = (r + k) % 6
                diff.origin_hash = hashes[i]
                diff.dest_hash = hashes[5 - i]
                diff.metadata = metadata[i]
                diff.timestamp = times[i]
                diff.changes = changes[i]
                # A refused value, whose error is made while others run,
                # leaves what was there.
                with pytest.raises(TypeError):
                    diff.origin_hash = i
                with pytest.raises(ValueError):
                    diff.timestamp = dt.datetime(1969, 1, 1, tzinfo=dt.timezone.utc)
        return run

    def reader():
        seen = 0
        while not stop.is_set() or seen < rounds:
            seen += 1
            assert diff.origin_hash in hashes + [original["origin_hash"]]
            assert diff.dest_hash in hashes + [original["dest_hash"]]
            assert diff.metadata in metadata + [original["metadata"]]
            assert diff.timestamp in times + [original["timestamp"]]
            got = {k: (d.shape, d.data, d.compressed) for k, d in diff.changes.items()}
            assert got == original["changes"] or got == written_changes.get(tuple(sorted(got)))

    def writers_then_stop():
        try:
            run_threads([writer(k) for k in range(THREADS - 2)])
        finally:
            stop.set()

    run_threads([writers_then_stop, reader])
    assert diff.origin_hash in hashes and diff.timestamp in times


def test_one_delta_and_one_patch_shared_by_threads(shared):
    delta = shared.changes["w"]
    held = b"not a patch, only bytes"
    patch = quorvane.Patch(held)
    shapes = [[i] for i in range(THREADS)]
    datas = [bytes([i]) * i for i in range(THREADS)]

    def work(k):
        def run():
            for r in range(300):
                i = (r + k) % THREADS
                delta.shape, delta.data, delta.compressed = shapes[i], datas[i], bool(i % 2)
                assert delta.shape in shapes and delta.data in datas and delta.compressed in (True, False)
                assert patch.to_bytes() == held
                with pytest.raises(OSError) as e:
                    patch.inspect()
                assert str(e.value) == "open patch bytes error: Invalid patch file format"
        return run

    run_threads([work(k) for k in range(THREADS)])
