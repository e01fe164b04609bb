"""Compares quorvane's patches with the tools a user would otherwise reach for.

For every checkpoint pair (gen_pairs.py) and every tool it makes a patch and
applies it again, each step in its own process: wall time, CPU time and peak
resident memory (from GNU time) are recorded, the patch size is
taken from disk, and the rebuilt result is checked against the destination
(byte-equal file, byte-equal tensors, or within the quantisation bound for
quorvane's lossy mode). Results go to a JSON file that report.py renders.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import threading
import time
from importlib import metadata as importlib_metadata

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_pairs  # noqa: E402
import report  # noqa: E402
import stfile  # noqa: E402

MIB = 1024 * 1024


# --------------------------------------------------------------------------- measuring

GNU_TIME = "/usr/bin/time"


def measure(cmd, timeout, log_prefix):
    """Runs `cmd` under GNU time in a new session; returns wall/cpu seconds, peak RSS and exit state.

    The peak comes from GNU time, not from our own wait4: a child forked from this
    process carries this process's high-water mark across exec, which would put a
    floor of the harness's own size under every figure. stdout and stderr go to
    files next to `log_prefix`, so a chatty tool cannot block on a pipe.
    """
    out_path, err_path, usage_path = log_prefix + ".out", log_prefix + ".err", log_prefix + ".usage"
    timed_out = threading.Event()
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen([GNU_TIME, "-o", usage_path, "-f", "%M %U %S"] + list(cmd),
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)

        def kill():
            timed_out.set()
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(timeout, kill)
        timer.start()
        try:
            proc.wait()
        finally:
            timer.cancel()
        wall = time.perf_counter() - start
    rss_kib, cpu = None, None
    try:
        with open(usage_path) as f:
            # The last line; GNU time writes "Command exited with non-zero status N" before it.
            fields = f.read().strip().splitlines()[-1].split()
        rss_kib, cpu = int(fields[0]), float(fields[1]) + float(fields[2])
    except (OSError, IndexError, ValueError):
        pass
    with open(out_path, "rb") as f:
        stdout = f.read().decode(errors="replace")
    with open(err_path, "rb") as f:
        stderr = f.read().decode(errors="replace")
    return {
        "wall_s": wall,
        "cpu_s": cpu,
        "rss_mib": rss_kib / 1024 if rss_kib is not None else None,
        "rc": proc.returncode,
        "timed_out": timed_out.is_set(),
        "stdout": stdout[-2000:],
        "stderr": stderr[-2000:],
    }


def warm(*paths):
    """Reads files once so that every tool starts with them in the page cache."""
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            while f.read(16 * MIB):
                pass


# --------------------------------------------------------------------------- checking

def files_equal(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(16 * MIB), fb.read(16 * MIB)
            if x != y:
                return False
            if not x:
                return True


def check_file(dest, out):
    if files_equal(dest, out):
        return True, "yes (byte-equal file)"
    return False, "FAIL: rebuilt file differs from the destination"


def ulp_distance(a, b, dtype):
    """Largest distance in units in the last place between two same-dtype float arrays."""
    width = {"F16": np.int16, "F32": np.int32, "F64": np.int64}[dtype]
    ia = a.view(width).astype(np.int64)
    ib = b.view(width).astype(np.int64)
    # Map the sign-magnitude bit patterns onto a monotonic integer line.
    top = np.int64(1) << (8 * np.dtype(width).itemsize - 1)
    ia = np.where(ia < 0, -(ia + top), ia)
    ib = np.where(ib < 0, -(ib + top), ib)
    return int(np.max(np.abs(ia - ib)))


def quantisation_error(origin, dest, rebuilt):
    """Largest |rebuilt - dest| over the quantisation step, and whether every element keeps to the bound.

    The bound is half a step (scale = max|dest - origin| / 127 in F32) plus the roundings of
    the residual, of q * scale and of the final sum.
    """
    o, d, r = origin.array(), dest.array(), rebuilt.array()
    residual = d - o
    m = np.float32(np.max(np.abs(residual))) if residual.size else np.float32(0)
    scale = np.float32(m / np.float32(127.0)) if m != 0 else np.float32(1.0)
    err = np.abs(r.astype(np.float64) - d.astype(np.float64))
    tolerance = (float(scale) * (0.5 + 2.0 ** -16) + 2.0 * float(np.spacing(m))
                 + np.spacing(np.abs(r)).astype(np.float64) + np.spacing(np.abs(residual)).astype(np.float64))
    finite = np.isfinite(r)
    ok = bool(np.all(finite) and np.all(err <= tolerance))
    return (float(np.max(err)) / float(scale) if err.size else 0.0), ok


def check_tensors(origin_path, dest_path, out_path, lossy):
    """Compares a rebuilt checkpoint with the destination tensor by tensor.

    Returns (ok, text). With `lossy`, F32 tensors that have a same-shape origin may differ
    within the quantisation bound; everything else must be byte-equal.
    """
    dest, _ = stfile.load(dest_path)
    rebuilt, _ = stfile.load(out_path)
    origin, _ = stfile.load(origin_path) if lossy else ({}, None)
    missing = sorted(set(dest) - set(rebuilt))
    stale = sorted(set(rebuilt) - set(dest))
    differing, off_elements, worst_ulp, zero_sign_only = [], 0, 0, 0
    lossy_tensors, worst_ratio, out_of_bound = 0, 0.0, []
    for name, d in dest.items():
        r = rebuilt.get(name)
        if r is None:
            continue
        if r.dtype != d.dtype or r.shape != d.shape:
            differing.append(name)
            continue
        if r.data.tobytes() == d.data.tobytes():
            continue
        o = origin.get(name)
        if lossy and d.dtype == "F32" and o is not None and o.dtype == "F32" and o.shape == d.shape:
            ratio, ok = quantisation_error(o, d, r)
            lossy_tensors += 1
            worst_ratio = max(worst_ratio, ratio)
            if not ok:
                out_of_bound.append(name)
            continue
        differing.append(name)
        es = stfile.DTYPE_SIZES[d.dtype]
        width = {1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.uint64}[es]
        a, b = np.frombuffer(d.data, width), np.frombuffer(r.data, width)
        off_elements += int(np.count_nonzero(a != b))
        if d.dtype in ("F16", "F32", "F64"):
            fa = np.frombuffer(d.data, stfile.NUMPY_TYPES[d.dtype])
            fb = np.frombuffer(r.data, stfile.NUMPY_TYPES[d.dtype])
            # Bits differ but values compare equal: -0.0 against +0.0.
            zero_sign_only += int(np.count_nonzero((a != b) & (fa == fb)))
            worst_ulp = max(worst_ulp, ulp_distance(fa, fb, d.dtype))
    problems = []
    if missing:
        problems.append(f"{len(missing)} destination tensors missing")
    if differing:
        total = sum(stfile.element_count(t.shape) for t in dest.values())
        text = f"{len(differing)} tensors differ ({off_elements} elements, {100.0 * off_elements / total:.3g}%"
        if zero_sign_only:
            text += (", all of them only in the sign of a zero" if zero_sign_only == off_elements
                     else f", {zero_sign_only} of them only in the sign of a zero")
        problems.append(text + (f", up to {worst_ulp} ulp)" if worst_ulp else ")"))
    if out_of_bound:
        problems.append(f"{len(out_of_bound)} tensors outside the quantisation bound")
    if stale:
        exact_rest = not (missing or differing or out_of_bound)
        problems.append(f"{len(stale)} removed/renamed origin tensors kept"
                        + ("; every destination tensor right" if exact_rest else ""))
    if problems:
        return False, "FAIL: " + "; ".join(problems)
    if lossy_tensors:
        return True, f"within bound ({lossy_tensors} tensors lossy, max err {worst_ratio:.3f} step)"
    return True, "yes (byte-equal tensors)"


# --------------------------------------------------------------------------- tools

def which(name):
    return shutil.which(name)


class Tool:
    """One row of the tables: how to diff, how to apply, how to check the result."""

    def __init__(self, id, label, diff, apply, check, needs=(), size_only=False, limit=None):
        self.id, self.label = id, label
        self.diff, self.apply, self.check = diff, apply, check
        self.needs, self.size_only, self.limit = needs, size_only, limit

    def skip_reason(self, pair, args):
        for program in self.needs:
            if program == "quorvane":
                if not quorvane_importable():
                    return "skipped: quorvane not importable"
            elif not which(program):
                return f"skipped: {program} not installed"
        if self.limit:
            return self.limit(pair, args)
        return None


_quorvane_ok = None


def quorvane_importable():
    global _quorvane_ok
    if _quorvane_ok is None:
        _quorvane_ok = subprocess.run([sys.executable, "-c", "import quorvane"],
                                      capture_output=True).returncode == 0
    return _quorvane_ok


def bsdiff_limit(pair, args):
    size = os.path.getsize(pair["origin"])
    if size > args.bsdiff_max_mib * MIB:
        return (f"skipped: origin {size / MIB:.0f} MiB > {args.bsdiff_max_mib} MiB cap "
                f"(bsdiff needs ~17x the origin in RAM, ~{17 * size / 2**30:.1f} GiB)")
    return None


def tools():
    py = sys.executable
    q = os.path.join(HERE, "quorvane_tool.py")
    naive = os.path.join(HERE, "naive_tool.py")
    lossless = lambda o, d, out: check_tensors(o, d, out, lossy=False)  # noqa: E731
    lossy = lambda o, d, out: check_tensors(o, d, out, lossy=True)  # noqa: E731
    by_file = lambda o, d, out: check_file(d, out)  # noqa: E731
    return [
        Tool("quorvane", "quorvane (lossless)",
             lambda o, d, p: [py, q, "diff", o, d, p],
             lambda o, p, out: [py, q, "apply", o, p, out], lossless, needs=("quorvane",)),
        Tool("quorvane_lossy", "quorvane (lossy)",
             lambda o, d, p: [py, q, "diff", o, d, p, "--lossy"],
             lambda o, p, out: [py, q, "apply", o, p, out], lossy, needs=("quorvane",)),
        Tool("naive", "numpy residual + zstd -3",
             lambda o, d, p: [py, naive, "diff", o, d, p],
             lambda o, p, out: [py, naive, "apply", o, p, out], lossless),
        Tool("zstd_patch3", "zstd --patch-from -3",
             lambda o, d, p: ["zstd", "-q", "-f", "-3", "--long=31", f"--patch-from={o}", d, "-o", p],
             lambda o, p, out: ["zstd", "-q", "-f", "-d", "--long=31", f"--patch-from={o}", p, "-o", out],
             by_file, needs=("zstd",)),
        Tool("zstd_patch19", "zstd --patch-from -19",
             lambda o, d, p: ["zstd", "-q", "-f", "-19", "--long=31", f"--patch-from={o}", d, "-o", p],
             lambda o, p, out: ["zstd", "-q", "-f", "-d", "--long=31", f"--patch-from={o}", p, "-o", out],
             by_file, needs=("zstd",)),
        Tool("xdelta3", "xdelta3 -9",
             lambda o, d, p: ["xdelta3", "-f", "-9", "-B", str(max(os.path.getsize(o), 1 << 20)),
                              "-e", "-s", o, d, p],
             lambda o, p, out: ["xdelta3", "-f", "-B", str(max(os.path.getsize(o), 1 << 20)),
                                "-d", "-s", o, p, out],
             by_file, needs=("xdelta3",)),
        Tool("bsdiff", "bsdiff",
             lambda o, d, p: ["bsdiff", o, d, p],
             lambda o, p, out: ["bspatch", o, out, p],
             by_file, needs=("bsdiff", "bspatch"), limit=bsdiff_limit),
        Tool("zstd_plain", "zstd -3 of dest (no delta)",
             lambda o, d, p: ["zstd", "-q", "-f", "-3", d, "-o", p],
             lambda o, p, out: ["zstd", "-q", "-f", "-d", p, "-o", out],
             by_file, needs=("zstd",), size_only=True),
    ]


# --------------------------------------------------------------------------- running

def step_failure(name, result):
    if result["timed_out"]:
        return f"timeout: {name} ran past the limit"
    if result["rc"] != 0:
        tail = (result["stderr"].strip().splitlines() or ["no message"])[-1]
        return f"FAIL: {name} exited {result['rc']}: {tail[:160]}"
    return None


def run_cell(tool, pair, work, args, log):
    cell = {"tool": tool.id, "label": tool.label, "size_only": tool.size_only}
    reason = tool.skip_reason(pair, args)
    if reason:
        cell.update(status="skipped", check=reason)
        return cell
    base = os.path.join(work, f"{pair['id']}.{tool.id}")
    patch, out = base + ".patch", base + ".out.safetensors"
    try:
        warm(pair["origin"], pair["dest"])
        diff = measure(tool.diff(pair["origin"], pair["dest"], patch), args.timeout, base + ".diff")
        cell["diff"] = strip_logs(diff)
        failure = step_failure("diff", diff)
        if failure:
            cell.update(status="timeout" if diff["timed_out"] else "fail", check=failure)
            return cell
        cell["patch_bytes"] = os.path.getsize(patch)
        warm(pair["origin"], patch)
        apply = measure(tool.apply(pair["origin"], patch, out), args.timeout, base + ".apply")
        cell["apply"] = strip_logs(apply)
        failure = step_failure("apply", apply)
        if failure:
            cell.update(status="timeout" if apply["timed_out"] else "fail", check=failure)
            return cell
        ok, text = tool.check(pair["origin"], pair["dest"], out)
        cell.update(status="ok" if ok else "fail", check=text)
        return cell
    finally:
        for suffix in (".patch", ".out.safetensors", ".diff.out", ".diff.err", ".diff.usage",
                       ".apply.out", ".apply.err", ".apply.usage"):
            try:
                os.remove(base + suffix)
            except FileNotFoundError:
                pass


def strip_logs(result):
    kept = {k: result[k] for k in ("wall_s", "cpu_s", "rss_mib", "rc", "timed_out")}
    try:
        inner = json.loads(result["stdout"].strip().splitlines()[-1])
        if isinstance(inner, dict):
            kept["inner"] = inner
    except (ValueError, IndexError):
        pass
    return kept


def describe_pair(pair):
    """Counts of changed, new and removed tensors and the share of changed elements."""
    origin, _ = stfile.load(pair["origin"])
    dest, _ = stfile.load(pair["dest"])
    changed = new = elements = moved = 0
    for name, d in dest.items():
        elements += stfile.element_count(d.shape)
        o = origin.get(name)
        if o is None or o.dtype != d.dtype or o.shape != d.shape:
            new += 1
            moved += stfile.element_count(d.shape)
            continue
        width = {1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.uint64}[stfile.DTYPE_SIZES[d.dtype]]
        diff = int(np.count_nonzero(np.frombuffer(o.data, width) != np.frombuffer(d.data, width)))
        if diff:
            changed += 1
            moved += diff
    return {
        "origin_bytes": os.path.getsize(pair["origin"]),
        "dest_bytes": os.path.getsize(pair["dest"]),
        "tensors": len(dest),
        "changed_tensors": changed,
        "new_or_reshaped_tensors": new,
        "removed_tensors": len(set(origin) - set(dest)),
        "changed_elements_pct": 100.0 * moved / max(elements, 1),
    }


def first_line(cmd):
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    text = (p.stdout.strip() or p.stderr.strip()).splitlines()
    return text[0].strip() if text else None


def package_version(name):
    try:
        return importlib_metadata.version(name)
    except importlib_metadata.PackageNotFoundError:
        return None


def machine_info():
    mem_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    os_name = platform.platform()
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    os_name = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return {
        "nproc": os.cpu_count(),
        "ram_gib": round(mem_kib / 2**20, 1),
        "cpu": cpu,
        "os": os_name,
        "kernel": platform.release(),
        "python": platform.python_version(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "versions": {
            "quorvane": package_version("quorvane"),
            "numpy": package_version("numpy"),
            "zstandard": package_version("zstandard"),
            "safetensors": package_version("safetensors"),
            "zstd": first_line(["zstd", "--version"]) if which("zstd") else None,
            "xdelta3": first_line(["xdelta3", "-V"]) if which("xdelta3") else None,
            "bsdiff": first_line(["dpkg-query", "-W", "-f=${Version}", "bsdiff"]) if which("bsdiff") else None,
        },
    }


def check_disk(directory, scale):
    os.makedirs(directory, exist_ok=True)
    # Nine checkpoint files plus the largest work set (patch and rebuilt file of one cell).
    need = int(12 * 512 * MIB * scale) + 2 * 2**30
    free = shutil.disk_usage(directory).free
    if free < need:
        raise SystemExit(f"peers: {free / 2**30:.1f} GiB free under {directory}, need about {need / 2**30:.1f} GiB")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="file size factor (1 = ~512 MiB per file)")
    parser.add_argument("--root", default=os.path.join("build", "peers"), help="work directory")
    parser.add_argument("--results", help="results JSON (default: ROOT/results-sSCALE.json)")
    parser.add_argument("--tools", help="comma-separated tool ids to run (default: all)")
    parser.add_argument("--pairs", help="comma-separated pair ids to run (default: all)")
    parser.add_argument("--merge", action="store_true",
                        help="keep cells of an earlier results file that this run does not redo")
    parser.add_argument("--timeout", type=float, default=1800.0, help="seconds allowed per diff or apply step")
    parser.add_argument("--bsdiff-max-mib", type=float, default=64.0,
                        help="largest origin (MiB) bsdiff is run on")
    parser.add_argument("--report-dir",
                        help="where README.md and peers.png go (default: bench/ at scale 1, else ROOT/smoke)")
    parser.add_argument("--report-only", action="store_true", help="render the report from the results file only")
    parser.add_argument("--clean", action="store_true", help="delete the generated checkpoints at the end")
    args = parser.parse_args(argv)

    root = os.path.abspath(args.root)
    bench_dir = os.path.dirname(HERE)
    if args.results:
        results_path = args.results
    elif args.scale == 1:
        # The full run's numbers live beside the report, so it can be rendered again.
        results_path = os.path.join(HERE, "results.json")
    else:
        results_path = os.path.join(root, f"results-s{args.scale:g}.json")
    report_dir = args.report_dir or (bench_dir if args.scale == 1 else os.path.join(root, "smoke"))
    if args.report_only:
        report.main([results_path, report_dir])
        return results_path

    check_disk(root, args.scale)
    data = os.path.join(root, f"data-s{args.scale:g}")
    # One work directory per run, so a smoke run beside a full one cannot delete its files.
    work = os.path.join(root, f"work-{os.getpid()}")
    os.makedirs(work, exist_ok=True)

    print(f"peers: checkpoint pairs at scale {args.scale:g} in {data}", flush=True)
    pairs = gen_pairs.ensure_pairs(data, args.scale, log=lambda s: print(s, flush=True))
    if gen_pairs.torch_python() is None:
        print("peers: torch is not installed; the trained-model pairs are skipped", flush=True)
    wanted_pairs = set(args.pairs.split(",")) if args.pairs else None
    wanted_tools = set(args.tools.split(",")) if args.tools else None

    previous = {}
    if args.merge and os.path.exists(results_path):
        with open(results_path) as f:
            old = json.load(f)
        for p in old.get("pairs", []):
            previous[p["id"]] = {c["tool"]: c for c in p["cells"]}

    results = {"scale": args.scale, "machine": machine_info(), "torch": gen_pairs.torch_python() is not None,
               "timeout_s": args.timeout, "pairs": []}
    results["machine"]["loadavg_start"] = os.getloadavg()
    failures = []
    for pair in pairs:
        if wanted_pairs and pair["id"] not in wanted_pairs and pair["id"] not in previous:
            continue
        entry = {k: pair[k] for k in ("id", "title", "text")}
        entry.update(describe_pair(pair))
        entry["cells"] = []
        print(f"\n== {pair['title']} ({entry['dest_bytes'] / MIB:.1f} MiB; {pair['text']})", flush=True)
        for tool in tools():
            redo = (not wanted_pairs or pair["id"] in wanted_pairs) and (not wanted_tools or tool.id in wanted_tools)
            if not redo:
                kept = previous.get(pair["id"], {}).get(tool.id)
                if kept:
                    entry["cells"].append(kept)
                continue
            cell = run_cell(tool, pair, work, args, print)
            entry["cells"].append(cell)
            size = f"{cell['patch_bytes'] / MIB:10.2f} MiB" if "patch_bytes" in cell else " " * 14
            times = ""
            if "diff" in cell:
                times += f" diff {cell['diff']['wall_s']:7.2f}s"
            if "apply" in cell:
                times += f" apply {cell['apply']['wall_s']:7.2f}s"
            mark = "  <== FAIL" if cell["status"] in ("fail", "timeout") else ""
            print(f"  {tool.label:28s}{size}{times}  {cell['check']}{mark}", flush=True)
            if cell["status"] in ("fail", "timeout"):
                failures.append(f"{pair['id']} / {tool.label}: {cell['check']}")
        results["pairs"].append(entry)
    results["machine"]["loadavg_end"] = os.getloadavg()

    with open(results_path, "w") as f:
        json.dump(results, f, indent=1)
    print(f"\npeers: results in {results_path}")
    if failures:
        print("\n" + "!" * 72)
        print("FAIL: these results did not rebuild the destination:")
        for line in failures:
            print("  " + line)
        print("!" * 72)
    shutil.rmtree(work, ignore_errors=True)
    report.main([results_path, report_dir])
    if args.clean:
        shutil.rmtree(data, ignore_errors=True)
        print(f"peers: removed {data}")
    else:
        print(f"peers: checkpoints kept for the next run in {data} (--clean removes them)")
    return results_path


if __name__ == "__main__":
    main()
