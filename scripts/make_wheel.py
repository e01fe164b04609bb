"""Packs a built extension module as a binary wheel for one platform tag.

    python scripts/make_wheel.py MODULE OUT_DIR [--tag cp313-cp313-win_amd64]

Name, version, summary, Python requirement and the readme as the long
description come from pyproject.toml, so the wheel says what `pip install .`
would say. scikit-build-core cannot pack
a module cross-built for another system; this writes the same layout by
hand: the module at the top level under its tagged file name, and a
.dist-info with METADATA, WHEEL and RECORD. Entries carry a fixed date, so
the same module gives the same wheel.
"""

import argparse
import base64
import hashlib
import pathlib
import re
import sys
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXED_DATE = (2020, 1, 1, 0, 0, 0)


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


README_TYPES = {".md": "text/markdown", ".rst": "text/x-rst"}


def readme(project):
    """(text, content type) of the project's readme, or None."""
    entry = project.get("readme")
    if entry is None:
        return None
    if isinstance(entry, str):
        entry = {"file": entry}
    if "text" in entry:
        text = entry["text"]
    else:
        text = (ROOT / entry["file"]).read_text(encoding="utf-8")
    kind = entry.get("content-type") or README_TYPES.get(
        pathlib.PurePath(entry.get("file", "")).suffix.lower(), "text/plain")
    return text, kind


def metadata_text(project):
    lines = [
        "Metadata-Version: 2.2",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    license_ = project.get("license", {})
    if isinstance(license_, dict) and "text" in license_:
        lines.append(f"License: {license_['text']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    text = "\n".join(lines) + "\n"
    # The long description is the message body, after the headers and a
    # blank line, as the Linux build's backend writes it.
    if (long := readme(project)) is not None:
        body, kind = long
        text += f"Description-Content-Type: {kind}\n\n{body}"
        if not body.endswith("\n"):
            text += "\n"
    return text


def wheel_text(tag):
    return (
        "Wheel-Version: 1.0\n"
        "Generator: quorvane make_wheel.py\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {tag}\n"
    )


def module_file_name(name, tag):
    # The interpreter's own suffix for the tag, as setuptools names modules:
    # cp313-cp313-win_amd64 gives name.cp313-win_amd64.pyd.
    python, abi, platform = tag.split("-")
    if platform.startswith("win"):
        return f"{name}.{abi}-{platform}.pyd"
    raise SystemExit(f"make_wheel: no module suffix known for platform {platform}")


def build(module, out_dir, tag):
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    name = project["name"]
    version = project["version"]
    # Wheel file names escape the distribution name (PEP 427).
    dist = re.sub(r"[-_.]+", "_", name).lower()
    dist_info = f"{dist}-{version}.dist-info"
    files = [
        (module_file_name(name, tag), pathlib.Path(module).read_bytes()),
        (f"{dist_info}/METADATA", metadata_text(project).encode()),
        (f"{dist_info}/WHEEL", wheel_text(tag).encode()),
    ]
    record = "".join(f"{path},{record_hash(data)},{len(data)}\n" for path, data in files)
    record += f"{dist_info}/RECORD,,\n"
    files.append((f"{dist_info}/RECORD", record.encode()))

    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    wheel = out / f"{dist}-{version}-{tag}.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files:
            info = zipfile.ZipInfo(path, FIXED_DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    return wheel


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("module", help="the built extension module")
    parser.add_argument("out_dir", help="where the wheel is written")
    parser.add_argument("--tag", default="cp313-cp313-win_amd64")
    args = parser.parse_args(argv)
    print(build(args.module, args.out_dir, args.tag))


if __name__ == "__main__":
    main(sys.argv[1:])
