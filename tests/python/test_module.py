"""The module frame: registration, re-import, sub-interpreters, argument
binding texts and value conversions shared by every entry point."""

import importlib
import inspect
import pathlib
import subprocess
import sys
import textwrap

import pytest

import quorvane
from conftest import needs_numpy, np, zeros

ALL = [
    "resolve_diff", "resolve_diff_and_write_patch", "create_patch", "available_patches",
    "inspect_patch_file", "inspect_patch_bytes", "read_patch", "read_all_patches",
    "read_all_patches_bytes", "apply_patch_from_files", "apply_patch_from_bytes",
    "TensorDiff", "Patch",
]


def test_all_lists_every_name_once_in_registration_order():
    assert quorvane.__all__ == ALL
    assert quorvane.__doc__ == "Main Python module"
    for name in ALL[:-2]:
        fn = getattr(quorvane, name)
        assert fn.__module__ == "quorvane"
        assert fn.__self__ is quorvane
    with pytest.raises(AttributeError):
        quorvane.TensorDelta


def test_reimport_gives_the_identical_module_object():
    first = sys.modules.pop("quorvane")
    try:
        second = importlib.import_module("quorvane")
        assert second is first
    finally:
        sys.modules["quorvane"] = first


def test_import_into_a_second_interpreter_is_refused():
    code = textwrap.dedent("""
        import quorvane, _interpreters
        config = _interpreters.new_config("legacy")
        interp = _interpreters.create(config)
        err = _interpreters.exec(interp, "import quorvane")
        print(err.type.__name__ if err else "no error", "|", err.msg if err else "")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    kind, _, msg = out.stdout.partition("|")
    assert kind.strip() == "ImportError"
    assert "sub-interpreters" in msg


SIGNATURES = {
    "resolve_diff": "(path_origin, path_dest)",
    "resolve_diff_and_write_patch": "(path_origin=Ellipsis, path_dest=Ellipsis, out_patch=Ellipsis, allow_lossy=False)",
    "create_patch": "(path_origin, path_dest)",
    "available_patches": "(path)",
    "inspect_patch_file": "(path)",
    "inspect_patch_bytes": "(data)",
    "read_patch": "(path, name)",
    "read_all_patches": "(path)",
    "read_all_patches_bytes": "(data)",
    "apply_patch_from_files": "(origin_path, patch_path)",
    "apply_patch_from_bytes": "(origin_path, patch_bytes)",
}

FIRST_LINES = {
    "resolve_diff": "Compute a tensor-level diff between two safetensors files.",
    "resolve_diff_and_write_patch": "Compute a patch file that transforms `path_origin` -> `path_dest` and write",
    "create_patch": "Create a Patch by computing the diff between two safetensor files and",
    "available_patches": "List available patch names inside a patch file.",
    "inspect_patch_file": "Inspect basic header information and available patch names for a patch file",
    "inspect_patch_bytes": "Inspect a patch stored in-memory as bytes",
    "read_patch": "Read a single patch from a patch file.",
    "read_all_patches": "Read all patches and payloads from a patch file.",
    "read_all_patches_bytes": "Read all patches and payloads from in-memory patch bytes",
    "apply_patch_from_files": "Apply a patch file to an origin safetensors file and return the resulting",
    "apply_patch_from_bytes": "Apply a patch provided as bytes to an origin safetensors file and return",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_functions_carry_text_signature_and_doc(name):
    fn = getattr(quorvane, name)
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert fn.__doc__.splitlines()[0] == FIRST_LINES[name]


def test_class_docs_and_signatures():
    assert quorvane.Patch.__text_signature__ == "(data)"
    assert quorvane.Patch.__doc__.startswith("Opaque Patch object held in Python.")
    assert quorvane.Patch.to_bytes.__text_signature__ == "($self)"
    assert quorvane.Patch.inspect.__text_signature__ == "($self)"
    assert quorvane.Patch.from_bytes.__text_signature__ == "(data)"
    assert quorvane.TensorDiff.__doc__ is None
    for cls, name in ((quorvane.TensorDiff, "TensorDiff"), (quorvane.Patch, "Patch")):
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == name
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


# Binding failures happen before any file is touched, so the paths need not exist.
BINDING_ERRORS = [
    (lambda: quorvane.resolve_diff("a"),
     "resolve_diff() missing 1 required positional argument: 'path_dest'"),
    (lambda: quorvane.resolve_diff(),
     "resolve_diff() missing 2 required positional arguments: 'path_origin' and 'path_dest'"),
    (lambda: quorvane.resolve_diff("a", "b", "c"),
     "resolve_diff() takes 2 positional arguments but 3 were given"),
    (lambda: quorvane.resolve_diff("a", "b", "c", x=1),
     "resolve_diff() takes 2 positional arguments but 3 were given"),
    (lambda: quorvane.resolve_diff("a", path_origin="b"),
     "resolve_diff() got multiple values for argument 'path_origin'"),
    (lambda: quorvane.resolve_diff(path_origin="a", path_dest="b", x=1),
     "resolve_diff() got an unexpected keyword argument 'x'"),
    (lambda: quorvane.available_patches("a", "b"),
     "available_patches() takes 1 positional arguments but 2 were given"),
    (lambda: quorvane.read_patch("a", "b", "c"),
     "read_patch() takes 2 positional arguments but 3 were given"),
    (lambda: quorvane.resolve_diff_and_write_patch("a", "b", "c", False, 5),
     "resolve_diff_and_write_patch() takes from 0 to 4 positional arguments but 5 were given"),
    (lambda: quorvane.read_patch("a"),
     "read_patch() missing 1 required positional argument: 'name'"),
    (lambda: quorvane.read_patch("missing-file", 7),
     "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda: quorvane.resolve_diff(1, "b"),
     "argument 'path_origin': 'int' object cannot be converted to 'str'"),
    (lambda: quorvane.resolve_diff(pathlib.PurePosixPath("a"), "b"),
     "argument 'path_origin': 'PurePosixPath' object cannot be converted to 'str'"),
    (lambda: quorvane.resolve_diff_and_write_patch(None),
     "argument 'path_origin': 'NoneType' object cannot be converted to 'str'"),
    (lambda: quorvane.resolve_diff_and_write_patch(allow_lossy=1),
     "argument 'allow_lossy': 'int' object cannot be converted to 'bool'"),
    (lambda: quorvane.inspect_patch_bytes(5),
     "argument 'data': 'int' object cannot be converted to 'Sequence'"),
    (lambda: quorvane.inspect_patch_bytes([1.5]),
     "argument 'data': 'float' object cannot be interpreted as an integer"),
    (lambda: quorvane.apply_patch_from_bytes("missing-origin", None),
     "argument 'patch_bytes': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: quorvane.Patch(),
     "Patch.__new__() missing 1 required positional argument: 'data'"),
    (lambda: quorvane.Patch(b"x", b"y"),
     "Patch.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: quorvane.Patch.from_bytes(),
     "Patch.from_bytes() missing 1 required positional argument: 'data'"),
    (lambda: quorvane.Patch(data=b"x", extra=1),
     "Patch.__new__() got an unexpected keyword argument 'extra'"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert type(e.value) is TypeError
    assert str(e.value) == message


def test_str_is_no_byte_string():
    with pytest.raises(TypeError, match=r"^argument 'data': 'str' object cannot be converted"):
        quorvane.inspect_patch_bytes("TPAT")


@pytest.mark.parametrize("value,message", [
    ([1, 300], "out of range integral type conversion attempted"),
    ([-1], "out of range integral type conversion attempted"),
])
def test_out_of_range_bytes_raise_overflow_without_prefix(value, message):
    with pytest.raises(OverflowError) as e:
        quorvane.inspect_patch_bytes(value)
    assert str(e.value) == message


def test_item_beyond_c_long_raises_the_interpreters_overflow():
    with pytest.raises(OverflowError) as e:
        quorvane.inspect_patch_bytes([2**70])
    assert not str(e.value).startswith("argument")


def test_lone_surrogate_path_raises_unicode_encode_error_unwrapped():
    with pytest.raises(UnicodeEncodeError):
        quorvane.resolve_diff("\udc80", "b")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("data", [
    lambda: b"ABCD", lambda: bytearray(b"ABCD"), lambda: [65, 66, 67, 68], lambda: (65, 66, 67, 68),
    lambda: memoryview(b"ABCD"), lambda: [Index(65), Index(66), 67, 68],
    pytest.param(lambda: [Index(65), 66, np.uint8(67), np.int64(68)], marks=needs_numpy),
    pytest.param(lambda: np.frombuffer(b"ABCD", np.uint8), marks=needs_numpy),
], ids=["bytes", "bytearray", "list", "tuple", "memoryview", "__index__", "numpy scalars", "numpy array"])
def test_byte_string_forms_are_accepted(data):
    assert quorvane.Patch(data()).to_bytes() == b"ABCD"


def test_type_error_cause_is_kept_when_relabelled():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as k:
                raise TypeError("bad item") from k

    with pytest.raises(TypeError) as e:
        quorvane.inspect_patch_bytes([Bad()])
    assert str(e.value) == "argument 'data': bad item"
    assert isinstance(e.value.__cause__, KeyError)


@pytest.mark.parametrize("flags", [lambda: (None, True, False),
                                   pytest.param(lambda: (np.bool_(True), np.bool_(False)), marks=needs_numpy)],
                         ids=["bool", "numpy bool"])
def test_numpy_bool_is_accepted_for_allow_lossy(write_checkpoint, tmp_path, flags):
    a = write_checkpoint("a.safetensors", {"x": zeros("F32", 4)})
    out = str(tmp_path / "p.tpatch")
    for flag in flags():
        assert quorvane.resolve_diff_and_write_patch(a, a, out, flag) is None



ENTRY_POINTS = [(getattr(quorvane, name), name + "()") for name in ALL[:-2]] + [
    (quorvane.Patch, "Patch.__new__()"), (quorvane.Patch.from_bytes, "Patch.from_bytes()")]


@pytest.mark.parametrize("key", ["\udc80x", "\ud800", "é\u0301", "a'b"])
@pytest.mark.parametrize("fn,shown", ENTRY_POINTS, ids=[s for _, s in ENTRY_POINTS])
def test_unexpected_keyword_is_shown_as_the_interpreter_shows_it(fn, shown, key):
    with pytest.raises(TypeError) as builtin:
        int(**{key: 1})
    with pytest.raises(TypeError) as e:
        fn(**{key: 1})
    assert type(e.value) is TypeError
    assert str(e.value) == f"{shown} got an unexpected keyword argument '{key}'"
    assert str(e.value) == str(builtin.value).replace("int()", shown, 1)
