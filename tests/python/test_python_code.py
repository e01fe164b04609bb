"""Plain Python code against the module's classes and conversions: every way
to make or reach an object of a class, arguments that drop their own last
reference while they are converted, and sequences that lie about their
length. None of it may crash the interpreter or keep memory it does not
need; cases that crashed run in a child process, so a crash fails the case
instead of taking pytest down."""

import os
import struct
import subprocess
import sys
import textwrap

import pytest

import quorvane
from conftest import raw_safetensors

UNDER_ASAN = os.environ.get("QUORVANE_UNDER_ASAN") == "1"


def f32_file(values):
    data = struct.pack(f"<{len(values)}f", *values)
    return raw_safetensors({"w": {"dtype": "F32", "shape": [len(values)],
                                  "data_offsets": [0, len(data)]}}, data)


@pytest.fixture
def diff_paths(write_bytes):
    return write_bytes("a.safetensors", f32_file([0, 0])), write_bytes("b.safetensors", f32_file([1, 2]))


def run_child(code, *args, env=None):
    """Runs code in a child that has a diff `d`, its delta `delta` and a Patch
    `p` at hand, with `use(obj)` to touch every attribute of an object; the
    child prints the outcome of `code` (the repr of its value, or "Type:
    message")."""
    prelude = textwrap.dedent("""
        import copy, pickle, sys, quorvane
        T, P = quorvane.TensorDiff, quorvane.Patch
        d = quorvane.resolve_diff(sys.argv[1], sys.argv[2])
        delta = d.changes["w"]
        D = type(delta)
        p = P(b"TPAT")

        def use(o):
            for attr in ("origin_hash", "dest_hash", "metadata", "changes", "timestamp",
                         "shape", "data", "compressed"):
                if hasattr(type(o), attr):
                    setattr(o, attr, getattr(o, attr))
            if isinstance(o, P):
                o.to_bytes()
            return type(o).__name__
    """)
    res = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code), *args],
                         capture_output=True, text=True, env=env, timeout=120)
    assert res.returncode == 0, f"child ended with {res.returncode}:\n{res.stderr}"
    return res.stdout.strip()


def outcome_of(expr):
    return textwrap.dedent(f"""
        try:
            print(repr({expr}))
        except Exception as e:
            print(f"{{type(e).__name__}}: {{e}}")
    """)


NOT_SAFE = "TypeError: object.__new__(builtins.{0}) is not safe, use builtins.{0}.__new__()"
IMMUTABLE = "TypeError: cannot set '{1}' attribute of immutable type 'builtins.{0}'"
NO_BASE = "TypeError: type 'builtins.{0}' is not an acceptable base type"
NO_PICKLE = "TypeError: cannot pickle 'builtins.{0}' object"
NO_CONSTRUCTOR = "TypeError: No constructor defined for {0}"
NO_CLASS_ASSIGNMENT = "TypeError: __class__ assignment only supported for mutable types or ModuleType subclasses"


@pytest.mark.parametrize("expr,expected", [
    # A replaced __new__ made an object whose record was never built.
    ("(setattr(T, '__new__', lambda cls: object.__new__(cls)), use(T()))", IMMUTABLE.format("TensorDiff", "__new__")),
    ("(setattr(D, '__new__', lambda cls: object.__new__(cls)), use(D()))", IMMUTABLE.format("TensorDelta", "__new__")),
    ("(setattr(P, '__new__', lambda cls: object.__new__(cls)), use(P()))", IMMUTABLE.format("Patch", "__new__")),
    ("setattr(T, '__init_subclass__', classmethod(lambda cls: None))", IMMUTABLE.format("TensorDiff", "__init_subclass__")),
    ("setattr(P, 'to_bytes', lambda self: b'')", IMMUTABLE.format("Patch", "to_bytes")),
    ("type.__setattr__(T, 'origin_hash', None)", IMMUTABLE.format("TensorDiff", "origin_hash")),
    ("use(object.__new__(T))", NOT_SAFE.format("TensorDiff")),
    ("use(object.__new__(D))", NOT_SAFE.format("TensorDelta")),
    ("use(object.__new__(P))", NOT_SAFE.format("Patch")),
    ("use(T.__new__(T))", NO_CONSTRUCTOR.format("TensorDiff")),
    ("use(type.__call__(D))", NO_CONSTRUCTOR.format("TensorDelta")),
    ("use(P.__new__(P, b'x'))", "'Patch'"),
    ("use(P.__new__(T, b'x'))", "TypeError: builtins.Patch.__new__(builtins.TensorDiff): "
                                "builtins.TensorDiff is not a subtype of builtins.Patch"),
    ("use(T.__new__(P))", "TypeError: builtins.TensorDiff.__new__(builtins.Patch): "
                          "builtins.Patch is not a subtype of builtins.TensorDiff"),
    ("use(type('S', (T,), {})())", NO_BASE.format("TensorDiff")),
    ("use(type('S', (P,), {'__new__': lambda cls: object.__new__(cls)})())", NO_BASE.format("Patch")),
    # copy and pickle go through __reduce_ex__ and then __new__.
    ("use(copy.copy(d))", NO_PICKLE.format("TensorDiff")),
    ("use(copy.deepcopy(delta))", NO_PICKLE.format("TensorDelta")),
    ("use(copy.copy(p))", NO_PICKLE.format("Patch")),
    ("pickle.dumps(d)", NO_PICKLE.format("TensorDiff")),
    ("use(copy._reconstruct(d, None, *d.__reduce_ex__(4)[:2]))", NO_PICKLE.format("TensorDiff")),
    ("use(copyreg_new(T))", NO_CONSTRUCTOR.format("TensorDiff")),
    # An object of another class dressed as one of these, or the reverse.
    ("(setattr(type('O', (), {})(), '__class__', T))", NO_CLASS_ASSIGNMENT),
    ("(setattr(d, '__class__', D), use(d))", NO_CLASS_ASSIGNMENT),
    ("(setattr(p, '__class__', type('Q', (), {})), use(p))", NO_CLASS_ASSIGNMENT),
])
def test_no_python_code_makes_an_object_without_its_record(diff_paths, expr, expected):
    code = "import copyreg\ncopyreg_new = copyreg.__newobj__\n" + outcome_of(expr)
    assert run_child(code, *diff_paths) == expected


# Arguments whose conversion runs Python code that drops the last reference
# to the argument itself: the entry point must hold its own reference.
SELF_DROPPING = textwrap.dedent("""
    import gc

    class Evil:
        # A sequence of one byte 7 whose length drops every dict's reference
        # to it, the keyword dict of the call among them.
        def __len__(self):
            for r in gc.get_referrers(self):
                if isinstance(r, dict) and r.get(KEY) is self:
                    r.clear()
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError(i)
            return 7
""")


@pytest.mark.parametrize("key,call", [
    ("data", "P(**{KEY: Evil()}).to_bytes()"),
    ("data", "P.from_bytes(**{KEY: Evil()}).to_bytes()"),
    ("data", "quorvane.inspect_patch_bytes(**{KEY: Evil()})"),
    ("data", "quorvane.read_all_patches_bytes(**{KEY: Evil()})"),
    ("patch_bytes", "quorvane.apply_patch_from_bytes(sys.argv[1], **{KEY: Evil()})"),
    ("data", "(setattr(delta, 'data', Evil()), delta.data)[1]"),
    ("shape", "(setattr(delta, 'shape', Evil()), delta.shape)[1]"),
    ("shape", "(delta.__setattr__(**{'name': 'shape', 'value': Evil()}), delta.shape)[1]"),
])
def test_an_argument_that_drops_itself_stays_alive(diff_paths, key, call):
    out = run_child(f"KEY = {key!r}\n" + SELF_DROPPING + outcome_of(call), *diff_paths)
    # Only the conversion matters here: whatever the entry point then makes
    # of the byte 7, it comes back as a value or a clean exception.
    assert out in ("b'\\x07'", "[7]") or out.startswith(("OSError: ", "RuntimeError: ", "TypeError: ")), out


# A sequence whose length claims a terabyte but which yields one item. The
# lie made each Patch keep a gigabyte of address space, and each shape the
# 8 MB cap of an integer list, for good; tracemalloc cannot see native
# allocations, the process's own size can.
LIAR = textwrap.dedent("""
    class Liar:
        def __len__(self):
            return 1 << 40
        def __getitem__(self, i):
            if i > 0:
                raise IndexError(i)
            return 7

    def address_space():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

    import os
    before = address_space()
    kept = [P(Liar()) for _ in range(20)]
    for _ in range(100):
        x = d.changes["w"]
        x.shape = Liar()
        kept.append(x)
    grown = address_space() - before
    print(repr((kept[0].to_bytes(), kept[-1].shape, grown < (256 << 20) or grown)))
""")


# Under wine the Windows interpreter sees the host's /proc through the Z:
# drive, but has no os.sysconf to size its pages.
@pytest.mark.skipif(sys.platform == "win32" or not os.path.exists("/proc/self/statm") or UNDER_ASAN,
                    reason="reads the address space from Linux's /proc (not under the sanitizer, whose "
                           "reservations swamp it)")
def test_a_lying_length_costs_only_what_arrives(diff_paths):
    assert run_child(LIAR, *diff_paths) == "(b'\\x07', [7], True)"
