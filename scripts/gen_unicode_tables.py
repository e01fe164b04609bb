#!/usr/bin/env python3
"""Regenerates the Unicode range tables inside src/debug_string.cpp.

Run with the interpreter whose Unicode version the module should follow
(Python 3.13): python3.13 scripts/gen_unicode_tables.py

Two tables of inclusive code point ranges, sorted and merged:
  kNonPrintable: general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs, except
                 the space U+0020.
  kCombining:    general categories Mn and Me.
The text between the BEGIN/END marker lines is replaced; nothing else in the
file is touched.
"""
import pathlib
import sys
import unicodedata

NON_PRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
COMBINING = {"Mn", "Me"}
BEGIN = "// BEGIN GENERATED TABLES"
END = "// END GENERATED TABLES"


def ranges(pred):
    out = []
    start = None
    for cp in range(0x110000):
        hit = pred(cp)
        if hit and start is None:
            start = cp
        elif not hit and start is not None:
            out.append((start, cp - 1))
            start = None
    if start is not None:
        out.append((start, 0x10FFFF))
    return out


def emit(name, rs):
    lines = [f"constexpr CodeRange {name}[] = {{"]
    row = []
    for a, b in rs:
        row.append(f"{{0x{a:X}, 0x{b:X}}},")
        if len(row) == 4:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return lines


def main():
    target = pathlib.Path(__file__).resolve().parent.parent / "src" / "debug_string.cpp"
    non_printable = ranges(
        lambda cp: cp != 0x20 and unicodedata.category(chr(cp)) in NON_PRINTABLE)
    combining = ranges(lambda cp: unicodedata.category(chr(cp)) in COMBINING)
    body = [BEGIN, f"// Unicode {unicodedata.unidata_version}, from scripts/gen_unicode_tables.py."]
    body += emit("kNonPrintable", non_printable)
    body += emit("kCombining", combining)
    body.append(END)

    text = target.read_text()
    head, sep, rest = text.partition(BEGIN)
    if not sep:
        sys.exit(f"{target}: no '{BEGIN}' line")
    _, sep, tail = rest.partition(END)
    if not sep:
        sys.exit(f"{target}: no '{END}' line")
    head = head.rstrip(" ")
    target.write_text(head + "\n".join(body) + tail)
    print(f"{target}: {len(non_printable)} non-printable ranges, {len(combining)} combining ranges")


if __name__ == "__main__":
    main()
