"""Renders the peer benchmark's results JSON as bench/README.md and bench/peers.png.

    report.py RESULTS.json OUT_DIR

The tables and the per-pair findings come from the numbers; the paragraphs on
why quorvane wins or loses describe how it encodes tensors, which does not
change from run to run.
"""

import json
import os
import re
import sys

MIB = 1024 * 1024


def short_version(text):
    """The first version number in a tool's banner ("*** Zstandard CLI (64-bit) v1.5.4, ..." -> "1.5.4")."""
    match = re.search(r"\d+(?:\.\d+)+(?:[-+.~\w]*)", text)
    return match.group(0) if match else text


def fmt_size(n):
    if n is None:
        return "-"
    if n >= 100 * MIB:
        return f"{n / MIB:.0f} MiB"
    if n >= MIB:
        return f"{n / MIB:.1f} MiB"
    if n >= 10 * 1024:
        return f"{n / 1024:.0f} KiB"
    return f"{n / 1024:.1f} KiB"


def fmt_pct(part, whole):
    if part is None:
        return "-"
    p = 100.0 * part / whole
    return f"{p:.1f}%" if p >= 1 else (f"{p:.2f}%" if p >= 0.1 else f"{p:.3f}%")


def fmt_s(step):
    if not step or step.get("wall_s") is None:
        return "-"
    s = step["wall_s"]
    return f"{s:.2f}" if s < 10 else f"{s:.0f}"


def fmt_rss(cell):
    parts = []
    for key in ("diff", "apply"):
        rss = (cell.get(key) or {}).get("rss_mib")
        parts.append("-" if rss is None else f"{rss:.0f}")
    return " / ".join(parts) if any(p != "-" for p in parts) else "-"


def exact_text(cell):
    text = cell.get("check", "")
    if cell["status"] == "ok":
        return text.replace("yes (byte-equal file)", "yes (file)").replace("yes (byte-equal tensors)", "yes (tensors)")
    if cell["status"] == "skipped":
        return text
    return "**" + text.replace("|", "/") + "**"


def cell_ok(cell):
    return cell["status"] == "ok" and cell.get("patch_bytes") is not None


def best_cell(pair, exact_only=True):
    """The smallest patch that rebuilt the destination exactly (a dest-only archive does not count)."""
    candidates = [c for c in pair["cells"] if cell_ok(c) and not c.get("size_only")
                  and (not exact_only or c["check"].startswith("yes"))]
    return min(candidates, key=lambda c: c["patch_bytes"]) if candidates else None


def by_tool(pair):
    return {c["tool"]: c for c in pair["cells"]}


def pair_findings(pair):
    """Two or three sentences for one pair, computed from its cells."""
    cells = by_tool(pair)
    best = best_cell(pair)
    lines = []
    if best:
        lines.append(f"Smallest exact patch: {best['label']}, {fmt_size(best['patch_bytes'])} "
                     f"({fmt_pct(best['patch_bytes'], pair['dest_bytes'])} of the destination).")
    q = cells.get("quorvane")
    if q and q.get("patch_bytes") is not None:
        exact = [c for c in pair["cells"] if cell_ok(c) and not c.get("size_only") and c["check"].startswith("yes")]
        ranked = sorted(exact + ([q] if q not in exact else []), key=lambda c: c["patch_bytes"])
        rank = next(i for i, c in enumerate(ranked) if c is q) + 1
        if best is q:
            text = "quorvane lossless gives the smallest exact patch"
        elif best:
            text = (f"quorvane lossless: {fmt_size(q['patch_bytes'])}, "
                    f"{q['patch_bytes'] / best['patch_bytes']:.2f}x the smallest (rank {rank} of {len(ranked)})")
        else:
            text = f"quorvane lossless: {fmt_size(q['patch_bytes'])}"
        if q["status"] != "ok":
            text += ", and it did not rebuild the destination exactly"
        inexact = sorted(f"{c['label']} ({fmt_size(c['patch_bytes'])})" for c in pair["cells"]
                         if c["status"] == "fail" and c.get("patch_bytes") is not None
                         and not c["tool"].startswith("quorvane") and c["patch_bytes"] < q["patch_bytes"])
        if inexact:
            text += "; smaller but not exact: " + ", ".join(inexact)
        peers = [c for c in exact if not c["tool"].startswith("quorvane") and c.get("diff")]
        if q.get("diff") and peers:
            quicker = sorted(c["label"] for c in peers if c["diff"]["wall_s"] < q["diff"]["wall_s"])
            text += "; exact peers with a faster diff: " + (", ".join(quicker) if quicker else "none")
        lines.append(text + ".")
    ql = cells.get("quorvane_lossy")
    if ql and ql.get("patch_bytes") is not None and q and q.get("patch_bytes"):
        lines.append(f"Lossy mode: {fmt_size(ql['patch_bytes'])} "
                     f"({ql['patch_bytes'] / q['patch_bytes']:.2f}x the lossless patch), {ql['check']}.")
    naive = cells.get("naive")
    if naive and naive["status"] != "ok" and naive["status"] != "skipped":
        lines.append("The hand-written numpy residual did not rebuild the destination: " + naive["check"] + ".")
    return lines


STATIC_NOTES = """\
The sizes are deterministic (fixed seeds, deterministic tools); the reasons
below follow from how each tool encodes, and the figures quoted are those of
the full-size tables above.

### Where it wins

- **F32 fine-tunes where every element moved.** A byte-level delta tool
  finds nothing to copy when every 4-byte value changed, so zstd
  `--patch-from` and xdelta3 come out at the size of compressing the
  destination alone (about 93%). A float residual cancels the leading bits
  of each value and compresses to about three quarters of the destination;
  quorvane's "residual_zstd" gets there, and so does the numpy script.
  quorvane's lossy mode is the only entry far below that (about 16%), with
  every F32 element within half a quantisation step of the destination.
- **Sparse edits.** The "sparse" payload (index and value of each changed
  element, as a zstd frame) was the smallest patch of every tool here,
  slightly ahead of xdelta3 and about half of zstd `--patch-from`.
- **Exactness.** quorvane offers a residual only where it rebuilds the
  tensor bit for bit. The numpy script does not check, and in these pairs it
  loses the sign of a few zeros (`-0.0 - -0.0` is `+0.0`, and `-0.0 + +0.0` is
  `+0.0`): numerically equal, but not the destination's bytes. The standard
  normal draws behind the weights contain a handful of exact `-0.0` values,
  as real checkpoints can.
- **Against the slow delta tools**, a diff takes seconds to tens of seconds
  where zstd `-19 --patch-from` and xdelta3 `-9` take minutes, with a smaller
  patch on every F32 pair but the renamed one; applying takes 0.6-2.2 s
  including writing the safetensors file.

### Where it loses

- **F16 and BF16.** Delta encodings are tried only for F32 and F64 tensors;
  every other tensor is stored as its plain bytes or their zstd frame, so a
  half-precision fine-tune costs what compressing the destination costs. On
  BF16, where rounding left only about 1% of the elements changed, xdelta3's
  patch is about a fifth of quorvane's and zstd `--patch-from`'s about a
  third. On F16 a plain residual (the numpy script) is 2.7 times smaller
  than quorvane's patch, which tries neither a residual nor a sparse list
  there.
- **Renamed tensors and changed shapes.** Tensors are matched by name and
  byte length: a renamed tensor is new and stored whole, and so is the grown
  embedding, while the byte-level tools find the same bytes at a new offset
  (about 1 MiB against 82 MiB). Applying cannot remove a tensor either: the
  result is the origin's tensors with the patch applied plus the added ones,
  so the old names of renamed tensors stay in it and the check fails; a user
  has to drop them by hand, which needs the destination's list of names.
- **One inexact element costs the whole tensor's residual.** A tensor whose
  residual would not rebuild it exactly (one `-0.0` in 16 million elements is
  enough) is stored whole as "raw_zstd". In the partial fine-tune two of the
  changed tensors, the embedding among them, hold such a zero, which is why
  the inexact numpy script's patch is about 9% smaller than quorvane's
  there, and about 3% smaller on the full fine-tune.
- **Trained models with large steps.** After a few AdamW steps nearly every
  weight of the MLP moved far enough that origin + residual is not exact in
  float arithmetic for a fraction of the elements of every tensor, so each
  tensor falls back to its plain bytes and the lossless patch is the size of
  compressing the destination (91.8%, like zstd `--patch-from`); the numpy
  script's 77.7% loses up to 98,304 ulp on 0.6% of the elements. On the
  eleven-tensor model bsdiff (0.11 MiB) and zstd `-19 --patch-from`
  (0.15 MiB) come out a little smaller than quorvane (0.16 MiB). Lossy mode
  is the small patch on both (18.8% and 11%).
- **Diff speed against fast zstd.** zstd `-3 --patch-from` and plain zstd
  made their patch faster on every pair, up to about four times faster on
  the full F32 fine-tune: quorvane reads both files whole, hashes both
  with SHA-256, and compresses every candidate (raw, residual and, for a
  fully changed tensor, a sparse list twice its size) at zstd level 5, each
  frame until it can no longer be the smallest, on one thread.
- **Memory.** The diff holds both files, the candidates of one tensor at
  a time and up to 64 MiB of chosen payloads waiting to be written as one
  batch (about 1.1-1.4 GiB for two 512 MiB files, much like zstd
  `--patch-from --long=31`); zstd streams plain compression in about 50 MiB.
  The apply reads every origin tensor straight into its result bytes object
  and decodes each entry over it, so it holds the origin and one payload
  (about 0.54-0.67 GiB, near xdelta3's 0.5 GiB and about half of zstd
  `--patch-from`'s 1 GiB).
- **Dtype names.** `apply_patch_from_files` names only U8, I32, F32, F64 and
  I64 and reports every other dtype as "UNKNOWN", so the F16 and BF16 results
  can only be written back with the dtypes taken from the origin's header
  (the harness does that); for a tensor the patch adds in such a dtype the
  dtype cannot be recovered from the result at all.
"""


def render_table(pair):
    rows = ["| tool | patch size | % of dest | diff s | apply s | peak MiB (diff / apply) | exact? |",
            "|---|---:|---:|---:|---:|---:|---|"]
    for c in pair["cells"]:
        size = c.get("patch_bytes")
        label = c["label"]
        if c.get("size_only"):
            label += " ¹"
        rows.append(f"| {label} | {fmt_size(size)} | {fmt_pct(size, pair['dest_bytes'])} | "
                    f"{fmt_s(c.get('diff'))} | {fmt_s(c.get('apply'))} | {fmt_rss(c)} | {exact_text(c)} |")
    return "\n".join(rows)


def render_readme(results, picture_name):
    m = results["machine"]
    v = m["versions"]
    scale = results["scale"]
    out = ["# Benchmarks against other tools", ""]
    out.append("How big a patch between two safetensors checkpoints is, and how long it takes to make and "
               "apply, with quorvane and with the tools a user would otherwise pick: zstd's "
               "`--patch-from`, xdelta3, bsdiff, plain zstd of the destination, and a hand-written "
               "numpy + zstandard residual.")
    out.append("")
    out.append("Regenerate everything here (tables, findings and the picture) with `make bench-peers` "
               "(`bash bench/peers/run.sh`); it installs what it needs, makes the checkpoints from fixed "
               "seeds under `build/peers/`, runs every tool and rewrites this file and `peers.png`. "
               "`bash bench/peers/run.sh --scale 0.005` is a smoke run of the whole harness in well under "
               "a minute; it writes its report under `build/peers/smoke/` instead.")
    out.append("")
    if scale != 1:
        out.append(f"**This report is from a run at scale {scale:g}, not the full size.**")
        out.append("")
    if results.get("note"):
        out.append(results["note"])
        out.append("")
    out.append(f"Machine: {m['nproc']} cores (nproc), {m['ram_gib']} GiB RAM, {m['cpu']}, {m['os']} "
               f"(kernel {m['kernel']}), Python {m['python']}; run of {m['date']}. ")
    la0, la1 = m.get("loadavg_start"), m.get("loadavg_end")
    if la0 and la1:
        out[-1] += (f"The machine was shared with other engineers' builds and tests (1-minute load average "
                    f"{la0[0]:.1f} at the start, {la1[0]:.1f} at the end), and every figure is a single run, "
                    "so timings are noisy; sizes are exact.")
    out.append("")
    out.append("Versions: " + ", ".join(f"{k} {short_version(val)}" for k, val in v.items() if val) + ".")
    out.append("")
    out.append(f"![Patch size and time per tool and pair]({picture_name})")
    out.append("")
    out.append("## How it is measured")
    out.append("")
    out.append("""\
- Each diff and each apply runs in its own process under GNU time: *diff s* and
  *apply s* are wall-clock seconds including process start (for the Python
  tools also the interpreter and the numpy import, about 0.1-0.2 s), *peak MiB*
  is the process's maximum resident set. Files are read once before each step,
  so every tool starts with a warm page cache.
- *patch size* is the size on disk of what the tool wrote; *% of dest* is that
  over the destination file's size.
- quorvane: `resolve_diff_and_write_patch(origin, dest, patch, allow_lossy)`;
  apply is `apply_patch_from_files(origin, patch)` **plus writing the returned
  tensors back as a safetensors file**, since a user needs the checkpoint on
  disk (the results JSON keeps the split between the call and the write).
  The call reports F16 and BF16 tensors with the dtype "UNKNOWN"; the
  apply step takes their dtype from the origin's header.
- zstd `--patch-from=origin --long=31` at `-3` and `-19`, decompressed with
  `-d --long=31 --patch-from=origin`; `xdelta3 -9 -B <origin size> -e -s`
  and `-d`; `bsdiff`/`bspatch`; plain `zstd -3` of the destination (¹: not a
  patch, only the size of shipping the destination compressed; its apply is
  decompression).
- The numpy + zstandard row is the script a user would write
  (`bench/peers/naive_tool.py`): per tensor, `dest - origin` in the tensor's
  own float type when the origin has a float tensor of that name and shape,
  else the raw bytes (numpy has no bfloat16, so BF16 goes raw); one zstd
  level-3 frame each; apply adds the residual back.
- *exact?*: the zstd, xdelta3 and bsdiff outputs must be byte-equal files;
  quorvane's and the numpy script's outputs must hold byte-equal tensors with
  the destination's names, dtypes and shapes (quorvane does not carry the
  header metadata, and no file layout is promised). quorvane's lossy mode may
  differ in F32 tensors by at most half a quantisation step (max |dest -
  origin| / 127) plus float rounding; *max err* is the largest error in steps.
  Anything else is a **FAIL**.
- bsdiff needs about 17 times the origin in memory and is very slow (up to half a minute
  for an 8 MiB pair here), so it runs only on origins up to the `--bsdiff-max-mib` cap
  (64 MiB by default) and is skipped otherwise.""")
    if not results.get("torch"):
        out.append("- The trained-model pairs (small models trained a few steps on the CPU with torch) are made "
                   "only where torch can be installed; it could not be here, so those pairs are missing.")
    out.append("")
    for pair in results["pairs"]:
        out.append(f"## {pair['title']}")
        out.append("")
        out.append(f"{pair['text']}. Origin {fmt_size(pair['origin_bytes'])}, destination "
                   f"{fmt_size(pair['dest_bytes'])} in {pair['tensors']} tensors: {pair['changed_tensors']} "
                   f"changed, {pair['new_or_reshaped_tensors']} new or reshaped, {pair['removed_tensors']} "
                   f"of the origin's gone; {pair['changed_elements_pct']:.3g}% of the destination's "
                   "elements differ from the origin's.")
        out.append("")
        out.append(render_table(pair))
        out.append("")
        for line in pair_findings(pair):
            out.append("- " + line)
        out.append("")
    out.append("## Where quorvane wins and where it loses")
    out.append("")
    out.append(STATIC_NOTES)
    return "\n".join(out).rstrip() + "\n"


PAIR_SHORT = {
    "ft_full_f32": "full FT\nF32", "ft_partial_f32": "partial FT\nF32", "sparse_f32": "sparse\nF32",
    "ft_full_bf16": "full FT\nBF16", "ft_full_f16": "full FT\nF16", "renamed_f32": "renamed\n+added",
    "torch_mlp": "torch\nMLP", "torch_small": "torch\nsmall",
}


def render_picture(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    pairs = results["pairs"]
    labels = []
    for pair in pairs:
        for c in pair["cells"]:
            if c["label"] not in labels:
                labels.append(c["label"])
    colours = plt.get_cmap("tab10").colors
    panels = [
        ("patch size, % of destination (log)", lambda c, p: 100.0 * c["patch_bytes"] / p["dest_bytes"]
         if c.get("patch_bytes") is not None else None),
        ("diff (patch creation) time, s (log)", lambda c, p: (c.get("diff") or {}).get("wall_s")),
        ("apply time, s (log)", lambda c, p: (c.get("apply") or {}).get("wall_s")),
    ]
    fig, axes = plt.subplots(len(panels), 1, figsize=(13, 12.5), layout="constrained")
    width = 0.8 / max(len(labels), 1)
    for ax, (title, value) in zip(axes, panels):
        smallest = None
        for ti, label in enumerate(labels):
            xs, ys, hatches = [], [], []
            for pi, pair in enumerate(pairs):
                cell = next((c for c in pair["cells"] if c["label"] == label), None)
                if cell is None or cell["status"] == "skipped":
                    continue
                y = value(cell, pair)
                if y is None or y <= 0:
                    continue
                xs.append(pi - 0.4 + width * (ti + 0.5))
                ys.append(y)
                smallest = y if smallest is None else min(smallest, y)
                hatches.append("xx" if cell["status"] != "ok" else "")
            bars = ax.bar(xs, ys, width=width, color=colours[ti % len(colours)], label=label)
            for bar, hatch in zip(bars, hatches):
                if hatch:
                    bar.set_hatch(hatch)
                    bar.set_edgecolor("black")
        ax.set_yscale("log")
        if smallest:
            # Bars grow up from the bottom edge, so keep the shortest one visible.
            ax.set_ylim(bottom=smallest / 3)
        ax.set_title(title, loc="left", fontsize=11)
        ax.set_xticks(range(len(pairs)))
        ax.set_xticklabels([PAIR_SHORT.get(p["id"], p["id"]) for p in pairs])
        ax.grid(axis="y", which="major", alpha=0.3)
        ax.set_xlim(-0.5, len(pairs) - 0.5)
    def ran(label):
        return any(c["label"] == label and c["status"] != "skipped" for p in pairs for c in p["cells"])

    handles = [Patch(color=colours[i % len(colours)], label=l if ran(l) else l + " (skipped)")
               for i, l in enumerate(labels)]
    handles.append(Patch(facecolor="white", edgecolor="black", hatch="xx", label="did not rebuild exactly"))
    m = results["machine"]
    fig.suptitle(f"quorvane and peer tools; files ~{pairs[0]['dest_bytes'] / MIB:.0f} MiB; "
                 f"{m['nproc']} cores, {m['ram_gib']} GiB; {m['date']} (shared machine, single runs)",
                 fontsize=11)
    fig.legend(handles=handles, ncol=5, fontsize=9, loc="outside lower center")
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main(argv):
    results_path, out_dir = argv[0], argv[1]
    with open(results_path) as f:
        results = json.load(f)
    os.makedirs(out_dir, exist_ok=True)
    picture = os.path.join(out_dir, "peers.png")
    render_picture(results, picture)
    readme = os.path.join(out_dir, "README.md")
    with open(readme, "w") as f:
        f.write(render_readme(results, "peers.png"))
    print(f"report: wrote {readme} and {picture}")


if __name__ == "__main__":
    main(sys.argv[1:])
