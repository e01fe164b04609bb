"""The Patch class and create_patch with its temporary file."""

import os
import re
import weakref

import pytest

import quorvane
from conftest import NOT_FOUND, PATH_NOT_FOUND, arange, ones, random_tensor, rounded, use_temp_dir, zeros


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    """A private system temporary directory, so leftovers can be seen."""
    d = tmp_path / "systemp"
    d.mkdir()
    use_temp_dir(monkeypatch, d)
    return d


def test_patch_holds_any_bytes_unchecked():
    for data in (b"", b"ABCDEFGHIJKL", bytes(range(256))):
        p = quorvane.Patch(data)
        assert p.to_bytes() == data
        assert quorvane.Patch.from_bytes(data).to_bytes() == data
        assert type(quorvane.Patch.from_bytes(data)) is quorvane.Patch
    with pytest.raises(OSError) as e:
        quorvane.Patch(b"").inspect()
    assert str(e.value) == "open patch bytes error: failed to fill whole buffer"
    with pytest.raises(OSError) as e:
        quorvane.Patch(b"ABCDEFGHIJKL").inspect()
    assert str(e.value) == "open patch bytes error: Invalid patch file format"


def test_constructor_arguments():
    assert quorvane.Patch([84, 80, 65, 84]).to_bytes() == quorvane.Patch(b"TPAT").to_bytes()
    assert quorvane.Patch(data=b"x").to_bytes() == b"x"
    assert quorvane.Patch(b"x").from_bytes(b"y").to_bytes() == b"y"
    for bad in ("TPAT", 5, None):
        with pytest.raises(TypeError) as e:
            quorvane.Patch(bad)
        assert str(e.value).startswith("argument 'data': ")
    with pytest.raises(OverflowError):
        quorvane.Patch([256])
    with pytest.raises(TypeError):
        quorvane.Patch(b"x").to_bytes(1)


def test_patch_keeps_its_own_copy():
    src = bytearray(b"abc")
    lst = [1, 2]
    p, q = quorvane.Patch(src), quorvane.Patch(lst)
    src[0] = 0
    lst.append(3)
    assert p.to_bytes() == b"abc" and q.to_bytes() == b"\x01\x02"
    first, second = p.to_bytes(), p.to_bytes()
    assert first == second and first is not second


def test_patch_is_opaque():
    p = quorvane.Patch(b"x")
    with pytest.raises(AttributeError):
        p.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(p)
    with pytest.raises(TypeError):
        class Sub(quorvane.Patch):
            pass
    assert p != quorvane.Patch(b"x") and hash(p) == hash(p)


def test_create_patch_matches_the_file_writer_and_leaves_nothing(write_checkpoint, tmp_path, tmpdir_env, rng):
    x = random_tensor(rng, "F32", 5000)
    doubled = x.with_values([rounded("F32", v * 2) for v in x.values()])
    a = write_checkpoint("a.safetensors", {"w": x, "k": arange(3)})
    b = write_checkpoint("b.safetensors", {"w": doubled, "k": arange(3), "n": ones("U8", 4)})
    patch = quorvane.create_patch(a, b)
    out = str(tmp_path / "p.tpatch")
    quorvane.resolve_diff_and_write_patch(a, b, out)
    with open(out, "rb") as f:
        assert patch.to_bytes() == f.read()
    assert patch.inspect() == quorvane.inspect_patch_bytes(patch.to_bytes())
    assert sorted(patch.inspect()[4]) == ["n", "w"]
    same = quorvane.create_patch(a, a).inspect()
    assert same[0] == same[1] and same[4] == []
    assert os.listdir(tmpdir_env) == []


def test_create_patch_failures_remove_the_temporary_file(write_checkpoint, tmp_path, tmpdir_env):
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", 2)})
    missing = str(tmp_path / "missing")
    with pytest.raises(RuntimeError) as e:
        quorvane.create_patch(missing, a)
    assert str(e.value) == "resolve/write failed: OSError: read origin error: " + NOT_FOUND
    bad = tmp_path / "bad.safetensors"
    bad.write_bytes(b"\0" * 8)
    with pytest.raises(RuntimeError) as e:
        quorvane.create_patch(a, str(bad))
    assert str(e.value) == "resolve/write failed: RuntimeError: dest deserialize: InvalidHeaderStart"
    assert os.listdir(tmpdir_env) == []
    with pytest.raises(TypeError):
        quorvane.create_patch(tmp_path / "a.safetensors", a)
    assert os.listdir(tmpdir_env) == []


def test_create_patch_without_a_temporary_directory(write_checkpoint, tmp_path, monkeypatch):
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", 2)})
    gone = tmp_path / "it's gone"
    use_temp_dir(monkeypatch, gone)
    with pytest.raises(OSError) as e:
        quorvane.create_patch(a, a)
    # The path in its debug form: backslashes (Windows separators) and quotes escaped.
    shown = '"' + (str(gone) + os.sep).replace("\\", "\\\\").replace("'", "\\'")
    pattern = ("create temp file failed: " + re.escape(PATH_NOT_FOUND) + " at path "
               + re.escape(shown) + r"\.tmp[A-Za-z0-9]{6}\"")
    assert re.fullmatch(pattern, str(e.value)), str(e.value)


def first_temp_name(path, missing_dir):
    """The name create_patch draws first, read from its error text: the
    temporary directory is made to be missing for this one call."""
    saved = os.environ["TMPDIR"]
    os.environ["TMPDIR"] = missing_dir
    try:
        quorvane.create_patch(path, path)
    except OSError as e:
        return re.search(r"\.tmp[A-Za-z0-9]{6}", str(e)).group()
    finally:
        os.environ["TMPDIR"] = saved
    raise AssertionError("create_patch worked without its temporary directory")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_create_patch_in_forked_children_shares_no_temporary_name(write_checkpoint, tmp_path, tmpdir_env):
    a = write_checkpoint("a.safetensors", {"w": zeros("F32", 64), "k": arange(4)})
    b = write_checkpoint("b.safetensors", {"w": ones("F32", 64), "k": arange(4)})
    missing = str(tmp_path / "missing")
    # The parent makes one first: a generator seeded then would be inherited.
    expected = quorvane.create_patch(a, b).to_bytes()
    children, rounds = 8, 300
    report = tmp_path / "report"
    report.mkdir()
    # All start together, so that equal name sequences would meet.
    gate_r, gate_w = os.pipe()
    pids = []
    for i in range(children):
        pid = os.fork()
        if pid == 0:
            status = 0
            try:
                os.close(gate_w)
                os.read(gate_r, 1)
                name = first_temp_name(a, missing)
                bad = sum(quorvane.create_patch(a, b).to_bytes() != expected for _ in range(rounds))
                (report / str(i)).write_text(f"{name} {bad} wrong")
                status = 1 if bad else 0
            except BaseException as e:  # anything at all must reach the parent
                (report / str(i)).write_text(repr(e))
                status = 1
            finally:
                os._exit(status)
        pids.append(pid)
    os.close(gate_r)
    os.close(gate_w)
    parent_name = first_temp_name(a, missing)
    codes = [os.waitpid(pid, 0)[1] for pid in pids]
    texts = sorted(p.read_text() for p in report.iterdir())
    assert codes == [0] * children, texts
    assert [t.split(" ", 1)[1] for t in texts] == ["0 wrong"] * children
    # Every process drew its own names.
    assert len({parent_name} | {t.split(" ", 1)[0] for t in texts}) == children + 1, texts
    assert os.listdir(tmpdir_env) == []
